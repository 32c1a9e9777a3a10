// Card stop against the device's DPC: the interrupt object lives until every
// DPC the card queued has run, so a DPC still waiting for a processor when
// the stop begins never synchronises with a freed interrupt object.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver_fixture.h"

namespace quilldrv {
namespace {

class InterruptStop : public DriverTest {
 public:
  InterruptStop() : DriverTest(9, 1) {}  // one processor: a busy DPC holds the device's DPC back
};

TEST_F(InterruptStop, TheInterruptOutlivesADpcQueuedBeforeTheStop) {
  StepFields(2);
  // Keep the one processor busy so the device's DPC stays queued.
  struct Blocker {
    std::atomic<bool> entered{false}, release{false};
  } blocker;
  KDPC busy;
  KeInitializeDpc(
      &busy,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* b = static_cast<Blocker*>(context);
        b->entered = true;
        while (!b->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      &blocker);
  KeInsertQueueDpc(&busy, nullptr, nullptr);
  while (!blocker.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tarn::clock::Advance(20'000'000);  // an output interrupt: the ISR queues the device's DPC
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::thread remove([this] { tarn::kernel::RemoveDevice(pdo_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  blocker.release = true;
  remove.join();
  pdo_ = nullptr;
  EXPECT_EQ(TakeChecks("IoDisconnectInterrupt"), 0);
}

}  // namespace
}  // namespace quilldrv
