// Another driver's DPCs keeping the processors, as a loaded host may: while
// the processors are held, a card's interrupts are still taken at once but
// its DPC waits, and then serves every field taken meanwhile in one run.
// Users include <wdm.h> and link the kernel layer.
#pragma once

#include <wdm.h>

#include <atomic>
#include <memory>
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
    for (auto& b : blockers_) b->running.wait(false);
  }
  // Lets the processors go (the queued DPCs run then).
  void Release() {
    release_ = true;
    release_.notify_all();
    for (auto& b : blockers_) b->done.wait(false);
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
  // Blocks rather than spins: a hold lasts as long as the test wants, and a
  // spinning holder takes the processor the rest of the test needs.
  static void Hold(PKDPC, PVOID context, PVOID, PVOID) {
    auto* b = static_cast<Blocker*>(context);
    b->running = true;
    b->running.notify_all();
    b->release->wait(false);
    b->done = true;
    b->done.notify_all();
  }

  std::atomic<bool> release_{false};
  std::vector<std::unique_ptr<Blocker>> blockers_;
};

}  // namespace testing_support
