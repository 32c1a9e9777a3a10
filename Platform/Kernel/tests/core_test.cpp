// IRQL and spin locks, events, mutexes and waits, DPCs, timers on the
// virtual clock, stalls, system threads, interrupt lines, registry and files.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "tarn/clock.h"
#include "tarn/thread_priority.h"

namespace {

// Adds nothing to the base fixture, so the name only groups these tests. Many cases break a kernel
// rule on purpose and then count the matching reports with TakeChecks; a fault that goes
// unreported fails the case just as a wrong result does.
class Core : public KernelTest {};

TEST_F(Core, SpinLocksRaiseToDispatchAndChecksCatchMisuse) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KLOCK_QUEUE_HANDLE inner;
  KSPIN_LOCK lock2;
  KeInitializeSpinLock(&lock2);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock2, &inner);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Correct use must have reported nothing up to here, before the deliberate faults that follow.
  EXPECT_EQ(TakeChecks(""), 0);

  KeAcquireSpinLockAtDpcLevel(&lock);  // at PASSIVE_LEVEL: a fault
  KeReleaseSpinLockFromDpcLevel(&lock);
  EXPECT_EQ(TakeChecks("KeAcquireSpinLockAtDpcLevel at PASSIVE_LEVEL"), 1);
  // The lock was already released two lines up, so this second release comes from a thread that no
  // longer holds it.
  KeReleaseSpinLockFromDpcLevel(&lock);
  EXPECT_EQ(TakeChecks("released by a thread that does not hold it"), 1);
}

TEST_F(Core, EventsAndMutexes) {
  KEVENT sync, manual;
  KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
  KeInitializeEvent(&manual, NotificationEvent, FALSE);
  // A zero timeout turns each wait into a poll: it takes the object if it is signalled and
  // otherwise returns STATUS_TIMEOUT at once.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
      << "auto-reset";
  KeSetEvent(&manual, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&manual, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&manual, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS)
      << "stays set";

  // At this point sync has been consumed by its first wait and manual is still set. WaitAll
  // therefore times out, and WaitAny reports index 1, the place of manual in the array. Once sync
  // is set again, WaitAll succeeds.
  PVOID both[2] = {&sync, &manual};
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_SUCCESS + 1);
  KeSetEvent(&sync, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_SUCCESS);

  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The owner can take the mutex again without blocking, but each acquisition needs its own
  // release, hence the two KeReleaseMutex calls at the end.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS)
      << "recursive";
  // Ownership belongs to a thread, so a second one is needed to see the mutex as taken. It polls,
  // since a blocking wait would never end while the main thread holds the mutex and joins it.
  std::thread other([&] {
    LARGE_INTEGER none{};
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &none), STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
  });
  other.join();
  EXPECT_EQ(TakeChecks("KeReleaseMutex by a thread that does not own the mutex"), 1);
  KeReleaseMutex(&mutex, FALSE);
  KeReleaseMutex(&mutex, FALSE);
  // A state of 1 means free. Two acquisitions and two releases by the owner get there only if the
  // stray release by the other thread changed nothing.
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Threads taking one mutex in turn (some recursively): each holds it alone,
// so a count kept under it loses no step, and it is free at the end. Under
// ThreadSanitizer this also checks a waiter reads the owner while another
// thread releases it without a data race.
TEST_F(Core, ContendedMutexExcludesAndEndsFree) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  constexpr int kThreads = 4, kRounds = 400;
  int count = 0;  // guarded by the mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every third round takes the mutex twice, at a different phase in each thread: thread 0
        // in rounds 0, 3, 6 and thread 1 in rounds 2, 5, 8. Recursive and plain holders thus meet
        // in varying order.
        const bool again = (i + t) % 3 == 0;
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        if (again) KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        // The increment is split into a read, a yield and a write to widen the window for a lost
        // update. If two threads were ever inside together, both could store the same value and
        // the total would fall short of 4 * 400 = 1600.
        const int seen = count;
        std::this_thread::yield();
        count = seen + 1;
        if (again) KeReleaseMutex(&mutex, FALSE);
        KeReleaseMutex(&mutex, FALSE);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kThreads * kRounds);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Shared between the test and its DPC routines. The blocker spins while hold is set and announces
