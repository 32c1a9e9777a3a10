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
#include <tarn/paced_clock.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace testing_support {

// Steps until `event` is signalled; false when `limitNs` of clock time pass
// first.
inline bool StepUntilSignalled(HANDLE event, int64_t limitNs = 2'000'000'000, int64_t stepNs = 100'000) {
  for (int64_t moved = 0;; moved += stepNs) {
    tarn::kernel::WaitIdle();
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
    if (moved >= limitNs) return false;
    tarn::clock::Advance(stepNs);
  }
}

// Steps until `done()` holds; false when `limitNs` pass first.
template <typename Done>
bool StepUntil(Done done, int64_t limitNs = 2'000'000'000, int64_t stepNs = 100'000) {
  for (int64_t moved = 0;; moved += stepNs) {
    tarn::kernel::WaitIdle();
    if (done()) return true;
    if (moved >= limitNs) return false;
    tarn::clock::Advance(stepNs);
  }
}

// While it lives, a driver's pauses pass on a clock the test otherwise holds
// still (tarn/paced_clock.h).
using PassingPauses = tarn::kernel::PassingPauses;

}  // namespace testing_support
