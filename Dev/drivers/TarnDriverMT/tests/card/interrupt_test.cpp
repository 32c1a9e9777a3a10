// The card's interrupt: the AV interrupt decode as a table over register
// values (a scripted register file stands in for the card), the bridge side
// of the interrupt, and the whole path on the simulated card through the
// kernel's interrupt line; genlock, LTC and the RS-422 data register.
#include <atomic>

#include "card_fixture.h"
#include "hwtest/ScriptedRegisters.h"

namespace cardtest {
namespace {

using tarnhw::ScriptedRegisters;

// Both addresses lie above 4 GB, so they need the full 64 bits of QuadPart, and they are far
// enough apart that the 0x200 and 0x800000 byte windows can't overlap.
constexpr uint64_t kLcrPhysical = 0x300000000ull, kFpgaPhysical = 0x310000000ull;

// Runs the layer on two plain register files instead of the simulated card. A test stores the
// values the layer will read, calls it, and compares the logged writes; only the two onRead hooks
// below give a register behaviour of its own.
class ScriptedCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::kernel::Start({.processors = 1});
    tarn::clock::UseVirtual(1'000'000'000);
    pauses_ = std::make_unique<testing_support::PassingPauses>();
    lcr_ = std::make_shared<ScriptedRegisters>();
    fpga_ = std::make_shared<ScriptedRegisters>();
    // Bit 17 is added on each read instead of being stored once, so the layer's own writes to
    // CNTRL during the start can't clear it.
    lcr_->onRead = [](uint32_t offset, uint32_t stored) {
      return offset == kCntrl ? stored | (1u << 17) : stored;
    };
    // Released lines read high; nobody answers on the bus.
    fpga_->onRead = [this](uint32_t offset, uint32_t stored) {
      // Bits 28 and 30 are what the layer drives, bits 29 and 31 what it reads back from the clock
      // and data lines. A stored 0x50000000 reads as 0xF0000000, or as 0xD0000000 while sclStuck_
      // holds the clock low.
      if (offset != 0x1C) return stored;
      uint32_t v = stored & ~(0xA0000000u);
      if ((stored & (1u << 28)) && !sclStuck_) v |= 1u << 29;
      if (stored & (1u << 30)) v |= 1u << 31;
      return v;
    };
    tarn::kernel::AddDeviceMemory(kLcrPhysical, 0x200, lcr_);
    tarn::kernel::AddDeviceMemory(kFpgaPhysical, 0x800000, fpga_);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(kLcrPhysical);
    bridge_.Lcr = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 0x200, MmNonCached));
    pa.QuadPart = LONGLONG(kFpgaPhysical);
    bridge_.Fpga = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 0x800000, MmNonCached));
    card_.bridge = &bridge_;
    card_.deviceId = 0x9056;
    card_.cardCode = 0x210;
    const UCHAR image[16] = {1, 2, 3};
    // A failed assert here skips the test body, but TearDown still runs.
    ASSERT_EQ(Initialize_TarnCard_API(&card_, image, sizeof image), 0);
  }
  // Undoes SetUp from the end: shutdown writes through the mapped windows, so it has to come
  // before they are unmapped and their memory is removed.
  void TearDown() override {
    Shutdown_TarnCard_API(&card_);
    MmUnmapIoSpace(const_cast<ULONG*>(bridge_.Lcr), 0x200);
    MmUnmapIoSpace(const_cast<ULONG*>(bridge_.Fpga), 0x800000);
    tarn::kernel::RemoveDeviceMemory(kLcrPhysical);
    tarn::kernel::RemoveDeviceMemory(kFpgaPhysical);
    pauses_.reset();
    tarn::clock::UseReal();
    tarn::kernel::Stop();
  }
  std::unique_ptr<testing_support::PassingPauses> pauses_;
  std::shared_ptr<ScriptedRegisters> lcr_, fpga_;
  bool sclStuck_ = false;
  TARN_BRIDGE bridge_{};
  TARN_CARD card_{};
};

