// Preroll-and-play and auto edit against the simulated deck, and destruction
// of a handle whatever its threads are doing.
#include <gtest/gtest.h>

#include <filesystem>

#include "deck_bench.h"

namespace {

constexpr uint8_t kPreroll1 = 0x20, kPreroll2 = 0x30;
constexpr uint8_t kAutoEdit1 = 0x20, kAutoEdit2 = 0x42;
constexpr uint8_t kAutoModeOff1 = 0x40, kAutoModeOff2 = 0x40;
constexpr uint8_t kPlay1 = 0x20, kPlay2 = 0x01;

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The test thread sends the deck a command of its own between two exchanges
// of the handle.
void SendBeside(DeckBench& bench, NinePinCommand id) {
  std::lock_guard<std::mutex> wire(bench.cmd->Link().CommandMutex());
  BYTE message[kNinePinCommandBuffer];
  const DWORD length = NinePinBuild(id, nullptr, message);
  bench.Vtr().Receive(message, length);
  BYTE reply[8];
  bench.Vtr().Transmit(reply, sizeof reply);
}

// ---------------------------------------------------------------------------
// Preroll-and-play

TEST(PrerollAndPlay, CuesPlaysAndReportsSuccess) {
  DeckBench bench({});
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bench.StartClock(1);
  ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(0, 0, 20, 0), done));
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(bench.cmd->PrerollAndPlaySucceeded());
  EXPECT_EQ(bench.Vtr().Mode(), tarnhw::VtrMode::Play);
  EXPECT_GT(bench.Vtr().Position(), 500u);
  bench.DestroyHandle();
  CloseHandle(done);
}

// A cue that ends before the handle's first good look at the deck (its
// status reads went unanswered meanwhile) is a preroll done, not one never
// begun: the deck is told to play.
TEST(PrerollAndPlay, CueFinishedBeforeTheFirstLookStillPlays) {
  DeckBenchConfig config;
  config.deck.cueMinimumFrames = 4;
  DeckBench bench(config);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  tarnhw::VtrFault silent;
  silent.kind = tarnhw::VtrFaultKind::Silence;
  silent.cmd1 = 0x61;  // STATUS SENSE
  silent.cmd2 = 0x20;
  silent.count = 3;
  bench.Vtr().ArmFault(silent);
  bench.StartClock(1);
  ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(0, 0, 20, 0), done));
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(bench.cmd->PrerollAndPlaySucceeded());
  EXPECT_EQ(bench.Vtr().Mode(), tarnhw::VtrMode::Play);
  bench.DestroyHandle();
  CloseHandle(done);
}

// A handle thread that a busy host runs late misses card frames between its
// waits; here it comes round every second frame. The preroll's waits are
// frames of the card's time all the same: it ends some 23 frames after the
// deck plays, as on time, not twice as many (by when a clip's writer, which
// starts at the preroll's end, would have missed the clip's start).
TEST(PrerollAndPlay, ItsWaitsCountCardFramesNotWakeUps) {
  DeckBench bench({});
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(0, 0, 20, 0), done));
  uint32_t playAt = 0;
  for (int i = 0; i < 3000 && WaitForSingleObject(done, 0) != WAIT_OBJECT_0; ++i) {
    if (!bench.Bench().WaitUntilWaiting(1, 2000)) continue;
    // Two frames in one step: the thread's wait ends at the first, and it
    // cannot wait again before the second has passed.
    bench.Vtr().OnVideoFrame();
    bench.Vtr().OnVideoFrame();
    bench.Bench().StepFields(4);
    if (!playAt && bench.Vtr().Mode() == tarnhw::VtrMode::Play) playAt = bench.Vtr().Position();
  }
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(bench.cmd->PrerollAndPlaySucceeded());
  ASSERT_NE(playAt, 0u) << "the deck never played";
  // Five frames before the first look at the play status, maybe five more,
  // then 23; each wait may end a frame late.
  EXPECT_LE(bench.Vtr().Position() - playAt, 40u) << "from " << playAt;
  bench.DestroyHandle();
  CloseHandle(done);
}

TEST(PrerollAndPlay, DeckThatStopsCueingFails) {
  DeckBench bench({});
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A long seek: the deck is stopped on its way.
  ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(1, 0, 0, 0), done));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
    bench.StepFrame();
  }
  ASSERT_EQ(bench.Vtr().Mode(), tarnhw::VtrMode::Cue);
  SendBeside(bench, NinePinCommand::Stop);
  bench.StartClock(1);
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(bench.cmd->PrerollAndPlaySucceeded());
  EXPECT_FALSE(bench.cmd->PrerollAndPlayRunning());
  EXPECT_EQ(bench.Vtr().CountOf(kPlay1, kPlay2), 0u) << "no play after a failed preroll";
  bench.DestroyHandle();
  CloseHandle(done);
}

