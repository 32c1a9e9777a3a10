// The card's video clocks: output and input interrupts at each mode's exact
// field rate with the second-field bit, input frames written at the address
// the input was given, and the on-air record of the output addresses.
#include <TarnHancUtils.h>

#include "bridge_fixture.h"
#include "card/VideoModes.h"

namespace bridgetest {
namespace {

constexpr uint32_t kV210 = 0x14800;

class Video : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Configure();
    ConnectInterrupt();
    SetFpga(kInterruptEnable, 0x1F | (3u << 16));
    SetFpga(kAnalogInterruptEnable, 1u << 16);
  }
  void SetOutputMode(int mode) {
    SetFpga(kOutputModeI2c, (Fpga(kOutputModeI2c) & ~0xFF00u) | uint32_t(mode) << 8);
  }
  // The time of field event n of a clock started at `start`.
  static int64_t At(int64_t start, int mode, uint64_t n) {
    return start + tarnhw::FieldEventTime(*tarnhw::FindVideoTiming(mode), n + 1);
  }
  // Steps event by event of a clock (as an interrupt is served before the
  // next field comes) up to its event `last`.
  void StepEvents(int64_t start, int mode, uint64_t last) {
    for (uint64_t k = 0; k <= last; ++k)
      if (At(start, mode, k) > tarn::clock::Now()) Step(At(start, mode, k) - tarn::clock::Now());
  }
};

