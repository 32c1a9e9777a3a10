// DPC objects and the simulated processors that run them, timers on the
// layer's clock, and the kernel's start and stop.
#include <algorithm>
#include <list>
#include <set>
#include <thread>
#include <vector>

#include "internal.h"
#include "tarn/clock.h"
#include "tarn/thread_priority.h"

namespace tarn::kernel::detail {

namespace {
std::mutex g_dpc_lock;
std::condition_variable g_dpc_cv;
std::list<PKDPC> g_dpc_queue;
std::multiset<PKDPC> g_running_dpcs;  // by address: a routine may free its own DPC
// Routine and context of each running DPC, taken when it starts.
std::multiset<std::pair<PKDEFERRED_ROUTINE, PVOID>> g_running_routines;
int g_dpc_running = 0;
bool g_dpc_stop = false;
std::vector<std::thread> g_dpc_threads;

void DpcThread(ULONG processor) {
  SetProcessorNumber(processor);
  // DPCs run above every thread on a processor (best effort here).
  tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
  std::unique_lock l(g_dpc_lock);
  for (;;) {
    auto it = std::find_if(g_dpc_queue.begin(), g_dpc_queue.end(),
                           [](PKDPC d) { return !g_running_dpcs.count(d); });
    if (it == g_dpc_queue.end()) {
      if (g_dpc_stop) return;
      g_dpc_cv.wait(l);
      continue;
    }
    PKDPC dpc = *it;
    g_dpc_queue.erase(it);
    dpc->Inserted = 0;
    g_running_dpcs.insert(dpc);
    const std::pair<PKDEFERRED_ROUTINE, PVOID> running{dpc->DeferredRoutine, dpc->DeferredContext};
    g_running_routines.insert(running);
    PVOID a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    ++g_dpc_running;
    l.unlock();
    {
      DriverScope scope(dpc->DriverOwner);
      SetIrql(DISPATCH_LEVEL);
      dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
      if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        ReportCheck(
            Format("a DPC routine returned at IRQL %u instead of DISPATCH_LEVEL (a spin lock left held or "
                   "released twice?)",
                   KeGetCurrentIrql()));
      SetIrql(PASSIVE_LEVEL);
    }
    l.lock();
    // The routine may have freed its DPC object: only its address is used now.
    g_running_dpcs.erase(g_running_dpcs.find(dpc));
    g_running_routines.erase(g_running_routines.find(running));
    --g_dpc_running;
    g_dpc_cv.notify_all();
  }
}

// The system worker thread.
std::mutex g_work_lock;
std::condition_variable g_work_cv;
std::list<std::function<void()>> g_work;
bool g_work_stop = false;
bool g_work_running = false;  // an item is being run
std::thread g_work_thread;

// Timers.
std::mutex g_timer_lock;
std::condition_variable g_timer_cv;
std::set<PKTIMER> g_timers;
bool g_timer_stop = false;
std::thread g_timer_thread;
bool g_running = false;
std::mutex g_state_lock;
}  // namespace

void QueueSystemWork(std::function<void()> work) {
  {
    std::lock_guard l(g_work_lock);
    if (g_work_thread.joinable() && !g_work_stop) {
      g_work.push_back(std::move(work));
      g_work_cv.notify_all();
      return;
    }
  }
  work();
}

bool SystemWorkIdle() {
  std::lock_guard l(g_work_lock);
  return g_work.empty() && !g_work_running;
}

void StartWorkerThread() {
  std::lock_guard l(g_work_lock);
  g_work_stop = false;
  g_work_thread = std::thread([] {
    std::unique_lock l(g_work_lock);
    for (;;) {
      if (g_work.empty()) {
        if (g_work_stop) return;
        g_work_cv.wait(l);
        continue;
      }
      std::function<void()> work = std::move(g_work.front());
      g_work.pop_front();
      g_work_running = true;
      l.unlock();
      work();
      l.lock();
      g_work_running = false;
      g_work_cv.notify_all();
    }
  });
}

// Runs what is queued, then ends the thread.
void StopWorkerThread() {
  {
    std::lock_guard l(g_work_lock);
    g_work_stop = true;
    g_work_cv.notify_all();
  }
  if (g_work_thread.joinable()) g_work_thread.join();
}

void StartDpcThreads(int count) {
  std::lock_guard l(g_dpc_lock);
  g_dpc_stop = false;
  for (int i = 0; i < count; ++i) g_dpc_threads.emplace_back(DpcThread, ULONG(i));
}

void StopDpcThreads() {
  {
    std::lock_guard l(g_dpc_lock);
    g_dpc_stop = true;
    g_dpc_cv.notify_all();
  }
  for (auto& t : g_dpc_threads) t.join();
  g_dpc_threads.clear();
}

void RetireDpc(PKDPC dpc) {
  std::unique_lock l(g_dpc_lock);
  if (dpc->Inserted) {
    g_dpc_queue.remove(dpc);
    dpc->Inserted = 0;
  }
  g_dpc_cv.wait(l, [dpc] { return !g_running_dpcs.count(dpc); });
}

std::vector<std::pair<PKDEFERRED_ROUTINE, PVOID>> DpcsInFlight() {
  std::lock_guard l(g_dpc_lock);
  std::vector<std::pair<PKDEFERRED_ROUTINE, PVOID>> out(g_running_routines.begin(), g_running_routines.end());
  for (PKDPC d : g_dpc_queue) out.emplace_back(d->DeferredRoutine, d->DeferredContext);
  return out;
}

bool DpcsIdle() {
  std::lock_guard l(g_dpc_lock);
  return g_dpc_queue.empty() && g_dpc_running == 0;
}

int64_t DueTimeToTimeline(LONGLONG due_100ns) {
  if (due_100ns < 0) return tarn::clock::Now() + (-due_100ns) * 100;
  // An absolute time before 1970 (0 among them) is long past: due now.
  if (due_100ns <= 116444736000000000LL) return tarn::clock::Now();
  int64_t wall_ns = (due_100ns - 116444736000000000LL) * 100;
  return tarn::clock::Now() + (wall_ns - tarn::clock::WallNow());
}

void ExpireTimers(int64_t now) {
  std::vector<PKTIMER> fired;
  {
    std::lock_guard l(g_timer_lock);
    for (auto it = g_timers.begin(); it != g_timers.end();) {
      PKTIMER t = *it;
      if (t->DueTime <= now) {
        fired.push_back(t);
        if (t->Period > 0) {
          t->DueTime += int64_t(t->Period) * 1'000'000;
          if (t->DueTime <= now) t->DueTime = now + int64_t(t->Period) * 1'000'000;
          ++it;
        } else {
          t->Inserted = 0;
          it = g_timers.erase(it);
        }
      } else {
        ++it;
      }
    }
    // Signal states and DPCs are handed on under the timer lock, so a
    // KeCancelTimer that returns has no DPC of the cancelled run left to queue.
    // The DPCs are queued before waiters see the timer signalled.
    for (PKTIMER t : fired)
      if (t->Dpc) KeInsertQueueDpc(t->Dpc, nullptr, nullptr);
    for (PKTIMER t : fired) SetSignalState(&t->Header, 1);
  }
}

// How long (real time) a due timer waits at most for the interrupts and
// DPCs pending when it fell due.
constexpr int64_t kServeLimitNs = 10'000'000;

void StartTimerThread() {
  EnsureClockHooks();
  std::lock_guard l(g_timer_lock);
  g_timer_stop = false;
  g_timer_thread = std::thread([] {
    std::unique_lock l(g_timer_lock);
    while (!g_timer_stop) {
      int64_t next = INT64_MAX;
      for (PKTIMER t : g_timers) next = std::min<int64_t>(next, t->DueTime);
      int64_t now = tarn::clock::Now();
      if (!tarn::clock::IsVirtual() && next <= now) {
        l.unlock();
        // A timer comes after the hardware's work due before it, and after the
        // interrupts and DPCs that work raised, however late the host ran the
        // threads that do it: a time-out never overtakes an answer the card
        // had before it. Timers expire in due order, each group once its time
        // has truly come.
        if (!tarn::clock::DeadlineReached(next)) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else {
          tarn::kernel::WaitInterruptsServed(kServeLimitNs);
          ExpireTimers(next);
        }
        l.lock();
        continue;
      }
      int64_t wait = tarn::clock::IsVirtual() || next == INT64_MAX
                         ? 50'000'000
                         : std::min<int64_t>(next - now, 50'000'000);
      g_timer_cv.wait_for(l, std::chrono::nanoseconds(wait));
    }
  });
}

void StopTimerThread() {
  {
    std::lock_guard l(g_timer_lock);
    g_timer_stop = true;
    g_timer_cv.notify_all();
  }
  if (g_timer_thread.joinable()) g_timer_thread.join();
}

}  // namespace tarn::kernel::detail

