// The interrupt operation: status decode and acknowledge as a table over a
// scripted register file, the bounded acknowledge loop and a card that
// leaves the bus, input detection at interrupt time on the simulated card,
// and the serial data register.
#include "quill_fixture.h"

namespace quillcard {
namespace {

class InterruptDecodeTest : public ScriptedCardTest {
 protected:
  void SetUp() override {
    ScriptedCardTest::SetUp();
    Attach();
    Ops().EnableCardInterrupts(&card_, 0, 1);
    // Writing bit n + 1 acknowledges status bit n (and the event's
    // second-field or abort bit with it).
    regs_->onWrite = [](uint32_t offset, uint32_t value, uint32_t& stored) {
      if (offset != 0x60) {
        stored = value;
        return;
      }
      stored &= ~((value & 0xAAAAAAAAu) >> 1);
      if (value & (1u << 21)) stored &= ~(1u << 22);
      if (value & (1u << 13)) stored &= ~(1u << 14);
      if (value & (1u << 27)) stored &= ~(1u << 28);
      if (value & (1u << 7)) stored &= ~(1u << 24);
      if (value & (1u << 11)) stored &= ~(1u << 25);
    };
  }
};

TEST_F(InterruptDecodeTest, StatusToResultAndAcknowledge) {
  struct Case {
    const char* what;
    uint32_t status;
    ULONG outputMode;
    ULONG result;
    uint32_t acknowledge;  // bits written besides the status
  };
  const Case cases[] = {
      {"nothing", 0, 8, 0, 0},
      {"status bit 4", 1u << 4, 8, 0x2, 1u << 5},
      {"transmit engine done", 1u << 6, 8, 0x2, 1u << 7},
      {"receive engine done", 1u << 10, 8, 0x1, 1u << 11},
      {"transmit engine aborted", 1u << 6 | 1u << 24, 8, 0x2002, 1u << 7},
      {"receive engine aborted", 1u << 10 | 1u << 25, 8, 0x1001, 1u << 11},
      {"table loaded, nothing pending", 1u << 8, 8, 0, 1u << 9},
      {"input A, first field", 1u << 20, 8, 0x30, 1u << 21},
      {"input A, second field", 1u << 20 | 1u << 22, 8, 0x50, 1u << 21},
      {"input B, first field", 1u << 26, 8, 0x300000, 1u << 27},
      {"input B, second field", 1u << 26 | 1u << 28, 8, 0x500000, 1u << 27},
      {"output, first field", 1u << 12, 8, 0x300, 1u << 13},
      {"output, second field", 1u << 12 | 1u << 14, 8, 0x500, 1u << 13},
      {"output, progressive mode", 1u << 12, 2, 0xB00, 1u << 13},
      {"serial byte waiting", 1u << 2, 8, 0x10000, 1u << 3},
      {"everything at once", 1u << 2 | 1u << 6 | 1u << 10 | 1u << 12 | 1u << 20 | 1u << 26, 8, 0x310333,
       1u << 3 | 1u << 7 | 1u << 11 | 1u << 13 | 1u << 21 | 1u << 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_.Context->channel[0].videoMode = c.outputMode;
    card_.Context->transmitBusy = card_.Context->receiveBusy = 1;
    regs_->regs[0x60] = c.status;
    ClearWrites();
    EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), c.result);
    const auto acks = regs_->WritesTo(0x60);
    if (c.acknowledge == 0) {
      EXPECT_TRUE(acks.empty());
    } else {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0], c.status | c.acknowledge);
    }
    EXPECT_EQ(card_.Context->transmitBusy, (c.status & (1u << 6)) ? 0u : 1u);
    EXPECT_EQ(card_.Context->receiveBusy, (c.status & (1u << 10)) ? 0u : 1u);
    EXPECT_EQ(regs_->regs[0x60], 0u);
  }
}

TEST_F(InterruptDecodeTest, DisabledInterruptsLeaveTheStatusUnread) {
  Ops().EnableCardInterrupts(&card_, 0, 0);
  EXPECT_EQ(regs_->regs[0x40] & QUILL_INTERRUPT_MASK, 0u);
  regs_->regs[0x60] = 1u << 10;
  const int reads = regs_->reads;
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), 0u);
  EXPECT_EQ(regs_->reads, reads);
  EXPECT_EQ(Ops().EnableCardInterrupts(&card_, 0, 1) & QUILL_INTERRUPT_MASK, QUILL_INTERRUPT_MASK);
  EXPECT_EQ(card_.Context->interruptsEnabled, 1u);
}

// The card leaves the bus after the status was read: the acknowledge loop
// sees all ones and the handler ends.
TEST_F(InterruptDecodeTest, SurpriseRemovalDuringTheAcknowledgeLoopEndsTheHandler) {
  int statusReads = 0;
  regs_->onRead = [&](uint32_t offset, uint32_t stored) -> uint32_t {
    if (offset != 0x60) return stored;
    return ++statusReads == 1 ? (1u << 10 | 1u << 12) : 0xFFFFFFFFu;
  };
  ClearWrites();
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), 0x301u);
  EXPECT_LE(regs_->WritesTo(0x60).size(), 1u);
  EXPECT_LE(statusReads, 3);
}

