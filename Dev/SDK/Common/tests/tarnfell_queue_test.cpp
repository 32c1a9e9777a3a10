// The frame queue, its wrappers and the engines' state lock.
#include <SdkLog.h>
#include <TarnfellQueue.h>
#include <gtest/gtest.h>
#include <tarn/object.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Record {
  int producer = 0;
  int sequence = 0;
};

bool IsSignalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// One row: a sequence of operations, then the state the queue must show.
// 'P' pushes the next record, 'o' pops, 'C' clears. Popped records are listed
// by their index in push order (-1 for null).
struct QueueCase {
  const char* name;
  const char* ops;
  std::vector<int> popped;
  int size;
  bool hasData;
  bool empty;
};

class QueueSignalTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueSignalTest, SignalsFollowTheContents) {
  const QueueCase& c = GetParam();
  std::vector<Record> records(16);
  CTarnfellQueue<Record> queue;
  int next = 0;
  std::vector<int> popped;
  for (const char* op = c.ops; *op; ++op) {
    switch (*op) {
      case 'P':
        queue.Push(&records[next++]);
        break;
      case 'o': {
        Record* r = queue.Pop();
        popped.push_back(r ? static_cast<int>(r - records.data()) : -1);
        break;
      }
      case 'C':
        queue.Clear();
        break;
    }
  }
  EXPECT_EQ(popped, c.popped);
  EXPECT_EQ(queue.GetSize(), c.size);
  EXPECT_EQ(IsSignalled(queue.HasDataHandle()), c.hasData);
  EXPECT_EQ(IsSignalled(queue.EmptyHandle()), c.empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueSignalTest,
                         ::testing::Values(QueueCase{"New", "", {}, 0, false, true},
                                           QueueCase{"PopEmpty", "o", {-1}, 0, false, true},
                                           QueueCase{"PushOne", "P", {}, 1, true, false},
                                           QueueCase{"PushPop", "Po", {0}, 0, false, true},
                                           QueueCase{"PushTwoPopOne", "PPo", {0}, 1, true, false},
                                           QueueCase{"InOrder", "PPPooo", {0, 1, 2}, 0, false, true},
                                           QueueCase{"Interleaved", "PPoPoPoo", {0, 1, 2, 3}, 0, false, true},
                                           QueueCase{"PopPastEnd", "Poo", {0, -1}, 0, false, true},
                                           // Clear leaves the signals as they were...
                                           QueueCase{"ClearLeavesSignals", "PPC", {}, 0, true, false},
                                           // ...and the next Pop finds nothing and puts them right.
                                           QueueCase{"PopAfterClearRepairs", "PPCo", {-1}, 0, false, true},
                                           QueueCase{"PushAfterClear", "PCPo", {1}, 0, false, true},
                                           QueueCase{"ClearEmpty", "C", {}, 0, false, true},
                                           QueueCase{"ClearAfterDrain", "PoC", {0}, 0, false, true}),
                         [](const ::testing::TestParamInfo<QueueCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(TarnfellQueue, PopOnEmptyWaitsAboutAMillisecondAndReturnsNull) {
  CTarnfellQueue<Record> queue;
  __int64 before = qpcMilliseconds();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(queue.Pop(), nullptr);
  }
  // Twenty waits of at least a millisecond each; no upper bound is asserted.
  EXPECT_GE(qpcMilliseconds() - before, 19);
  EXPECT_TRUE(IsSignalled(queue.EmptyHandle()));
  EXPECT_FALSE(IsSignalled(queue.HasDataHandle()));
}

TEST(TarnfellQueue, PopTakesARecordPushedWhileItWaits) {
  CTarnfellQueue<Record> queue;
  Record record;
  std::thread producer([&] {
    Sleep(20);
    queue.Push(&record);
  });
  Record* got = nullptr;
  // The writers' loop: pop until a record comes.
  for (int tries = 0; got == nullptr && tries < 100000; ++tries) {
    got = queue.Pop();
  }
  producer.join();
  EXPECT_EQ(got, &record);
}

// A writer thread polls Pop in a loop while it has nothing to do. Each Pop must
// sleep on the queue's event, not spin: count the Pops and the CPU they used
// over a stretch of idle time. A spinning Pop makes hundreds of thousands of
// calls and burns a whole core; the bounds below are loose.
TEST(TarnfellQueue, IdlePollingSleeps) {
  CTarnfellQueue<Record> queue;
  std::atomic<bool> stop{false};
  std::atomic<long> pops{0};
  std::thread poller([&] {
    while (!stop.load()) {
      queue.Pop();
      pops.fetch_add(1);
    }
  });
  __int64 start = qpcMilliseconds();
  std::clock_t cpuStart = std::clock();
  Sleep(300);
  std::clock_t cpuEnd = std::clock();
  __int64 elapsed = qpcMilliseconds() - start;
  stop.store(true);
  poller.join();

  double cpuMs = 1000.0 * static_cast<double>(cpuEnd - cpuStart) / CLOCKS_PER_SEC;
  EXPECT_LE(pops.load(), elapsed + 50) << "every Pop on an empty queue waits a millisecond";
  EXPECT_LT(cpuMs, 0.5 * static_cast<double>(elapsed))
      << "idle polling used " << cpuMs << " ms of CPU in " << elapsed << " ms";
}

// Several producers and consumers: every record comes out exactly once, and
// the records of one producer reach any one consumer in the order they were
// pushed.
TEST(TarnfellQueue, FifoAcrossProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 1500;
  std::vector<std::vector<Record>> records(kProducers, std::vector<Record>(kPerProducer));
  CTarnfellQueue<Record> queue;
  std::atomic<int> taken{0};
  std::vector<std::vector<Record*>> seen(kConsumers);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        records[p][i].producer = p;
        records[p][i].sequence = i;
        queue.Push(&records[p][i]);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (taken.load() < kProducers * kPerProducer) {
        if (Record* r = queue.Pop()) {
          seen[c].push_back(r);
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }

  std::vector<std::vector<int>> count(kProducers, std::vector<int>(kPerProducer, 0));
  for (int c = 0; c < kConsumers; ++c) {
    std::vector<int> last(kProducers, -1);
    for (Record* r : seen[c]) {
      ASSERT_GT(r->sequence, last[r->producer]) << "consumer " << c << " producer " << r->producer;
      last[r->producer] = r->sequence;
      ++count[r->producer][r->sequence];
    }
  }
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) {
      ASSERT_EQ(count[p][i], 1) << "producer " << p << " record " << i;
    }
  }
  EXPECT_EQ(queue.GetSize(), 0);
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_TRUE(IsSignalled(queue.EmptyHandle()));
  EXPECT_FALSE(IsSignalled(queue.HasDataHandle()));
}

// With one consumer the order is the push order of each producer, exactly.
TEST(TarnfellQueue, OneConsumerSeesEachProducersOrder) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 1000;
  std::vector<std::vector<Record>> records(kProducers, std::vector<Record>(kPerProducer));
  CTarnfellQueue<Record> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        records[p][i] = {p, i};
        queue.Push(&records[p][i]);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int got = 0; got < kProducers * kPerProducer;) {
    if (Record* r = queue.Pop()) {
      ASSERT_EQ(r->sequence, next[r->producer]) << "producer " << r->producer;
      ++next[r->producer];
      ++got;
    }
  }
  for (auto& t : producers) {
    t.join();
  }
}

