// Event round trips and WaitForMultipleObjects wake-ups against a plain
// std::condition_variable doing the same work in the same run. Each subject
// reports "ratio": its time per round trip over the reference's.
//
//   EventRoundTripWithIdleWaiters/N: one event pair's round trip while N
//     other threads wait on objects of their own (a set must not disturb
//     them), against a condition-variable pair measured in the same iterations.
//   IndependentPairs: N pairs of threads, each pair with its own two objects,
//     ping-pong at once; Win32 events against condition-variable pairs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// N threads blocked on events of their own, released at the end.
class IdleWaiters {
 public:
  explicit IdleWaiters(int count) {
    for (int i = 0; i < count; ++i) {
      events_.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
      HANDLE ev = events_.back();
      threads_.emplace_back([ev] { WaitForSingleObject(ev, INFINITE); });
    }
    // Let them block before the measurement starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~IdleWaiters() {
    for (HANDLE ev : events_) SetEvent(ev);
    for (auto& t : threads_) t.join();
    for (HANDLE ev : events_) CloseHandle(ev);
  }

 private:
  std::vector<HANDLE> events_;
  std::vector<std::thread> threads_;
};

// One ping-pong pair's trips, for the pairs benchmarks.
struct CondVarPair {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: driver's, 1: peer's, 2: stop

  void Peer() {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  }
  void Trip() {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  void Stop() {
    {
      std::lock_guard g(m);
      turn = 2;
    }
    cv.notify_all();
  }
};

struct EventPair {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  ~EventPair() {
    CloseHandle(ping);
    CloseHandle(pong);
  }
  void Peer() {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop) return;
      SetEvent(pong);
    }
  }
  void Trip() {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  void Stop() {
    stop = true;
    SetEvent(ping);
  }
};

// Wall time per trip of `pairs` pairs making `trips` trips each, at once.
template <class Pair>
double NsPerTripOfPairs(int pairs, int trips) {
  std::vector<std::unique_ptr<Pair>> all;
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    all.push_back(std::make_unique<Pair>());
    threads.emplace_back([p = all.back().get()] { p->Peer(); });
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> drivers;
  for (int i = 0; i < pairs; ++i) {
    drivers.emplace_back([&, p = all[size_t(i)].get()] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int t = 0; t < trips; ++t) p->Trip();
    });
  }
  while (ready.load() < pairs) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& t : drivers) t.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (auto& p : all) p->Stop();
  for (auto& t : threads) t.join();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / trips;
}

// One event pair's round trip while N other threads wait on events of their
// own, against a condition-variable pair measured alternately in the same
// iterations (the idle threads are there for both).
void BM_EventRoundTripWithIdleWaiters(benchmark::State& state) {
  constexpr int kTrips = 5000;
  IdleWaiters idle(int(state.range(0)));
  double events = 0, condvars = 0;
  for (auto _ : state) {
    events += NsPerTripOfPairs<EventPair>(1, kTrips);
    condvars += NsPerTripOfPairs<CondVarPair>(1, kTrips);
  }
  double n = double(state.iterations());
  state.counters["event_ns_per_trip"] = events / n;
  state.counters["condvar_ns_per_trip"] = condvars / n;
  state.counters["ratio"] = events / condvars;
}

void BM_IndependentPairs(benchmark::State& state) {
  constexpr int kTrips = 5000;
  const int pairs = int(state.range(0));
  double events = 0, condvars = 0;
  for (auto _ : state) {
    events += NsPerTripOfPairs<EventPair>(pairs, kTrips);
    condvars += NsPerTripOfPairs<CondVarPair>(pairs, kTrips);
  }
  double n = double(state.iterations());
  state.counters["event_ns_per_trip"] = events / n;
  state.counters["condvar_ns_per_trip"] = condvars / n;
  state.counters["ratio"] = events / condvars;
}

}  // namespace

BENCHMARK(BM_CondVarRoundTrip)->UseRealTime();
BENCHMARK(BM_EventRoundTrip)->UseRealTime();
BENCHMARK(BM_WaitMultipleWake)->Arg(2)->Arg(8)->UseRealTime();
BENCHMARK(BM_EventRoundTripWithIdleWaiters)
    ->Arg(1)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_IndependentPairs)
    ->Arg(4)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
