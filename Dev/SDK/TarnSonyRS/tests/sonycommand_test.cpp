// The deck-control handle on the caller's thread and its timecode poll thread,
// against the simulated deck on a stepped card clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "deck_bench.h"

namespace {

constexpr uint8_t kCurrentTimeSense1 = 0x61, kCurrentTimeSense2 = 0x0C;

// Starts the deck playing from a position, with the poll thread stopped.
void PlayFrom(DeckBench& bench, uint32_t position) {
  bench.Vtr().Park(position);
  ASSERT_TRUE(bench.cmd->Send(NinePinCommand::Play));
}

// Steps n frames, each once the poll thread waits on the card.
void PollFrames(DeckBench& bench, int frames) {
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
    bench.StepFrame();
  }
  ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
}

TEST(SonyCommandTimecode, OnDemandReadsTheDeckPolledReadsTheCache) {
  DeckBench bench({});
  CSonyCommand& cmd = *bench.cmd;
  PlayFrom(bench, 250);
  bench.StepUntil([] { return false; }, 3);

  // Without the poll thread every reading is a sense of its own, field count 0.
  const uint32_t before = bench.Vtr().CountOf(kCurrentTimeSense1, kCurrentTimeSense2);
  DWORD frame = 0, word = 0, count = 99;
  char text[16] = {};
  ASSERT_TRUE(cmd.GetTimecode(&frame, &word, text, &count));
  ASSERT_TRUE(cmd.GetTimecode(&frame, &word, text, &count));
  EXPECT_EQ(bench.Vtr().CountOf(kCurrentTimeSense1, kCurrentTimeSense2), before + 2);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(frame, bench.Vtr().Position());
  EXPECT_STREQ(text, "00;00;10;03");
  DWORD mapped = 7;
  EXPECT_FALSE(cmd.GetTimecodeByFieldCount(bench.FieldCount(), &mapped));
  EXPECT_EQ(mapped, 0u);

  // Polled: the caller's reading costs no exchange and carries the field count
  // at which the poll thread read it; the map gives the same frame.
  cmd.StartTimecodeThread();
  PollFrames(bench, 4);
  const uint32_t polled = bench.Vtr().CountOf(kCurrentTimeSense1, kCurrentTimeSense2);
  ASSERT_TRUE(cmd.GetTimecode(&frame, &word, text, &count));
  EXPECT_EQ(bench.Vtr().CountOf(kCurrentTimeSense1, kCurrentTimeSense2), polled);
  EXPECT_EQ(count, bench.FieldCount());
  EXPECT_EQ(frame, bench.Vtr().Position());
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(count, &mapped));
  EXPECT_EQ(mapped, frame);
  // Stopped: the map is not consulted even though it holds the entry.
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
  EXPECT_FALSE(cmd.GetTimecodeByFieldCount(count, &mapped));
}

TEST(SonyCommandTimecode, SkippedCardFrameStillGetsAMapEntry) {
  DeckBench bench({});
  CSonyCommand& cmd = *bench.cmd;
  PlayFrom(bench, 100);
  cmd.StartTimecodeThread();
  PollFrames(bench, 3);
  const DWORD l0 = bench.FieldCount();
  {
    // The poll thread wakes at l0 + 2 and is held at its sense while two more
    // frames of syncs go by unread.
    std::lock_guard<std::mutex> wire(cmd.Link().CommandMutex());
    bench.StepFrame();
    bench.StepFrame();
    bench.StepFrame();
  }
  PollFrames(bench, 0);
  DWORD atRead = 0, skipped = 0, next = 0;
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(l0 + 2, &atRead));
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(l0 + 4, &skipped)) << "no entry for the skipped frame";
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(l0 + 6, &next));
  EXPECT_EQ(skipped, atRead + 1);
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
}

