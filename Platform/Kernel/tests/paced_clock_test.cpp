// The paced clock in lockstep and the host threads that keep its pace.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <thread>

#include "kernel_fixture.h"
#include "tarn/clock.h"
#include "tarn/overlapped.h"
#include "tarn/paced_clock.h"

namespace {

constexpr int64_t kMs = 1'000'000;

// A host thread that keeps pace does the work a signal or a time-out gave it
// at the point of the timeline where it came, however late the host runs it:
// here each thread, once woken, is kept off its work for 40 ms of real time
// (40 steps of the clock), and still finds the clock where it was woken.
class PacedHostThreads : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    clock_.Start();
    clock_.Lockstep(true);
  }
  void TearDown() override {
    clock_.Stop();
    KernelTest::TearDown();
  }
  tarn::kernel::PacedClock clock_;
};

void LateHost() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

TEST_F(PacedHostThreads, AThreadActsAtThePointItWasWokenHoweverLateItRuns) {
  struct Case {
    const char* what;
    // Runs on a thread that keeps pace; answers the time it was woken at and
    // the time it saw once it ran on.
    void (*run)(int64_t* woken, int64_t* seen);
  };
  const Case cases[] = {
      {"an event set by another thread that keeps pace",
       [](int64_t* woken, int64_t* seen) {
         HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
         HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         std::thread setter([&] {
           tarn::clock::KeepPace pace;
           tarn::clock::SleepUntil(tarn::clock::Now() + 30 * kMs);
           *woken = tarn::clock::Now();
           SetEvent(ready);
           WaitForSingleObject(done, INFINITE);
         });
         EXPECT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
         LateHost();
         *seen = tarn::clock::Now();
         SetEvent(done);
         setter.join();
         CloseHandle(ready);
         CloseHandle(done);
       }},
      {"an overlapped request completed by another thread that keeps pace",
       [](int64_t* woken, int64_t* seen) {
         OVERLAPPED request{};
         tarn::overlapped::MarkPending(&request);
         HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         std::thread completer([&] {
           tarn::clock::KeepPace pace;
           tarn::clock::SleepUntil(tarn::clock::Now() + 30 * kMs);
           *woken = tarn::clock::Now();
           tarn::overlapped::Complete(&request, 0, 0);
           WaitForSingleObject(done, INFINITE);
         });
         tarn::overlapped::WaitForCompletion(&request);
         LateHost();
         *seen = tarn::clock::Now();
         SetEvent(done);
         completer.join();
         CloseHandle(done);
       }},
      {"a wait that times out",
       [](int64_t* woken, int64_t* seen) {
         HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         *woken = tarn::clock::Now() + 20 * kMs;
         EXPECT_EQ(WaitForSingleObject(never, 20), DWORD(WAIT_TIMEOUT));
         LateHost();
         *seen = tarn::clock::Now();
         CloseHandle(never);
       }},
      {"a sleep",
       [](int64_t* woken, int64_t* seen) {
         *woken = tarn::clock::Now() + 20 * kMs;
         Sleep(20);
         LateHost();
         *seen = tarn::clock::Now();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t woken = 0, seen = 0;
    std::thread([&] {
      tarn::clock::KeepPace pace;
      c.run(&woken, &seen);
    }).join();
    // The clock moves a millisecond a step: the step that reached the point
    // is the one the thread acts in.
    EXPECT_GE(seen, woken);
    EXPECT_LT(seen, woken + kMs);
  }
  EXPECT_EQ(clock_.PaceLapses(), 0u);
  EXPECT_FALSE(tarn::clock::PacedWorkDue());
}

// A thread that keeps pace but blocks outside the layer's waits holds the
// clock only for the pace limit at a time: the clock goes on, and the lapse
// is counted.
TEST_F(PacedHostThreads, AThreadBlockedOutsideTheLayerIsALapseNotAHang) {
  clock_.PaceLimit(std::chrono::milliseconds(50));
  std::mutex outside;
  std::unique_lock held(outside);
  const int64_t from = tarn::clock::Now();
  std::thread blocked([&] {
    tarn::clock::KeepPace pace;
    std::lock_guard l(outside);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock_.PaceLapses() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  held.unlock();
  blocked.join();
  EXPECT_GE(clock_.PaceLapses(), 2u);
  EXPECT_GT(tarn::clock::Now(), from);
}

// Run ahead, the clock takes a step at once only while every other thread
// of the process waits: a thread that keeps a processor busy (or waits for
// one) holds it to real time's pace, and a sleep still ends on its own step.
// The clock keeps a steady pace, as the benches' does: a clock thread the
// host ran late does not make up the steps it lost in a burst.
class RunningAheadClock : public PacedHostThreads {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    clock_.KeepSteadyPace(true);
    clock_.RunAhead(true);
    clock_.Start();
    clock_.Lockstep(true);
  }
};

TEST_F(RunningAheadClock, KeepsRealTimesPaceWhileAThreadRuns) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread busy([&] {
    running = true;
    while (!stop.load()) {
    }
  });
  while (!running.load()) std::this_thread::yield();
  const auto realFrom = std::chrono::steady_clock::now();
  const int64_t from = tarn::clock::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t moved = tarn::clock::Now() - from;
  const int64_t real =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - realFrom).count();
  stop = true;
  busy.join();
  // The step under way when the thread began may have been taken at once.
  EXPECT_LE(moved, real + 2 * kMs);

  for (int sleep : {1, 20, 500}) {
    SCOPED_TRACE("a sleep of " + std::to_string(sleep) + " ms");
    int64_t woken = 0, seen = 0;
    std::thread([&] {
      tarn::clock::KeepPace pace;
      woken = tarn::clock::Now() + sleep * kMs;
      Sleep(DWORD(sleep));
      seen = tarn::clock::Now();
    }).join();
    EXPECT_GE(seen, woken);
    EXPECT_LT(seen, woken + kMs);
  }
  EXPECT_EQ(clock_.PaceLapses(), 0u);
}

// A thread that keeps pace and is on a processor or waiting for one (its
// work takes long, or a busy host has not run it yet) holds the clock past
// the pace limit with no lapse counted: it will come. Only one that stays
// so for many limits (a thread spinning) is let go as a lapse, and named in
// the clock's report.
TEST_F(PacedHostThreads, AThreadThatIsWorkingOrWaitingForAProcessorIsWaitedFor) {
  clock_.PaceLimit(std::chrono::milliseconds(50));
  struct Case {
    const char* what;
    std::chrono::milliseconds work;  // real time on the processor, out of the layer's waits
    bool lapse;
  };
  const Case cases[] = {
      {"six limits of work", std::chrono::milliseconds(300), false},
      {"a spin of thirty limits", std::chrono::milliseconds(1500), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = clock_.PaceLapses();
    int64_t from = 0, to = 0;
    std::thread([&] {
      tarn::clock::KeepPace pace;
      Sleep(1);  // due from here on
      from = tarn::clock::Now();
      const auto end = std::chrono::steady_clock::now() + c.work;
      while (std::chrono::steady_clock::now() < end) {
      }
      to = tarn::clock::Now();
    }).join();
    if (c.lapse) {
      EXPECT_GE(clock_.PaceLapses() - before, 1u);
      EXPECT_GT(to, from);
      EXPECT_NE(clock_.PaceLapseReports(before).find("out of the layer's waits, state R"), std::string::npos)
          << clock_.PaceLapseReports(before);
    } else {
      EXPECT_EQ(clock_.PaceLapses() - before, 0u) << clock_.PaceLapseReports(before);
      EXPECT_EQ(to, from) << "the clock waited for the work";
    }
  }
}

}  // namespace
