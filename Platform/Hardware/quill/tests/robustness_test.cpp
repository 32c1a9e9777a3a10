// Bad input never crashes, hangs or overruns: random register writes
// (engines, flash controller, video blocks), random descriptor tables and
// clock steps, with the seed printed so a failure can be replayed.
#include <random>

#include "quill_fixture.h"

namespace quilltest {
namespace {

class QuillRobustness : public QuillTest {
 protected:
  QuillRobustness() : QuillTest(9) {}
};

TEST_F(QuillRobustness, RandomRegisterWritesTablesAndClockStepsLeaveTheCardWorking) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  HostPages host(16 * PAGE_SIZE), table(4 * PAGE_SIZE);
  const uint32_t hot[] = {kCardControl,
                          kFlashCommand,
                          kFlashData,
                          kGenlock,
                          kInterruptEnable,
                          kInterruptStatus,
                          kTxControl,
                          0x24,
                          0x28,
                          kTxLength,
                          kRxControl,
                          kRxAddressHigh,
                          0x38,
                          kRxLength,
                          kSerialData,
                          kDetection2,
                          kDetection2 + kDetectionStride,
                          kInputFrameAddress,
                          kInputHancAddress,
                          kInputControl,
                          kInputLineBytes,
                          kInputControl + kInputStride,
                          kInputLineBytes + kInputStride,
                          kOutputFrameAddress,
                          kOutputControl};
  card_->SetInputSignal(0, {.mode = 9, .embeddedChannels = 16});
  card_->SetInputSignal(1, {.mode = 14});
  for (int i = 0; i < 4000; ++i) {
    // Descriptors: some sound, some pointing anywhere.
    uint32_t* d = reinterpret_cast<uint32_t*>(table.memory + (rng() % (table.size / 16)) * 16);
    if (rng() % 2) {
      const uint64_t at = host.Physical(rng() % host.size);
      d[0] = uint32_t(at);
      d[1] = uint32_t(at >> 32);
      d[2] = kQuillBankTags[rng() % 2] | (rng() & 0x7FFFFFF);
      d[3] = rng() % 8192;
    } else {
      for (int k = 0; k < 4; ++k) d[k] = rng();
    }
    const uint32_t offset = rng() % 3 ? hot[rng() % std::size(hot)] : (rng() % kQuillRegistersLength) & ~3u;
    uint32_t value = rng();
    if (offset == kRxControl && rng() % 2) value = (uint32_t(table.Physical(0)) & ~3u) | kTableFetch;
    if (offset == kCardControl) value &= rng() % 2 ? 0x1F00 : ~0u;
    if ((offset == kInputLineBytes || offset == kInputLineBytes + kInputStride) && rng() % 2) value &= 0xFFFF;
    SetReg(offset, value);
    Reg(rng() % kQuillRegistersLength & ~3u);
    if (i % 50 == 0) Step(int64_t(rng() % 40'000'000));
  }
  // Still a card: the flash identifies it, the engines move bytes.
  SetReg(kInterruptEnable, 0);
  Step(kFlashMainEraseNs);
  // A random first cycle may still wait for its second: the first read-array
  // command completes it (as on the part), the second takes effect.
  Send(ReadArraySequence());
  Send(ReadArraySequence());
  EXPECT_EQ(FlashRead(4096), 0x0BB6);
  memset(host.memory, 0x77, PAGE_SIZE);
  uint32_t* d = reinterpret_cast<uint32_t*>(table.memory);
  d[0] = uint32_t(host.Physical(0));
  d[1] = uint32_t(host.Physical(0) >> 32);
  d[2] = 0x80000000u | 0x7000000;
  d[3] = 256;
  SetReg(kRxLength, 128);
  SetReg(kRxAddressHigh, uint32_t(table.Physical(0) >> 32));
  SetReg(kRxControl, (uint32_t(table.Physical(0)) & ~3u) | kTableFetch);
  SetReg(kRxLength, 16);
  SetReg(kRxAddressHigh, 0);
  SetReg(kRxControl, 2);
  Step(10'000);
  ASSERT_FALSE(card_->DmaTransfers().back().error) << card_->DmaTransfers().back().reason;
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Bank(1).Read32(0x7000000), 0x77777777u);
}

}  // namespace
}  // namespace quilltest
