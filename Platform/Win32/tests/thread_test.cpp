// Threads: handles signalled at exit with the exit code, suspended starts,
// the C runtime's entry points, priorities that never fail, affinity masks.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/object.h"
#include "tarn/thread_priority.h"
#include "windows.h"

namespace {

DWORD WINAPI ReturnArg(LPVOID arg) { return DWORD(reinterpret_cast<uintptr_t>(arg)); }

DWORD WINAPI WaitThenReturn(LPVOID arg) {
  WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
  return 7;
}

struct Exiter {
  static DWORD WINAPI Run(LPVOID) {
    Exiter guard;
    ExitThread(42);  // unwinds: the guard's destructor runs
  }
  ~Exiter() { unwound = true; }
  static inline std::atomic<bool> unwound{false};
};

TEST(Thread, HandleSignalledAtExitWithExitCode) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, WaitThenReturn, gate, 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 0), DWORD(WAIT_TIMEOUT));
  // A thread handle takes part in a mixed wait like any other object.
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE set[] = {never, t};
  SetEvent(gate);
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 20000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  for (HANDLE h : {t, gate, never}) CloseHandle(h);
}

TEST(Thread, ExitThreadAndCrtEntryPoints) {
  HANDLE t = CreateThread(nullptr, 0, Exiter::Run, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(Exiter::unwound);
  CloseHandle(t);

  unsigned id = 0;
  auto crt = [](void* arg) -> unsigned { return unsigned(reinterpret_cast<uintptr_t>(arg)) * 2; };
  HANDLE c =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 64 * 1024, crt, reinterpret_cast<void*>(21), 0, &id));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(c, 20000), WAIT_OBJECT_0);
  GetExitCodeThread(c, &code);
  EXPECT_EQ(code, 42u);
  CloseHandle(c);

  // _beginthread's handle closes itself when the thread ends.
  size_t before = tarn::win32::HandleCount();
  static HANDLE done;
  done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uintptr_t h = _beginthread([](void*) { SetEvent(done); }, 0, nullptr);
  ASSERT_NE(h, uintptr_t(-1));
  ASSERT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
  for (int i = 0; i < 2000 && tarn::win32::HandleCount() > before + 1; ++i) Sleep(1);
  EXPECT_EQ(tarn::win32::HandleCount(), before + 1);  // only `done` is left
  CloseHandle(done);
}

TEST(Thread, SuspendedUntilResumed) {
  std::atomic<bool> ran{false};
  auto body = [](LPVOID p) -> DWORD {
    static_cast<std::atomic<bool>*>(p)->store(true);
    return 0;
  };
  HANDLE t = CreateThread(nullptr, 0, body, &ran, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 30), DWORD(WAIT_TIMEOUT));
  EXPECT_FALSE(ran);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
}

TEST(Thread, PrioritiesAndIdentityNeverFail) {
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST,
                THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL}) {
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), p));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p);
  }
  for (DWORD c : {REALTIME_PRIORITY_CLASS, HIGH_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS})
    EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), c));
  EXPECT_TRUE(SwitchToThread());
  DWORD main_id = GetCurrentThreadId();
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(main_id, other);
  EXPECT_EQ(GetCurrentThreadId(), main_id);
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
  EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(uintptr_t(0x999990)), 0));
}

// How the host runs a thread: 1000 plus its real-time priority under a
// real-time policy, else its nice value.
int HostRank(pid_t tid) {
  const int policy = sched_getscheduler(tid) & ~int(SCHED_RESET_ON_FORK);
  sched_param param{};
  if ((policy == SCHED_RR || policy == SCHED_FIFO) && sched_getparam(tid, &param) == 0)
    return 1000 + param.sched_priority;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(tid));
  return errno == 0 ? nice : -1000;
}

