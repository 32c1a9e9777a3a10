// A bench booted for a plug-in's host (hostbooks/bench_start.h), kernel
// checks raised meanwhile failing the test. With `virtual_time` the layer's
// clock is virtual, paced against real time, and can be held (a card whose
// output makes no syncs keeps every buffer it was given).
//
// OnAir records what the first card's output channel shows: each distinct
// frame with its video on, in order.
//
// Users link TarnHardware, TarnKernel and Loomset3.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostbooks/bench_start.h"
#include "testing/scratch.h"

namespace hostbooks {

class BenchBoot {
 public:
  using Watcher = std::function<void(const std::vector<uint8_t>&)>;

  BenchBoot(const std::string& bench, const std::string& name, bool virtual_time = false) {
    static std::atomic<int> serial{0};
    tarnhw::BenchDescription d;
    std::string error;
    parsed_ = tarnhw::ParseBench(bench, &d, &error);
    EXPECT_TRUE(parsed_) << error;
    start_ = std::make_unique<BenchStart>(d, testing_support::ScratchRoot() + "/" + name + std::to_string(serial++),
                                          virtual_time, [this](const std::string& m) {
                                            std::lock_guard l(lock_);
                                            checks_.push_back(m);
                                          });
  }
  ~BenchBoot() {
    WatchOnAir(0, nullptr);
    start_.reset();
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }
  BenchBoot(const BenchBoot&) = delete;
  BenchBoot& operator=(const BenchBoot&) = delete;

  // Boots the bench through a device object of the test's own, let go at
  // once; null when the bench did not boot.
  tarnhw::Bench* Boot() { return start_->Boot(); }
  tarnhw::BridgeCard* Bridge() {
    tarnhw::Bench* b = tarnhw::BootedBench();
    return b ? b->Bridge(0) : nullptr;
  }
  tarnhw::QuillCard* Quill() {
    tarnhw::Bench* b = tarnhw::BootedBench();
    return b ? b->Quill(0) : nullptr;
  }
  bool HasCard() { return Bridge() || Quill(); }
  // Watches the first card's output channel, whichever its family (null: stop).
  void WatchOnAir(size_t bytes, Watcher w) {
    if (tarnhw::BridgeCard* c = Bridge())
      c->SetOnAirHeadWatcher(bytes, std::move(w));
    else if (tarnhw::QuillCard* q = Quill())
      q->SetOnAirHeadWatcher(bytes, std::move(w));
  }
  // The virtual clock (moving only with `virtual_time`).
  testing_support::PacedVirtualClock& Clock() { return start_->Clock(); }
  bool Parsed() const { return parsed_; }

 private:
  bool parsed_ = false;
  std::mutex lock_;
  std::vector<std::string> checks_;
  std::unique_ptr<BenchStart> start_;
};

// Every distinct frame the first card's output showed with its video on, in order.
class OnAir {
 public:
  OnAir(BenchBoot& boot, size_t bytes) : boot_(boot) {
    boot_.WatchOnAir(bytes, [this](const std::vector<uint8_t>& frame) {
      if (frame.empty()) return;
      std::lock_guard l(lock_);
      if (frames_.empty() || frames_.back() != frame) frames_.push_back(frame);
    });
  }
  ~OnAir() { boot_.WatchOnAir(0, nullptr); }
  OnAir(const OnAir&) = delete;
  OnAir& operator=(const OnAir&) = delete;

  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard l(lock_);
    return frames_;
  }
  std::vector<uint8_t> Last() {
    std::lock_guard l(lock_);
    return frames_.empty() ? std::vector<uint8_t>{} : frames_.back();
  }
  void Clear() {
    std::lock_guard l(lock_);
    frames_.clear();
  }
  // Waits (up to `limit` of real time) until `shown` holds for a frame shown.
  bool WaitUntil(const std::function<bool(const std::vector<uint8_t>&)>& shown,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard l(lock_);
        for (auto& f : frames_)
          if (shown(f)) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool WaitFor(const std::vector<uint8_t>& want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil([&](const std::vector<uint8_t>& f) { return f == want; }, limit);
  }

 private:
  BenchBoot& boot_;
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace hostbooks
