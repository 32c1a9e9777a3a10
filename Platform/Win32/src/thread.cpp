// Threads: pthreads behind thread handles that are signalled when the thread
// ends, with its exit code kept for GetExitCodeThread.
#include <limits.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "clock_internal.h"
#include "tarn/clock.h"
#include "tarn/thread_priority.h"
#include "thread_internal.h"
#include "windows.h"

namespace tarn::win32 {

namespace {
// Guards the start-up and bookkeeping fields of thread objects (not their
// signal state, which is the object's own).
std::mutex& ThreadLock() {
  static std::mutex* lock = new std::mutex;  // lives until exit: threads may still end during teardown
  return *lock;
}
}  // namespace

class ThreadObject : public ManualSignal {
 public:
  ThreadObject() : ManualSignal(ObjectKind::Thread) {}

  // All guarded by ThreadLock().
  DWORD tid = 0;
  bool started = false;
  DWORD exit_code = STILL_ACTIVE;
  DWORD suspend_count = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  std::condition_variable state_changed;
  // The running thread's own record of its host scheduling (see t_host), so
  // that SetThreadPriority from another thread can keep it; null once the
  // thread has ended.
  std::atomic<uint64_t>* host = nullptr;

  // While the thread runs raised (RaiseCurrent), the scheduling it comes back
  // to. A priority set meanwhile, by another thread or by itself, becomes
  // that scheduling and leaves the raise in place, as a priority set on a
  // thread at raised IRQL only takes effect when it comes down; put on the
  // thread at once, it dropped the raise, and the restore then put back the
  // scheduling from before the raise over the new one. Guarded by
  // raise_lock, which the thread takes for its raises and restores and a
  // priority change takes inside ThreadLock(); it passes its priority on, so
  // a raised thread is never held behind an ordinary one holding it.
  tarn::threads::InheritingMutex raise_lock;
  bool raised = false;
  tarn::threads::HostScheduling restore_to;

  void Exited(DWORD code) {
    {
      std::lock_guard g(ThreadLock());
      exit_code = code;
      host = nullptr;
    }
    SetSignaled(true);
  }
};

namespace {

// The host scheduling the thread runs with, as the layer set or last read
// it. The layer's own paths are the only ones that change a thread's
// scheduling, so a thread need not ask the host for it each time (an I/O
// request carries its issuer's scheduling, and a raise above the
// time-critical threads needs the one to come back to). Trivially destroyed,
// so it serves until the thread is gone.
thread_local std::atomic<uint64_t> t_host{0};

// A thread's host scheduling in one word, so that another thread may change
// it while the thread reads it: bits 0-7 the nice value + 64, 8-15 the
// real-time priority, 16-23 the policy, 24 SCHED_RESET_ON_FORK, 25 "known";
// the upper half counts the changes, so that a reading of the host that a
// change overtook is not kept.
constexpr uint64_t kKnown = uint64_t(1) << 25;
constexpr uint64_t kResetOnFork = uint64_t(1) << 24;

uint64_t Generation(uint64_t word) { return word & ~uint64_t(0xffffffff); }

uint64_t Pack(const tarn::threads::HostScheduling& s, uint64_t generation) {
  if (s.policy < 0 || s.nice == tarn::threads::kNiceUnchanged) return generation;
  const int policy = s.policy & ~int(SCHED_RESET_ON_FORK);
  return generation | kKnown | ((s.policy & SCHED_RESET_ON_FORK) ? kResetOnFork : 0) |
         (uint64_t(policy & 0xff) << 16) | (uint64_t(s.realTime & 0xff) << 8) | uint64_t((s.nice + 64) & 0xff);
}

tarn::threads::HostScheduling Unpack(uint64_t word) {
  tarn::threads::HostScheduling s;
  if (!(word & kKnown)) return s;
  s.policy = int((word >> 16) & 0xff) | ((word & kResetOnFork) ? int(SCHED_RESET_ON_FORK) : 0);
  s.realTime = int((word >> 8) & 0xff);
  s.nice = int(word & 0xff) - 64;
  return s;
}

// Records what a change of the thread's scheduling did: the fields of
// `changed` that are set (a policy of -1 and kNiceUnchanged are "as it was").
// A change made over an unknown scheduling leaves it unknown unless it set
// both.
void NoteChange(std::atomic<uint64_t>& host, const tarn::threads::HostScheduling& changed) {
  uint64_t word = host.load(std::memory_order_acquire);
  for (;;) {
    tarn::threads::HostScheduling now = Unpack(word);
    if (changed.policy >= 0) {
      now.policy = changed.policy;
      now.realTime = changed.realTime;
    }
    if (changed.nice != tarn::threads::kNiceUnchanged) now.nice = changed.nice;
    const uint64_t next = Pack(now, Generation(word) + (uint64_t(1) << 32));
    if (host.compare_exchange_weak(word, next, std::memory_order_acq_rel)) return;
  }
}

// Lives in every thread that touched the layer's waits; its destructor runs
// when the thread ends, however it ends (return, ExitThread, pthread_exit).
struct ThreadHook {
  DWORD tid = DWORD(syscall(SYS_gettid));
  std::shared_ptr<ThreadObject> object;
  DWORD exit_code = 0;
  HANDLE close_at_exit = nullptr;