using namespace tarn::kernel::detail;
using tarn::kernel::ReportCheck;

// --- DPCs ------------------------------------------------------------------------------
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  *dpc = KDPC{};
  dpc->Importance = MediumImportance;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->DriverOwner = CurrentDriver();
}

void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = UCHAR(importance); }

// A DPC already in the queue is not queued again: it runs once for both.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
  std::lock_guard l(g_dpc_lock);
  if (dpc->Inserted) return FALSE;
  dpc->Inserted = 1;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  if (dpc->Importance == HighImportance) {
    g_dpc_queue.push_front(dpc);
  } else {
    g_dpc_queue.push_back(dpc);
  }
  g_dpc_cv.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  std::lock_guard l(g_dpc_lock);
  if (!dpc->Inserted) return FALSE;
  g_dpc_queue.remove(dpc);
  dpc->Inserted = 0;
  return TRUE;
}

void KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    ReportCheck("KeFlushQueuedDpcs at DISPATCH_LEVEL or above");
    return;
  }
  std::unique_lock l(g_dpc_lock);
  if (g_dpc_threads.empty()) return;
  g_dpc_cv.wait(l, [] { return g_dpc_queue.empty() && g_dpc_running == 0; });
}

// --- Timers ----------------------------------------------------------------------------
void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  *timer = KTIMER{};
  timer->Header.Type = type == SynchronizationTimer ? kSynchronizationTimer : kTimer;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
  return KeSetTimerEx(timer, due_time, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
  EnsureClockHooks();
  int64_t due = DueTimeToTimeline(due_time.QuadPart);
  BOOLEAN was_set;
  {
    std::lock_guard l(g_timer_lock);
    was_set = timer->Inserted != 0;
    SetSignalState(&timer->Header, 0);
    timer->DueTime = due;
    timer->Period = period_ms;
    timer->Dpc = dpc;
    timer->Inserted = 1;
    g_timers.insert(timer);
    g_timer_cv.notify_all();
  }
  if (due <= tarn::clock::Now()) ExpireTimers(tarn::clock::Now());
  return was_set;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  std::lock_guard l(g_timer_lock);
  BOOLEAN was_set = timer->Inserted != 0;
  g_timers.erase(timer);
  timer->Inserted = 0;
  return was_set;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) { return ReadSignalState(&timer->Header) != 0; }

