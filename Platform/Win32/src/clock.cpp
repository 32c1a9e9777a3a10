#include "tarn/clock.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <tarn/thread_stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock_internal.h"

namespace tarn::clock {

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_virtual_now{0};
// Wall clock in virtual time: g_wall_base at timeline point g_wall_origin.
std::atomic<int64_t> g_wall_base{0};
std::atomic<int64_t> g_wall_origin{0};

struct Sleeper {
  std::mutex* lock;
  std::condition_variable* cv;
};

// Timed waits register here; they are spread over a few lists by address so
// that unrelated waits do not contend on one lock.
struct Sleepers {
  static constexpr size_t kStripes = 16;
  struct Stripe {
    std::mutex lock;
    std::vector<Sleeper> list;
  };
  Stripe stripes[kStripes];
  std::atomic<size_t> count{0};
  // WaitForSleepers: told when the count grows while someone watches it.
  std::mutex watch_lock;
  std::condition_variable changed;
  std::atomic<int> watchers{0};
  // Serialises switches between real and virtual time and moves of the timeline.
  std::mutex time_lock;

  Stripe& StripeOf(const std::condition_variable* cv) {
    uintptr_t a = reinterpret_cast<uintptr_t>(cv);
    return stripes[(a >> 6 ^ a >> 12) % kStripes];
  }
};
Sleepers& TheSleepers() {
  static Sleepers* s = new Sleepers;
  return *s;
}

// Listeners are called with no lock of the clock held: a listener may wait
// for work on other threads (the bench waits for the interrupt service), and
// those threads may move the clock themselves meanwhile (a driver stalling at
// raised level). `calls` counts the calls under way, so that a removal can
// wait for them.
struct Listener {
  std::function<void(int64_t)> fn;
  int calls = 0;  // under Listeners::lock
};
struct Listeners {
  std::mutex lock;
  std::condition_variable called;  // a call has ended
  std::map<int, std::shared_ptr<Listener>> fns;
  int next = 1;
};
// The listeners this thread is calling (innermost last).
thread_local std::vector<const Listener*> t_calling;
Listeners& TheListeners() {
  static Listeners* l = new Listeners;
  return *l;
}

int64_t RealNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t RealWall() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wakes every registered timed wait so that it reads the timeline again.
void NotifySleepers() {
  for (Sleepers::Stripe& stripe : TheSleepers().stripes) {
    std::lock_guard g(stripe.lock);
    for (const Sleeper& s : stripe.list) {
      std::lock_guard w(*s.lock);
      s.cv->notify_all();
    }
  }
}

void CallListeners(int64_t now) {
  Listeners& l = TheListeners();
  std::vector<int> ids;
  {
    std::lock_guard g(l.lock);
    ids.reserve(l.fns.size());
    for (auto& [id, e] : l.fns) ids.push_back(id);
  }
  for (int id : ids) {
    std::shared_ptr<Listener> e;
    {
      std::lock_guard g(l.lock);
      auto it = l.fns.find(id);
      if (it == l.fns.end()) continue;  // removed meanwhile
      e = it->second;
      ++e->calls;
    }
    t_calling.push_back(e.get());
    e->fn(now);
    t_calling.pop_back();
    std::lock_guard g(l.lock);
    if (--e->calls == 0) l.called.notify_all();
  }
}

}  // namespace

namespace {
struct WorkSources {
  struct Source {
    std::function<int64_t()> earliest;
    WorkPace pace;
  };
  std::mutex lock;
  std::map<int, Source> fns;
  int next = 1;
  std::atomic<size_t> count{0}, realTimeCount{0};
  // Under `lock`: the earliest undone point last seen by a time-out that
  // waited for it, and when (real time) it was last seen to move.
  int64_t lastEarliest = INT64_MIN;
  int64_t lastMovedNs = 0;