// itself through blocking; order collects one letter per Record run, guarded by lock.
struct DpcLog {
  std::atomic<bool> hold{false};
  std::atomic<bool> blocking{false};
  std::mutex lock;
  std::string order;
};
// Points at a local of the running test, so it must be set before a DPC is queued, and the queue
// must be drained before that local goes away.
DpcLog* g_log;
// Occupies the DPC processor until hold is cleared, so that DPCs queued meanwhile pile up and
// their order can be seen.
void Blocker(PKDPC, PVOID, PVOID, PVOID) {
  g_log->blocking = true;
  while (g_log->hold.load()) std::this_thread::yield();
}
// The context is the letter to append, which is why the DPCs are initialised with string literals
// instead of the log.
void Record(PKDPC, PVOID context, PVOID, PVOID) {
  std::lock_guard l(g_log->lock);
  g_log->order += static_cast<const char*>(context);
}

TEST_F(Core, DpcQueuedTwiceRunsOnceAndHighImportanceGoesFirst) {
  DpcLog log;
  g_log = &log;
  KDPC blocker, a, b, high;
  KeInitializeDpc(&blocker, Blocker, nullptr);
  KeInitializeDpc(&a, Record, const_cast<char*>("a"));
  KeInitializeDpc(&b, Record, const_cast<char*>("b"));
  KeInitializeDpc(&high, Record, const_cast<char*>("H"));
  // Importance takes effect when the DPC is inserted, so it has to be set before KeInsertQueueDpc.
  KeSetImportanceDpc(&high, HighImportance);
  log.hold = true;
  ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
  while (!log.blocking.load()) std::this_thread::yield();  // the one processor is busy
  EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&a, nullptr, nullptr)) << "already queued";
  EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&high, nullptr, nullptr));
  // Must come before the flush, which would otherwise wait for a blocker that never returns.
  log.hold = false;
  KeFlushQueuedDpcs();
  // H was queued last but goes to the front; a and b keep their queueing order, and a shows up
  // once because its second insertion was refused.
  EXPECT_EQ(log.order, "Hab");
}

struct TimerCount {
  std::atomic<int> runs{0};
};
// Timer DPC routine; besides counting, it checks that it was called at DISPATCH_LEVEL.
void CountRun(PKDPC, PVOID context, PVOID, PVOID) {
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  static_cast<TimerCount*>(context)->runs++;
}

