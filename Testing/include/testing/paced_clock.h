// The kernel layer's virtual clock, moved on by a thread of its own a
// millisecond at a time and never ahead of real time. Once lockstep is on,
// each step waits until the interrupts and DPCs it raised have run, so on a
// busy machine a simulated card's fields still reach its driver one by one
// (in real time an interrupt served a field late loses the frame start it
// carried). A driver's pauses end at once, as when they stalled the processor
// (testing/virtual_steps.h). Users include <tarn/clock.h> and <tarn/kernel.h>
// and link the kernel layer.
#pragma once

#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "testing/virtual_steps.h"

namespace testing_support {

class PacedVirtualClock {
 public:
  PacedVirtualClock() = default;
  PacedVirtualClock(const PacedVirtualClock&) = delete;
  PacedVirtualClock& operator=(const PacedVirtualClock&) = delete;
  ~PacedVirtualClock() { Stop(); }

  // Switches the layer to its virtual clock and starts moving it.
  void Start() {
    if (thread_.joinable()) return;
    tarn::clock::UseVirtual(1'000'000'000);
    pauses_ = std::make_unique<PassingPauses>();
    run_ = true;
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      const int64_t origin = tarn::clock::Now();
      while (run_) {
        const int64_t real =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (tarn::clock::Now() - origin + kStep > real) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        tarn::clock::Advance(kStep);
        if (lockstep_) tarn::kernel::WaitIdle();
      }
    });
  }

  // From here on each step waits for the work it raised (off while a stack
  // shuts down: its waits end on the clock).
  void Lockstep(bool on) { lockstep_ = on; }

  // Stops the thread and hands the layer back its real clock.
  void Stop() {
    lockstep_ = false;
    if (!thread_.joinable()) return;
    run_ = false;
    thread_.join();
    pauses_.reset();
    tarn::clock::UseReal();
  }

 private:
  static constexpr int64_t kStep = 1'000'000;
  std::thread thread_;
  std::unique_ptr<PassingPauses> pauses_;
  std::atomic<bool> run_{false}, lockstep_{false};
};

}  // namespace testing_support
