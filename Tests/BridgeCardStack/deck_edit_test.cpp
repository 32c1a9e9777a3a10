// Preroll-and-play and auto edit over the card port of the simulated
// bridge-chip card, on the layer's clock stepped in lockstep with the card's
// interrupts (never ahead of real time): the deck-control handle's threads talk to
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
constexpr uint8_t kAutoEdit1 = 0x20, kAutoEdit2 = 0x42;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class DeckEditOnCardPort : public stack::BootedBench {
 protected:
  DeckEditOnCardPort()
      : BootedBench("card bridge 0x210 sdia=1080i59.94\nvtr card0:0 rate=30 start=01:00:00:00\n", true) {}

  void SetUp() override {
    BootedBench::SetUp();
    // This object boots the bench, selects SDI A for the input the handle's
    // waits follow and reads the input's field count for the test.
    ASSERT_NO_FATAL_FAILURE(AttachCard(&card_));
    stack::FollowSdiA(card_);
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
  // folded), and the deck in auto edit against the card's output field count
  // (the one the handle follows while it edits, and the deck's reference):
  // the card frames (first field's count) in which the deck was last seen
  // short of `in` and first seen on it. A position is read between two counts
  // and used only when both lie in one frame, so a sample delayed inside a
  // request never puts the deck in the wrong frame.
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
        unsigned before = 0, after = 0;
        card_->get_output_video_synch_count(&before);
        const bool auto_edit = Deck().Mode() == tarnhw::VtrMode::AutoEdit;
        const uint32_t position = Deck().Position();
        card_->get_output_video_synch_count(&after);
        if ((before & ~1u) == (after & ~1u) && auto_edit && !in_frame_) {
          if (position < in) {
            short_frame_ = after & ~1u;
          } else {
            in_frame_ = after & ~1u;
          }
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
  std::atomic<unsigned> short_frame_{0}, in_frame_{0};
  std::mutex lock_;
  std::vector<int> states_;
};

// Preroll-and-play over the card port: a deck that cues and plays; a cue that
// ends before the handle's first good look (its status senses unanswered for
// longer than the shortest cue) still plays; a deck stopped while it cues (a STOP sent on the same port
// between the handle's exchanges) fails without a PLAY; a stop request joins
// the thread and sets the caller's event.
TEST_F(DeckEditOnCardPort, PrerollAndPlay) {
  enum class Meanwhile { Nothing, StopTheDeck, StopTheHandle };
  struct Case {
    const char* what;
    DWORD target;
    int silentStatusSenses;
    Meanwhile meanwhile;
    bool succeeds;
    tarnhw::VtrMode deckAfter;
  };
  const Case cases[] = {
      {"cues and plays", MakeSonyTimecode(1, 0, 20, 0), 0, Meanwhile::Nothing, true, tarnhw::VtrMode::Play},
      // Eight senses unanswered, each a time-out and five frames, outlast
      // the deck's shortest cue (fifteen frames) more than twice over.
      {"cue finished before the first look", MakeSonyTimecode(1, 0, 20, 0), 8, Meanwhile::Nothing, true,
       tarnhw::VtrMode::Play},
      {"deck stopped while cueing", MakeSonyTimecode(2, 0, 0, 0), 0, Meanwhile::StopTheDeck, false,
       tarnhw::VtrMode::Stop},
      {"stop requested while cueing", MakeSonyTimecode(2, 0, 0, 0), 0, Meanwhile::StopTheHandle, false,
       tarnhw::VtrMode::Cue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSonyCommand* cmd = Handle();
    ASSERT_NE(cmd, nullptr);
    ASSERT_EQ(cmd->Rate(), 30);
    ASSERT_TRUE(cmd->Send(NinePinCommand::Stop));
    for (int i = 0; i < 3000 && Deck().Mode() != tarnhw::VtrMode::Stop; ++i) Sleep(1);
    Deck().Park(108000);
    const uint32_t plays = Deck().CountOf(kPlay1, kPlay2);
    if (c.silentStatusSenses) {
      tarnhw::VtrFault silent;
      silent.kind = tarnhw::VtrFaultKind::Silence;
      silent.cmd1 = 0x61;  // STATUS SENSE
      silent.cmd2 = 0x20;
      silent.count = c.silentStatusSenses;
      Deck().ArmFault(silent);
    }
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(cmd->StartPrerollAndPlay(c.target, done));
    if (c.meanwhile != Meanwhile::Nothing) {
      // An hour away: the deck cues for minutes at its cue speed.
      for (int i = 0; i < 5000 && Deck().Mode() != tarnhw::VtrMode::Cue; ++i) Sleep(1);
      ASSERT_EQ(Deck().Mode(), tarnhw::VtrMode::Cue);
      Sleep(100);  // the handle is watching the cue
      if (c.meanwhile == Meanwhile::StopTheDeck) {
        ASSERT_TRUE(cmd->Send(NinePinCommand::Stop));
      } else {
        cmd->StopPrerollAndPlay();
        EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0) << "joined: the event is already set";
      }
    }
    ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(cmd->PrerollAndPlaySucceeded(), c.succeeds);
    EXPECT_FALSE(cmd->PrerollAndPlayRunning());
    EXPECT_EQ(Deck().Mode(), c.deckAfter);
    EXPECT_EQ(Deck().CountOf(kPlay1, kPlay2) - plays, c.succeeds ? 1u : 0u);
    if (c.succeeds) {
      EXPECT_GT(Deck().Position(), 108000u + 20 * 30 - 5 * 30)
          << "played from the preroll point before 01:00:20:00";
    }
    CloseHandle(done);
    cmd_.reset();
  }
}

// Ten frames or more from the preroll point the deck is prerolled, nearer it
// is stepped; either way the edit runs through every state to success, and
// it starts at the first card frame that begins with the deck on IN (the
// frame whose picture is IN).
TEST_F(DeckEditOnCardPort, AutoEditRunsToSuccessStartingWhereTheDeckPassesIn) {
  struct Case {
    const char* what;
    uint32_t away;  // frames from the preroll point
    uint32_t prerolls;
  };
  const Case cases[] = {{"far", 300, 1}, {"near", 2, 0}};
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
    // A second of preroll and of edit: the handle's look for the start takes
    // a quarter of the preroll and a few frames.
    const DWORD preroll = 30;
    const DWORD in = Deck().Position() + 600, out = in + 30;
    Deck().Park(in - preroll + c.away);
    {
      std::lock_guard l(lock_);
      states_.clear();
    }
    in_frame_ = 0;
    short_frame_ = 0;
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
    ASSERT_NE(in_frame_.load(), 0u);
    ASSERT_NE(short_frame_.load(), 0u);
    // The edit starts at the first frame that begins with the deck on IN:
    // the frame it was first seen on IN in when it moved at that frame's
    // start, the next one when it moved inside a frame. A sample lost across
    // a frame start leaves the frames between the two sightings open. The
    // handle files each reading of the deck under the frame it belongs to,
    // however late in its frame the deck answered, so nothing later passes.
    const unsigned seenShort = short_frame_.load(), seenOn = in_frame_.load();
    const unsigned lowest = seenShort == seenOn ? seenOn + 2 : seenShort + 2;
    const unsigned latest = seenShort == seenOn ? seenOn + 2 : seenOn;
    EXPECT_TRUE(start >= lowest && start <= latest)
        << "start " << start << "; deck short of IN in frame " << seenShort << ", on IN in frame " << seenOn;
    EXPECT_FALSE(Deck().InPointSet());
    EXPECT_FALSE(Deck().OutPointSet());
    cmd->StopTimecodeThread();
    cmd_.reset();
  }
}

// A deck that refuses a step of the edit ends it in that step's failure
// state, with no start field count and the deck out of auto edit.
TEST_F(DeckEditOnCardPort, AutoEditFailuresPublishTheirState) {
  struct Case {
    const char* what;
    uint8_t cmd1, cmd2;  // the command the deck refuses
    int state;
  };
  const Case cases[] = {
      {"deck never leaves its place", kPreroll1, kPreroll2, 7},
      {"AUTO EDIT refused", kAutoEdit1, kAutoEdit2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSonyCommand* cmd = Handle();
    ASSERT_NE(cmd, nullptr);
    ASSERT_TRUE(cmd->Send(NinePinCommand::Stop));
    for (int i = 0; i < 3000 && Deck().Mode() != tarnhw::VtrMode::Stop; ++i) Sleep(1);
    const DWORD preroll = 2 * 30, in = Deck().Position() + 600, out = in + 2 * 30;
    Deck().Park(in - preroll + 300);
    tarnhw::VtrFault nak;
    nak.cmd1 = c.cmd1;
    nak.cmd2 = c.cmd2;
    Deck().ArmFault(nak);
    cmd->StartTimecodeThread();
    ASSERT_TRUE(cmd->StartPrerollAndAutoEdit(in, out, preroll));
    for (int i = 0; i < 30000 && cmd->AutoEditRunning(); ++i) Sleep(1);
    ASSERT_FALSE(cmd->AutoEditRunning());
    int state = -1;
    DWORD start = 1;
    cmd->CheckPrerollAndAutoEdit(&state, &start);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(start, 0u);
    EXPECT_NE(Deck().Mode(), tarnhw::VtrMode::AutoEdit);
    cmd->StopTimecodeThread();
    cmd_.reset();
  }
}

}  // namespace