TEST_F(Core, TimersFireOnTheVirtualClock) {
  tarn::clock::UseVirtual();
  TimerCount once, periodic, cancelled;
  KDPC d1, d2, d3;
  KeInitializeDpc(&d1, CountRun, &once);
  KeInitializeDpc(&d2, CountRun, &periodic);
  KeInitializeDpc(&d3, CountRun, &cancelled);
  KTIMER t1, t2, t3;
  KeInitializeTimer(&t1);
  KeInitializeTimer(&t2);
  KeInitializeTimer(&t3);
  LARGE_INTEGER ten_ms;
  // Negative due times are relative and count units of 100 ns: 10 * 10000 units make 10 ms.
  ten_ms.QuadPart = -10 * 10000;
  EXPECT_FALSE(KeSetTimer(&t1, ten_ms, &d1));
  EXPECT_FALSE(KeSetTimerEx(&t2, ten_ms, 10, &d2));
  KeSetTimer(&t3, ten_ms, &d3);
  tarn::clock::Advance(9 * tarn::clock::kNsPerMs);
  // Draining the queue before looking at the counts means a timer that fired too early would show
  // up here instead of going unnoticed in the queue.
  KeFlushQueuedDpcs();
  EXPECT_EQ(once.runs, 0);
  EXPECT_FALSE(KeReadStateTimer(&t1));
  // True because the timer was still pending at 9 ms. Its DPC must then never run, which the count
  // of 0 at the end confirms.
  EXPECT_TRUE(KeCancelTimer(&t3));
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  KeFlushQueuedDpcs();
  EXPECT_EQ(once.runs, 1);
  EXPECT_TRUE(KeReadStateTimer(&t1));
  LARGE_INTEGER zero{};
  // KeInitializeTimer makes a notification timer, which stays signalled after it expires, so even
  // a poll after the event succeeds.
  EXPECT_EQ(KeWaitForSingleObject(&t1, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // Goes one period at a time with a flush after each, because a DPC that is still queued cannot
  // be queued again and several expiries could merge into one run. The runs at 10, 20, 30 and 40
  // ms give the 4 expected below.
  for (int i = 0; i < 3; ++i) {
    tarn::clock::Advance(10 * tarn::clock::kNsPerMs);
    KeFlushQueuedDpcs();
  }
  EXPECT_EQ(periodic.runs, 4);
  EXPECT_EQ(cancelled.runs, 0);
  EXPECT_TRUE(KeCancelTimer(&t2));
  EXPECT_FALSE(KeCancelTimer(&t1)) << "a one-shot timer that fired is no longer set";
  // A stall spends its time on the timeline.
  int64_t before = tarn::clock::Now();
  // The argument is in microseconds and the clock counts nanoseconds, so 250 becomes 250'000.
  KeStallExecutionProcessor(250);
  EXPECT_EQ(tarn::clock::Now() - before, 250'000);
  tarn::clock::UseReal();
}

TEST_F(Core, TimerFiresInRealTime) {
  TimerCount count;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountRun, &count);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due, limit;
  due.QuadPart = -5 * 10000;        // 5 ms
  limit.QuadPart = -10000 * 10000;  // 10 s: only a bound, never expected
  KeSetTimer(&timer, due, &dpc);
  ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  // The wait ends when the timer is signalled, which does not prove its DPC has run; the flush
  // makes the count final.
  KeFlushQueuedDpcs();
  EXPECT_EQ(count.runs, 1);
}

TEST_F(Core, TimedWaitEndsWhenTheVirtualClockPassesItsTimeout) {
  tarn::clock::UseVirtual();
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // -1 stands for "still waiting"; it is neither STATUS_SUCCESS nor STATUS_TIMEOUT, the two
  // results the wait could give here.
  std::atomic<NTSTATUS> result{-1};
  std::thread waiter([&] {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -50 * 10000;  // 50 ms
    result = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1) << "virtual time stands still";
  // The timeout is relative, so it starts when the waiter reaches its wait, and time advanced
  // before that does not count. Stepping until a result appears works however late the thread
  // starts, where a single 50 ms step might not.
  while (result.load() == -1) {
    tarn::clock::Advance(10 * tarn::clock::kNsPerMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
  tarn::clock::UseReal();
}

// Work that keeps real time (a deck answering on a serial line) owes an
// answer: a timed wait whose deadline a virtual clock passed meanwhile ends
// with that answer, and a wait that may not block ends at once (on either
// clock) however long the work stands.
TEST_F(Core, WaitsAndRealTimeWorkOwedByTheirDeadline) {
  std::atomic<bool> owed{true};
  // While the answer is owed the callback returns the earliest possible time, which lies before
  // every deadline; afterwards it returns the latest, so no deadline has to wait for the work.
  const int id = tarn::clock::AddWorkInProgress([&] { return owed ? INT64_MIN : INT64_MAX; },
                                                tarn::clock::WorkPace::kRealTime);
  KEVENT reply;
  KeInitializeEvent(&reply, NotificationEvent, FALSE);
  // The virtual clock comes second and is left on, because the second half of the test needs it.
  for (const bool virtualClock : {false, true}) {
    SCOPED_TRACE(virtualClock ? "virtual clock" : "real clock");
    if (virtualClock) tarn::clock::UseVirtual();
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Measured on the host's own clock, since the virtual one stands still during the wait and
    // would show no delay.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&reply, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(tarn::clock::kLateWorkLimitNs))
        << "a wait that may not block waited for the work";
  }

  // A positive due time is absolute. It is fixed before the thread starts, so a late start cannot
  // move the deadline past the 30 ms advance.
  LARGE_INTEGER due;  // 20 ms from now, as a system time
  KeQuerySystemTime(&due);
  due.QuadPart += 20 * 10000;
  std::atomic<NTSTATUS> result{-1};
  std::thread waiter([&] { result = KeWaitForSingleObject(&reply, Executive, KernelMode, FALSE, &due); });
  tarn::clock::Advance(30 * tarn::clock::kNsPerMs);  // past the deadline, whenever the wait began
  // Real time in which a wait that ignored the owed work would end with STATUS_TIMEOUT, before the
  // event is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The event is set before the debt is cleared. In the other order the wait could find nothing
  // owed and a passed deadline, and time out before the answer arrived.
  KeSetEvent(&reply, 0, FALSE);
  owed = false;
  waiter.join();
  // Only after this call may owed go out of scope, as the callback holds a reference to it.
  tarn::clock::RemoveWorkInProgress(id);
  tarn::clock::UseReal();
  EXPECT_EQ(result.load(), STATUS_SUCCESS) << "the time-out overtook the answer owed by its deadline";
}

struct ThreadState {
  KEVENT go;
  std::atomic<bool> ran{false};
};
// Stays blocked until go is set, so the test can look at the thread object while the thread is
// certainly alive. PsTerminateSystemThread does not return; if it did, ran would fall back to
// false and the test would fail.
void SystemThread(PVOID context) {
  auto* s = static_cast<ThreadState*>(context);
  KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
  s->ran = true;
  PsTerminateSystemThread(STATUS_SUCCESS);
  s->ran = false;  // never reached
}

TEST_F(Core, SystemThreadIsWaitableThroughItsObject) {
  ThreadState state;
  KeInitializeEvent(&state.go, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SystemThread, &state),
            0);
  PVOID thread = nullptr;
  // Waits take an object, not a handle. The reference gained here keeps the thread object valid
  // after the handle is closed, until the matching ObDereferenceObject.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            0);
  ZwClose(handle);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&state.go, 0, FALSE);
  // A thread object is signalled when its thread ends. This wait also keeps state, a local that
  // the thread uses, alive long enough.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(state.ran);
  ObDereferenceObject(thread);
  ObDereferenceObject(&state);
  EXPECT_EQ(TakeChecks("not a referenced object"), 1) << "something that is no object";
}

// A process that ends with the kernel still started (no Stop) stops the
// layer's threads before their objects go, and exits with its own code.
TEST(KernelExit, AProcessEndingWithTheKernelStartedExitsWithItsCode) {
  // The threadsafe style runs the child as a fresh start of the test program instead of a bare
  // fork, which would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs exit handlers and static destructors while the layer's threads exist. A crash
  // or abort in that phase would replace the exit code 7.
  EXPECT_EXIT(
      {
        tarn::kernel::Start();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// Two routines on one shared level-sensitive line: the first never claims,
// the second clears the source; a latched line runs once per pulse.
struct LineSource {
  // How many more services the simulated source needs before Mine drops the line.
  std::atomic<int> pending{0};
  std::atomic<int> first_calls{0}, second_calls{0};
  KIRQL seen_irql = 0;
};
// Returning FALSE passes the interrupt on to the next routine on the shared line.
BOOLEAN NotMine(PKINTERRUPT, PVOID context) {
  static_cast<LineSource*>(context)->first_calls++;
  return FALSE;
}
BOOLEAN Mine(PKINTERRUPT, PVOID context) {
  auto* s = static_cast<LineSource*>(context);
  s->second_calls++;
  s->seen_irql = KeGetCurrentIrql();
  if (--s->pending <= 0) tarn::kernel::DeassertInterrupt(77);
  return TRUE;
}
BOOLEAN ReadIrql(PVOID context) {
  *static_cast<KIRQL*>(context) = KeGetCurrentIrql();
  return TRUE;
}

TEST_F(Core, SharedLevelLineRerunsWhileAssertedAndLatchedRunsPerPulse) {
  LineSource source;
  PKINTERRUPT a = nullptr, b = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&a, NotMine, &source, nullptr, 77, 6, 6, LevelSensitive, TRUE, 1, FALSE), 0);
  ASSERT_EQ(IoConnectInterrupt(&b, Mine, &source, nullptr, 77, 6, 6, LevelSensitive, TRUE, 1, FALSE), 0);
  PKINTERRUPT exclusive = nullptr;
  // The line already has routines that agreed to share it, so a request for exclusive use must be
  // refused.
  EXPECT_NE(IoConnectInterrupt(&exclusive, Mine, &source, nullptr, 77, 6, 6, LevelSensitive, FALSE, 1, FALSE),
            0);
  source.pending = 3;  // the source needs three services to clear
  tarn::kernel::AssertInterrupt(77);
  tarn::kernel::WaitIdle();
  EXPECT_EQ(source.second_calls, 3);
  // Each of the three passes asks NotMine first and then Mine, so both counts match.
  EXPECT_EQ(source.first_calls, 3);
  EXPECT_EQ(source.seen_irql, 6);
  KIRQL sync = 0;
  // Runs ReadIrql as if inside the service routine, at the interrupt's synchronisation IRQL of 6.
  KeSynchronizeExecution(b, ReadIrql, &sync);
  EXPECT_EQ(sync, 6);
  IoDisconnectInterrupt(a);
  IoDisconnectInterrupt(b);

  LineSource latched;
  PKINTERRUPT c = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&c, Mine, &latched, nullptr, 78, 5, 5, Latched, FALSE, 1, FALSE), 0);
  // Far more than two pulses can use up, so Mine never clears its source. The count still stops at
  // 2, as a latched line runs per edge and not for as long as the source is pending.
  latched.pending = 100;
  tarn::kernel::PulseInterrupt(78);
  tarn::kernel::PulseInterrupt(78);
  tarn::kernel::WaitIdle();
  EXPECT_EQ(latched.second_calls, 2);
  IoDisconnectInterrupt(c);
  tarn::kernel::DeassertInterrupt(77);
}

// How the host runs the calling thread: 1000 plus its real-time priority
// under a real-time policy, else its nice value.
int HostRank() {
  // The kernel may report the reset-on-fork flag mixed into the policy; it has to be masked out or
  // the comparisons below would miss.
  const int policy = sched_getscheduler(0) & ~int(SCHED_RESET_ON_FORK);
  sched_param param{};
  if ((policy == SCHED_RR || policy == SCHED_FIFO) && sched_getparam(0, &param) == 0)
    return 1000 + param.sched_priority;
  // Linux keeps nice values per thread, hence the thread id. They run from -20 to 19 and so cannot
  // be confused with the ranks from 1000 up.
  return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
}
// Lets HostRank run under an interrupt's lock through KeSynchronizeExecution.
BOOLEAN ReadRank(PVOID context) {
  *static_cast<int*>(context) = HostRank();
  return TRUE;
}
// A device whose register read answers the reading thread's host priority.
struct RankRegister : tarn::kernel::DeviceMemoryModel {
  // A negative nice value survives the trip as its two's complement: -20 goes out as 0xFFFFFFEC,
  // and the reader's cast to int restores it.
  uint32_t Read32(uint64_t) override { return uint32_t(HostRank()); }
  void Write32(uint64_t, uint32_t) override {}
};
// Global because the cases below are lambdas without captures, stored as plain function pointers.
volatile ULONG* g_rank_register = nullptr;

// Nothing but interrupts preempts code at DISPATCH_LEVEL or above, so a
// service routine spinning for its interrupt's lock waits only for the
// holder's work. A host thread holding that lock at an ordinary priority was
// preempted by the host's other work on a loaded machine, and the service
// routine spun for up to a second: a raised thread runs before ordinary and
// time-critical threads (the real-time policy where the process may have it,
// else the lowest nice value), and gets its own scheduling back when it comes
// down. A register access is one bus cycle on a card, but the simulated card
// answers under the lock its field events need: a thread in one runs first too.
TEST_F(Core, AThreadAboveDispatchRunsBeforeOrdinaryThreadsUntilItComesDown) {
  PKINTERRUPT in = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&in, NotMine, nullptr, nullptr, 79, 5, 5, Latched, FALSE, 1, FALSE), 0);
  constexpr uint64_t kBar = 0xE000'0000;
  tarn::kernel::AddDeviceMemory(kBar, PAGE_SIZE, std::make_shared<RankRegister>());
  PHYSICAL_ADDRESS bar{};
  bar.QuadPart = LONGLONG(kBar);
  g_rank_register = static_cast<volatile ULONG*>(MmMapIoSpace(bar, PAGE_SIZE, MmNonCached));
  ASSERT_NE(g_rank_register, nullptr);
  // Each run enters one kind of raised state, stores the host rank seen inside it and leaves
  // again, so the caller can compare before, during and after.
  struct Case {
    const char* what;
    void (*run)(PKINTERRUPT, int*);
  };
  const Case cases[] = {
      {"a spin lock",
       [](PKINTERRUPT, int* rank) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         *rank = HostRank();
         KeReleaseSpinLock(&lock, old);
       }},
      {"a queued spin lock",
       [](PKINTERRUPT, int* rank) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KLOCK_QUEUE_HANDLE handle;
         KeAcquireInStackQueuedSpinLock(&lock, &handle);
         *rank = HostRank();
         KeReleaseInStackQueuedSpinLock(&handle);
       }},
      {"raised IRQL",
       [](PKINTERRUPT, int* rank) {
         const KIRQL old = KeRaiseIrqlToDpcLevel();
         *rank = HostRank();
         KeLowerIrql(old);
       }},
      {"the interrupt's lock", [](PKINTERRUPT in, int* rank) { KeSynchronizeExecution(in, ReadRank, rank); }},
      {"a register read", [](PKINTERRUPT, int* rank) { *rank = int(READ_REGISTER_ULONG(g_rank_register)); }},
      {"a register read under a spin lock",
       [](PKINTERRUPT, int* rank) {
         // Two reasons to run first are nested here. The end of the register read must not undo
         // the raise the lock still needs, and the release must return the thread to its starting
         // rank.
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         *rank = int(READ_REGISTER_ULONG(g_rank_register));
         KeReleaseSpinLock(&lock, old);
       }},
  };
  const bool realTime = tarn::threads::RealTimeAvailable();
  const int raisedRank = realTime ? 1000 + tarn::threads::kRealTimeRaised : -20;
  // An ordinary thread, and a time-critical one, which runs real-time itself
  // where it may and is raised above that.
  const struct {
    const char* what;
    int priority;  // a Win32 thread priority, or 0 for nice 5
    int rank;
  } starts[] = {{"nice 5", 0, 5},
                {"time-critical", tarn::threads::kTimeCritical,
                 realTime ? 1000 + tarn::threads::kRealTimeTimeCritical : -20}};
  // On the virtual clock time waits for every event however late its thread
  // runs: the host scheduling is left alone there.
  for (const bool virtualClock : {false, true}) {
    if (virtualClock) tarn::clock::UseVirtual();
    for (const auto& start : starts) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(start.what) + ", " + c.what + (virtualClock ? ", virtual clock" : ", real clock"));
        int before = 0, raised = 0, after = 0;
        bool mayRaise = true;
        // A new thread per case keeps scheduling changes away from the test's own thread and from
        // the next case.
        std::thread([&] {
          if (start.priority)
            tarn::threads::SetCurrentPriority(start.priority);
          else
            setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 5);
          before = HostRank();
          c.run(in, &raised);
          after = HostRank();
          // Tried last, after the three readings, because success changes the thread's nice value.
          // It tells a host that forbids raising apart from a raise that failed to happen.
          mayRaise = setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), -20) == 0;
        }).join();
        if (!mayRaise) {
          tarn::clock::UseReal();
          GTEST_SKIP() << "this process may not raise its threads' priority";
        }
        EXPECT_EQ(before, start.rank);
        // On the virtual clock the rank inside must equal the starting one, for example 5 and not
        // the raised rank.
        EXPECT_EQ(raised, virtualClock ? start.rank : raisedRank);
        EXPECT_EQ(after, start.rank);
      }
    }
  }
  tarn::clock::UseReal();
  MmUnmapIoSpace(const_cast<ULONG*>(g_rank_register), PAGE_SIZE);
  tarn::kernel::RemoveDeviceMemory(kBar);
  IoDisconnectInterrupt(in);
  EXPECT_EQ(TakeChecks(""), 0);
}

