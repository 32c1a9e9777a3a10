/*
 * Captures the audio embedded in a card's SDI input as 16-bit PCM, one media sample per video
 * frame. The pin's thread prepares itself in OnThreadCreate and OnThreadStartPlay, has onRunStart
 * and onRunEnd switch the card's HANC input, and in FillBuffer fetches a HANC buffer, waiting for
 * video syncs if there is none, and decodes it with tfDecodeEmbeddedAudio. Frames without usable
 * audio are replaced by silence of the expected length. Time stamps come from the filter's count
 * of delivered samples, which is shared with control calls under m_filterLock.
 */
#include "EmbAudioSource.h"

#include <mmreg.h>

#include <algorithm>
#include <cstring>

#include "AudioChannels.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

// Each word packs three 10-bit values, the first in the lowest bits. The top two bits tell the
// kind: binary 10 for data, as here, and 11 for a control word.
constexpr uint32_t kAdfWord = 0xBFFFFC00u;  // values 000, 3FF, 3FF
// Meaningful in control words alone; in a data word bit 15 belongs to the middle value.
constexpr uint32_t kEndOfFrame = 0x00008000u;

// Audio group (0-3) of an audio data packet id with its parity bits, or -1.
int AudioGroupOf(uint32_t did) {
  // All ten bits must match, so an id with a damaged parity bit gives -1 and its packet is
  // ignored.
  switch (did) {
    case 0x2FF: return 0;
    case 0x1FD: return 1;
    case 0x1FB: return 2;
    case 0x2F9: return 3;
    default: return -1;
  }
}

LONGLONG Counter() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

}  // namespace

// Walks the word stream once and writes the channels selected by mask as interleaved samples. The
// buffer must hold maxFrames times the number of selected channels. The result counts single
// 16-bit values, not sample frames, so callers divide by the channel count; it is 0 for null
// pointers, no room or an empty mask.
int tfDecodeEmbeddedAudio(const uint32_t* stream, size_t words, int16_t* samples, unsigned maxFrames,
                          uint32_t mask) {
  if (!stream || !samples || !maxFrames) return 0;
  int slot[16];
  unsigned channels = 0;
  // Selected channels are packed without gaps: if the mask picks just channels 2 and 3, they get
  // slots 0 and 1.
  for (int c = 0; c < 16; ++c) slot[c] = (mask & AudioChannelBits[c]) ? int(channels++) : -1;
  if (!channels) return 0;
  // The channels may end at different lengths; clearing first leaves silence where one is shorter
  // than the longest.
  std::memset(samples, 0, sizeof(int16_t) * size_t(maxFrames) * channels);
  // Each channel counts its own samples, since the groups arrive in separate packets.
  unsigned position[16] = {};
  unsigned frames = 0;
  size_t i = 0;
  while (i < words) {
    const uint32_t w = stream[i++];
    if ((w >> 30) == 3) {  // a control word: a line starts, or the frame ends
      // Words after the end mark may be left from an earlier, longer frame in the same buffer, so
      // decoding stops here.
      if (w & kEndOfFrame) break;
      continue;
    }
    if (w != kAdfWord || i >= words) continue;
    // The word after the data flag holds the packet id in its low value and the number of data
    // values in its high one; the mask 0xFF strips the parity bits from that number.
    const uint32_t header = stream[i++];
    const int group = AudioGroupOf(header & 0x3FF);
    if (group < 0) continue;  // another packet: its words are passed over
    const uint32_t count = (header >> 20) & 0xFF;
    // Three values a word, each word one AES3 subframe.
    for (uint32_t taken = 0; taken < count && i < words && (stream[i] >> 30) == 2 && stream[i] != kAdfWord;
         taken += 3) {
      // The count is in 10-bit values, so 24 means 8 words, or two samples for each of four
      // channels. A control word or a new data flag ends a cut-off packet early and is not
      // consumed, so the outer loop still sees it.
      const uint32_t sw = stream[i++];
      // Two bits number the channel within its group: group 1 with code 2 is channel 6.
      const int channel = 4 * group + int((sw >> 1) & 3);
      // The 20 bits lie spread over the three values: 6 in the first, 9 in the second and 5 in the
      // third, lowest first.
      const uint32_t sample20 = ((sw >> 3) & 0x3F) | (((sw >> 10) & 0x1FF) << 6) | (((sw >> 20) & 0x1F) << 15);
      // The word has been consumed by now, so skipping an unwanted or full channel doesn't upset
      // the others.
      if (slot[channel] < 0 || position[channel] >= maxFrames) continue;
      // The four lowest bits are cut off, not rounded: 0x12345 becomes 0x1234.
      samples[size_t(position[channel]) * channels + unsigned(slot[channel])] = int16_t(uint16_t(sample20 >> 4));
      frames = std::max(frames, ++position[channel]);
    }
  }
  return int(frames * channels);
}