TEST_F(ScriptedCardTest, AvInterruptStatusToResult) {
  struct Case {
    const char* name;
    // s and a are the values of registers 0x60 and 0xA0. The source bytes choose what feeds
    // channels 2 and 3: 0 is SDI A, 1 is SDI B and 0x80 is the analog input.
    uint32_t s, a, sourceByte2, sourceByte3;
    ULONG status;
    uint32_t ack60, ackA0;
    ULONG mode2, mode3;
  };
  // 99 is planted before each case, so a mode that was not written can be told from VID_INVALID,
  // which the decode writes when an input event comes without a signal.
  constexpr ULONG kUnchanged = 99, kNone = VID_INVALID;
  // Each video source has an event bit, an acknowledge bit above it, a field bit and a signal bit.
  // For SDI A these are bits 20, 21, 22 and 24, so 0x1500000 is a second field with a signal. The
  // result uses 3 for a frame start and 5 for a second field, in bits 8 to 11 for the output, 4 to
  // 7 for channel 2 and 20 to 23 for channel 3.
  const Case cases[] = {
      {"output, start of a frame", 0x1000, 0, 0, 0, 0x300, 0x2000, 0, kUnchanged, kUnchanged},
      {"output, second field", 0x5000, 0, 0, 0, 0x500, 0x2000, 0, kUnchanged, kUnchanged},
      {"SDI A frame start feeds both inputs", 0x1100000, 0, 0, 0, 0x300030, 0x200000, 0, 9, 9},
      {"SDI A second field", 0x1500000, 0, 0, 0, 0x500050, 0x200000, 0, 9, 9},
      {"SDI A without a signal", 0x100000, 0, 0, 0, 0x300030, 0x200000, 0, kNone, kNone},
      {"SDI B on channel 2 only", 0x44000000, 0, 1, 0, 0x30, 0x8000000, 0, 4, kUnchanged},
      {"SDI B on channel 3 only", 0x54000000, 0, 0, 1, 0x500000, 0x8000000, 0, kUnchanged, 4},
      {"analog input on channel 2 beside the output", 0x1000, 0x11, 0x80, 0, 0x330, 0x2000, 0x13, 1,
       kUnchanged},
      {"analog second field without a signal", 0, 0x5, 0x80, 0, 0x50, 0, 0x7, kNone, kUnchanged},
      {"analog input feeding no channel", 0, 0x11, 0, 0, 0, 0, 0x13, kUnchanged, kUnchanged},
      {"audio, serial and card event", 0x55, 0, 0, 0, 0x2013000, 0xAA, 0, kUnchanged, kUnchanged},
      {"nothing pending", 0, 0, 0, 0, 0, 0, 0, kUnchanged, kUnchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fpga_->regs[0x60] = c.s;
    fpga_->regs[0xA0] = c.a;
    // The three mode registers hold different values, 9, 4 and 1, so the stored mode shows which
    // input's register was read.
    fpga_->regs[0xC000] = 9;
    fpga_->regs[0xC040] = 4;
    fpga_->regs[0xD000] = 1;
    fpga_->regs[0x400010] = c.sourceByte2;
    fpga_->regs[0x404010] = c.sourceByte3;
    fpga_->writes.clear();
    card_.priv->detectedInputMode[0] = card_.priv->detectedInputMode[1] = kUnchanged;
    // Calls the AV decode directly, past the bridge side, so INTCSR plays no part in these cases.
    EXPECT_EQ(card_.ops.HandleTarnInterrupt ? Miren_AVInterrupt(&card_) : 0, c.status);
    // The whole list of writes is compared: one write per register, made of the value read plus
    // the acknowledge bits. It is expected even with nothing pending, and an analog event that
    // feeds no channel is still acknowledged.
    EXPECT_EQ(fpga_->WritesTo(0x60), std::vector<uint32_t>{c.s | c.ack60});
    EXPECT_EQ(fpga_->WritesTo(0xA0), std::vector<uint32_t>{c.a | c.ackA0});
    EXPECT_EQ(card_.priv->detectedInputMode[0], c.mode2);
    EXPECT_EQ(card_.priv->detectedInputMode[1], c.mode3);
  }
}

TEST_F(ScriptedCardTest, InterruptCountersCountFramesTwice) {
  card_.priv->outputInterruptCount = 0;
  card_.priv->inputInterruptCount = 0;
  fpga_->regs[0x400010] = 0;  // channel 2 on SDI A
  struct Step {
    uint32_t s;
    ULONG output, input;
  };
  // A frame start moves a counter to the next even number; a second field adds one.
  const Step steps[] = {{0x1000, 2, 0},    {0x5000, 3, 0},    {0x1000, 4, 0},   {0x1000, 6, 0},
                        {0x1100000, 6, 2}, {0x1500000, 6, 3}, {0x1100000, 6, 4}};
  for (const Step& s : steps) {
    fpga_->regs[0x60] = s.s;
    Miren_AVInterrupt(&card_);
    EXPECT_EQ(card_.priv->outputInterruptCount, s.output) << std::hex << s.s;
    EXPECT_EQ(card_.priv->inputInterruptCount, s.input) << std::hex << s.s;
  }
}

TEST_F(ScriptedCardTest, BridgeSideOfTheInterrupt) {
  struct Case {
    const char* name;
    // In INTCSR 0x100, 0x800 and 0x40000 enable the PCI, local and DMA 0 interrupts, while 0x8000
    // and 0x200000 say that the local and the DMA interrupt are pending. Bit 17 of the DMA mode
    // routes the DMA interrupt to PCI. Bit 0 of the result means DMA done and is joined to the AV
    // status: 0x500 and 1 give 0x501.
    uint32_t intcsr, dmaMode, opqis, s;
    ULONG status;
    bool readsFpga;
  };
  const Case cases[] = {
      {"PCI interrupt disabled: not this card's", 0x8000 | 0x800 | 0x200000 | 0x40000, 1u << 17, 0, 0x1000, 0,
       false},
      {"DMA channel 0 done", 0x100 | 0x40000 | 0x200000, 1u << 17, 0, 0, 1, false},
      {"DMA done without its interrupt routed", 0x100 | 0x40000 | 0x200000, 0, 0, 0, 0, false},
      {"local interrupt: the AV decode", 0x100 | 0x800 | 0x8000, 0, 0, 0x1000, 0x300, true},
      {"local interrupt not enabled", 0x100 | 0x8000, 0, 0, 0x1000, 0, false},
      {"both", 0x100 | 0x800 | 0x8000 | 0x40000 | 0x200000, 1u << 17, 0, 0x5000, 0x501, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lcr_->regs[kIntcsr] = c.intcsr;
    lcr_->regs[kDmaMode0] = c.dmaMode;
    lcr_->regs[0xA8] = 0x10;
    fpga_->regs[0x60] = c.s;
    lcr_->writes.clear();
    // Reads are counted because the handler must leave the FPGA alone unless the local interrupt
    // is both enabled and pending.
    const int fpgaReads = fpga_->reads;
    EXPECT_EQ(card_.ops.HandleTarnInterrupt(&card_), c.status);
    EXPECT_EQ(fpga_->reads != fpgaReads, c.readsFpga);
    // Acknowledging the DMA adds bit 3 to the 0x10 read from 0xA8, which gives 0x18.
    if (c.status & 1) {
      EXPECT_EQ(lcr_->WritesTo(0xA8), std::vector<uint32_t>{0x18});
    }
  }
  lcr_->regs[kIntcsr] = 0x80;
  lcr_->regs[0x30] = 8;
  lcr_->regs[0x34] = 0;
  lcr_->writes.clear();
  EXPECT_EQ(card_.ops.HandleTarnInterrupt(&card_), 0u);
  EXPECT_EQ(lcr_->WritesTo(kIntcsr), std::vector<uint32_t>{0x80}) << "bit 7 is written back as read";
  lcr_->regs[kIntcsr] = 0x100;
  card_.ops.HandleTarnInterrupt(&card_);
  EXPECT_EQ(lcr_->WritesTo(0x34), std::vector<uint32_t>{8});
}

TEST_F(ScriptedCardTest, DmaStartsOnlyOnAnIdleChannel) {
  lcr_->regs[0xA8] = 0;
  lcr_->writes.clear();
  card_.ops.StartDmaChannel(&card_, 0x12340);
  EXPECT_TRUE(lcr_->writes.empty());
  // Bit 4 of 0xA8 marks the channel idle; with it clear, nothing at all is written. With it set,
  // the descriptor address goes out with bit 0 added, 0x12340 to 0x12341, and then bits 0 and 1 of
  // 0xA8 enable and start the channel, 0x10 to 0x13.
  lcr_->regs[0xA8] = 0x10;
  card_.ops.StartDmaChannel(&card_, 0x12340);
  EXPECT_EQ(lcr_->WritesTo(0x90), std::vector<uint32_t>{0x12341});
  EXPECT_EQ(lcr_->WritesTo(0xA8), std::vector<uint32_t>{0x13});
}

TEST_F(ScriptedCardTest, AClockLineHeldLowEndsTheSequenceWithSclHeldLow) {
  sclStuck_ = true;
  const ULONG words[] = {0xF02B, 0x01, 0x80, 0x0F00, 0xFF00};
  EXPECT_EQ(I2C_sequence(&card_, words, 5, nullptr, 0), ULONG(I2C_SCL_HELD_LOW));
  // With the clock free the same words get as far as the acknowledge. No device pulls the data
  // line low, so it is missing, and the earlier failure has not blocked the next sequence.
  sclStuck_ = false;
  EXPECT_EQ(I2C_sequence(&card_, words, 5, nullptr, 0), ULONG(I2C_NO_ACKNOWLEDGE)) << "nobody on this bus";
}

// --- On the simulated card ---------------------------------------------------------------------------
class InterruptPathTest : public CardLayerTest {
 protected:
  // The vector is connected as shared and level sensitive, so Isr has to return FALSE when the
  // status is 0 and the interrupt belongs to another device.
  void Connect() {
    ASSERT_EQ(IoConnectInterrupt(&interrupt_, &InterruptPathTest::Isr, this, nullptr, hw_->Pci().Vector(), 5,
                                 5, LevelSensitive, TRUE, 1, FALSE),
              0);
  }
  static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* t = static_cast<InterruptPathTest*>(context);
    const ULONG status = t->card_.ops.HandleTarnInterrupt(&t->card_);
    if (!status) return FALSE;
    // statuses_ is shared between the interrupt routine and the test body, so both take the lock.
    // Zero results return earlier and are never recorded.
    std::lock_guard l(t->lock_);
    t->statuses_.push_back(status);
    return TRUE;
  }
  // A millisecond at a time, so that the routine sees every field by itself.
  void RunFor(int ms) {
    for (int i = 0; i < ms; ++i) Step(1'000'000);
  }
  // Connects the routine and lets it take what the card raised while the
  // layer started; counting starts afresh after that.
  void ConnectAndSettle() {
    Connect();
    RunFor(50);
    std::lock_guard l(lock_);
    statuses_.clear();
    Priv()->outputInterruptCount = 0;
    Priv()->inputInterruptCount = 0;
  }
  // Counts the statuses whose masked part equals value. One interrupt can carry several events:
  // 0x330 counts as an output frame start under 0xF00 and as a channel 2 frame start under 0xF0.
  int Count(ULONG mask, ULONG value) {
    std::lock_guard l(lock_);
    int n = 0;
    for (ULONG s : statuses_) n += (s & mask) == value;
    return n;
  }
  std::vector<ULONG> statuses_;
};

TEST_F(InterruptPathTest, InputFieldsReachTheInterruptRoutineWithTheirMode) {
  Start(0x410);  // inputs only: no output fields
  hw_->SetInputSignal(tarnhw::BridgeInput::SdiA, {.mode = VID_FMT_1080I_5000});
  Ops().SetVideoInputSource(&card_, VIDEO_SOURCE_SDI_A, 2);
  Ops().SetVideoInputSource(&card_, VIDEO_SOURCE_SDI_B, 3);
  ConnectAndSettle();
  RunFor(1000);
  // One second of 1080i at 25 frames gives 25 frame starts and 25 second fields.
  EXPECT_EQ(Count(0xF0, 0x30), 25);
  EXPECT_EQ(Count(0xF0, 0x50), 25);
  EXPECT_EQ(Count(0xF00000, 0), int(statuses_.size())) << "nothing on SDI B";
  EXPECT_EQ(Priv()->detectedInputMode[0], ULONG(VID_FMT_1080I_5000));
  EXPECT_GE(Priv()->inputInterruptCount, 50u) << "two a frame (a frame start from zero counts two)";
  // The count depends on which field comes first. Starting with a frame start it runs 2, 3, 4 and
  // ends at 51 after 50 fields; starting with a second field it runs 1, 2, 3 and ends at 50.
  EXPECT_LE(Priv()->inputInterruptCount, 51u);
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 2), ULONG(VID_FMT_1080I_5000));
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 3), ULONG(VID_INVALID));
}

