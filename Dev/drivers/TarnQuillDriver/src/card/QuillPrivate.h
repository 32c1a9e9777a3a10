// The newest-family card's register map and the helpers the card layer's
// files share. Registers are reached only through the kernel's register
// accessors; every write is followed by a full barrier and a read-back of the
// same register, and bit fields change by read-modify-write.
#pragma once

#include "QuillCardApi.h"

// Identity, control, flash controller, genlock.
constexpr ULONG QREG_IDENTITY = 0x00;
constexpr ULONG QREG_CARD_CONTROL = 0x04;
constexpr ULONG QREG_FLASH_COMMAND = 0x08;
constexpr ULONG QREG_FLASH_DATA = 0x0C;  // write: data word; read: controller status
constexpr ULONG QREG_REFERENCE = 0x14;
constexpr ULONG QREG_GENLOCK = 0x18;

// DMA engines.
constexpr ULONG QREG_TX_CONTROL = 0x20;
constexpr ULONG QREG_TX_ZERO = 0x24;
constexpr ULONG QREG_TX_ADDRESS = 0x28;
constexpr ULONG QREG_TX_LENGTH = 0x2C;
constexpr ULONG QREG_RX_CONTROL = 0x30;
constexpr ULONG QREG_RX_HIGH = 0x34;
constexpr ULONG QREG_RX_ADDRESS = 0x38;
constexpr ULONG QREG_RX_LENGTH = 0x3C;

// Interrupts, serial ports, card control mode.
constexpr ULONG QREG_INTERRUPT_ENABLE = 0x40;
constexpr ULONG QREG_INTERRUPT_STATUS = 0x60;
constexpr ULONG QREG_CARD_CONTROL_MODE = 0x4000;
constexpr ULONG QREG_SERIAL_DATA = 0x6000;

// Audio routing.
constexpr ULONG QREG_AUDIO_ROUTING_0 = 0xA000;
constexpr ULONG QREG_AUDIO_ROUTING_1 = 0xA004;
constexpr ULONG QREG_AUDIO_OFFSETS = 0xA010;
constexpr ULONG QREG_AUDIO_SOURCE = 0xA01C;

// Detection and genlock selection.
constexpr ULONG QREG_DETECTION_0 = 0xC000;  // input B: + 0x40
constexpr ULONG QREG_DETECTION_1 = 0xC004;
constexpr ULONG QREG_DETECTION_2 = 0xC008;
constexpr ULONG QREG_DETECTION_STRIDE = 0x40;
constexpr ULONG QREG_GENLOCK_INPUT_A = 0xC010;
constexpr ULONG QREG_GENLOCK_INPUT_B = 0xC050;  // bit 1 dual link

// Output ports.
constexpr ULONG QREG_OUTPUT_PORT_A = 0xE000;
constexpr ULONG QREG_OUTPUT_PORT_B = 0xE040;
constexpr ULONG QREG_PORT_EMBEDDED_0 = 0x10;  // + port: embedded routing channels 0-3
constexpr ULONG QREG_PORT_EMBEDDED_1 = 0x14;

// Crosspoint registers of the scaler inputs, the scaler, look-up tables.
constexpr ULONG QREG_SCALER_INPUTS = 0x40000;
constexpr ULONG QREG_SCALER_H_WINDOW = 0x43020;
constexpr ULONG QREG_SCALER_H_DEST = 0x43024;
constexpr ULONG QREG_SCALER_H_FACTOR = 0x43028;
constexpr ULONG QREG_SCALER_V_WINDOW = 0x43060;
constexpr ULONG QREG_SCALER_V_DEST = 0x43064;
constexpr ULONG QREG_SCALER_V_FACTOR = 0x43068;
constexpr ULONG QREG_SCALER_RASTER = 0x431E0;
constexpr ULONG QREG_LUT[3] = {0xC02000, 0xC04000, 0xC06000};