// Acknowledge bits that never read back clear: a bounded number of rounds.
TEST_F(InterruptDecodeTest, StuckAcknowledgeBitsEndAfterBoundedRounds) {
  regs_->onWrite = nullptr;  // the register keeps what is written: bit 11 reads back set
  regs_->regs[0x60] = 1u << 10;
  ClearWrites();
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), QUILL_INT_RECEIVE_DONE);
  EXPECT_EQ(regs_->WritesTo(0x60).size(), QUILL_ACK_ROUNDS);
}

TEST_F(InterruptDecodeTest, AllOnesStatusIsNotClaimed) {
  regs_->regs[0x60] = 0xFFFFFFFF;
  ClearWrites();
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), 0u);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Quill_HandleTarnInterrupt(nullptr), 0u);
}

using InterruptCardTest = QuillCardTest;

TEST_F(InterruptCardTest, RemovedCardAnswersNothingAndIsNotAcknowledged) {
  Start();
  Ops().EnableCardInterrupts(&card_, 0, 1);
  Step(50'000'000);
  hw_->ArmFault(tarnhw::CardFault::SurpriseRemoval);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), 0u);
  EXPECT_EQ(Ops().TarnfellSerialPortPutData(&card_, 0, 0x20), 0u);
  ULONG port = 9;
  UCHAR byte = 9;
  EXPECT_EQ(Ops().TarnfellSerialPortGetData(&card_, &port, &byte), 0u);
  EXPECT_EQ(port, 9u);
}

// Detection at interrupt time records the mode; the frame store is re-laid
// only when the driver core applies the input format.
TEST_F(InterruptCardTest, InputDetectionRecordsTheModeAndLeavesTheStoreToTheCore) {
  Start(30, VID_FMT_1080I_5000);
  Ops().EnableCardInterrupts(&card_, 0, 1);
  hw_->SetInputSignal(0, {.mode = VID_FMT_1080P_2500});
  const uint32_t control = Peek(0x400028), lineBytes = Peek(0x40002C);
  const ULONG frames = Channel(2).frameCount;
  Step(45'000'000);
  ULONG r = Ops().HandleTarnInterrupt(&card_);
  ASSERT_TRUE(r & QUILL_INT_INPUT_A_SYNC);
  EXPECT_EQ(r & 0xF0, 0xB0u) << "sync, first field, progressive";
  EXPECT_EQ(Channel(2).videoMode, ULONG(VID_FMT_1080P_2500));
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 2), ULONG(VID_FMT_1080P_2500));
  EXPECT_EQ(Channel(2).formatPending, 1u);
  EXPECT_EQ(Peek(0x400028), control);
  EXPECT_EQ(Channel(2).frameCount, frames);

  ULONG argb = MEM_FMT_ARGB;
  Ops().SetVideoInputMemoryFormat(&card_, &argb, 2);
  Channel(2).formatPending = 1;  // as the interrupt left it
  Poke(0x400110, 0);
  QuillApplyInputFormat(&card_, 2);
  EXPECT_EQ(Channel(2).formatPending, 0u);
  EXPECT_EQ(Ctx()->colorMatrix, 11u) << "the input's HD matrix for the detected mode";
  EXPECT_EQ(Peek(0x400110), 0xCD000000u);
  EXPECT_FALSE(Peek(0x400028) & (1u << 10)) << "progressive now";
  EXPECT_EQ(Peek(0x40002C), lineBytes * 2) << "ARGB";

  // The same mode again: nothing to apply, no format register written.
  const uint32_t after = Peek(0x400028);
  Step(45'000'000);
  r = Ops().HandleTarnInterrupt(&card_);
  EXPECT_EQ(r & 0xF0, 0xB0u);
  EXPECT_EQ(Channel(2).formatPending, 0u);
  EXPECT_EQ(Peek(0x400028), after);

  // The signal goes: the input runs on at the output's timing (1080i 50),
  // and the detection at its next first field records that there is none.
  hw_->SetInputSignal(0, {});
  Ops().HandleTarnInterrupt(&card_);
  r = 0;
  for (int field = 0; field < 4 && !(r & QUILL_INT_INPUT_A_FIELD1); ++field) {
    Step(20'000'000);
    r = Ops().HandleTarnInterrupt(&card_);
    ASSERT_TRUE(r & QUILL_INT_INPUT_A_SYNC) << "field " << field;
  }
  EXPECT_EQ(r & 0xF0, 0x30u) << "sync, first field, nothing progressive";
  EXPECT_EQ(Channel(2).videoMode, ULONG(VID_INVALID));
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 2), ULONG(VID_INVALID));
  EXPECT_EQ(Quill_GetVideoInputSignal_Connector(&card_, QUILL_SOURCE_SDI_A, nullptr), ULONG(VID_INVALID));
}