TEST(SonyCommandTimecode, MapKeepsTheNineteenNewestFieldCounts) {
  DeckBench bench({});
  CSonyCommand& cmd = *bench.cmd;
  PlayFrom(bench, 10);
  cmd.StartTimecodeThread();
  PollFrames(bench, 1);
  const DWORD first = bench.FieldCount();
  DWORD frame = 0;
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(first, &frame));
  for (int i = 0; i < 30; ++i) {
    PollFrames(bench, 1);
    ASSERT_LE(cmd.MapSize(), CSonyCommand::kMapLimit);
  }
  EXPECT_EQ(cmd.MapSize(), CSonyCommand::kMapLimit);
  EXPECT_FALSE(cmd.GetTimecodeByFieldCount(first, &frame)) << "the oldest entries go first";
  const DWORD last = bench.FieldCount();
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(last, &frame));
  EXPECT_TRUE(cmd.GetTimecodeByFieldCount(last - 2 * (CSonyCommand::kMapLimit - 1), &frame));
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
}

// With the map off the poll files nothing but still asks the deck once a
// frame, waiting on the card between (it never asks back to back); turned on
// again, it files the frames the deck played meanwhile, each its own frame.
TEST(SonyCommandTimecode, WithTheMapOffThePollStillAsksOnceAFrame) {
  DeckBench bench({});
  CSonyCommand& cmd = *bench.cmd;
  PlayFrom(bench, 100);
  cmd.StartTimecodeThread();
  PollFrames(bench, 3);
  cmd.SetMapOn(false);
  PollFrames(bench, 1);
  const DWORD off = bench.FieldCount();
  const uint32_t senses = bench.Vtr().CountOf(kCurrentTimeSense1, kCurrentTimeSense2);
  PollFrames(bench, 5);
  EXPECT_EQ(bench.Vtr().CountOf(kCurrentTimeSense1, kCurrentTimeSense2), senses + 5) << "one sense a frame";
  DWORD frame = 0;
  EXPECT_FALSE(cmd.GetTimecodeByFieldCount(off + 2, &frame)) << "nothing filed with the map off";
  cmd.SetMapOn(true);
  PollFrames(bench, 1);
  DWORD first = 0;
  ASSERT_TRUE(cmd.GetTimecodeByFieldCount(off + 2, &first));
  for (DWORD k = 1; k <= 5; ++k) {
    ASSERT_TRUE(cmd.GetTimecodeByFieldCount(off + 2 + 2 * k, &frame)) << k;
    EXPECT_EQ(frame, first + k) << k;
  }
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
}

// Where a card frame starts during the poll thread's exchange with the deck.
enum class Straddle {
  SecondField,   // the frame's second field begins after the deck answered
  BeforeAnswer,  // the deck answered, then the next frame began
  AtAnswer,      // the deck moved and answered as the next frame began
  AfterAnswer,   // the next frame began, then the deck answered
  // The deck answered, two more frames began before the poll came round
  // again, and then the deck stopped answering time senses (SetSilent).
  TwoFramesThenSilent,
};

