// The card layer of the newest-family cards: the card API object with its
// CardOperationsTable, and the card context QuillCardContext that holds the
// whole state of one card. The driver core reaches the card's registers only
// through this table and the routines declared below.
//
//   QUILL_BAR bar0 = {mappedBar0, 0x1000000};
//   QUILL_CARD card = {};
//   card.BarCount = 1; card.Bars = &bar0; card.DeviceId = 0x0007; ...
//   if (!NT_SUCCESS(Initialize_TarnCard_API(&card, defaultMode))) ... fail the start
//   card.Ops.EnableCardInterrupts(&card, 0, 1);
//   ...  ISR: result = card.Ops.HandleTarnInterrupt(&card);
//   Shutdown_TarnCard_API(&card);
//
// Channels: 0 and 1 are outputs A and B, 2 and 3 inputs A and B. Channel
// operations given any other channel do nothing (or answer VID_INVALID / 0).
#pragma once

#include <wdm.h>

#include "loomset_defs.h"
#include "tarn_ioctl.h"

#ifndef STATUS_IO_TIMEOUT
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#endif
#ifndef STATUS_DEVICE_DATA_ERROR
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#endif

constexpr ULONG QUILL_POOL_TAG = 0x6E726174;  // "tarn"
constexpr ULONG QUILL_OPERATION_COUNT = 184;
constexpr ULONG QUILL_REGISTER_WINDOW_BYTES = 0x1000000;  // BAR 0

// Video timing table: one row per VideoMode value; rows 29 and above are
// invalid (their first three words are all ones).
constexpr ULONG QUILL_TIMING_ROWS = 40;
constexpr ULONG QUILL_TIMING_COLUMNS = 17;
constexpr ULONG QUILL_MODE_COUNT = 29;  // modes with a timing row on this card
constexpr ULONG QUILL_MEMORY_FORMAT_COUNT = 10;

constexpr ULONG QUILL_CHANNELS = 4;
constexpr ULONG QUILL_SCALERS = 4;  // scaler ids 16 to 19
constexpr ULONG QUILL_COEFFICIENT_SETS = 4;
constexpr ULONG QUILL_COEFFICIENT_WEIGHTS = 13;
constexpr ULONG QUILL_SCALER_WINDOW_VALUES = 8;

constexpr ULONG QUILL_NO_MATRIX = 65535;
constexpr LONG QUILL_NO_CHANNEL = -1;

// A card address that names no frame slot: Quill_GetDMAAddress and
// quill_get_card_address answer it for a buffer id the channel's frame store
// does not hold, and the caller refuses the transfer.
constexpr ULONG QUILL_NO_CARD_ADDRESS = 0xFFFFFFFF;

// Card memory: two banks, each region's tag ORed into its card addresses.
constexpr ULONG QUILL_BANK_A = 0x40000000;
constexpr ULONG QUILL_BANK_B = 0x80000000;
constexpr ULONG QUILL_HANC_AREA_BYTES = 0x40000;
constexpr ULONG QUILL_CARD_FRAME_CAPACITY = 7;

// Data type (kind) of a card address: the HANC area of a slot; anything else
// is the video frame.
constexpr ULONG QUILL_DATA_HANC = 4;

// DMA directions as the driver core passes them: 0 host to card (the receive
// engine), 1 card to host (the transmit engine).
constexpr ULONG QUILL_DMA_TO_CARD = 0;
constexpr ULONG QUILL_DMA_TO_HOST = 1;

// Input sources, output ports, crosspoint destinations and sources.
constexpr ULONG QUILL_SOURCE_SDI_A = 202;
constexpr ULONG QUILL_SOURCE_SDI_B = 203;
constexpr ULONG QUILL_RELAY_A = 200;
constexpr ULONG QUILL_RELAY_B = 201;
constexpr ULONG QUILL_DEST_OUTPUT_A = 0;
constexpr ULONG QUILL_DEST_OUTPUT_B = 1;
constexpr ULONG QUILL_DEST_SCALER_0 = 128;
constexpr ULONG QUILL_DEST_SCALER_1 = 129;
constexpr ULONG QUILL_DEST_INPUT_A = 256;
constexpr ULONG QUILL_DEST_INPUT_A_LINK2 = 257;
constexpr ULONG QUILL_DEST_INPUT_B = 258;
constexpr ULONG QUILL_DEST_INPUT_B_LINK2 = 259;
constexpr ULONG QUILL_DEST_AUDIO = 336;
constexpr ULONG QUILL_XP_SDI_A = 0;
constexpr ULONG QUILL_XP_SDI_B = 1;
constexpr ULONG QUILL_XP_PLAYBACK_A = 256;
constexpr ULONG QUILL_XP_PLAYBACK_B = 257;
// Signal type of the connector routing that selects the second links.
constexpr ULONG QUILL_SIGNAL_TYPE_LINK2 = 12290;

