// Fixture of the bridge-chip card's tests: a started kernel on virtual time,
// the bench's scheduler, one card on the bus, its BARs mapped and reached
// through the register accessors a driver uses, and host pages for DMA.
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/host_pages.h>
#include <tarn/kernel.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/BridgeCard.h"
#include "hwtest/CardTestBase.h"
#include "internal.h"

namespace bridgetest {

using namespace tarnhw;
using namespace tarnhw::bridge;

using HostBuffer = tarnhw::LockedHostPages;

class BridgeTest : public tarnhw::CardTestBase {
 protected:
  explicit BridgeTest(uint16_t cardCode = 0x210, int outputMode = 0)
      : code_(cardCode), outputMode_(outputMode) {}

  void SetUp() override {
    CardTestBase::SetUp();
    tarnhw::BridgeCardConfig config;
    config.cardCode = code_;
    config.outputMode = outputMode_;
    config.slot = 3;
    card_ = std::make_unique<tarnhw::BridgeCard>(*scheduler_, config);
    bar0_ = Map(0, kBridgeRegistersLength);
    bar1_ = Map(1, kFpgaWindowLength);
  }

  void ReleaseCard() override {
    if (interrupt_) IoDisconnectInterrupt(interrupt_);
    tarn::kernel::WaitIdle();
    UnmapWindows();
    card_.reset();
  }

  volatile ULONG* Map(int bar, uint32_t length) { return MapWindow(card_->BarAddress(bar), length); }

  uint32_t Bridge(uint32_t offset) { return READ_REGISTER_ULONG(bar0_ + offset / 4); }
  void SetBridge(uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(bar0_ + offset / 4, value); }
  uint32_t Fpga(uint32_t offset) { return READ_REGISTER_ULONG(bar1_ + offset / 4); }
  void SetFpga(uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(bar1_ + offset / 4, value); }

  // The configuration-start pulse both loaders begin with.
  void StartConfiguration() {
    uint32_t c = Bridge(kCntrl);
    SetBridge(kCntrl, c | kConfigStart);
    SetBridge(kCntrl, c & ~kConfigStart);
    SetBridge(kCntrl, c | kConfigStart);
  }
  // Each byte in the address of a write to the FPGA window.
  void LoadAddressEncoded(const std::vector<uint8_t>& image) {
    StartConfiguration();
    static constexpr int kBitAt[8] = {2, 15, 12, 8, 7, 6, 11, 10};
    for (uint8_t b : image) {
      uint32_t offset = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) offset |= 1u << kBitAt[i];
      SetFpga(offset, 0);
    }
  }
  // Bit by bit on the EEPROM data line, clocked by the EEPROM clock.
  void LoadSerial(const std::vector<uint8_t>& image) {
    StartConfiguration();
    const uint32_t c = Bridge(kCntrl) | kConfigStart;
    for (uint8_t b : image) {
      for (int i = 0; i < 8; ++i) {
        const uint32_t data = (b >> i) & 1 ? kConfigData : 0;
        SetBridge(kCntrl, (c & ~(kConfigClock | kConfigData)) | data);
        SetBridge(kCntrl, (c & ~kConfigData) | data | kConfigClock);
      }
    }
  }
  void Configure() {
    auto image = tarnhw::MakeFpgaImage(card_->Board().design, 0x1234, 256);
    if (card_->Board().design == tarnhw::FpgaDesign::Miren) {
      LoadAddressEncoded(image);
    } else {
      LoadSerial(image);
    }
    ASSERT_TRUE(card_->Configured());
  }

  // An interrupt service routine on the card's line that takes the FPGA's
  // events as a driver does (read 0x60, acknowledge what was set).
  struct Seen {
    uint32_t status;
    uint32_t analog;
    int64_t at;
  };
  void ConnectInterrupt() {
    SetBridge(kIntcsr, kPciInterruptEnable | kLocalInterruptEnable | kDmaInterruptEnable);
    ASSERT_EQ(IoConnectInterrupt(&interrupt_, &BridgeTest::Isr, this, nullptr, card_->Pci().Vector(), 5, 5,
                                 LevelSensitive, TRUE, 1, FALSE),
              0);
  }
  static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* t = static_cast<BridgeTest*>(context);
    const uint32_t intcsr = t->Bridge(kIntcsr);
    bool claimed = false;
    if (intcsr & kDmaInterruptActive) {
      t->SetBridge(kDmaCsr0, t->Bridge(kDmaCsr0) | kDmaClearInterrupt);
      t->dmaInterrupts_++;
      claimed = true;
    }
    if (intcsr & kLocalInterruptActive) {
      const uint32_t s = t->Fpga(kAvStatus), a = t->Fpga(kAnalogInterrupt);
      uint32_t ack = 0;
      for (const auto& e : kAvEvents)
        if (s & e.status) ack |= e.acknowledge;
      t->SetFpga(kAvStatus, s | ack);
      if (a & kAnalogPending) t->SetFpga(kAnalogInterrupt, a | kAnalogAcknowledge);
      std::lock_guard l(t->lock_);
      t->seen_.push_back({s, a, tarn::clock::Now()});
      claimed = true;
    }
    return claimed;
  }
  std::vector<Seen> TakeSeen() {
    tarn::kernel::WaitIdle();
    std::lock_guard l(lock_);
    auto s = std::move(seen_);
    seen_.clear();
    return s;
  }

  uint16_t code_;
  int outputMode_;
  std::unique_ptr<tarnhw::BridgeCard> card_;
  volatile ULONG* bar0_ = nullptr;
  volatile ULONG* bar1_ = nullptr;
  PKINTERRUPT interrupt_ = nullptr;
  std::atomic<int> dmaInterrupts_{0};
  std::mutex lock_;
  std::vector<Seen> seen_;
};

}  // namespace bridgetest