TEST_F(Video, OutputInterruptsComeAtEachModesExactFieldRate) {
  struct Case {
    int mode;
    int fieldsPerSecondTimes1001;  // over 1.001 s
  };
  // 50i, 59.94i, 23.98p, 24p, 25p, 29.97p, 30p, 50p, 59.94p, 60p, PsF 23.98/25.
  const int modes[] = {0, 1, 8, 9, 10, 6, 7, 11, 12, 13, 16, 2, 3, 27, 28, 4, 23, 14};
  for (int mode : modes) {
    const auto& t = *tarnhw::FindVideoTiming(mode);
    SCOPED_TRACE(t.name);
    TakeSeen();
    const int64_t start = tarn::clock::Now();
    SetOutputMode(mode);
    // Each event comes at its time, not a nanosecond before.
    for (uint64_t k = 0; k < 12; ++k) {
      Step(At(start, mode, k) - 1 - tarn::clock::Now());
      EXPECT_TRUE(TakeSeen().empty()) << "before event " << k;
      Step(1);
      auto seen = TakeSeen();
      ASSERT_EQ(seen.size(), 1u) << "event " << k;
      EXPECT_TRUE(seen[0].status & (1u << 12));
      EXPECT_EQ(seen[0].at, At(start, mode, k));
    }
    // The rate is exact over a long run: 1001 seconds hold an exact count.
    const uint64_t events = uint64_t(t.rateNum) * 1001 / t.rateDen * uint64_t(tarnhw::EventsPerFrame(t));
    EXPECT_EQ(tarnhw::FieldEventTime(t, events), 1001'000'000'000LL);
  }
}

TEST_F(Video, InterlacedAndSegmentedFramesMarkTheSecondFieldProgressiveNever) {
  struct Case {
    int mode;
    bool twoFields;
  };
  const Case cases[] = {{9, true}, {0, true}, {4, true}, {11, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(tarnhw::FindVideoTiming(c.mode)->name);
    const int64_t start = tarn::clock::Now();
    SetOutputMode(c.mode);
    TakeSeen();
    StepEvents(start, c.mode, 5);
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ((seen[i].status & kOutputSecondField) != 0, c.twoFields && (i & 1)) << "field " << i;
  }
}

TEST_F(Video, InputInterruptsFollowTheSignalOnEachInput) {
  SetOutputMode(0xFF);  // no output clock: only the inputs speak
  const int64_t start = tarn::clock::Now();
  card_->SetInputSignal(BridgeInput::SdiA, {.mode = 9});
  card_->SetInputSignal(BridgeInput::SdiB, {.mode = 11});
  card_->SetInputSignal(BridgeInput::Analog, {.mode = 1});
  // Step every 1/1000 of a second: each input's events are served apart.
  while (tarn::clock::Now() < At(start, 9, 3))
    Step(std::min<int64_t>(1'000'000, At(start, 9, 3) - tarn::clock::Now()));
  int a = 0, b = 0, analog = 0, aSecond = 0;
  for (const auto& s : TakeSeen()) {
    if (s.status & (1u << 20)) ++a, aSecond += (s.status & kSdiASecondField) != 0;
    if (s.status & (1u << 26)) ++b;
    if (s.analog & kAnalogPending) ++analog;
    EXPECT_TRUE(s.status & kSdiAPresent);
    EXPECT_TRUE(s.status & kSdiBPresent);
  }
  EXPECT_EQ(a, 4);
  EXPECT_EQ(aSecond, 2);
  EXPECT_EQ(b, 1) << "25p: one frame in four fields of 59.94i";
  EXPECT_EQ(analog, 4);
  EXPECT_EQ(Fpga(kHancControlA) & 0xFF, 9u) << "the detected mode";
  EXPECT_EQ(Fpga(kHancControlB) & 0xFF, 11u);
  card_->SetInputSignal(BridgeInput::SdiA, {});
  EXPECT_FALSE(Fpga(kAvStatus) & kSdiAPresent);
  EXPECT_EQ(Fpga(kHancControlA) & 0xFF, uint32_t(tarnhw::kNoVideoMode));
}

TEST_F(Video, InputFramesLandAtTheProgrammedAddressSizedByTheFormat) {
  SetOutputMode(0xFF);
  const int64_t start = tarn::clock::Now();
  card_->SetInputSignal(BridgeInput::SdiA, {.mode = 9});  // 1080i59.94
  const uint32_t first = 0xA90000, second = 0xA90000 + 1751040 * 2;
  SetFpga(kInputFrameAddress[0], first);
  SetFpga(kInputControl[0], kV210 | kCaptureEnable);  // source 0: SDI A, frame update
  Step(At(start, 9, 0) - tarn::clock::Now());         // frame 0 starts: first latched
  SetFpga(kInputFrameAddress[0], second);
  Step(At(start, 9, 2) - tarn::clock::Now());  // frame 1 starts: frame 0 written, second latched
  auto frames = card_->InputFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].address, first);
  EXPECT_EQ(frames[0].frame, 0u);
  EXPECT_EQ(frames[0].bytes, 5120u * 1080u);
  Step(At(start, 9, 4) - tarn::clock::Now());
  frames = card_->InputFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].address, second);
  EXPECT_EQ(frames[1].frame, 1u);
  std::lock_guard l(card_->Lock());
  auto& mem = card_->Memory();
  // Each line starts with the picture's header: magic, frame, line, input.
  EXPECT_EQ(mem.Read32(first), 0x4E494654u);
  EXPECT_EQ(mem.Read32(second + 4), 1u);
  EXPECT_EQ(mem.Read32(second + 5120 * 1079 + 8), 1079u) << "the last line";
  EXPECT_EQ(mem.Read32(second + 5120 * 1080), 0u) << "nothing past the frame";
}

// With the input's VBI lines on (control bit 20), a frame's blanking lines
// come first and its picture starts after them; without, at the address.
TEST_F(Video, VbiLinesOnPutTheBlankingLinesInFrontOfThePicture) {
  struct Case {
    int mode;
    uint32_t control;
    uint32_t perLine, lines, vbi;
  };
  const Case cases[] = {
      {9, kV210 | kCaptureEnable, 5120, 1080, 0},
      {9, kV210 | kCaptureEnable | (1u << 20), 5120, 1080, 27},
      {0, 0x14000 | kCaptureEnable | (1u << 20), 1440, 576, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " vbi " << c.vbi);
    SetOutputMode(0xFF);
    const size_t before = card_->InputFrames().size();
    const int64_t start = tarn::clock::Now();
    card_->SetInputSignal(BridgeInput::SdiA, {.mode = c.mode});
    const uint32_t address = 0xA90000;
    {
      std::lock_guard l(card_->Lock());
      card_->Memory().Fill(address, 0xEE, size_t(c.perLine) * (c.lines + 40));
    }
    SetFpga(kInputFrameAddress[0], address);
    SetFpga(kInputControl[0], c.control);
    Step(At(start, c.mode, 0) - tarn::clock::Now());
    SetFpga(kInputControl[0], c.control & ~kCaptureEnable);
    Step(At(start, c.mode, 2) - tarn::clock::Now());
    const auto frames = card_->InputFrames();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back().bytes, c.perLine * (c.vbi + c.lines));
    std::lock_guard l(card_->Lock());
    auto& mem = card_->Memory();
    const uint32_t picture = address + c.vbi * c.perLine;
    for (uint32_t line = 0; line < c.vbi; ++line) {
      ASSERT_EQ(mem.Read32(address + line * c.perLine), 0x42564654u) << "blanking line " << line;
      ASSERT_EQ(mem.Read32(address + line * c.perLine + 16), 0u);
    }
    EXPECT_EQ(mem.Read32(picture), 0x4E494654u) << "the picture's first line";
    EXPECT_EQ(mem.Read32(picture + 8), 0u);
    EXPECT_EQ(mem.Read32(picture + (c.lines - 1) * c.perLine + 8), c.lines - 1) << "its last line";
    EXPECT_EQ(mem.Read32(picture + c.lines * c.perLine), 0xEEEEEEEEu) << "nothing past the frame";
    card_->SetInputSignal(BridgeInput::SdiA, {});
  }
}

