// The COM-port adaptor over a real pseudo-terminal pair with the simulated deck
// on the far end, reached by a COM name through the serial-port table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NinePin.h"
#include "RS232Adaptor.h"
#include "vtr/VtrPtyPort.h"
#include <tarn/clock.h>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kPort = "COM47";

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adaptor runs on the deck handle's time-critical poll thread; this
    // thread stands in for it (a writer held back between the bytes of a
    // command would have the deck drop the part it holds).
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    Start({});
  }
  void Start(const tarnhw::VtrConfig& config) {
    port.reset();
    vtr = std::make_unique<tarnhw::VtrModel>(config);
    port = std::make_unique<tarnhw::VtrPtyPort>(*vtr);
    ASSERT_TRUE(port->Open(kPort));
  }
  // Waits until the deck has taken in count bytes in all: a purge at the start
  // of the next write would otherwise cut off a command still on its way.
  bool DeckReceived(uint64_t count) {
    for (int i = 0; i < 5000 && port->BytesReceived() < count; ++i) Sleep(1);
    return port->BytesReceived() >= count;
  }
  std::unique_ptr<tarnhw::VtrModel> vtr;
  std::unique_ptr<tarnhw::VtrPtyPort> port;
};

TEST(ComPort, MissingPortFailsCleanly) {
  for (const char* name : {"COM198", "COMX", "", "\\\\.\\COM199"}) {
    CRS232Adaptor adaptor;
    EXPECT_FALSE(adaptor.Open(0, name, 0)) << name;
    EXPECT_FALSE(adaptor.IsOpen());
    const BYTE play[3] = {0x20, 0x01, 0x21};
    EXPECT_FALSE(adaptor.Write(play, 3));
    BYTE buffer[8];
    DWORD count = 3;
    EXPECT_FALSE(adaptor.Read(buffer, &count));
    EXPECT_EQ(count, 0u);
    DWORD length = 5;
    EXPECT_FALSE(adaptor.ReadMessage(buffer, sizeof buffer, &length, 20));
    EXPECT_EQ(length, 0u);
    NinePinLink link(&adaptor);
    EXPECT_FALSE(link.Send(NinePinCommand::Play));
  }
  CRS232Adaptor adaptor;
  EXPECT_FALSE(adaptor.Open(0, nullptr, 0));
}

TEST_F(ComPortTest, OpensAt38400OddParityAndTalksToTheDeck) {
  CRS232Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(3, kPort, 5));
  // A pseudo-terminal keeps no parity bit of its own; the parity check the
  // adaptor asked for shows as input checking.
  const std::string settings = port->LineSettings();
  EXPECT_EQ(settings.substr(0, 7), "38400 8") << settings;
  EXPECT_EQ(settings.back(), '1') << settings;
  EXPECT_TRUE(port->ParityChecked());
  NinePinLink link(&adaptor);
  WORD type = 0;
  ASSERT_TRUE(link.GetDeckType(&type));
  EXPECT_EQ(type, vtr->Config().deviceType);
  EXPECT_TRUE(link.Send(NinePinCommand::Play));
  vtr->OnVideoFrames(10);
  NinePinStatus status;
  ASSERT_TRUE(link.SenseStatus(&status));
  EXPECT_TRUE(status.word & kStatusPlay);
  DWORD word = 0;
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &word));
  EXPECT_EQ(word, MakeSonyTimecode(0, 0, 0, 10));
  // A second program cannot have the port while this one does.
  CRS232Adaptor other;
  EXPECT_FALSE(other.Open(0, kPort, 0));
  adaptor.Close();
  EXPECT_FALSE(adaptor.IsOpen());
  EXPECT_FALSE(link.Send(NinePinCommand::Stop));
}

TEST_F(ComPortTest, SilentDeckTimesOut) {
  CRS232Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(0, kPort, 0));
  NinePinLink link(&adaptor);
  port->HoldReplies(true);
  WORD type = 0;
  EXPECT_FALSE(link.GetDeckType(&type));
  EXPECT_FALSE(link.Send(NinePinCommand::Play));
  ASSERT_TRUE(DeckReceived(6));
  port->HoldReplies(false);
  EXPECT_TRUE(link.GetDeckType(&type));
}

