// The clock seam and the time calls read through it.
#include "tarn/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "windows.h"

namespace {

using tarn::clock::kNsPerMs;

struct VirtualClock : ::testing::Test {
  void SetUp() override { tarn::clock::UseVirtual(5 * kNsPerMs); }
  void TearDown() override { tarn::clock::UseReal(); }
};

TEST_F(VirtualClock, CountersMoveOnlyWithTheClock) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10000000);
  QueryPerformanceCounter(&a);
  DWORD tick = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QueryPerformanceCounter(&b);
  EXPECT_EQ(a.QuadPart, b.QuadPart);
  tarn::clock::Advance(1001 * kNsPerMs / 1000 * 1000);  // 1.001 s
  QueryPerformanceCounter(&b);
  EXPECT_EQ(b.QuadPart - a.QuadPart, 10010000);
  EXPECT_EQ(GetTickCount() - tick, 1001u);
  EXPECT_EQ(timeGetTime(), GetTickCount());
}

TEST_F(VirtualClock, WallClockFollowsTheTimeline) {
  SYSTEMTIME st = {2026, 12, 0, 14, 23, 59, 59, 900};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  int64_t wall =
      (int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - 116444736000000000LL) * 100;
  tarn::clock::SetWallTime(wall);
  tarn::clock::Advance(200 * kNsPerMs);  // past midnight
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, 2026);
  EXPECT_EQ(now.wMonth, 12);
  EXPECT_EQ(now.wDay, 15);
  EXPECT_EQ(now.wDayOfWeek, 2);  // a Tuesday
  EXPECT_EQ(now.wHour, 0);
  EXPECT_EQ(now.wMilliseconds, 100);
}

TEST_F(VirtualClock, ManySleepersWakeInDeadlineOrder) {
  std::atomic<int> order{0};
  int woke[3] = {};
  std::thread a([&] {
    Sleep(30);
    woke[0] = ++order;
  });
  std::thread b([&] {
    Sleep(10);
    woke[1] = ++order;
  });
  std::thread c([&] {
    Sleep(20);
    woke[2] = ++order;
  });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(3));
  tarn::clock::Advance(10 * kNsPerMs);
  while (order.load() < 1) std::this_thread::yield();
  tarn::clock::Advance(10 * kNsPerMs);
  while (order.load() < 2) std::this_thread::yield();
  tarn::clock::Advance(10 * kNsPerMs);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(woke[1], 1);
  EXPECT_EQ(woke[2], 2);
  EXPECT_EQ(woke[0], 3);
}

TEST_F(VirtualClock, ListenersSeeEachStep) {
  std::vector<int64_t> seen;
  int id = tarn::clock::AddAdvanceListener([&](int64_t now) { seen.push_back(now); });
  tarn::clock::Advance(kNsPerMs);
  tarn::clock::AdvanceTo(3 * kNsPerMs);  // backwards: ignored, time stays
  tarn::clock::RemoveAdvanceListener(id);
  tarn::clock::Advance(kNsPerMs);
  EXPECT_EQ(seen, (std::vector<int64_t>{6 * kNsPerMs, 6 * kNsPerMs}));
}

// A time-out on a virtual clock that runs past its deadline (a paced clock
// on a busy host, a test's steps) while work owes an answer by then. Work
// that keeps real time (a deck on a serial line) is waited for, as on the
// real clock, and given up on once it has stood kLateWorkLimitNs; work on
// the timeline is done by the clock's steps, and the wait ends with them.
TEST_F(VirtualClock, TimeOutWaitsForRealTimeWorkOwedByItsDeadline) {
  using tarn::clock::WorkPace;
  struct Case {
    const char* name;
    WorkPace pace;
    bool answers;  // 50 ms of real time after the clock passed the deadline
    DWORD result;
  };
  for (const Case& c : {Case{"a line whose answer comes late", WorkPace::kRealTime, true, WAIT_OBJECT_0},
                        Case{"a line that never answers", WorkPace::kRealTime, false, WAIT_TIMEOUT},
                        Case{"work on the timeline", WorkPace::kTimeline, false, WAIT_TIMEOUT}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> owed{true};
    const int id = tarn::clock::AddWorkInProgress([&] { return owed ? INT64_MIN : INT64_MAX; }, c.pace);
    HANDLE reply = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(reply, 20); });
    EXPECT_TRUE(tarn::clock::WaitForSleepers(1));
    const auto start = std::chrono::steady_clock::now();
    tarn::clock::Advance(30 * kNsPerMs);
    if (c.answers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      SetEvent(reply);
      owed = false;
    }
    waiter.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::chrono::nanoseconds stuckLimit(tarn::clock::kLateWorkLimitNs);
    tarn::clock::RemoveWorkInProgress(id);
    CloseHandle(reply);
    EXPECT_EQ(result, c.result);
    if (c.pace == WorkPace::kRealTime && !c.answers) {
      EXPECT_GE(waited, stuckLimit) << "stuck work given up on too early";
    }
    if (c.pace == WorkPace::kTimeline) {
      EXPECT_LT(waited, stuckLimit) << "the clock's own work waited for";
    }
  }
}

TEST(RealClock, Monotonic) {
  EXPECT_FALSE(tarn::clock::IsVirtual());
  LARGE_INTEGER a, b;
  QueryPerformanceCounter(&a);
  Sleep(2);
  QueryPerformanceCounter(&b);
  EXPECT_GE(b.QuadPart - a.QuadPart, 20000);  // at least the 2 ms asked for
}

// A time-out on the real clock and a simulation thread the host held back:
// work that catches up, however far behind it fell, is waited for (the
// answer it owes came before the time-out); work that stopped moving ends
// the wait kLateWorkLimitNs after its deadline all the same.
TEST(RealClock, TimeOutWaitsForLateWorkWhileItCatchesUp) {
  struct Case {
    const char* name;
    int64_t behindNs;  // how far the work stood behind the wait's start
    int rateTenths;    // how fast it moves, in tenths of real time (0: stuck)
  };
  for (const Case& c : {Case{"catching up from 3.2 s behind at 1.5 times real time", 3'200'000'000, 15},
                        Case{"stuck 100 ms before the deadline", 100 * kNsPerMs, 0}}) {
    SCOPED_TRACE(c.name);
    const int64_t start = tarn::clock::Now();
    const int64_t deadline = start + 10 * kNsPerMs;
    auto reached = [&] {
      return start - c.behindNs + (tarn::clock::Now() - start) * c.rateTenths / 10;
    };
    const int id = tarn::clock::AddWorkInProgress([&] { return reached(); });
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(never, 10), WAIT_TIMEOUT);
    const int64_t end = tarn::clock::Now();
    const int64_t workAtEnd = reached();
    tarn::clock::RemoveWorkInProgress(id);
    CloseHandle(never);
    if (c.rateTenths > 0)
      EXPECT_GT(workAtEnd, deadline) << "the time-out came before the work due by it";
    else
      EXPECT_GE(end - deadline, tarn::clock::kLateWorkLimitNs) << "stuck work given up on too early";
  }
}

TEST(FileTimes, ConversionTable) {
  struct Case {
    SYSTEMTIME st;
    ULONGLONG filetime;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},
  };
  for (auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.filetime);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(memcmp(&back, &c.st, sizeof back), 0) << c.st.wYear;
  }
  SYSTEMTIME bad[] = {
      {2001, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0}, {2000, 1, 0, 1, 24, 0, 0, 0}};
  for (auto& b : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&b, &ft));
  }
}

}  // namespace