TEST_F(Video, FieldUpdateWritesEachFieldAtItsOwnAddress) {
  SetOutputMode(0xFF);
  const int64_t start = tarn::clock::Now();
  card_->SetInputSignal(BridgeInput::SdiB, {.mode = 0});  // 576i50
  SetFpga(kInputControl[1], 0);
  SetFpga(kInputFrameAddress[0], 0x1000000);
  SetFpga(kInputControl[0], 1 | 0x14000 | kFieldUpdate | kCaptureEnable);  // SDI B, 8-bit
  Step(At(start, 0, 0) - tarn::clock::Now());
  SetFpga(kInputFrameAddress[0], 0x1000000 + 875520);
  Step(At(start, 0, 1) - tarn::clock::Now());
  SetFpga(kInputControl[0], 1 | 0x14000 | kFieldUpdate);  // capture off
  Step(At(start, 0, 2) - tarn::clock::Now());
  const auto frames = card_->InputFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].field);
  EXPECT_EQ(frames[0].address, 0x1000000u);
  EXPECT_EQ(frames[1].address, 0x1000000u + 875520);
  EXPECT_EQ(frames[0].bytes, 1440u * 288u);
  EXPECT_EQ(frames[0].input, BridgeInput::SdiB);
}

TEST_F(Video, TheOnAirRecordShowsTheOutputAddressOfEveryField) {
  const int64_t start = tarn::clock::Now();
  SetOutputMode(0);  // 576i50
  const uint32_t a = 0xA90000, b = 0xA90000 + 1751040;
  SetFpga(kOutputFrameAddress[0], a);
  SetFpga(kOutputFrameAddress[1], b);
  SetFpga(kOutputControl[1], kOutputOff);
  Step(At(start, 0, 1) - tarn::clock::Now());
  SetFpga(kOutputFrameAddress[0], b);
  SetFpga(kLtcOutLow, 0x11223344);
  Step(At(start, 0, 3) - tarn::clock::Now());
  const auto onAir = card_->OnAir();
  ASSERT_EQ(onAir.size(), 8u);  // two channels, four fields
  struct Want {
    uint64_t field;
    int channel;
    uint32_t address;
    bool second;
    bool on;
  };
  const Want want[] = {{0, 0, a, false, true}, {0, 1, b, false, false}, {1, 0, a, true, true},
                       {1, 1, b, true, false}, {2, 0, b, false, true},  {2, 1, b, false, false},
                       {3, 0, b, true, true},  {3, 1, b, true, false}};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(onAir[i].field, want[i].field);
    EXPECT_EQ(onAir[i].channel, want[i].channel);
    EXPECT_EQ(onAir[i].address, want[i].address);
    EXPECT_EQ(onAir[i].secondField, want[i].second);
    EXPECT_EQ(onAir[i].videoOn, want[i].on);
  }
  EXPECT_EQ(onAir[7].ltc & 0xFFFFFFFF, 0x11223344u);
}

