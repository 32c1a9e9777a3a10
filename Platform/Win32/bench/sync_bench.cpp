// Event round trips and WaitForMultipleObjects wake-ups against a plain
// std::condition_variable doing the same work in the same run. Each subject
// reports "ratio": its time per round trip over the reference's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "windows.h"

namespace {

double g_reference_ns = 0;  // per round trip, set by the reference benchmark

void Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed, bool reference) {
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
              double(state.iterations() ? state.iterations() : 1);
  state.counters["ns_per_trip"] = ns;
  if (reference)
    g_reference_ns = ns;
  else if (g_reference_ns > 0)
    state.counters["ratio"] = ns / g_reference_ns;
}

// Reference: two threads hand a turn back and forth under one mutex.
void BM_CondVarRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's, 1: peer's, 2: stop
  std::thread peer([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  Report(state, std::chrono::steady_clock::now() - start, true);
  {
    std::lock_guard g(m);
    turn = 2;
  }
  cv.notify_all();
  peer.join();
}

// Two auto-reset events: set one, wait for the answer on the other.
void BM_EventRoundTrip(benchmark::State& state) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop) return;
      SetEvent(pong);
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  Report(state, std::chrono::steady_clock::now() - start, false);
  stop = true;
  SetEvent(ping);
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
}

// A worker waiting on several objects (as an engine waits on its stop event,
// its field event and its queue) is woken by the last of them and answers.
void BM_WaitMultipleWake(benchmark::State& state) {
  const int count = int(state.range(0));
  std::vector<HANDLE> events;
  for (int i = 0; i < count; ++i) events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::vector<HANDLE> set = events;
  set.insert(set.begin(), stop);  // stop first: the lowest index wins
  std::thread worker([&] {
    for (;;) {
      DWORD r = WaitForMultipleObjects(DWORD(set.size()), set.data(), FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) return;
      SetEvent(ack);
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SetEvent(events.back());
    WaitForSingleObject(ack, INFINITE);
  }
  Report(state, std::chrono::steady_clock::now() - start, false);
  SetEvent(stop);
  worker.join();
  for (HANDLE h : events) CloseHandle(h);
  CloseHandle(stop);
  CloseHandle(ack);
}

}  // namespace

BENCHMARK(BM_CondVarRoundTrip)->UseRealTime();
BENCHMARK(BM_EventRoundTrip)->UseRealTime();
BENCHMARK(BM_WaitMultipleWake)->Arg(2)->Arg(8)->UseRealTime();