TEST_F(InterruptPathTest, OutputFieldsAndTheirKind) {
  Start(0x210);
  ConnectAndSettle();
  RunFor(1000);
  EXPECT_EQ(Count(0xF00, 0x300), 25);
  EXPECT_EQ(Count(0xF00, 0x500), 25);
  EXPECT_GE(Priv()->outputInterruptCount, 50u);
  EXPECT_LE(Priv()->outputInterruptCount, 51u);
}

TEST_F(CardLayerTest, AnalogInputSignalIsAskedOfTheDecoder) {
  Start(0x210);
  Ops().SetVideoInputSource(&card_, VIDEO_SOURCE_ANALOG, 2);
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 2), ULONG(VID_INVALID));
  hw_->SetInputSignal(tarnhw::BridgeInput::Analog, {.mode = VID_FMT_486I_5994});
  // No interrupt routine is connected and no time passes between the two queries, so the new mode
  // can't come from the value the interrupt stores.
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 2), ULONG(VID_FMT_486I_5994));
}

TEST_F(CardLayerTest, GenlockSources) {
  Start(0x210);
  struct Case {
    ULONG source;
    uint32_t genlock, a, b;  // bits 31/30 of 0x18, bit 9 of 0xC000 and 0xC040
  };
  const Case cases[] = {
      {GENLOCK_EXTERNAL, 1u << 30, 0, 0},
      {GENLOCK_SDI_A, 0, 1u << 9, 0},
      {GENLOCK_SDI_B, 0, 0, 1u << 9},
      {GENLOCK_FREE_RUN, 1u << 31, 0, 0},
  };
  // Each case starts from the source chosen before it, so the checks also show that the old
  // source's bits are cleared. For SDI, bits 31 and 30 are both 0 and bit 9 of the input's own
  // register makes the choice.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.source);
    Ops().SetGenlockSource(&card_, c.source);
    EXPECT_EQ(Fpga(0x18) & 0xC0000000, c.genlock);
    EXPECT_EQ(Fpga(0xC000) & 0x200, c.a);
    EXPECT_EQ(Fpga(0xC040) & 0x200, c.b);
  }
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), GENLOCK_FREE_RUN | ULONG(VID_INVALID));
  Ops().SetGenLockTiming(&card_, 0xFFFFFFFF);
  EXPECT_EQ(Ops().GetGenLockTiming(&card_), 0xFFFFFu) << "free running takes 20 bits";
  Ops().SetGenlockSource(&card_, GENLOCK_SDI_A);
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), GENLOCK_SDI_A | ULONG(VID_INVALID)) << "no signal on SDI A";
  hw_->SetInputSignal(tarnhw::BridgeInput::SdiA, {.mode = VID_FMT_720P_5994});
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), GENLOCK_SDI_A | ULONG(VID_FMT_720P_5994));
  Ops().SetGenLockTiming(&card_, 0xFFFFFFFF);
  // When locked to a source, the timing has two fields, bits 0 to 13 and bits 16 to 25, so all
  // ones come back as 0x3FF3FFF. Free running it is one field of 20 bits.
  EXPECT_EQ(Ops().GetGenLockTiming(&card_), 0x3FF3FFFu);
  EXPECT_EQ(Fpga(0x18) & 0xC0000000, 0u) << "the source bits survive the timing";
  Ops().SetGenlockSource(&card_, GENLOCK_EXTERNAL);
  hw_->SetReference(VID_FMT_1080I_5994);
  // An external reference adds no source bits to the format, unlike SDI and free run, so the
  // result is the bare mode.
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), ULONG(VID_FMT_1080I_5994));
}