// The output frame address is latched at a frame's first field: an address
// written between a frame's fields goes on air with the next frame, so no
// frame is split across two buffers. In field-update mode each field takes
// the address as it stands.
TEST_F(Video, TheOutputAddressIsLatchedAtTheFrameStartUnlessFieldsUpdate) {
  struct Row {
    const char* name;
    uint32_t control;
    bool secondFieldMoves;
  };
  for (const Row& r : {Row{"frame update", 0, false}, Row{"field update", kFieldUpdate, true}}) {
    SCOPED_TRACE(r.name);
    SetOutputMode(0xFF);  // no output clock
    const size_t before = card_->OnAir().size();
    const int64_t start = tarn::clock::Now();
    const uint32_t a = 0xA90000, b = 0xA90000 + 1751040;
    SetFpga(kOutputControl[0], r.control);
    SetFpga(kOutputFrameAddress[0], a);
    SetOutputMode(0);  // 576i50, from its first field
    Step(At(start, 0, 0) - tarn::clock::Now());
    SetFpga(kOutputFrameAddress[0], b);  // between the frame's fields
    Step(At(start, 0, 2) - tarn::clock::Now());
    const auto onAir = card_->OnAir();
    std::vector<uint32_t> shown;
    for (size_t i = before; i < onAir.size(); ++i)
      if (onAir[i].channel == 0) shown.push_back(onAir[i].address);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], a);
    EXPECT_EQ(shown[1], r.secondFieldMoves ? b : a);
    EXPECT_EQ(shown[2], b);
  }
}

// Each output frame an SDI port with HANC insertion on carries the word
// stream at the port's HANC address as it stood at the frame's start; the
// embedded samples read back from it are the ones encoded, and a port with
// insertion off carries nothing.
TEST_F(Video, OutputPortsCarryTheHancStreamOfEachFrame) {
  const int64_t start = tarn::clock::Now();
  SetOutputMode(0);  // 576i50: 1920 sample sets a frame
  constexpr uint32_t kBuffers[2] = {0x200000, 0x240000};
  std::vector<int16_t> pcm(2 * 1920 * 4);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(0x1234 + 7 * i * (i % 2 ? -1 : 1));
  HancEncodeDescriptor desc{};
  for (auto& n : desc.data_block_number) n = 1;
  std::vector<uint32_t> streams[2];
  for (int f = 0; f < 2; ++f) {
    std::vector<uint32_t> words(0x10000);
    desc.output = words.data();
    desc.video_standard = HANC_STANDARD_625;
    ASSERT_GT(encode_hanc_frame(&desc, pcm.data() + size_t(f) * 2 * 1920, 2, 1920, 8, HANC_GROUP1), 0);
    words.resize(size_t(std::find(words.begin(), words.end(), 0xC0008000u) - words.begin()) + 1);
    std::lock_guard l(card_->Lock());
    card_->Memory().Write(kBuffers[f], words.data(), words.size() * 4);
    streams[f] = words;
  }
  SetFpga(kSdiPortA, Fpga(kSdiPortA) | (1u << 8));  // port A carries output channel 0
  SetFpga(kOutputHancAddressA, kBuffers[0]);
  StepEvents(start, 0, 1);
  SetFpga(kOutputHancAddressA, kBuffers[1]);
  StepEvents(start, 0, 3);
  SetFpga(kSdiPortA, Fpga(kSdiPortA) & ~(1u << 8));
  StepEvents(start, 0, 5);
  const auto frames = card_->OutputHanc();
  ASSERT_EQ(frames.size(), 2u) << "one stream a frame, none with insertion off";
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(frames[size_t(f)].field, uint64_t(2 * f));
    EXPECT_EQ(frames[size_t(f)].port, 0);
    EXPECT_EQ(frames[size_t(f)].channel, 0);
    EXPECT_EQ(frames[size_t(f)].words, streams[f]) << "frame " << f;
  }
  for (int ch = 0; ch < 4; ++ch) {
    const std::vector<int32_t> played = tarnhw::PlayedEmbeddedSamples(frames, 0, ch);
    ASSERT_EQ(played.size(), 2u * 1920) << "channel " << ch;
    for (size_t s = 0; s < played.size(); ++s)
      ASSERT_EQ(played[s], ch < 2 ? int32_t(pcm[2 * s + size_t(ch)]) << 8 : 0)
          << "channel " << ch << " sample " << s;
  }
  EXPECT_TRUE(tarnhw::PlayedEmbeddedSamples(frames, 1, 0).empty());
}

