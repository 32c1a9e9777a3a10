// Another driver's DPCs keeping the processors, as a loaded host may: while
// the processors are held, a card's interrupts are still taken at once but
// its DPC waits, and then serves every field taken meanwhile in one run.
// Users include <wdm.h> and link the kernel layer.
#pragma once

#include <wdm.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace testing_support {

class HeldDpcs {
 public:
  // Holds `processors` processors (the kernel layer's count): returns once a
  // DPC of its own runs on each.
  explicit HeldDpcs(int processors) {
    for (int i = 0; i < processors; ++i) {
      blockers_.push_back(std::make_unique<Blocker>());
      Blocker* b = blockers_.back().get();
      b->release = &release_;
      KeInitializeDpc(&b->dpc, &HeldDpcs::Hold, b);
      KeInsertQueueDpc(&b->dpc, nullptr, nullptr);
    }
    for (auto& b : blockers_)
      while (!b->running) std::this_thread::yield();
  }
  // Lets the processors go (the queued DPCs run then).
  void Release() {
    release_ = true;
    for (auto& b : blockers_)
      while (!b->done) std::this_thread::yield();
  }
  ~HeldDpcs() { Release(); }
  HeldDpcs(const HeldDpcs&) = delete;
  HeldDpcs& operator=(const HeldDpcs&) = delete;

 private:
  struct Blocker {
    KDPC dpc;
    std::atomic<bool>* release = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> done{false};
  };
  static void Hold(PKDPC, PVOID context, PVOID, PVOID) {
    auto* b = static_cast<Blocker*>(context);
    b->running = true;
    while (!*b->release) std::this_thread::yield();
    b->done = true;
  }

  std::atomic<bool> release_{false};
  std::vector<std::unique_ptr<Blocker>> blockers_;
};

}  // namespace testing_support
