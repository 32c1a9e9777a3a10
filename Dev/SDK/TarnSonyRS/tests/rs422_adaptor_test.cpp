// The card-port adaptor against in-memory cards whose RS-422 farEnd end is the
// simulated deck: the port follows the card type, short reads drain within
// bounds, and message reads never pass the caller's buffer.
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "NinePin.h"
#include "RS422Adaptor.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wires a deck to one card port: what the card writes reaches the deck, and
// the deck's answer is on the line before the write returns.
void WireDeck(tarn::SerialFarEnd farEnd, tarnhw::VtrModel& vtr) {
  auto line = std::make_shared<tarnhw::VtrLine>(
      vtr, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
  farEnd.SetOnBytes([line](const uint8_t* bytes, size_t count) { line->FromController(bytes, count); }, true);
}

class CardPortTest : public ::testing::Test {
 protected:
  void SetUp() override { guard = bench.Install(); }
  tarn::VirtualCardBench bench;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> guard;
};

TEST_F(CardPortTest, PortFollowsTheCardType) {
  const struct {
    unsigned cardType;
    int port;                                                 // -1: the open fails
  } cards[] = {{7, 2}, {25, 0}, {13, 0}, {8, -1}, {21, -1}};  // a bench holds five cards
  for (const auto& c : cards) bench.AddCard(c.cardType);
  for (size_t i = 0; i < std::size(cards); ++i) {
    const int number = int(i) + 1;
    SCOPED_TRACE(testing::Message() << "card type " << cards[i].cardType);
    tarnhw::VtrConfig config;
    config.deviceType = uint16_t(0x2100 + number);
    tarnhw::VtrModel decks[4] = {tarnhw::VtrModel(config), tarnhw::VtrModel(config), tarnhw::VtrModel(config),
                                 tarnhw::VtrModel(config)};
    tarn::VirtualCard card = bench.Card(number);
    for (unsigned p = 0; p < 4; ++p) WireDeck(card.Serial(p), decks[p]);
    bench.ClearCalls();

    CRS422Adaptor adaptor;
    EXPECT_EQ(Rs422PortByCardType(int(cards[i].cardType)), cards[i].port);
    const bool opened = adaptor.Open(number, nullptr, 5);
    ASSERT_EQ(opened, cards[i].port >= 0);
    if (!opened) {
      EXPECT_EQ(bench.Calls("device_detach").size(), 1u) << "a card without a deck port is let go";
      continue;
    }
    EXPECT_EQ(adaptor.Port(), unsigned(cards[i].port));
    NinePinLink link(&adaptor);
    WORD type = 0;
    ASSERT_TRUE(link.GetDeckType(&type));
    EXPECT_EQ(type, config.deviceType);
    EXPECT_TRUE(link.Send(NinePinCommand::Play));
    for (unsigned p = 0; p < 4; ++p) {
      EXPECT_EQ(decks[p].MessagesReceived(), p == unsigned(cards[i].port) ? 2u : 0u) << "port " << p;
    }
    // Every serial call carried the chosen port in its command word.
    for (const char* op : {"WriteSerialPort", "ReadSerialPort"}) {
      for (const auto& call : bench.Calls(op)) {
        ASSERT_FALSE(call.args.empty());
        EXPECT_EQ(unsigned(call.args[0]) & SERIAL_PORT_MASK, unsigned(cards[i].port)) << op;
      }
    }
  }
}

TEST(CardPortTable, EveryCardType) {
  for (int type = -1; type <= 34; ++type) {
    const bool port0 = type == 9 || type == 13 || (type >= 17 && type <= 20) || (type >= 22 && type <= 32);
    EXPECT_EQ(Rs422PortByCardType(type), type == 7 ? 2 : port0 ? 0 : -1) << "card type " << type;
  }
}

TEST_F(CardPortTest, DrainsAreBoundedAndStayInTheAdaptor) {
  tarn::VirtualCard card = bench.AddCard(25);
  tarn::SerialFarEnd farEnd = card.Serial(0);
  // A thousand stale bytes on the line before the open: one drain of 512.
  const Bytes stale(1000, 0x5A);
  farEnd.Write(stale.data(), stale.size());
  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  auto reads = bench.Calls("ReadSerialPort");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(unsigned(reads[0].args[0]), SERIAL_COMMAND_DRAIN);
  EXPECT_LE(reads[0].result, 512);

  // A short read fails and drains at most 200 bytes into the adaptor's own
  // buffer; the caller's buffer past the wanted count is untouched.
  bench.ClearCalls();
  BYTE buffer[3 + 8];
  std::memset(buffer, 0xEE, sizeof buffer);
  // 488 bytes are left: 162 whole reads, then one that gets 2.
  DWORD count = 3;
  int whole = 0;
  while (adaptor.Read(buffer, &count) && whole < 1000) {
    ++whole;
    count = 3;
  }
  EXPECT_EQ(whole, 162);
  EXPECT_EQ(count, 2u);
  for (size_t i = 3; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
  reads = bench.Calls("ReadSerialPort");
  ASSERT_GE(reads.size(), 2u);
  const auto& drain = reads.back();
  EXPECT_EQ(unsigned(drain.args[0]), SERIAL_COMMAND_DRAIN);
  EXPECT_EQ(drain.args.back(), 200);
}

TEST_F(CardPortTest, ShortReplyFailsAndTheNextExchangeIsClean) {
  tarn::VirtualCard card = bench.AddCard(25);
  tarnhw::VtrModel vtr;
  WireDeck(card.Serial(0), vtr);
  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  NinePinLink link(&adaptor);
  vtr.ArmFault({tarnhw::VtrFaultKind::Truncate, 1, 0x61, 0x20, 5});  // 5 of 8 bytes
  NinePinStatus status;
  EXPECT_FALSE(link.SenseStatus(&status));
  EXPECT_TRUE(link.SenseStatus(&status));
  EXPECT_TRUE(status.word & kStatusStop);
}

// The deck on a card port whose next answer can be held back and put on the
// line later: a reply that comes after its read gave up.
class LateDeckLine {
 public:
  LateDeckLine(tarn::SerialFarEnd farEnd, tarnhw::VtrModel& vtr)
      : m_farEnd(farEnd), m_state(std::make_shared<State>()) {
    auto state = m_state;
    auto line =
        std::make_shared<tarnhw::VtrLine>(vtr, [farEnd, state](const uint8_t* bytes, size_t count) mutable {
          if (state->holdNext) {
            state->held.insert(state->held.end(), bytes, bytes + count);
          } else {
            farEnd.Write(bytes, count);
          }
        });
    farEnd.SetOnBytes(
        [line, state](const uint8_t* bytes, size_t count) {
          line->FromController(bytes, count);
          state->holdNext = false;
        },
        true);
  }
  void HoldNextReply() { m_state->holdNext = true; }
  void DeliverHeldReply() {
    ASSERT_FALSE(m_state->held.empty());
    m_farEnd.Write(m_state->held.data(), m_state->held.size());
    m_state->held.clear();
  }

 private:
  struct State {
    bool holdNext = false;
    Bytes held;
  };
  tarn::SerialFarEnd m_farEnd;
  std::shared_ptr<State> m_state;
};

// One late reply must cost only its own exchange: whatever comes next reads
// its own answer, whichever kind of exchange was late.
TEST_F(CardPortTest, LateReplyIsDroppedAndTheLinkStaysAligned) {
  tarn::VirtualCard card = bench.AddCard(25);
  tarnhw::VtrModel vtr;
  vtr.Park(250);
  LateDeckLine line(card.Serial(0), vtr);
  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  NinePinLink link(&adaptor);
  link.SetReplyPause(0);

  // The parked deck's timecode, read on a clean line.
  DWORD parkedAt = 0;
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &parkedAt));
  ASSERT_NE(parkedAt, 0u);

  enum class Exchange { Status, Timecode, Stop };
  const Exchange kinds[] = {Exchange::Status, Exchange::Timecode, Exchange::Stop};
  NinePinStatus status;
  DWORD timecode = 0;
  const auto run = [&](Exchange kind) {
    status = {};
    timecode = 0;
    switch (kind) {
      case Exchange::Status:
        return link.SenseStatus(&status) && (status.word & kStatusStop) != 0;
      case Exchange::Timecode:
        return link.SenseCurrentTime(kTimeLtc, &timecode) && timecode == parkedAt;
      case Exchange::Stop:
        return link.Send(NinePinCommand::Stop);
    }
    return false;
  };
  // Each kind of exchange is late once in turn; after it every kind, twice
  // round, puts each other kind of reply behind each kind of command.
  for (const Exchange late : kinds) {
    line.HoldNextReply();
    EXPECT_FALSE(run(late)) << "late exchange " << int(late);
    line.DeliverHeldReply();
    for (int round = 0; round < 2; ++round) {
      for (const Exchange next : kinds) {
        EXPECT_TRUE(run(next)) << "late " << int(late) << ", then " << int(next) << " in round " << round;
      }
    }
  }
}