  void Counted() {
    count.store(fns.size());
    realTimeCount.store(size_t(std::count_if(
        fns.begin(), fns.end(), [](const auto& e) { return e.second.pace == WorkPace::kRealTime; })));
  }
};
WorkSources& TheWorkSources() {
  static WorkSources* w = new WorkSources;
  return *w;
}

// A virtual-time wait held past its deadline by real-time work: the
// deadline, the work's earliest undone point last seen and since when (real
// time). A thread is in one wait at a time.
struct LateWait {
  int64_t deadline = INT64_MAX;  // none (a wait without one never comes here)
  int64_t earliest = INT64_MIN;
  int64_t sinceNs = 0;
};
thread_local LateWait t_late;

// Virtual time: the clock does not wait for work that keeps real time, so a
// wait does, for as long as that work moves (as the real clock's waits do).
bool VirtualDeadlineReached(int64_t deadline_ns) {
  WorkSources& w = TheWorkSources();
  if (w.realTimeCount.load() == 0) return true;
  int64_t earliest = INT64_MAX;
  {
    std::lock_guard g(w.lock);
    for (auto& [id, source] : w.fns)
      if (source.pace == WorkPace::kRealTime) earliest = std::min(earliest, source.earliest());
  }
  if (earliest > deadline_ns) return true;
  const int64_t real = RealNow();
  if (t_late.deadline != deadline_ns || t_late.earliest != earliest) t_late = {deadline_ns, earliest, real};
  return real - t_late.sinceNs >= kLateWorkLimitNs;
}
}  // namespace

int AddWorkInProgress(std::function<int64_t()> earliest_undone, WorkPace pace) {
  WorkSources& w = TheWorkSources();
  std::lock_guard g(w.lock);
  int id = w.next++;
  w.fns.emplace(id, WorkSources::Source{std::move(earliest_undone), pace});
  w.Counted();
  return id;
}

void RemoveWorkInProgress(int id) {
  WorkSources& w = TheWorkSources();
  std::lock_guard g(w.lock);
  w.fns.erase(id);
  w.Counted();
}

int64_t EarliestTimelineWorkUndone() {
  WorkSources& w = TheWorkSources();
  if (w.count.load() == w.realTimeCount.load()) return INT64_MAX;
  std::lock_guard g(w.lock);
  int64_t earliest = INT64_MAX;
  for (auto& [id, source] : w.fns)
    if (source.pace == WorkPace::kTimeline) earliest = std::min(earliest, source.earliest());
  return earliest;
}

// Work that moves on (a bench catching up after the host held its thread
// back) is waited for however far behind it is: the card's answer due
// before the deadline comes before the time-out, as on the hardware. Work
// that has not moved for kLateWorkLimitNs is stuck, and the time-out comes.
bool DeadlineReached(int64_t deadline_ns) {
  const int64_t now = Now();
  if (now < deadline_ns) return false;
  if (IsVirtual()) return VirtualDeadlineReached(deadline_ns);
  WorkSources& w = TheWorkSources();
  if (w.count.load() == 0) return true;
  std::lock_guard g(w.lock);
  int64_t earliest = INT64_MAX;
  for (auto& [id, source] : w.fns) earliest = std::min(earliest, source.earliest());
  if (earliest > deadline_ns) return true;
  if (earliest != w.lastEarliest) {
    w.lastEarliest = earliest;
    w.lastMovedNs = now;
  }
  return deadline_ns <= now - kLateWorkLimitNs && w.lastMovedNs <= now - kLateWorkLimitNs;
}

int64_t Now() { return g_virtual.load(std::memory_order_acquire) ? g_virtual_now.load() : RealNow(); }

int64_t WallNow() {
  if (!g_virtual.load(std::memory_order_acquire)) return RealWall();
  return g_wall_base.load() + (g_virtual_now.load() - g_wall_origin.load());
}

void UseVirtual() { UseVirtual(Now()); }

void UseVirtual(int64_t start_ns) {
  {
    std::lock_guard g(TheSleepers().time_lock);
    int64_t wall = WallNow();
    g_virtual_now.store(start_ns);
    g_wall_base.store(wall);
    g_wall_origin.store(start_ns);
    g_virtual.store(true, std::memory_order_release);
    NotifySleepers();
  }
  CallListeners(start_ns);
}

