// The card's interrupt status and acknowledge (acknowledge bits read back
// clear, each acknowledges only its own event, the line follows the enabled
// events), the RS-422 ports, register storage, and a card that has left the
// bus answering all ones everywhere.
#include "quill_fixture.h"

namespace quilltest {
namespace {

constexpr uint32_t kAllEnables = 0x1F012;

class QuillCardTest : public QuillTest {
 protected:
  QuillCardTest() : QuillTest(32) {}  // two inputs
};

// Each event as the card raises it.
struct EventCase {
  const char* what;
  uint32_t status;
  std::function<void()> raise;
};

TEST_F(QuillCardTest, EachAcknowledgeBitClearsOnlyItsOwnEventAndReadsBackClear) {
  HostPages table(PAGE_SIZE);
  const EventCase cases[] = {
      {"table loaded", kTableLoaded,
       [&]() {
         SetReg(kRxLength, 128);
         SetReg(kRxAddressHigh, 0);
         SetReg(kRxControl, uint32_t(table.Physical(0)) | kTableFetch);
       }},
      // An engine's transfer ends after its start-up time on the bus.
      {"receive done", kReceiveDone,
       [&]() {
         SetReg(kRxControl, 2);
         Step(10'000);
       }},
      {"transmit done", kTransmitDone,
       [&]() {
         SetReg(kTxControl, 2);
         Step(10'000);
       }},
      {"serial byte", kSerialEvent,
       [&]() {
         const uint8_t b = 0x42;
         card_->SerialReceive(1, &b, 1);
       }},
  };
  SetReg(kCardControl, 0xFF00);  // no output raster: no output fields
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.raise();
    const uint32_t s = Reg(kInterruptStatus);
    EXPECT_TRUE(s & c.status);
    EXPECT_EQ(s & 0xAAAAAAAAu, 0u) << "no acknowledge bit reads back set";
    // Writing the status bit itself, or other events' acknowledges, leaves it.
    SetReg(kInterruptStatus, c.status);
    EXPECT_TRUE(Reg(kInterruptStatus) & c.status);
    SetReg(kInterruptStatus, 0xAAAAAAAAu & ~(c.status << 1) & ~(kSerialEvent << 1));
    EXPECT_TRUE(Reg(kInterruptStatus) & c.status);
    // Its own acknowledge clears it and reads back clear (a waiting byte is
    // taken first: while one waits the event comes back).
    if (c.status == kSerialEvent) SetReg(kSerialData, kRxTake);
    EXPECT_EQ(SetReg(kInterruptStatus, Reg(kInterruptStatus) | (c.status << 1)) & (c.status | c.status << 1),
              0u);
  }
  EXPECT_EQ(Reg(kInterruptStatus), 0u);
}

TEST_F(QuillCardTest, TheSerialEventComesBackAfterItsAcknowledgeWhileBytesWait) {
  SetReg(kCardControl, 0xFF00);
  const uint8_t bytes[] = {1, 2};
  card_->SerialReceive(0, bytes, 2);
  for (int waiting = 2; waiting >= 0; --waiting) {
    SetReg(kInterruptStatus, kSerialEvent << 1);
    EXPECT_EQ((Reg(kInterruptStatus) & kSerialEvent) != 0, waiting > 0) << waiting;
    SetReg(kSerialData, kRxTake);
  }
}

TEST_F(QuillCardTest, TheLineFollowsTheEnabledEventsUntilAcknowledged) {
  SetReg(kCardControl, 0xFF00);
  SetReg(kTxControl, 2);
  Step(10'000);  // transmit done stands
  EXPECT_FALSE(card_->Pci().InterruptLine());
  EXPECT_EQ(SetReg(kInterruptEnable, kAllEnables), kAllEnables);
  EXPECT_TRUE(card_->Pci().InterruptLine());
  SetReg(kInterruptEnable, 0);
  EXPECT_FALSE(card_->Pci().InterruptLine());
  EXPECT_TRUE(Reg(kInterruptStatus) & kTransmitDone);
  SetReg(kInterruptEnable, kAllEnables);
  SetReg(kInterruptStatus, kTransmitDone << 1);
  EXPECT_FALSE(card_->Pci().InterruptLine());
  // The output field raises it again at the next field.
  SetReg(kCardControl, 8u << 8);
  Step(20'000'000);
  EXPECT_TRUE(Reg(kInterruptStatus) & kOutputField);
  EXPECT_TRUE(card_->Pci().InterruptLine());
}

TEST_F(QuillCardTest, SerialPortSendsAtTheByteTimeAndTakesReceivedBytesOneByOne) {
  std::vector<std::pair<int, uint8_t>> sent;
  for (int port = 0; port < 4; ++port)
    card_->ConnectSerialPort(port, [&sent, port](const uint8_t* b, size_t n) {
      for (size_t i = 0; i < n; ++i) sent.emplace_back(port, b[i]);
    });
  SetReg(kSerialData, (1u << 28) | (1u << 29));
  EXPECT_TRUE(Reg(kSerialData) & kTxReady);
  auto send = [&](int port, uint8_t byte) {
    SetReg(kSerialData, (uint32_t(port << 8 | byte) << 16) | (Reg(kSerialData) & 0xFC000FFFu) | kTxSend);
  };
  send(2, 0x20);
  EXPECT_FALSE(Reg(kSerialData) & kTxReady);
  // A send while busy is lost, as the driver's busy test prevents.
  send(2, 0x21);
  Step(kQuillSerialByteNs - 1);
  EXPECT_TRUE(sent.empty());
  Step(1);
  EXPECT_TRUE(Reg(kSerialData) & kTxReady);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(2, uint8_t(0x20)));
  EXPECT_EQ(Reg(kSerialData) & (3u << 28), 3u << 28);

  EXPECT_FALSE(Reg(kSerialData) & kRxWaiting);
  const uint8_t answer[] = {0x10, 0x01};
  card_->SerialReceive(3, answer, 2);
  for (uint8_t expected : answer) {
    const uint32_t v = Reg(kSerialData);
    ASSERT_TRUE(v & kRxWaiting);
    EXPECT_EQ(v & 0xFF, expected);
    EXPECT_EQ((v >> 8) & 3, 3u);
    SetReg(kSerialData, v | kRxTake);
  }
  EXPECT_FALSE(Reg(kSerialData) & kRxWaiting);
}

TEST_F(QuillCardTest, RoutingScalerAndLookUpTableRegistersKeepWhatIsWritten) {
  const uint32_t offsets[] = {0xE000,   0xE040,   0xE010,   0xE054,   0xA000,   0xA004,  0xA010,  0xA01C,
                              0x40000,  0x400030, 0x404030, 0x43000,  0x4304C,  0x43068, 0x431EC, 0x500030,
                              0x50003C, 0x500100, 0x40013C, 0xC02000, 0xC06FFC, 0x18,    0xC010,  0xC050};
  uint32_t v = 0x1234567;
  for (uint32_t o : offsets) EXPECT_EQ(SetReg(o, v += 0x1111111), v) << std::hex << o;
}

TEST_F(QuillCardTest, ACardThatLeftTheBusAnswersAllOnesEverywhere) {
  SetReg(kInterruptEnable, kAllEnables);
  SetReg(kTxControl, 2);
  Step(10'000);
  ASSERT_TRUE(card_->Pci().InterruptLine());
  card_->ArmFault(CardFault::SurpriseRemoval);
  const uint32_t offsets[] = {kIdentity,        kCardControl, kFlashData,  kReference,  kInterruptEnable,
                              kInterruptStatus, kSerialData,  kDetection0, kDetection2, 0x400028,
                              0x500000,         0xC02000,     0xFFFFFC};
  for (uint32_t o : offsets) {
    EXPECT_EQ(Reg(o), 0xFFFFFFFFu) << std::hex << o;
    SetReg(o, 0);
    EXPECT_EQ(Reg(o), 0xFFFFFFFFu) << std::hex << o;
  }
  EXPECT_FALSE(card_->Pci().InterruptLine());
  uint32_t config = 0;
  card_->Pci().Card().read_config(0, &config, 4);
  EXPECT_EQ(config, 0xFFFFFFFFu);
  // An acknowledge loop that waits for the bits to read back clear would
  // never end on this card; the flash controller never reports ready data.
  const uint32_t s = Reg(kInterruptStatus);
  SetReg(kInterruptStatus, s | (kTableLoaded << 1));
  EXPECT_EQ(Reg(kInterruptStatus) & (kTableLoaded << 1), kTableLoaded << 1);
  // Events keep happening on the card but reach nobody.
  Step(100'000'000);
  EXPECT_FALSE(card_->Pci().InterruptLine());
}

}  // namespace
}  // namespace quilltest
