// The card clock on an in-memory card, in virtual time: the card's field
// count gives the time of the last interrupt, the layer's counter the time
// since; and the worker thread beneath it.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <atomic>
#include <thread>

#include "RefClock.h"

namespace {

constexpr int64_t kMs = tarn::clock::kNsPerMs;

class CardClock : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::clock::UseVirtual(1000 * kMs);
    bench.AddCard(25);
    bench.AddCard(25);
    installed = bench.Install();
    HRESULT hr = S_OK;
    clock = new CTFRefClock(nullptr, &hr, &LoomsetFactory4);
    clock->NonDelegatingAddRef();
  }
  void TearDown() override {
    bench.ReleaseWaiters();
    clock->NonDelegatingRelease();
    installed.reset();
    tarn::clock::UseReal();
  }
  // Steps the card `fields` fields, one interrupt at a time, each taken by
  // the clock's worker before the next.
  void StepInterrupts(unsigned fields) {
    for (unsigned i = 0; i < fields; ++i) {
      ASSERT_TRUE(bench.WaitUntilWaiting(1));
      bench.StepFields(1);
    }
    ASSERT_TRUE(bench.WaitUntilWaiting(1));
  }

  tarn::VirtualCardBench bench;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed;
  CTFRefClock* clock = nullptr;
};

TEST_F(CardClock, FieldTimePlusTimeSinceTheInterrupt) {
  EXPECT_EQ(clock->GetPrivateTime(), 0) << "no rate yet";
  clock->SetRate(0);
  ASSERT_EQ(clock->configure(1, VID_FMT_576I_5000, kOutputChannelA, 0), 0);
  EXPECT_EQ(clock->GetPrivateTime(), 0) << "rate 0 between the owner's two calls";
  clock->SetRate(25);
  StepInterrupts(50);
  ASSERT_EQ(bench.Card(1).FieldCount(0), 50u);
  tarn::clock::Advance(3'600'000);  // 3.6 ms after the interrupt
  EXPECT_EQ(clock->GetPrivateTime(), 10'040'000);

  clock->SetRate(30000.0 / 1001.0);
  // 50 fields at 29.97: 50 * 166,833.33 rounded; plus the same 4 ms.
  EXPECT_EQ(clock->GetPrivateTime(), 8'341'667 + 40'000);
  clock->SetRate(0);
  EXPECT_EQ(clock->GetPrivateTime(), 0);
}

TEST_F(CardClock, OneFieldAtNtscRate) {
  ASSERT_EQ(clock->configure(1, VID_FMT_486I_5994, kInputChannelA, 0), 0);
  clock->SetRate(30000.0 / 1001.0);
  StepInterrupts(1);
  EXPECT_EQ(clock->GetPrivateTime(), 166'833);
  // An input clock waits on input fields, in a wait it can cancel (an input
  // without a signal raises none).
  const auto waits = bench.Calls("tarn_wait_video_sync_async");
  ASSERT_FALSE(waits.empty());
  for (const auto& w : waits) EXPECT_EQ(w.args, (std::vector<int64_t>{UPD_FMT_FIELD, VIDEO_CHANNEL_INPUT_A}));
  EXPECT_TRUE(bench.Calls("wait_output_video_synch").empty());
}

TEST_F(CardClock, GetTimeFollowsTheCardAndAdvisesFireOnIt) {
  ASSERT_EQ(clock->configure(1, VID_FMT_576I_5000, kOutputChannelA, 0), 0);
  clock->SetRate(25);
  IReferenceClock* reference = nullptr;
  ASSERT_EQ(clock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&reference)),
            S_OK);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD_PTR cookie = 0;
  // Due at one second of card time: 50 fields at 25 frames per second.
  ASSERT_EQ(reference->AdviseTime(10'000'000, 0, HEVENT(event), &cookie), S_OK);
  REFERENCE_TIME last = 0;
  for (int field = 1; field <= 50; ++field) {
    StepInterrupts(1);
    REFERENCE_TIME now = 0;
    reference->GetTime(&now);
    EXPECT_GE(now, last) << "field " << field;
    last = now;
    if (field < 50) {
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "early at field " << field;
    }
  }
  EXPECT_EQ(last, 10'000'000);
  // The advise thread wakes on the interrupt; give it real time to set the event.
  bool fired = false;
  for (int i = 0; i < 2000 && !fired; ++i) {
    fired = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    if (!fired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(fired);
  reference->Release();
  CloseHandle(event);
}

TEST_F(CardClock, ReconfigureDetachesOnlyForAnotherCard) {
  ASSERT_EQ(clock->configure(1, VID_FMT_576I_5000, kOutputChannelB, 0), 0);
  auto selects = bench.Calls("SetCardProperty");
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[1].args, (std::vector<int64_t>{VIDEO_OUTPUT_CHANNEL, 1}));
  ASSERT_TRUE(bench.WaitUntilWaiting(1));
  bench.ClearCalls();

  // Stopping the worker needs its wait to end: the card keeps fielding.
  std::atomic<bool> done{false};
  std::thread fields([&] {
    while (!done) {
      if (bench.WaitUntilWaiting(1, 5)) bench.StepFields(1);
    }
  });
  EXPECT_EQ(clock->configure(1, VID_FMT_1080I_5000, kOutputChannelB, 0), 0);
  EXPECT_TRUE(bench.Calls("device_detach").empty());
  EXPECT_TRUE(bench.Calls("device_attach").empty());
  EXPECT_EQ(clock->configure(2, VID_FMT_1080I_5000, kOutputChannelB, 0), 0);
  ASSERT_EQ(bench.Calls("device_detach").size(), 1u);
  auto attaches = bench.Calls("device_attach");
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].args[0], 2);
  EXPECT_EQ(clock->attachedCard(), 2);

  EXPECT_EQ(clock->configure(0, 0, 0, 0), -1);
  EXPECT_EQ(clock->attachedCard(), 2) << "an invalid card changes nothing";
  EXPECT_TRUE(clock->hasThread());
  done = true;
  fields.join();
}