// The deck wired to the handle; the next current-time exchange armed with a
// Straddle steps the card clock inside it, on the poll thread. Every step
// notes the deck frame that each card frame begins with.
class StraddlingDeck : public CComAdaptor {
 public:
  explicit StraddlingDeck(DeckBench& bench) : m_bench(bench) {}
  bool Open(int, const char*, int) override { return true; }
  void Close() override {}
  bool ReadReserved(BYTE*, DWORD*) override { return false; }
  bool Write(const BYTE* bytes, DWORD count) override {
    const bool timeSense = count >= 2 && bytes[0] == kCurrentTimeSense1 && bytes[1] == kCurrentTimeSense2;
    if (timeSense && m_silent.load()) return true;  // no answer comes
    const int armed = timeSense ? m_armed.exchange(-1) : -1;
    // An armed exchange moves the deck and the clock as one step.
    std::lock_guard<std::recursive_mutex> step(m_stepLock);
    switch (armed) {
      case int(Straddle::SecondField):
        m_bench.Vtr().Receive(bytes, count);
        Step(1, false);
        break;
      case int(Straddle::BeforeAnswer):
        m_bench.Vtr().Receive(bytes, count);
        Step(2, true);
        break;
      case int(Straddle::AtAnswer):
        m_bench.Vtr().OnVideoFrame();
        m_bench.Vtr().Receive(bytes, count);
        Step(2, false);
        break;
      case int(Straddle::AfterAnswer):
        Step(2, true);
        m_bench.Vtr().Receive(bytes, count);
        break;
      case int(Straddle::TwoFramesThenSilent):
        m_bench.Vtr().Receive(bytes, count);
        Step(2, true);
        Step(2, true);
        m_silent.store(true);
        break;
      default:
        m_bench.Vtr().Receive(bytes, count);
    }
    return true;
  }
  bool Read(BYTE* buffer, DWORD* count) override {
    const DWORD wanted = *count;
    *count = DWORD(m_bench.Vtr().Transmit(buffer, wanted));
    return *count == wanted;
  }
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD) override {
    *length = DWORD(m_bench.Vtr().Transmit(buffer, capacity));
    return *length != 0;
  }

  void Arm(Straddle straddle) { m_armed.store(int(straddle)); }
  void SetSilent(bool silent) { m_silent.store(silent); }
  // One card frame (or what is left of it after a second field began).
  void StepFrame() {
    const bool secondField = m_bench.FieldCount() & 1;
    Step(secondField ? 1 : 2, true);
  }
  // The deck frame each card frame began with, by its first field's count.
  std::map<DWORD, DWORD> Pictures() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pictures;
  }

 private:
  // The test thread and the poll thread (inside an armed exchange) both
  // step: one step's deck move, fields and note are taken whole, or the
  // other thread could move the deck between this step's fields and its
  // note, and the next frame's picture be noted here.
  void Step(unsigned fields, bool deckMoves) {
    std::lock_guard<std::recursive_mutex> step(m_stepLock);
    if (deckMoves) m_bench.Vtr().OnVideoFrame();
    m_bench.Bench().StepFields(fields);
    const DWORD count = m_bench.FieldCount();
    std::lock_guard<std::mutex> lock(m_lock);
    if (!(count & 1)) m_pictures[count] = m_bench.Vtr().Position();
  }

  DeckBench& m_bench;
  std::atomic<int> m_armed{-1};
  std::atomic<bool> m_silent{false};
  std::recursive_mutex m_stepLock;
  std::mutex m_lock;
  std::map<DWORD, DWORD> m_pictures;
};

// A card frame that starts while the deck answers does not move the answer
// to the wrong picture: each field count in the map names the deck frame the
// picture captured there began with, at every rate, whether the deck's
// answer came before, at or after the frame start, with or without an
// earlier reading to place it against.
TEST(SonyCommandTimecode, ReadingsAreFiledUnderThePictureTheyBelongTo) {
  struct Rate {
    int rate;
    bool dropFrame;
    unsigned mode;
  } rates[] = {{25, false, VID_FMT_576I_5000},
               {30, true, VID_FMT_486I_5994},
               {50, false, VID_FMT_720P_5000},
               {60, true, VID_FMT_720P_5994}};
  const Straddle straddles[] = {Straddle::SecondField, Straddle::BeforeAnswer, Straddle::AtAnswer,
                                Straddle::AfterAnswer};
  for (const Rate& r : rates)
    for (Straddle straddle : straddles)
      for (bool firstReading : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "rate " << r.rate << " straddle " << int(straddle)
                                          << (firstReading ? " on the first reading" : ""));
        DeckBenchConfig config;
        config.rate = r.rate;
        config.videoMode = r.mode;
        config.deck.dropFrame = r.dropFrame;
        DeckBench bench(config);
        auto* deck = new StraddlingDeck(bench);
        CSonyCommand& cmd = *bench.cmd;
        cmd.Install(deck, new CardSync(1));
        ASSERT_TRUE(cmd.GetFrameRateDFMode(nullptr, nullptr));
        ASSERT_EQ(cmd.Rate(), r.rate);
        PlayFrom(bench, 1000);
        auto poll = [&](int frames) {
          for (int i = 0; i < frames; ++i) {
            ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
            deck->StepFrame();
          }
          ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
        };
        cmd.StartTimecodeThread();
        if (!firstReading) poll(3);
        // The poll thread wakes at the next frame start and talks to the deck.
        const DWORD straddled = bench.FieldCount() + 2;
        deck->Arm(straddle);
        poll(1);
        poll(3);
        // At 50 and 60 a timecode names a pair of frames, the first even.
        std::map<DWORD, DWORD> pictures = deck->Pictures();
        if (r.rate > 30)
          for (auto& [count, picture] : pictures) picture &= ~DWORD(1);
        DWORD frame = 0;
        for (DWORD k = straddled + 2; k <= bench.FieldCount(); k += 2) {
          ASSERT_TRUE(cmd.GetTimecodeByFieldCount(k, &frame)) << "no entry at " << k;
          ASSERT_TRUE(pictures.count(k));
          EXPECT_EQ(frame, pictures.at(k)) << "field count " << k;
        }
        if (!firstReading || straddle == Straddle::SecondField) {
          ASSERT_TRUE(cmd.GetTimecodeByFieldCount(straddled, &frame)) << "no entry where it straddled";
          EXPECT_EQ(frame, pictures.at(straddled));
        }
        bench.WithClock([&] { cmd.StopTimecodeThread(); });
      }
}