TEST_F(CardLayerTest, GenlockFromTheSecondSdiInputOnAOneInputCardTakesTheFirst) {
  Start(0x710);
  Ops().SetGenlockSource(&card_, GENLOCK_SDI_B);
  EXPECT_EQ(Fpga(0xC000) & 0x200, 0x200u);
  EXPECT_EQ(Fpga(0xC040) & 0x200, 0u);
}

TEST_F(CardLayerTest, LtcGoesOutWithTheFieldsAndComesInFromChannel2) {
  Start(0x210);
  Ops().SetLTCBits(&card_, 0x0001000200030004ull);
  // The signal goes to SDI B because that is what channel 2 takes after a start on this card.
  hw_->SetInputSignal(tarnhw::BridgeInput::SdiB,
                      {.mode = VID_FMT_576I_5000, .timecode = 0x01020304, .rate = 25});
  Step(100'000'000);
  const auto onAir = hw_->OnAir();
  ASSERT_FALSE(onAir.empty());
  EXPECT_EQ(onAir.back().ltc, 0x0001000200030004ull);
  const ULONGLONG in = Ops().GetLTCBits(&card_);
  EXPECT_EQ(in >> 56, 0u);
  EXPECT_EQ((in >> 48) & 0xFF, 1u) << "hours tens and units sit in the high bytes";
}