  ~ThreadHook() {
    AbandonOwnedBy(tid);
    if (object) object->Exited(exit_code);
    object.reset();
    if (close_at_exit) CloseHandle(close_at_exit);
  }
};

thread_local ThreadHook t_hook;
thread_local DWORD t_tid = 0;
std::atomic<DWORD> g_priority_class{NORMAL_PRIORITY_CLASS};

struct StartInfo {
  std::shared_ptr<ThreadObject> object;
  DWORD (*start)(void*) = nullptr;
  void* arg = nullptr;
  bool self_closing = false;
  HANDLE handle = nullptr;
};

void* Trampoline(void* p) {
  std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(p));
  t_hook.object = info->object;
  {
    std::unique_lock lock(ThreadLock());
    ThreadObject& t = *info->object;
    t.tid = GetCurrentThreadId();
    t.host = &t_host;
    t.started = true;
    t.state_changed.notify_all();
    t.state_changed.wait(lock, [&] { return t.suspend_count == 0; });
    if (info->self_closing) t_hook.close_at_exit = info->handle;
  }
  auto start = info->start;
  void* arg = info->arg;
  info.reset();
  t_hook.exit_code = start(arg);
  return nullptr;
}

HANDLE StartThread(SIZE_T stack, DWORD (*start)(void*), void* arg, DWORD flags, LPDWORD tid_out,
                   bool self_closing) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE handle = InsertObject(object);
  auto* info = new StartInfo{object, start, arg, self_closing, handle};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack) pthread_attr_setstacksize(&attr, std::max<size_t>(stack, 256 * 1024));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, Trampoline, info);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete info;
    RemoveHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::unique_lock lock(ThreadLock());
  object->state_changed.wait(lock, [&] { return object->started; });
  if (tid_out) *tid_out = object->tid;
  return handle;
}

// What the host's scheduler is asked for a thread priority: the thread's
// nice value, lowest for time-critical threads, so that a thread woken by its
// card's interrupt runs before the host's ordinary work. A process without the
// right to raise (no CAP_SYS_NICE, a low RLIMIT_NICE) is refused and its thread
// runs on as it was.
int NiceOf(int priority) {
  if (priority >= THREAD_PRIORITY_TIME_CRITICAL) return -20;
  if (priority >= THREAD_PRIORITY_HIGHEST) return -10;
  if (priority == THREAD_PRIORITY_ABOVE_NORMAL) return -5;
  if (priority == THREAD_PRIORITY_NORMAL) return 0;
  if (priority == THREAD_PRIORITY_BELOW_NORMAL) return 5;
  if (priority <= THREAD_PRIORITY_IDLE) return 19;
  return 10;
}

// Where the process may have it, the real-time policy as well: the nice value
// only orders threads within their login session's share of the processors,
// and a busy machine with several sessions kept a time-critical thread at
// nice -20 waiting for hundreds of milliseconds. Threads started by a
// real-time thread begin as ordinary ones (SCHED_RESET_ON_FORK).
int RealTimeOf(int priority) {
  if (priority >= THREAD_PRIORITY_TIME_CRITICAL) return tarn::threads::kRealTimeTimeCritical;
  if (priority >= THREAD_PRIORITY_HIGHEST) return tarn::threads::kRealTimeHighest;
  return 0;
}

