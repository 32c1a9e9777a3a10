// The FPGA's register window once an image is loaded: version, genlock and
// reference, output mode, interrupt enables and status, LTC, card control
// mode, the RS-422 data port, and the video side: output fields with their
// latched frame addresses, input fields writing test pictures where the
// driver pointed the input.
#include <tarn/clock.h>

#include <algorithm>
#include <cstring>

#include "bridge/BridgeCard.h"
#include "internal.h"

namespace tarnhw {

using namespace bridge;

namespace bridge {

// The format number is the code's index in the table. Bits outside the mask are ignored, so
// 0x80009600 gives 0. An unlisted code gives -1, for which BytesPerLine returns 0 and
// WriteTestPicture writes nothing.
int InputMemoryFormat(uint32_t control) {
  static constexpr uint32_t kCodes[10] = {0x9600, 0x0800, 0x14000, 0x14800, 0x18600,
                                          0xAA00, 0x8600, 0xBA00,  0x4000,  0x8200};
  const uint32_t code = control & kFormatMask;
  for (int f = 0; f < 10; ++f)
    if (kCodes[f] == code) return f;
  return -1;
}

// The divisor is the number of pixels that 120 bytes hold. Format 0 at width 1920 gives 1920 * 120
// / 30 = 7680 bytes.
uint32_t BytesPerLine(int memoryFormat, uint32_t width) {
  static constexpr uint32_t kAlign[10] = {1, 48, 1, 48, 1, 1, 1, 1, 1, 1};
  static constexpr uint32_t kDivisor[10] = {30, 48, 60, 45, 30, 30, 30, 30, 60, 40};
  if (memoryFormat < 0 || memoryFormat >= 10) return 0;
  const uint32_t a = kAlign[memoryFormat];
  // Rounds the width up to whole pixel groups before scaling: in format 3, width 1280 becomes 1296
  // pixels, or 3456 bytes.
  const uint32_t pixels = (width + a - 1) / a * a;
  return pixels * 120 / kDivisor[memoryFormat];
}

}  // namespace bridge

namespace {
// Bounds both the on-air log and the input log; past it the oldest entries go first.
constexpr size_t kLogLimit = 4096;
// The status bits of the output's and the inputs' field events.
constexpr uint32_t kFieldEvents = (1u << 12) | (1u << 20) | (1u << 26);
// On a little-endian host the bytes land in memory as 54 46 49 4E, so a dump reads "TFIN".
constexpr uint32_t kPictureMagic = 0x4E494654;  // "TFIN"
constexpr uint32_t kVbiMagic = 0x42564654;      // "TFVB"

// The low byte of an input control register picks the source; any value other than 1 or 128 counts
// as SDI A.
BridgeInput SourceOf(uint32_t control) {
  switch (control & 0xFF) {
    case 1:
      return BridgeInput::SdiB;
    case 128:
      return BridgeInput::Analog;
    default:
      return BridgeInput::SdiA;
  }
}

// LTC words: one timecode digit a byte, frame units first.
uint64_t LtcWords(uint32_t bcd) {
  // BCD 0x12345678 becomes 0x0102030405060708: each nibble moves to the low half of its own byte.
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t((bcd >> (4 * i)) & 0xF) << (8 * i);
  return v;
}
}  // namespace

// Installs handlers that work out live bits at read time from the card's state and turn writes
// into actions. The window stays off until ConfigureFpga switches it on.
void BridgeCard::BuildFpgaRegisters() {
  RegisterWindow& r = *m_fpga;
  r.SwitchOn(false);
  r.ReadOnly(kVersion);
  // Bit 29 (locked) is derived on each read. The first selected source decides alone: with bit 30
  // set and no reference the answer is unlocked, even if an SDI input has a signal.
  r.OnRead(kGenlock, [this](uint32_t stored) {
    const bool sdiA = m_inputs[0].mode != kNoVideoMode, sdiB = m_inputs[1].mode != kNoVideoMode;
    bool locked = false;
    if (stored & (1u << 31)) {
      locked = true;
    } else if (stored & (1u << 30)) {
      locked = m_reference != kNoVideoMode;
    } else if (m_fpga->Peek(kHancControlA) & (1u << 9)) {
      locked = sdiA;
    } else if (m_fpga->Peek(kHancControlB) & (1u << 9)) {
      locked = sdiB;
    }
    return (stored & ~(1u << 29)) | (locked ? 1u << 29 : 0);
  });
  r.OnRead(kOutputModeI2c, [this](uint32_t stored) { return ReadI2cLines(stored); });
  r.OnWrite(kOutputModeI2c, [this](uint32_t value, uint32_t& stored) {
    const uint32_t old = stored;
    WriteI2cLines(value, stored);
    // Only a change in the mode byte (bits 8-15) restarts the output. The I2C lines share this
    // register, so without the comparison every bit-banged clock edge would restart the field
    // timing.
    if (((old ^ stored) >> 8) & 0xFF) RestartOutputClock();
  });
  // Changing an enable can change the interrupt line while status stays as it is, so the line is
  // worked out again at once.
  auto enables = [this](uint32_t value, uint32_t& stored) {
    stored = value;
    UpdateLine();
  };
  r.OnWrite(kInterruptEnable, enables);
  r.OnWrite(kAnalogInterruptEnable, enables);
  r.OnRead(kAvStatus, [this](uint32_t) {
    // Presence bits are added to the returned copy only, so they follow the signal and no
    // acknowledge can clear them.
    uint32_t v = m_avStatus;
    if (m_inputs[0].mode != kNoVideoMode && m_board.sdiInputs >= 1) v |= kSdiAPresent;
    if (m_inputs[1].mode != kNoVideoMode && m_board.sdiInputs >= 2) v |= kSdiBPresent;
    return v;
  });
  // The written value is not stored; it only acknowledges. Writing 1 << 13 clears the output field
  // event at 1 << 12. The second-field flags are not in the table, so they survive.
  r.OnWrite(kAvStatus, [this](uint32_t value, uint32_t&) {
    for (const auto& e : kAvEvents)
      if (value & e.acknowledge) m_avStatus &= ~e.status;
    UpdateLine();
  });
  r.OnRead(kAnalogInterrupt, [this](uint32_t) {
    const bool present = m_board.analogVideoIn && m_inputs[2].mode != kNoVideoMode;
    return m_analogStatus | (present ? kAnalogPresent : 0);
  });
  r.OnWrite(kAnalogInterrupt, [this](uint32_t value, uint32_t&) {
    if (value & kAnalogAcknowledge) m_analogStatus &= ~kAnalogPending;
    UpdateLine();
  });
  for (uint32_t reg : {kLtcInLow, kLtcInHigh}) r.ReadOnly(reg);
  // A mode written to bits 16-17 reads back at once in bits 0-1: 0x20000 reads as 0x20002.
  r.OnRead(kCardControlMode, [](uint32_t stored) { return (stored & ~3u) | ((stored >> 16) & 3u); });
  r.OnRead(kSerialData, [this](uint32_t stored) { return ReadSerialPort(stored); });
  r.OnWrite(kSerialData, [this](uint32_t value, uint32_t& stored) { WriteSerialPort(value, stored); });
  // Detected modes sit in the low byte of the input status registers.
  auto detected = [this](int input) {
    return [this, input](uint32_t stored) {
      // An input the board lacks reports no mode, even if the scenario has given it a signal.
      const bool fitted = input == 2 ? m_board.analogVideoIn : m_board.sdiInputs > input;
      const int mode = fitted ? m_inputs[size_t(input)].mode : kNoVideoMode;
      return (stored & ~0xFFu) | uint32_t(mode & 0xFF);
    };
  };
  r.OnRead(kHancControlA, detected(0));
  r.OnRead(kHancControlB, detected(1));
  r.OnRead(kAnalogInputStatus, detected(2));
  // Audio registers: the head is the card's; reset pulses act on the write.
  r.OnRead(kAudioInputHead,
           [this](uint32_t stored) { return (stored & ~0x3FFFFu) | ((m_audioInputHead >> 2) & 0x3FFFFu); });
  // Bit 28 reports capture as running whenever bit 14 or bit 30 is set.
  r.OnRead(kAudioInputControl, [](uint32_t stored) {
    const bool capturing = stored & ((1u << 14) | (1u << 30));
    return (stored & ~(1u << 28)) | (capturing ? 1u << 28 : 0);
  });
  r.OnWrite(kAudioInputControl, [this](uint32_t value, uint32_t& stored) {
    // The reset acts on the rising edge of bit 12, so holding it high does not reset again. The
    // old value must be compared before it is overwritten.
    if ((value & (1u << 12)) && !(stored & (1u << 12))) m_audioInputHead = 0;
    stored = value;
  });
  // The running flag in bit 28 comes from bits 29-30 of the control register, not from anything
  // written here.
  r.OnRead(kAudioOutputPointer, [this](uint32_t stored) {
    const bool playing = m_fpga->Peek(kAudioOutputControl) & (3u << 29);
    return (stored & ~(1u << 28)) | (playing ? 1u << 28 : 0);
  });
  r.OnWrite(kAudioOutputControl, [this](uint32_t value, uint32_t& stored) {
    // Rising edge only, as with the input reset.
    if ((value & (1u << 28)) && !(stored & (1u << 28))) m_audioOutputRead = 0;
    stored = value;
  });
}

// Returns the card to the state before an image is loaded. Input signals, the reference and serial
// peers are kept. The clock objects are stopped but not destroyed, so ConfigureFpga can start them
// again.
void BridgeCard::ResetFpga() {
  m_configured = false;
  m_loading = false;
  m_loadFailed = false;
  m_image.clear();
  m_serialShift = 0;
  m_serialBits = 0;
  m_fpga->SwitchOn(false);
  if (m_outputClock) m_outputClock->Stop();
  for (auto& c : m_inputClocks)
    if (c) c->Stop();
  m_audioGeneration++;
  if (m_audioTickId) m_scheduler.Cancel(m_audioTickId);
  // Zero stands for no scheduled tick, so a second reset has nothing to cancel.
  m_audioTickId = 0;
  m_avStatus = 0;
  m_analogStatus = 0;
  // Latched captures are dropped without being written or logged.
  for (auto& c : m_captures) c.reset();
  m_hancLatch = {};
  m_outputLatch = {};
  m_serialRx.clear();
  UpdateLine();
}

// Starts the FPGA after a load. Storage is cleared before the initial values are poked, and the
// clocks start last because their handlers use the registers, counters and captures set up here.
void BridgeCard::ConfigureFpga() {
  m_configured = true;
  m_loading = false;
  m_fpga->ClearStorage();
  m_fpga->Poke(kVersion, m_imageVersion);
  // Bits 8-15 hold the output mode that RestartOutputClock reads below; bits 28 and 30 leave both
  // I2C lines released.
  m_fpga->Poke(kOutputModeI2c, uint32_t(m_config.outputMode & 0xFF) << 8 | (1u << 28) | (1u << 30));
  m_audioInputHead = 0;
  m_audioOutputRead = 0;
  m_outputFields = 0;
  m_inputFields = {};
  m_fpga->SwitchOn(true);
  // Clocks are created on the first configuration and reused by later ones.
  if (!m_outputClock)
    m_outputClock =
        std::make_unique<VideoClock>(m_scheduler, m_lock, [this](const FieldEvent& e) { OnOutputField(e); });
  for (int i = 0; i < 3; ++i) {
    if (!m_inputClocks[size_t(i)]) {
      const auto input = BridgeInput(i);
      m_inputClocks[size_t(i)] = std::make_unique<VideoClock>(
          m_scheduler, m_lock, [this, input](const FieldEvent& e) { OnInputField(input, e); });
    }
  }
  // Input channels are numbered from 2, so register arrays are indexed with channel - 2.
  for (int ch = 0; ch < m_board.inputs && ch < 2; ++ch) {
    m_captures[ch] = std::make_unique<Capture>();
    m_captures[ch]->channel = 2 + ch;
  }
  // The output goes first: an input can follow it only once it is running.
  RestartOutputClock();
  for (int i = 0; i < 3; ++i) RestartInputClock(BridgeInput(i));
  StartAudioClock();
  UpdateLine();
}

// Takes the mode from the register, and stops the clock if the card is unconfigured, has no
// outputs or the mode is unknown.
void BridgeCard::RestartOutputClock() {
  if (!m_outputClock) return;
  const int mode = int((m_fpga->Peek(kOutputModeI2c) >> 8) & 0xFF);
  if (m_configured && m_board.outputs > 0 && FindVideoTiming(mode)) {
    m_outputClock->Start(mode, tarn::clock::Now());
  } else {
    m_outputClock->Stop();
  }
  // A new output mode can change which inputs are able to follow it, so each one decides again.
  if (m_inputsReferenced)
    for (int i = 0; i < 3; ++i) RestartInputClock(BridgeInput(i));
}

// Rates are compared by cross-multiplying, which avoids rounding: 30000/1001 equals 60000/2002,
// but not 30/1. Events per frame must match too, since a following input gets one field per output
// field.
bool BridgeCard::InputFollowsOutput(int mode) const {
  if (!m_inputsReferenced || !m_outputClock || !m_outputClock->Running()) return false;
  const VideoTiming* in = FindVideoTiming(mode);
  const VideoTiming* out = FindVideoTiming(m_outputClock->Mode());
  return in && out && uint64_t(in->rateNum) * out->rateDen == uint64_t(out->rateNum) * in->rateDen &&
         EventsPerFrame(*in) == EventsPerFrame(*out);
}

// Leaves the input in one of three states: driven by the output's fields, running on its own
// clock, or stopped. A following input must have its own clock stopped, or it would get its fields
// twice.
void BridgeCard::RestartInputClock(BridgeInput input) {
  auto& clock = m_inputClocks[size_t(input)];
  if (!clock) return;
  const int i = int(input);
  const bool fitted = input == BridgeInput::Analog ? m_board.analogVideoIn : m_board.sdiInputs > i;
  const int mode = m_inputs[size_t(i)].mode;
  m_inputFollowsOutput[size_t(i)] = false;
  if (m_configured && fitted && FindVideoTiming(mode)) {
    if (InputFollowsOutput(mode)) {
      clock->Stop();
      m_inputFollowsOutput[size_t(i)] = true;
      m_followedFields[size_t(i)] = 0;
    } else {
      clock->Start(mode, tarn::clock::Now());
    }
  } else {
    clock->Stop();
  }
  // A HANC target latched under the old timing is dropped, so the next frame start does not write
  // it.
  if (i < 2) m_hancLatch[size_t(i)] = 0;
}

// Sets the status bit only; callers run UpdateLine afterwards. A field event that arrives while
// the previous one is still pending and enabled is counted, and this test must come before the bit
// is set.
void BridgeCard::RaiseEvent(uint32_t statusBit) {
  // Only an event the driver asked for counts: one it left disabled stands
  // by design.
  if (m_avStatus & statusBit & kFieldEvents) {
    const uint32_t enable = m_fpga->Peek(kInterruptEnable);
    for (const auto& e : kAvEvents)
      if ((e.status & statusBit) && (enable & e.enable)) ++m_fieldEventsOverUntaken;
  }
  m_avStatus |= statusBit;
}

uint64_t BridgeCard::FieldEventsOverUntaken() const {
  std::lock_guard l(m_lock);
  return m_fieldEventsOverUntaken;
}

// Handles one output field: latch and log each channel, call the watchers, raise the event, then
// pass the field on to inputs that follow the output.
void BridgeCard::OnOutputField(const FieldEvent& e) {
  m_outputFields++;
  const uint64_t ltc = uint64_t(m_fpga->Peek(kLtcOutHigh)) << 32 | m_fpga->Peek(kLtcOutLow);
  for (int ch = 0; ch < m_board.outputs && ch < 2; ++ch) {
    const uint32_t control = m_fpga->Peek(kOutputControl[ch]);
    const bool on = !(control & kOutputOff);
    // The frame address is taken at the frame's start: a frame goes out whole
    // from one buffer, whatever the driver writes between its fields.
    if (!e.secondField || (control & kFieldUpdate) || !m_outputLatch[size_t(ch)])
      m_outputLatch[size_t(ch)] = uint64_t(m_fpga->Peek(kOutputFrameAddress[ch])) + 1;
    // The latch holds the address plus one, so zero can mean that nothing is latched and frame
    // address 0 remains usable.
    const uint32_t address = uint32_t(m_outputLatch[size_t(ch)] - 1);
    std::array<uint8_t, kOnAirHeadBytes> head{};
    if (on && !m_memory.Read(address, head.data(), head.size())) head.fill(0);
    // A switched-off channel is logged too, with its on flag false and a zeroed head.
    m_onAir.push_back({e.index, ch, address, e.secondField, on, ltc, head});
  }
  while (m_onAir.size() > kLogLimit) m_onAir.pop_front();
  // The watcher sees the first output only. It gets an empty vector when that output is off or its
  // memory cannot be read.
  if (m_onAirWatcher) {
    std::vector<uint8_t>& head = m_onAirScratch;
    head.resize(m_onAirHeadBytes);
    if ((m_fpga->Peek(kOutputControl[0]) & kOutputOff) || !m_outputLatch[0] ||
        !m_memory.Read(uint32_t(m_outputLatch[0] - 1), head.data(), head.size()))
      head.clear();
    m_onAirWatcher(head);
  }
  if (!e.secondField) TakeOutputHanc(e.index);
  if (m_outputFrameWatcher && !e.secondField) m_outputFrameWatcher(e.mode, e.dueNs);
  // The field flag is updated before the event is raised, so a driver answering the event reads
  // the right field.
  m_avStatus = e.secondField ? (m_avStatus | kOutputSecondField) : (m_avStatus & ~kOutputSecondField);
  RaiseEvent(1u << 12);
  UpdateLine();
  // Inputs on the house reference: their fields come now, a frame's first
  // field with the output's first.
  for (size_t i = 0; i < 3; ++i) {
    // An input that starts following in mid-frame waits for the output's next first field.
    if (!m_inputFollowsOutput[i] || (m_followedFields[i] == 0 && e.secondField)) continue;
    const int mode = m_inputs[i].mode;
    // The timing exists here: an input is marked as following only after its mode was found, and a
    // mode change decides this afresh.
    const int per = EventsPerFrame(*FindVideoTiming(mode));
    // With two events per frame, count 5 is frame 2, second field; with one, it is simply frame 5.
    const uint64_t n = m_followedFields[i]++;
    OnInputField(BridgeInput(i),
                 FieldEvent{n, n / uint64_t(per), per == 2 && (n & 1), per == 1, mode, e.dueNs});
  }
}

void BridgeCard::OnInputField(BridgeInput input, const FieldEvent& e) {
  const int i = int(input);
  InputSignal& signal = m_inputs[size_t(i)];
  const bool frameStart = !e.secondField;
  // Frame 0 keeps the timecode the signal was set with; each later frame advances it by one.
  if (frameStart && e.frame > 0) signal.timecode = NextTimecode(signal.timecode, signal.rate, signal.dropFrame);
  m_inputFrames[size_t(i)] = e.frame;
  m_inputFields[size_t(i)]++;
  // The flag lasts for one frame start: that frame is not latched, the next one is.
  const bool relocking = frameStart && m_relocking[size_t(i)];
  if (frameStart) m_relocking[size_t(i)] = false;

  for (auto& c : m_captures) {
    if (!c) continue;
    const uint32_t control = m_fpga->Peek(kInputControl[c->channel - 2]);
    if (SourceOf(control) != input) continue;
    // Progressive signals ignore the field-update bit and always capture whole frames.
    const bool fieldUpdate = (control & kFieldUpdate) && !e.progressive;
    if (!fieldUpdate && !frameStart) continue;
    // The earlier target is written before the new one is latched: an address latched at the start
    // of frame 7 is filled at the start of frame 8. This happens even if capture has since been
    // disabled.
    FinishCapture(*c);
    if ((control & kCaptureEnable) && !relocking) {
      c->latched = true;
      c->input = input;
      c->address = m_fpga->Peek(kInputFrameAddress[c->channel - 2]);
      c->format = InputMemoryFormat(control);
      c->mode = e.mode;
      c->field = fieldUpdate;
      c->frame = e.frame;
      c->head = m_pictureHead ? m_pictureHead(input) : std::vector<uint8_t>{};
      // A field buffer holds as many blanking lines as the first field has.
      c->vbiLines = (control & kInputVbiEnable) ? VbiLineCount(e.mode, fieldUpdate ? 1 : 0) : 0;
    }
    // The input channel fed by this input shows its timecode on the LTC input.
    if (c->channel == 2 && frameStart) {
      // Poke is used because these registers are read-only to the driver.
      const uint64_t ltc = LtcWords(signal.timecode);
      m_fpga->Poke(kLtcInLow, uint32_t(ltc));
      m_fpga->Poke(kLtcInHigh, uint32_t(ltc >> 32));
    }
  }

  if (input != BridgeInput::Analog && frameStart) {
    const uint32_t control = m_fpga->Peek(i == 0 ? kHancControlA : kHancControlB);
    // HANC is one frame behind as well. The finished frame is written with the number and timecode
    // saved at its start, before the latch takes the next address, again plus one.
    if (m_hancLatch[size_t(i)])
      WriteHancFrame(input, m_hancLatch[size_t(i)] - 1, m_hancFrame[size_t(i)], m_hancTimecode[size_t(i)]);
    m_hancLatch[size_t(i)] = 0;
    if (control & kHancCaptureEnable) {
      m_hancLatch[size_t(i)] = (m_fpga->Peek(i == 0 ? kHancAddressA : kHancAddressB) & 0x1FFFFFFFu) + 1;
      m_hancFrame[size_t(i)] = e.frame;
      m_hancTimecode[size_t(i)] = signal.timecode;
    }
  }

  switch (input) {
    case BridgeInput::SdiA:
      m_avStatus = e.secondField ? (m_avStatus | kSdiASecondField) : (m_avStatus & ~kSdiASecondField);
      RaiseEvent(1u << 20);
      break;
    case BridgeInput::SdiB:
      m_avStatus = e.secondField ? (m_avStatus | kSdiBSecondField) : (m_avStatus & ~kSdiBSecondField);
      RaiseEvent(1u << 26);
      break;
    case BridgeInput::Analog:
      // Replaces the whole analog status; the presence bit is added when the register is read.
      m_analogStatus = kAnalogPending | (e.secondField ? kAnalogSecondField : 0);
      break;
  }
  UpdateLine();
}

void BridgeCard::FinishCapture(Capture& c) {
  // With nothing latched there is nothing to write. Clearing the flag ensures each target is
  // written once.
  if (!c.latched) return;
  c.latched = false;
  WriteTestPicture(c);
}

uint32_t bridge::VbiLineCount(int mode, int part) {
  struct Row {
    int modes[8];
    uint32_t lines[3];
  };
  static constexpr Row kRows[] = {
      {{0, -1}, {32, 16, 16}},          {{1, -1}, {19, 10, 9}},
      {{2, 3, 16, -1}, {18, 0, 0}},     {{4, 5, 8, 9, 10, 23, 24, 25}, {27, 13, 14}},
      {{6, 7, 12, 13, -1}, {34, 0, 0}},
  };
  // Part selects the column: mode 1 has 19 lines in the frame, 10 in the first field and 9 in the
  // second. An unknown mode or part gives 0.
  if (part < 0 || part > 2) return 0;
  for (const Row& row : kRows)
    for (int m : row.modes) {
      // A list shorter than eight ends at -1. Stopping there keeps a negative mode from matching
      // and skips the zero padding behind it.
      if (m < 0) break;
      if (m == mode) return row.lines[part];
    }
  return 0;
}

// The test picture: every line starts with "TFIN", the frame number, the line
// number and the input; the rest of the line holds the frame number's low byte.
// With the input's VBI lines on, they come first: blank lines that start with
// "TFVB" and their line number.
void BridgeCard::WriteTestPicture(const Capture& c) {
  const VideoTiming* t = FindVideoTiming(c.mode);
  uint32_t bytes = 0;
  if (t) {
    const uint32_t perLine = BytesPerLine(c.format, t->width);
    // A field capture holds half the lines: 540 of 1080.
    const uint32_t lines = c.field ? t->lines / 2u : t->lines;
    // The picture starts behind the blanking lines: 27 lines of 7680 bytes put it 207360 bytes in.
    const uint64_t picture = uint64_t(c.address) + uint64_t(c.vbiLines) * perLine;
    bytes = perLine * (c.vbiLines + lines);
    // The 16-byte line header must fit and the whole buffer must lie in card memory; otherwise
    // nothing is written, not even part of it.
    if (perLine >= 16 && m_memory.Contains(c.address, bytes)) {
      m_memory.Fill(c.address, 0, perLine * c.vbiLines);
      for (uint32_t line = 0; line < c.vbiLines; ++line) {
        const uint32_t header[2] = {kVbiMagic, line};
        m_memory.Write(uint64_t(c.address) + uint64_t(line) * perLine, header, sizeof header);
      }
      m_memory.Fill(picture, uint8_t(c.frame), perLine * lines);
      for (uint32_t line = 0; line < lines; ++line) {
        const uint32_t header[4] = {kPictureMagic, uint32_t(c.frame), line, uint32_t(c.input)};
        m_memory.Write(picture + uint64_t(line) * perLine, header, sizeof header);
      }
      // The supplied head goes on last, over the line headers, and is cut to the picture's size.
      if (!c.head.empty())
        m_memory.Write(picture, c.head.data(), std::min<size_t>(c.head.size(), size_t(perLine) * lines));
    } else {
      bytes = 0;
    }
  }
  // A capture that wrote nothing is still logged, with 0 bytes.
  m_inputLog.push_back({c.channel, c.input, c.frame, c.field, c.address, bytes});
  while (m_inputLog.size() > kLogLimit) m_inputLog.pop_front();
}

// --- RS-422 -------------------------------------------------------------------------
// One transmitter for the four ports: a byte sent makes it busy for a byte
// time, and the byte reaches the port's far end when that time is over.
// Received bytes wait in one queue, shown a byte at a time with their port.
uint32_t BridgeCard::ReadSerialPort(uint32_t stored) {
  // Only bits 28-29 come from storage. Bit 26 means the transmitter is free. A waiting byte shows
  // in bits 0-7, its port in bits 8-9 and bit 10 as valid: 0x41 from port 2 adds 0x641. Reading
  // does not remove it.
  uint32_t v = stored & 0x30000000u;
  if (tarn::clock::Now() >= m_txBusyUntil) v |= 1u << 26;
  if (!m_serialRx.empty())
    v |= uint32_t(m_serialRx.front().second) | uint32_t(m_serialRx.front().first) << 8 | 1u << 10;
  return v;
}

void BridgeCard::WriteSerialPort(uint32_t value, uint32_t& stored) {
  stored = value & 0x30000000u;
  // Bit 11 takes the shown byte off the queue. If more wait, the event is raised again so the
  // driver comes back for them.
  if ((value & (1u << 11)) && !m_serialRx.empty()) {
    m_serialRx.pop_front();
    if (!m_serialRx.empty()) RaiseEvent(kSerialReceiveEvent);
  }
  if (value & (1u << 27)) {
    const int64_t now = tarn::clock::Now();
    if (now < m_txBusyUntil) {
      m_serialDropped++;  // strobed while busy: the byte is lost, as on the wire
    } else {
      // The value 0x0A410000 has the strobe in bit 27 and sends 0x41 to port 2.
      const int port = int((value >> 24) & 3);
      const uint8_t byte = uint8_t(value >> 16);
      m_txBusyUntil = now + kSerialByteNs;
      // The peer is copied into the scheduled call, so reconnecting the port does not redirect a
      // byte already on its way.
      auto peer = m_serialPeers[size_t(port)];
      if (peer) m_scheduler.At(m_txBusyUntil, [peer, byte](int64_t) { peer(&byte, 1); });
    }
  }
  UpdateLine();
}

// The source is asked when a capture is latched, not when it is written; an empty function leaves
// the plain test picture.
void BridgeCard::SetInputPictureHead(std::function<std::vector<uint8_t>(BridgeInput)> source) {
  std::lock_guard l(m_lock);
  m_pictureHead = std::move(source);
}

void BridgeCard::SetOnAirHeadWatcher(size_t bytes, std::function<void(const std::vector<uint8_t>&)> watcher) {
  std::lock_guard l(m_lock);
  m_onAirHeadBytes = bytes;
  m_onAirWatcher = std::move(watcher);
}

// Called at the first field of each output frame with the mode and the due time.
void BridgeCard::SetOutputFrameWatcher(std::function<void(int, int64_t)> watcher) {
  std::lock_guard l(m_lock);
  m_outputFrameWatcher = std::move(watcher);
}

void BridgeCard::SetInputsReferenced(bool on) {
  std::lock_guard l(m_lock);
  // Setting the same value again must not restart the input clocks.
  if (m_inputsReferenced == on) return;
  m_inputsReferenced = on;
  for (int i = 0; i < 3; ++i) RestartInputClock(BridgeInput(i));
}

void BridgeCard::ConnectSerialPort(int port, std::function<void(const uint8_t*, size_t)> toPeer) {
  std::lock_guard l(m_lock);
  if (port >= 0 && port < kSerialPorts) m_serialPeers[size_t(port)] = std::move(toPeer);
}

// Bytes are ignored until the FPGA is configured. Beyond 1024 waiting bytes, new ones are dropped
// and added to the same count as bytes strobed while the transmitter is busy.
void BridgeCard::SerialReceive(int port, const uint8_t* bytes, size_t count) {
  std::lock_guard l(m_lock);
  if (!m_configured || port < 0 || port >= kSerialPorts) return;
  for (size_t i = 0; i < count; ++i) {
    if (m_serialRx.size() >= 1024) {
      m_serialDropped++;
      continue;
    }
    m_serialRx.emplace_back(port, bytes[i]);
  }
  if (!m_serialRx.empty()) RaiseEvent(kSerialReceiveEvent);
  UpdateLine();
}

// --- Scenario and inspection ----------------------------------------------------------
void BridgeCard::SetInputSignal(BridgeInput input, const InputSignal& signal) {
  std::lock_guard l(m_lock);
  const int i = int(input);
  if (i < 0 || i > 2) return;
  // Only a mode change restarts the clock; a new timecode or rate is taken up without disturbing
  // the field timing.
  const bool restart = m_inputs[size_t(i)].mode != signal.mode;
  // A signal that turns into another raster takes the receiver a frame to
  // lock to: the frame it starts on is not captured (a capture aimed at a
  // buffer laid out for the old raster would overrun it).
  m_relocking[size_t(i)] = restart && m_inputs[size_t(i)].mode != kNoVideoMode && signal.mode != kNoVideoMode;
  m_inputs[size_t(i)] = signal;
  // Must follow the assignment, since the restart reads the new mode from m_inputs.
  if (restart) RestartInputClock(input);
  UpdateLine();
}

InputSignal BridgeCard::Signal(BridgeInput input) const {
  std::lock_guard l(m_lock);
  return m_inputs[size_t(input)];
}

void BridgeCard::SetReference(int mode) {
  std::lock_guard l(m_lock);
  // An unknown mode counts as no reference.
  m_reference = FindVideoTiming(mode) ? mode : kNoVideoMode;
}

std::vector<OnAirField> BridgeCard::OnAir() const {
  std::lock_guard l(m_lock);
  // Returns a copy made under the lock, so the caller can go through it while new fields are
  // logged.
  return {m_onAir.begin(), m_onAir.end()};
}

uint64_t BridgeCard::InputFields(BridgeInput input) const {
  std::lock_guard l(m_lock);
  const int i = int(input);
  return i >= 0 && i < 3 ? m_inputFields[size_t(i)] : 0;
}

std::vector<InputFrameWrite> BridgeCard::InputFrames() const {
  std::lock_guard l(m_lock);
  return {m_inputLog.begin(), m_inputLog.end()};
}

}  // namespace tarnhw