// Milliseconds by video mode. FillBuffer takes a wait that ended sooner than this after the
// previous one as suspiciously short and checks whether the input has a signal at all.
double tfEmbAudioFrameThreshold(int mode) {
  switch (mode) {
    case 1: case 9: case 10: case 12: case 13: case 30: case 31: return 31.3;
    case 2: case 3: return 14.67;
    case 4: case 5: case 6: case 7: case 17: case 18: return 39.7;
    case 16: return 18;
    default: return 38;
  }
}

// --- the filter ------------------------------------------------------------------

CTFEmbAudioSource::CTFEmbAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                                     REFCLSID clsid)
    : TFAudioSourceFilter(name, outer, phr, clsid, "Capture EmbAudio", TFFamily::kEmbAudioSource) {
  HRESULT hr = S_OK;
  channelKind = channel == 2 ? kInputChannelB : kInputChannelA;
  identityWord = 0x12200000 + (channelKind == kInputChannelB ? 0x200 : 0x100) + tfidentity::Card(card);
  cardNumber = -1;
  // A card outside 1 to 3 leaves the filter without device and pin and reports S_FALSE, which is
  // not a failure code; callers must compare with S_OK.
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  syncEmbAudio = TRUE;
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK) {
      if (!attach(card, 0)) {
        hr = VFW_E_NO_AUDIO_HARDWARE;
      } else if (refusedCardType()) {
        TFFilterMix::detach();
        hr = S_FALSE;
      }
    }
  }
  if (device && hr == S_OK) {
    HRESULT pinResult = S_OK;
    // Made only once the card is attached, which is why other methods test m_pin before using it.
    m_pin = new CTFEmbAudioStream(&pinResult, this);
    if (FAILED(pinResult)) hr = pinResult;
  }
  if (device && hr == S_OK) {
    tfWriteCardProperty(device, VIDEO_INPUT_CHANNEL, uint32_t(channelKind));
    if (tfReadCardProperty(device, CARD_PROPERTY_INPUT_CHANNEL_FLAGS) != 0)
      tfWriteCardProperty(device, CARD_PROPERTY_INPUT_CHANNEL_FLAGS, 0);
  }
  if (phr) *phr = hr;
}