// Unlike NotMine it ignores its context, so it can be connected with a null one and called any
// number of times.
BOOLEAN NeverClaims(PKINTERRUPT, PVOID) { return FALSE; }

TEST_F(Core, AnAssertedLineNobodyClaimsIsAStorm) {
  PKINTERRUPT in = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&in, NeverClaims, nullptr, nullptr, 79, 5, 5, LevelSensitive, TRUE, 1, FALSE),
            0);
  tarn::kernel::AssertInterrupt(79);
  tarn::kernel::WaitIdle();
  EXPECT_EQ(TakeChecks(
                "interrupt storm on vector 79: the line stayed asserted through 1000 services and no service "
                "routine claimed it"),
            1);
  // Nobody claimed the interrupt, so nothing else has lowered the line; the test does it before
  // disconnecting.
  tarn::kernel::DeassertInterrupt(79);
  IoDisconnectInterrupt(in);
}

TEST_F(Core, RegistryValuesThroughKernelPaths) {
  const std::string key = tarn::kernel::ServiceKeyPath("CoreTestService");
  tarn::registry::CreateKey(key);
  uint32_t v = 0x11223344;
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"CoreTestService", u"Value", REG_DWORD, &v, 4), 0);
  UNICODE_STRING path_string, name;
  // Widens byte by byte, which is enough for an ASCII path. The string must outlive path_string,
  // because RtlInitUnicodeString stores a pointer and copies nothing.
  std::u16string path(key.begin(), key.end());
  RtlInitUnicodeString(&path_string, path.c_str());
  RtlInitUnicodeString(&name, u"Value");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path_string, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h;
  ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), 0);
  uint8_t buffer[32];
  ULONG needed = 0;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  // Four bytes cannot hold the 12-byte fixed part, so nothing useful can be returned, but the
  // needed size still comes back: 12 plus 4 bytes of data is 16.
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, 4, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 16u);
  // Fourteen bytes hold the fixed part and two of the four data bytes, which is an overflow and
  // not a buffer that is too small.
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, 14, &needed),
            STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof buffer, &needed), 0);
  EXPECT_EQ(info->Type, ULONG(REG_DWORD));
  EXPECT_EQ(info->DataLength, 4u);
  EXPECT_EQ(memcmp(info->Data, &v, 4), 0);
  RtlInitUnicodeString(&name, u"Missing");
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(h);
  // The handle was closed just above, so a second close must be refused.
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(Core, FilesUnderSystemRootRefuseEscapes) {
  tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/CoreRoot");
  std::string mk = "mkdir -p '" + tarn::kernel::SystemRoot() + "/Sub'";
  ASSERT_EQ(system(mk.c_str()), 0);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the kernel calls open it.
  std::ofstream(tarn::kernel::SystemRoot() + "/Sub/Data.bin") << "abcdef";
  // The first name differs from the file only in case and must be found. The second is refused for
  // its \"..\" although it would end up at the same file, the third does not exist, and the fourth
  // lies outside the system root.
  struct Case {
    const char16_t* name;
    NTSTATUS status;
  } cases[] = {
      {u"\\SystemRoot\\sub\\DATA.BIN", STATUS_SUCCESS},
      {u"\\SystemRoot\\Sub\\..\\Sub\\Data.bin", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\Sub\\Nope.bin", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\??\\C:\\Windows\\win.ini", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status =
        ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0);
    EXPECT_EQ(status, c.status);
    // The refused names end here, as h is only meaningful after a successful open.
    if (status != STATUS_SUCCESS) continue;
    FILE_STANDARD_INFORMATION info;
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation), 0);
    EXPECT_EQ(info.EndOfFile.QuadPart, 6);
    // The 6 bytes of content are reported as one full allocation unit of 4096.
    EXPECT_EQ(info.AllocationSize.QuadPart, 4096);
    // Zero-filled so that the four bytes read are followed by a terminator and can be compared as
    // a string.
    char data[16] = {};
    LARGE_INTEGER at;
    // Reading 16 bytes from offset 2 of a 6-byte file is cut short at the end of the file: 6 - 2 =
    // 4 bytes, and still a success.
    at.QuadPart = 2;
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, data, sizeof data, &at, nullptr), 0);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_STREQ(data, "cdef");
    ZwClose(h);
  }
}

}  // namespace

