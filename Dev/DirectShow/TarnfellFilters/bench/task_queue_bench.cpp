// Four buffers handed between a producer and a consumer thread through a
// free and a filled queue (the capture pin's pattern), 20,000 hand-overs per
// iteration: the task queue against a mutex and condition-variable queue
// doing the same in the same run. The subject reports "ratio": its time over
// the reference's (the goal is 1.2 or less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "TaskQueue.h"

namespace {

constexpr int kBuffers = 4;
constexpr int kHandOvers = 20000;
constexpr size_t kBufferBytes = 4096;
// Filled by the reference benchmark, which is registered first and so runs first. If it is
// filtered out this stays zero, and no ratio is reported.
double g_reference_ns = 0;

// Takes the time summed over all iterations. With 40 ms per iteration, 40,000 us over 20,000
// hand-overs gives 2 us each.
void Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed, bool reference) {
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
              double(state.iterations() ? state.iterations() : 1);
  state.counters["us_per_hand_over"] = ns / 1e3 / kHandOvers;
  if (reference)
    g_reference_ns = ns;
  else if (g_reference_ns > 0)
    state.counters["ratio"] = ns / g_reference_ns;
}

// Derives from Task so the task queue can carry it; the reference passes the same type, so both
// sides move equal buffers.
struct Buffer : TaskQueue::Task {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBufferBytes);
};

// The reference: a bounded queue of pointers under one mutex, two conditions.
class LockedQueue {
 public:
  // Never waits for room; the four circulating buffers are what limit the length. Notifying after
  // the unlock spares the woken thread a wait for the mutex, and one wake-up is enough because
  // each queue has a single popping thread.
  void push(Buffer* b) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_items.push_back(b);
    }
    m_changed.notify_one();
  }
  Buffer* pop() {
    std::unique_lock<std::mutex> hold(m_lock);
    // The predicate covers spurious wake-ups and a push that came before the wait.
    m_changed.wait(hold, [&] { return !m_items.empty(); });
    Buffer* b = m_items.front();
    m_items.pop_front();
    return b;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Buffer*> m_items;
};

template <typename Pop, typename Push>
void Produce(Pop pop_free, Push push_filled) {
  // Must run as many rounds as Consume, or one side would wait forever for a buffer.
  for (int n = 0; n < kHandOvers; ++n) {
    Buffer* b = pop_free();
    std::memcpy(b->bytes.data(), &n, sizeof n);
    push_filled(b);
  }
}

template <typename Pop, typename Push>
uint64_t Consume(Pop pop_filled, Push push_free) {
  uint64_t sum = 0;
  for (int n = 0; n < kHandOvers; ++n) {
    Buffer* b = pop_filled();
    int stamp;
    std::memcpy(&stamp, b->bytes.data(), sizeof stamp);
    sum += uint64_t(stamp);
    push_free(b);
  }
  return sum;
}

void BM_MutexConditionQueue(benchmark::State& state) {
  std::vector<Buffer> buffers(kBuffers);
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    // New queues for each iteration, filled before the clock starts. Starting and joining the
    // thread is timed in both benchmarks alike.
    LockedQueue free_queue, filled;
    for (auto& b : buffers) free_queue.push(&b);
    auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    std::thread consumer(
        [&] { sum = Consume([&] { return filled.pop(); }, [&](Buffer* b) { free_queue.push(b); }); });
    Produce([&] { return free_queue.pop(); }, [&](Buffer* b) { filled.push(b); });
    consumer.join();
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(sum);
  }
  Report(state, total, true);
}
// Real time, because the main thread's CPU time would leave out the consumer's work.
BENCHMARK(BM_MutexConditionQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TaskQueue(benchmark::State& state) {
  std::vector<Buffer> buffers(kBuffers);
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    TaskQueue free_queue, filled;
    free_queue.init(kBuffers);
    filled.init(kBuffers);
    for (auto& b : buffers) free_queue.push(&b, 0);
    auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    std::thread consumer([&] {
      // The cast back from Task is valid because only Buffer objects are pushed.
      sum = Consume([&] { return static_cast<Buffer*>(filled.pop(INFINITE)); },
                    [&](Buffer* b) { free_queue.push(b, INFINITE); });
    });
    Produce([&] { return static_cast<Buffer*>(free_queue.pop(INFINITE)); },
            [&](Buffer* b) { filled.push(b, INFINITE); });
    consumer.join();
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(sum);
  }
  Report(state, total, false);
}
BENCHMARK(BM_TaskQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
