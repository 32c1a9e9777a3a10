// The kernel layer's virtual clock, moved on by a thread of its own a
// millisecond at a time and never ahead of real time. Once lockstep is on,
// each step waits until the interrupts and DPCs it raised have run, so on a
// busy machine a simulated card's fields still reach its driver one by one
// (in real time an interrupt served a field late loses the frame start it
// carried). A driver's own pauses end at once, as when they stalled the
// processor (PassingPauses). The machine of a program of the suite runs on it
// with TARNFELL_CLOCK=paced (workbench/Bench.h); tests use it through
// testing/paced_clock.h. Users link the kernel layer.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/thread_stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::clock {
// Each thread that keeps pace (KeepPace) and has work due, a line for each:
// its name and id, whether it is in a wait of the layer whose time has come
// or out of the layer's waits altogether, and where it is now (its stack,
// each frame as module+offset and the nearest exported symbol). For the
// report of a paced clock that let a step pass. Defined by the Win32 layer,
// beside the threads' pace records.
std::string PacedWorkDueReport();
// True while a thread that keeps pace and has work due is on a processor or
// waiting for one (or in the kernel's uninterruptible work: a page coming
// in): a host too busy to run it yet, not a thread blocked for good.
bool PacedWorkDueRunnable();
}  // namespace tarn::clock

namespace tarn::kernel {

// While it lives, a driver's pauses (KeDelayExecutionThread: a bus line
// settling, a chip's reset pulse, a serial transmitter taking a byte) pass on
// a clock the test otherwise holds still: whenever a thread pauses, the clock
// moves to the end of the earliest pause, and that step's interrupts and DPCs
// are served. Time passes as when such pauses stalled the processor and moved
// the clock themselves; nothing else moves it.
//
//   tarn::kernel::PassingPauses pauses;     // for the fixture's life
//   tarn::kernel::StartDevice(pdo, driver); // the card's chips settle
class PassingPauses {
 public:
  PassingPauses() : thread_([this] { Run(); }) {}
  PassingPauses(const PassingPauses&) = delete;
  PassingPauses& operator=(const PassingPauses&) = delete;
  ~PassingPauses() {
    run_ = false;
    thread_.join();
  }

 private:
  void Run() {
    while (run_) {
      const int64_t end = tarn::kernel::WaitForDelay(1'000'000);
      if (end == INT64_MAX || !tarn::clock::IsVirtual()) continue;
      tarn::clock::AdvanceTo(end);
      tarn::kernel::WaitIdle();
    }
  }

  std::atomic<bool> run_{true};
  std::thread thread_;
};

class PacedClock {
 public:
  PacedClock() = default;
  PacedClock(const PacedClock&) = delete;
  PacedClock& operator=(const PacedClock&) = delete;
  ~PacedClock() { Stop(); }

  // Switches the layer to its virtual clock and starts moving it.
  void Start() {
    if (thread_.joinable()) return;
    tarn::clock::UseVirtual(1'000'000'000);
    pauses_ = std::make_unique<PassingPauses>();
    run_ = true;
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      int64_t origin = tarn::clock::Now();
      while (run_) {
        if (HeldHere()) continue;
        const int64_t real =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (steady_ && real - (tarn::clock::Now() - origin) > kStep)
          origin = tarn::clock::Now() - (real - kStep);
        if (tarn::clock::Now() - origin + kStep > real) {
          if (!runAhead_ || !OthersAllWait()) {
            // Running ahead, the others are looked at again soon: the
            // threads a step woke are mostly back in their waits at once.
            std::this_thread::sleep_for(std::chrono::microseconds(runAhead_ ? 20 : 200));
            continue;
          }
          // Nothing else can run before the next step: it comes now, and
          // real time is counted again from here.
          origin = tarn::clock::Now() + kStep - real;
        }
        if (GatedHere() || PacedHere()) continue;
        tarn::clock::Advance(kStep);
        if (lockstep_) tarn::kernel::WaitIdle();
        std::lock_guard l(holdLock_);
        if (holdWhen_ && holdWhen_()) reached_ = true;
      }
    });
  }