TEST_F(CardLayerTest, SerialDataRegister) {
  Start(0x210);
  std::vector<uint8_t> sent;
  hw_->ConnectSerialPort(2, [&](const uint8_t* b, size_t n) { sent.insert(sent.end(), b, b + n); });
  EXPECT_EQ(Ops().IsSerialPortTransmitBusy(&card_), 0u);
  EXPECT_EQ(Ops().TarnfellSerialPortPutData(&card_, 2, 0x61), 1u);
  EXPECT_EQ(Ops().IsSerialPortTransmitBusy(&card_), 1u);
  // A refused byte is not queued: only 0x61 arrives below, so a caller that gets 0 has to send the
  // byte again.
  EXPECT_EQ(Ops().TarnfellSerialPortPutData(&card_, 2, 0x62), 0u) << "busy: nothing is written";
  Step(1'000'000);
  EXPECT_EQ(sent, std::vector<uint8_t>{0x61});
  EXPECT_EQ(Fpga(0x6000) & 0x30000000, 0x30000000u);
  EXPECT_EQ(Ops().IsSerialPortReceiveEmpty(&card_), 1u);
  const uint8_t answer[2] = {0x10, 0x20};
  hw_->SerialReceive(1, answer, 2);
  // Starts at 9 so that the port number 1 is seen to come from the call.
  ULONG port = 9;
  UCHAR byte = 0;
  EXPECT_EQ(Ops().TarnfellSerialPortGetData(&card_, &port, &byte), 1u);
  EXPECT_EQ(port, 1u);
  EXPECT_EQ(byte, 0x10);
  EXPECT_EQ(Ops().TarnfellSerialPortGetData(&card_, &port, &byte), 1u);
  EXPECT_EQ(byte, 0x20);
  EXPECT_EQ(Ops().TarnfellSerialPortGetData(&card_, &port, &byte), 0u);
}

}  // namespace
}  // namespace cardtest