namespace {

// Sends one PnP request to pdo and waits for it to complete. The setup callback fills in the
// parameters of the stack location, with arg as its only input. The final status is returned and
// the request's result goes to information.
NTSTATUS QueryPdo(PDEVICE_OBJECT pdo, UCHAR minor, void (*setup)(PIO_STACK_LOCATION, void*), void* arg,
                  ULONG_PTR* information) {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo, nullptr, 0, nullptr, &event, &iosb);
  // PnP requests start out as not supported. A driver that does not handle one completes it with
  // this status unchanged, which is how the caller can tell.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = minor;
  setup(stack, arg);
  // The event and iosb are locals the request writes to, so the function must not return while it
  // is pending. Results are read from iosb because the IRP is gone once completed.
  if (IoCallDriver(pdo, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  *information = iosb.Information;
  return iosb.Status;
}

TEST_F(Core, PciBusAnswersIdsCapabilitiesAndRelations) {
  tarn::kernel::PciCard card;
  card.device_id = 0x9056;
  card.subsystem_id = 0x0330;
  card.subsystem_vendor_id = 0x1234;
  PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(card);
  ASSERT_NE(pdo, nullptr);
  ULONG_PTR info = 0;
  BUS_QUERY_ID_TYPE type = BusQueryDeviceID;
  ASSERT_EQ(QueryPdo(
                pdo, IRP_MN_QUERY_ID,
                [](PIO_STACK_LOCATION s, void* a) {
                  s->Parameters.QueryId.IdType = *static_cast<BUS_QUERY_ID_TYPE*>(a);
                },
                &type, &info),
            0);
  // For this query the information value is a pointer to a pool string that now belongs to the
  // caller, hence the ExFreePool below.
  auto* id = reinterpret_cast<PWCHAR>(info);
  std::string text;
  for (PWCHAR c = id; *c; ++c) text.push_back(char(*c));
  // The subsystem part puts the device's number before the vendor's: 0x0330 and 0x1234 become
  // 03301234.
  EXPECT_EQ(text, "PCI\\VEN_10B5&DEV_9056&SUBSYS_03301234");
  // text.size() is the index of the first terminator, so the next character must be the second one
  // that ends the list.
  EXPECT_EQ(id[text.size() + 1], 0) << "a one-entry multi-string";
  ExFreePool(id);
  type = BusQueryCompatibleIDs;
  EXPECT_EQ(QueryPdo(
                pdo, IRP_MN_QUERY_ID,
                [](PIO_STACK_LOCATION s, void* a) {
                  s->Parameters.QueryId.IdType = *static_cast<BUS_QUERY_ID_TYPE*>(a);
                },
                &type, &info),
            STATUS_NOT_SUPPORTED);

  DEVICE_CAPABILITIES caps{};
  // The caller fills in size and version before the query, so the bus can tell which layout it was
  // given.
  caps.Size = sizeof caps;
  caps.Version = 1;
  ASSERT_EQ(QueryPdo(
                pdo, IRP_MN_QUERY_CAPABILITIES,
                [](PIO_STACK_LOCATION s, void* a) {
                  s->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(a);
                },
                &caps, &info),
            0);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD1);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

  ASSERT_EQ(
      QueryPdo(
          pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
          [](PIO_STACK_LOCATION s, void*) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
          nullptr, &info),
      0);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
  ASSERT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], pdo);
  // The bus returns each related object with a reference added for the caller. It is dropped here,
  // before the list that holds the pointer is freed and the device is removed.
  ObDereferenceObject(relations->Objects[0]);
  ExFreePool(relations);
  EXPECT_EQ(tarn::kernel::RemoveDevice(pdo), 0);
}

}  // namespace
