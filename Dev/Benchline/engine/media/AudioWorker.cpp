/*
 * Measures the peak of each metered audio channel and shows it as a reading from 0 to 100.
 * putSamples() copies interleaved sample frames into a ring, and workCycle() on the worker thread
 * takes out as many as the frame rate allows, finds the peaks and sends the readings to the
 * display. The two sides share the read and write positions under an event used as a lock, while
 * the samples themselves are copied and read outside it. Sample size and channel mask fix the
 * bytes per frame, so both must match the data being put.
 */
#include "AudioWorker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "AppServices.h"
#include "FormatTables.h"
#include "Settings.h"

// AudioWorker

namespace {
// The ring holds the widest layout, so a layout change never reallocates.
constexpr SIZE_T kRingBytes = SIZE_T(AudioWorker::kCapacity) * AudioWorker::kMaxChannels * 4;
}  // namespace

AudioWorker::AudioWorker() {
  m_ring = static_cast<BYTE*>(VirtualAlloc(nullptr, kRingBytes, MEM_COMMIT, PAGE_READWRITE));
  if (m_ring != nullptr) std::memset(m_ring, 0, kRingBytes);
  // An auto-reset event that starts signalled works as a lock: one wait takes it, SetEvent gives
  // it back. Unlike a mutex it is not recursive, so a thread that locks twice hangs.
  m_ringLock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

AudioWorker::~AudioWorker() {
  // The work cycle reads the ring: the thread ends before it goes.
  if (hasThread()) endThread();
  if (m_ring != nullptr) VirtualFree(m_ring, 0, MEM_RELEASE);
  if (m_ringLock != nullptr) CloseHandle(m_ringLock);
}

void AudioWorker::lockRing() { WaitForSingleObject(m_ringLock, INFINITE); }
void AudioWorker::unlockRing() { SetEvent(m_ringLock); }

UINT32 AudioWorker::readPosition() {
  lockRing();
  const UINT32 r = m_read;
  unlockRing();
  return r;
}

UINT32 AudioWorker::writePosition() {
  lockRing();
  const UINT32 w = m_write;
  unlockRing();
  return w;
}

void AudioWorker::setPositionsForTest(UINT32 read, UINT32 write) {
  lockRing();
  m_read = read;
  m_write = write;
  unlockRing();
}

void AudioWorker::start() {
  getVideoModeRate(Settings::instance().VideoMode, m_rateScale, m_fps);
  // workCycle() divides by this rate.
  if (m_fps <= 0) m_fps = 25;
  m_cycles.store(0);
  m_consumed.store(0);
  ActiveWorker::start();
}

void AudioWorker::stop(bool waitIdle) {
  // The worker is stopped first because a cycle ends by storing its own levels and read position,
  // which would undo the clearing below.
  ActiveWorker::stop(waitIdle);
  for (unsigned& level : m_levels) level = 0;
  uiSetLevels(m_levels, m_activeCount.load());
  setPositionsForTest(0, 0);
}

void AudioWorker::setSampleSize(int bytes) {
  if (bytes >= 2 && bytes <= 4) m_bytesPerSample.store(bytes);
}

void AudioWorker::setChannelMask(int mask) {
  mask &= (1 << kMaxChannels) - 1;
  if (mask == m_mask.load()) return;
  m_mask.store(mask);
  for (unsigned& level : m_levels) level = 0;
  // Channels past the meters still take a place in each frame. Mask 0x105 has channels 0, 2 and 8:
  // meters 0 and 1 read places 0 and 1, and the active count is 3.
  int meters = 0, index = 0;
  for (int channel = 0; channel < kMaxChannels; ++channel) {
    if ((mask & (1 << channel)) == 0) continue;
    if (channel < kMeters) {
      m_activeList[meters] = channel;
      m_interleaveIndex[meters] = index;
      ++meters;
    }
    ++index;
  }
  for (int m = meters; m < kMeters; ++m) {
    m_activeList[m] = -1;
    m_interleaveIndex[m] = -1;
  }
  m_activeCount.store(index);
}

void AudioWorker::putSamples(const void* samples, UINT32 frameCount) {
  if (m_ring == nullptr || samples == nullptr) return;
  const size_t frameBytes = size_t(stride());
  if (frameBytes == 0) return;
  const BYTE* from = static_cast<const BYTE*>(samples);
  UINT32 left = frameCount;
  for (int piece = 0; piece < 2 && left > 0; ++piece) {
    const UINT32 w = writePosition();
    const UINT32 n = std::min(left, kCapacity - w);
    std::memcpy(m_ring + size_t(w) * frameBytes, from, size_t(n) * frameBytes);
    from += size_t(n) * frameBytes;
    left -= n;
    // The position moves only after the copy, so the worker never sees frames not yet written.
    // With the position at 239000, 1920 frames go in as 1000 at the end and 920 at the start.
    lockRing();
    m_write = (w + n) % kCapacity;
    unlockRing();
  }
}

unsigned AudioWorker::meterReading(UINT32 peak, int bytesPerSample) {
  const double fullScale = bytesPerSample == 2 ? 32768.0 : bytesPerSample == 3 ? 8388608.0 : 2147483648.0;
  const double u = peak / fullScale;
  if (u <= 0.001) return 0;
  // The logarithm is natural. Half of full scale gives 20 * -0.693 + 0.5 = -13.4, cut to -13, so t
  // is 37 and the reading 74; full scale gives 100.
  int t = int(std::trunc(20.0 * std::log(u) + 0.5)) + 50;
  t = std::clamp(t, 0, 50);
  return unsigned(2 * t);
}

void AudioWorker::raiseLevels(const BYTE* ring, UINT32 from, UINT32 count) {
  const int bytes = m_bytesPerSample.load();
  const size_t frameBytes = size_t(stride());
  for (int m = 0; m < kMeters; ++m) {
    const int channel = m_activeList[m];
    if (channel < 0) continue;
    unsigned& level = m_levels[channel];
    for (UINT32 f = from; f < from + count; ++f) {
      const BYTE* p = ring + f * frameBytes + size_t(m_interleaveIndex[m]) * size_t(bytes);
      INT64 v = 0;
      // Builds the little-endian sample from its top byte, then extends the sign: bytes 00 80 make
      // 32768, less 65536 is -32768. 64 bits are needed because the lowest 4-byte sample has a
      // magnitude of 2147483648.
      for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | p[b];
      if (v & (INT64(1) << (bytes * 8 - 1))) v -= INT64(1) << (bytes * 8);
      const unsigned magnitude = unsigned(std::min<INT64>(v < 0 ? -v : v, 0xFFFFFFFFll));
      level = std::max(level, magnitude);
    }
  }
}

void AudioWorker::workCycle() {
  lockRing();
  const UINT32 r = m_read, w = m_write;
  unlockRing();
  const UINT32 available = r <= w ? w - r : kCapacity - r + w;
  const UINT32 cycles = m_cycles.load();
  // Counted from the start, not per cycle, so rounding does not add up. With scale 1001 and rate
  // 30 a cycle is 1601.6 frames, and the totals run 1602, 3203, 4805.
  const INT64 expected = INT64((double(cycles) + 1) * 48 * m_rateScale / m_fps + 0.5);
  const INT64 budget = std::max<INT64>(0, expected - INT64(m_consumed.load()));
  const UINT32 n = UINT32(std::min<INT64>(available, budget));
  const UINT32 first = std::min(n, kCapacity - r);
  if (first == 0 || m_ring == nullptr) {
    Sleep(50);
    m_cycles.store(cycles + 1);
    return;
  }
  // raiseLevels() only raises, so the old readings are cleared first. Until the conversion below,
  // m_levels holds raw peaks.
  for (int m = 0; m < kMeters; ++m)
    if (m_activeList[m] >= 0) m_levels[m_activeList[m]] = 0;
  raiseLevels(m_ring, r, first);
  m_consumed.fetch_add(first);
  const UINT32 s = r + first == kCapacity ? 0 : r + first;
  const UINT32 wrapped = std::min(n - first, kCapacity - s);
  raiseLevels(m_ring, s, wrapped);
  m_consumed.fetch_add(wrapped);
  const UINT32 next = s + wrapped == kCapacity ? 0 : s + wrapped;
  const int bytes = m_bytesPerSample.load();
  for (int m = 0; m < kMeters; ++m)
    if (m_activeList[m] >= 0) m_levels[m_activeList[m]] = meterReading(m_levels[m_activeList[m]], bytes);
  uiSetLevels(m_levels, m_activeCount.load());
  lockRing();
  m_read = next;
  unlockRing();
  m_cycles.store(cycles + 1);
}