// Genlock source codes (bits 16-31 of SetGenlockSource's argument and of
// GetGenlockFormat's answer).
constexpr ULONG QUILL_GENLOCK_INTERNAL = 0;
constexpr ULONG QUILL_GENLOCK_SDI_B = 0x10000;
constexpr ULONG QUILL_GENLOCK_SDI_A = 0x20000;
constexpr ULONG QUILL_GENLOCK_EXTERNAL = 0x80000;

// Bits of the interrupt operation's result.
enum QuillInterruptResult : ULONG {
  QUILL_INT_RECEIVE_DONE = 1u << 0,      // host-to-card transfer finished
  QUILL_INT_TRANSMIT_DONE = 1u << 1,     // card-to-host transfer finished
  QUILL_INT_TRANSFER_STARTED = 1u << 2,  // a loaded table was started
  QUILL_INT_INPUT_A_SYNC = 1u << 4,
  QUILL_INT_INPUT_A_FIELD1 = 1u << 5,       // status bit 22 clear
  QUILL_INT_INPUT_A_FIELD2 = 1u << 6,       // status bit 22 set
  QUILL_INT_INPUT_A_PROGRESSIVE = 1u << 7,  // a newly detected mode is progressive
  QUILL_INT_OUTPUT_SYNC = 1u << 8,
  QUILL_INT_OUTPUT_FIELD1 = 1u << 9,
  QUILL_INT_OUTPUT_FIELD2 = 1u << 10,
  QUILL_INT_OUTPUT_PROGRESSIVE = 1u << 11,
  QUILL_INT_RECEIVE_ABORTED = 1u << 12,   // with RECEIVE_DONE: the card aborted the transfer
  QUILL_INT_TRANSMIT_ABORTED = 1u << 13,  // with TRANSMIT_DONE: the card aborted the transfer
  QUILL_INT_SERIAL = 1u << 16,
  QUILL_INT_INPUT_B_SYNC = 1u << 20,
  QUILL_INT_INPUT_B_FRAME = 1u << 21,   // status bit 28 clear: a first field
  QUILL_INT_INPUT_B_FIELD2 = 1u << 22,  // status bit 28 set
  QUILL_INT_INPUT_B_PROGRESSIVE = 1u << 23,
};

// Capability word bits this layer sets (GetCardCapabilities).
constexpr ULONG QUILL_CAPABILITY_BASE = 0x60E0603;
constexpr ULONG QUILL_CAPABILITY_KEY_OUTPUT = 1u << 11;
constexpr ULONG QUILL_CAPABILITY_SECOND_SDI_INPUT = 1u << 12;
constexpr ULONG QUILL_CAPABILITY_COUNTER_1 = 1u << 21;
constexpr ULONG QUILL_CAPABILITY_COUNTER_2 = 1u << 22;

constexpr ULONG QUILL_INTERRUPT_MASK = 0x1F012;

// Flash operations (IOCTL_CARD_FPGA_FLASH opcodes below 5).
enum QuillFlashOpcode : ULONG {
  QUILL_FLASH_ERASE_SECTOR = 0,
  QUILL_FLASH_UNLOCK_SECTOR = 1,
  QUILL_FLASH_PROGRAM_WORD = 2,
  QUILL_FLASH_NOTHING = 3,
  QUILL_FLASH_RESET = 4,
};

struct _QUILL_CARD;
typedef struct _QUILL_CARD QUILL_CARD, *PQUILL_CARD;

// ---------------------------------------------------------------------------
// The card context.

