// The sync core: events, mutexes, semaphores and waits, in real and virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tarn/clock.h"
#include "tarn/object.h"
#include "windows.h"

namespace {

using namespace std::chrono_literals;

// Closes handles at scope exit.
struct Handles {
  std::vector<HANDLE> list;
  HANDLE operator()(HANDLE h) {
    EXPECT_NE(h, nullptr);
    list.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : list) CloseHandle(h);
  }
};

// Runs the test body in virtual time and restores real time afterwards.
struct VirtualTime : ::testing::Test {
  void SetUp() override { tarn::clock::UseVirtual(0); }
  void TearDown() override { tarn::clock::UseReal(); }
};

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE done = h(CreateSemaphoreA(nullptr, 0, 100, nullptr));
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      ASSERT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
      ++released;
      ReleaseSemaphore(done, 1, nullptr);
    });
  for (int set = 1; set <= kWaiters; ++set) {
    // Whether or not the waiters are asleep yet, each set releases exactly one.
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(done, 20), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(released.load(), set);
  }
  for (auto& t : threads) t.join();
  // The last set was consumed by its waiter: the event is clear again.
  EXPECT_EQ(WaitForSingleObject(ev, 0), DWORD(WAIT_TIMEOUT));
}

TEST(Event, ManualAndAutoStates) {
  Handles h;
  HANDLE manual = h(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE autoev = h(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), DWORD(WAIT_TIMEOUT));  // consumed
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_TIMEOUT));
  // A pulse with no waiter leaves the event clear.
  PulseEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_TIMEOUT));
}

TEST(Event, AutoResetUsedAsLockFromAnyThread) {
  // Taken on one thread, given back on another, as the system's card lock is.
  Handles h;
  HANDLE lock = h(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
        ++counter;
        std::thread([&] { SetEvent(lock); }).join();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400);
}

TEST(Wait, AnyReturnsLowestSignalledIndexAcrossKinds) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE sem = h(CreateSemaphoreA(nullptr, 0, 5, nullptr));
  HANDLE mtx = h(CreateMutexA(nullptr, FALSE, nullptr));
  HANDLE set[] = {ev, sem, mtx};
  // Only the mutex is free.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);
  ReleaseMutex(mtx);
  ReleaseSemaphore(sem, 1, nullptr);
  // Semaphore and mutex both signalled: the lower index wins and only it is taken.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  LONG previous = -1;
  ReleaseSemaphore(sem, 1, &previous);
  EXPECT_EQ(previous, 0);
  SetEvent(ev);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0);  // manual event stays set
}

TEST(Wait, AllTakesEverythingAtOnceOrNothing) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE sem = h(CreateSemaphoreA(nullptr, 1, 5, nullptr));
  HANDLE mtx = h(CreateMutexA(nullptr, FALSE, nullptr));
  HANDLE set[] = {ev, sem, mtx};
  // The event is clear, so nothing may be taken: the semaphore keeps its count.
  EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), DWORD(WAIT_TIMEOUT));
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(previous, 1);

  std::atomic<DWORD> result{0xdead};
  std::thread waiter([&] {
    result = WaitForMultipleObjects(3, set, TRUE, INFINITE);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mtx);
  });
  // A thief takes the semaphore twice; the waiter must not be half-satisfied.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  SetEvent(ev);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), 0xdeadu);
  // The event is still set (not taken by the waiting wait-all).
  ReleaseSemaphore(sem, 1, nullptr);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), DWORD(WAIT_TIMEOUT));   // consumed by the wait-all
  EXPECT_EQ(WaitForSingleObject(sem, 0), DWORD(WAIT_TIMEOUT));  // likewise
}

TEST(Wait, BadArguments) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE twice[] = {ev, ev};
  struct Case {
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {0, twice, FALSE, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
      {2, twice, TRUE, ERROR_INVALID_PARAMETER},  // the same object twice in a wait-all
  };
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);  // fine for wait-any
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7777770));
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Mutex, RecursiveOwnershipAndRelease) {
  Handles h;
  HANDLE m = h(CreateMutexA(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), DWORD(WAIT_TIMEOUT)); }).join();  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
  }).join();
}