constexpr int kPolicyMask = ~int(SCHED_RESET_ON_FORK);

bool IsRealTimePolicy(int policy) {
  policy &= kPolicyMask;
  return policy == SCHED_RR || policy == SCHED_FIFO;
}

bool ProcessMayUseRealTime() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= rlim_t(tarn::threads::kRealTimeRaised)))
    return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

// -1 until decided; 0 once the host refused the policy (a control group
// without a real-time share), so that nothing asks for it again.
std::atomic<int> g_real_time{-1};

void RealTimeRefused() { g_real_time.store(0, std::memory_order_relaxed); }

// The thread's policy: real-time at `realTime`, or ordinary for 0 (or when the
// real-time policy is not to be had). The answer is the policy the thread runs
// with now (-1 where that is not known).
tarn::threads::HostScheduling SetPolicy(pid_t tid, int realTime) {
  sched_param param{};
  if (realTime > 0 && tarn::threads::RealTimeAvailable()) {
    param.sched_priority = realTime;
    if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0)
      return {SCHED_RR | SCHED_RESET_ON_FORK, realTime, tarn::threads::kNiceUnchanged};
    if (errno == EPERM) RealTimeRefused();
  }
  const int policy = sched_getscheduler(tid);
  if (policy < 0) return {};
  if ((policy & kPolicyMask) == SCHED_OTHER) return {policy, 0, tarn::threads::kNiceUnchanged};
  param.sched_priority = 0;
  if (sched_setscheduler(tid, SCHED_OTHER, &param) == 0) return {SCHED_OTHER, 0, tarn::threads::kNiceUnchanged};
  return {};
}

void ApplyHostPriority(ThreadObject& t, int priority) {
  if (!t.tid) return;
  std::lock_guard raise(t.raise_lock);
  if (t.raised) {
    // Kept for the restore, which puts it on the thread.
    tarn::threads::HostScheduling target{SCHED_OTHER, 0, NiceOf(priority)};
    if (RealTimeOf(priority) > 0 && tarn::threads::RealTimeAvailable())
      target = {SCHED_RR | SCHED_RESET_ON_FORK, RealTimeOf(priority), NiceOf(priority)};
    t.restore_to = target;
    return;
  }
  tarn::threads::HostScheduling changed = SetPolicy(pid_t(t.tid), RealTimeOf(priority));
  if (setpriority(PRIO_PROCESS, id_t(t.tid), NiceOf(priority)) == 0) changed.nice = NiceOf(priority);
  if (t.host) NoteChange(*t.host, changed);
}

std::shared_ptr<ThreadObject> ResolveThread(HANDLE handle) {
  if (handle == GetCurrentThread()) return std::static_pointer_cast<ThreadObject>(CurrentThreadObject());
  return ReferenceObjectAs<ThreadObject>(handle, ObjectKind::Thread);
}

}  // namespace

void RegisterCurrentThread() { (void)t_hook.tid; }

std::shared_ptr<Waitable> CurrentThreadObject() {
  if (!t_hook.object) {
    auto object = std::make_shared<ThreadObject>();
    std::lock_guard g(ThreadLock());
    object->tid = GetCurrentThreadId();
    object->host = &t_host;
    object->started = true;
    t_hook.object = object;
  }
  return t_hook.object;
}

}  // namespace tarn::win32

using namespace tarn::win32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID arg,
                           DWORD flags, LPDWORD tid) {
  return StartThread(stack, start, arg, flags, tid, false);
}

uintptr_t _beginthreadex(void*, unsigned stack, unsigned (*start)(void*), void* arg, unsigned flags,
                         unsigned* tid) {
  DWORD id = 0;
  HANDLE h = StartThread(stack, start, arg, flags, &id, false);
  if (h && tid) *tid = id;
  return reinterpret_cast<uintptr_t>(h);
}

namespace {
struct PlainStart {
  void (*start)(void*);
  void* arg;
};
DWORD RunPlain(void* p) {
  PlainStart s = *static_cast<PlainStart*>(p);
  delete static_cast<PlainStart*>(p);
  s.start(s.arg);
  return 0;
}
}  // namespace