// The host's scheduler is asked for the nearest it has: lowering a thread
// always reaches it; raising reaches it where the process may raise (root
// here, or CAP_SYS_NICE), and is no failure where it may not. Where the
// process may use the real-time policy, time-critical threads and the ones
// just below (HIGHEST) get it, time-critical first; a thread they start
// begins as an ordinary one.
TEST(Thread, PrioritiesReachTheHostSchedulerWhereAllowed) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Shared {
    HANDLE go;
    std::atomic<int> childRank{-2000};
  } shared{go};
  DWORD tid = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        const DWORD r = WaitForSingleObject(s->go, 20000);
        std::thread([s] { s->childRank = HostRank(pid_t(syscall(SYS_gettid))); }).join();
        return r;
      },
      &shared, 0, &tid);
  ASSERT_NE(t, nullptr);
  const bool mayRaise = geteuid() == 0;
  const bool realTime = tarn::threads::RealTimeAvailable();
  const int critical = 1000 + tarn::threads::kRealTimeTimeCritical;
  const int highest = 1000 + tarn::threads::kRealTimeHighest;
  const struct {
    int priority;
    int nice;
    int realTimeRank;  // the rank under the real-time policy, or 0
  } kCases[] = {{THREAD_PRIORITY_BELOW_NORMAL, 5, 0},   {THREAD_PRIORITY_LOWEST, 10, 0},
                {THREAD_PRIORITY_HIGHEST, -10, highest}, {THREAD_PRIORITY_TIME_CRITICAL, -20, critical},
                {THREAD_PRIORITY_ABOVE_NORMAL, -5, 0},  {THREAD_PRIORITY_NORMAL, 0, 0},
                {THREAD_PRIORITY_TIME_CRITICAL, -20, critical}};
  int was = getpriority(PRIO_PROCESS, id_t(tid));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.priority);
    EXPECT_TRUE(SetThreadPriority(t, c.priority));
    EXPECT_EQ(GetThreadPriority(t), c.priority);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(tid));
    ASSERT_EQ(errno, 0);
    if (mayRaise || c.nice >= was) {
      EXPECT_EQ(nice, c.nice);
    }
    was = nice;
    EXPECT_EQ(HostRank(pid_t(tid)), realTime && c.realTimeRank ? c.realTimeRank : nice);
  }
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  if (realTime) {
    EXPECT_EQ(shared.childRank.load(), 0) << "a thread started by a real-time thread";
  }
  CloseHandle(t);
  CloseHandle(go);
}

int RankOf(const tarn::threads::HostScheduling& s) {
  const int policy = s.policy & ~int(SCHED_RESET_ON_FORK);
  if (s.policy < 0) return -2000;
  return policy == SCHED_RR || policy == SCHED_FIFO ? 1000 + s.realTime : s.nice;
}