// Video blocks. Input B's registers are input A's plus 0x4000.
constexpr ULONG QREG_OUTPUT_FRAME = 0x500000;
constexpr ULONG QREG_OUTPUT_HANC = 0x500010;
constexpr ULONG QREG_OUTPUT_PIXEL_FORMAT = 0x500020;
constexpr ULONG QREG_OUTPUT_CONTROL = 0x500028;
constexpr ULONG QREG_OUTPUT_LINE_BYTES = 0x50002C;
constexpr ULONG QREG_OUTPUT_RASTER = 0x500030;  // words 0-3
constexpr ULONG QREG_OUTPUT_MATRIX = 0x500100;
constexpr ULONG QREG_INPUT_FRAME = 0x400000;
constexpr ULONG QREG_INPUT_HANC = 0x400010;
constexpr ULONG QREG_INPUT_PIXEL_FORMAT = 0x400020;
constexpr ULONG QREG_INPUT_CONTROL = 0x400028;
constexpr ULONG QREG_INPUT_LINE_BYTES = 0x40002C;
constexpr ULONG QREG_INPUT_LINK_SELECT = 0x400030;
constexpr ULONG QREG_INPUT_MATRIX = 0x400100;
constexpr ULONG QREG_INPUT_STRIDE = 0x4000;

// Channel control bits.
constexpr ULONG QCTRL_STREAM = 1u << 0;  // input: capture on; output: black generator
constexpr ULONG QCTRL_HANC = 1u << 5 | 1u << 19;
constexpr ULONG QCTRL_HANC_LOW = 1u << 5;
constexpr ULONG QCTRL_FORMAT_FLAGS = 1u << 8 | 0xE000;
constexpr ULONG QCTRL_INTERLACED = 1u << 10;
constexpr ULONG QCTRL_FIELD_UPDATE = 1u << 11;
constexpr ULONG QCTRL_NTSC = 1u << 17;
constexpr ULONG QCTRL_WIDE_V210 = 1u << 18;
constexpr ULONG QLINE_BYTES_WIDE_V210 = 0x200D60;

// Interrupt status bits.
constexpr ULONG QSTATUS_SERIAL = 1u << 2;
constexpr ULONG QSTATUS_BIT4 = 1u << 4;
constexpr ULONG QSTATUS_TRANSMIT_DONE = 1u << 6;
constexpr ULONG QSTATUS_TABLE_LOADED = 1u << 8;
constexpr ULONG QSTATUS_RECEIVE_DONE = 1u << 10;
constexpr ULONG QSTATUS_OUTPUT = 1u << 12;
constexpr ULONG QSTATUS_OUTPUT_FIELD2 = 1u << 14;
constexpr ULONG QSTATUS_INPUT_A = 1u << 20;
constexpr ULONG QSTATUS_INPUT_A_FIELD2 = 1u << 22;
constexpr ULONG QSTATUS_INPUT_B = 1u << 26;
constexpr ULONG QSTATUS_INPUT_B_FIELD2 = 1u << 28;
constexpr ULONG QSTATUS_TRANSMIT_ABORTED = 1u << 24;  // with TRANSMIT_DONE, cleared by its acknowledge
constexpr ULONG QSTATUS_RECEIVE_ABORTED = 1u << 25;   // with RECEIVE_DONE, cleared by its acknowledge
// Acknowledge rounds of the interrupt before it gives up on a card whose
// acknowledge bits do not clear.
constexpr ULONG QUILL_ACK_ROUNDS = 16;

constexpr ULONG QUILL_REGION_BANK_BYTES = 0x4000000;
constexpr ULONG QUILL_CARD_MEMORY_BYTES = 0x8000000;

// Scaler output raster targets.
constexpr ULONG QTARGET_OUTPUT_A = 256;
constexpr ULONG QTARGET_OUTPUT_B = 257;
constexpr ULONG QTARGET_SCALER_0 = 128;
constexpr ULONG QTARGET_SCALER_1 = 129;