// A run of card memory serving a channel's frame ids; regions chain when a
// second channel's memory continues the ids of the first.
typedef struct _QUILL_MEMORY_REGION {
  ULONG bankTag;     // QUILL_BANK_A or QUILL_BANK_B
  ULONG base;        // byte offset in the bank
  ULONG size;        // bytes
  ULONG firstFrame;  // first frame id served here
  ULONG endFrame;    // one past the last
  struct _QUILL_MEMORY_REGION* next;
  struct _QUILL_MEMORY_REGION* previous;
} QUILL_MEMORY_REGION, *PQUILL_MEMORY_REGION;

typedef struct _QUILL_CHANNEL {
  ULONG direction;  // 0 output, 1 input
  PQUILL_MEMORY_REGION region;
  ULONG frameCount;  // frames (fields in field update) of the frame store
  ULONG frameBytes;  // one frame, rounded up to 4 KB
  ULONG slotStride;  // one slot, rounded up to 256 KB
  ULONG engine;
  ULONG verticalFlip;
  ULONG scaledRgb;
  ULONG signalColorSpace;  // 0x400000 = RGB signal
  ULONG updateFormat;      // UpdateFormat: 1 frame, 0 field
  ULONG videoMode;         // VideoMode; for inputs the detected mode
  ULONG memoryFormat;      // MemoryFormat
  ULONG playthrough;
  ULONG audioOutputMode;
  ULONG inputSource;  // QUILL_SOURCE_SDI_A / _B
  ULONG inputStreamOn, inputHancOn, outputHancOn;
  ULONG lines, lineBytes;
  LONG linkedChannel;   // channel whose region continues this one, -1 none
  LONG linkingChannel;  // channel that took this one's region over, -1 none
  ULONG audioInputSource;
  // Input channels: the interrupt recorded a new mode that the frame store
  // was not laid out for yet; the driver core applies it (QuillApplyInputFormat)
  // under its channel lock while the channel does not capture.
  ULONG formatPending;
} QUILL_CHANNEL, *PQUILL_CHANNEL;

typedef struct _QUILL_SCALER {
  ULONG outputMode;  // VID_INVALID at start
  // Source height, width, y, x; destination height, width, y, x.
  ULONG window[QUILL_SCALER_WINDOW_VALUES];
} QUILL_SCALER, *PQUILL_SCALER;

// The transfer a table fetch was started for; the interrupt starts it once
// the card reports the table loaded.
typedef struct _QUILL_PENDING_TRANSFER {
  ULONG direction;
  ULONG length;
  ULONG control;
  ULONG pending;
  ULONG transfers;
  ULONG lengthCopy;
} QUILL_PENDING_TRANSFER;

typedef struct _QuillCardContext {
  volatile ULONG* registers;  // BAR 0
  ULONG firmwareVersion;      // 0 to 1023
  ULONG cardType;             // 9, 27, 30, 31 or 32
  ULONG capabilityCounter[2];
  QUILL_PENDING_TRANSFER transfer;
  QUILL_MEMORY_REGION region[QUILL_CHANNELS];
  QUILL_CHANNEL channel[QUILL_CHANNELS];
  ULONG colorMatrix;  // index of the matrix loaded last, QUILL_NO_MATRIX none
  ULONG timing[QUILL_TIMING_ROWS][QUILL_TIMING_COLUMNS];
  ULONG receiveBusy, transmitBusy;
  ULONG interruptsEnabled;
  QUILL_SCALER scaler[QUILL_SCALERS];
  // The weights of each coefficient set as last written (sets 1 to 4).
  ULONG coefficients[QUILL_COEFFICIENT_SETS][QUILL_COEFFICIENT_WEIGHTS];
  ULONG bufferWords[QUILL_CHANNELS];  // per-channel buffer bookkeeping
} QuillCardContext, *PQuillCardContext;

// The line geometry handed to the DMA builders with a card address.
typedef struct _QUILL_FRAME_INFO {
  ULONG lineSplit;  // 0
  ULONG bytesPerLine;
  ULONG linePitch;
  ULONG verticalFlip;
  ULONG lines;
} QUILL_FRAME_INFO, *PQUILL_FRAME_INFO;