TEST_F(InterruptCardTest, SerialDataRegister) {
  Start(30);
  std::vector<std::pair<int, uint8_t>> sent;
  for (int p = 0; p < 4; ++p)
    hw_->ConnectSerialPort(p, [&sent, p](const uint8_t* b, size_t n) {
      for (size_t i = 0; i < n; ++i) sent.emplace_back(p, b[i]);
    });
  EXPECT_EQ(Ops().TarnfellSerialPortPutData(&card_, 2, 0x5A), 1u);
  EXPECT_EQ(Ops().IsSerialPortTransmitBusy(&card_), 1u);
  EXPECT_EQ(Ops().TarnfellSerialPortPutData(&card_, 2, 0x5B), 0u)
      << "the transmitter is busy: the caller keeps it";
  Step(tarnhw::kQuillSerialByteNs * 2);
  EXPECT_EQ(Ops().TarnfellSerialPortPutData(&card_, 1, 0x5B), 1u);
  Step(tarnhw::kQuillSerialByteNs * 2);
  EXPECT_EQ(sent, (std::vector<std::pair<int, uint8_t>>{{2, 0x5A}, {1, 0x5B}}));

  Ops().EnableCardInterrupts(&card_, 0, 1);
  const uint8_t bytes[] = {0x11, 0x22};
  hw_->SerialReceive(3, bytes, 2);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_) & QUILL_INT_SERIAL, QUILL_INT_SERIAL);
  ULONG port = 0;
  UCHAR byte = 0;
  std::vector<std::pair<ULONG, UCHAR>> received;
  while (Ops().TarnfellSerialPortGetData(&card_, &port, &byte)) received.emplace_back(port, byte);
  EXPECT_EQ(received, (std::vector<std::pair<ULONG, UCHAR>>{{3, 0x11}, {3, 0x22}}));
  port = 7;
  EXPECT_EQ(Ops().TarnfellSerialPortGetData(&card_, &port, &byte), 0u);
  EXPECT_EQ(port, 7u);
  EXPECT_EQ(Ops().IsSerialPortReceiveEmpty(&card_), 1u);
}

// The handler as the interrupt service routine on the card's line: every
// event it claims is acknowledged, so the line drops and fields are counted
// at the modes' rates.
class InterruptLineTest : public QuillCardTest {
 protected:
  void TearDown() override {
    if (interrupt_) IoDisconnectInterrupt(interrupt_);
    QuillCardTest::TearDown();
  }
  static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* t = static_cast<InterruptLineTest*>(context);
    const ULONG status = t->card_.Ops.HandleTarnInterrupt(&t->card_);
    if (!status) return FALSE;
    std::lock_guard l(t->lock_);
    t->statuses_.push_back(status);
    return TRUE;
  }
  int Count(ULONG bits) {
    std::lock_guard l(lock_);
    int n = 0;
    for (ULONG s : statuses_) n += (s & bits) == bits;
    return n;
  }
  PKINTERRUPT interrupt_ = nullptr;
  std::vector<ULONG> statuses_;
};

TEST_F(InterruptLineTest, FieldsAtTheModesRates) {
  Start(32, VID_FMT_1080I_5000);
  hw_->SetInputSignal(0, {.mode = VID_FMT_720P_5994});
  hw_->SetInputSignal(1, {.mode = VID_FMT_576I_5000});
  Ops().SetVideoInputSource(&card_, QUILL_SOURCE_SDI_B, 3);  // input B's link select
  ASSERT_EQ(IoConnectInterrupt(&interrupt_, &InterruptLineTest::Isr, this, nullptr, hw_->Pci().Vector(), 5, 5,
                               LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  Ops().EnableCardInterrupts(&card_, 0, 1);
  for (int ms = 0; ms < 1000; ++ms) Step(1'000'000);
  // 1080i 50 out: 50 fields, 25 of them second fields.
  EXPECT_NEAR(Count(QUILL_INT_OUTPUT_SYNC), 50, 1);
  EXPECT_NEAR(Count(QUILL_INT_OUTPUT_FIELD2), 25, 1);
  EXPECT_EQ(Count(QUILL_INT_OUTPUT_PROGRESSIVE), 0);
  // 720p 59.94 on input A: 60 frames, progressive once detected.
  EXPECT_NEAR(Count(QUILL_INT_INPUT_A_SYNC), 60, 1);
  EXPECT_NEAR(Count(QUILL_INT_INPUT_A_SYNC | QUILL_INT_INPUT_A_PROGRESSIVE), 60, 1);
  EXPECT_EQ(Channel(2).videoMode, ULONG(VID_FMT_720P_5994));
  // 576i 50 on input B, input B's own detection.
  EXPECT_NEAR(Count(QUILL_INT_INPUT_B_SYNC), 50, 1);
  EXPECT_NEAR(Count(QUILL_INT_INPUT_B_SYNC | QUILL_INT_INPUT_B_FIELD2), 25, 1);
  EXPECT_EQ(Channel(3).videoMode, ULONG(VID_FMT_576I_5000));
  EXPECT_FALSE(hw_->Pci().InterruptLine());
}

}  // namespace
}  // namespace quillcard
