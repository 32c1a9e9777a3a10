// The command manager's pacing on real threads, timed by the layer's
// virtual clock: the first command 2 s after start, one command at a time,
// the next held while the application is busy (a deck process, a window
// command not yet dispatched, a modal box).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmdManager.h"
#include "tarn/clock.h"

namespace {

using tarn::clock::kNsPerMs;

// Runs commands at once on the manager's request, as the window thread
// would, and counts the application busy while the test says so. Every call
// the manager makes is counted, so that the test moves the clock only once
// the manager's thread is back in the wait it is known to be in.
class FakeExecutor : public CmdManager::CmdOsImpl {
 public:
  FakeExecutor() : done(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~FakeExecutor() override { CloseHandle(done); }
  bool requestRun() override {
    const int64_t now = tarn::clock::Now();
    ArvCommand* command = takeFront();
    if (command != nullptr) {
      {
        std::lock_guard<std::mutex> lock(m);
        names.push_back(command->info->name);
      }
      if (onRun) onRun(int(times().size()) + 1);
      delete command;
      if (answer.load()) SetEvent(done);
    }
    std::lock_guard<std::mutex> lock(m);
    requests.push_back(now);  // the test sees the request once it is done
    return true;
  }
  bool waitDone(DWORD ms) override {
    waitsEntered.fetch_add(1);
    const bool seen = WaitForSingleObject(done, ms) == WAIT_OBJECT_0;
    waitsLeft.fetch_add(1);
    return seen;
  }
  bool isBusy() override {
    const bool b = busy.load();
    busyAsked.fetch_add(1);
    return b;
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> lock(m);
    return requests;
  }

  HANDLE done;
  std::atomic<bool> busy{false};
  std::atomic<bool> answer{true};
  std::atomic<int> waitsEntered{0}, waitsLeft{0}, busyAsked{0};
  std::function<void(int)> onRun;
  std::mutex m;
  std::vector<int64_t> requests;
  std::vector<std::string> names;
};

std::list<ArvCommand*> commands(int n, const char* name = "SelectAll") {
  std::list<ArvCommand*> list;
  for (int i = 0; i < n; ++i) list.push_back(new ArvCommand(CommandTable::instance().find(name)));
  return list;
}

// Waits in real time (bounded) for what the manager's thread does next.
bool waitFor(const std::function<bool()>& what) {
  for (int i = 0; i < 20000 && !what(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(250));
  return what();
}

class CmdManagerPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::clock::UseVirtual();
    CmdManager::resetFirstCycleForTest();
    start = tarn::clock::Now();
  }
  void TearDown() override { tarn::clock::UseReal(); }
  // The manager's thread is in its wait: moves the clock by `ms`.
  static void advance(int64_t ms) {
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(ms * kNsPerMs);
  }
  // The next request comes exactly `ms` after the manager went to sleep,
  // not a millisecond before.
  void expectRequestAfter(FakeExecutor& executor, int64_t ms) {
    const size_t before = executor.times().size();
    advance(ms - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(executor.times().size(), before) << "asked for before its time";
    advance(1);
    ASSERT_TRUE(waitFor([&] { return executor.times().size() > before; }));
  }
  // Stops the manager while the clock moves on (its thread sleeps on it).
  static void whileAdvancing(const std::function<void()>& work) {
    std::atomic<bool> finished{false};
    std::thread t([&] {
      work();
      finished = true;
    });
    while (!finished.load()) {
      tarn::clock::Advance(10 * kNsPerMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
  }
  int64_t ms(int64_t at) const { return (at - start) / kNsPerMs; }

  int64_t start = 0;
};

TEST_F(CmdManagerPacing, TheFirstCommandTwoSecondsAfterStartThenOneAtATime) {
  FakeExecutor executor;
  CmdManager manager(&executor);
  std::list<ArvCommand*> three = commands(3);
  EXPECT_TRUE(manager.runCommands(three));
  expectRequestAfter(executor, 2000);
  for (int n = 1; n <= 2; ++n) {
    // Its end seen, the manager sleeps 100 ms before it asks again.
    ASSERT_TRUE(waitFor([&] { return executor.busyAsked.load() == n; }));
    expectRequestAfter(executor, 100);
  }
  const std::vector<int64_t> t = executor.times();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(ms(t[0]), 2000);
  EXPECT_EQ(ms(t[1]), 2100);
  EXPECT_EQ(ms(t[2]), 2200);
  whileAdvancing([&] { manager.stop(true); });
}

TEST_F(CmdManagerPacing, AnEmptyListAnswersFalseAndTheThreadIdles) {
  FakeExecutor executor;
  CmdManager manager(&executor);
  std::list<ArvCommand*> none;
  EXPECT_FALSE(manager.runCommands(none));
  for (int i = 0; i < 30; ++i) advance(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(executor.times().empty());
  EXPECT_TRUE(manager.hasThread());
  whileAdvancing([&] { manager.stop(true); });
}

// While the application is busy (a deck process running, a window command
// not yet dispatched, a modal box open) the next command waits; it comes at
// the first one-second poll after the application is free again, plus the
// cycle's 100 ms.
TEST_F(CmdManagerPacing, ABusyApplicationHoldsTheNextCommand) {
  FakeExecutor executor;
  executor.onRun = [&](int n) {
    if (n == 2) executor.busy = true;  // the second command starts a process
  };
  CmdManager manager(&executor);
  std::list<ArvCommand*> three = commands(3);
  manager.runCommands(three);
  expectRequestAfter(executor, 2000);
  ASSERT_TRUE(waitFor([&] { return executor.busyAsked.load() == 1; }));
  expectRequestAfter(executor, 100);
  // Busy when its end is seen: polled each second.
  ASSERT_TRUE(waitFor([&] { return executor.busyAsked.load() == 2; }));
  for (int poll = 3; poll <= 4; ++poll) {
    advance(1000);
    ASSERT_TRUE(waitFor([&] { return executor.busyAsked.load() == poll; }));
  }
  EXPECT_EQ(executor.times().size(), 2u) << "nothing asked for while busy";
  executor.busy = false;
  advance(1000);
  ASSERT_TRUE(waitFor([&] { return executor.busyAsked.load() == 5; }));
  expectRequestAfter(executor, 100);
  const std::vector<int64_t> t = executor.times();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(ms(t[2]) - ms(t[1]), 3000 + 100);
  whileAdvancing([&] { manager.stop(true); });
}

// A command whose end comes after the manager's 100 ms wait: the manager
// asks for nothing more until it has seen that end.
TEST_F(CmdManagerPacing, ACommandLongerThanTheWaitIsNotAskedForTwice) {
  FakeExecutor executor;
  executor.answer = false;  // the first command's end is signalled late
  CmdManager manager(&executor);
  std::list<ArvCommand*> two = commands(2);
  manager.runCommands(two);
  expectRequestAfter(executor, 2000);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(waitFor([&] { return executor.waitsEntered.load() == cycle; }));
    advance(100);  // the wait times out
    ASSERT_TRUE(waitFor([&] { return executor.waitsLeft.load() == cycle; }));
    advance(100);  // the cycle's sleep
  }
  ASSERT_TRUE(waitFor([&] { return executor.waitsEntered.load() == 4; }));
  EXPECT_EQ(executor.times().size(), 1u) << "asked again before the first end was seen";
  executor.answer = true;
  SetEvent(executor.done);  // the first command ends
  ASSERT_TRUE(waitFor([&] { return executor.busyAsked.load() == 1; }));
  expectRequestAfter(executor, 100);
  EXPECT_EQ(executor.times().size(), 2u);
  whileAdvancing([&] { manager.stop(true); });
}

// A second script replaces what is left of the first.
TEST_F(CmdManagerPacing, RunCommandsReplacesTheRestOfAPreviousScript) {
  FakeExecutor executor;
  executor.busy = true;
  CmdManager manager(&executor);
  std::list<ArvCommand*> first = commands(4);
  manager.runCommands(first);
  expectRequestAfter(executor, 2000);
  EXPECT_EQ(executor.queueSize(), 3u);
  std::list<ArvCommand*> second = commands(1, "SelectOffline");
  // Still busy while the second script comes in: the first one's rest must
  // not be taken before it is replaced.
  whileAdvancing([&] { manager.runCommands(second); });
  executor.busy = false;
  whileAdvancing([&] { waitFor([&] { return executor.times().size() >= 2; }); });
  for (int i = 0; i < 5; ++i) advance(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(executor.m);
  EXPECT_EQ(executor.names, (std::vector<std::string>{"SelectAll", "SelectOffline"}));
  EXPECT_EQ(executor.queueSize(), 0u);
  whileAdvancing([&] { manager.stop(true); });
}

}  // namespace
