// The card layer of the bridge-chip cards: the card context, its private
// context and CardOperationsTable, through which the rest of the driver
// reaches the card. Everything that touches the FPGA's registers or the
// bridge's local configuration registers lives behind this table.
//
//   TARN_BRIDGE bridge = {lcr, fpga};          // BAR 0 and BAR 1, mapped
//   TARN_CARD card = {&bridge, 0x9056, cardCode};
//   if (Initialize_TarnCard_API(&card, image, length) != 0) ... fail the start
//   card.ops.SetVideoOutputMode(&card, &mode, 0);
//   ...
//   Shutdown_TarnCard_API(&card);
//
// Channels: 0 and 1 are the outputs, 2 and 3 the inputs.
#pragma once

#include <wdm.h>

#include "loomset_defs.h"
#include "tarn_ioctl.h"

constexpr ULONG TARN_POOL_TAG = 0x6E726174;  // "tarn"
constexpr ULONG TARN_OPERATION_COUNT = 181;

// Mapped register blocks of the card: the bridge's local configuration
// registers (BAR 0) and the FPGA register window (BAR 1).
typedef struct _TARN_BRIDGE {
  volatile ULONG* Lcr;
  volatile ULONG* Fpga;
} TARN_BRIDGE, *PTARN_BRIDGE;