TEST(TarnfellQueue, DestroyingAQueueLeavesItsRecordsAndClosesItsHandles) {
  size_t handlesBefore = tarn::win32::HandleCount();
  Record records[3] = {{7, 70}, {8, 80}, {9, 90}};
  {
    CTarnfellQueue<Record> queue;
    for (Record& r : records) {
      queue.Push(&r);
    }
    EXPECT_EQ(queue.GetSize(), 3);
  }
  EXPECT_EQ(records[0].sequence, 70);
  EXPECT_EQ(records[2].producer, 9);
  EXPECT_EQ(tarn::win32::HandleCount(), handlesBefore);
}

// A signal whose event could not be made (or was taken away) has a null handle.
class NullSignal : public CTarnSignal {
 public:
  NullSignal() : CTarnSignal(true, false) {
    CloseHandle(m_hEvent);
    m_hEvent = nullptr;
  }
};

TEST(TarnSignal, SetAndWaitFollowTheEventKind) {
  CTarnSignal autoReset(false, true);
  EXPECT_EQ(autoReset.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(autoReset.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT)) << "an auto-reset event clears on a wait";
  EXPECT_EQ(autoReset.Set(), 1);
  EXPECT_EQ(autoReset.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));

  CTarnSignal manual(true, false);
  EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(manual.Set(), 1);
  EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0)) << "a manual-reset event stays set";
  EXPECT_EQ(manual.Reset(), 1);
  EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));

  NullSignal none;
  EXPECT_EQ(none.Set(), 0);
}

TEST(TarnMutex, UnlockAnswersOneAndExcludesOtherThreads) {
  CTarnMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        mutex.Lock();
        ++counter;
        EXPECT_EQ(mutex.Unlock(), 1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 8000);
}

TEST(TarnStateLock, IsNotRecursiveAndAnyThreadMayUnlock) {
  CTarnStateLock lock;
  EXPECT_TRUE(IsSignalled(lock.Handle())) << "created free";
  // IsSignalled took the lock (auto-reset); give it back.
  lock.Unlock();

  lock.Lock();
  EXPECT_EQ(WaitForSingleObject(lock.Handle(), 10), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the owner cannot take it a second time";
  std::thread other([&] { lock.Unlock(); });
  other.join();
  lock.Lock();  // free again after another thread's unlock
  lock.Unlock();

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        lock.Lock();
        ++counter;
        lock.Unlock();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 4000);
}

}  // namespace
