// A booted bench: the first open of a card device file starts the kernel
// layer, loads the bridge-chip driver library and fits the bench's cards and
// decks.
//
// Either everything runs in real time, or time is the layer's virtual clock,
// moved on by the fixture's thread a millisecond at a time and never ahead of
// real time; once the bench has booted (Booted()), each step then waits until the interrupts and DPCs it
// raised have run, so on a busy machine the card's fields still reach the driver one by one (in real time an
// interrupt served a field late loses the frame start it carried).
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace stack {

class BootedBench : public ::testing::Test {
 protected:
  // `virtualTime`: the layer's clock steps in lockstep with the card's
  // interrupts (below); otherwise everything runs in real time.
  explicit BootedBench(std::string bench, bool virtualTime = false)
      : bench_(std::move(bench)), virtual_(virtualTime) {}

  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      checks_.push_back(m);
    });
    static std::atomic<int> serial{0};
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/BridgeStack" + std::to_string(serial++));
    tarnhw::BenchDescription d;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench(bench_, &d, &error)) << error;
    tarnhw::InstallBenchForBoot(d);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
    tarn::kernel::RegisterBootDriverLibrary("TarnDriverMT", folder + "/libTarnDriverMT.so");
    if (virtual_) StartClock();
    tarn::kernel::EnableBoot();
  }

  void TearDown() override {
    // The clock keeps moving while the stack shuts down (its waits end on it).
    lockstep_ = false;
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    run_ = false;
    if (clock_.joinable()) clock_.join();
    if (virtual_) tarn::clock::UseReal();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }

  // The booted bench (null before the first open); from here on the clock
  // steps in lockstep with the card's interrupts.
  tarnhw::Bench* Booted() {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (bench) lockstep_ = true;
    return bench;
  }

 private:
  void StartClock() {
    tarn::clock::UseVirtual(1'000'000'000);
    run_ = true;
    clock_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      const int64_t origin = tarn::clock::Now();
      while (run_) {
        const int64_t real =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (tarn::clock::Now() - origin + kClockStep > real) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        tarn::clock::Advance(kClockStep);
        if (lockstep_) tarn::kernel::WaitIdle();
      }
    });
  }
  static constexpr int64_t kClockStep = 1'000'000;
  std::thread clock_;
  std::atomic<bool> run_{false}, lockstep_{false};

 protected:
  std::string bench_;
  bool virtual_ = false;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

}  // namespace stack