void UseReal() {
  std::lock_guard g(TheSleepers().time_lock);
  g_virtual.store(false, std::memory_order_release);
  NotifySleepers();
}

bool IsVirtual() { return g_virtual.load(std::memory_order_acquire); }

void AdvanceTo(int64_t ns) {
  if (!IsVirtual()) return;
  int64_t now;
  {
    std::lock_guard g(TheSleepers().time_lock);
    now = std::max(ns, g_virtual_now.load());
    g_virtual_now.store(now);
    NotifySleepers();
  }
  CallListeners(now);
}

void Advance(int64_t ns) {
  if (ns < 0) return;
  AdvanceTo(g_virtual_now.load() + ns);
}

void SetWallTime(int64_t wall_ns) {
  std::lock_guard g(TheSleepers().time_lock);
  g_wall_base.store(wall_ns);
  g_wall_origin.store(g_virtual_now.load());
}

size_t SleeperCount() { return TheSleepers().count.load(); }

bool WaitForSleepers(size_t count, std::chrono::milliseconds limit) {
  Sleepers& s = TheSleepers();
  s.watchers.fetch_add(1);
  bool reached;
  {
    std::unique_lock lock(s.watch_lock);
    reached = s.changed.wait_for(lock, limit, [&] { return s.count.load() >= count; });
  }
  s.watchers.fetch_sub(1);
  return reached;
}

namespace {
struct PaceBook {
  std::mutex lock;
  std::vector<internal::PaceRecord*> records;
};
PaceBook& ThePaceBook() {
  static PaceBook* book = new PaceBook;  // threads may keep pace until exit
  return *book;
}
thread_local internal::PaceRecord* t_pace = nullptr;
}  // namespace

KeepPace::KeepPace() {
  if (t_pace) return;  // kept already (an outer KeepPace of this thread)
  auto* record = new internal::PaceRecord;
  record->thread = pthread_self();
  record->tid = gettid();
  record->keptBy = __builtin_return_address(0);
  PaceBook& book = ThePaceBook();
  std::lock_guard g(book.lock);
  book.records.push_back(record);
  t_pace = record;
}

KeepPace::~KeepPace() {
  internal::PaceRecord* record = t_pace;
  if (!record) return;
  PaceBook& book = ThePaceBook();
  {
    std::lock_guard g(book.lock);
    book.records.erase(std::find(book.records.begin(), book.records.end(), record));
  }
  t_pace = nullptr;
  delete record;
}

bool PacedWorkDue() {
  PaceBook& book = ThePaceBook();
  std::lock_guard g(book.lock);
  if (book.records.empty()) return false;
  const int64_t now = Now();
  for (const internal::PaceRecord* r : book.records)
    if (!r->waiting.load(std::memory_order_acquire) || r->deadline.load(std::memory_order_acquire) <= now)
      return true;
  return false;
}

namespace {
// A due thread's stack, taken on that thread by a signal: the report asks one
// thread at a time (under the pace book's lock, so the thread cannot end
// meanwhile) and waits a little for the answer; an answer that comes later
// is for a request no longer asked (its number has moved on) and is dropped.
struct StackProbe {
  std::mutex lock;  // one report at a time
  std::atomic<pid_t> target{0};
  std::atomic<unsigned> asked{0}, answered{0};
  void* frames[40];
  std::atomic<int> depth{0};
};
StackProbe& TheStackProbe() {
  static StackProbe* probe = new StackProbe;
  return *probe;
}
int StackSignal() { return SIGRTMIN + 5; }

void OnStackSignal(int) {
  StackProbe& p = TheStackProbe();
  const unsigned asked = p.asked.load(std::memory_order_acquire);
  if (p.target.load(std::memory_order_acquire) != gettid() || p.answered.load() == asked) return;
  p.depth.store(backtrace(p.frames, 40), std::memory_order_relaxed);
  p.answered.store(asked, std::memory_order_release);
}

std::string FrameText(void* address) {
  Dl_info info{};
  char text[256];
  if (!dladdr(address, &info) || !info.dli_fname) {
    std::snprintf(text, sizeof text, "%p", address);
    return text;
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  const char* module = slash ? slash + 1 : info.dli_fname;
  // The return address, less one: the call's own line for addr2line.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
  if (info.dli_sname)
    std::snprintf(text, sizeof text, "%s+0x%zx (%s+0x%zx)", module, size_t(offset), info.dli_sname,
                  size_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr)));
  else
    std::snprintf(text, sizeof text, "%s+0x%zx", module, size_t(offset));
  return text;
}