// A detection measurement of one input.
typedef struct _QUILL_SIGNAL_MEASUREMENT {
  ULONG activePixels;
  ULONG blankingPixels;
  ULONG activeLines;
  ULONG progressive;
  ULONG fractional;
  ULONG framesPerSecond;
} QUILL_SIGNAL_MEASUREMENT, *PQUILL_SIGNAL_MEASUREMENT;

// Frame geometry of (mode, memory format, update format).
typedef struct _QUILL_FRAME_GEOMETRY {
  ULONG lines;
  ULONG lineBytes;
  ULONG frameBytes;
  ULONG bufferBytes;  // 1556 lines for the 2048-pixel modes
} QUILL_FRAME_GEOMETRY, *PQUILL_FRAME_GEOMETRY;

// ---------------------------------------------------------------------------
// The operations table: positions 0 to 183. Positions the card leaves empty
// hold no function; callers test an entry before calling it.

typedef ULONG (*PQUILL_OP)(PQUILL_CARD card);

struct CardOperationsTable {
  PQUILL_OP Op0, Op1, Op2, Op3, Op4, Op5;  // 0-3 answer 1, 4-5 answer 0
  ULONG (*HasKeyOutput6)(PQUILL_CARD card);
  ULONG (*HasKeyOutput7)(PQUILL_CARD card);    // 0 on types 27-30
  ULONG (*HasTwoSdiInputs)(PQUILL_CARD card);  // 8
  PQUILL_OP Op9;
  ULONG (*GetVideoInputChannelCount)(PQUILL_CARD card);
  ULONG (*GetAudioInputChannelCount)(PQUILL_CARD card);
  ULONG (*GetAudioOutputChannelCount)(PQUILL_CARD card);
  ULONG (*HasAnalogVideoOutput)(PQUILL_CARD card);
  PQUILL_OP Op14;
  ULONG (*HasAnalogVideoInput)(PQUILL_CARD card);
  ULONG (*HasTwoSdiInputs16)(PQUILL_CARD card);
  PQUILL_OP Op17;
  ULONG (*CalculateFramestoreFormats)(PQUILL_CARD card);  // 18
  PQUILL_OP Op19;
  void (*GetVideoChannelFrameInfo)(PQUILL_CARD card, ULONG* lines, ULONG* bytesPerLine, ULONG* frameBytes,
                                   ULONG* spare, ULONG channel);  // empty
  PQUILL_OP Op21, Op22;
  void (*StartDmaChannel)(PQUILL_CARD card, ULONG descriptorAddress);  // empty
  void (*QuillLoadDescriptorTable)(PQUILL_CARD card, ULONGLONG tableAddress, ULONG direction,
                                   ULONG length);  // 24
  ULONG (*GetCardCapabilities)(PQUILL_CARD card, ULONG* cardType);
  ULONG (*HandleTarnInterrupt)(PQUILL_CARD card);
  PQUILL_OP Op27;
  PQUILL_OP GetVideoOutputInterruptType;                 // empty
  void (*EnableVideoInputInterrupts)(PQUILL_CARD card);  // 29
  void (*DisableVideoInputInterrupts)(PQUILL_CARD card);
  void (*SetInterruptEnableBit2)(PQUILL_CARD card);
  void (*ClearInterruptEnableBit2)(PQUILL_CARD card);
  void (*SetInterruptEnableBit3)(PQUILL_CARD card);
  void (*ClearInterruptEnableBit3)(PQUILL_CARD card);
  ULONG (*EnableCardInterrupts)(PQUILL_CARD card, ULONG ignored, ULONG on);  // 35
  void (*SetVideoOutStream)(PQUILL_CARD card, ULONG bufferId, ULONG spare, ULONG channel);
  void (*SetVideoInputStream)(PQUILL_CARD card, ULONG frameId, ULONG on, ULONG channel);
  ULONG (*GetVideoInputStreamOn)(PQUILL_CARD card);  // 38: input A's stream state
  PQUILL_OP SetVideoChannelFormats;                  // empty
  PQUILL_OP Op40, Op41, Op42, Op43;
  void (*SetScaledRGB)(PQUILL_CARD card, ULONG value, ULONG channel);  // 44
  ULONG (*GetScaledRGB)(PQUILL_CARD card, ULONG channel);
  PQUILL_OP SetPictureSafeArea, GetPictureSafeArea, SetTitleSafeArea, GetTitleSafeArea;  // empty
  PQUILL_OP Op50, Op51, Op52, Op53;
  ULONG (*GetVideoOutputKeyV4444)(PQUILL_CARD card);  // 54
  void (*SetVideoOutputKeyV4444)(PQUILL_CARD card, ULONG mode);
  ULONG (*GetVideoOutputKeyOn)(PQUILL_CARD card);
  void (*SetVideoOutputKeyOn)(PQUILL_CARD card, ULONG on);
  void (*SetVideoOutputEnable)(PQUILL_CARD card, ULONG on, ULONG channel);  // 58
  ULONG (*GetVideoOutputEnable)(PQUILL_CARD card, ULONG channel);
  ULONG (*GetVideoInputVerticalFlip)(PQUILL_CARD card, ULONG channel);  // 60
  void (*SetVideoInputVerticalFlip)(PQUILL_CARD card, ULONG value, ULONG channel);
  ULONG (*GetVideoOutputVerticalFlip)(PQUILL_CARD card, ULONG channel);
  void (*SetVideoOutputVerticalFlip)(PQUILL_CARD card, ULONG value, ULONG channel);
  PQUILL_OP Op64;
  PQUILL_OP SetKeyControl, GetKeyControl, SetPreMultiplierControl, GetPreMultiplierControl;  // empty
  ULONG (*GetVideoInputSignal)(PQUILL_CARD card, ULONG channel);                             // 69
  void (*SetGenlockSource)(PQUILL_CARD card, ULONG source, ULONG spare);
  ULONG (*GetGenlockFormat)(PQUILL_CARD card);
  ULONG (*SetVideoInputMemoryFormat)(PQUILL_CARD card, ULONG* format, ULONG channel);  // 72
  ULONG (*GetVideoInputMemoryFormat)(PQUILL_CARD card, ULONG channel);
  ULONG (*SetVideoOutputMemoryFormat)(PQUILL_CARD card, ULONG* format, ULONG channel);
  ULONG (*GetVideoOutputMemoryFormat)(PQUILL_CARD card, ULONG channel);
  ULONG (*SetVideoOutputMode)(PQUILL_CARD card, ULONG* mode, ULONG channel);
  ULONG (*GetVideoOutputRaster)(PQUILL_CARD card);  // 77
  ULONG (*SetDualLinkInput)(PQUILL_CARD card, ULONG on);
  ULONG (*GetDualLinkInput)(PQUILL_CARD card);
  void (*SetDualLinkInputV444)(PQUILL_CARD card, ULONG on);
  ULONG (*GetDualLinkInputV444)(PQUILL_CARD card);
  ULONG (*SetVideoInputUpdateFormat)(PQUILL_CARD card, ULONG* format, ULONG channel);  // 82
  ULONG (*GetVideoInputUpdateFormat)(PQUILL_CARD card, ULONG channel);
  ULONG (*SetVideoOutputUpdateFormat)(PQUILL_CARD card, ULONG* format, ULONG channel);
  ULONG (*GetVideoOutputUpdateFormat)(PQUILL_CARD card, ULONG channel);
  PQUILL_OP Op86, Op87;
  PQUILL_OP GetAudioRingSize, GetAudioInputRingAddress, GetAudioOutputRingAddress, ResetAudioOutput,
      ResetAudioInput, SetAudioOutputPointer, ReadAudioInputHead, StartAudioOutput, StartAudioCapture,
      StopAudioOutput, StopAudioCapture;                                        // 88-98, empty
  ULONG (*ControlAudioPlayThrough)(PQUILL_CARD card, ULONG on, ULONG channel);  // 99
  PQUILL_OP Op100;
  PQUILL_OP ReadOutputModeRegister;  // empty
  PQUILL_OP Op102, Op103, Op104, Op105, Op106;
  PQUILL_OP GetAudioStatusFlags;  // empty
  PQUILL_OP Op108, Op109, Op110, Op111, Op112, Op113;
  ULONG (*SetGenLockTiming)(PQUILL_CARD card, ULONG value);  // 114
  ULONG (*GetGenLockTiming)(PQUILL_CARD card);
  ULONG (*TarnfellSerialPortPutData)(PQUILL_CARD card, ULONG port, UCHAR byte);  // 116
  ULONG (*TarnfellSerialPortGetData)(PQUILL_CARD card, ULONG* port, UCHAR* byte);
  ULONG (*IsSerialPortTransmitBusy)(PQUILL_CARD card);
  ULONG (*IsSerialPortReceiveEmpty)(PQUILL_CARD card);
  PQUILL_OP Op120, Op121, Op122, Op123;
  PQUILL_OP SetVideoOutputHANCEnable, GetVideoOutputHANCEnable;                                  // empty
  void (*SetVideoOutputHANCControl)(PQUILL_CARD card, ULONG channel, ULONG on, ULONG bufferId);  // 126
  PQUILL_OP Op127;
  PQUILL_OP GetHancBufferAddress, GetVideoOutputBypassRelay;                   // empty
  void (*SetVideoOutputBypassRelay)(PQUILL_CARD card, ULONG relay, ULONG on);  // 130
  void (*SetVideoInputHANCControl)(PQUILL_CARD card, ULONG channel, ULONG on, ULONG frameId);
  PQUILL_OP SetVideoInputHANCEnable, GetVideoInputHANCEnable, SetSignal_Attributes,
      GetSignal_Attributes;  // empty
  PQUILL_OP Op136, Op137;
  ULONG (*GetVideoOutputChannelCount)(PQUILL_CARD card);  // 138
  void (*DisableCardInterruptSources)(PQUILL_CARD card);
  void (*EnableCardInterruptSources)(PQUILL_CARD card);
  PQUILL_OP Op141, Op142, Op143, Op144, Op145, Op146, Op147, Op148, Op149, Op150, Op151, Op152, Op153, Op154,
      Op155, Op156;
  ULONG (*GetCardControlMode)(PQUILL_CARD card);  // 157
  ULONG (*SetCardControlMode)(PQUILL_CARD card, ULONG value);
  PQUILL_OP SetLTCBits, GetLTCBits;                                            // empty
  void (*SetAudioInputSource)(PQUILL_CARD card, ULONG source, ULONG channel);  // 161
  PQUILL_OP GetAudioInputSource;                                               // empty
  ULONG (*SetVideoInputSource)(PQUILL_CARD card, ULONG source, ULONG channel);
  ULONG (*GetVideoInputSource)(PQUILL_CARD card, ULONG channel);
  PQUILL_OP SetConnectorRouting, GetConnectorRouting;  // empty: see Quill_SetConnectorRouting
  // 167: (card, channel, buffer id, buffer type, data type, direction, card
  // offset, frame info out) -> card address, QUILL_NO_CARD_ADDRESS when the
  // channel's frame store has no such buffer.
  ULONG(*GetDMAAddress)
  (PQUILL_CARD card, ULONG channel, ULONG bufferId, ULONG bufferType, ULONG dataType, ULONG direction,
   ULONG offset, PQUILL_FRAME_INFO info);
  PQUILL_OP Op168, Op169, Op170, Op171;  // 168-169 answer 0, 170-171 answer 1
  ULONG (*SetCardVideoEngine)(PQUILL_CARD card, ULONG channel, ULONG engine);  // 172
  ULONG(*SetCardVideoEngineLinked)
  (PQUILL_CARD card, ULONG channel, ULONG engine, ULONG ignored,
   LONG linkedChannel);                                         // 173
  void (*SetScalerOutputMode)(PQUILL_CARD card, ULONG value);   // 174: id << 16 | mode
  ULONG (*GetScalerOutputMode)(PQUILL_CARD card, ULONG value);  // 175: id << 16
  void (*Quill_LoadLookupTable)(PQUILL_CARD card, ULONG bankFlag, ULONG table, const ULONG* words,
                                ULONG sizeBytes);  // 176
  PQUILL_OP Op177, Op178;
  ULONG(*Quill_SetScalerParameter)
  (PQUILL_CARD card, ULONG scalerId, ULONG sourceHeight, ULONG sourceWidth, ULONG sourceY, ULONG sourceX,
   ULONG destHeight, ULONG destWidth, ULONG destY, ULONG destX, ULONG horizontalScale,
   ULONG verticalScale);  // 179
  ULONG(*GetScalerParameter)
  (PQUILL_CARD card, ULONG scalerId,
   ULONG values[QUILL_SCALER_WINDOW_VALUES]);                     // 180
  ULONG (*GetSignalColorSpace)(PQUILL_CARD card, ULONG channel);  // 181
  void (*SetSignalColorSpace)(PQUILL_CARD card, ULONG channel, ULONG value);
  // 183: the channel's linked channel (-1 none); its frame count to *frameCount
  // when given.
  LONG (*GetLinkedChannel)(PQUILL_CARD card, ULONG channel, ULONG* frameCount);
};
static_assert(sizeof(CardOperationsTable) == QUILL_OPERATION_COUNT * sizeof(void*));
static_assert(offsetof(CardOperationsTable, CalculateFramestoreFormats) == 18 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, QuillLoadDescriptorTable) == 24 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, EnableCardInterrupts) == 35 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetScaledRGB) == 44 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetVideoOutputKeyV4444) == 54 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetVideoInputSignal) == 69 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetVideoInputMemoryFormat) == 72 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetVideoInputUpdateFormat) == 82 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, ControlAudioPlayThrough) == 99 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetGenLockTiming) == 114 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetVideoOutputHANCControl) == 126 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetVideoOutputBypassRelay) == 130 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetVideoOutputChannelCount) == 138 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetCardControlMode) == 157 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetAudioInputSource) == 161 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetDMAAddress) == 167 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, SetCardVideoEngine) == 172 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, Quill_LoadLookupTable) == 176 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, Quill_SetScalerParameter) == 179 * sizeof(void*));
static_assert(offsetof(CardOperationsTable, GetLinkedChannel) == 183 * sizeof(void*));

