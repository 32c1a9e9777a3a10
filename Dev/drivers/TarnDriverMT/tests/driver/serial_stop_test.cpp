// The card's stop against its RS-422 drain: a drain DPC the service routine
// queued before the stop, still waiting for a processor when the stop marks
// the card as being taken down, runs inside the stop's DPC flush. It must
// leave the card alone: the byte stays in the card's receive queue and
// nothing reaches a card being taken down.
#include <chrono>
#include <thread>

#include "driver_fixture.h"
#include "testing/held_dpcs.h"

namespace drvtest {
namespace {

using namespace std::chrono_literals;

// The FPGA's serial data register: bit 10 while a received byte waits.
constexpr uint32_t kSerialData = 0x6000;
constexpr uint32_t kSerialByteWaiting = 1u << 10;

class SerialStop : public DriverTest {
 protected:
  bool ByteWaitsOnTheCard() {
    volatile ULONG* fpga = MapWindow(card_->BarAddress(1), tarnhw::kFpgaWindowLength);
    const bool waiting = READ_REGISTER_ULONG(fpga + kSerialData / 4) & kSerialByteWaiting;
    UnmapWindow(fpga);
    return waiting;
  }
};

TEST_F(SerialStop, ADrainQueuedBeforeTheStopLeavesTheCardAlone) {
  PDEVICE_EXTENSION ext = Ext();
  ASSERT_NE(ext, nullptr);
  tarn::kernel::WaitIdle();
  std::thread stop;
  {
    // The processor is busy: the drain the byte's interrupt queues waits.
    testing_support::HeldDpcs processors(processors_);
    const uint8_t byte = 0x5A;
    card_->SerialReceive(0, &byte, 1);
    ASSERT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
    ASSERT_TRUE(ByteWaitsOnTheCard());
    stop = std::thread([this] { EXPECT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS); });
    // The stop marks the card as being taken down, then flushes the DPCs:
    // the drain runs once the processor is let go.
    while (!__atomic_load_n(&ext->Stopping, __ATOMIC_ACQUIRE)) std::this_thread::sleep_for(1ms);
  }
  stop.join();
  EXPECT_TRUE(ByteWaitsOnTheCard());
  EXPECT_EQ(ext->Interrupt, nullptr);
  EXPECT_EQ(TakeChecks("IoDisconnectInterrupt"), 0);
}

// A drain the byte's interrupt queued runs after the card left the bus
// (before the stop that follows): the data register reads all ones, which
// is no byte waiting, so the drain ends instead of taking 0xFF for ever.
TEST_F(SerialStop, ADrainOnACardThatLeftTheBusEnds) {
  ASSERT_NE(Ext(), nullptr);
  tarn::kernel::WaitIdle();
  {
    testing_support::HeldDpcs processors(processors_);
    const uint8_t byte = 0x5A;
    card_->SerialReceive(0, &byte, 1);
    ASSERT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
    card_->ArmFault(tarnhw::CardFault::SurpriseRemoval);
  }
  tarn::kernel::WaitIdle();
  EXPECT_EQ(tarn::kernel::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
}

}  // namespace
}  // namespace drvtest
