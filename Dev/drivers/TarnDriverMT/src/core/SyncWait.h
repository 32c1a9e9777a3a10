// Field counting and the pended video-sync waits of one fifo object. The ISR
// alone changes the field counter (and marks a frame boundary passed); the
// DPC drains the wait lists at each field it serves, frame waits when a
// boundary passed since it last ran, however many fields that was.
#pragma once

#include <wdm.h>

#include "SyncWaits.h"

// Interrupt status bits the ISR gathers (PendingInterruptBits).
constexpr ULONG PENDING_DMA_DONE = 1u << 0;
constexpr ULONG PENDING_DMA_ABORTED = 1u << 1;   // with PENDING_DMA_DONE: the card aborted the part
constexpr ULONG PENDING_INPUT2_FIELD = 1u << 4;  // detail bits 5-7
constexpr ULONG PENDING_INPUT2_DETAIL = 0xE0;
constexpr ULONG PENDING_OUTPUT_FIELD = 1u << 8;  // detail bits 9-11
constexpr ULONG PENDING_OUTPUT_DETAIL = 0xE00;
constexpr ULONG PENDING_AUDIO_OUTPUT = 1u << 12;
constexpr ULONG PENDING_AUDIO_INPUT = 1u << 13;
constexpr ULONG PENDING_SERIAL = 1u << 16;
constexpr ULONG PENDING_INPUT3_FIELD = 1u << 20;  // detail bits 21-23
constexpr ULONG PENDING_INPUT3_DETAIL = 0xE00000;

// Detail values handed to the field work (the interrupt kind bits).
constexpr ULONG FIELD_INPUT_FRAME_START = 0x20;
constexpr ULONG FIELD_INPUT_SECOND = 0x40;
constexpr ULONG FIELD_INPUT_PROGRESSIVE = 0x80;
constexpr ULONG FIELD_OUTPUT_FRAME_START = 0x200;
constexpr ULONG FIELD_OUTPUT_SECOND = 0x400;
constexpr ULONG FIELD_OUTPUT_PROGRESSIVE = 0x800;

// FieldCounter and SyncWaitQueue of one fifo object.
typedef struct _SYNC_WAIT_QUEUE {
  volatile ULONG FieldCount;  // +1 a field, +2 a progressive frame, even at a frame boundary
  BOOLEAN FramePassed;        // the count became even since the DPC last took the fields
  CardSyncWaits Waits;        // its lock is "fifo wait": taken alone
} SYNC_WAIT_QUEUE, *PSYNC_WAIT_QUEUE;

// A wait's answer: the record up to its field count (+12) at least, which is
// all the device library's asynchronous wait gives room for; never more than
// the whole record.
constexpr ULONG SYNC_WAIT_ANSWER_MIN = 16;
inline ULONG_PTR SyncWaitAnswerBytes(PIRP irp, ULONG recordBytes) {
  const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  return out < recordBytes ? out : recordBytes;
}
