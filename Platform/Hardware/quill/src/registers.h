// Register offsets and bits of the newest-family card, shared by its parts.
#pragma once

#include <cstdint>

#include "quill/QuillCard.h"

namespace tarnhw::quill {

// Identity and control.
constexpr uint32_t kIdentity = 0x00;
constexpr uint32_t kCardControl = 0x04;
constexpr uint32_t kFlashCommand = 0x08;
constexpr uint32_t kFlashData = 0x0C;  // write: data word; read: controller status
constexpr uint32_t kReference = 0x14;
constexpr uint32_t kGenlock = 0x18;
constexpr uint32_t kInterruptEnable = 0x40;
constexpr uint32_t kInterruptStatus = 0x60;
constexpr uint32_t kSerialData = 0x6000;

// DMA engines. The transmit engine moves card memory to the host, the
// receive engine host memory to the card; the receive registers also fetch
// the descriptor table.
constexpr uint32_t kTxControl = 0x20;
constexpr uint32_t kTxLength = 0x2C;
constexpr uint32_t kRxControl = 0x30;
constexpr uint32_t kRxAddressHigh = 0x34;
constexpr uint32_t kRxLength = 0x3C;
constexpr uint32_t kEngineStart = 1u << 1;
constexpr uint32_t kTableFetch = 1u << 0;
// With bits 0 and 1 clear: stops the engine's running transfer, which ends at
// once as aborted, with its done event.
constexpr uint32_t kEngineAbort = 1u << 2;
constexpr uint32_t kDescriptorBytes = 16;
constexpr uint32_t kMaxTableBytes = 16u << 20;

// Video blocks: input B's registers are input A's plus 0x4000.
constexpr uint32_t kInputStride = 0x4000;
constexpr uint32_t kInputFrameAddress = 0x400000;
constexpr uint32_t kInputHancAddress = 0x400010;
constexpr uint32_t kInputControl = 0x400028;
constexpr uint32_t kInputLineBytes = 0x40002C;
constexpr uint32_t kOutputFrameAddress = 0x500000;
constexpr uint32_t kOutputHancAddress = 0x500010;
constexpr uint32_t kOutputControl = 0x500028;
constexpr uint32_t kDetectionStride = 0x40;
constexpr uint32_t kDetection0 = 0xC000;
constexpr uint32_t kDetection1 = 0xC004;
constexpr uint32_t kDetection2 = 0xC008;
constexpr uint32_t kDetectionMeasured = 0x7Fu << 16 | 1u << 23 | 1u << 31;  // of word 2

// Channel control bits.
constexpr uint32_t kStreamOn = 1u << 0;  // input: capture; output: black generator
constexpr uint32_t kHancOn = 1u << 5 | 1u << 19;
constexpr uint32_t kFieldUpdate = 1u << 11;

// Interrupt events of register 0x60: a status bit n is acknowledged by
// writing bit n + 1; which bit of the enable register 0x40 lets it reach the
// line. `detail` is cleared with the event (its second-field bit).
struct QuillEvent {
  uint32_t status;
  uint32_t acknowledge;
  uint32_t enable;
  uint32_t detail;
};
constexpr QuillEvent kQuillEvents[] = {
    {1u << 2, 1u << 3, 1u << 1, 0},            // serial byte received
    {1u << 6, 1u << 7, 1u << 13, 1u << 24},    // transmit engine done (card to host); aborted
    {1u << 8, 1u << 9, 1u << 14, 0},           // descriptor table loaded
    {1u << 10, 1u << 11, 1u << 15, 1u << 25},  // receive engine done (host to card); aborted
    {1u << 12, 1u << 13, 1u << 12, 1u << 14},  // output field
    {1u << 20, 1u << 21, 1u << 16, 1u << 22},  // input A field
    {1u << 26, 1u << 27, 1u << 16, 1u << 28},  // input B field
};
constexpr uint32_t kSerialEvent = 1u << 2;
constexpr uint32_t kTransmitDone = 1u << 6;
constexpr uint32_t kTableLoaded = 1u << 8;
constexpr uint32_t kReceiveDone = 1u << 10;
constexpr uint32_t kTransmitAborted = 1u << 24;
constexpr uint32_t kReceiveAborted = 1u << 25;
constexpr uint32_t kOutputField = 1u << 12;
constexpr uint32_t kOutputSecondField = 1u << 14;
constexpr uint32_t kInputAField = 1u << 20;
constexpr uint32_t kInputASecondField = 1u << 22;
constexpr uint32_t kInputBField = 1u << 26;
constexpr uint32_t kInputBSecondField = 1u << 28;

// Serial data register 0x6000.
constexpr uint32_t kRxWaiting = 1u << 10;
constexpr uint32_t kRxTake = 1u << 11;
constexpr uint32_t kTxReady = 1u << 26;
constexpr uint32_t kTxSend = 1u << 27;

// Flash controller.
constexpr uint32_t kFlashReady = 1u << 30;
constexpr uint32_t kFlashValid = 1u << 31;
constexpr uint8_t kBusIdle = 0x1E;
constexpr uint8_t kBusWrite = 0x0E;
constexpr uint8_t kBusReadLow = 0x16;
constexpr uint8_t kBusReadHigh = 0x17;

// Flash status register.
constexpr uint8_t kDeviceReady = 0x80;
constexpr uint8_t kEraseError = 0x20;
constexpr uint8_t kProgramError = 0x10;
constexpr uint8_t kLockError = 0x02;

constexpr size_t kLogLimit = 4096;

}  // namespace tarnhw::quill
