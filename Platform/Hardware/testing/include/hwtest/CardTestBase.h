// What every card test stands on, for both card families and at every level
// (the card model alone, a driver's card layer, a whole driver): a started
// kernel on virtual time with its checks collected, the bench's event
// scheduler, the card's register windows mapped as a driver maps them, and
// host buffers for DMA.
//
// A fixture fits its card on scheduler_ in its SetUp (after
// CardTestBase::SetUp) and releases it in ReleaseCard: the driver unloaded or
// the card layer shut down, its windows unmapped, the card dropped. The base
// calls ReleaseCard with the kernel idle, then drops the scheduler and the
// kernel, and fails the test for every kernel check nobody took.
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/host_pages.h>
#include <tarn/kernel.h>
#include <tarn/paced_clock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/EventScheduler.h"

namespace tarnhw {

// A caller's buffer for a driver's DMA: page aligned, whole pages, filled.
struct HostBuffer {
  explicit HostBuffer(size_t bytes, uint8_t fill = 0) : size(bytes) {
    memory = static_cast<uint8_t*>(aligned_alloc(4096, (bytes + 4095) & ~size_t(4095)));
    memset(memory, fill, (bytes + 4095) & ~size_t(4095));
  }
  ~HostBuffer() { free(memory); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  uint8_t* memory;
  size_t size;
};

// Host pages already locked, for descriptor chains a test builds by hand.
using LockedHostPages = tarn::kernel::LockedHostPages;

class CardTestBase : public ::testing::Test {
 protected:
  struct Options {
    int processors = 1;
    bool passingPauses = false;  // the code under test's pauses pass on the held clock
  };
  CardTestBase() = default;
  explicit CardTestBase(Options options) : options_(options) {}

  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(checksLock_);
      checks_.push_back(m);
    });
    tarn::kernel::Start({.processors = options_.processors});
    tarn::clock::UseVirtual(1'000'000'000);
    if (options_.passingPauses) pauses_ = std::make_unique<tarn::kernel::PassingPauses>();
    scheduler_ = std::make_unique<EventScheduler>();
  }

  void TearDown() override {
    tarn::kernel::WaitIdle();
    ReleaseCard();
    tarn::kernel::WaitIdle();
    UnmapWindows();
    scheduler_.reset();
    tarn::kernel::SetMapRegisterLimit(64);
    tarn::kernel::SetDeferredScatterGather(false);
    tarn::kernel::SetPhysicalMemoryAbove4G(false);
    pauses_.reset();
    tarn::clock::UseReal();
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "unexpected kernel check: " << m;
  }

  // Stops what runs on the card and drops it (before the scheduler goes).
  virtual void ReleaseCard() {}

  // A register window mapped uncached, as a driver maps a BAR; unmapped by
  // UnmapWindow, UnmapWindows or the tear-down.
  volatile ULONG* MapWindow(uint64_t physical, uint32_t length) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(physical);
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(pa, length, MmNonCached));
    if (window) windows_.push_back({window, length});
    return window;
  }
  void UnmapWindow(volatile const ULONG* window) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->base == window) {
        MmUnmapIoSpace(const_cast<ULONG*>(it->base), it->length);
        windows_.erase(it);
        return;
      }
    }
  }
  void UnmapWindows() {
    for (auto& w : windows_) MmUnmapIoSpace(const_cast<ULONG*>(w.base), w.length);
    windows_.clear();
  }

  // Moves the card's clock and lets the interrupts and DPCs it caused finish.
  void Step(int64_t ns) {
    tarn::clock::Advance(ns);
    tarn::kernel::WaitIdle();
  }

  // Takes (and so accepts) the kernel checks that hold `fragment`; how many.
  int TakeChecks(const std::string& fragment) {
    std::lock_guard l(checksLock_);
    int n = 0;
    for (auto it = checks_.begin(); it != checks_.end();) {
      if (it->find(fragment) != std::string::npos) {
        ++n;
        it = checks_.erase(it);
      } else {
        ++it;
      }
    }
    return n;
  }

  Options options_;
  std::unique_ptr<tarn::kernel::PassingPauses> pauses_;
  std::unique_ptr<EventScheduler> scheduler_;
  std::mutex checksLock_;
  std::vector<std::string> checks_;

 private:
  struct Window {
    volatile ULONG* base;
    uint32_t length;
  };
  std::vector<Window> windows_;
};

}  // namespace tarnhw
