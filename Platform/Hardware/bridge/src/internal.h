// Register offsets and bits of the bridge-chip card, shared by its parts.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "bridge/BridgeCard.h"

namespace tarnhw::bridge {

// Bridge local configuration registers (BAR 0).
constexpr uint32_t kLbrd0 = 0x18;
constexpr uint32_t kOpqis = 0x30;
constexpr uint32_t kOpqim = 0x34;
constexpr uint32_t kIntcsr = 0x68;
constexpr uint32_t kCntrl = 0x6C;
constexpr uint32_t kDmaMode0 = 0x80;
constexpr uint32_t kDmaDpr0 = 0x90;
constexpr uint32_t kDmaCsr0 = 0xA8;

// INTCSR.
constexpr uint32_t kPciInterruptEnable = 1u << 8;
constexpr uint32_t kLocalInterruptEnable = 1u << 11;
constexpr uint32_t kLocalInterruptActive = 1u << 15;
constexpr uint32_t kDmaInterruptEnable = 1u << 18;
constexpr uint32_t kDmaInterruptActive = 1u << 21;
// DMAMODE0: the done interrupt goes to the PCI side.
constexpr uint32_t kDmaModeDoneToPci = 1u << 17;
// DMACSR0.
constexpr uint32_t kDmaEnable = 1u << 0;
constexpr uint32_t kDmaStart = 1u << 1;
// Stops a running chain: it ends at once as aborted, with its interrupt.
constexpr uint32_t kDmaAbort = 1u << 2;
constexpr uint32_t kDmaClearInterrupt = 1u << 3;
constexpr uint32_t kDmaChannelDone = 1u << 4;
// Read only: the last chain ended on a master abort (cleared by the next start).
constexpr uint32_t kDmaChainAborted = 1u << 5;
// Descriptor next word.
constexpr uint32_t kDescPciSpace = 1u << 0;
constexpr uint32_t kDescEndOfChain = 1u << 1;
constexpr uint32_t kDescCardToHost = 1u << 3;
constexpr uint32_t kLocalMemorySpace = 0x80000000u;
// CNTRL.
constexpr uint32_t kConfigStart = 1u << 16;  // general-purpose output
constexpr uint32_t kConfigDone = 1u << 17;   // general-purpose input
constexpr uint32_t kConfigClock = 1u << 24;  // serial EEPROM clock
constexpr uint32_t kConfigData = 1u << 26;   // serial EEPROM data out

// FPGA register window (BAR 1).
constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kGenlock = 0x0018;
constexpr uint32_t kOutputModeI2c = 0x001C;
constexpr uint32_t kInterruptEnable = 0x0040;
constexpr uint32_t kAnalogInterruptEnable = 0x0048;
constexpr uint32_t kAvStatus = 0x0060;
constexpr uint32_t kAnalogInterrupt = 0x00A0;
constexpr uint32_t kLtcInLow = 0x2000;
constexpr uint32_t kLtcInHigh = 0x2004;
constexpr uint32_t kLtcOutLow = 0x3000;
constexpr uint32_t kLtcOutHigh = 0x3004;
constexpr uint32_t kCardControlMode = 0x4000;
constexpr uint32_t kSerialData = 0x6000;
constexpr uint32_t kAudioInputControl = 0x8000;
constexpr uint32_t kAudioInputHead = 0x8004;
constexpr uint32_t kAudioOutputPointer = 0xA000;
constexpr uint32_t kAudioOutputControl = 0xA004;
constexpr uint32_t kHancControlA = 0xC000;
constexpr uint32_t kHancAddressA = 0xC004;
constexpr uint32_t kHancControlB = 0xC040;
constexpr uint32_t kHancAddressB = 0xC044;
constexpr uint32_t kAnalogInputStatus = 0xD000;
constexpr uint32_t kSdiPortA = 0xE000;
constexpr uint32_t kSdiPortB = 0xE040;
constexpr uint32_t kOutputHancAddressA = 0xE004;
constexpr uint32_t kOutputHancAddressB = 0xE044;
constexpr uint32_t kAnalogPort = 0xF000;
constexpr uint32_t kInputFrameAddress[2] = {0x400000, 0x404000};
constexpr uint32_t kInputControl[2] = {0x400010, 0x404010};
constexpr uint32_t kOutputFrameAddress[2] = {0x600000, 0x604000};
constexpr uint32_t kOutputControl[2] = {0x600010, 0x604010};

// Register 0x60 events and their acknowledge bits; which enable of register
// 0x40 lets each reach the bridge's local interrupt input.
struct AvEvent {
  uint32_t status;
  uint32_t acknowledge;
  uint32_t enable;
};
constexpr AvEvent kAvEvents[] = {
    {1u << 12, 1u << 13, 1u << 0},   // output video field
    {1u << 0, 1u << 1, 1u << 1},     // card event
    {1u << 4, 1u << 5, 1u << 2},     // audio input
    {1u << 6, 1u << 7, 1u << 3},     // audio output
    {1u << 2, 1u << 3, 1u << 4},     // serial receive
    {1u << 20, 1u << 21, 1u << 16},  // SDI A input field
    {1u << 26, 1u << 27, 1u << 17},  // SDI B input field
};
constexpr uint32_t kOutputSecondField = 1u << 14;
constexpr uint32_t kSdiASecondField = 1u << 22;
constexpr uint32_t kSdiAPresent = 1u << 24;
constexpr uint32_t kSdiBSecondField = 1u << 28;
constexpr uint32_t kSdiBPresent = 1u << 30;
constexpr uint32_t kSerialReceiveEvent = 1u << 2;
constexpr uint32_t kAudioInputEvent = 1u << 4;
constexpr uint32_t kAudioOutputEvent = 1u << 6;
// Register 0xA0.
constexpr uint32_t kAnalogPending = 1u << 0;
constexpr uint32_t kAnalogAcknowledge = 1u << 1;
constexpr uint32_t kAnalogSecondField = 1u << 2;
constexpr uint32_t kAnalogPresent = 1u << 4;

// Channel control registers.
constexpr uint32_t kFormatMask = 0x000FFE00u;
constexpr uint32_t kFieldUpdate = 1u << 29;
constexpr uint32_t kCaptureEnable = 1u << 31;
constexpr uint32_t kOutputOff = 1u << 24;
constexpr uint32_t kHancCaptureEnable = 1u << 8;
// SDI port registers: the output channel the port carries, and its HANC
// insertion from the address register beside it.
constexpr uint32_t kPortChannel = 1u << 1;
constexpr uint32_t kPortHanc = 1u << 8;
// Input control: the frame's vertical-blanking lines are stored in front of
// the picture.
constexpr uint32_t kInputVbiEnable = 1u << 20;

// Vertical-blanking lines a mode carries in front of its picture: of the
// whole frame (part 0), of the first field (1) or of the second (2).
uint32_t VbiLineCount(int mode, int part);

// Input memory format code (bits 9-19) -> memory format number, or -1.
int InputMemoryFormat(uint32_t control);
// Bytes of one line of `width` pixels in a memory format; 0 for none.
uint32_t BytesPerLine(int memoryFormat, uint32_t width);

}  // namespace tarnhw::bridge