namespace cardtest {
namespace {

// A one-descriptor chain started through the card layer moves its bytes into
// card memory, and the bridge side of the interrupt reports the DMA done.
TEST_F(CardLayerTest, ADmaChainStartedByTheLayerCompletesWithItsInterruptStatus) {
  Start(0x210);
  constexpr size_t kBytes = 2 * PAGE_SIZE;
  auto* host = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, kBytes));
  memset(host, 0, kBytes);
  PMDL mdl = IoAllocateMdl(host, ULONG(kBytes), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  auto physical = [&](size_t offset) {
    // The page number is looked up for each offset, since neighbouring pages of the buffer need
    // not be neighbours in physical memory. It relies on the page-aligned allocation; otherwise
    // offset 0 would not be the start of the first page.
    return (uint64_t(MmGetMdlPfnArray(mdl)[offset >> PAGE_SHIFT]) << PAGE_SHIFT) | (offset & (PAGE_SIZE - 1));
  };
  // Multiplying by 7 gives 256 different byte values, so data that arrives shifted can't compare
  // equal.
  for (int i = 0; i < 256; ++i) host[1024 + i] = uint8_t(i * 7 + 3);
  const uint64_t data = physical(1024);
  // The words are the low data address, the card address, the length, the link word and the high
  // data address. In the link word bit 0 places descriptors in host memory and bit 1 ends the
  // chain; the direction bit is clear, so data goes from host to card.
  const uint32_t descriptor[5] = {uint32_t(data), 0x80000000u | 0xA90000u, 256, 1u | 2u,
                                  uint32_t(data >> 32)};
  memcpy(host, descriptor, sizeof descriptor);
  // StartDmaChannel takes a 32-bit address, so the descriptor has to lie below 4 GB. The data may
  // lie higher, as the fifth word carries its upper half.
  ASSERT_LT(physical(0), 0x100000000ull);

  Ops().StartDmaChannel(&card_, ULONG(physical(0)));
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_) & 1, 0u) << "the chain takes its time on the bus";
  Step(100'000);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_) & 1, 1u);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_) & 1, 0u) << "acknowledged";
  uint8_t copied[256] = {};
  {
    // The simulated card's memory is read under the card's lock, which is released before the
    // clean-up.
    std::lock_guard l(hw_->Lock());
    hw_->Memory().Read(0xA90000, copied, sizeof copied);
  }
  EXPECT_EQ(memcmp(copied, host + 1024, sizeof copied), 0);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  free(host);
}

