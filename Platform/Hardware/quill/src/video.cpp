// The video side: the output clock paced from the output mode in the card
// control register, the inputs' detection words filled from the signal on
// each input, input interrupts at the signal's rate (at the output's while an
// input has no signal), test frames and the audio-and-timecode block written
// into card memory on each input frame, the audio-and-timecode block each
// output frame carries, the reference measurement and the on-air record. The
// crosspoint,
// audio routing, raster, scaler and look-up-table registers are storage.
#include <tarn/clock.h>

#include <algorithm>
#include <cstring>

#include "registers.h"

namespace tarnhw {

using namespace quill;

namespace {

// Samples of horizontal blanking per line, by mode number: what the card's
// input measures besides the active picture.
constexpr uint16_t kBlankingPixels[32] = {144, 138, 370, 370, 830, 830, 830,  830,  720,  280, 280,
                                          720, 280, 280, 452, 452, 700, 2845, 2845, 702,  702, 702,
                                          702, 720, 280, 280, 720, 280, 280,  2680, 2020, 2020};

// Total lines of a raster, as the reference input counts them.
uint32_t TotalLines(const VideoTiming& t) {
  switch (t.lines) {
    case 576:
      return 625;
    case 486:
      return 525;
    case 720:
      return 750;
    case 1080:
      return 1125;
    default:
      return 1650;
  }
}

uint32_t RoundedRate(const VideoTiming& t) { return (t.rateNum + t.rateDen / 2) / t.rateDen; }
bool Fractional(const VideoTiming& t) { return t.rateDen == 1001; }
bool Progressive(const VideoTiming& t) { return t.scan == Scan::Progressive; }

constexpr uint64_t kSamplesPerSecond = 48000;
constexpr size_t kHeaderWords = 8;
constexpr uint32_t kEndOfStream = 1;
constexpr size_t kHancAreaBytes = 0x40000;
constexpr size_t kOutputHancLimit = 1u << 23;  // words kept: about 20 s of eight channels

}  // namespace

void QuillCard::BuildVideoRegisters() {
  RegisterWindow& r = *m_regs;
  r.OnWrite(kCardControl, [this](uint32_t value, uint32_t& stored) {
    const uint32_t old = stored;
    stored = value;
    if ((old ^ value) & 0xFF00) {
      RestartOutputClock();
      // An input without a signal keeps the output's timing.
      for (int i = 0; i < 2; ++i)
        if (!FindVideoTiming(m_inputs[size_t(i)].mode)) RestartInputClock(i);
    }
  });
  r.Poke(kCardControl, uint32_t(m_config.outputMode & 0xFF) << 8);
  r.ReadOnly(kReference);
  for (int i = 0; i < 2; ++i) {
    const uint32_t base = uint32_t(i) * kDetectionStride;
    r.ReadOnly(kDetection0 + base);
    r.ReadOnly(kDetection1 + base);
    // Word 2: the measured bits are the card's, the rest the driver's.
    r.OnWrite(kDetection2 + base, [this, base](uint32_t value, uint32_t& stored) {
      stored = (value & ~kDetectionMeasured) | (m_regs->Peek(kDetection2 + base) & kDetectionMeasured);
    });
  }
  m_outputClock =
      std::make_unique<VideoClock>(m_scheduler, m_lock, [this](const FieldEvent& e) { OnOutputField(e); });
  for (int i = 0; i < 2; ++i)
    m_inputClocks[size_t(i)] = std::make_unique<VideoClock>(
        m_scheduler, m_lock, [this, i](const FieldEvent& e) { OnInputField(i, e); });
  RestartOutputClock();
  FillReference();
  for (int i = 0; i < 2; ++i) {
    FillDetection(i);
    RestartInputClock(i);
  }
}

void QuillCard::RestartOutputClock() {
  if (!m_outputClock) return;
  const int mode = int((m_regs->Peek(kCardControl) >> 8) & 0xFF);
  if (FindVideoTiming(mode))
    m_outputClock->Start(mode, tarn::clock::Now());
  else
    m_outputClock->Stop();
  if (m_inputsReferenced)
    for (int i = 0; i < 2; ++i) RestartInputClock(i);
}

bool QuillCard::InputFollowsOutput(int mode) const {
  if (!m_inputsReferenced || !m_outputClock || !m_outputClock->Running()) return false;
  const VideoTiming* in = FindVideoTiming(mode);
  const VideoTiming* out = FindVideoTiming(m_outputClock->Mode());
  return in && out && uint64_t(in->rateNum) * out->rateDen == uint64_t(out->rateNum) * in->rateDen &&
         EventsPerFrame(*in) == EventsPerFrame(*out);
}

// An input with a signal interrupts at the signal's rate. Without one its
// receiver free-runs on the card's own timing, the output raster, so the
// driver still sees input frames and reads "no signal" from the detection
// words; a card without the input has no clock for it.
void QuillCard::RestartInputClock(int input) {
  auto& clock = m_inputClocks[size_t(input)];
  if (!clock) return;
  int mode = m_inputs[size_t(input)].mode;
  if (!FindVideoTiming(mode)) mode = int((m_regs->Peek(kCardControl) >> 8) & 0xFF);
  m_inputFollowsOutput[size_t(input)] = false;
  if (input < m_board.sdiInputs && FindVideoTiming(mode)) {
    if (InputFollowsOutput(mode)) {
      clock->Stop();
      m_inputFollowsOutput[size_t(input)] = true;
      m_followedFields[size_t(input)] = 0;
    } else {
      clock->Start(mode, tarn::clock::Now());
    }
  } else {
    clock->Stop();
  }
  m_frameLatched[size_t(input)] = false;
}

// The detection words of an input: what the card measures of the signal on it.
void QuillCard::FillDetection(int input) {
  const uint32_t base = uint32_t(input) * kDetectionStride;
  const VideoTiming* t = input < m_board.sdiInputs ? FindVideoTiming(m_inputs[size_t(input)].mode) : nullptr;
  uint32_t w0 = 0, w1 = 0, measured = 0;
  if (t) {
    // Bit 30 marks a segmented frame, as in raster word 0.
    w0 = uint32_t(kBlankingPixels[t->mode]) << 16 | t->width | (Progressive(*t) ? 1u << 31 : 0) |
         (t->scan == Scan::SegmentedFrame ? 1u << 30 : 0);
    w1 = Progressive(*t) ? t->lines : t->lines / 2u;
    measured = (RoundedRate(*t) & 0x7F) << 16 | (Fractional(*t) ? 1u << 23 : 0) | 1u << 31;
  }
  m_regs->Poke(kDetection0 + base, w0);
  m_regs->Poke(kDetection1 + base, w1);
  m_regs->Poke(kDetection2 + base, (m_regs->Peek(kDetection2 + base) & ~kDetectionMeasured) | measured);
}

void QuillCard::FillReference() {
  const VideoTiming* t = FindVideoTiming(m_reference);
  uint32_t v = 0;
  if (t)
    v = TotalLines(*t) | (RoundedRate(*t) & 0x7F) << 16 | (Fractional(*t) ? 1u << 23 : 0) |
        (Progressive(*t) ? 1u << 30 : 0) | 1u << 31;
  m_regs->Poke(kReference, v);
}

void QuillCard::SetInputSignal(int input, const InputSignal& signal) {
  if (input < 0 || input > 1) return;
  std::lock_guard l(m_lock);
  m_inputs[size_t(input)] = signal;
  FillDetection(input);
  RestartInputClock(input);
}

void QuillCard::SetAudioSampleSource(AudioSampleSource source) {
  std::lock_guard l(m_lock);
  m_audioSource = std::move(source);
}

InputSignal QuillCard::Signal(int input) const {
  std::lock_guard l(m_lock);
  return input == 0 || input == 1 ? m_inputs[size_t(input)] : InputSignal{};
}

void QuillCard::SetReference(int mode) {
  std::lock_guard l(m_lock);
  m_reference = mode;
  FillReference();
}

void QuillCard::OnOutputField(const FieldEvent& e) {
  const uint32_t address = m_regs->Peek(kOutputFrameAddress);
  const bool black = (m_regs->Peek(kOutputControl) & 1u) != 0;
  CardMemory& bank = *m_banks[address >> 31];
  std::array<uint8_t, kQuillOnAirHeadBytes> shown{};
  if (!black && !bank.Read(address & 0x3FFFFFFFu, shown.data(), shown.size())) shown.fill(0);
  m_onAir.push_back({m_outputFields++, e.mode, address, e.secondField, black, shown});
  if (m_onAir.size() > kLogLimit) m_onAir.pop_front();
  if (m_onAirWatcher) {
    std::vector<uint8_t>& head = m_onAirScratch;
    head.resize(m_onAirHeadBytes);
    if (black || !bank.Read(address & 0x3FFFFFFFu, head.data(), head.size())) head.clear();
    m_onAirWatcher(head);
  }
  if (!e.secondField) TakeOutputHanc(m_outputFields - 1);
  if (m_outputFrameWatcher && !e.secondField) m_outputFrameWatcher(e.mode, e.dueNs);
  m_status = (m_status & ~kOutputSecondField) | (e.secondField ? kOutputSecondField : 0);
  Raise(kOutputField);
  // Inputs on the house reference: their fields come now, a frame's first
  // field with the output's first.
  for (size_t i = 0; i < 2; ++i) {
    if (!m_inputFollowsOutput[i] || (m_followedFields[i] == 0 && e.secondField)) continue;
    // An input without a signal runs on the output's raster.
    const int mode = FindVideoTiming(m_inputs[i].mode) ? m_inputs[i].mode : e.mode;
    const int per = EventsPerFrame(*FindVideoTiming(mode));
    const uint64_t n = m_followedFields[i]++;
    OnInputField(int(i), FieldEvent{n, n / uint64_t(per), per == 2 && (n & 1), per == 1, mode, e.dueNs});
  }
}

// At the start of each frame (each field in field update) the input latches
// its frame and HANC addresses; when that frame has passed it is in memory.
void QuillCard::OnInputField(int input, const FieldEvent& e) {
  const size_t i = size_t(input);
  const uint32_t regs = uint32_t(input) * kInputStride;
  const uint32_t control = m_regs->Peek(kInputControl + regs);
  const bool fieldUpdate = (control & kFieldUpdate) && !e.progressive;
  if (e.secondField && !fieldUpdate) {
    // Mid-frame: nothing is latched or written.
  } else {
    if (m_frameLatched[i]) {
      const uint64_t frame = m_inputFrames[i]++;
      // Without a signal no picture arrives; the block says there is no audio.
      const bool signal = FindVideoTiming(m_inputs[i].mode) != nullptr;
      if (m_frameLatch[i] && signal) {
        WriteTestFrame(input, m_frameLatch[i], m_frameBytes[i], frame);
        WritePictureHead(input, m_frameLatch[i], m_frameBytes[i]);
      }
      if (m_hancLatch[i]) WriteHancBlock(input, m_hancLatch[i], frame, m_timecodeLatch[i]);
      if (m_frameLatch[i] || m_hancLatch[i]) {
        m_inputLog.push_back({input, frame, m_frameLatch[i], m_frameLatch[i] ? m_frameBytes[i] : 0,
                              m_hancLatch[i], m_timecodeLatch[i]});
        if (m_inputLog.size() > kLogLimit) m_inputLog.pop_front();
      }
      if (signal && (!fieldUpdate || !e.secondField))
        m_inputs[i].timecode = NextTimecode(m_inputs[i].timecode, m_inputs[i].rate, m_inputs[i].dropFrame);
    }
    const VideoTiming* t = FindVideoTiming(e.mode);
    const uint32_t tag = kQuillBankTags[i];
    uint32_t lineBytes = m_regs->Peek(kInputLineBytes + regs);
    if (!lineBytes) lineBytes = m_regs->Peek(kInputLineBytes);
    const uint32_t lines = fieldUpdate ? t->lines / 2u : t->lines;
    m_frameLatched[i] = true;
    m_frameLatch[i] =
        (control & kStreamOn) ? ((m_regs->Peek(kInputFrameAddress + regs) & 0x3FFFFFFFu) | tag) : 0;
    const uint64_t frameBytes = uint64_t(lines) * (lineBytes & 0x3FFFFFu);
    m_frameBytes[i] = frameBytes > kQuillBankBytes ? uint32_t(kQuillBankBytes) + 1 : uint32_t(frameBytes);
    m_hancLatch[i] = (control & kHancOn) == kHancOn && !(fieldUpdate && e.secondField)
                         ? ((m_regs->Peek(kInputHancAddress + regs) & 0x3FFFFFFFu) | tag)
                         : 0;
    m_timecodeLatch[i] = FindVideoTiming(m_inputs[i].mode) ? m_inputs[i].timecode : 0;
    m_headLatch[i] = m_pictureHead ? m_pictureHead(input) : std::vector<uint8_t>{};
  }
  if (input == 0) {
    m_status = (m_status & ~kInputASecondField) | (e.secondField ? kInputASecondField : 0);
    Raise(kInputAField);
  } else {
    m_status = (m_status & ~kInputBSecondField) | (e.secondField ? kInputBSecondField : 0);
    Raise(kInputBField);
  }
}

// Every line of a test frame starts "TFIN", the frame number, the line number
// and the input; the rest of the line is a ramp.
void QuillCard::WriteTestFrame(int input, uint32_t address, uint32_t bytes, uint64_t frame) {
  CardMemory& memory = *m_banks[size_t(input)];
  const uint32_t offset = address & 0x3FFFFFFFu;
  if (!bytes || !memory.Contains(offset, bytes)) return;
  uint32_t lineBytes = m_regs->Peek(kInputLineBytes + uint32_t(input) * kInputStride);
  if (!lineBytes) lineBytes = m_regs->Peek(kInputLineBytes);
  lineBytes &= 0x3FFFFFu;
  if (!lineBytes) return;
  std::vector<uint8_t> line(lineBytes);
  for (uint32_t k = 0; k < lineBytes; ++k) line[k] = uint8_t(k);
  for (uint32_t y = 0; y * lineBytes < bytes; ++y) {
    const uint32_t head[4] = {0x4E494654u /* "TFIN" */, uint32_t(frame), y, uint32_t(input)};
    memcpy(line.data(), head, std::min<size_t>(sizeof head, lineBytes));
    memory.Write(offset + y * lineBytes, line.data(), std::min(lineBytes, bytes - y * lineBytes));
  }
}

// The card's audio-and-timecode block, written at the start of the frame's
// HANC area: four 64-bit timecodes (the frame's timecode, one digit a byte,
// frame units first), then one word per sample of each embedded channel
// (channel in bits 3-6, the 24-bit sample in bits 8-31, bit 7 clear for
// embedded audio), sample after sample, and the end word. Without a signal
// the block is empty: zero timecodes and the end word.
void QuillCard::WriteHancBlock(int input, uint32_t address, uint64_t frame, uint32_t timecode) {
  CardMemory& memory = *m_banks[size_t(input)];
  const VideoTiming* t = FindVideoTiming(m_inputs[size_t(input)].mode);
  if (!t) timecode = 0;
  // Samples of this frame: the 48 kHz samples that fall between its start and the next.
  auto samplesBefore = [&](uint64_t n) {
    return t ? uint64_t((__int128)n * kSamplesPerSecond * t->rateDen / t->rateNum) : 0;
  };
  const uint64_t first = samplesBefore(frame);
  const uint32_t count = uint32_t(samplesBefore(frame + 1) - first);
  const int channels = t ? std::clamp(m_inputs[size_t(input)].embeddedChannels, 0, 16) : 0;
  // Embedded audio of SDI A is source 2, of SDI B source 3.
  auto sample = [&](int channel, uint64_t index) {
    return m_audioSource ? m_audioSource(2 + input, channel, index) & 0xFFFFFFu
                         : TestAudioSample(input, channel, index);
  };
  std::vector<uint32_t> words;
  words.reserve(kHeaderWords + size_t(count) * size_t(channels) + 1);
  uint64_t digits = 0;
  for (int d = 0; d < 8; ++d) digits |= uint64_t((timecode >> (4 * d)) & 0xF) << (8 * d);
  for (int k = 0; k < 4; ++k) {
    words.push_back(uint32_t(digits));
    words.push_back(uint32_t(digits >> 32));
  }
  for (uint32_t s = 0; s < count; ++s)
    for (int c = 0; c < channels; ++c) words.push_back(sample(c, first + s) << 8 | uint32_t(c) << 3);
  words.push_back(kEndOfStream);
  const uint32_t offset = address & 0x3FFFFFFFu;
  const size_t bytes = words.size() * 4;
  if (bytes <= kHancAreaBytes && memory.Contains(offset, bytes)) memory.Write(offset, words.data(), bytes);
}

// With its HANC on, the output takes the block at its HANC address into the
// frame as the frame begins: the header, the sample words up to the end word.
void QuillCard::TakeOutputHanc(uint64_t field) {
  if ((m_regs->Peek(kOutputControl) & kHancOn) != kHancOn) return;
  const uint32_t address = m_regs->Peek(kOutputHancAddress);
  CardMemory& bank = *m_banks[address >> 31];
  const uint32_t offset = address & 0x3FFFFFFFu;
  QuillOutputHancFrame frame{field, {}};
  // One copy of the whole area (or what of it the bank holds), then cut after
  // the end of the stream: the output takes this at every frame.
  const uint64_t room = offset < bank.Size() ? (bank.Size() - offset) / 4 : 0;
  m_hancScratch.resize(size_t(std::min<uint64_t>(kHancAreaBytes / 4, room)));
  if (bank.Read(offset, m_hancScratch.data(), m_hancScratch.size() * 4)) {
    size_t count = m_hancScratch.size();
    for (size_t i = kHeaderWords; i < m_hancScratch.size(); ++i)
      if (m_hancScratch[i] & kEndOfStream) {
        count = i + 1;
        break;
      }
    frame.words.assign(m_hancScratch.begin(), m_hancScratch.begin() + ptrdiff_t(count));
  }
  m_outputHancWords += frame.words.size();
  m_outputHanc.push_back(std::move(frame));
  while (m_outputHancWords > kOutputHancLimit && !m_outputHanc.empty()) {
    m_outputHancWords -= m_outputHanc.front().words.size();
    m_outputHanc.pop_front();
  }
}

std::vector<QuillOutputHancFrame> QuillCard::OutputHanc() const {
  std::lock_guard l(m_lock);
  return {m_outputHanc.begin(), m_outputHanc.end()};
}

std::vector<int32_t> PlayedQuillSamples(const std::vector<QuillOutputHancFrame>& frames, int channel,
                                        bool aes) {
  std::vector<int32_t> samples;
  for (const QuillOutputHancFrame& f : frames)
    for (size_t i = kHeaderWords; i < f.words.size(); ++i) {
      const uint32_t w = f.words[i];
      if (w & kEndOfStream) break;
      if (bool(w & 0x80) == aes && int((w >> 3) & 15) == channel) samples.push_back(int32_t(w) >> 8);
    }
  return samples;
}

// The picture source's bytes latched at the frame's start begin its picture.
void QuillCard::WritePictureHead(int input, uint32_t address, uint32_t bytes) {
  const std::vector<uint8_t>& head = m_headLatch[size_t(input)];
  const uint32_t offset = address & 0x3FFFFFFFu;
  const size_t n = std::min<size_t>(head.size(), bytes);
  if (n && m_banks[size_t(input)]->Contains(offset, n)) m_banks[size_t(input)]->Write(offset, head.data(), n);
}

void QuillCard::SetInputPictureHead(std::function<std::vector<uint8_t>(int input)> source) {
  std::lock_guard l(m_lock);
  m_pictureHead = std::move(source);
}

void QuillCard::SetOnAirHeadWatcher(size_t bytes, std::function<void(const std::vector<uint8_t>&)> watcher) {
  std::lock_guard l(m_lock);
  m_onAirHeadBytes = bytes;
  m_onAirWatcher = std::move(watcher);
}

void QuillCard::SetOutputFrameWatcher(std::function<void(int, int64_t)> watcher) {
  std::lock_guard l(m_lock);
  m_outputFrameWatcher = std::move(watcher);
}

void QuillCard::SetInputsReferenced(bool on) {
  std::lock_guard l(m_lock);
  if (m_inputsReferenced == on) return;
  m_inputsReferenced = on;
  for (int i = 0; i < 2; ++i) RestartInputClock(i);
}

std::vector<QuillOnAirField> QuillCard::OnAir() const {
  std::lock_guard l(m_lock);
  return {m_onAir.begin(), m_onAir.end()};
}

std::vector<QuillInputFrame> QuillCard::InputFrames() const {
  std::lock_guard l(m_lock);
  return {m_inputLog.begin(), m_inputLog.end()};
}

}  // namespace tarnhw