// ---------------------------------------------------------------------------
// The card API object (one per card, owned by the driver core).

typedef struct _QUILL_BAR {
  PVOID SystemAddress;  // the mapping
  ULONG Length;         // mapped bytes
} QUILL_BAR, *PQUILL_BAR;

struct _QUILL_CARD {
  ULONG BarCount;
  PQUILL_BAR Bars;
  ULONG DeviceId, RevisionId, SubsystemVendorId, SubsystemId;
  PQuillCardContext Context;  // from the table filling to shutdown
  PVOID DeviceExtension;
  CardOperationsTable Ops;
};

// ---------------------------------------------------------------------------
// Card start and stop.

// Fills the table and allocates the card context (none when the pool is
// exhausted).
void FillCardOperationsTable(PQUILL_CARD card);
// STATUS_SUCCESS; STATUS_INSUFFICIENT_RESOURCES without a card context
// (the card is then not touched and the table is left empty);
// STATUS_INVALID_PARAMETER without a mapped BAR 0 of the register window's size.
NTSTATUS Initialize_TarnCard_API(PQUILL_CARD card, ULONG defaultVideoMode);
// Safe without a card or a context, and twice.
void Shutdown_TarnCard_API(PQUILL_CARD card);

// ---------------------------------------------------------------------------
// Routines of the card layer the driver core calls directly.

