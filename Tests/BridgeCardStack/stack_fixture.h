// A booted bench (hostbooks::BenchStart): the first open of a card device
// file starts the kernel layer, loads the driver library of each family the
// bench fits and fits the bench's cards and decks; kernel checks raised
// meanwhile fail the test.
//
// Either everything runs in real time, or time is the layer's virtual clock,
// paced against real time; once the bench has booted (Booted()) it steps in
// lockstep with the card's interrupts.
#pragma once

#include <gtest/gtest.h>

#include <tarn/clock.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "hostbooks/bench_start.h"
#include "testing/scratch.h"

namespace stack {

// The card's input follows SDI A (the waits of the deck handle and the
// engines count its fields), as the application sets it.
inline void FollowSdiA(CLoomset4* card) {
  VARIANT source{};
  source.vt = VT_UI4;
  source.ulVal = 202;
  card->SetCardProperty(43, &source);
}

class BootedBench : public ::testing::Test {
 protected:
  // `virtualTime`: the layer's clock steps in lockstep with the card's
  // interrupts (below); otherwise everything runs in real time.
  explicit BootedBench(std::string bench, bool virtualTime = false)
      : bench_(std::move(bench)), virtual_(virtualTime) {}

  void SetUp() override {
    static std::atomic<int> serial{0};
    tarnhw::BenchDescription d;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench(bench_, &d, &error)) << error;
    start_ = std::make_unique<hostbooks::BenchStart>(
        d, testing_support::ScratchRoot() + "/BridgeStack" + std::to_string(serial++), virtual_,
        [this](const std::string& m) {
          std::lock_guard l(lock_);
          checks_.push_back(m);
        });
  }

  void TearDown() override {
    start_.reset();
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }

  // The booted bench (null before the first open); from here on the clock
  // steps in lockstep with the card's interrupts.
  tarnhw::Bench* Booted() { return start_->Booted(); }

  // The virtual clock (when the bench runs on it): a test may gate its steps
  // on work of its own threads.
  testing_support::PacedVirtualClock& Clock() { return start_->Clock(); }

  // Card 1 opened through the core library into `*card` (the first open
  // boots the bench).
  void AttachCard(CLoomset4** card) {
    *card = LoomsetFactory4();
    ASSERT_NE(*card, nullptr);
    ASSERT_EQ((*card)->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
  }

  // Card 1's input follows SDI A, set through an object of its own that is
  // let go again.
  void FirstCardFollowsSdiA() {
    CLoomset4* card = nullptr;
    ASSERT_NO_FATAL_FAILURE(AttachCard(&card));
    FollowSdiA(card);
    card->device_detach();
    LoomsetDestroy(card);
  }

 private:
  std::unique_ptr<hostbooks::BenchStart> start_;

 protected:
  std::string bench_;
  bool virtual_ = false;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

// Runs `call` on a thread of its own and waits for it up to `layerMs` of the
// layer's time. One that does not return cannot be joined: the test ends
// its process.
template <class Call>
void ReturnsWithin(int layerMs, Call call, const char* what) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([call, done] {
    call();
    *done = true;
  });
  const int64_t until = tarn::clock::Now() + int64_t(layerMs) * 1'000'000;
  while (!*done && tarn::clock::Now() < until) Sleep(10);
  if (!*done) {
    t.detach();
    ADD_FAILURE() << what << " did not return";
    std::fprintf(stderr, "%s did not return: ending the test process\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

}  // namespace stack