TEST(PrerollAndPlay, StopJoinsTheThreadAndSetsTheEvent) {
  DeckBench bench({});
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(1, 0, 0, 0), done));
  bench.StartClock(1);
  ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
  bench.cmd->StopPrerollAndPlay();
  // Joined: the event is set and nothing is left running.
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(bench.cmd->PrerollAndPlayRunning());
  EXPECT_FALSE(bench.cmd->PrerollAndPlaySucceeded());
  bench.DestroyHandle();
  CloseHandle(done);
}

// ---------------------------------------------------------------------------
// Auto edit

struct EditRun {
  std::vector<int> states;
  int finalState = -1;
  DWORD startFieldCount = 0;
  DWORD inFieldCount = 0;
};

// Polls, runs one auto edit of [in, out) with the preroll, and collects what
// it published. prepare arms the deck before the start.
template <typename Prepare>
EditRun RunEdit(DeckBench& bench, DWORD in, DWORD out, DWORD preroll, Prepare prepare, int endState = 5) {
  EditRun run;
  bench.WatchIn(in);
  bench.SampleStates();
  bench.cmd->StartTimecodeThread();
  bench.StartClock(2);
  prepare();
  EXPECT_TRUE(bench.cmd->StartPrerollAndAutoEdit(in, out, preroll));
  EXPECT_TRUE(bench.SawState(endState)) << "never reached state " << endState;
  for (int i = 0; i < 20000 && bench.cmd->AutoEditRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bench.cmd->CheckPrerollAndAutoEdit(&run.finalState, &run.startFieldCount);
  run.states = bench.States();
  run.inFieldCount = bench.InFieldCount();
  return run;
}

TEST(AutoEdit, StartFieldCountIsWhereTheDeckPassesIn) {
  struct Case {
    int rate;
    unsigned mode;
    int startFrames;  // from AUTO EDIT to play
    int latencyUs;    // reply delay
  };
  const Case cases[] = {
      {25, VID_FMT_576I_5000, 2, 0},   {25, VID_FMT_1080I_5000, 7, 300}, {30, VID_FMT_486I_5994, 3, 200},
      {50, VID_FMT_720P_5000, 5, 300}, {60, VID_FMT_720P_6000, 4, 0},    {60, VID_FMT_1080P_6000, 9, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rate " << c.rate << " start " << c.startFrames << " latency " << c.latencyUs);
    DeckBenchConfig config;
    config.rate = c.rate;
    config.videoMode = c.mode;
    config.deck.autoEditStartFrames = c.startFrames;
    config.deck.latencyMicroseconds = c.latencyUs;
    DeckBench bench(config);
    ASSERT_EQ(bench.cmd->Rate(), c.rate);
    const DWORD in = DWORD(c.rate) * 40, out = in + 2 * DWORD(c.rate), preroll = 2 * DWORD(c.rate);
    const EditRun run = RunEdit(bench, in, out, preroll, [] {});
    EXPECT_EQ(run.finalState, 5);
    EXPECT_EQ(run.states, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_NE(run.inFieldCount, 0u);
    EXPECT_EQ(run.startFieldCount, run.inFieldCount);
    EXPECT_EQ(bench.Vtr().CountOf(kPreroll1, kPreroll2), 1u);
    EXPECT_FALSE(bench.Vtr().InPointSet());
    EXPECT_FALSE(bench.Vtr().OutPointSet());
  }
}

TEST(AutoEdit, DeckNearThePrerollPointIsSteppedNotPrerolled) {
  DeckBench bench({});
  const DWORD in = 1000, preroll = 50;
  const EditRun run = RunEdit(bench, in, in + 40, preroll, [&] { bench.Vtr().Park(in - preroll + 5); });
  EXPECT_EQ(bench.Vtr().CountOf(kPreroll1, kPreroll2), 0u);
  EXPECT_EQ(run.finalState, 5);
  ASSERT_GE(run.states.size(), 2u);
  EXPECT_EQ(run.states[1], 1);
  EXPECT_EQ(run.startFieldCount, run.inFieldCount);
}

// A deck near the preroll point is stepped onto it a frame at a time from
// either side until it reports the point: at 25 frames a second it stands
// on it, at 60, whose timecode counts frame pairs, on the point's pair. AUTO
// EDIT is refused, so the deck stays where the steps left it. Counting two
// frames a step, the steps stopped half way (four frames short from nine
// away), and each step back waited out a hundred readings for a second move.
TEST(AutoEdit, StepsLandOnThePrerollPoint) {
  constexpr uint8_t kJogReverse1 = 0x21, kJogReverse2 = 0x21;
  struct Case {
    int rate;
    unsigned mode;
    int away;  // frames from the preroll point, after it when positive
  } cases[] = {{25, VID_FMT_576I_5000, 1},  {25, VID_FMT_576I_5000, 4},  {25, VID_FMT_576I_5000, 9},
               {25, VID_FMT_576I_5000, -1}, {25, VID_FMT_576I_5000, -6}, {60, VID_FMT_720P_6000, 7},
               {60, VID_FMT_720P_6000, -8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rate " << c.rate << ", " << c.away << " frames from the preroll point");
    DeckBenchConfig config;
    config.rate = c.rate;
    config.videoMode = c.mode;
    DeckBench bench(config);
    ASSERT_EQ(bench.cmd->Rate(), c.rate);
    const DWORD in = DWORD(c.rate) * 40, preroll = 2 * DWORD(c.rate), pp = in - preroll;
    const EditRun run = RunEdit(
        bench, in, in + 2 * DWORD(c.rate), preroll,
        [&] {
          bench.Vtr().Park(uint32_t(int64_t(pp) + c.away));
          tarnhw::VtrFault nak;
          nak.cmd1 = kAutoEdit1;
          nak.cmd2 = kAutoEdit2;
          bench.Vtr().ArmFault(nak);
        },
        8);
    EXPECT_EQ(run.finalState, 8);
    EXPECT_EQ(bench.Vtr().CountOf(kPreroll1, kPreroll2), 0u);
    const tarnhw::VtrTape counting(c.rate, false, 1);
    const uint32_t at = bench.Vtr().Position();
    EXPECT_EQ(counting.TimecodeAt(at), counting.TimecodeAt(pp)) << "the deck stands at " << int64_t(at) - pp;
    if (c.away > 0) {
      EXPECT_EQ(bench.Vtr().CountOf(kJogReverse1, kJogReverse2), pp + DWORD(c.away) - at)
          << "a reverse jog for each frame back";
    }
  }
}

// Ten frames or more from the preroll point the deck is prerolled, nearer it
// is stepped, at every rate (the rule once followed the 30-frame tolerance of
// the high rates, so a deck 16 frames away at 60 was never prerolled).
TEST(AutoEdit, PrerollFromTenFramesAwayAtEveryRate) {
  struct Rate {
    int rate;
    unsigned mode;
  } rates[] = {
      {25, VID_FMT_576I_5000}, {30, VID_FMT_486I_5994}, {50, VID_FMT_720P_5000}, {60, VID_FMT_720P_6000}};
  struct Distance {
    DWORD frames;
    size_t prerolls;
  } distances[] = {{9, 0}, {10, 1}, {16, 1}};
  for (const Rate& r : rates)
    for (const Distance& d : distances) {
      SCOPED_TRACE(::testing::Message() << "rate " << r.rate << ", " << d.frames << " frames away");
      DeckBenchConfig config;
      config.rate = r.rate;
      config.videoMode = r.mode;
      DeckBench bench(config);
      ASSERT_EQ(bench.cmd->Rate(), r.rate);
      const DWORD in = DWORD(r.rate) * 40, preroll = 2 * DWORD(r.rate);
      const EditRun run = RunEdit(bench, in, in + 2 * DWORD(r.rate), preroll,
                                  [&] { bench.Vtr().Park(in - preroll + d.frames); });
      EXPECT_EQ(bench.Vtr().CountOf(kPreroll1, kPreroll2), d.prerolls);
      EXPECT_EQ(run.finalState, 5);
      EXPECT_EQ(run.startFieldCount, run.inFieldCount);
    }
}

TEST(AutoEdit, FailuresPublishTheirState) {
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
    DeckBench bench({});
    const EditRun run = RunEdit(
        bench, 1000, 1040, 50,
        [&] {
          tarnhw::VtrFault nak;
          nak.cmd1 = c.cmd1;
          nak.cmd2 = c.cmd2;
          bench.Vtr().ArmFault(nak);
        },
        c.state);
    EXPECT_EQ(run.finalState, c.state);
    EXPECT_EQ(run.startFieldCount, 0u);
    EXPECT_NE(bench.Vtr().Mode(), tarnhw::VtrMode::AutoEdit);
  }
}

// The poll thread held up for more than ten frames while the deck records
// from IN to OUT (a busy host kept it off the processor, its sense of the
// deck waiting meanwhile): a frame with no new reading of the deck is the
// poll late, not the deck standing still. Counted as stalls, those frames
// ended the edit as failed after ten, with the deck recording on.
TEST(AutoEdit, APollHeldUpWhileTheDeckRecordsIsNoStall) {
  DeckBenchConfig config;
  config.rate = 30;
  config.videoMode = VID_FMT_486I_5994;
  DeckBench bench(config);
  const DWORD in = 1200, out = in + 60, preroll = 60;
  bench.SampleStates();
  bench.cmd->StartTimecodeThread();
  bench.HoldClockAtState(4);
  bench.StartClock(2);
  ASSERT_TRUE(bench.cmd->StartPrerollAndAutoEdit(in, out, preroll));
  ASSERT_TRUE(bench.SawState(4));
  {
    // The poll's next sense waits for the line while 25 frames go by, each
    // stepped as the edit's thread waits for it. (An edit that gave up
    // waits for the line to still the deck instead.)
    std::lock_guard<std::mutex> line(bench.cmd->Link().CommandMutex());
    for (int i = 0; i < 25 && bench.Bench().WaitUntilWaiting(1, 2000); ++i) bench.StepFrame();
  }
  bench.ResumeClock();
  for (int i = 0; i < 20000 && bench.cmd->AutoEditRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int state = -1;
  bench.cmd->CheckPrerollAndAutoEdit(&state, nullptr);
  EXPECT_EQ(state, 5) << "the deck stands at " << bench.Vtr().Position() << " for OUT " << out;
  EXPECT_GE(bench.Vtr().Position(), out);
}

TEST(AutoEdit, RefusedWhenInIsNotBeforeOut) {
  DeckBench bench({});
  EXPECT_FALSE(bench.cmd->StartPrerollAndAutoEdit(500, 500, 50));
  EXPECT_FALSE(bench.cmd->StartPrerollAndAutoEdit(600, 500, 50));
  EXPECT_FALSE(bench.cmd->AutoEditRunning());
  EXPECT_EQ(bench.Vtr().MessagesReceived(), 1u) << "only the drop-frame sense of the rate";
}

TEST(AutoEdit, StopWhileWaitingForPlay) {
  DeckBenchConfig config;
  config.deck.autoEditStartFrames = 1000000;  // the deck never plays
  DeckBench bench(config);
  bench.SampleStates();
  bench.cmd->StartTimecodeThread();
  bench.StartClock(2);
  // The handle waits a bounded number of frames for play: the clock stands
  // still from the first sight of the wait until the stop, so that however
  // late the test thread gets there the wait has not run out by itself.
  bench.HoldClockAtState(2);
  ASSERT_TRUE(bench.cmd->StartPrerollAndAutoEdit(1000, 1040, 50));
  ASSERT_TRUE(bench.SawState(2));
  bench.ResumeClock();
  EXPECT_TRUE(bench.cmd->StopPrerollAndAutoEdit());
  int state = -1;
  bench.cmd->CheckPrerollAndAutoEdit(&state, nullptr);
  EXPECT_EQ(state, 0);
  EXPECT_FALSE(bench.cmd->AutoEditRunning());
  uint8_t status[16];
  bench.Vtr().StatusBytes(status);
  EXPECT_TRUE(status[2] & 0x02) << "deck not stilled: " << tarnhw::VtrModeName(bench.Vtr().Mode());
  EXPECT_GE(bench.Vtr().CountOf(kAutoModeOff1, kAutoModeOff2), 1u);
  EXPECT_FALSE(bench.Vtr().InPointSet());
  EXPECT_FALSE(bench.Vtr().OutPointSet());
}

// ---------------------------------------------------------------------------
// Destruction

TEST(SonyCommandDestroy, NoThreadOutlivesTheHandle) {
  enum class Doing { Idle, Polling, Prerolling, AutoEditing };
  // A sanitizer runtime starts a helper thread of its own at the first thread
  // creation: let that happen before counting.
  std::thread([] {}).join();
  for (Doing doing : {Doing::Idle, Doing::Polling, Doing::Prerolling, Doing::AutoEditing}) {
    SCOPED_TRACE(int(doing));
    const size_t before = ThreadsOfProcess();
    {
      DeckBenchConfig config;
      config.deck.autoEditStartFrames = 1000000;
      DeckBench bench(config);
      bench.StartClock(1);
      switch (doing) {
        case Doing::Idle:
          break;
        case Doing::Polling:
          bench.cmd->StartTimecodeThread();
          break;
        case Doing::Prerolling:
          ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(1, 0, 0, 0), nullptr));
          ASSERT_TRUE(bench.cmd->PrerollAndPlayRunning());
          break;
        case Doing::AutoEditing:
          bench.cmd->StartTimecodeThread();
          ASSERT_TRUE(bench.cmd->StartPrerollAndAutoEdit(1000, 1040, 50));
          break;
      }
      bench.DestroyHandle();
    }
    EXPECT_EQ(ThreadsOfProcess(), before);
  }
}

}  // namespace
