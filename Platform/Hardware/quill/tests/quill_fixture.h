// Fixture of the newest-family card's tests: a started kernel on virtual
// time, the bench's scheduler, one card on the bus with its register window
// mapped and reached through the register accessors a driver uses, host
// pages for DMA, and the flash controller's bus sequences as the driver and
// the update program send them.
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
#include <utility>
#include <vector>

#include "hwtest/CardTestBase.h"
#include "quill/QuillCard.h"
#include "registers.h"

namespace quilltest {

using namespace tarnhw;
using namespace tarnhw::quill;

using HostPages = LockedHostPages;

// A flash bus sequence: (command word, data word) pairs.
using FlashSequence = std::vector<std::pair<uint32_t, uint32_t>>;
inline FlashSequence ReadStatusSequence() {
  return {{0x1E, 0}, {0x0E, 0x70}, {0x1E, 0x70}, {0x1E, 0}, {0x16, 0}};
}
inline FlashSequence ReadArraySequence() { return {{0x1E, 0}, {0x0E, 0xFF}, {0x1E, 0xFF}, {0x1E, 0}}; }
inline FlashSequence ClearStatusSequence() {
  return {{0x1E, 0}, {0x0E, 0x50}, {0x1E, 0x50}, {0x1E, 0}, {0x16, 0}};
}
inline FlashSequence TwoCycle(uint32_t first, uint32_t address, uint32_t second) {
  const uint32_t a = (address & 0xFFFFFF) << 8;
  return {{0x1E, 0},          {0x0E, first},      {0x1E, first}, {0x1E, 0},
          {0x0E | a, second}, {0x1E | a, second}, {0x1E, 0}};
}
inline FlashSequence UnlockSequence(uint32_t address) { return TwoCycle(0x60, address, 0xD0); }
inline FlashSequence EraseSequence(uint32_t address) { return TwoCycle(0x20, address, 0xD0); }
inline FlashSequence ProgramSequence(uint32_t address, uint16_t data) {
  return TwoCycle(0x40, address, data);
}

class QuillTest : public CardTestBase {
 protected:
  explicit QuillTest(uint32_t cardType = 30) : type_(cardType) {}

  void SetUp() override {
    CardTestBase::SetUp();
    QuillCardConfig config;
    config.cardType = type_;
    config.slot = 2;
    card_ = std::make_unique<QuillCard>(*scheduler_, config);
    bar_ = MapWindow(card_->BarAddress(), kQuillRegistersLength);
    ASSERT_NE(bar_, nullptr);
  }

  void ReleaseCard() override {
    UnmapWindows();
    card_.reset();
  }

  uint32_t Reg(uint32_t offset) { return READ_REGISTER_ULONG(bar_ + offset / 4); }
  // As the driver writes: the write, a barrier, a read-back.
  uint32_t SetReg(uint32_t offset, uint32_t value) {
    WRITE_REGISTER_ULONG(bar_ + offset / 4, value);
    KeMemoryBarrier();
    return Reg(offset);
  }

  // One controller command: the data word, then the command word.
  void FlashCommand(uint32_t command, uint32_t data) {
    SetReg(kFlashData, data);
    SetReg(kFlashCommand, command);
  }
  void Send(const FlashSequence& sequence) {
    for (const auto& [command, data] : sequence) FlashCommand(command, data);
  }
  // The status byte a read-status sequence latches.
  uint8_t FlashStatusByte() {
    Send(ReadStatusSequence());
    const uint32_t s = Reg(kFlashData);
    EXPECT_EQ(s & (kFlashReady | kFlashValid), kFlashReady | kFlashValid);
    return uint8_t(s >> 16);
  }
  // A word through the two read strobes (the part in read-array mode).
  uint16_t FlashRead(uint32_t address) {
    FlashCommand(0x16 | (address & 0xFFFFFF) << 8, 0);
    const uint32_t low = Reg(kFlashData);
    FlashCommand(0x17 | (address & 0xFFFFFF) << 8, 0);
    const uint32_t high = Reg(kFlashData);
    EXPECT_TRUE((low & kFlashValid) && (high & kFlashValid));
    return uint16_t(((high >> 16) & 0xFF) << 8 | ((low >> 16) & 0xFF));
  }
  // Waits, on the virtual clock, until the part reports ready; the time it took.
  int64_t WaitFlashReady(int64_t step = 1'000) {
    const int64_t start = tarn::clock::Now();
    for (int i = 0; i < 2'000'000; ++i) {
      if (FlashStatusByte() & kDeviceReady) return tarn::clock::Now() - start;
      tarn::clock::Advance(step);
    }
    ADD_FAILURE() << "the flash never became ready";
    return -1;
  }

  uint32_t type_;
  std::unique_ptr<QuillCard> card_;
  volatile ULONG* bar_ = nullptr;
  std::mutex lock_;
};

}  // namespace quilltest