uintptr_t _beginthread(void (*start)(void*), unsigned stack, void* arg) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return uintptr_t(-1);
  }
  auto* p = new PlainStart{start, arg};
  HANDLE h = StartThread(stack, RunPlain, p, 0, nullptr, true);
  if (!h) {
    delete p;
    return uintptr_t(-1);
  }
  return reinterpret_cast<uintptr_t>(h);
}

void WINAPI ExitThread(DWORD code) {
  t_hook.exit_code = code;
  pthread_exit(nullptr);
}

void _endthreadex(unsigned code) { ExitThread(code); }
void _endthread(void) { ExitThread(0); }

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD code) {
  auto t = ResolveThread(handle);
  if (!t) return FALSE;
  if (!code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(ThreadLock());
  *code = t->exit_code;
  return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE handle) {
  auto t = ResolveThread(handle);
  if (!t) return DWORD(-1);
  std::lock_guard g(ThreadLock());
  DWORD previous = t->suspend_count;
  if (t->suspend_count > 0 && --t->suspend_count == 0) t->state_changed.notify_all();
  return previous;
}

DWORD WINAPI GetCurrentThreadId(void) {
  if (t_tid == 0) t_tid = DWORD(syscall(SYS_gettid));
  return t_tid;
}

DWORD WINAPI GetThreadId(HANDLE handle) {
  auto t = ResolveThread(handle);
  if (!t) return 0;
  std::lock_guard g(ThreadLock());
  return t->tid;
}

// Priorities are recorded and reported back, and the host's scheduler is
// asked for the nearest it has (best effort: a refusal changes nothing and
// is no failure, as raising priority needs rights the process may not have).
BOOL WINAPI SetThreadPriority(HANDLE handle, int priority) {
  auto t = ResolveThread(handle);
  if (!t) return FALSE;
  std::lock_guard g(ThreadLock());
  t->priority = priority;
  // A thread that has ended may have handed its id on to another.
  if (t->started && t->exit_code == STILL_ACTIVE) ApplyHostPriority(*t, priority);
  return TRUE;
}

namespace tarn::threads {
void SetCurrentPriority(int priority) { SetThreadPriority(GetCurrentThread(), priority); }

bool RealTimeAvailable() {
  int known = g_real_time.load(std::memory_order_relaxed);
  if (known < 0) {
    int unknown = -1;
    g_real_time.compare_exchange_strong(unknown, ProcessMayUseRealTime() ? 1 : 0);
    known = g_real_time.load(std::memory_order_relaxed);
  }
  return known == 1;
}

namespace {
std::atomic<uint64_t>& OwnHost() { return t_host; }

HostScheduling ReadFromHost() {
  HostScheduling now;
  now.policy = sched_getscheduler(0);
  if (now.policy < 0) return HostScheduling{};
  sched_param param{};
  if (IsRealTimePolicy(now.policy) && sched_getparam(0, &param) == 0) now.realTime = param.sched_priority;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(GetCurrentThreadId()));
  if (errno == 0) now.nice = nice;
  return now;
}
}  // namespace

HostScheduling CurrentScheduling() {
  std::atomic<uint64_t>& host = OwnHost();
  uint64_t word = host.load(std::memory_order_acquire);
  if (word & kKnown) return Unpack(word);
  const HostScheduling now = ReadFromHost();
  // Kept unless a change overtook the reading.
  host.compare_exchange_strong(word, Pack(now, Generation(word)), std::memory_order_acq_rel);
  return now;
}

void ApplyToCurrent(const HostScheduling& scheduling) {
  HostScheduling changed;
  if (scheduling.policy >= 0) {
    sched_param param{};
    param.sched_priority = IsRealTimePolicy(scheduling.policy) ? scheduling.realTime : 0;
    if (sched_setscheduler(0, scheduling.policy, &param) == 0) {
      changed.policy = scheduling.policy;
      changed.realTime = param.sched_priority;
    } else if (IsRealTimePolicy(scheduling.policy) && errno == EPERM) {
      RealTimeRefused();
    }
  }
  if (scheduling.nice != kNiceUnchanged &&
      setpriority(PRIO_PROCESS, id_t(GetCurrentThreadId()), scheduling.nice) == 0)
    changed.nice = scheduling.nice;
  NoteChange(OwnHost(), changed);
}

namespace {
ThreadObject& OwnObject() {
  if (!tarn::win32::t_hook.object) tarn::win32::CurrentThreadObject();
  return *tarn::win32::t_hook.object;
}

HostScheduling RaiseUnlocked() {
  const HostScheduling now = CurrentScheduling();
  if (RealTimeAvailable() && now.policy >= 0) {
    if (IsRealTimePolicy(now.policy) && now.realTime >= kRealTimeRaised) return HostScheduling{};
    sched_param raised{};
    raised.sched_priority = kRealTimeRaised;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &raised) == 0) {
      NoteChange(OwnHost(), {SCHED_RR | SCHED_RESET_ON_FORK, kRealTimeRaised, kNiceUnchanged});
      return HostScheduling{now.policy, now.realTime, kNiceUnchanged};
    }
    if (errno == EPERM) RealTimeRefused();
  }
  const id_t self = id_t(GetCurrentThreadId());
  if (now.nice != kNiceUnchanged && now.nice > -20 && setpriority(PRIO_PROCESS, self, -20) == 0) {
    NoteChange(OwnHost(), {-1, 0, -20});
    return HostScheduling{-1, 0, now.nice};
  }
  return HostScheduling{};
}
}  // namespace