// A thread's scheduling as the layer keeps it (what an I/O request it issues
// is done with) is the host's after every way the layer changes it: by the
// thread itself, from another thread while it waits, raised and restored.
TEST(Thread, TheSchedulingAThreadIssuesWorkWithFollowsEveryChange) {
  enum Who { kSelf, kOther };
  struct Step {
    const char* what;
    Who who;
    std::function<void(HANDLE)> change;
  };
  tarn::threads::HostScheduling critical, raised;
  const std::vector<Step> steps = {
      {"as started", kSelf, [](HANDLE) {}},
      {"time-critical, set by another thread", kOther,
       [](HANDLE t) { SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL); }},
      {"remembered", kSelf, [&](HANDLE) { critical = tarn::threads::CurrentScheduling(); }},
      {"raised", kSelf, [&](HANDLE) { raised = tarn::threads::RaiseCurrent(); }},
      {"restored", kSelf, [&](HANDLE) { tarn::threads::RestoreCurrent(raised); }},
      {"highest, set by another thread", kOther, [](HANDLE t) { SetThreadPriority(t, THREAD_PRIORITY_HIGHEST); }},
      {"below normal, set by itself", kSelf,
       [](HANDLE) { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }},
      {"raised from below normal", kSelf, [&](HANDLE) { raised = tarn::threads::RaiseCurrent(); }},
      {"normal, set by another thread while raised", kOther,
       [](HANDLE t) { SetThreadPriority(t, THREAD_PRIORITY_NORMAL); }},
      {"restored over it", kSelf, [&](HANDLE) { tarn::threads::RestoreCurrent(raised); }},
      {"the remembered one applied", kSelf, [&](HANDLE) { tarn::threads::ApplyToCurrent(critical); }},
      {"normal, set by itself", kSelf,
       [](HANDLE) { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL); }},
      {"raised from normal", kSelf, [&](HANDLE) { raised = tarn::threads::RaiseCurrent(); }},
      {"time-critical, set by another thread while raised", kOther,
       [](HANDLE t) { SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL); }},
      {"restored to the one set while raised", kSelf, [&](HANDLE) { tarn::threads::RestoreCurrent(raised); }},
  };
  struct Shared {
    std::mutex lock;
    std::condition_variable cv;
    size_t next = 0;  // the step the thread is to take
    size_t done = 0;  // the steps it has taken
    const std::vector<Step>* steps = nullptr;
    std::vector<std::pair<int, int>> ranks;  // (kept, host) per step
  } shared;
  shared.steps = &steps;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        std::unique_lock l(s->lock);
        while (s->done < s->steps->size()) {
          s->cv.wait(l, [&] { return s->next > s->done; });
          const Step& step = (*s->steps)[s->done];
          if (step.who == kSelf) step.change(GetCurrentThread());
          s->ranks.emplace_back(RankOf(tarn::threads::CurrentScheduling()), HostRank(pid_t(syscall(SYS_gettid))));
          ++s->done;
          s->cv.notify_all();
        }
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].who == kOther) steps[i].change(t);
    std::unique_lock l(shared.lock);
    shared.next = i + 1;
    shared.cv.notify_all();
    shared.cv.wait(l, [&] { return shared.done == i + 1; });
    SCOPED_TRACE(steps[i].what);
    EXPECT_EQ(shared.ranks[i].first, shared.ranks[i].second);
  }
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  CloseHandle(t);
  if (tarn::threads::RealTimeAvailable()) {
    EXPECT_EQ(shared.ranks[2].second, 1000 + tarn::threads::kRealTimeTimeCritical);
    EXPECT_EQ(shared.ranks[3].second, 1000 + tarn::threads::kRealTimeRaised);
    // A priority set while the thread is raised waits for its restore: the
    // raise holds, and the restore puts the new priority on, not the one
    // from before the raise (which left a time-critical thread ordinary).
    EXPECT_EQ(shared.ranks[8].second, 1000 + tarn::threads::kRealTimeRaised);
    EXPECT_EQ(shared.ranks[9].second, 0);
    EXPECT_EQ(shared.ranks[13].second, 1000 + tarn::threads::kRealTimeRaised);
    EXPECT_EQ(shared.ranks[14].second, 1000 + tarn::threads::kRealTimeTimeCritical);
  }
}

// The priority the host runs a thread at now, boosts included (the
// "priority" field of its stat: under 0 for a real-time priority), and its
// state letter ('S' while it sleeps, in a lock's wait too).
struct HostNow {
  int priority = 1000;
  char state = '?';
};
HostNow HostNowOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  HostNow now;
  std::string skip;
  fields >> now.state;
  for (int i = 4; i < 18; ++i) fields >> skip;  // fields 4-17
  fields >> now.priority;
  return now;
}

