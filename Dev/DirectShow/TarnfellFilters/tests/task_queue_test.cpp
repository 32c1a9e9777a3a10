// The bounded hand-over queue: order, counts, time-outs on the layer's clock,
// abort, clear, and many producers and consumers at once.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "TaskQueue.h"

namespace {

// Checks a bounded queue of raw task pointers, first from one thread and then between threads. The
// tests own the items, in unique_ptr vectors or on the stack, and the queue only hands their
// addresses on. Time-outs and the abort are tested on a virtual clock: the test waits until the
// other thread sleeps, moves the time or sets the abort, joins, and switches back to the real
// clock. The last two tests let threads run freely and check the results after the joins.
constexpr int64_t kMs = tarn::clock::kNsPerMs;

// The number doubles as an index into a test's own arrays. Casting a popped task back to Item
// holds because only Items and null are pushed.
struct Item : TaskQueue::Task {
  explicit Item(int n) : TaskQueue::Task(n), number(n) {}
  int number;
};

// Item i sits at index i and carries the number i. The vector keeps ownership, so it has to
// outlive the queue's use of the pointers.
std::vector<std::unique_ptr<Item>> MakeItems(int n) {
  std::vector<std::unique_ptr<Item>> items;
  for (int i = 0; i < n; ++i) items.push_back(std::make_unique<Item>(i));
  return items;
}

TEST(TaskQueue, KeepsOrderAndCountsNonNullTasks) {
  TaskQueue queue;
  queue.init(4);
  auto items = MakeItems(3);
  int count = -1;
  ASSERT_TRUE(queue.push(items[0].get(), &count, 0));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(queue.push(nullptr, &count, 0));
  EXPECT_EQ(count, 1) << "a null task takes a place but is not counted";
  ASSERT_TRUE(queue.push(items[1].get(), 0));
  ASSERT_TRUE(queue.push(items[2].get(), &count, INFINITE));
  EXPECT_EQ(count, 3);
  // Size counts places, three items and one null, while the count reported just above is 3.
  EXPECT_EQ(queue.size(), 4);
  EXPECT_EQ(queue.front(), items[0].get());
  EXPECT_EQ(queue.size(), 4) << "front does not remove";

  // The count is what remains after the pop: 3 falls to 2, stays 2 for the null, and reaches 0
  // with the last item.
  EXPECT_EQ(queue.pop(0, &count), items[0].get());
  EXPECT_EQ(count, 2);
  EXPECT_EQ(queue.pop(0, &count), nullptr);
  EXPECT_EQ(count, 2) << "the popped null is told from a time-out by the count";
  EXPECT_EQ(queue.pop(0), items[1].get());
  EXPECT_EQ(queue.pop(0, &count), items[2].get());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(queue.front(), nullptr);
  EXPECT_EQ(queue.size(), 0);
}

TEST(TaskQueue, UnusableBeforeInitAndRefusesWhenFull) {
  TaskQueue queue;
  Item item(1);
  EXPECT_FALSE(queue.push(&item, 0)) << "no places before init";
  EXPECT_EQ(queue.pop(0), nullptr);

  queue.init(2);
  // One pointer fills both places: the bound is on places, not on distinct items.
  ASSERT_TRUE(queue.push(&item, 0));
  ASSERT_TRUE(queue.push(&item, 0));
  // No count can be -1, so finding it unchanged shows that the refused push wrote nothing.
  int count = -1;
  EXPECT_FALSE(queue.push(&item, &count, 0));
  EXPECT_EQ(count, -1) << "a refused push reports nothing";
  EXPECT_EQ(queue.size(), 2);
  EXPECT_EQ(queue.pop(0), &item);
  EXPECT_TRUE(queue.push(&item, 0)) << "a pop frees one place";
}

// Waits take exactly their time-out on the layer's clock.
TEST(TaskQueue, TimeOutsRunOnTheLayersClock) {
  // Virtual time stands still between calls to Advance, so elapsed times can be compared exactly.
  // The 1000 ms are only an origin.
  tarn::clock::UseVirtual(1000 * kMs);
  TaskQueue queue;
  queue.init(1);

  const int64_t before = tarn::clock::Now();
  EXPECT_EQ(queue.pop(0), nullptr);
  EXPECT_EQ(tarn::clock::Now(), before) << "a time-out of 0 does not wait";

  struct Case {
    const char* what;
    bool fill_first;
  } cases[] = {{"pop on an empty queue", false}, {"push on a full queue", true}};
  Item item(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases start empty, so the single push of the second one takes the only place.
    queue.clear();
    if (c.fill_first) {
      ASSERT_TRUE(queue.push(&item, 0));
    }
    std::atomic<bool> done{false};
    // Both results start as the opposite of what is expected, so the checks fail unless the thread
    // has written them.
    bool pushed = true;
    TaskQueue::Task* popped = &item;
    const int64_t start = tarn::clock::Now();
    std::thread waiter([&] {
      if (c.fill_first)
        pushed = queue.push(&item, 20);
      else
        popped = queue.pop(20);
      done = true;
    });
    // If time moved before the thread slept, its 20 ms would start at 19 and the last advance
    // would not release it.
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(19 * kMs);
    // Seeing the thread asleep after the 19 ms step makes the check of done meaningful.
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    EXPECT_FALSE(done) << "still waiting after 19 ms";
    tarn::clock::Advance(1 * kMs);
    waiter.join();
    EXPECT_EQ(tarn::clock::Now() - start, 20 * kMs);
    if (c.fill_first) {
      EXPECT_FALSE(pushed);
      EXPECT_EQ(queue.size(), 1) << "the refused push left the queue as it was";
    } else {
      EXPECT_EQ(popped, nullptr);
    }
  }
  tarn::clock::UseReal();
}

TEST(TaskQueue, AbortReleasesABlockedPopAndStaysUntilCleared) {
  tarn::clock::UseVirtual();
  TaskQueue queue;
  queue.init(2);
  // A non-null marker that is never dereferenced; null afterwards can only come from the pop.
  TaskQueue::Task* got = reinterpret_cast<TaskQueue::Task*>(1);
  const int64_t start = tarn::clock::Now();
  std::thread consumer([&] { got = queue.pop(60'000); });
  // The pop has to be blocked already, or the test would show only a pop that finds the flag set.
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  queue.setAbort(true);
  consumer.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(tarn::clock::Now(), start) << "released by the abort, not by its time-out";

  // Later pops do not block while the flag is set: null when empty, the item
  // when there is one (an item wins over the abort).
  EXPECT_EQ(queue.pop(INFINITE), nullptr);
  Item item(3);
  ASSERT_TRUE(queue.push(&item, 0));
  queue.setAbort(true);  // the event is set again; the item still wins
  EXPECT_EQ(queue.pop(INFINITE), &item);

  // setAbort(false) restores waiting: a short pop times out rather than
  // answering at once.
  queue.setAbort(false);
  TaskQueue::Task* late = &item;
  std::thread waiter([&] { late = queue.pop(50); });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(50 * kMs);
  waiter.join();
  EXPECT_EQ(late, nullptr);
  tarn::clock::UseReal();
}

TEST(TaskQueue, ClearEmptiesAndFreesEveryPlace) {
  TaskQueue queue;
  queue.init(4);
  // Four items fill the cleared queue, and the fifth shows that clearing added no place.
  auto items = MakeItems(5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(items[i].get(), 0));
  queue.setAbort(true);
  queue.clear();
  EXPECT_EQ(queue.size(), 0);
  EXPECT_EQ(queue.front(), nullptr);
  int count = -1;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.push(items[i].get(), &count, 0)) << i;
  EXPECT_EQ(count, 4) << "the non-null count restarted at 0";
  EXPECT_FALSE(queue.push(items[4].get(), 0)) << "still four places, no more";
  EXPECT_EQ(queue.pop(0), items[0].get()) << "clear removed the old items and the abort";
}

// The two-queue hand-over of the capture pin: every buffer comes back, in
// order, and neither push ever blocks.
TEST(TaskQueue, TwoQueueHandOverKeepsEveryBuffer) {
  constexpr int kBuffers = 4, kFrames = 2000;
  auto buffers = MakeItems(kBuffers);
  TaskQueue free_queue, filled;
  // Both queues have room for all four buffers, so a push with time-out 0 finds a place.
  free_queue.init(kBuffers);
  filled.init(kBuffers);
  for (auto& b : buffers) ASSERT_TRUE(free_queue.push(b.get(), 0));
  std::vector<int> stamps(kBuffers, -1);
  std::vector<int> seen;
  std::thread consumer([&] {
    while (int(seen.size()) < kFrames) {
      auto* b = static_cast<Item*>(filled.pop(INFINITE));
      if (!b) continue;
      // Read before the buffer goes back, since the producer may stamp it again at once. The plain
      // ints need no lock of their own: the queues pass each buffer, and its stamp, to one thread
      // at a time.
      seen.push_back(stamps[b->number]);
      ASSERT_TRUE(free_queue.push(b, 0));
    }
  });
  for (int frame = 0; frame < kFrames;) {
    auto* b = static_cast<Item*>(free_queue.pop(INFINITE));
    if (!b) continue;
    // The frame number moves on only once a buffer is in hand, so a null pop skips none.
    stamps[b->number] = frame++;
    ASSERT_TRUE(filled.push(b, 0));
  }
  consumer.join();
  ASSERT_EQ(int(seen.size()), kFrames);
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(free_queue.size(), kBuffers);
}

// Four producers and four consumers: every item arrives exactly once.
TEST(TaskQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kThreads = 4, kPerProducer = 5000, kTotal = kThreads * kPerProducer;
  auto items = MakeItems(kTotal);
  TaskQueue queue;
  // Eight places for 20000 items make waits on both sides likely, hence the INFINITE time-outs.
  queue.init(8);
  std::vector<std::atomic<int>> arrivals(kTotal);
  Item stop(-1);  // one per consumer, after every producer is done
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p)
    threads.emplace_back([&, p] {
      // Producers work on separate ranges: p = 2 pushes items 10000 to 14999.
      for (int i = 0; i < kPerProducer; ++i) queue.push(items[p * kPerProducer + i].get(), INFINITE);
    });
  for (int c = 0; c < kThreads; ++c)
    threads.emplace_back([&] {
      for (;;) {
        auto* item = static_cast<Item*>(queue.pop(INFINITE));
        ASSERT_NE(item, nullptr);
        if (item == &stop) break;
        arrivals[item->number].fetch_add(1);
      }
    });
  for (int p = 0; p < kThreads; ++p) threads[p].join();
  // Pushed after the producers are joined, the stops queue behind every item. A consumer leaves
  // after taking one, so four are needed; threads 4 to 7 are the consumers.
  for (int c = 0; c < kThreads; ++c) ASSERT_TRUE(queue.push(&stop, INFINITE));
  for (int c = kThreads; c < 2 * kThreads; ++c) threads[c].join();
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(arrivals[i].load(), 1) << "item " << i;
  EXPECT_EQ(queue.size(), 0);
}

}  // namespace