TEST(CardClockWithoutDevices, ConfigureAnswersMinusOne) {
  HRESULT hr = S_OK;
  auto* clock = new CTFRefClock(nullptr, &hr, nullptr);
  clock->NonDelegatingAddRef();
  EXPECT_EQ(clock->configure(1, 0, 0, 0), -1);
  EXPECT_FALSE(clock->hasThread());
  clock->NonDelegatingRelease();
}

// The worker base the clock runs on, in virtual time. Its work cycle waits
// for the stop request without a time limit, so the stopping thread's 10 ms
// polls are the only sleepers on the clock and each step the test makes is
// one poll. (A cycle that slept on the clock itself made a second sleeper:
// the test's step could go to the cycle instead of the poll, and once the
// stop flag was set nobody moved the clock again while the cycle slept and
// the stop's 10 s thread wait, virtual too, waited for it.)
class WaitingWorker : public ActiveWorker {
 public:
  ~WaitingWorker() override { stop(false); }
  bool isIdle() override {
    ++idleAsks;
    return idle.load();
  }
  void onThreadStart() override { ++starts; }
  void workCycle() override {
    ++cycles;
    waitForStop(INFINITE);
  }
  std::atomic<bool> idle{true};
  std::atomic<int> idleAsks{0};
  std::atomic<int> starts{0};
  std::atomic<int> cycles{0};
};

// Real time, bounded: until the condition holds.
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return condition();
}

class ActiveWorkerStop : public ::testing::Test {
 protected:
  void SetUp() override { tarn::clock::UseVirtual(1000 * kMs); }
  void TearDown() override { tarn::clock::UseReal(); }
};

TEST_F(ActiveWorkerStop, PollsIdleEveryTenMillisecondsThenWakesTheWaitingCycle) {
  WaitingWorker worker;
  worker.idle = false;
  worker.start();
  ASSERT_TRUE(Eventually([&] { return worker.cycles.load() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker.stop(true);
    stopped = true;
  });
  for (int polls = 1; polls <= 3; ++polls) {
    ASSERT_TRUE(Eventually([&] { return worker.idleAsks.load() == polls; }));
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(9 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(worker.idleAsks.load(), polls) << "no poll before 10 ms";
    tarn::clock::Advance(1 * kMs);
  }
  ASSERT_TRUE(Eventually([&] { return worker.idleAsks.load() == 4; }));
  EXPECT_FALSE(worker.stopRequested()) << "the flag waits for an idle answer";
  worker.idle = true;
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(10 * kMs);
  // The stop request wakes the cycle at once; no more time passes.
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(worker.idleAsks.load(), 5);
  EXPECT_EQ(worker.cycles.load(), 1);
  EXPECT_TRUE(worker.finished());
  EXPECT_FALSE(worker.hasThread());
}

TEST_F(ActiveWorkerStop, ASuspendedStartRunsNothingUntilResumedAndStillStops) {
  WaitingWorker worker;
  worker.startSuspended();
  ASSERT_TRUE(worker.hasThread());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(worker.starts.load(), 0);
  worker.resume();
  ASSERT_TRUE(Eventually([&] { return worker.cycles.load() == 1; }));
  EXPECT_EQ(worker.starts.load(), 1);
  worker.stop(false);
  EXPECT_EQ(worker.idleAsks.load(), 0) << "no idle wait asked";
  EXPECT_FALSE(worker.hasThread());

  // Stopped while still suspended: resumed so that it can end; the idle
  // answer is true at once, so no time passes.
  worker.startSuspended();
  worker.stop(true);
  EXPECT_FALSE(worker.hasThread());
  EXPECT_LE(worker.idleAsks.load(), 1);
  worker.stop(true);  // no thread: nothing
  EXPECT_LE(worker.idleAsks.load(), 1);
}

}  // namespace
