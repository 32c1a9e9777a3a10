// A booted bench: the first open of a card device file starts the kernel
// layer, loads the driver library of each family the bench fits and fits the
// bench's cards and decks.
//
// Either everything runs in real time, or time is the layer's virtual clock,
// paced against real time; once the bench has booted (Booted()) it steps in
// lockstep with the card's interrupts.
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

#include "testing/paced_clock.h"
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
    for (const char* family : {"bridge", "quill"}) {
      const std::string service = tarnhw::DriverServiceOf(family);
      tarn::kernel::RegisterBootDriverLibrary(service, folder + "/lib" + service + ".so");
    }
    if (virtual_) clock_.Start();
    tarn::kernel::EnableBoot();
  }

  void TearDown() override {
    // The clock keeps moving while the stack shuts down (its waits end on it).
    clock_.Lockstep(false);
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    clock_.Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }

  // The booted bench (null before the first open); from here on the clock
  // steps in lockstep with the card's interrupts.
  tarnhw::Bench* Booted() {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (bench) clock_.Lockstep(true);
    return bench;
  }

  // The virtual clock (when the bench runs on it): a test may gate its steps
  // on work of its own threads.
  testing_support::PacedVirtualClock& Clock() { return clock_; }

 private:
  testing_support::PacedVirtualClock clock_;

 protected:
  std::string bench_;
  bool virtual_ = false;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

}  // namespace stack