// How the host's scheduler holds the thread: its state (R running or
// ready, S asleep, D in the kernel), nice value and policy.
std::string SchedulingOf(pid_t tid) {
  char line[1024];
  if (!threadstat::Read(tid, line, sizeof line)) return "";
  // State (3), ..., priority (18), nice (19), ..., rt_priority (40), policy (41).
  const std::vector<std::string> words = threadstat::Words(line);
  if (words.size() < 39) return "";
  return ", state " + words[0] + " nice " + words[16] + " policy " + words[38] + " rt " + words[37];
}

// With the pace book's lock held.
std::string StackOf(const internal::PaceRecord& r) {
  StackProbe& p = TheStackProbe();
  static std::once_flag installed;
  std::call_once(installed, [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder here, not in the handler
    struct sigaction action {};
    action.sa_handler = OnStackSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(StackSignal(), &action, nullptr);
  });
  std::lock_guard g(p.lock);
  p.target.store(r.tid, std::memory_order_release);
  const unsigned asked = p.asked.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (pthread_kill(r.thread, StackSignal()) != 0) return " (no stack: the thread took no signal)";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (p.answered.load(std::memory_order_acquire) != asked) {
    if (std::chrono::steady_clock::now() > limit) return " (no stack: no answer in 500 ms)";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string text;
  const int depth = p.depth.load(std::memory_order_relaxed);
  // The first two frames are the handler's and the signal's return.
  for (int i = 2; i < depth; ++i) text += "\n    " + FrameText(p.frames[i]);
  return text;
}
}  // namespace

namespace {
// The thread's state letter in its stat line ('?' when unread).
char StateOf(pid_t tid) {
  char line[512];
  return threadstat::Read(tid, line, sizeof line) ? threadstat::State(line) : '?';
}
}  // namespace

bool PacedWorkDueRunnable() {
  PaceBook& book = ThePaceBook();
  std::lock_guard g(book.lock);
  const int64_t now = Now();
  for (const internal::PaceRecord* r : book.records) {
    if (r->waiting.load(std::memory_order_acquire) && r->deadline.load(std::memory_order_acquire) > now) continue;
    const char state = StateOf(r->tid);
    if (state == 'R' || state == 'D') return true;
  }
  return false;
}

std::string PacedWorkDueReport() {
  PaceBook& book = ThePaceBook();
  std::lock_guard g(book.lock);
  const int64_t now = Now();
  std::string report;
  for (const internal::PaceRecord* r : book.records) {
    const bool waiting = r->waiting.load(std::memory_order_acquire);
    const int64_t deadline = r->deadline.load(std::memory_order_acquire);
    if (waiting && deadline > now) continue;
    char name[32] = "?";
    pthread_getname_np(r->thread, name, sizeof name);
    char head[160];
    if (waiting)
      std::snprintf(head, sizeof head, "thread \"%s\" (%d): its wait's time came %.3f ms ago", name, int(r->tid),
                    double(now - deadline) / 1e6);
    else
      std::snprintf(head, sizeof head, "thread \"%s\" (%d): out of the layer's waits", name, int(r->tid));
    report += head + SchedulingOf(r->tid) + ", pace kept by " + FrameText(r->keptBy) + StackOf(*r) + "\n";
  }
  return report;
}

