// CLoomset4_Imp: audio capture and play-out. The bridge-chip driver keeps a
// capture ring per input and copies samples into the caller's buffer; the
// newest family's driver decodes each input frame's HANC into entries of a
// ring that the process maps and reads one entry at a time. Only the
// bridge-chip driver keeps an audio output ring, of the card's tagged sample
// words; the newest family's cards play embedded audio from the HANC output
// buffers, a frame of the card's audio words in each.
#include <cstring>
#include <iterator>
#include <vector>

#include "card_device.h"

namespace loomset3 {

namespace {

constexpr uint32_t kSixteenBitSamples = 8;  // ReadAudioSample flag
constexpr uint32_t kMaxRingChannels = 16;
constexpr uint32_t kMaxCountdown = 0xFF;  // bits 24-31 of the control word
constexpr uint32_t kMaxOutputChannels = 16;
constexpr uint32_t kAudioOutputKind = 1;     // the header's kind: feed the output ring
constexpr uint32_t kMaxWriteFrames = 48000;  // one second of samples a request

// The output ring's sample word: the output's tag in bits 24-31, the 24-bit
// sample in bits 0-23 with its bytes reversed. A frame of the ring holds the
// outputs in the order of their tags: AES outputs 1, 3, 5, 7, analog output
// 1, AES outputs 2, 4, 6, 8, analog output 2. Channel n of a mask is AES
// output n + 1 (analog outputs 1 and 2 after the eight AES outputs).
constexpr uint32_t kOutputSlotTags[10] = {0, 1, 2, 3, 8, 32, 33, 34, 35, 40};
constexpr uint32_t kSlotOfChannel[10] = {0, 5, 1, 6, 2, 7, 3, 8, 4, 9};
uint32_t CardSampleWord(uint32_t slot, int32_t sample32) {
  const uint32_t v = uint32_t(sample32) >> 8;  // the top 24 bits
  return kOutputSlotTags[slot] << 24 | ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
}

// The newest family's audio words (a frame's header of four 64-bit values,
// one word a sample: the 24-bit sample in bits 8-31, the channel in bits
// 3-6, bit 7 clear for embedded audio; the end word 1), its HANC buffers and
// the buffer id word of a transfer into one (type 1, HANC data).
constexpr uint32_t kHeaderWords = 8;
constexpr uint32_t kEndWord = 1;
constexpr uint32_t kHancBufferBytes = 0x40000;
constexpr uint32_t kMaxEmbeddedChannels = 16;
uint32_t HancTransferId(int buffer) { return (uint32_t(buffer) & 0xFFF) | 1u << 12 | 4u << 16; }

// The frame rate of each video mode, for the samples of each output frame.
struct ModeRate {
  uint32_t num, den;
};
constexpr ModeRate kModeRates[] = {
    {25, 1},       {30000, 1001}, {60000, 1001}, {60, 1},       {24000, 1001}, {24, 1},       {24000, 1001},
    {24, 1},       {25, 1},       {30000, 1001}, {30, 1},       {25, 1},       {30000, 1001}, {30, 1},
    {15000, 1001}, {15, 1},       {50, 1},       {24000, 1001}, {24, 1},       {24000, 1001}, {24, 1},
    {24000, 1001}, {24, 1},       {25, 1},       {30000, 1001}, {30, 1},       {50, 1},       {60000, 1001},
    {60, 1},       {25, 1},       {30000, 1001}, {30, 1}};

unsigned MaskChannels(uint32_t mask, uint32_t limit, uint32_t* channels) {
  unsigned n = 0;
  for (uint32_t c = 0; c < limit; ++c)
    if (mask & (1u << c)) channels[n++] = c;
  return n;
}

}  // namespace

int CLoomset4_Imp::wait_audio_input_interrupt() {
  if (m_family == CardFamily::None) return -1;
  if (NewestFamily()) {
    unsigned field_count = 0;
    return wait_input_video_synch(UPD_FMT_FRAME, &field_count);
  }
  AudioInputFifoStatus status{};
  DWORD returned = 0;
  return Request(IOCTL_CARD_WAIT_AUDIO_INPUT, nullptr, 0, &status, sizeof status, &returned) ? 0 : -1;
}

int CLoomset4_Imp::InitAudioCaptureMode() {
  if (m_family == CardFamily::None) return -1;
  if (!NewestFamily()) {
    m_audioCapture = Request(IOCTL_CARD_RESET_AUDIO_INPUT, nullptr, 0, nullptr, 0);
    return m_audioCapture ? 0 : -1;
  }
  AudioInputFrameRecord status{};
  status.channel = m_inputChannel4;
  status.operation = AUDIO_FRAME_STATUS;
  if (!AudioFrame(&status)) return -1;
  uint32_t entries = status.ring_status[0], buffer = status.ring_status[2],
           entry_size = status.ring_status[3];
  if (!entries || !entry_size || buffer >= TARN_SYSTEM_BUFFER_COUNT) return -1;
  if (!m_audioRing) {
    // The ring is one of the driver's system buffers, mapped by its index.
    SystemBufferMapRecord64 map{};
    map.index = buffer;
    DWORD returned = 0;
    if (!Request(IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, &returned) ||
        returned != sizeof map || !map.user_address)
      return -1;
    m_audioRing = reinterpret_cast<void*>(static_cast<uintptr_t>(map.user_address));
    if (!NoteSystemBufferMapping(m_audioRing, map.length)) {
      system_buffer_unmap(m_audioRing);
      m_audioRing = nullptr;
      return -1;
    }
  }
  // Every entry the driver may name lies inside the mapping.
  if (uint64_t(entries) * entry_size > system_buffer_mapped_length(m_audioRing)) return -1;
  m_audioEntryCount = entries;
  m_audioEntrySize = entry_size;
  m_audioCapture = true;
  return 0;
}

int CLoomset4_Imp::StartAudioCapture(unsigned field_count) {
  if (!m_audioCapture) return -1;
  DropAudioCarry();
  m_audioSamplesLost = 0;
  if (NewestFamily()) {
    AudioInputFrameRecord record{};
    record.channel = m_inputChannel4;
    record.operation = AUDIO_FRAME_START;
    record.hanc_countdown = field_count;
    if (!AudioFrame(&record)) return -1;
    // A ring already running keeps its counts: losses count from here.
    m_audioEntriesDroppedSeen = record.ring_status[0];
    m_audioSamplesDroppedSeen = record.ring_status[1];
    return 0;
  }
  uint32_t word = AUDIO_CONTROL_START | ((field_count > kMaxCountdown ? kMaxCountdown : field_count)
                                         << AUDIO_CONTROL_COUNTDOWN_SHIFT);
  if (m_inputChannel4 == VIDEO_CHANNEL_INPUT_B) word |= AUDIO_CONTROL_SECOND_INPUT;
  uint32_t answer = 0;
  DWORD returned = 0;
  if (!Request(IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word, sizeof word, &answer, sizeof answer, &returned))
    return -1;
  // A ring another capture keeps running keeps its count: losses count from here.
  AudioInputFifoStatus status{};
  m_audioOverrunsSeen = InputRingStatus(&status) ? status.overruns : 0;
  return 0;
}

bool CLoomset4_Imp::InputRingStatus(AudioInputFifoStatus* status) const {
  *status = AudioInputFifoStatus{};
  status->ring = m_inputChannel4 - VIDEO_CHANNEL_INPUT_A;
  return Exchange(IOCTL_CARD_GET_AUDIO_INPUT_STATUS, status);
}

// The bridge-chip driver's ring pushes a reader it caught up with to the
// newest frame and counts the frames it lost, the ring's size each time.
// False for a count that is not a whole number of rings: not one the ring
// keeps.
bool CLoomset4_Imp::InputRingLossSinceSeen(const AudioInputFifoStatus& status, uint32_t* lost) const {
  *lost = status.overruns - m_audioOverrunsSeen;
  return !*lost || (status.ring_size && *lost % status.ring_size == 0);
}

// Frames the ring lost are owed as silence, ahead of what it holds now.
void CLoomset4_Imp::NoteInputRingLoss(bool countNow) {
  AudioInputFifoStatus status{};
  if (!InputRingStatus(&status)) return;
  uint32_t lost = 0;
  if (!InputRingLossSinceSeen(status, &lost)) return;
  m_audioOverrunsSeen = status.overruns;
  m_audioSilenceOwed += lost;
  if (countNow) {
    m_audioSamplesLost += lost;
    m_audioSilenceCounted += lost;
  }
}

void CLoomset4_Imp::HandSilence(void* buffer, unsigned frame_bytes, unsigned frames) {
  memset(buffer, 0, size_t(frames) * frame_bytes);
  m_audioSilenceOwed -= frames;
  const uint64_t counted = m_audioSilenceCounted < frames ? m_audioSilenceCounted : frames;
  m_audioSilenceCounted -= counted;
  m_audioSamplesLost += frames - counted;
}

int CLoomset4_Imp::StopAudioCapture() {
  if (!m_audioCapture) return -1;
  if (NewestFamily()) {
    AudioInputFrameRecord record{};
    record.channel = m_inputChannel4;
    record.operation = AUDIO_FRAME_STOP;
    return AudioFrame(&record) ? 0 : -1;
  }
  uint32_t word = AUDIO_CONTROL_STOP;
  if (m_inputChannel4 == VIDEO_CHANNEL_INPUT_B) word |= AUDIO_CONTROL_SECOND_INPUT;
  uint32_t answer = 0;
  DWORD returned = 0;
  return Request(IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word, sizeof word, &answer, sizeof answer, &returned)
             ? 0
             : -1;
}

int CLoomset4_Imp::ReadAudioSample(unsigned channel_mask, void* buffer, unsigned sample_frames,
                                   unsigned flags, unsigned) {
  if (!m_audioCapture || !buffer) return -1;
  const bool sixteen = (flags & kSixteenBitSamples) != 0;
  const uint32_t sample_bytes = sixteen ? 2 : 4;
  uint32_t channels[32];
  if (!NewestFamily()) {
    unsigned n = MaskChannels(channel_mask, 32, channels);
    if (!n || !sample_frames) return 0;
    uint64_t bytes = uint64_t(sample_frames) * n * sample_bytes;
    if (bytes > 0x7FFFFFFF) return -1;
    const unsigned frame_bytes = n * sample_bytes;
    // Silence first for frames the ring lost before the ones it holds.
    NoteInputRingLoss(false);
    unsigned done = 0;
    if (m_audioSilenceOwed) {
      done = unsigned(m_audioSilenceOwed < sample_frames ? m_audioSilenceOwed : sample_frames);
      HandSilence(buffer, frame_bytes, done);
      if (done == sample_frames) return static_cast<int>(done);
    }
    uint8_t* into = static_cast<uint8_t*>(buffer) + size_t(done) * frame_bytes;
    AudioInputDataRequest request{};
    request.ring = m_inputChannel4 - VIDEO_CHANNEL_INPUT_A;
    request.channel_mask = channel_mask;
    request.flags = sixteen ? kSixteenBitSamples : 0;
    request.max_frames = sample_frames - done;
    const DWORD room = DWORD(size_t(sample_frames - done) * frame_bytes);
    DWORD returned = 0;
    if (!Request(IOCTL_CARD_GET_AUDIO_INPUT_DATA, &request, sizeof request, into, room, &returned))
      return done ? static_cast<int>(done) : -1;
    if (returned > room) returned = room;
    // The driver's 32-bit samples of the card rings keep the card's tag in
    // bits 0-7: the caller gets the sample alone, left-aligned.
    if (!sixteen)
      for (DWORD i = 0; i < returned / 4; ++i) reinterpret_cast<uint32_t*>(into)[i] &= 0xFFFFFF00u;
    // A loss between the look above and this read cannot be placed: the
    // frames just read may be the ones after it. It counts at once, so that
    // the caller sees the loss with this read; its silence follows.
    if (returned) NoteInputRingLoss(true);
    return static_cast<int>(done + returned / frame_bytes);
  }

  // The ring holds a frame's samples an entry; the caller's frames follow the
  // cadence of its own count, so a read may end inside an entry (the rest
  // waits for the next read) or span two.
  unsigned done = 0;
  while (done < sample_frames) {
    if (m_audioSilenceOwed && m_audioCarryChannels) {
      const unsigned n = MaskChannels(channel_mask, m_audioCarryChannels, channels);
      const unsigned frames =
          unsigned(m_audioSilenceOwed < sample_frames - done ? m_audioSilenceOwed : sample_frames - done);
      HandSilence(static_cast<uint8_t*>(buffer) + size_t(done) * n * sample_bytes, n * sample_bytes, frames);
      done += frames;
      continue;
    }
    if (m_audioCarryAt >= m_audioCarry.size()) {
      AudioInputFrameRecord record{};
      record.channel = m_inputChannel4;
      record.operation = AUDIO_FRAME_NEXT;
      if (!AudioFrame(&record)) return done ? static_cast<int>(done) : -1;
      if (record.entry == 0xFFFFFFFFu) break;
      // The entry's numbers come from the driver: each is checked against the
      // ring it names before a byte is read.
      const uint32_t ring_channels = record.channel_count;
      if (record.entry >= m_audioEntryCount || !ring_channels || ring_channels > kMaxRingChannels ||
          record.sample_count > m_audioEntrySize / (ring_channels * 4u))
        return done ? static_cast<int>(done) : -1;
      // Entries the ring dropped before this one: no more samples than they
      // could hold.
      const uint32_t entries_lost = record.ring_status[0] - m_audioEntriesDroppedSeen;
      const uint32_t samples_lost = record.ring_status[1] - m_audioSamplesDroppedSeen;
      if (uint64_t(samples_lost) > uint64_t(entries_lost) * (m_audioEntrySize / (ring_channels * 4u)))
        return done ? static_cast<int>(done) : -1;
      m_audioEntriesDroppedSeen = record.ring_status[0];
      m_audioSamplesDroppedSeen = record.ring_status[1];
      m_audioSilenceOwed += samples_lost;
      const uint8_t* entry =
          static_cast<const uint8_t*>(m_audioRing) + size_t(record.entry) * m_audioEntrySize;
      m_audioCarry.resize(size_t(record.sample_count) * ring_channels);
      if (!m_audioCarry.empty()) memcpy(m_audioCarry.data(), entry, m_audioCarry.size() * 4);
      m_audioCarryAt = 0;
      m_audioCarryChannels = ring_channels;
      continue;
    }
    const uint32_t ring_channels = m_audioCarryChannels;
    const unsigned n = MaskChannels(channel_mask, ring_channels, channels);
    const size_t left = (m_audioCarry.size() - m_audioCarryAt) / ring_channels;
    const unsigned frames = unsigned(left < sample_frames - done ? left : sample_frames - done);
    const uint32_t* from = m_audioCarry.data() + m_audioCarryAt;
    for (uint32_t f = 0; f < frames && n; ++f) {
      for (unsigned i = 0; i < n; ++i) {
        const uint32_t word = from[size_t(f) * ring_channels + channels[i]];
        const size_t at = size_t(done + f) * n + i;
        if (sixteen)
          static_cast<int16_t*>(buffer)[at] = static_cast<int16_t>(word >> 16);
        else
          static_cast<int32_t*>(buffer)[at] = static_cast<int32_t>(word & 0xFFFFFF00u);
      }
    }
    m_audioCarryAt += size_t(frames) * ring_channels;
    done += frames;
  }
  return static_cast<int>(done);
}

int CLoomset4_Imp::EndAudioCaptureMode() {
  if (!m_audioCapture) return -1;
  m_audioCapture = false;
  DropAudioCarry();
  if (NewestFamily()) {
    AudioInputFrameRecord record{};
    record.channel = m_inputChannel4;
    record.operation = AUDIO_FRAME_STOP;
    bool ok = AudioFrame(&record);
    if (m_audioRing) system_buffer_unmap(m_audioRing);
    m_audioRing = nullptr;
    return ok ? 0 : -1;
  }
  // With an input word the driver clears the card's audio-input flag.
  uint32_t word = 0;
  return Request(IOCTL_CARD_RESET_AUDIO_INPUT, &word, sizeof word, nullptr, 0) ? 0 : -1;
}

// --- play-out --------------------------------------------------------------------------------

// --- newest family: embedded audio through the HANC output buffers ---

bool CLoomset4_Imp::HancOutput(uint32_t operation, uint32_t countdown, HancBufferRecord* answer) const {
  HancBufferRecord record{};
  record.channel = m_outputChannel4;
  record.operation = operation;
  record.countdown = countdown;
  const bool ok = Hanc(IOCTL_CARD_HANC_BUFFER, &record);
  if (answer) *answer = record;
  return ok;
}

uint32_t CLoomset4_Imp::HancFrameSamples(uint64_t frame) const {
  const ModeRate rate =
      m_hancPlayoutMode < std::size(kModeRates) ? kModeRates[m_hancPlayoutMode] : kModeRates[0];
  // The cadence of the 1000/1001 rates: each frame's share of the samples
  // rounded, 1602, 1601, 1602, 1601, 1602 at 29.97.
  auto before = [&](uint64_t n) { return (2 * n * 48000 * rate.den + rate.num) / (2 * rate.num); };
  return static_cast<uint32_t>(before(frame + 1) - before(frame));
}

bool CLoomset4_Imp::FlushHancAudio() {
  const uint32_t n = m_hancPendingChannels;
  size_t used = 0;
  bool ok = true;
  std::vector<uint32_t> words;
  while (n) {
    const uint32_t sets = HancFrameSamples(m_hancPlayoutFrames);
    if ((m_hancPending.size() - used) / n < sets) break;
    const int buffer = GetHancBuffer(m_outputChannel4);
    if (buffer < 0) break;  // none free yet: the samples wait
    words.assign(kHeaderWords, 0);
    words.insert(words.end(), m_hancPending.begin() + std::ptrdiff_t(used),
                 m_hancPending.begin() + std::ptrdiff_t(used + size_t(sets) * n));
    words.push_back(kEndWord);
    const unsigned bytes = static_cast<unsigned>(words.size() * 4);
    if (bytes > kHancBufferBytes ||
        system_buffer_write_ex(words.data(), bytes, nullptr, HancTransferId(buffer), 0) != int(bytes)) {
      ok = false;  // the held buffer is not queued: it would play what it held before
      break;
    }
    PutHancBuffer(unsigned(buffer), m_outputChannel4);
    used += size_t(sets) * n;
    ++m_hancPlayoutFrames;
  }
  m_hancPending.erase(m_hancPending.begin(), m_hancPending.begin() + std::ptrdiff_t(used));
  return ok;
}

int CLoomset4_Imp::MaxAudioOutBufferSize(unsigned* samples) {
  if (samples) *samples = 0;
  if (samples && PlaysHancAudio()) {
    HancBufferRecord counts{};
    if (!HancOutput(8, 0, &counts)) return -1;
    *samples = (counts.counts[0] + counts.counts[1]) * HancFrameSamples(m_hancPlayoutFrames);
    return 0;
  }
  if (!samples || !PlaysAudioRing()) return -1;
  *samples = m_audioProps.output_ring;
  return 0;
}

int CLoomset4_Imp::GetAudioOutBufferFreeSpace(unsigned* samples) {
  if (samples) *samples = 0;
  if (samples && PlaysHancAudio()) {
    // The free buffers' frames, less the samples already waiting for one.
    HancBufferRecord counts{};
    if (!m_hancPlayout || !HancOutput(8, 0, &counts)) return -1;
    const uint64_t room = uint64_t(counts.counts[0]) * HancFrameSamples(m_hancPlayoutFrames);
    const uint64_t waiting = m_hancPendingChannels ? m_hancPending.size() / m_hancPendingChannels : 0;
    *samples = room > waiting ? static_cast<unsigned>(room - waiting) : 0;
    return 0;
  }
  if (!samples || !PlaysAudioRing()) return -1;
  uint32_t space = 0;
  DWORD returned = 0;
  if (!Request(IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, nullptr, 0, &space, sizeof space, &returned) ||
      returned != sizeof space)
    return -1;
  // The driver counts bytes of its ring; a sample frame there is a word for
  // every output slot (see WriteAudioSample).
  const uint32_t ring_channels =
      m_audioProps.output_channels < kMaxOutputChannels ? m_audioProps.output_channels : kMaxOutputChannels;
  *samples = ring_channels ? space / (ring_channels * uint32_t(sizeof(uint32_t))) : 0;
  return 0;
}

int CLoomset4_Imp::wait_audio_output_interrupt() {
  if (PlaysHancAudio()) {
    unsigned field_count = 0;
    return wait_output_video_synch(UPD_FMT_FRAME, &field_count);
  }
  if (!PlaysAudioRing()) return -1;
  uint8_t answer[32] = {};
  DWORD returned = 0;
  return Request(IOCTL_CARD_WAIT_AUDIO_OUTPUT, nullptr, 0, answer, sizeof answer, &returned) ? 0 : -1;
}

int CLoomset4_Imp::InitAudioPlaybackMode() {
  if (PlaysHancAudio()) {
    // A new run: the FIFO's buffers all free again, nothing waiting.
    unsigned mode = 0;
    if (get_video_output_format(&mode) != 0 || !HancOutput(HANC_OP_OUTPUT_RESET)) return -1;
    m_hancPlayoutMode = mode;
    m_hancPlayoutFrames = 0;
    m_hancPending.clear();
    m_hancPendingChannels = 0;
    m_hancPlayout = true;
    return 0;
  }
  if (!PlaysAudioRing()) return -1;
  return Request(IOCTL_CARD_RESET_AUDIO_OUTPUT, nullptr, 0, nullptr, 0) ? 0 : -1;
}

int CLoomset4_Imp::StartAudioPlayback(unsigned field_count) {
  // The newest family's FIFO counts the frames the video output shows before
  // its first buffer goes out with one.
  if (PlaysHancAudio()) return m_hancPlayout && HancOutput(HANC_OP_OUTPUT_START, field_count) ? 0 : -1;
  if (!PlaysAudioRing()) return -1;
  uint32_t word = AUDIO_CONTROL_START | ((field_count > kMaxCountdown ? kMaxCountdown : field_count)
                                         << AUDIO_CONTROL_COUNTDOWN_SHIFT);
  uint32_t answer = 0;
  DWORD returned = 0;
  return Request(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, sizeof word, &answer, sizeof answer, &returned) ? 0
                                                                                                         : -1;
}

int CLoomset4_Imp::StopAudioPlayback() {
  if (PlaysHancAudio()) return m_hancPlayout && HancOutput(HANC_OP_OUTPUT_STOP) ? 0 : -1;
  if (!PlaysAudioRing()) return -1;
  uint32_t word = AUDIO_CONTROL_STOP;
  uint32_t answer = 0;
  DWORD returned = 0;
  return Request(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, sizeof word, &answer, sizeof answer, &returned) ? 0
                                                                                                         : -1;
}

int CLoomset4_Imp::WriteAudioSample(unsigned channel_mask, void* samples, unsigned sample_frames,
                                    unsigned flags, unsigned) {
  if (PlaysHancAudio()) {
    if (!m_hancPlayout || !samples) return -1;
    uint32_t channels[32];
    const unsigned n = MaskChannels(channel_mask, kMaxEmbeddedChannels, channels);
    if (!n || (!m_hancPending.empty() && n != m_hancPendingChannels)) return -1;
    const bool sixteen = (flags & kSixteenBitSamples) != 0;
    const uint32_t frames = sample_frames < kMaxWriteFrames ? sample_frames : kMaxWriteFrames;
    m_hancPendingChannels = n;
    m_hancPending.reserve(m_hancPending.size() + size_t(frames) * n);
    for (uint32_t f = 0; f < frames; ++f)
      for (unsigned i = 0; i < n; ++i) {
        const size_t from = size_t(f) * n + i;
        const int32_t value = sixteen ? int32_t(static_cast<const int16_t*>(samples)[from]) * 65536
                                      : static_cast<const int32_t*>(samples)[from];
        m_hancPending.push_back((uint32_t(value) & 0xFFFFFF00u) | channels[i] << 3);
      }
    return FlushHancAudio() ? static_cast<int>(frames) : -1;
  }
  if (!PlaysAudioRing() || !samples) return -1;
  // Every output slot of a sample frame gets its card word, silent where the
  // mask names no channel; the caller's channels are those of its mask, in
  // order.
  const uint32_t ring_channels =
      m_audioProps.output_channels < kMaxOutputChannels ? m_audioProps.output_channels : kMaxOutputChannels;
  const uint32_t slots = ring_channels < 10 ? ring_channels : 10;
  uint32_t channels[32];
  unsigned n = MaskChannels(channel_mask, slots, channels);
  if (!n) return -1;
  const bool sixteen = (flags & kSixteenBitSamples) != 0;
  uint32_t frames = sample_frames < kMaxWriteFrames ? sample_frames : kMaxWriteFrames;
  if (!frames) return 0;
  std::vector<uint32_t> ring(size_t(frames) * ring_channels, 0);
  for (uint32_t f = 0; f < frames; ++f) {
    uint32_t* frame = &ring[size_t(f) * ring_channels];
    for (uint32_t slot = 0; slot < slots; ++slot) frame[slot] = CardSampleWord(slot, 0);
    for (unsigned i = 0; i < n; ++i) {
      size_t from = size_t(f) * n + i;
      int32_t value = sixteen ? int32_t(static_cast<const int16_t*>(samples)[from]) * 65536
                              : static_cast<const int32_t*>(samples)[from];
      const uint32_t slot = kSlotOfChannel[channels[i]];
      if (slot < slots) frame[slot] = CardSampleWord(slot, value);
    }
  }
  AudioOutputDataHeader header{};
  header.buffer_id = DMA_BUFFER_ID_CURRENT;
  header.kind = kAudioOutputKind;
  header.length = static_cast<uint32_t>(ring.size() * sizeof(uint32_t));
  if (!Request(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, ring.data(), header.length))
    return -1;
  return static_cast<int>(frames);
}

int CLoomset4_Imp::EndAudioPlaybackMode() {
  if (PlaysHancAudio()) {
    if (!m_hancPlayout) return -1;
    m_hancPlayout = false;
    m_hancPending.clear();
    return HancOutput(HANC_OP_OUTPUT_STOP) ? 0 : -1;
  }
  if (!PlaysAudioRing()) return -1;
  // With an input word the driver clears the card's audio-output flag.
  uint32_t word = 0;
  return Request(IOCTL_CARD_RESET_AUDIO_OUTPUT, &word, sizeof word, nullptr, 0) ? 0 : -1;
}

}  // namespace loomset3
