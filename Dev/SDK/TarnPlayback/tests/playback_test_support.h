// Shared pieces of the playback engine's tests: a bench with one card
// installed behind the device-object factory, a handle configured on it, and a
// clock that runs the card's output while a test waits for a condition.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// Kilobytes of this process's memory locked in RAM (VmLck), and whether the
// process may lock the engine's pool at all (locking shows, and the
// capability or a limit that holds it): otherwise locking fails quietly and
// there is nothing to see.
inline long LockedKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
inline bool MayLock(uint64_t bytes) {
  // A page locked here must show (under a sanitizer locking does nothing).
  const long page = sysconf(_SC_PAGESIZE);
  void* probe = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const long before = LockedKb();
  const bool shows = mlock(probe, size_t(page)) == 0 && LockedKb() > before;
  munlock(probe, size_t(page));
  munmap(probe, size_t(page));
  if (!shows) return false;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("CapEff:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> 14 & 1)) return true;
  rlimit limit{};
  return getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes);
}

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
