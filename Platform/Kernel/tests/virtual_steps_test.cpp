// The tests' steps of the virtual clock (testing/virtual_steps.h) and the
// threads whose work they wait for: a thread that works on the host's time
// is waited for before the clock moves on.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"
#include "tarn/clock.h"
#include "testing/virtual_steps.h"

namespace {

class VirtualSteps : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tarn::clock::UseVirtual();
  }
  void TearDown() override {
    tarn::clock::UseReal();
    KernelTest::TearDown();
  }
};

// A thread busy on the host's time (a driver thread building a transfer)
// signals the event only after 300 ms of real time; the wait allows 20 ms of
// clock time, which its steps would run through long before. The steps wait
// for the busy thread instead, so the event comes with no clock time gone.
TEST_F(VirtualSteps, TheClockWaitsForAThreadBusyOnTheHostsTime) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> started{false};
  std::thread busy([&] {
    started = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    SetEvent(event);
  });
  while (!started.load()) std::this_thread::yield();
  const int64_t before = tarn::clock::Now();
  const bool signalled = testing_support::StepUntilSignalled(event, 20'000'000);
  const int64_t moved = tarn::clock::Now() - before;
  busy.join();
  EXPECT_TRUE(signalled) << "the clock ran past the busy thread's work";
  EXPECT_EQ(moved, 0);
  // A thread that waits on the clock still gets its time: 5 ms of it.
  HANDLE slept = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread sleeper([&] {
    Sleep(5);
    SetEvent(slept);
  });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  EXPECT_TRUE(testing_support::StepUntilSignalled(slept, 20'000'000));
  sleeper.join();
  EXPECT_GE(tarn::clock::Now() - before, 5'000'000);
  EXPECT_LE(tarn::clock::Now() - before, 5'100'000);
  CloseHandle(slept);
  CloseHandle(event);
}

}  // namespace