// The input's frame geometry follows the mode the interrupt detects: a new
// mode on the running input gives its frames (and the DMA reading them) the
// new lines and line length, the same as a format setting made afterwards
// would; a lost signal keeps the last geometry.
TEST_F(InterruptPathTest, InputGeometryFollowsTheDetectedMode) {
  Start(0x410);
  Ops().SetVideoInputSource(&card_, VIDEO_SOURCE_SDI_A, 2);
  ULONG format = MEM_FMT_V210;
  // The format is set before any signal is present, so the geometry found in the first case must
  // come from the mode detected later.
  Ops().SetVideoInputMemoryFormat(&card_, &format, 2);
  ConnectAndSettle();
  struct Case {
    ULONG mode;  // VID_INVALID: the signal is lost
    ULONG lines;
  };
  // The order matters: the lost signal follows 720p, so keeping the last geometry means 720 lines,
  // and 576i then shows that detection works again.
  const Case cases[] = {
      {VID_FMT_1080I_5994, 1080}, {VID_FMT_720P_5994, 720}, {VID_INVALID, 720}, {VID_FMT_576I_5000, 576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    if (c.mode == VID_INVALID) {
      hw_->SetInputSignal(tarnhw::BridgeInput::SdiA, {});
    } else {
      hw_->SetInputSignal(tarnhw::BridgeInput::SdiA, {.mode = int(c.mode)});
    }
    RunFor(100);
    ULONG lines = 0, bpl = 0, bytes = 0;
    Ops().GetVideoChannelFrameInfo(&card_, &lines, &bpl, &bytes, nullptr, 2);
    EXPECT_EQ(lines, c.lines);
    TARN_DMA_TUPLE tuple{};
    Ops().GetDMAAddress(&card_, 2, 0, 1, 0, 1, 0, &tuple);
    EXPECT_EQ(tuple.Lines, lines);
    EXPECT_EQ(tuple.BytesPerLine, bpl);
    // With the signal gone there is no detected mode to compute from, so the comparison with a
    // fresh setting is made only for real modes.
    if (c.mode == VID_INVALID) continue;
    // A setting made now computes the same geometry.
    Ops().SetVideoInputMemoryFormat(&card_, &format, 2);
    ULONG again_lines = 0, again_bpl = 0, again_bytes = 0;
    Ops().GetVideoChannelFrameInfo(&card_, &again_lines, &again_bpl, &again_bytes, nullptr, 2);
    EXPECT_EQ(again_lines, lines);
    EXPECT_EQ(again_bpl, bpl);
    EXPECT_EQ(again_bytes, bytes);
  }
}

}  // namespace
}  // namespace cardtest
