// The card layer's private context, the card's register map and the helpers
// the card layer's files share. Registers are reached only through the
// kernel's register accessors; every write is followed by a full barrier.
#pragma once

#include "TarnCard.h"

// Bridge local configuration registers (BAR 0).
constexpr ULONG LCR_LBRD0 = 0x18;
constexpr ULONG LCR_OPQIS = 0x30;
constexpr ULONG LCR_OPQIM = 0x34;
constexpr ULONG LCR_INTCSR = 0x68;
constexpr ULONG LCR_CNTRL = 0x6C;
constexpr ULONG LCR_DMAMODE0 = 0x80;
constexpr ULONG LCR_DMADPR0 = 0x90;
constexpr ULONG LCR_DMACSR0 = 0xA8;

// FPGA register window (BAR 1).
constexpr ULONG REG_FIRMWARE_VERSION = 0x0000;
constexpr ULONG REG_GENLOCK = 0x0018;
constexpr ULONG REG_OUTPUT_MODE_I2C = 0x001C;
constexpr ULONG REG_INTERRUPT_ENABLE = 0x0040;
constexpr ULONG REG_ANALOG_INTERRUPT_ENABLE = 0x0048;
constexpr ULONG REG_AV_INTERRUPT = 0x0060;
constexpr ULONG REG_ANALOG_INTERRUPT = 0x00A0;
constexpr ULONG REG_LTC_IN_LOW = 0x2000;
constexpr ULONG REG_LTC_IN_HIGH = 0x2004;
constexpr ULONG REG_LTC_OUT_LOW = 0x3000;
constexpr ULONG REG_LTC_OUT_HIGH = 0x3004;
constexpr ULONG REG_CARD_CONTROL_MODE = 0x4000;
constexpr ULONG REG_SERIAL_DATA = 0x6000;
constexpr ULONG REG_AUDIO_INPUT_CONTROL = 0x8000;
constexpr ULONG REG_AUDIO_INPUT_HEAD = 0x8004;
constexpr ULONG REG_AUDIO_OUTPUT_POINTER = 0xA000;
constexpr ULONG REG_AUDIO_OUTPUT_CONTROL = 0xA004;
constexpr ULONG REG_INPUT_HANC_CONTROL_A = 0xC000;
constexpr ULONG REG_INPUT_HANC_ADDRESS_A = 0xC004;
constexpr ULONG REG_INPUT_HANC_CONTROL_B = 0xC040;
constexpr ULONG REG_INPUT_HANC_ADDRESS_B = 0xC044;
constexpr ULONG REG_ANALOG_INPUT_STATUS = 0xD000;
constexpr ULONG REG_SDI_PORT_A = 0xE000;
constexpr ULONG REG_OUTPUT_HANC_ADDRESS_A = 0xE004;
constexpr ULONG REG_SDI_PORT_B = 0xE040;
constexpr ULONG REG_OUTPUT_HANC_ADDRESS_B = 0xE044;
constexpr ULONG REG_ANALOG_PORT = 0xF000;
constexpr ULONG REG_INPUT_FRAME_ADDRESS[2] = {0x400000, 0x404000};
constexpr ULONG REG_INPUT_CONTROL[2] = {0x400010, 0x404010};
constexpr ULONG REG_OUTPUT_FRAME_ADDRESS[2] = {0x600000, 0x604000};
constexpr ULONG REG_OUTPUT_CONTROL[2] = {0x600010, 0x604010};

// Channel control bits.
constexpr ULONG CTRL_FORMAT_MASK = 0x000FFE00;
constexpr ULONG CTRL_HANC_ENABLE = 1u << 20;
constexpr ULONG CTRL_KEY_ON = 1u << 21;
constexpr ULONG CTRL_DUAL_LINK = 1u << 21;
constexpr ULONG CTRL_FORMAT_BIT22 = 1u << 22;
constexpr ULONG CTRL_KEY_4444 = 1u << 23;
constexpr ULONG CTRL_V444 = 1u << 23;
constexpr ULONG CTRL_VIDEO_OFF = 1u << 24;
constexpr ULONG CTRL_SCALED_RGB = 1u << 25;
constexpr ULONG CTRL_PREMULTIPLY = 1u << 26;
constexpr ULONG CTRL_KEY_CONTROL = 1u << 27;
constexpr ULONG CTRL_FIELD_UPDATE = 1u << 29;
constexpr ULONG CTRL_CAPTURE = 1u << 31;