// A pause the card needs between register steps (a line of the I2C bus
// settling, a chip's reset pulse, the serial transmitter taking a byte). At
// passive or APC level the thread waits on the clock and leaves the processor
// to others; above it nothing may wait, so the processor stalls.
inline void TarnCardPause(ULONG microseconds) {
  if (KeGetCurrentIrql() > APC_LEVEL) {
    KeStallExecutionProcessor(microseconds);
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -LONGLONG(microseconds) * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct _TARN_CARD;
typedef struct _TARN_CARD TARN_CARD, *PTARN_CARD;
struct _TARN_CARD_PRIVATE;
typedef struct _TARN_CARD_PRIVATE TARN_CARD_PRIVATE, *PTARN_CARD_PRIVATE;

// Where the analog attributes are kept between starts (the driver's service
// key). Read answers TRUE when the value exists. Without a store the
// attributes start from their defaults and a save keeps nothing.
typedef struct _TARN_ANALOG_STORE {
  PVOID Context;
  BOOLEAN (*Read)(PVOID context, ULONG attribute, LONG* value);
  BOOLEAN (*Write)(PVOID context, ULONG attribute, LONG value);
} TARN_ANALOG_STORE, *PTARN_ANALOG_STORE;

// Result codes of the I2C layer.
enum TarnI2cResult : ULONG {
  I2C_OK = 0,
  I2C_SCL_HELD_LOW = 1,
  I2C_SDA_HELD_LOW = 2,
  I2C_NO_ACKNOWLEDGE = 3,
  I2C_READ_TOO_LONG = 4,
  I2C_EMPTY_SEQUENCE = 5,
  I2C_BUS_BUSY = 6,  // another caller holds the bus and this one may not wait (raised IRQL)
};
// I2C sequence words.
constexpr ULONG I2C_WRITE_ADDRESS = 0xF000;  // | chip address
constexpr ULONG I2C_READ_ADDRESS = 0xA000;   // | chip address; plain words that follow are read counts
constexpr ULONG I2C_STOP = 0x0F00;
constexpr ULONG I2C_END = 0xFF00;

// Genlock source words.
constexpr ULONG GENLOCK_EXTERNAL = 0;
constexpr ULONG GENLOCK_SDI_A = 0x20000;
constexpr ULONG GENLOCK_SDI_B = 0x10000;
constexpr ULONG GENLOCK_FREE_RUN = 0x80000;

// Video input sources.
constexpr ULONG VIDEO_SOURCE_ANALOG = 100;
constexpr ULONG VIDEO_SOURCE_SDI_A = 202;
constexpr ULONG VIDEO_SOURCE_SDI_B = 203;

// Audio input sources of an input channel.
enum TarnAudioSource : ULONG {
  AUDIO_SOURCE_AES = 0,
  AUDIO_SOURCE_ANALOG = 1,
  AUDIO_SOURCE_SDI_A = 2,
  AUDIO_SOURCE_SDI_B = 3,
  AUDIO_SOURCE_NONE = 8,
};

// Analog attribute ids.
enum TarnAnalogAttribute : ULONG {
  ANALOG_INPUT_CONNECTOR = 0,
  ANALOG_INPUT_PEDESTAL = 1,
  ANALOG_INPUT_BLACK_LEVEL = 2,
  ANALOG_INPUT_HUE = 3,
  ANALOG_INPUT_LUMA_GAIN = 4,
  ANALOG_INPUT_CHROMA_GAIN = 5,
  ANALOG_INPUT_ATTRIBUTE_6 = 6,
  ANALOG_OUTPUT_PEDESTAL = 8,
  ANALOG_OUTPUT_BLACK_LEVEL = 9,
  ANALOG_OUTPUT_HUE = 10,
  ANALOG_OUTPUT_LUMA_GAIN = 11,
  ANALOG_OUTPUT_CHROMA_GAIN = 12,
  ANALOG_OUTPUT_SHARPNESS = 13,
  ANALOG_OUTPUT_ATTRIBUTE_14 = 14,
  ANALOG_ACTION_NONE = 15,
  ANALOG_OUTPUT_SIGNAL_TYPE = 16,
  ANALOG_ACTION_WRITE_ENCODER = 17,
  ANALOG_ACTION_SAVE = 18,
  ANALOG_ACTION_WRITE_DECODER = 19,
  ANALOG_ATTRIBUTE_SLOTS = 17,
};

// The DMA tuple handed to the scatter-gather builder.
typedef struct _TARN_DMA_TUPLE {
  ULONG LineSplit;
  ULONG BytesPerLine;
  ULONG LinePitch;
  ULONG VerticalFlip;
  ULONG Lines;
} TARN_DMA_TUPLE, *PTARN_DMA_TUPLE;

typedef ULONG (*PCARD_OP)(PTARN_CARD card);

// The card operations, in their fixed positions. Positions without a name
// answer a constant on this card or are left empty; callers test an entry
// before calling it.
struct CardOperationsTable {
  PCARD_OP Op0, Op1, Op2, Op3, Op4, Op5;
  ULONG (*HasKeyOutput6)(PTARN_CARD card);
  ULONG (*HasKeyOutput7)(PTARN_CARD card);
  ULONG (*HasTwoSdiInputs)(PTARN_CARD card);
  PCARD_OP Op9;
  ULONG (*GetVideoInputChannelCount)(PTARN_CARD card);
  ULONG (*GetAudioInputChannelCount)(PTARN_CARD card);
  ULONG (*GetAudioOutputChannelCount)(PTARN_CARD card);
  ULONG (*HasAnalogVideoOutput)(PTARN_CARD card);
  PCARD_OP Op14;
  ULONG (*HasAnalogVideoInput)(PTARN_CARD card);
  PCARD_OP Op16, Op17;
  ULONG (*CalculateFramestoreFormats)(PTARN_CARD card);
  PCARD_OP Op19;
  void (*GetVideoChannelFrameInfo)(PTARN_CARD card, ULONG* lines, ULONG* bytesPerLine, ULONG* frameBytes,
                                   ULONG* spare, ULONG channel);
  PCARD_OP Op21, Op22;
  void (*StartDmaChannel)(PTARN_CARD card, ULONG descriptorAddress);
  PCARD_OP Op24;
  ULONG (*GetCardCapabilities)(PTARN_CARD card, ULONG* cardType);
  ULONG (*HandleTarnInterrupt)(PTARN_CARD card);
  PCARD_OP Op27;
  ULONG (*GetVideoOutputInterruptType)(PTARN_CARD card);
  void (*EnableVideoInputInterrupts)(PTARN_CARD card);
  void (*DisableVideoInputInterrupts)(PTARN_CARD card);
  void (*SetInterruptEnableBit2)(PTARN_CARD card);
  void (*ClearInterruptEnableBit2)(PTARN_CARD card);
  void (*SetInterruptEnableBit3)(PTARN_CARD card);
  void (*ClearInterruptEnableBit3)(PTARN_CARD card);
  void (*EnableCardInterrupts)(PTARN_CARD card, ULONG on);
  void (*SetVideoOutStream)(PTARN_CARD card, ULONG bufferId, ULONG spare, ULONG channel);
  void (*SetVideoInputStream)(PTARN_CARD card, ULONG bufferId, ULONG on, ULONG channel);
  PCARD_OP Op38;
  ULONG(*SetVideoChannelFormats)
  (PTARN_CARD card, ULONG* memoryFormat, ULONG* videoMode, ULONG* updateFormat, ULONG spare, ULONG channel);
  PCARD_OP Op40, Op41, Op42, Op43, Op44;
  ULONG (*GetScaledRGB)(PTARN_CARD card, ULONG channel);
  void (*SetPictureSafeArea)(PTARN_CARD card, ULONG on, ULONG channel);
  ULONG (*GetPictureSafeArea)(PTARN_CARD card, ULONG channel);
  void (*SetTitleSafeArea)(PTARN_CARD card, ULONG on, ULONG channel);
  ULONG (*GetTitleSafeArea)(PTARN_CARD card, ULONG channel);
  PCARD_OP Op50, Op51, Op52, Op53;
  ULONG (*GetVideoOutputKeyV4444)(PTARN_CARD card);
  void (*SetVideoOutputKeyV4444)(PTARN_CARD card, ULONG on);
  ULONG (*GetVideoOutputKeyOn)(PTARN_CARD card);
  void (*SetVideoOutputKeyOn)(PTARN_CARD card, ULONG on);
  void (*SetVideoOutputEnable)(PTARN_CARD card, ULONG on, ULONG channel);
  ULONG (*GetVideoOutputEnable)(PTARN_CARD card, ULONG channel);
  ULONG (*GetVideoInputVerticalFlip)(PTARN_CARD card, ULONG channel);
  void (*SetVideoInputVerticalFlip)(PTARN_CARD card, ULONG value, ULONG channel);
  ULONG (*GetVideoOutputVerticalFlip)(PTARN_CARD card, ULONG channel);
  void (*SetVideoOutputVerticalFlip)(PTARN_CARD card, ULONG value, ULONG channel);
  PCARD_OP Op64;
  void (*SetKeyControl)(PTARN_CARD card, ULONG channel, ULONG on);
  ULONG (*GetKeyControl)(PTARN_CARD card, ULONG channel);
  void (*SetPreMultiplierControl)(PTARN_CARD card, ULONG channel, ULONG on);
  ULONG (*GetPreMultiplierControl)(PTARN_CARD card, ULONG channel);
  ULONG (*GetVideoInputSignal)(PTARN_CARD card, ULONG channel);
  void (*SetGenlockSource)(PTARN_CARD card, ULONG source);
  ULONG (*GetGenlockFormat)(PTARN_CARD card);
  ULONG (*SetVideoInputMemoryFormat)(PTARN_CARD card, ULONG* format, ULONG channel);
  ULONG (*GetVideoInputMemoryFormat)(PTARN_CARD card, ULONG channel);
  ULONG (*SetVideoOutputMemoryFormat)(PTARN_CARD card, ULONG* format, ULONG channel);
  ULONG (*GetVideoOutputMemoryFormat)(PTARN_CARD card, ULONG channel);
  ULONG (*SetVideoOutputMode)(PTARN_CARD card, ULONG* mode, ULONG channel);
  ULONG (*GetVideoOutputRaster)(PTARN_CARD card);
  void (*SetDualLinkInput)(PTARN_CARD card, ULONG on);
  ULONG (*GetDualLinkInput)(PTARN_CARD card);
  void (*SetDualLinkInputV444)(PTARN_CARD card, ULONG on);
  ULONG (*GetDualLinkInputV444)(PTARN_CARD card);
  ULONG (*SetVideoInputUpdateFormat)(PTARN_CARD card, ULONG* format, ULONG channel);
  ULONG (*GetVideoInputUpdateFormat)(PTARN_CARD card, ULONG channel);
  ULONG (*SetVideoOutputUpdateFormat)(PTARN_CARD card, ULONG* format, ULONG channel);
  ULONG (*GetVideoOutputUpdateFormat)(PTARN_CARD card, ULONG channel);
  PCARD_OP Op86, Op87;
  ULONG (*GetAudioRingSize)(PTARN_CARD card);
  ULONG (*GetAudioInputRingAddress)(PTARN_CARD card);
  ULONG (*GetAudioOutputRingAddress)(PTARN_CARD card);
  void (*ResetAudioOutput)(PTARN_CARD card);
  void (*ResetAudioInput)(PTARN_CARD card);
  void (*SetAudioOutputPointer)(PTARN_CARD card, ULONG byteOffset);
  ULONG (*ReadAudioInputHead)(PTARN_CARD card);
  void (*StartAudioOutput)(PTARN_CARD card, ULONG value);
  void (*StartAudioCapture)(PTARN_CARD card, ULONG spare, ULONG channel);
  void (*StopAudioOutput)(PTARN_CARD card);
  void (*StopAudioCapture)(PTARN_CARD card, ULONG channel);
  void (*ControlAudioPlayThrough)(PTARN_CARD card, ULONG on, ULONG channel);
  PCARD_OP Op100;
  ULONG (*ReadOutputModeRegister)(PTARN_CARD card);
  PCARD_OP Op102, Op103, Op104, Op105, Op106;
  void (*GetAudioStatusFlags)(PTARN_CARD card, ULONG* inputFlag, ULONG* outputFlag);
  PCARD_OP Op108, Op109, Op110, Op111, Op112, Op113;
  void (*SetGenLockTiming)(PTARN_CARD card, ULONG value);
  ULONG (*GetGenLockTiming)(PTARN_CARD card);
  ULONG (*TarnfellSerialPortPutData)(PTARN_CARD card, ULONG port, UCHAR byte);
  ULONG (*TarnfellSerialPortGetData)(PTARN_CARD card, ULONG* port, UCHAR* byte);
  ULONG (*IsSerialPortTransmitBusy)(PTARN_CARD card);
  ULONG (*IsSerialPortReceiveEmpty)(PTARN_CARD card);
  PCARD_OP Op120, Op121, Op122, Op123;
  void (*SetVideoOutputHANCEnable)(PTARN_CARD card, ULONG channel, ULONG on);
  ULONG (*GetVideoOutputHANCEnable)(PTARN_CARD card, ULONG channel);
  ULONG (*SetVideoOutputHANCControl)(PTARN_CARD card, ULONG channel, ULONG on, ULONG bufferId);
  PCARD_OP Op127;
  ULONG (*GetHancBufferAddress)(PTARN_CARD card, ULONG channel, ULONG bufferId);
  ULONG (*GetVideoOutputBypassRelay)(PTARN_CARD card, ULONG port);
  void (*SetVideoOutputBypassRelay)(PTARN_CARD card, ULONG port, ULONG relay);
  void (*SetVideoInputHANCControl)(PTARN_CARD card, ULONG channel, ULONG on, ULONG bufferId);
  void (*SetVideoInputHANCEnable)(PTARN_CARD card, ULONG channel, ULONG on);
  ULONG (*GetVideoInputHANCEnable)(PTARN_CARD card, ULONG channel);
  ULONG (*SetSignal_Attributes)(PTARN_CARD card, AnalogPropertyRecord* record);
  ULONG (*GetSignal_Attributes)(PTARN_CARD card, AnalogPropertyRecord* record);
  PCARD_OP Op136, Op137;
  ULONG (*GetVideoOutputChannelCount)(PTARN_CARD card);
  void (*DisableCardInterruptSources)(PTARN_CARD card);
  void (*EnableCardInterruptSources)(PTARN_CARD card);
  PCARD_OP Op141, Op142, Op143, Op144, Op145, Op146, Op147, Op148, Op149, Op150, Op151, Op152, Op153, Op154,
      Op155, Op156;
  ULONG (*GetCardControlMode)(PTARN_CARD card);
  void (*SetCardControlMode)(PTARN_CARD card, ULONG value);
  void (*SetLTCBits)(PTARN_CARD card, ULONGLONG bits);
  ULONGLONG (*GetLTCBits)(PTARN_CARD card);
  void (*SetAudioInputSource)(PTARN_CARD card, ULONG source, ULONG channel);
  ULONG (*GetAudioInputSource)(PTARN_CARD card, ULONG channel);
  ULONG (*SetVideoInputSource)(PTARN_CARD card, ULONG source, ULONG channel);
  ULONG (*GetVideoInputSource)(PTARN_CARD card, ULONG channel);
  void (*SetConnectorRouting)(PTARN_CARD card, const ConnectorEntry* entry);
  ULONG (*GetConnectorRouting)(PTARN_CARD card, ULONG channel, ConnectorEntry entries[4]);
  ULONG(*GetDMAAddress)
  (PTARN_CARD card, ULONG channel, ULONG bufferId, ULONG dataType, ULONG bufferType, ULONG direction,
   ULONG offset, PTARN_DMA_TUPLE tuple);
  PCARD_OP Op168, Op169, Op170, Op171;
  ULONG (*SetCardVideoEngine)(PTARN_CARD card, ULONG channel, ULONG engine, ULONG* firstBufferId);
  PCARD_OP Op173, Op174, Op175, Op176, Op177, Op178, Op179, Op180;
};
static_assert(sizeof(CardOperationsTable) == TARN_OPERATION_COUNT * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetCardCapabilities) == 25 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetVideoInputMemoryFormat) == 72 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, ReadOutputModeRegister) == 101 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetSignal_Attributes) == 134 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetCardControlMode) == 157 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetDMAAddress) == 167 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetCardVideoEngine) == 172 * sizeof(void*));