TEST_F(CardPortTest, MessageReadIsClampedToCapacity) {
  tarn::VirtualCard card = bench.AddCard(25);
  tarn::SerialFarEnd farEnd = card.Serial(0);
  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  Bytes waiting(40);
  for (size_t i = 0; i < waiting.size(); ++i) waiting[i] = uint8_t(i);
  farEnd.Write(waiting.data(), waiting.size());
  BYTE buffer[8 + 8];
  std::memset(buffer, 0xEE, sizeof buffer);
  DWORD length = 0;
  ASSERT_TRUE(adaptor.ReadMessage(buffer, 8, &length, 3));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ((Bytes(buffer, buffer + 8)), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  for (size_t i = 8; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
  auto queries = bench.Calls("QuerySerialPort");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(unsigned(queries.back().args[0]), (3u << SERIAL_QUERY_WAIT_SHIFT) | 0u);

  // A raw exchange with a wait reads through the same clamp.
  tarnhw::VtrModel vtr;
  WireDeck(farEnd, vtr);
  NinePinLink link(&adaptor);
  while (adaptor.ReadMessage(buffer, 8, &length, 0)) {
  }
  BYTE raw[6 + 4];
  std::memset(raw, 0xEE, sizeof raw);
  raw[0] = 0x61;
  raw[1] = 0x20;
  raw[2] = 0x05;  // the answer is 8 bytes
  // A reply cut to the caller's buffer is not whole; the rest of it leaves
  // the line, so the next exchange reads its own reply alone.
  EXPECT_FALSE(link.Raw(raw, 6, &length, 1)) << "the whole message does not fit";
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(raw[0], 0x75);
  for (size_t i = 6; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
  BYTE whole[kNinePinReplyBuffer] = {0x61, 0x20, 0x05};
  ASSERT_TRUE(link.Raw(whole, sizeof whole, &length, 1));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(whole[0], 0x75);
  EXPECT_TRUE(NinePinChecksumGood(whole));
}

TEST_F(CardPortTest, WriteFailureAndMissingCard) {
  tarn::VirtualCard card = bench.AddCard(25);
  CRS422Adaptor adaptor;
  EXPECT_FALSE(adaptor.Open(4, nullptr, 0)) << "no fourth card";
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  card.InjectFault(tarn::VirtualCardFault::SerialWrite);
  const BYTE play[3] = {0x20, 0x01, 0x21};
  EXPECT_FALSE(adaptor.Write(play, 3));
  EXPECT_TRUE(adaptor.Write(play, 3));
}

}  // namespace