// Register access. Without a register window reads answer all ones (as a
// card that is gone) and writes do nothing.
inline volatile ULONG* QuillRegisters(PQUILL_CARD card) {
  return card && card->Context ? card->Context->registers : nullptr;
}
inline ULONG QuillRead(PQUILL_CARD card, ULONG offset) {
  volatile ULONG* r = QuillRegisters(card);
  return r ? READ_REGISTER_ULONG(r + offset / 4) : 0xFFFFFFFF;
}
// Write, barrier, read-back; answers the read-back.
inline ULONG QuillWrite(PQUILL_CARD card, ULONG offset, ULONG value) {
  volatile ULONG* r = QuillRegisters(card);
  if (!r) return 0xFFFFFFFF;
  WRITE_REGISTER_ULONG(r + offset / 4, value);
  KeMemoryBarrier();
  return READ_REGISTER_ULONG(r + offset / 4);
}
inline ULONG QuillModify(PQUILL_CARD card, ULONG offset, ULONG clear, ULONG set) {
  return QuillWrite(card, offset, (QuillRead(card, offset) & ~clear) | set);
}
inline ULONG QuillSetBits(PQUILL_CARD card, ULONG offset, ULONG bits, bool on) {
  return QuillModify(card, offset, bits, on ? bits : 0);
}

// The record of a channel, or null.
inline PQUILL_CHANNEL QuillChannel(PQUILL_CARD card, ULONG channel) {
  return card && card->Context && channel < QUILL_CHANNELS ? &card->Context->channel[channel] : nullptr;
}
inline bool QuillIsInput(ULONG channel) { return channel == 2 || channel == 3; }
inline bool QuillIsOutput(ULONG channel) { return channel == 0 || channel == 1; }
// Input B's registers are input A's plus 0x4000.
inline ULONG QuillInputRegister(ULONG channel, ULONG inputAOffset) {
  return inputAOffset + (channel == 3 ? QREG_INPUT_STRIDE : 0);
}

// Trace texts of the card layer go nowhere.
inline void QuillTrace(ULONG, const char*, ...) {}
constexpr ULONG QTRACE = 5;

// Timing table (timing.cpp).
void QuillFillTimingTable(ULONG table[QUILL_TIMING_ROWS][QUILL_TIMING_COLUMNS]);
extern const ULONG kQuillTiming[QUILL_MODE_COUNT][QUILL_TIMING_COLUMNS];
// The timing row of a mode, or null for 29 and above.
const ULONG* QuillTimingRow(PQUILL_CARD card, ULONG mode);

// Video (video.cpp).
ULONG QuillPixelFormatWord(ULONG memoryFormat);
ULONG QuillDecodePixelFormat(ULONG word, ULONG control);
void QuillProgramRaster(PQUILL_CARD card, ULONG mode, ULONG target);
ULONG QuillGetVideoOutputRaster(PQUILL_CARD card);
ULONG QuillOutputMemoryFormat(PQUILL_CARD card, ULONG channel);
ULONG QuillInputMemoryFormat(PQUILL_CARD card, ULONG channel);
void QuillSetBlackGenerator(PQUILL_CARD card, ULONG value);
void FillVideoOperations(CardOperationsTable* ops);

// Memory (memory.cpp).
void QuillInitRegions(PQuillCardContext context);
void FillMemoryOperations(CardOperationsTable* ops);

// Routing (routing.cpp).
void QuillApplyPlaythrough(PQUILL_CARD card, ULONG channel);
void FillRoutingOperations(CardOperationsTable* ops);

// Scaler (scaler.cpp), detection and genlock (detection.cpp).
void FillScalerOperations(CardOperationsTable* ops);
void FillDetectionOperations(CardOperationsTable* ops);
// Interrupt-time detection of an input channel: records a new mode; answers
// whether the recorded mode changed.
bool QuillDetectInput(PQUILL_CARD card, ULONG channel, ULONG source);
