// Preroll-and-play and auto edit over the card port of the simulated
// bridge-chip card, in real time: the deck-control handle's threads talk to
// the bench's deck through the card-port adaptor, the core library's device
// object, the driver's RS-422 requests and the card, and time themselves by
// the card's input fields (the deck-control suites run the same scenarios on
// the virtual card's stepped clock).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "NinePin.h"
#include "RS422Adaptor.h"
#include "SonyTimecode.h"
#include "handle/SonyCommand.h"
#include "stack_fixture.h"

namespace {

constexpr uint8_t kPreroll1 = 0x20, kPreroll2 = 0x30;
constexpr uint8_t kPlay1 = 0x20, kPlay2 = 0x01;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class DeckEditOnCardPort : public stack::BootedBench {
 protected:
  DeckEditOnCardPort()
      : BootedBench("card bridge 0x210 sdia=1080i59.94\nvtr card0:0 rate=30 start=01:00:00:00\n") {}

  void SetUp() override {
    BootedBench::SetUp();
    // This object boots the bench, selects SDI A for the input the handle's
    // waits follow and reads the input's field count for the test.
    card_ = LoomsetFactory4();
    ASSERT_EQ(card_->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 202;
    card_->SetCardProperty(43, &source);
  }
  void TearDown() override {
    StopWatching();
    cmd_.reset();
    if (card_) {
      card_->device_detach();
      LoomsetDestroy(card_);
    }
    BootedBench::TearDown();
  }

  tarnhw::VtrModel& Deck() { return Booted()->Vtr(0); }

  // A deck-control handle on card 1's RS-422 port 0, timed by the card.
  CSonyCommand* Handle() {
    auto* adaptor = new CRS422Adaptor;
    if (!adaptor->Open(1, nullptr, 5)) {
      delete adaptor;
      return nullptr;
    }
    cmd_ = std::make_unique<CSonyCommand>(adaptor);
    cmd_->Install(adaptor, new CardSync(1));
    if (!cmd_->GetFrameRateDFMode(nullptr, nullptr)) return nullptr;
    return cmd_.get();
  }

  // Samples, every millisecond, the handle's auto-edit state (repeats
  // folded) and the card's input field count when the deck in auto edit
  // first stands on `in`.
  void Watch(uint32_t in) {
    watching_ = true;
    watcher_ = std::thread([this, in] {
      while (watching_) {
        int state = 0;
        cmd_->CheckPrerollAndAutoEdit(&state, nullptr);
        {
          std::lock_guard l(lock_);
          if (states_.empty() || states_.back() != state) states_.push_back(state);
        }
        if (!in_field_count_ && Deck().Mode() == tarnhw::VtrMode::AutoEdit && Deck().Position() >= in) {
          unsigned count = 0;
          card_->get_input_video_synch_count(&count);
          in_field_count_ = count;
        }
        Sleep(1);
      }
    });
  }
  void StopWatching() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
  }
  std::vector<int> States() {
    std::lock_guard l(lock_);
    return states_;
  }

  CLoomset4* card_ = nullptr;
  std::unique_ptr<CSonyCommand> cmd_;
  std::thread watcher_;
  std::atomic<bool> watching_{false};
  std::atomic<unsigned> in_field_count_{0};
  std::mutex lock_;
  std::vector<int> states_;
};

TEST_F(DeckEditOnCardPort, PrerollAndPlayCuesPlaysAndReportsSuccess) {
  CSonyCommand* cmd = Handle();
  ASSERT_NE(cmd, nullptr);
  ASSERT_EQ(cmd->Rate(), 30);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(cmd->StartPrerollAndPlay(MakeSonyTimecode(1, 0, 20, 0), done));
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(cmd->PrerollAndPlaySucceeded());
  EXPECT_EQ(Deck().Mode(), tarnhw::VtrMode::Play);
  EXPECT_GT(Deck().Position(), 108000u + 20 * 30 - 5 * 30)
      << "played from the preroll point before 01:00:20:00";
  EXPECT_EQ(Deck().CountOf(kPlay1, kPlay2), 1u);
  CloseHandle(done);
}

// Ten frames or more from the preroll point the deck is prerolled, nearer it
// is stepped; either way the edit runs through every state to success, and
// the field count it starts at is the card's when the deck passes IN. In real
// time the handle's reading of the deck's timecode takes a field or two on
// the serial line (the reply, then the read's quiet time), so the start may
// lie up to three frames after the field the deck passed IN at.
TEST_F(DeckEditOnCardPort, AutoEditRunsToSuccessStartingWhereTheDeckPassesIn) {
  struct Case {
    const char* what;
    uint32_t away;  // frames from the preroll point
    uint32_t prerolls;
  };
  const Case cases[] = {{"far", 300, 1}, {"near", 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSonyCommand* cmd = Handle();
    ASSERT_NE(cmd, nullptr);
    // The deck stands still where the case puts it (the last edit's
    // postroll may still run).
    ASSERT_TRUE(cmd->Send(NinePinCommand::Stop));
    for (int i = 0; i < 3000 && Deck().Mode() != tarnhw::VtrMode::Stop; ++i) Sleep(1);
    ASSERT_EQ(Deck().Mode(), tarnhw::VtrMode::Stop);
    const uint32_t before = Deck().CountOf(kPreroll1, kPreroll2);
    const DWORD preroll = 2 * 30;
    const DWORD in = Deck().Position() + 600, out = in + 2 * 30;
    Deck().Park(in - preroll + c.away);
    {
      std::lock_guard l(lock_);
      states_.clear();
    }
    in_field_count_ = 0;
    cmd->StartTimecodeThread();
    Watch(in);
    ASSERT_TRUE(cmd->StartPrerollAndAutoEdit(in, out, preroll));
    for (int i = 0; i < 30000 && cmd->AutoEditRunning(); ++i) Sleep(1);
    ASSERT_FALSE(cmd->AutoEditRunning());
    StopWatching();
    int state = -1;
    DWORD start = 0;
    cmd->CheckPrerollAndAutoEdit(&state, &start);
    EXPECT_EQ(state, 5);
    const std::vector<int> states = States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 5);
    for (size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i], states[i - 1]) << "states move forward";
    EXPECT_EQ(Deck().CountOf(kPreroll1, kPreroll2) - before, c.prerolls);
    ASSERT_NE(in_field_count_.load(), 0u);
    EXPECT_GE(start + 2, in_field_count_.load());
    EXPECT_LE(start, in_field_count_.load() + 6);
    EXPECT_FALSE(Deck().InPointSet());
    EXPECT_FALSE(Deck().OutPointSet());
    cmd->StopTimecodeThread();
    cmd_.reset();
  }
}

}  // namespace