STDMETHODIMP CTFEmbAudioSource::SetChannelPairs(int pairs) {
  // The pair count sets the size of a sample frame in FillBuffer, so it must not change under a
  // connection.
  if (m_pin && m_pin->IsConnected()) return VFW_E_WRONG_STATE;
  // The card reports channels, hence the halving: 8 inputs allow 4 pairs. Without a device up to 3
  // pairs are accepted.
  const int most = device ? device->has_audio_input(cardNumber) / 2 : 3;
  if (pairs < 1 || pairs > most) return E_INVALIDARG;
  // The mask and the decoder's channels stay.
  m_connectionChannels = 2 * pairs;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetChannelPairs(int* pairs, int* most) {
  if (!pairs) return E_POINTER;
  *pairs = m_connectionChannels.load() / 2;
  // The second pointer is optional, unlike the first.
  if (most) *most = device ? device->has_audio_input(cardNumber) / 2 : 0;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetInputSource(int* source) {
  if (!source) return E_POINTER;
  *source = channelKind;
  return S_OK;
}

void CTFEmbAudioSource::restartSampleCount() {
  // The same lock as in FillBuffer, which reads and raises the count in one step. The next buffer
  // is stamped with kFirstTime again.
  CAutoLock counting(&m_filterLock);
  m_samplesDelivered = 0;
}

void CTFEmbAudioSource::setCaptureOptions() {
  if (!device) return;
  // Run at each start of the pin's thread, so the card's input is selected anew for every capture.
  tfWriteCardProperty(device, CARD_PROPERTY_ANALOG_INPUT, channelKind == kInputChannelB ? 0xCB : 0xCA);
  CAutoLock hold(&m_filterLock);
  unsigned playThrough = m_playThrough ? 1 : 0;
  device->set_audio_playthrough(&playThrough);
}

void CTFEmbAudioSource::startCounting() {
  CAutoLock hold(&m_filterLock);
  // A repeated start while counting keeps the count, and with it the time line; the count goes
  // back to zero only after stopCounting.
  if (m_counting) return;
  m_counting = true;
  m_samplesDelivered = 0;
}

void CTFEmbAudioSource::stopCounting() {
  CAutoLock hold(&m_filterLock);
  m_counting = false;
}

// --- the pin ----------------------------------------------------------------------------

CTFEmbAudioStream::CTFEmbAudioStream(HRESULT* phr, CTFEmbAudioSource* source)
    : TFAudioSourceStream(phr, source), m_source(source) {
  // One buffer for the life of the pin, into which each HANC frame is read before it is decoded.
  m_read = static_cast<BYTE*>(VirtualAlloc(nullptr, kReadBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  m_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Separate from the event above, so that a sync wait in flight and a HANC command don't signal
  // each other's event.
  m_waitOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // An error that the base class has already reported is kept.
  if (phr && SUCCEEDED(*phr) && (!m_read || !m_overlapped.hEvent || !m_waitOverlapped.hEvent))
    *phr = E_OUTOFMEMORY;
}

CTFEmbAudioStream::~CTFEmbAudioStream() {
  if (m_read) VirtualFree(m_read, 0, MEM_RELEASE);
  if (m_overlapped.hEvent) CloseHandle(m_overlapped.hEvent);
  if (m_waitOverlapped.hEvent) CloseHandle(m_waitOverlapped.hEvent);
}

HRESULT CTFEmbAudioStream::OnThreadCreate() {
  m_source->rearmCardLoss();
  m_source->setCaptureOptions();
  m_delivered = 0;
  m_limitDelivered = 0;
  m_first = true;
  return S_OK;
}

HRESULT CTFEmbAudioStream::OnThreadDestroy() {
  m_source->stopCounting();
  // A limit holds for one capture: 0 means none, and it must be set again before the next.
  m_limit = 0;
  return S_OK;
}

HRESULT CTFEmbAudioStream::OnThreadStartPlay() {
  m_source->startCounting();
  CLoomset4* device = m_source->device;
  // The input's mode decides; if that is above 31 the output's is used, and if neither is usable,
  // mode 1 stays.
  unsigned mode = 1;
  if (device) {
    unsigned input = VID_INVALID, output = VID_INVALID;
    device->get_video_input_format(&input);
    if (input <= 31) {
      mode = input;
    } else {
      device->get_video_output_format(&output);
      if (output <= 31) mode = output;
    }
  }
  m_threshold = device ? tfEmbAudioFrameThreshold(int(mode)) : 35.0;
  m_cadencePosition = 0;
  // Mode 1 gets 1602, 1601, 1602, 1601, 1602: 8008 samples in five frames, which is 48 kHz at
  // 30000/1001 frames a second. The other modes use 1920, a frame at 25 a second.
  for (int k = 0; k < 5; ++k) m_cadence[k] = mode == 1 ? (k % 2 == 0 ? 1602 : 1601) : 1920;
  m_lastWait = Counter();
  return S_OK;
}

void CTFEmbAudioStream::onRunStart() {
  if (m_source->device)
    HancInputFifoControl(m_source->device, &m_overlapped, unsigned(m_source->channelKind), HANC_INPUT_START);
}

void CTFEmbAudioStream::onRunEnd() {
  if (m_source->device)
    HancInputFifoControl(m_source->device, &m_overlapped, unsigned(m_source->channelKind), HANC_INPUT_STOP);
}

// Reading the interval also restarts it, so it is to be called once after each wait.
double CTFEmbAudioStream::msSinceLastWait() {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  const LONGLONG now = Counter();
  const double ms = f.QuadPart ? double(now - m_lastWait) * 1000.0 / double(f.QuadPart) : 0;
  m_lastWait = now;
  return ms;
}

bool CTFEmbAudioStream::waitInput(bool frame) {
  CLoomset4* device = m_source->device;
  if (!device) return false;
  // The event is reset by hand; a signal left from the last wait would end this one at once.
  ResetEvent(m_waitOverlapped.hEvent);
  m_waitInfo = VideoSyncWaitInfo{
      frame ? unsigned(UPD_FMT_FRAME) : unsigned(UPD_FMT_FIELD),
      m_source->channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
      0xFFFFFFFFu, 0};
  if (tarn_wait_video_sync_async(device, &m_waitOverlapped, &m_waitInfo) != 0) {
    // No wait to be had: a frame's time, stoppably.
    return WaitForSingleObject(GetRequestHandle(), 40) != WAIT_OBJECT_0;
  }
  // An input without a signal raises no interrupts: a command for the
  // thread ends the wait.
  HANDLE waits[2] = {m_waitOverlapped.hEvent, GetRequestHandle()};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    // The request still refers to m_waitOverlapped and m_waitInfo after the cancel, so its
    // completion must be awaited before either is used again or freed.
    tarn_cancel_video_sync_wait(device, &m_waitOverlapped);
    WaitForSingleObject(m_waitOverlapped.hEvent, INFINITE);
    overlappedResult(device->m_hDevice, &m_waitOverlapped, FALSE);
    return false;
  }
  overlappedResult(device->m_hDevice, &m_waitOverlapped, FALSE);
  return true;
}

// Keeps watching the input while paused, so that the loss of the card is noticed without
// FillBuffer running. It returns on a thread command, without a device or after a loss.
void CTFEmbAudioStream::whilePaused() {
  CTFEmbAudioSource* s = m_source;
  CLoomset4* device = s->device;
  if (!device) return;
  // A command ends the watch, even when the card's fields come back to back.
  while (WaitForSingleObject(GetRequestHandle(), 0) != WAIT_OBJECT_0) {
    ResetEvent(m_waitOverlapped.hEvent);
    m_waitInfo = VideoSyncWaitInfo{
        unsigned(UPD_FMT_FRAME),
        s->channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
        0xFFFFFFFFu, 0};
    bool waited = false;
    if (tarn_wait_video_sync_async(device, &m_waitOverlapped, &m_waitInfo) == 0) {
      // An input without a signal raises no interrupts: the command ends it.
      HANDLE waits[2] = {m_waitOverlapped.hEvent, GetRequestHandle()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        tarn_cancel_video_sync_wait(device, &m_waitOverlapped);
        WaitForSingleObject(m_waitOverlapped.hEvent, INFINITE);
        overlappedResult(device->m_hDevice, &m_waitOverlapped, FALSE);
        return;
      }
      DWORD bytes = 0;
      // Unlike in waitInput the result counts here: a wait that completed with an error leads to
      // the test for a lost card.
      waited = GetOverlappedResult(device->m_hDevice, &m_waitOverlapped, &bytes, TRUE) != FALSE;
      ResetEvent(m_waitOverlapped.hEvent);
    }
    if (waited) continue;
    if (s->cardLost()) {
      if (s->firstCardLoss()) s->NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
      return;
    }
    // No wait to be had: a frame's time, stoppably.
    if (WaitForSingleObject(GetRequestHandle(), 40) == WAIT_OBJECT_0) return;
  }
}

// Delivers one video frame of sound: fetch a buffer, decode it or make silence, then stamp it from
// the running sample count. S_FALSE ends the stream, either at the limit or when no buffer comes.
HRESULT CTFEmbAudioStream::FillBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  CAutoLock hold(&m_fillLock);
  // Read once, so that a change from another thread can't alter the limit halfway through a
  // buffer.
  const ULONGLONG limit = m_limit.load();
  if (limit != 0 && m_limitDelivered >= limit) return S_FALSE;
  BYTE* data = nullptr;
  if (sample->GetPointer(&data) != S_OK || !data) return E_POINTER;
  CTFEmbAudioSource* s = m_source;
  CLoomset4* device = s->device;
  if (!device) return E_UNEXPECTED;
  // Without an input buffer the stream ends; a card that left the bus ends
  // it with an error.
  const auto ended = [s] { return s->cardLost() ? tfCardLostCode() : S_FALSE; };
  const unsigned kind = unsigned(s->channelKind);
  unsigned signal = VID_INVALID;
  // Tried before any wait, so that frames already queued on the card are taken without delay.
  int id = GetHancInputBuffer(device, &m_overlapped, kind, &signal);
  if (id == -1) {
    if (!waitInput(true)) return ended();
    double elapsed = msSinceLastWait();
    // The first interval runs from OnThreadStartPlay and not from an earlier sync, so it says
    // nothing and is exempt.
    if (elapsed < m_threshold && !m_first) {
      unsigned mode = 0;
      if (device->get_video_input_format(&mode) == 0 && mode == VID_INVALID) {
        unsigned ignored = 0;
        GetHancInputBuffer(device, &m_overlapped, kind, &ignored);
        if (!waitInput(true)) return ended();
        elapsed = msSinceLastWait();
      }
    }
    id = GetHancInputBuffer(device, &m_overlapped, kind, &signal);
    // After the frame wait the search goes on field by field, so a late buffer is picked up
    // sooner.
    for (int left = kFieldTries; left > 0 && id == -1; --left) {
      if (!waitInput(false)) return ended();
      id = GetHancInputBuffer(device, &m_overlapped, kind, &signal);
      if (left - 1 < 9) debugPrint(16, "ID%X: .sa1 ChA loop iteration %d \n", s->identityWord, left - 1);
    }
    m_first = false;
    if (id == -1) {
      debugPrint(16, "ID%X: .sa2 Can't get buffer: BufferId: %d, chA\n", s->identityWord, -1);
      return ended();
    }
  }
  const unsigned connection = unsigned(s->connectionChannels());
  const unsigned frameBytes = 2 * connection;
  // Never more than the sample holds.
  const unsigned room = frameBytes ? unsigned(sample->GetSize()) / frameBytes : 0;
  const unsigned expected = unsigned(m_cadence[m_cadencePosition]);
  unsigned n = 0;
  bool silence = signal == HANC_INPUT_NO_SIGNAL;
  if (!silence) {
    // The low 12 bits carry the buffer id; the two added bits are the same as in
    // EmbAudioEncoder::DmaWord.
    device->system_buffer_read_ex(m_read, kReadBytes, nullptr, unsigned(id & 0xFFF) | 0x1000u | 0x40000u, 0);
    const unsigned decoderChannels = unsigned(s->channels());
    const unsigned maxFrames = std::min(kMaxFrames, unsigned(sample->GetSize()) / (2 * decoderChannels));
    const int decoded = tfDecodeEmbeddedAudio(reinterpret_cast<const uint32_t*>(m_read), kReadBytes / 4,
                                              reinterpret_cast<int16_t*>(data), maxFrames, s->m_mask.load());
    // From values back to sample frames. The test below forgives one missing sample: 1919 pass for
    // 1920, and 1601 pass for both 1601 and 1602.
    n = unsigned(decoded) / decoderChannels;
    // Too few samples for the frame: silence of the frame's length keeps
    // the time line whole.
    if ((expected == 1920 && n < 1919) || (expected < 1920 && n < 1601)) silence = true;
  }
  if (silence) {
    n = std::min(expected, room);
    std::memset(data, 0, size_t(n) * frameBytes);
  }
  n = std::min(n, room);
  ULONGLONG previous = 0;
  {
    // Reading and adding under one lock keeps restartSampleCount from falling in between.
    CAutoLock counting(&s->m_filterLock);
    previous = s->m_samplesDelivered;
    s->m_samplesDelivered += n;
  }
  // Advances for silent and decoded frames alike, so the pattern stays in step with the video
  // frames.
  m_cadencePosition = (m_cadencePosition + 1) % 5;
  // Each buffer takes only what remains of the limit, so that a limited
  // capture delivers exactly its samples.
  if (limit != 0 && ULONGLONG(n) > limit - m_limitDelivered) n = unsigned(limit - m_limitDelivered);
  m_limitDelivered += n;
  // Computed from the total, multiplying before dividing, so rounding doesn't build up: after 1602
  // samples the start is 333750 units, or 33.375 ms, past kFirstTime.
  REFERENCE_TIME start = REFERENCE_TIME(previous * 10000 / 48) + kFirstTime;
  REFERENCE_TIME stop = REFERENCE_TIME((previous + n) * 10000 / 48) + kFirstTime;
  sample->SetTime(&start, &stop);
  // Media times are plain sample numbers, without the kFirstTime offset.
  LONGLONG mediaStart = LONGLONG(previous), mediaStop = LONGLONG(previous + n);
  sample->SetMediaTime(&mediaStart, &mediaStop);
  ++m_delivered;
  sample->SetSyncPoint(TRUE);
  sample->SetActualDataLength(long(frameBytes * n));
  return S_OK;
}