struct _TARN_CARD {
  PTARN_BRIDGE bridge;
  ULONG deviceId;
  ULONG cardCode;
  PTARN_CARD_PRIVATE priv;
  CardOperationsTable ops;
  TARN_ANALOG_STORE analogStore;  // set by the driver before initialisation
};

// Card start and stop.
LONG Initialize_TarnCard_API(PTARN_CARD card, const UCHAR* image, ULONG length);
LONG InitMiren(PTARN_CARD card, const UCHAR* image, ULONG length);
void Shutdown_TarnCard_API(PTARN_CARD card);

// The card address where the buffer a DMA names ends (its fifo slot, its
// framestore buffer at the present formats, or its HANC buffer); 0 when
// the buffer id belongs to no buffer of the channel. Used by the driver to
// keep a transfer inside the buffer it names.
ULONG TarnCardDmaBufferEnd(PTARN_CARD card, ULONG channel, ULONG bufferId, ULONG bufferType);

// Whether one buffer of a channel's present geometry (a frame, or a field in
// field update, with its VBI lines) fits a fifo slot. The fifo engines lay
// their buffers out in fixed slots, so a larger raster has no fifo mode.
// An input is judged on the raster its receiver detects now, when that is not
// the one its interrupt last saw. Read under the interrupt lock, as the
// geometry changes under it.
BOOLEAN TarnCardFifoSlotFits(PTARN_CARD card, ULONG channel);
// The video mode the receiver of input channel 2 or 3's source detects now:
// VID_INVALID without a signal, INPUT_SIGNAL_UNKNOWN where there is nothing
// to ask (not an input, no card registers). Register reads only.
constexpr ULONG INPUT_SIGNAL_UNKNOWN = 0xFFFFFFFFu;
ULONG TarnCardInputSignal(PTARN_CARD card, ULONG channel);

// Stops a chain DMA channel 0 may still be running, so that it reaches no
// host page or descriptor any more; true once the channel reports done.
BOOLEAN TarnCardAbortDma(PTARN_CARD card);