// The layer's clock made virtual and moved a millisecond every 100 us of
// real time, as a paced clock runs ahead of a deck's line when nothing else
// waits on it (or a busy host holds the line's thread back).
class ClockRunningAhead {
 public:
  ClockRunningAhead() {
    tarn::clock::UseVirtual();
    m_thread = std::thread([this] {
      while (m_run) {
        tarn::clock::Advance(tarn::clock::kNsPerMs);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  ~ClockRunningAhead() {
    m_run = false;
    m_thread.join();
    tarn::clock::UseReal();
  }

 private:
  std::atomic<bool> m_run{true};
  std::thread m_thread;
};

// The host keeps the deck's thread off the processor for three times the
// adaptor's 20 ms wait between taking a command in and answering it (as a
// busy test machine does to it, or to the terminal's own transfer): the
// answer is owed by the line, and the wait ends with it, not before, on the
// real clock and on a virtual one that runs on meanwhile. A deck that never
// answers still fails in its 20 ms.
TEST_F(ComPortTest, ADeckThreadHeldBackStillAnswersWithinTheWait) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "virtual clock running ahead" : "real clock");
    tarnhw::VtrConfig config;
    config.latencyMicroseconds = 60'000;
    Start(config);
    std::optional<ClockRunningAhead> clock;
    if (ahead) clock.emplace();
    CRS232Adaptor adaptor;
    ASSERT_TRUE(adaptor.Open(0, kPort, 0));
    NinePinLink link(&adaptor);
    WORD type = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(link.GetDeckType(&type)) << i;
      EXPECT_EQ(type, vtr->Config().deviceType);
    }
    NinePinStatus status;
    ASSERT_TRUE(link.SenseStatus(&status));
    port->HoldReplies(true);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.GetDeckType(&type));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
        << "a silent deck is not waited for";
  }
}

TEST_F(ComPortTest, ShortReadFailsAndTheLineIsCleanAfterwards) {
  CRS232Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(0, kPort, 0));
  NinePinLink link(&adaptor);
  // Two bytes of a five-byte reply: the 3-byte read gets 2 and its wait ends.
  vtr->ArmFault({tarnhw::VtrFaultKind::Truncate, 1, 0x00, 0x11, 2});
  const BYTE request[3] = {0x00, 0x11, 0x11};
  ASSERT_TRUE(adaptor.Write(request, 3));
  ASSERT_TRUE(port->WaitPendingToProgram(2));
  BYTE reply[8];
  std::memset(reply, 0xEE, sizeof reply);
  DWORD count = 3;
  EXPECT_FALSE(adaptor.Read(reply, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(reply[2], 0xEE);
  EXPECT_EQ(port->PendingToProgram(), 0u);

  // The rest of that reply turns up late, with noise: the next write purges
  // it before anything goes out.
  port->HoldReplies(true);
  const uint8_t late[5] = {0xE0, 0x20, 0x23, 0x10, 0x01};
  ASSERT_TRUE(port->SendNoise(late, sizeof late));
  EXPECT_EQ(port->PendingToProgram(), sizeof late);
  const BYTE stop[3] = {0x20, 0x00, 0x20};
  ASSERT_TRUE(adaptor.Write(stop, 3));
  EXPECT_EQ(port->PendingToProgram(), 0u);
  ASSERT_TRUE(DeckReceived(6));
  port->HoldReplies(false);
  WORD type = 0;
  EXPECT_TRUE(link.GetDeckType(&type));
  EXPECT_EQ(type, vtr->Config().deviceType);
}

TEST_F(ComPortTest, MessageReadKeepsToTheCallersBuffer) {
  CRS232Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(0, kPort, 0));
  NinePinLink link(&adaptor);
  BYTE raw[6 + 4];
  std::memset(raw, 0xEE, sizeof raw);
  raw[0] = 0x61;
  raw[1] = 0x20;
  raw[2] = 0x05;  // an 8-byte answer
  DWORD length = 0;
  EXPECT_FALSE(link.Raw(raw, 6, &length, 500)) << "the whole message does not fit";
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(raw[0], 0x75);
  for (size_t i = 6; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
  BYTE whole[kNinePinReplyBuffer] = {0x61, 0x20, 0x05};
  ASSERT_TRUE(link.Raw(whole, sizeof whole, &length, 500));
  EXPECT_EQ(length, 8u);
  EXPECT_TRUE(NinePinChecksumGood(whole));
  // Plain reads by data count, as the raw pass-through makes them.
  BYTE plain[kNinePinReplyBuffer] = {0x20, 0x01};
  ASSERT_TRUE(link.Raw(plain, sizeof plain, &length, 0));
  EXPECT_EQ((Bytes(plain, plain + length)), (Bytes{0x10, 0x01, 0x11}));
}

}  // namespace
