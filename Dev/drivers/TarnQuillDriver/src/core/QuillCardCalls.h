// The driver core's calls into the card layer, one function per role. Every
// call goes through the card API object's operations table (an empty entry
// answers the role's default, noted at each call); card_calls.cpp is the one
// file of the core that knows the card layer's own declarations.
//
// Calls marked "interrupt lock" must run under it (QuillSynchronize).
#pragma once

#include <wdm.h>

struct QuillCardObject;

// The card API object: the mapped BARs, the PCI identity, the table.
struct QuillCardIdentity {
  ULONG deviceId;
  ULONG revisionId;
  ULONG subsystemVendorId;
  ULONG subsystemId;
};
QuillCardObject* QcCreate(const PVOID* barSystem, const ULONG* barLength, ULONG barCount,
                          const QuillCardIdentity& identity, PVOID extension);
void QcDestroy(QuillCardObject* card);
// Fills the table and initialises the card with the output's default mode;
// false when the card state could not be made.
bool QcInitialize(QuillCardObject* card, ULONG defaultMode);
void QcShutdown(QuillCardObject* card);
bool QcHasState(QuillCardObject* card);

// Interrupts (interrupt lock).
void QcEnableInterrupts(QuillCardObject* card, bool on);
ULONG QcHandleInterrupt(QuillCardObject* card);  // 0: not this card's
// Interrupt lock: the engine of a direction given up on (QuillResetDmaEngine).
void QcResetDmaEngine(QuillCardObject* card, ULONG direction, bool starting);

// Counts and capabilities.
ULONG QcCapabilities(QuillCardObject* card, ULONG* cardType);
ULONG QcInputChannelCount(QuillCardObject* card);
ULONG QcOutputChannelCount(QuillCardObject* card);
ULONG QcAudioOutputChannelCount(QuillCardObject* card);
ULONG QcAudioRingSize(QuillCardObject* card);  // 0: the table has none
ULONG QcFirmwareVersion(QuillCardObject* card);
// Whether a DMA buffer type passes the card's checks (types 1 and 2).
bool QcBufferTypeAllowed(QuillCardObject* card, ULONG bufferType);

// DMA.
struct QuillFrameGeometry {
  ULONG lineBytes;
  ULONG lines;
  ULONG flip;
};
// The card address of a transfer (bank tag in the top two bits), or
// QC_NO_CARD_ADDRESS for a buffer the store does not hold; `geometry`
// receives the channel's frame geometry.
constexpr ULONG QC_NO_CARD_ADDRESS = 0xFFFFFFFF;
ULONG QcDmaAddress(QuillCardObject* card, ULONG channel, ULONG bufferId, ULONG bufferType, ULONG dataType,
                   ULONG direction, ULONG cardOffset, QuillFrameGeometry* geometry);
// Interrupt lock.
void QcLoadDescriptorTable(QuillCardObject* card, ULONGLONG table, ULONG direction, ULONG length);
void QcAbortDma(QuillCardObject* card);

// Frame stores.
bool QcHasSetCardVideoEngine(QuillCardObject* card);
ULONG QcSetCardVideoEngine(QuillCardObject* card, ULONG channel, ULONG engine);
ULONG QcSetCardVideoEngineLinked(QuillCardObject* card, ULONG channel, ULONG engine, LONG linked);
// Frames of a channel's store (0 for a channel without one).
ULONG QcChannelFrameCount(QuillCardObject* card, ULONG channel);
// The bytes of a buffer's slot of the channel for a transfer kind (HANC or
// the frame's); 0: the channel has no frame store.
ULONG QcSlotBytes(QuillCardObject* card, ULONG channel, ULONG dataType);

// Buffer selection (interrupt lock).
void QcSetVideoInputStream(QuillCardObject* card, ULONG channel, ULONG bufferId, ULONG flag);
void QcSetVideoInputHancControl(QuillCardObject* card, ULONG channel, ULONG flag, ULONG bufferId);
void QcSetVideoOutStream(QuillCardObject* card, ULONG channel, ULONG bufferId);
void QcSetVideoOutputHancControl(QuillCardObject* card, ULONG channel, ULONG flag, ULONG bufferId);

// Input signal (interrupt lock); VID_INVALID without a signal or an entry.
bool QcHasVideoInputSignal(QuillCardObject* card);
ULONG QcVideoInputSignal(QuillCardObject* card, ULONG channel);
// Lays out an input's frame store for the mode the interrupt detected, when
// one is pending (interrupt lock; the caller holds the channel lock and the
// channel does not capture). True when it did.
bool QcApplyPendingInputFormat(QuillCardObject* card, ULONG channel);

// RS-422 (interrupt lock).
bool QcSerialPut(QuillCardObject* card, ULONG port, UCHAR byte);
bool QcSerialGet(QuillCardObject* card, ULONG* port, UCHAR* byte);

// Start-up settings.
void QcSetBypassRelay(QuillCardObject* card, ULONG relay, ULONG value);
void QcSetGenlockSource(QuillCardObject* card, ULONG source);
bool QcHasGenlockTiming(QuillCardObject* card);
void QcSetGenlockTiming(QuillCardObject* card, ULONG timing);
ULONG QcGenlockFormat(QuillCardObject* card);

// The card step of one property row (interrupt lock unless noted): the
// setter column and the reader column of the property table. Set answers
// whether the row has a card step at all; get returns the value (the value
// given when the row's entry is empty) and sets *handled.
void QcPropertySet(QuillCardObject* card, ULONG id, ULONG value, ULONG channel);
ULONG QcPropertyGet(QuillCardObject* card, ULONG id, ULONG value, ULONG channel, bool* handled);
// Property 42's setter, called outside the interrupt lock.
void QcSetInputVerticalFlip(QuillCardObject* card, ULONG value, ULONG channel);

// Scaler (interrupt lock).
void QcSetScalerParameter(QuillCardObject* card, ULONG scaler, const float values[10]);
void QcGetScalerParameter(QuillCardObject* card, ULONG scaler, float values[8]);
void QcSetScalerCoefficients(QuillCardObject* card, ULONG selector, ULONG set, const ULONG words[13]);
bool QcGetScalerCoefficients(QuillCardObject* card, ULONG set, ULONG words[13]);

// Configuration flash: operations 0-4 at passive level (false on a time-out
// or an error the part reports; `status` is its status byte); the controller
// command and status under the interrupt lock.
// A flash operation (0-2, 4): done, refused by the part (its status byte has
// error bits), or not completed (the controller or the part timed out).
enum class QcFlashResult { Done, PartError, Failed };
QcFlashResult QcFlashOperation(QuillCardObject* card, ULONG opcode, ULONG address, USHORT data,
                               UCHAR* status);
// The controller's status word after writing `command` when `write`;
// `written` false when the controller stayed busy and took nothing.
ULONG QcFlashController(QuillCardObject* card, bool write, ULONGLONG command, bool* written);

// Raw register window (BAR 0) and its mapped length.
volatile ULONG* QcRegisters(QuillCardObject* card, ULONG* length);