// Timing, geometry.
BOOLEAN QuillIsProgressiveMode(ULONG mode);
void fill_video_frame_info(ULONG mode, ULONG memoryFormat, ULONG updateFormat,
                           PQUILL_FRAME_GEOMETRY geometry);

// Frame stores and DMA.
ULONG quill_setup_processing_block(PQUILL_CARD card, ULONG engine, ULONG channel, LONG linkedChannel);
ULONG quill_get_card_address(PQUILL_CARD card, ULONG channel, ULONG bufferId, ULONG kind);
// The bytes of a buffer's slot at its card address (the HANC area or one
// frame or field): 0 when the channel has no frame store.
ULONG quill_slot_bytes(PQUILL_CARD card, ULONG channel, ULONG kind);
ULONG Quill_GetDMAAddress(PQUILL_CARD card, ULONG channel, ULONG bufferId, ULONG bufferType, ULONG dataType,
                          ULONG direction, ULONG offset, PQUILL_FRAME_INFO info);
void Quill_SGDMA(PQUILL_CARD card, ULONG direction, ULONG descriptorAddress, ULONG length);
void QuillLoadDescriptorTable(PQUILL_CARD card, ULONGLONG tableAddress, ULONG direction, ULONG length);
// Stops both engines' running transfers (each ends at once as aborted) and
// forgets a table load still waiting for its engine.
void QuillAbortDma(PQUILL_CARD card);