HostScheduling RaiseCurrent() {
  ThreadObject& self = OwnObject();
  std::lock_guard raise(self.raise_lock);
  const HostScheduling was = RaiseUnlocked();
  if (was != HostScheduling{}) {
    self.raised = true;
    self.restore_to = was;
  }
  return was;
}

void RestoreCurrent(const HostScheduling& was) {
  ThreadObject& self = OwnObject();
  std::lock_guard raise(self.raise_lock);
  if (!self.raised) {
    ApplyToCurrent(was);
    return;
  }
  self.raised = false;
  ApplyToCurrent(self.restore_to);
  self.restore_to = HostScheduling{};
}

void PauseBetweenLooks(int looks) {
  if (looks < 64) {
    sched_yield();
    return;
  }
  timespec pause{0, 20000};
  nanosleep(&pause, nullptr);
}
}  // namespace tarn::threads

int WINAPI GetThreadPriority(HANDLE handle) {
  auto t = ResolveThread(handle);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard g(ThreadLock());
  return t->priority;
}

BOOL WINAPI SetPriorityClass(HANDLE, DWORD priority_class) {
  g_priority_class = priority_class;
  return TRUE;
}

DWORD WINAPI GetPriorityClass(HANDLE) { return g_priority_class; }

namespace {
// The processors the process was started on, read once when the layer loads
// (before any thread of the process could narrow its own mask).
DWORD_PTR ReadProcessAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return ~DWORD_PTR(0);
  DWORD_PTR mask = 0;
  for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8 && cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR(1) << cpu;
  return mask;
}
const DWORD_PTR g_process_affinity = ReadProcessAffinity();
}  // namespace

// The thread runs only on the processors of the mask from now on; the answer
// is its previous mask, or 0 (ERROR_INVALID_PARAMETER) when the mask is empty
// or names a processor outside the process's own mask.
DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE handle, DWORD_PTR mask) {
  auto t = ResolveThread(handle);
  if (!t) return 0;
  DWORD tid = 0;
  {
    std::lock_guard g(ThreadLock());
    tid = t->tid;
  }
  cpu_set_t previous;
  CPU_ZERO(&previous);
  if (mask == 0 || (mask & ~g_process_affinity) != 0 ||
      sched_getaffinity(pid_t(tid), sizeof previous, &previous) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  DWORD_PTR old = 0;
  for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8 && cpu < CPU_SETSIZE; ++cpu) {
    if (mask & (DWORD_PTR(1) << cpu)) CPU_SET(cpu, &wanted);
    if (CPU_ISSET(cpu, &previous)) old |= DWORD_PTR(1) << cpu;
  }
  if (sched_setaffinity(pid_t(tid), sizeof wanted, &wanted) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return old;
}

void WINAPI Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  tarn::clock::SleepUntil(tarn::clock::internal::DeadlineAfterMs(ms));
}

DWORD WINAPI SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;
}

BOOL WINAPI SwitchToThread(void) {
  sched_yield();
  return TRUE;
}
