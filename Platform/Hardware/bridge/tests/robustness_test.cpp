// Whatever a driver writes, the card keeps going: random words at random
// registers of both windows (and random descriptor chains behind DMA
// starts), with the clock running, never crash, hang or reach outside the
// card's memory.
#include <random>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

class Robustness : public BridgeTest {};

TEST_F(Robustness, RandomRegisterWritesAndChainsNeverHurtTheCard) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Configure();
  card_->SetInputSignal(BridgeInput::SdiA, {.mode = 9, .embeddedChannels = 16});
  card_->SetInputSignal(BridgeInput::SdiB, {.mode = 27, .embeddedChannels = 3});
  card_->SetInputSignal(BridgeInput::Analog, {.mode = 1});
  HostBuffer table(4 * PAGE_SIZE);
  // The registers a driver touches, and their neighbours.
  const uint32_t fpga[] = {kVersion,
                           kGenlock,
                           kOutputModeI2c,
                           kInterruptEnable,
                           kAnalogInterruptEnable,
                           kAvStatus,
                           kAnalogInterrupt,
                           kLtcOutLow,
                           kCardControlMode,
                           kSerialData,
                           kAudioInputControl,
                           kAudioInputHead,
                           kAudioOutputPointer,
                           kAudioOutputControl,
                           kHancControlA,
                           kHancAddressA,
                           kHancControlB,
                           kHancAddressB,
                           kAnalogInputStatus,
                           kSdiPortA,
                           kInputFrameAddress[0],
                           kInputControl[0],
                           kInputFrameAddress[1],
                           kInputControl[1],
                           kOutputFrameAddress[0],
                           kOutputControl[0]};
  const uint32_t bridge[] = {kLbrd0, kIntcsr, kDmaMode0, kDmaDpr0, kDmaCsr0, kOpqim};
  for (int round = 0; round < 4000; ++round) {
    const uint32_t value = rng();
    switch (rng() % 6) {
      case 0:
        SetFpga(fpga[rng() % std::size(fpga)], value);
        break;
      case 1:
        SetFpga((rng() % (kFpgaWindowLength / 4)) * 4, value);
        break;
      case 2:
        SetBridge(bridge[rng() % std::size(bridge)], value & ~kConfigStart);
        break;
      case 3: {  // a chain of random words, started
        for (size_t i = 0; i < table.size / 4; ++i) reinterpret_cast<uint32_t*>(table.memory)[i] = rng();
        SetBridge(kDmaDpr0, uint32_t(table.Physical((rng() % 4) * PAGE_SIZE)) | kDescPciSpace);
        SetBridge(kDmaCsr0, kDmaEnable | kDmaStart);
        break;
      }
      case 4:
        Step(int64_t(rng() % 5'000'000));
        break;
      default:
        (void)Fpga(fpga[rng() % std::size(fpga)]);
        (void)Bridge(bridge[rng() % std::size(bridge)]);
        break;
    }
    // Keep the line quiet enough for the kernel's storm check: acknowledge.
    SetFpga(kAvStatus, 0xFFFFFFFFu);
    SetFpga(kAnalogInterrupt, kAnalogAcknowledge);
    SetBridge(kDmaCsr0, Bridge(kDmaCsr0) | kDmaClearInterrupt);
  }
  std::lock_guard l(card_->Lock());
  EXPECT_LE(card_->Memory().Resident(), size_t(card_->Board().memoryBytes));
}

}  // namespace
}  // namespace bridgetest