// Formats: re-derive a channel's geometry and frame store from its registers.
// The driver core calls QuillApplyInputFormat under the channel lock after the
// interrupt recorded a new input mode (the record's formatPending).
void QuillApplyOutputFormat(PQUILL_CARD card, ULONG channel);
void QuillApplyInputFormat(PQUILL_CARD card, ULONG channel);
void UpdateColorMatrix(PQUILL_CARD card, ULONG channel);

// Configuration flash. Every wait is bounded: a controller that never gets
// ready, a read that never completes or a part that stays busy ends in
// STATUS_IO_TIMEOUT; error bits in the part's status end in
// STATUS_DEVICE_DATA_ERROR. The status byte read last goes to *status when given.
NTSTATUS QuillFlashOperation(PQUILL_CARD card, ULONG opcode, ULONG wordAddress, USHORT data, UCHAR* status);
// One raw controller command (low half command word, high half data word);
// STATUS_IO_TIMEOUT when the controller does not get ready in a short bound
// (this runs inside the interrupt lock).
NTSTATUS QuillFlashWriteCommand(PQUILL_CARD card, ULONGLONG command, ULONG* readBack);
// The controller status register (bits 16-23 the strobed byte, 30 ready, 31 valid).
ULONG QuillFlashReadStatus(PQUILL_CARD card);
NTSTATUS QuillFlashReadWord(PQUILL_CARD card, ULONG wordAddress, USHORT* word);
NTSTATUS GetAT49BV640DStatus(PQUILL_CARD card, UCHAR* statusByte);
ULONG QuillIdentifyCard(PQUILL_CARD card);

