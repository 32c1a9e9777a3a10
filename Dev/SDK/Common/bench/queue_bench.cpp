// The frame queue against a plain std::mutex + std::condition_variable queue
// with the same contract (Pop waits at most a millisecond for a record).
//
//   RoundTrip/<queue>: one record goes to an echo thread and back; time per
//     round trip.
//   RoundTripRatio: both queues measured alternately in the same run, median
//     of three repetitions; counter "ratio" = frame queue time / reference.
//   PairsRatio/4: four echo pairs, each with its own queues, run at once;
//     counter "ratio" = frame queue wall time / reference's for the same trips.
//   IdlePoll: a thread loops on Pop of an empty queue, as the clip writers do
//     between frames; counters "cpu_fraction" (CPU used per wall time) and
//     "ratio" against the reference queue polled the same way.
#include <TarnfellQueue.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Record {
  int value = 0;
};

template <class T>
class ReferenceQueue {
 public:
  void Push(T* record) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(record);
    }
    hasData_.notify_one();
  }
  T* Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hasData_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !queue_.empty(); })) {
      return nullptr;
    }
    T* record = queue_.front();
    queue_.pop_front();
    return record;
  }

 private:
  std::mutex mutex_;
  std::condition_variable hasData_;
  std::deque<T*> queue_;
};

using TarnQueue = CTarnfellQueue<Record>;
using RefQueue = ReferenceQueue<Record>;

// Two queues and an echo thread that sends every record back.
template <class Q>
class Echo {
 public:
  Echo() : thread_([this] { Run(); }) {}
  ~Echo() {
    ping_.Push(&stop_);
    thread_.join();
  }
  void RoundTrip(Record* r) {
    ping_.Push(r);
    while (pong_.Pop() == nullptr) {
    }
  }

 private:
  void Run() {
    for (;;) {
      Record* r = ping_.Pop();
      if (r == &stop_) {
        return;
      }
      if (r != nullptr) {
        pong_.Push(r);
      }
    }
  }
  Q ping_, pong_;
  Record stop_;
  std::thread thread_;
};

template <class Q>
void BM_RoundTrip(benchmark::State& state) {
  Echo<Q> echo;
  Record r;
  for (auto _ : state) {
    echo.RoundTrip(&r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip<TarnQueue>)->Name("RoundTrip/TarnfellQueue")->UseRealTime();
BENCHMARK(BM_RoundTrip<RefQueue>)->Name("RoundTrip/MutexCondvarQueue")->UseRealTime();

template <class Q>
double SecondsFor(Echo<Q>& echo, int trips) {
  Record r;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    echo.RoundTrip(&r);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RoundTripRatio(benchmark::State& state) {
  constexpr int kTrips = 2000;
  Echo<TarnQueue> tarn;
  Echo<RefQueue> ref;
  double tarnSeconds = 0, refSeconds = 0;
  for (auto _ : state) {
    tarnSeconds += SecondsFor(tarn, kTrips);
    refSeconds += SecondsFor(ref, kTrips);
  }
  double trips = static_cast<double>(state.iterations()) * kTrips;
  state.counters["tarn_us"] = 1e6 * tarnSeconds / trips;
  state.counters["ref_us"] = 1e6 * refSeconds / trips;
  state.counters["ratio"] = tarnSeconds / refSeconds;
}
BENCHMARK(BM_RoundTripRatio)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

// Wall time for `pairs` independent echo pairs each making `trips` round trips at once.
template <class Q>
double SecondsForPairs(int pairs, int trips) {
  std::vector<std::unique_ptr<Echo<Q>>> echoes;
  for (int i = 0; i < pairs; ++i) echoes.push_back(std::make_unique<Echo<Q>>());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> drivers;
  for (int i = 0; i < pairs; ++i) {
    drivers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      SecondsFor(*echoes[size_t(i)], trips);
    });
  }
  while (ready.load() < pairs) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& t : drivers) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PairsRatio(benchmark::State& state) {
  constexpr int kTrips = 2000;
  const int pairs = int(state.range(0));
  double tarnSeconds = 0, refSeconds = 0;
  for (auto _ : state) {
    tarnSeconds += SecondsForPairs<TarnQueue>(pairs, kTrips);
    refSeconds += SecondsForPairs<RefQueue>(pairs, kTrips);
  }
  double trips = static_cast<double>(state.iterations()) * kTrips;
  state.counters["tarn_us"] = 1e6 * tarnSeconds / trips;
  state.counters["ref_us"] = 1e6 * refSeconds / trips;
  state.counters["ratio"] = tarnSeconds / refSeconds;
}
BENCHMARK(BM_PairsRatio)->Arg(4)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

// CPU per wall time of a thread polling an empty queue for a stretch.
template <class Q>
double IdleCpuFraction(int milliseconds) {
  Q queue;
  std::atomic<bool> stop{false};
  std::clock_t cpuStart = std::clock();
  auto start = std::chrono::steady_clock::now();
  std::thread poller([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(queue.Pop());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  stop.store(true);
  poller.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  return cpu / wall;
}

void BM_IdlePoll(benchmark::State& state) {
  double tarn = 0, ref = 0;
  for (auto _ : state) {
    tarn += IdleCpuFraction<TarnQueue>(200);
    ref += IdleCpuFraction<RefQueue>(200);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["cpu_fraction"] = tarn / n;
  state.counters["ref_cpu_fraction"] = ref / n;
  state.counters["ratio"] = ref > 0 ? tarn / ref : 0.0;
}
BENCHMARK(BM_IdlePoll)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
