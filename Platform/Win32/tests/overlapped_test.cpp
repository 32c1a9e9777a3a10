// Completion of overlapped requests: the result is in the record before the
// record's event can be seen set, whoever completes the request.
#include "tarn/overlapped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "w2_test_util.h"
#include "windows.h"

namespace {

constexpr int kRounds = 20000;
constexpr int kFileRounds = 5000;  // each one a trip through the I/O threads
constexpr ULONG_PTR kPending = 0x103;

// Overlapped reads of a small file, each completed by the layer's I/O
// threads; the caller looks at Internal the moment the event fires.
TEST(OverlappedCompletion, StatusIsFinalWhenAFileReadSignals) {
  std::string dir = w2test::Scratch("overlapped");
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/data.bin";
  {
    HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "0123456789abcdef", 16, &n, nullptr));
    CloseHandle(w);
  }
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};  // one record, reused every round
  ov.hEvent = ev;
  char buffer[16];
  int early = 0;
  for (int round = 0; round < kFileRounds; ++round) {
    ov.Offset = round % 8;
    if (!ReadFile(f, buffer, 8, nullptr, &ov)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_EQ(WaitForSingleObject(ev, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    if (__atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) == kPending) ++early;
    EXPECT_EQ(ov.InternalHigh, 8u);
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(f, &ov, &n, FALSE)) << "round " << round;
    ASSERT_EQ(n, 8u);
  }
  EXPECT_EQ(early, 0) << "rounds in which the event fired before the status was stored";
  CloseHandle(ev);
  CloseHandle(f);
}

// A component completing requests of its own from another thread, as a card
// held in memory does; the record is reused at once after each round.
TEST(OverlappedCompletion, StatusIsFinalWhenAnOutsideCompleterSignals) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  std::atomic<int> go{-1};
  std::thread completer([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (go.load(std::memory_order_acquire) != round) std::this_thread::yield();
      tarn::overlapped::Complete(&ov, round % 2 ? NTSTATUS(0xC0000120) : 0, ULONG_PTR(round));
    }
  });
  int early = 0;
  for (int round = 0; round < kRounds; ++round) {
    tarn::overlapped::MarkPending(&ov);
    ASSERT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "round " << round;
    go.store(round, std::memory_order_release);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    if (__atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) == kPending) ++early;
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(nullptr, &ov, &n, FALSE);
    ASSERT_EQ(ok, round % 2 ? FALSE : TRUE) << "round " << round;
    if (!ok) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    ASSERT_EQ(n, DWORD(round));
  }
  completer.join();
  EXPECT_EQ(early, 0) << "rounds in which the event fired before the status was stored";
  CloseHandle(ev);
}

TEST(OverlappedCompletion, WaitingCollectorReturnsWhenAnOutsideCompleterFinishes) {
  struct Case {
    const char* name;
    bool with_event;
  } cases[] = {{"with an event", true}, {"without an event", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE ev = c.with_event ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    OVERLAPPED ov{};
    ov.hEvent = ev;
    tarn::overlapped::MarkPending(&ov);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    auto collected = std::async(std::launch::async, [&] {
      DWORD got = 0;
      BOOL ok = GetOverlappedResult(nullptr, &ov, &got, TRUE);
      return ok ? got : DWORD(-1);
    });
    EXPECT_EQ(collected.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    tarn::overlapped::Complete(&ov, 0, 42);
    ASSERT_EQ(collected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(collected.get(), 42u);
    if (ev) {
      EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
      CloseHandle(ev);
    }
  }
}

}  // namespace