// Card memory.
constexpr ULONG FRAME_SLOT_BYTES = 1751040;  // 720 x 608 x 4
constexpr ULONG FIELD_SLOT_BYTES = 875520;
constexpr ULONG HANC_BUFFER_BYTES = 0x40000;
constexpr ULONG HANC_MEMORY_START = 0x200000;
constexpr ULONG SPARE_HANC_BUFFER_0 = 250;
constexpr ULONG SPARE_HANC_BUFFER_1 = 251;
constexpr ULONG NO_BUFFER = 0xFFFFFFFF;

// One channel's share of card memory and its frame geometry.
struct ChannelMemory {
  ULONG engine;      // 0 framestore
  ULONG frameStart;  // card address of the first frame slot
  ULONG hancStart;   // card address of the first HANC buffer
  ULONG firstBufferId;
  ULONG frameBytes;  // frame memory given to the channel
  ULONG hancBytes;   // HANC memory given to the channel
  ULONG buffers;     // frames in frame update, fields in field update
  ULONG slotNeed;  // card memory one buffer of this geometry takes (a field in field update)
  ULONG reserved8;
  ULONG updateFormat;    // the update format of the geometry
  ULONG dmaBufferBytes;  // as bufferBytes; 1556 lines for 2048-pixel modes
  ULONG bufferBytes;     // bytes per line x lines
  ULONG lines;           // lines per buffer
  ULONG bytesPerLine;
  ULONG frameNeed;       // card memory one whole frame of this geometry takes, VBI lines included
  ULONG spare;
  ULONG embeddedAudio;
  ULONG scaledRgb;
};
static_assert(sizeof(ChannelMemory) == 18 * sizeof(ULONG));

struct AnalogAttributes {
  LONG inputConnector, inputPedestal, inputBlackLevel, inputHue, inputLumaGain, inputChromaGain, input6;
  LONG outputSignalType, outputPedestal, outputBlackLevel, outputHue, outputLumaGain, outputChromaGain,
      outputSharpness, output14;
  LONG pedestalAllowed;
};

struct _TARN_CARD_PRIVATE {
  volatile ULONG* regs;  // the FPGA window; null while a serial image loads or without a card
  ULONG cardType;
  ULONG memorySize;
  ULONG audioOutputRingAddress, audioInputRingAddress, audioRingSize;
  AnalogAttributes analog;
  ChannelMemory channel[4];
  ULONG outputVerticalFlip[2];
  ULONG inputVerticalFlip[2];
  ULONG detectedInputMode[2];  // by the interrupt; see DetectedInputMode
  ULONG spare;
  ULONG keyMode[2];
  ULONG audioSource[2];
  ULONG resetWords[2];
  ULONG outputChannels, inputChannels, sdiInputs;
  ULONG keyOutput, capability2, capability3, capability4, capability5;
  ULONG hasAesAudio, hasAnalogAudio;
  volatile ULONG outputInterruptCount, inputInterruptCount;
  ULONG lastI2cResult;  // of the last analog attribute change, for the caller's report
  // One I2C transaction at a time: the analog chips' set-ups and the input
  // signal query share the bus.
  KMUTEX i2cLock;
};

// The video mode the interrupt last saw on input 0 or 1. The ISR writes it and
// the DMA start reads it under the DMA lock only, so both sides are atomic.
inline ULONG DetectedInputMode(PTARN_CARD_PRIVATE p, ULONG input) {
  return __atomic_load_n(&p->detectedInputMode[input], __ATOMIC_ACQUIRE);
}
inline void SetDetectedInputMode(PTARN_CARD_PRIVATE p, ULONG input, ULONG mode) {
  __atomic_store_n(&p->detectedInputMode[input], mode, __ATOMIC_RELEASE);
}

// Recomputes input channel 2 or 3's frame geometry (channel_ops.cpp).
void RefreshInputGeometry(PTARN_CARD card, ULONG channel);
// What one buffer of input channel 2 or 3 in `mode`, with the channel's
// memory and update formats, needs of a fifo slot (channel_ops.cpp).
ULONG InputSlotNeed(PTARN_CARD card, ULONG channel, ULONG mode);