  // Stops the clock where it is: once this returns it moves no more until
  // Release (or HoldWhen). For a test that reads what the cards hold at one
  // instant, which a busy host would otherwise let the clock run past.
  void Hold() {
    std::unique_lock l(holdLock_);
    holdNow_ = true;
    holdChanged_.wait_for(l, std::chrono::seconds(10), [this] { return held_ || !thread_.joinable(); });
  }
  // Lets the clock run (again) until the first step after which `reached`
  // holds (asked once the step's interrupts and DPCs ran), and holds it
  // there; WaitHeld waits for that.
  void HoldWhen(std::function<bool()> reached) {
    std::lock_guard l(holdLock_);
    holdWhen_ = std::move(reached);
    reached_ = false;
    holdNow_ = false;
    held_ = false;
  }
  // True once the clock stands held (real time, bounded).
  bool WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock l(holdLock_);
    return holdChanged_.wait_for(l, limit, [this] { return held_; });
  }
  void Release() {
    std::lock_guard l(holdLock_);
    holdNow_ = false;
    holdWhen_ = nullptr;
    reached_ = false;
    held_ = false;
  }

  // From here on, before each step, the clock stands still while `wait()`
  // answers true: work of the host's own threads that must be done at this
  // point of the timeline (a renderer's flip after a frame sync) is done
  // before the clock moves past it, however late those threads run. A wait
  // that lasts `limit` of real time lets one step pass and is counted
  // (GateLapses), so a thread that never comes shows as a lapse, not a hang.
  // `wait` is asked on the clock's thread between steps; an empty function
  // removes the gate (once this returns it is no longer asked).
  void Gate(std::function<bool()> wait, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::lock_guard l(gateLock_);
    gate_ = std::move(wait);
    gateLimit_ = limit;
    gateSince_.reset();
  }
  size_t GateLapses() const { return gateLapses_.load(); }

  // Time lost while the clock's thread (and, on a busy machine, the host's
  // threads with it) waited for a processor is not made up in a burst: the
  // clock never moves faster than real time, so the threads that feed a card
  // get at least a step's real time for each step of the clock. Set before
  // Start.
  void KeepSteadyPace(bool on) { steady_ = on; }

  // From here on each step waits for the work it raised (off while a stack
  // shuts down: its waits end on the clock), and for the host threads that
  // keep pace (tarn::clock::KeepPace) to have done the work due to them. A
  // wait for those that lasts the pace limit of real time (2 s unless set)
  // lets one step pass and is counted (PaceLapses): a thread blocked outside
  // the layer's waits shows as a lapse, not a hang. A thread that is merely
  // waiting for a processor (a busy host) is waited for longer (15 limits).
  void Lockstep(bool on) { lockstep_ = on; }

  // From here on, whenever every other thread of the process waits (none
  // running nor ready to run: each is in a wait of the layer, on another
  // thread or on a line) the clock takes its next step at once instead of
  // waiting for real time to catch up, so a test spends no real time on
  // what only the clock can end (a deck's travel, a preroll, its own
  // sleeps); while any thread runs it keeps real time's pace, as without.
  // Only for benches whose every part runs on the layer's clock: a deck on
  // a serial line keeps real time on its own thread.
  void RunAhead(bool on) { runAhead_ = on; }
  void PaceLimit(std::chrono::milliseconds limit) { paceLimitMs_ = limit.count(); }
  size_t PaceLapses() const { return paceLapses_.load(); }
  // For each lapse from the `from`th on, the threads that held the clock, with
  // where each of them was (tarn::clock::PacedWorkDueReport) and the time.
  std::string PaceLapseReports(size_t from = 0) {
    std::lock_guard l(reportLock_);
    std::string text;
    for (size_t i = from; i < paceReports_.size(); ++i) text += paceReports_[i];
    return text;
  }

  // Stops the thread and hands the layer back its real clock.
  void Stop() {
    lockstep_ = false;
    if (!thread_.joinable()) return;
    Release();
    Gate(nullptr);
    run_ = false;
    thread_.join();
    CloseStatFiles(0);
    pauses_.reset();
    tarn::clock::UseReal();
  }

 private:
  // On the clock's thread: true (after a short wait) while the clock is held.
  bool HeldHere() {
    std::unique_lock l(holdLock_);
    if (!holdNow_ && !reached_) {
      held_ = false;
      return false;
    }
    held_ = true;
    holdChanged_.notify_all();
    holdChanged_.wait_for(l, std::chrono::milliseconds(1));
    return true;
  }

  // On the clock's thread: true (after a short wait) while the gate holds
  // the clock.
  bool GatedHere() {
    std::unique_lock l(gateLock_);
    if (!gate_ || !gate_()) {
      gateSince_.reset();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!gateSince_) gateSince_ = now;
    if (now - *gateSince_ >= gateLimit_) {
      ++gateLapses_;
      gateSince_.reset();
      return false;
    }
    l.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
  }

  // On the clock's thread, in lockstep: true (after a short wait) while a
  // host thread that keeps pace has work due.
  bool PacedHere() {
    if (!lockstep_ || !tarn::clock::PacedWorkDue()) {
      paceSince_.reset();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!paceSince_) paceSince_ = now;
    const auto limit = std::chrono::milliseconds(paceLimitMs_.load());
    // A thread the host has not yet given a processor is waited for (a busy
    // machine starves a thread for seconds), up to many times the limit in
    // case it spins; one blocked outside the layer's waits would never come.
    if (now - *paceSince_ >= limit &&
        (now - *paceSince_ >= limit * kRunnableLimits || !tarn::clock::PacedWorkDueRunnable())) {
      std::string report = "pace lapse at " + std::to_string(double(tarn::clock::Now()) / 1e6) + " ms:\n" +
                           tarn::clock::PacedWorkDueReport();
      {
        std::lock_guard l(reportLock_);
        paceReports_.push_back(std::move(report));
      }
      ++paceLapses_;
      paceSince_.reset();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
  }

  // On the clock's thread: true when no other thread of the process is
  // running or ready to run, by the states the system shows for them (each
  // thread's status file kept open while the thread lives).
  bool OthersAllWait() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    const long self = long(syscall(SYS_gettid));
    bool waiting = true;
    ++scan_;
    char stat[512];
    while (dirent* task = readdir(tasks)) {
      const long tid = std::atol(task->d_name);
      if (tid <= 0 || tid == self) continue;
      auto it = stats_.find(tid);
      bool read = it != stats_.end() && threadstat::ReadLine(it->second.fd, stat, sizeof stat);
      if (!read) {
        // Not seen before, or the file of an ended thread whose number a
        // new one took.
        if (it != stats_.end()) close(it->second.fd), stats_.erase(it);
        const int fd = threadstat::Open(pid_t(tid));
        if (fd < 0) continue;  // the thread ended meanwhile
        it = stats_.emplace(tid, StatFile{fd, 0}).first;
        read = threadstat::ReadLine(fd, stat, sizeof stat);
      }
      it->second.seen = scan_;
      if (!read) continue;
      const char state = threadstat::State(stat);
      if (state == 'R' || state == 'D') {
        waiting = false;
        break;
      }
    }
    closedir(tasks);
    // A thread not listed has ended (its number may come again): a stop
    // part way through the list keeps the rest for the next look.
    if (waiting) CloseStatFiles(scan_);
    return waiting;
  }
  void CloseStatFiles(uint64_t unless) {
    for (auto it = stats_.begin(); it != stats_.end();) {
      if (it->second.seen == unless) {
        ++it;
        continue;
      }
      close(it->second.fd);
      it = stats_.erase(it);
    }
  }

  static constexpr int64_t kStep = 1'000'000;
  static constexpr int kRunnableLimits = 15;
  std::thread thread_;
  std::unique_ptr<PassingPauses> pauses_;
  std::atomic<bool> run_{false}, lockstep_{false}, steady_{false}, runAhead_{false};
  // The clock's thread's: the status file of each other thread, and the
  // number of its last look at them.
  struct StatFile {
    int fd;
    uint64_t seen;
  };
  std::map<long, StatFile> stats_;
  uint64_t scan_ = 0;
  std::mutex holdLock_;
  std::condition_variable holdChanged_;
  std::function<bool()> holdWhen_;
  bool holdNow_ = false, reached_ = false, held_ = false;
  std::mutex gateLock_;
  std::function<bool()> gate_;
  std::chrono::milliseconds gateLimit_{2000};
  std::optional<std::chrono::steady_clock::time_point> gateSince_;
  std::atomic<size_t> gateLapses_{0};
  std::optional<std::chrono::steady_clock::time_point> paceSince_;  // the clock's thread's
  std::atomic<int64_t> paceLimitMs_{2000};
  std::atomic<size_t> paceLapses_{0};
  std::mutex reportLock_;
  std::vector<std::string> paceReports_;  // one a lapse
};

}  // namespace tarn::kernel
