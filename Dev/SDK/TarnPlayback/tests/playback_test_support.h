// Shared pieces of the playback engine's tests: a bench with one card
// installed behind the device-object factory, a handle configured on it, and a
// clock that runs the card's output while a test waits for a condition.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TarnPlayback.h"
#include "VirtualCard.h"
#include "testing/locked_memory.h"

namespace playback_test {

constexpr int kMode = VID_FMT_576I_5000;
constexpr int kMemoryFormat = MEM_FMT_V210;
constexpr int kUpdateFormat = UPD_FMT_FRAME;

// Steps the bench a frame at a time on its own thread while it runs.
class RunningClock {
 public:
  explicit RunningClock(tarn::VirtualCardBench& bench, int periodUs = 200) : m_bench(bench) {
    m_thread = std::thread([this, periodUs] {
      while (!m_stop) {
        m_bench.StepFrames(1);
        std::this_thread::sleep_for(std::chrono::microseconds(periodUs));
      }
    });
  }
  ~RunningClock() { Halt(); }
  void Halt() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  tarn::VirtualCardBench& m_bench;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Polls `done` for up to `seconds` of real time.
inline bool Eventually(const std::function<bool()>& done, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// One bench with one card and a configured handle, for table cases that each
// need a fresh card.
struct Rig {
  explicit Rig(const tarn::VirtualCardConfig& config = {})
      : card(bench.AddCard(config)), factory(bench.Install()) {
    handle = TarnPlaybackCreate();
    configured = TarnPlaybackConfig(handle, 1, 0, kMode, kMemoryFormat, kUpdateFormat) == 0;
  }
  ~Rig() {
    bench.SetAutoStep(true);  // lets Stop and Destroy wait out their interrupts
    TarnPlaybackDestroy(handle);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  tarn::VirtualCardBench bench;
  tarn::VirtualCard card;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> factory;
  TarnPlaybackHandle handle = nullptr;
  bool configured = false;
};

using testing_support::LockedKb;
using testing_support::MayLock;

class CardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_factory = m_bench.Install();
    m_handle = TarnPlaybackCreate();
    ASSERT_NE(m_handle, nullptr);
  }
  void TearDown() override {
    if (m_handle) TarnPlaybackDestroy(m_handle);
    m_handle = nullptr;
    m_factory.reset();
  }
  void Configure(int mode = kMode, int memoryFormat = kMemoryFormat) {
    ASSERT_EQ(TarnPlaybackConfig(m_handle, 1, 0, mode, memoryFormat, kUpdateFormat), 0);
  }

  tarn::VirtualCardBench m_bench;
  tarn::VirtualCard m_card = m_bench.AddCard();
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_factory;
  TarnPlaybackHandle m_handle = nullptr;
};

}  // namespace playback_test