TEST(Mutex, AbandonedWhenOwnerThreadEnds) {
  Handles h;
  HANDLE m = h(CreateMutexA(nullptr, FALSE, nullptr));
  HANDLE other = h(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE owned = h(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::atomic<DWORD> result{0};
  // One waiter already blocked when the owner dies; it gets the abandoned mutex.
  std::thread owner([&] {
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    SetEvent(owned);
    Sleep(10);
  });
  ASSERT_EQ(WaitForSingleObject(owned, 5000), WAIT_OBJECT_0);
  std::thread waiter([&] {
    HANDLE set[] = {other, m};
    result = WaitForMultipleObjects(2, set, FALSE, INFINITE);
    ReleaseMutex(m);
  });
  owner.join();
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED_0 + 1);
  // Abandonment is reported once; the next owner gets a plain success.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ReleaseMutex(m);

  // With no waiter at the time, the next wait reports it.
  std::thread([&] { WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  ReleaseMutex(m);
}

TEST(Semaphore, CountsAndLimits) {
  Handles h;
  EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 0, nullptr), nullptr);
  HANDLE s = h(CreateSemaphoreA(nullptr, 2, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_FALSE(ReleaseSemaphore(s, 4, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
}

TEST(Named, SharedWithinProcessOneNamespace) {
  Handles h;
  HANDLE a = h(CreateEventA(nullptr, TRUE, FALSE, "Tarnfell test event"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  HANDLE b = h(CreateEventW(nullptr, FALSE, TRUE, u"Tarnfell test event"));  // parameters ignored: exists
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  HANDLE c = h(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Tarnfell test event"));
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);  // manual reset as first created
  // Another kind under the same name is refused.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Tarnfell test event"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Tarnfell no such semaphore"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(Named, NameIsFreedWithItsLastHandle) {
  HANDLE a = CreateSemaphoreA(nullptr, 1, 1, "Tarnfell short-lived");
  ASSERT_NE(a, nullptr);
  CloseHandle(a);
  EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Tarnfell short-lived"), nullptr);
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, "Tarnfell short-lived");
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  CloseHandle(b);
}

TEST(Timeouts, RealTimeWaitTimesOut) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE set[] = {ev, h(CreateSemaphoreA(nullptr, 0, 1, nullptr))};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 30), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 30), DWORD(WAIT_TIMEOUT));
  // Never early (no upper bound: the machine may be busy).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST_F(VirtualTime, TimedWaitEndsExactlyWhenTheClockPassesItsDeadline) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{0xdead};
  std::thread waiter([&] { result = WaitForSingleObject(ev, 100); });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(99 * tarn::clock::kNsPerMs);
  std::this_thread::sleep_for(20ms);  // real time passing changes nothing
  EXPECT_EQ(result.load(), 0xdeadu);
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  waiter.join();
  EXPECT_EQ(result.load(), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(tarn::clock::SleeperCount(), 0u);
}

TEST_F(VirtualTime, SleepAdvancesWithTheClockAndSignalsStillWake) {
  Handles h;
  HANDLE ev = h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> stage{0};
  std::thread sleeper([&] {
    Sleep(40);
    stage = 1;
    stage = WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0 ? 2 : -1;
  });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(39 * tarn::clock::kNsPerMs);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stage.load(), 0);
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  while (stage.load() == 0) std::this_thread::yield();
  SetEvent(ev);  // an untimed wait needs no clock at all
  sleeper.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(tarn::clock::Now(), 40 * tarn::clock::kNsPerMs);
}

TEST(Handles, ObjectsFreedWhenClosed) {
  size_t before = tarn::win32::HandleCount();
  {
    Handles h;
    h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    h(CreateMutexA(nullptr, TRUE, nullptr));
    h(CreateSemaphoreA(nullptr, 0, 1, nullptr));
    EXPECT_EQ(tarn::win32::HandleCount(), before + 3);
  }
  EXPECT_EQ(tarn::win32::HandleCount(), before);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(ev);
  EXPECT_FALSE(SetEvent(ev));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace

namespace {

TEST(Wait, StressNoWakeIsLostOrCountedTwice) {
  // Consumers take a semaphore through wait-any, and a semaphore plus a mutex
  // through wait-all (the mutex then guards a plain counter); producers post.
  Handles h;
  HANDLE stop = h(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE sem = h(CreateSemaphoreA(nullptr, 0, 1 << 20, nullptr));
  HANDLE mtx = h(CreateMutexA(nullptr, FALSE, nullptr));
  constexpr int kPosts = 4000;
  std::atomic<int> taken{0};
  long guarded = 0;  // only touched while holding mtx
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c)
    threads.emplace_back([&, c] {
      for (;;) {
        if (c % 2 == 0) {
          HANDLE any[] = {stop, sem};
          DWORD r = WaitForMultipleObjects(2, any, FALSE, INFINITE);
          if (r == WAIT_OBJECT_0) return;
          ASSERT_EQ(r, WAIT_OBJECT_0 + 1);
          ++taken;
        } else {
          HANDLE all[] = {sem, mtx};
          DWORD r = WaitForMultipleObjects(2, all, TRUE, 10);
          if (r == DWORD(WAIT_TIMEOUT)) {
            if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
            continue;
          }
          ASSERT_EQ(r, WAIT_OBJECT_0);
          ++guarded;
          ++taken;
          ASSERT_TRUE(ReleaseMutex(mtx));
        }
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kPosts / 2; ++i) ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    });
  for (auto& p : producers) p.join();
  while (taken.load() < kPosts) std::this_thread::yield();
  SetEvent(stop);
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kPosts);
  EXPECT_EQ(WaitForSingleObject(sem, 0), DWORD(WAIT_TIMEOUT));  // nothing left, nothing taken twice
  ASSERT_EQ(WaitForSingleObject(mtx, 0), WAIT_OBJECT_0);
  EXPECT_LE(guarded, long(kPosts));
  ReleaseMutex(mtx);
}

TEST(Wait, TimedWaitsRacingHandOversLoseNothing) {
  // Short timed waits on several objects at once: a count handed to a wait
  // that is timing out must still reach it (or stay in the semaphore).
  Handles h;
  HANDLE sems[2] = {h(CreateSemaphoreA(nullptr, 0, 1 << 20, nullptr)),
                    h(CreateSemaphoreA(nullptr, 0, 1 << 20, nullptr))};
  HANDLE idle = h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  constexpr int kPosts = 6000;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 6; ++c)
    consumers.emplace_back([&, c] {
      // Each waits on the idle event first, so its hand-overs come from
      // objects at other indices.
      HANDLE set[] = {idle, sems[c % 2], sems[(c + 1) % 2]};
      while (!done.load()) {
        DWORD r = WaitForMultipleObjects(3, set, FALSE, 1);
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2)
          ++taken;
        else
          ASSERT_EQ(r, DWORD(WAIT_TIMEOUT));
      }
    });
  std::thread producer([&] {
    for (int i = 0; i < kPosts; ++i) {
      ASSERT_TRUE(ReleaseSemaphore(sems[i % 2], 1, nullptr));
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  producer.join();
  for (int spin = 0; spin < 5000 && taken.load() < kPosts; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  for (auto& t : consumers) t.join();
  LONG left = 0;
  for (HANDLE s : sems) {
    LONG previous = 0;
    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    left += previous;
  }
  EXPECT_EQ(taken.load() + left, kPosts) << "counts lost or taken twice";
  EXPECT_EQ(left, 0);
}

TEST(Interlocked, ReturnValues) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 100, 11), 12);  // no match: unchanged, old value back
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 100, 12), 12);
  EXPECT_EQ(v, 100);
  LONGLONG w = 1LL << 40;
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, 1LL << 40), 1LL << 40);
  EXPECT_EQ(w, 7);
  PVOID p = nullptr;
  int x;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, nullptr), nullptr);
  EXPECT_EQ(p, &x);
}

TEST(Thread, PseudoHandleDuplicatesToAWaitableThreadHandle) {
  HANDLE real = nullptr;
  std::atomic<bool> go{false};
  std::thread t([&] {
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    go = true;
  });
  while (!go) std::this_thread::yield();
  t.join();
  EXPECT_EQ(WaitForSingleObject(real, 20000), WAIT_OBJECT_0);  // a std::thread's handle too
  CloseHandle(real);
}

}  // namespace
