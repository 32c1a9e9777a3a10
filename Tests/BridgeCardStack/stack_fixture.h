// A booted bench: the first open of a card device file starts the kernel
// layer, loads the bridge-chip driver library and fits the bench's cards and
// decks, all in real time.
#pragma once

#include <gtest/gtest.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace stack {

class BootedBench : public ::testing::Test {
 protected:
  explicit BootedBench(std::string bench) : bench_(std::move(bench)) {}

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
    tarn::kernel::EnableBoot();
  }

  void TearDown() override {
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }

  tarnhw::Bench* Booted() { return tarnhw::BootedBench(); }

  std::string bench_;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

}  // namespace stack