// Routing.
ULONG Quill_SetMR2(PQUILL_CARD card, ULONG value, ULONG destination);
ULONG Quill_GetMR2Source(PQUILL_CARD card, ULONG destination);
void Quill_SetConnectorRouting(PQUILL_CARD card, ULONG sourceConnector, ULONG destConnector,
                               ULONG signalType);
// The source connector feeding a destination connector, 0 when none.
ULONG Quill_GetConnectorRouting(PQUILL_CARD card, ULONG destConnector);
// flag 0: output port A, 1: output port B.
void Quill_SetEmbAudioOutput(PQUILL_CARD card, ULONG flag, ULONG groupMask);
ULONG Quill_GetEmbAudioOutput(PQUILL_CARD card, ULONG flag);

// Scaler coefficients: set 1 to 4, 13 weights; the fourth register read back.
ULONG Quill_SetScalerCoefficent(PQUILL_CARD card, ULONG spare, ULONG set,
                                const ULONG weights[QUILL_COEFFICIENT_WEIGHTS]);

// Interrupts and the serial data register (also in the table).
ULONG Quill_HandleTarnInterrupt(PQUILL_CARD card);
ULONG EnableCardInterrupts(PQUILL_CARD card, ULONG ignored, ULONG on);
// A transfer given up (interrupt lock held): its engine stops, a table load
// it started (`starting`) is forgotten, the events it left in the status are
// acknowledged so none reaches a later transfer, and the interrupt enable the
// driver set is written again.
void QuillResetDmaEngine(PQUILL_CARD card, ULONG direction, bool starting);
ULONG GetCardCapabilities(PQUILL_CARD card, ULONG* cardType);
ULONG Quill_TarnfellSerialPortPutData(PQUILL_CARD card, ULONG port, UCHAR byte);
ULONG Quill_TarnfellSerialPortGetData(PQUILL_CARD card, ULONG* port, UCHAR* byte);

// Input detection of source 202 or 203: VID_INVALID without a signal or a row.
ULONG Quill_GetVideoInputSignal_Connector(PQUILL_CARD card, ULONG source,
                                          PQUILL_SIGNAL_MEASUREMENT measurement);