// Register access. Without a register window reads give 0 and writes do nothing.
inline ULONG FpgaRead(PTARN_CARD_PRIVATE p, ULONG offset) {
  return p->regs ? READ_REGISTER_ULONG(p->regs + offset / 4) : 0;
}
inline void FpgaWrite(PTARN_CARD_PRIVATE p, ULONG offset, ULONG value) {
  if (!p->regs) return;
  WRITE_REGISTER_ULONG(p->regs + offset / 4, value);
  KeMemoryBarrier();
}
// A write that has reached the card before the next step: read back once.
inline void FpgaWriteBack(PTARN_CARD_PRIVATE p, ULONG offset, ULONG value) {
  if (!p->regs) return;
  WRITE_REGISTER_ULONG(p->regs + offset / 4, value);
  KeMemoryBarrier();
  (void)READ_REGISTER_ULONG(p->regs + offset / 4);
}
inline ULONG LcrRead(PTARN_CARD card, ULONG offset) {
  return card->bridge && card->bridge->Lcr ? READ_REGISTER_ULONG(card->bridge->Lcr + offset / 4) : 0;
}
inline void LcrWrite(PTARN_CARD card, ULONG offset, ULONG value) {
  if (!card->bridge || !card->bridge->Lcr) return;
  WRITE_REGISTER_ULONG(card->bridge->Lcr + offset / 4, value);
  KeMemoryBarrier();
}
inline ULONG LcrWriteBack(PTARN_CARD card, ULONG offset, ULONG value) {
  LcrWrite(card, offset, value);
  return LcrRead(card, offset);
}

// Trace texts of the card layer go nowhere.
inline void CardTrace(const char*, ...) {}

// Card memory map and geometry.
void InitMirenMemoryManager(PTARN_CARD card);
ULONG Miren_CalculateFramestoreFormats(PTARN_CARD card);
// The framestore's buffers at the channels' present formats: how many there
// are, and the card memory each takes (never less than a frame slot).
ULONG FramestoreBufferCount(PTARN_CARD card);
ULONG FramestoreBufferBytes(PTARN_CARD card);
void PlaceAudioRings(PTARN_CARD card);
ULONG Miren_CalculateFrameAddress(PTARN_CARD card, ULONG channel, ULONG bufferId);
ULONG Miren_GetHancBufferAddress(PTARN_CARD card, ULONG channel, ULONG bufferId);
void fill_video_frame_info(ULONG mode, ULONG format, ULONG update, ChannelMemory* record);
ULONG GetVBILineCount(ULONG mode, ULONG part);
ULONG Miren_GetDMAAddress(PTARN_CARD card, ULONG channel, ULONG bufferId, ULONG dataType, ULONG bufferType,
                          ULONG direction, ULONG offset, PTARN_DMA_TUPLE tuple);
ULONG Miren_SetVideoEngine(PTARN_CARD card, ULONG channel, ULONG engine, ULONG* firstBufferId);
void GetVideoChannelFrameInfo(PTARN_CARD card, ULONG* lines, ULONG* bytesPerLine, ULONG* frameBytes,
                              ULONG* spare, ULONG channel);
ULONG GetScaledRGB(PTARN_CARD card, ULONG channel);
ULONG GetAudioRingSize(PTARN_CARD card);
ULONG GetAudioInputRingAddress(PTARN_CARD card);
ULONG GetAudioOutputRingAddress(PTARN_CARD card);
// Memory-map table word 7 (start of frame memory) of the card.
ULONG FrameMemoryStart(PTARN_CARD card);

// FPGA image loaders.
LONG tolv_load_rbf(PTARN_CARD card, const UCHAR* image, ULONG length);
LONG miren_load_rbf(PTARN_CARD card, const UCHAR* image, ULONG length);

// Interrupts, genlock, LTC, serial data (av_interrupt.cpp).
ULONG Miren_AVInterrupt(PTARN_CARD card);
void FillAvOperations(CardOperationsTable* ops);

// The I2C bus (i2c.cpp).
ULONG I2C_sequence(PTARN_CARD card, const ULONG* words, LONG count, UCHAR* result, ULONG resultSize);
void InitI2cLock(PTARN_CARD_PRIVATE p);
// Takes the bus for one caller: waits at passive level; above it only takes a
// free bus and answers I2C_BUS_BUSY otherwise.
ULONG AcquireI2cBus(PTARN_CARD_PRIVATE p);
void ReleaseI2cBus(PTARN_CARD_PRIVATE p);

// Analog chips (analog.cpp).
void FillAnalogOperations(CardOperationsTable* ops);
void LoadAnalogAttributes(PTARN_CARD card);
ULONG setup_miren_analogoutput_chip(PTARN_CARD card);
ULONG setup_miren_analoginput_chip(PTARN_CARD card);
// Applies one attribute as a set request would; the I2C result of a chip rewrite.
ULONG ApplyAnalogAttribute(PTARN_CARD card, ULONG attribute, LONG* value, ULONG channel);

// Channel registers (channel_ops.cpp).
void FillChannelOperations(CardOperationsTable* ops);
ULONG CurrentOutputMode(PTARN_CARD card);