namespace internal {
PaceRecord* CurrentPace() { return t_pace; }

PacedWait::PacedWait(int64_t deadline_ns) : record_(t_pace) {
  if (!record_) return;
  record_->deadline.store(deadline_ns, std::memory_order_release);
  record_->waiting.store(true, std::memory_order_release);
}

PacedWait::~PacedWait() {
  if (!record_) return;
  record_->waiting.store(false, std::memory_order_release);
  record_->deadline.store(kForever, std::memory_order_release);
}
}  // namespace internal

void SleepUntil(int64_t deadline_ns) {
  std::mutex m;
  std::condition_variable cv;
  internal::PacedWait paced(deadline_ns);
  internal::AddSleeper(&m, &cv);
  {
    std::unique_lock lock(m);
    while (Now() < deadline_ns) internal::WaitSlice(lock, cv, deadline_ns, 0);
  }
  internal::RemoveSleeper(&cv);
}

int AddAdvanceListener(std::function<void(int64_t)> fn) {
  Listeners& l = TheListeners();
  std::lock_guard g(l.lock);
  int id = l.next++;
  l.fns.emplace(id, std::make_shared<Listener>(Listener{std::move(fn)}));
  return id;
}

void RemoveAdvanceListener(int id) {
  Listeners& l = TheListeners();
  std::unique_lock g(l.lock);
  auto it = l.fns.find(id);
  if (it == l.fns.end()) return;
  const std::shared_ptr<Listener> e = it->second;
  l.fns.erase(it);
  // Calls under way on other threads end first; a call on this thread (the
  // listener removing itself) cannot.
  const int own = int(std::count(t_calling.begin(), t_calling.end(), e.get()));
  l.called.wait(g, [&] { return e->calls == own; });
}

namespace internal {

void AddSleeper(std::mutex* lock, std::condition_variable* cv) {
  Sleepers& s = TheSleepers();
  {
    Sleepers::Stripe& stripe = s.StripeOf(cv);
    std::lock_guard g(stripe.lock);
    stripe.list.push_back(Sleeper{lock, cv});
  }
  s.count.fetch_add(1);
  if (s.watchers.load() > 0) {
    std::lock_guard g(s.watch_lock);
    s.changed.notify_all();
  }
}

void RemoveSleeper(std::condition_variable* cv) {
  Sleepers& s = TheSleepers();
  Sleepers::Stripe& stripe = s.StripeOf(cv);
  std::lock_guard g(stripe.lock);
  auto it =
      std::find_if(stripe.list.begin(), stripe.list.end(), [&](const Sleeper& e) { return e.cv == cv; });
  if (it != stripe.list.end()) {
    stripe.list.erase(it);
    s.count.fetch_sub(1);
  }
}

void WaitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
               int64_t slice_ns) {
  using namespace std::chrono;
  if (IsVirtual() && deadline_ns != kForever && Now() >= deadline_ns) {
    // Held past its deadline by work that keeps real time: looked at again
    // shortly, whether or not the clock moves meanwhile.
    slice_ns = slice_ns > 0 ? std::min(slice_ns, kLateWorkPollNs) : kLateWorkPollNs;
  }
  if (IsVirtual() || deadline_ns == kForever) {
    if (slice_ns > 0)
      cv.wait_for(lock, nanoseconds(slice_ns));
    else
      cv.wait(lock);
    return;
  }
  int64_t until = deadline_ns;
  if (slice_ns > 0) until = std::min(until, RealNow() + slice_ns);
  // The real timeline is CLOCK_MONOTONIC, which is steady_clock's epoch.
  cv.wait_until(lock, steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(until))));
}

int64_t NextLook(int64_t deadline_ns) {
  if (deadline_ns == kForever) return kForever;
  const int64_t now = Now();
  // In virtual time a deadline that has come stays the mark: WaitSlice then
  // looks again after kLateWorkPollNs of real time.
  return now < deadline_ns || IsVirtual() ? deadline_ns : now + kLateWorkPollNs;
}

int64_t DeadlineAfterMs(uint32_t ms) {
  if (ms == 0xFFFFFFFFu) return kForever;
  return Now() + int64_t(ms) * kNsPerMs;
}

}  // namespace internal

}  // namespace tarn::clock
