// Fixture of the card layer's tests: a started kernel on virtual time (the
// card layer's pauses passing on it), a
// simulated bridge-chip card on the bus, its BARs 0 and 1 mapped through the
// kernel layer as the driver maps them, and a card context over them. The
// analog attributes are kept in a map standing in for the service key.
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CardPrivate.h"
#include "bridge/BridgeCard.h"
#include "hwtest/CardTestBase.h"
#include "testing/virtual_steps.h"

namespace cardtest {

// Offsets the tests look at on the card's side.
constexpr uint32_t kIntcsr = 0x68, kCntrl = 0x6C, kLbrd0 = 0x18, kDmaMode0 = 0x80;

class CardLayerTest : public tarnhw::CardTestBase {
 protected:
  CardLayerTest() : CardTestBase({.passingPauses = true}) {}

  void ReleaseCard() override {
    if (interrupt_) IoDisconnectInterrupt(interrupt_);
    tarn::kernel::WaitIdle();
    if (card_.priv) Shutdown_TarnCard_API(&card_);
    Unfit();
  }

  // Puts a card of `code` on the bus and maps its registers.
  void Fit(uint16_t code, int outputMode = 0) {
    tarnhw::BridgeCardConfig config;
    config.cardCode = code;
    config.outputMode = outputMode;
    config.slot = 2;
    hw_ = std::make_unique<tarnhw::BridgeCard>(*scheduler_, config);
    bridge_.Lcr = Map(0, tarnhw::kBridgeRegistersLength);
    bridge_.Fpga = Map(1, tarnhw::kFpgaWindowLength);
    card_ = {};
    card_.bridge = &bridge_;
    card_.deviceId = 0x9056;
    card_.cardCode = code;
    card_.analogStore = {this, &CardLayerTest::StoreRead, &CardLayerTest::StoreWrite};
  }

  void Unfit() {
    if (!hw_) return;
    UnmapWindows();
    hw_.reset();
  }

  std::vector<uint8_t> Image(uint32_t version = 0x0423, size_t payload = 256, uint32_t seed = 1) {
    return tarnhw::MakeFpgaImage(hw_->Board().design, version, payload, seed);
  }

  LONG Initialize(const std::vector<uint8_t>& image) {
    return Initialize_TarnCard_API(&card_, image.data(), ULONG(image.size()));
  }

  // Fits a card and starts the card layer on it with a good image.
  void Start(uint16_t code, int outputMode = 0) {
    Fit(code, outputMode);
    ASSERT_EQ(Initialize(Image()), 0);
  }

  volatile ULONG* Map(int bar, uint32_t length) { return MapWindow(hw_->BarAddress(bar), length); }

  uint32_t Fpga(uint32_t offset) { return hw_->PeekFpga(offset); }
  uint32_t Bridge(uint32_t offset) { return hw_->PeekBridge(offset); }
  PTARN_CARD_PRIVATE Priv() { return card_.priv; }
  CardOperationsTable& Ops() { return card_.ops; }

  // I2C writes since the last call.
  std::vector<tarnhw::I2cWrite> TakeI2cWrites() {
    auto all = hw_->I2cWrites();
    std::vector<tarnhw::I2cWrite> fresh(all.begin() + std::min(all.size(), i2cSeen_), all.end());
    i2cSeen_ = all.size();
    return fresh;
  }

  static BOOLEAN StoreRead(PVOID context, ULONG id, LONG* value) {
    auto* t = static_cast<CardLayerTest*>(context);
    auto it = t->store_.find(id);
    if (it == t->store_.end()) return FALSE;
    *value = it->second;
    return TRUE;
  }
  static BOOLEAN StoreWrite(PVOID context, ULONG id, LONG value) {
    static_cast<CardLayerTest*>(context)->store_[id] = value;
    return TRUE;
  }

  std::unique_ptr<tarnhw::BridgeCard> hw_;
  TARN_BRIDGE bridge_{};
  TARN_CARD card_{};
  std::map<ULONG, LONG> store_;
  size_t i2cSeen_ = 0;
  PKINTERRUPT interrupt_ = nullptr;
  std::mutex lock_;
};

}  // namespace cardtest