namespace tarnhw {

// One input channel's capture: the target latched at the start of a frame (or
// field), written when that frame has passed.
struct BridgeCard::Capture {
  bool latched = false;
  int channel = 2;
  BridgeInput input = BridgeInput::SdiA;
  uint32_t address = 0;
  int format = -1;
  int mode = kNoVideoMode;
  bool field = false;
  uint64_t frame = 0;
  std::vector<uint8_t> head;  // from the input picture source, written over the picture's start
  uint32_t vbiLines = 0;      // stored in front of the picture
};

// The I2C bus and the chips on it.
struct BridgeCard::I2cBus {
  enum class State { Idle, Receive, AckOut, Send, AckIn, Ignore };
  std::map<uint8_t, std::array<uint8_t, 256>> chips;
  bool scl = true, sda = true;  // what the driver drives (true: released)
  bool slaveSda = true;         // what the selected chip drives
  State state = State::Idle;
  int bits = 0;
  uint8_t shift = 0;
  bool addressPhase = false;
  bool reading = false;
  bool pointerSet = false;
  uint8_t chip = 0;
  uint8_t pointer = 0;
  bool masterAck = false;
  // The stuck-line fault: armed until a stop follows a start attempt.
  bool stuck = false;
  bool stuckSawStart = false;
};

}  // namespace tarnhw