// A reply lost while the poll came round late (two frames after its last
// reading) is bridged for the frame the poll woke at, not for the one after
// the last reading: a playing deck moved a frame each card frame, and the
// field counts between keep the pictures they began with.
TEST(SonyCommandTimecode, ABridgedReadingCountsTheFramesSinceTheLastOne) {
  DeckBenchConfig config;
  config.rate = 25;
  config.videoMode = VID_FMT_576I_5000;
  DeckBench bench(config);
  auto* deck = new StraddlingDeck(bench);
  CSonyCommand& cmd = *bench.cmd;
  cmd.Install(deck, new CardSync(1));
  ASSERT_TRUE(cmd.GetFrameRateDFMode(nullptr, nullptr));
  PlayFrom(bench, 1000);
  auto poll = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
      deck->StepFrame();
    }
    ASSERT_TRUE(bench.Bench().WaitUntilWaiting(1));
  };
  cmd.StartTimecodeThread();
  poll(3);
  const DWORD read = bench.FieldCount() + 2;  // the reading before the two frames
  deck->Arm(Straddle::TwoFramesThenSilent);
  poll(1);
  deck->SetSilent(false);
  poll(2);
  const std::map<DWORD, DWORD> pictures = deck->Pictures();
  DWORD frame = 0;
  for (DWORD k = read; k <= read + 4; k += 2) {
    ASSERT_TRUE(cmd.GetTimecodeByFieldCount(k, &frame)) << "no entry at " << k;
    EXPECT_EQ(frame, pictures.at(k)) << "field count " << k;
  }
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
}

TEST(SonyCommandTimecode, TargetEventFiresAtItsFrame) {
  DeckBench bench({});
  CSonyCommand& cmd = *bench.cmd;
  PlayFrom(bench, 40);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(cmd.SetTimecodeEvent(first, 48));
  EXPECT_FALSE(cmd.SetTimecodeEvent(second, 50)) << "another event is pending";
  EXPECT_TRUE(cmd.SetTimecodeEvent(first, 47)) << "the same event moves its frame";
  cmd.StartTimecodeThread();
  PollFrames(bench, 4);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  PollFrames(bench, 4);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(cmd.SetTimecodeEvent(second, 500)) << "the fired event is forgotten";
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
  CloseHandle(first);
  CloseHandle(second);
}