TEST_F(Video, TheLtcInputShowsTheTimecodeOfTheFramesComingIn) {
  SetOutputMode(0xFF);
  const int64_t start = tarn::clock::Now();
  card_->SetInputSignal(BridgeInput::SdiA, {.mode = 11, .timecode = 0x01000024, .rate = 25});
  SetFpga(kInputControl[0], kV210);
  Step(At(start, 11, 1) - tarn::clock::Now());  // frames 0 and 1
  // 01:00:00:24 then 01:00:01:00, a digit a byte from the frame units up.
  EXPECT_EQ(Fpga(kLtcInLow), 0x00010000u);
  EXPECT_EQ(Fpga(kLtcInHigh), 0x00010000u);
}

}  // namespace
}  // namespace bridgetest

namespace bridgetest {
namespace {

class LineRule : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Configure();
    SetFpga(kOutputModeI2c, (Fpga(kOutputModeI2c) & ~0xFF00u) | 0xFF00u);  // no output clock
  }
};

// The card's line: an FPGA event reaches the bridge's local interrupt input
// only through its enable in register 0x40 (0x48 for the analog input), and
// the line only while the bridge's PCI and local interrupt enables are set.
TEST_F(LineRule, AnEventAssertsTheLineOnlyThroughEveryEnableOnItsWay) {
  struct Case {
    const char* name;
    uint32_t intcsr;
    uint32_t enable;
    bool line;
  };
  const Case cases[] = {
      {"all enabled", kPciInterruptEnable | kLocalInterruptEnable, 1u << 4, true},
      {"event not enabled", kPciInterruptEnable | kLocalInterruptEnable, 0x0F | (3u << 16), false},
      {"local input disabled", kPciInterruptEnable, 1u << 4, false},
      {"PCI interrupt disabled", kLocalInterruptEnable, 1u << 4, false},
  };
  const uint8_t byte = 0x42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBridge(kIntcsr, c.intcsr);
    SetFpga(kInterruptEnable, c.enable);
    card_->SerialReceive(0, &byte, 1);  // a serial receive event
    EXPECT_EQ(card_->Pci().InterruptLine(), c.line);
    EXPECT_EQ((Bridge(kIntcsr) & kLocalInterruptActive) != 0, (c.enable & (1u << 4)) != 0);
    SetFpga(kAvStatus, Fpga(kAvStatus) | (1u << 3));  // acknowledge
    SetFpga(kSerialData, Fpga(kSerialData) | (1u << 11));
    EXPECT_FALSE(card_->Pci().InterruptLine());
  }
}

TEST_F(LineRule, TheReferenceAndTheGenlockSourceShowInTheirRegisters) {
  EXPECT_EQ(Fpga(kOutputModeI2c) & 0xFF, uint32_t(tarnhw::kNoVideoMode)) << "no reference";
  card_->SetReference(1);
  EXPECT_EQ(Fpga(kOutputModeI2c) & 0xFF, 1u);
  SetFpga(kGenlock, 1u << 30);  // external reference
  EXPECT_TRUE(Fpga(kGenlock) & (1u << 29)) << "locked to it";
  card_->SetReference(tarnhw::kNoVideoMode);
  EXPECT_FALSE(Fpga(kGenlock) & (1u << 29));
  SetFpga(kGenlock, 0x123);
  SetFpga(kHancControlA, Fpga(kHancControlA) | (1u << 9));  // genlock to SDI A
  EXPECT_FALSE(Fpga(kGenlock) & (1u << 29));
  card_->SetInputSignal(BridgeInput::SdiA, {.mode = 8});
  EXPECT_TRUE(Fpga(kGenlock) & (1u << 29));
  EXPECT_EQ(Fpga(kGenlock) & 0x0FFFFFFF, 0x123u) << "the timing bits are kept";
  SetFpga(kCardControlMode, 2u << 16);
  EXPECT_EQ(Fpga(kCardControlMode) & 3, 2u) << "the control mode in force reads back";
}

}  // namespace
}  // namespace bridgetest
