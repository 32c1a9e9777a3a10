// Waiting on the kernel layer's virtual clock for work that takes time on it:
// a simulated card's DMA moves its bytes at its bus's rate, so a test that
// holds the clock still would wait for ever. The clock moves on in small
// steps, each step's interrupts and DPCs served, until the wait is over.
// A driver's own pauses (a bus line settling, a chip's reset pulse, a
// serial transmitter) wait on the same clock: PassingPauses moves it to
// their ends.
// Users include <tarn/clock.h>, <tarn/kernel.h> and <windows.h> and link the
// kernel layer.
#pragma once

#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <tarn/paced_clock.h>
#include <tarn/thread_stat.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace testing_support {

// True when no other thread of the process is running or ready to run: each
// is in a wait (of the layer, on a lock, on a line).
inline bool OtherThreadsWait() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  const long self = long(syscall(SYS_gettid));
  bool waiting = true;
  char line[512];
  while (dirent* task = readdir(tasks)) {
    const long tid = std::atol(task->d_name);
    if (tid <= 0 || tid == self || !tarn::threadstat::Read(pid_t(tid), line, sizeof line)) continue;
    const char state = tarn::threadstat::State(line);
    if (state == 'R' || state == 'D') {
      waiting = false;
      break;
    }
  }
  closedir(tasks);
  return waiting;
}

// Steps until `done()` holds; false when `limitNs` of clock time pass first.
// A driver's own threads (one starting a transfer, an input's audio thread)
// work on the host's time, which a step's interrupts and DPCs do not
// include: before each step the clock waits until every other thread is back
// in a wait, so it never runs on past work a thread has yet to do (on a
// slow host a transfer that thread had still to start would otherwise see
// the limit pass first, and its request stay pending on a clock nobody
// moves). A thread that never waits holds the clock for 20 s of real time
// at most, then the steps go on without waiting for threads.
template <typename Done>
bool StepUntil(Done done, int64_t limitNs = 2'000'000'000, int64_t stepNs = 100'000) {
  const auto settleUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool settle = true;
  for (int64_t moved = 0;; moved += stepNs) {
    tarn::kernel::WaitIdle();
    while (settle && !OtherThreadsWait()) {
      if (std::chrono::steady_clock::now() >= settleUntil) settle = false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      tarn::kernel::WaitIdle();
    }
    if (done()) return true;
    if (moved >= limitNs) return false;
    tarn::clock::Advance(stepNs);
  }
}

// Steps until `event` is signalled (StepUntil); false when `limitNs` of
// clock time pass first.
inline bool StepUntilSignalled(HANDLE event, int64_t limitNs = 2'000'000'000, int64_t stepNs = 100'000) {
  return StepUntil([event] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }, limitNs, stepNs);
}

// While it lives, a driver's pauses pass on a clock the test otherwise holds
// still (tarn/paced_clock.h).
using PassingPauses = tarn::kernel::PassingPauses;

}  // namespace testing_support