// A status found on the last of the hundred passes is found.
TEST(SonyCommandStatus, WaitForStatusCountsItsLastPass) {
  struct Case {
    int failedSenses;
    bool found;
  };
  for (const Case& c : {Case{0, true}, Case{99, true}, Case{100, false}}) {
    DeckBench bench({});
    bench.StartClock(1);
    ASSERT_TRUE(bench.cmd->Send(NinePinCommand::Stop));
    tarnhw::VtrFault nak;
    nak.count = c.failedSenses;
    nak.cmd1 = 0x61;
    nak.cmd2 = 0x20;
    bench.Vtr().ArmFault(nak);
    EXPECT_EQ(bench.cmd->WaitForStatus(kStatusStop), c.found) << c.failedSenses << " failed senses";
    bench.DestroyHandle();
  }
}

// While polling, a status read costs no exchange only when the poll thread's
// last status sense got an answer; after a refused one the reader asks the
// deck itself, so a deck that moved on is not reported where it was.
TEST(SonyCommandStatus, PolledStatusIsServedOnlyWhileThePollGetsIt) {
  constexpr uint8_t kStatusSense1 = 0x61, kStatusSense2 = 0x20;
  DeckBench bench({});
  CSonyCommand& cmd = *bench.cmd;
  bench.Vtr().Park(250);
  ASSERT_TRUE(cmd.Send(NinePinCommand::Stop));
  cmd.StartTimecodeThread();
  PollFrames(bench, 1);  // the first pass polls the status
  const auto senses = [&] { return bench.Vtr().CountOf(kStatusSense1, kStatusSense2); };
  NinePinStatus status;
  uint32_t before = senses();
  ASSERT_TRUE(cmd.GetVTRStatus(&status));
  EXPECT_TRUE(status.word & kStatusStop);
  EXPECT_EQ(senses(), before) << "served from the poll";

  // The deck plays; its next two status answers are refused: the poll's
  // (the sixth pass) and then the reader's own.
  tarnhw::VtrFault nak;
  nak.count = 2;
  nak.cmd1 = kStatusSense1;
  nak.cmd2 = kStatusSense2;
  bench.Vtr().ArmFault(nak);
  ASSERT_TRUE(cmd.Send(NinePinCommand::Play));
  PollFrames(bench, 5);
  status = {};
  EXPECT_FALSE(cmd.GetVTRStatus(&status)) << "the stopped status is not served again";
  before = senses();
  ASSERT_TRUE(cmd.GetVTRStatus(&status));
  EXPECT_EQ(senses(), before + 1) << "asked the deck";
  EXPECT_TRUE(status.word & kStatusPlay);
  EXPECT_FALSE(status.word & kStatusStop);

  // Once the poll gets the status again it is served from the poll.
  PollFrames(bench, 5);
  before = senses();
  ASSERT_TRUE(cmd.GetVTRStatus(&status));
  EXPECT_EQ(senses(), before);
  EXPECT_TRUE(status.word & kStatusPlay);
  bench.WithClock([&] { cmd.StopTimecodeThread(); });
}

// A card whose syncs stop (its channel's engine stopped or set up anew) never
// answers the poll thread's wait: stopping the thread, and the switch to
// export mode that restarts it, end that wait instead of waiting for ever.
TEST(SonyCommandTimecode, StopEndsAWaitForASyncThatNeverComes) {
  struct Case {
    const char* what;
    bool exportSwitch;  // stopped by SetExportMode rather than by a plain stop
  };
  for (const Case& c : {Case{"StopTimecodeThread", false}, Case{"SetExportMode", true}}) {
    SCOPED_TRACE(c.what);
    DeckBench bench({});
    CSonyCommand& cmd = *bench.cmd;
    PlayFrom(bench, 100);
    cmd.StartTimecodeThread();
    PollFrames(bench, 2);  // the thread now waits; the clock is not stepped again
    auto stop = std::async(std::launch::async, [&] {
      if (c.exportSwitch) {
        cmd.SetExportMode(true);
        cmd.StopTimecodeThread();
      } else {
        cmd.StopTimecodeThread();
      }
    });
    const bool ended = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A stop that hangs is freed by the clock so that the case can fail cleanly.
    if (!ended) bench.WithClock([&] { stop.wait(); });
    EXPECT_TRUE(ended) << "the stop waited for a sync that never came";
    EXPECT_FALSE(cmd.Polling());
    // The record is free again: the next poll waits and reads as before.
    cmd.StartTimecodeThread();
    PollFrames(bench, 2);
    DWORD frame = 0, word = 0, count = 0;
    ASSERT_TRUE(cmd.GetTimecode(&frame, &word, nullptr, &count));
    EXPECT_EQ(count, bench.FieldCount());
    bench.WithClock([&] { cmd.StopTimecodeThread(); });
  }
}

