// Fixtures of the card layer's tests.
//
// QuillCardTest: a started kernel on virtual time, a simulated newest-family
// card on the bus, its BAR 0 mapped through the kernel layer as the driver
// maps it, and a card API object over it.
//
// ScriptedCardTest: the same card API object over a scripted register file
// (a DeviceMemoryModel that keeps what is written, answers it back, and lets
// a test override reads), for register sequences and answers the simulated
// card does not produce on its own.
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QuillPrivate.h"
#include "hwtest/CardTestBase.h"
#include "hwtest/ScriptedRegisters.h"
#include "quill/QuillCard.h"

namespace quillcard {

class QuillCardTest : public tarnhw::CardTestBase {
 protected:
  void ReleaseCard() override {
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }

  // Puts a card of `type` on the bus and maps its registers.
  void Fit(uint32_t type, int outputMode = 0) {
    tarnhw::QuillCardConfig config;
    config.cardType = type;
    config.slot = 2;
    config.outputMode = outputMode;
    hw_ = std::make_unique<tarnhw::QuillCard>(*scheduler_, config);
    bar_.SystemAddress = const_cast<ULONG*>(MapWindow(hw_->BarAddress(), tarnhw::kQuillRegistersLength));
    bar_.Length = tarnhw::kQuillRegistersLength;
    card_ = {};
    card_.BarCount = 1;
    card_.Bars = &bar_;
    card_.DeviceId = 0x0007;
    card_.SubsystemVendorId = 0xABCD;
    card_.SubsystemId = type;
  }

  void Unfit() {
    if (!hw_) return;
    UnmapWindows();
    hw_.reset();
  }

  // Fits a card and starts the card layer on it.
  void Start(uint32_t type = 30, ULONG defaultMode = VID_FMT_1080I_5000) {
    Fit(type);
    ASSERT_EQ(Initialize_TarnCard_API(&card_, defaultMode), STATUS_SUCCESS);
  }

  uint32_t Peek(uint32_t offset) { return hw_->Peek(offset); }
  uint32_t Reg(uint32_t offset) {
    return READ_REGISTER_ULONG(static_cast<volatile ULONG*>(bar_.SystemAddress) + offset / 4);
  }
  void Poke(uint32_t offset, uint32_t value) {
    WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(bar_.SystemAddress) + offset / 4, value);
  }
  PQuillCardContext Ctx() { return card_.Context; }
  CardOperationsTable& Ops() { return card_.Ops; }
  QUILL_CHANNEL& Channel(ULONG c) { return card_.Context->channel[c]; }

  std::unique_ptr<tarnhw::QuillCard> hw_;
  QUILL_BAR bar_{};
  QUILL_CARD card_{};
  std::mutex lock_;
};

using tarnhw::ScriptedRegisters;

class ScriptedCardTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kBarPhysical = 0x320000000ull;

  void SetUp() override {
    tarn::kernel::Start({.processors = 1});
    tarn::clock::UseVirtual(1'000'000'000);
    regs_ = std::make_shared<ScriptedRegisters>();
    tarn::kernel::AddDeviceMemory(kBarPhysical, QUILL_REGISTER_WINDOW_BYTES, regs_);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(kBarPhysical);
    bar_.SystemAddress = MmMapIoSpace(pa, QUILL_REGISTER_WINDOW_BYTES, MmNonCached);
    bar_.Length = QUILL_REGISTER_WINDOW_BYTES;
    card_.BarCount = 1;
    card_.Bars = &bar_;
  }
  void TearDown() override {
    // A test's register hooks may hold references to its own locals, gone by
    // now: the shutdown runs against the plain register file.
    {
      std::lock_guard l(regs_->lock);
      regs_->onRead = nullptr;
      regs_->onWrite = nullptr;
    }
    Shutdown_TarnCard_API(&card_);
    MmUnmapIoSpace(bar_.SystemAddress, QUILL_REGISTER_WINDOW_BYTES);
    tarn::kernel::RemoveDeviceMemory(kBarPhysical);
    tarn::clock::UseReal();
    tarn::kernel::Stop();
  }

  // A card context over the scripted registers, without the initialisation's
  // register traffic: the table filled, the timing table and the channel
  // records as initialisation leaves them.
  void Attach(ULONG type = 30) {
    FillCardOperationsTable(&card_);
    ASSERT_NE(card_.Context, nullptr);
    PQuillCardContext c = card_.Context;
    c->registers = static_cast<volatile ULONG*>(bar_.SystemAddress);
    c->cardType = type;
    c->colorMatrix = QUILL_NO_MATRIX;
    QuillFillTimingTable(c->timing);
    QuillInitRegions(c);
    for (ULONG i = 0; i < QUILL_CHANNELS; ++i) {
      c->channel[i].direction = i < 2 ? 0 : 1;
      c->channel[i].scaledRgb = 1;
      c->channel[i].updateFormat = UPD_FMT_FRAME;
      c->channel[i].videoMode = i < 2 ? VID_FMT_1080I_5000 : VID_INVALID;
      c->channel[i].memoryFormat = MEM_FMT_LS8;
      c->channel[i].linkedChannel = c->channel[i].linkingChannel = QUILL_NO_CHANNEL;
    }
    card_.Ops.GetDMAAddress = Quill_GetDMAAddress;
  }

  CardOperationsTable& Ops() { return card_.Ops; }
  void ClearWrites() {
    std::lock_guard l(regs_->lock);
    regs_->writes.clear();
  }
  std::vector<std::pair<uint32_t, uint32_t>> Writes() {
    std::lock_guard l(regs_->lock);
    return regs_->writes;
  }

  std::shared_ptr<ScriptedRegisters> regs_;
  QUILL_BAR bar_{};
  QUILL_CARD card_{};
};

}  // namespace quillcard