// An ordinary thread holds the lock a time-critical one waits for: with an
// inheriting mutex the host runs the holder at the waiter's priority until it
// lets the lock go (nothing of ordinary priority can keep it off the
// processor meanwhile); with a plain one it stays ordinary.
template <typename Mutex>
void LendsWhileAWaiterWaits(const char* name, bool lends) {
  SCOPED_TRACE(name);
  Mutex m;
  std::atomic<pid_t> holder{0}, waiter{0};
  std::atomic<bool> release{false}, locking{false}, waiterGotIt{false};
  std::thread h([&] {
    std::lock_guard lock(m);
    holder = pid_t(syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holder) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int ordinary = HostNowOf(holder).priority;
  EXPECT_GE(ordinary, 0);
  std::thread w([&] {
    tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
    waiter = pid_t(syscall(SYS_gettid));
    locking = true;
    std::lock_guard lock(m);
    waiterGotIt = true;
  });
  while (!locking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Until the waiter sleeps in the lock (and then some, for the boost).
  for (int i = 0; i < 20000 && HostNowOf(waiter).state != 'S'; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  const HostNow w1 = HostNowOf(waiter);
  EXPECT_EQ(w1.state, 'S');
  EXPECT_LT(w1.priority, 0) << "the waiter runs real-time";
  const int held = HostNowOf(holder).priority;
  EXPECT_FALSE(waiterGotIt);
  release = true;
  h.join();
  w.join();
  EXPECT_TRUE(waiterGotIt);
  if (lends)
    EXPECT_EQ(held, w1.priority) << "the holder ran at its waiter's priority";
  else
    EXPECT_EQ(held, ordinary) << "a plain mutex lends nothing";
}

TEST(Thread, AnInheritingMutexLendsTheWaitersPriorityToItsHolder) {
  if (!tarn::threads::RealTimeAvailable())
    GTEST_SKIP() << "the process may not use the real-time policy: no priority to lend";
  LendsWhileAWaiterWaits<tarn::threads::InheritingMutex>("inheriting", true);
  LendsWhileAWaiterWaits<std::mutex>("plain", false);
}

// A process without the right to raise (no CAP_SYS_NICE, RLIMIT_RTPRIO and
// RLIMIT_NICE at nothing) is answered as any other: every priority is taken
// and reported back, the host runs the threads as they were, and raising a
// thread for a while changes nothing.
int FailuresWithoutTheRightToRaise() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  setrlimit(RLIMIT_NICE, &none);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  syscall(SYS_capget, &header, data);
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  syscall(SYS_capset, &header, data);
  int fails = tarn::threads::RealTimeAvailable() ? 1 : 0;
  std::thread([&] {
    const pid_t self = pid_t(syscall(SYS_gettid));
    const int was = HostRank(self);
    for (int p : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL}) {
      if (!SetThreadPriority(GetCurrentThread(), p) || GetThreadPriority(GetCurrentThread()) != p) ++fails;
      if (HostRank(self) != was) ++fails;
    }
    const tarn::threads::HostScheduling raised = tarn::threads::RaiseCurrent();
    if (HostRank(self) != was) ++fails;
    tarn::threads::RestoreCurrent(raised);
    if (HostRank(self) != was) ++fails;
    if (RankOf(tarn::threads::CurrentScheduling()) != was) ++fails;
  }).join();
  return fails;
}

TEST(Thread, WithoutTheRightToRaisePrioritiesAreTakenAndThreadsRunAsTheyWere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FailuresWithoutTheRightToRaise()), ::testing::ExitedWithCode(0), "");
}

// A thread held to one processor runs there, and threads it starts inherit
// the mask; a mask naming no processor, or one outside the process's mask, is
// refused and changes nothing. ctest runs it again under a narrowed process
// mask, where the machine has processors the process may not use.
TEST(Thread, AffinityMaskHoldsTheThread) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = -1;
  for (int c = 0; c < 64 && cpu < 0; ++c)
    if (CPU_ISSET(c, &allowed)) cpu = c;
  ASSERT_GE(cpu, 0);
  std::thread([&] {
    const DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(1) << cpu);
    EXPECT_NE(before, 0u);
    EXPECT_TRUE(before & (DWORD_PTR(1) << cpu));
    for (int i = 0; i < 20; ++i) {
      SwitchToThread();
      EXPECT_EQ(sched_getcpu(), cpu);
    }
    std::thread([&] { EXPECT_EQ(sched_getcpu(), cpu) << "inherited"; }).join();
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    int unusable = -1;
    for (int c = 0; c < 64 && unusable < 0; ++c)
      if (!CPU_ISSET(c, &allowed)) unusable = c;
    if (unusable >= 0) {
      for (DWORD_PTR outside :
           {DWORD_PTR(1) << unusable, (DWORD_PTR(1) << unusable) | (DWORD_PTR(1) << cpu)}) {
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), outside), 0u) << std::hex << outside;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(sched_getcpu(), cpu) << "unchanged";
      }
    }
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), before), DWORD_PTR(1) << cpu);
  }).join();
}

TEST(Thread, BadArguments) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(ev, &code));  // not a thread
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(ev);
  (void)ReturnArg;
}

}  // namespace