TEST(SonyCommandPresets, NoPresetGoesOutWithoutARate) {
  // No card timing: the rate cannot be read, so nothing is sent.
  {
    tarnhw::VtrModel vtr;
    auto* adaptor = new BenchDeckAdaptor(vtr);
    CSonyCommand cmd(adaptor);
    cmd.Install(adaptor, nullptr);
    cmd.Link().SetReplyPause(0);
    ASSERT_EQ(cmd.Rate(), CSonyCommand::kRateUnknown);
    EXPECT_FALSE(cmd.GetFrameRateDFMode(nullptr, nullptr));
    EXPECT_FALSE(cmd.PresetInPoint(250));
    EXPECT_FALSE(cmd.PresetPreroll(125));
    EXPECT_EQ(vtr.MessagesReceived(), 0u);
  }
  // With the card: the rate is read first and the preset lands where asked.
  DeckBench bench({});
  bench.StartClock(1);
  bench.cmd->SetRate(CSonyCommand::kRateUnknown, 1);
  EXPECT_TRUE(bench.cmd->PresetInPoint(260));
  EXPECT_EQ(bench.cmd->Rate(), 25);
  EXPECT_TRUE(bench.Vtr().InPointSet());
  EXPECT_EQ(bench.Vtr().InPoint(), 260u);
  bench.DestroyHandle();
}

TEST(SonyCommandExportMode, TurningItOffClearsTheEditPreset) {
  DeckBench bench({});
  bench.StartClock(1);
  ASSERT_TRUE(bench.cmd->PresetEdit(0x50, 0x03));
  ASSERT_EQ(bench.Vtr().EditPreset(0), 0x50);
  EXPECT_TRUE(bench.cmd->SetExportMode(true));
  EXPECT_TRUE(bench.cmd->Sync()->ExportMode());
  EXPECT_EQ(bench.Vtr().EditPreset(0), 0x50);
  EXPECT_TRUE(bench.cmd->SetExportMode(false));
  EXPECT_EQ(bench.Vtr().EditPreset(0), 0x00);
  EXPECT_EQ(bench.Vtr().EditPreset(1), 0x00);
  bench.DestroyHandle();
}

// Each step moves the deck one frame and ends within a few card frames of
// its start, with the deck asked on demand or read by the poll thread. A
// step back once read the deck's frame only after the deck had reported the
// reverse jog, by when it had moved: it waited out a hundred readings for a
// second move.
TEST(SonyCommandSteps, ForwardAndBackOneFrame) {
  struct Step {
    bool forward;
    uint32_t lands;
  } steps[] = {{true, 301}, {false, 300}, {false, 299}, {true, 300}};
  for (bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polling" : "asking the deck");
    DeckBench bench({});
    bench.Vtr().Park(300);
    if (polling) bench.cmd->StartTimecodeThread();
    bench.StartClock(polling ? 2 : 1);
    for (const Step& s : steps) {
      const DWORD before = bench.FieldCount();
      ASSERT_TRUE(s.forward ? bench.cmd->StepForward() : bench.cmd->StepRewind());
      EXPECT_EQ(bench.Vtr().Position(), s.lands);
      EXPECT_LE((bench.FieldCount() - before) / 2, 25u) << "card frames of the step to " << s.lands;
    }
    bench.DestroyHandle();
  }
}

}  // namespace