// --- Start and stop ----------------------------------------------------------------------
namespace tarn::kernel {

void Start(const Config& config) {
  std::lock_guard l(detail::g_state_lock);
  if (detail::g_running) return;
  detail::EnsureClockHooks();
  detail::StartDpcThreads(config.processors < 1 ? 1 : config.processors);
  detail::StartTimerThread();
  detail::StartInterruptThread();
  detail::StartWorkerThread();
  detail::g_running = true;
}

void Stop() {
  std::lock_guard l(detail::g_state_lock);
  if (!detail::g_running) return;
  detail::StopWorkerThread();
  detail::StopInterruptThread();
  detail::StopTimerThread();
  detail::StopDpcThreads();
  {
    std::lock_guard t(detail::g_timer_lock);
    for (PKTIMER timer : detail::g_timers) timer->Inserted = 0;
    detail::g_timers.clear();
  }
  detail::g_running = false;
}

bool IsRunning() {
  std::lock_guard l(detail::g_state_lock);
  return detail::g_running;
}

void WaitIdle() {
  for (;;) {
    KeFlushQueuedDpcs();
    if (detail::InterruptsIdle() && detail::DpcsIdle() && detail::SystemWorkIdle()) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool WaitInterruptsTaken(int64_t limitNs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limitNs);
  for (;;) {
    if (detail::InterruptsIdle()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

bool WaitInterruptsServed(int64_t limitNs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limitNs);
  for (;;) {
    if (detail::InterruptsIdle() && detail::DpcsIdle()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace tarn::kernel

namespace {
// A process that ends with the kernel still running stops its threads first.
// This runs as the library is unloaded, before any of its static objects is
// destroyed: a static object of one source file cannot be ordered before the
// thread objects and locks of the others.
__attribute__((destructor)) void StopAtExit() { tarn::kernel::Stop(); }
}  // namespace
