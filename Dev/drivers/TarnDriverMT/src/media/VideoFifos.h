// The video fifos of a card's channels: a playback fifo per output (the
// application fills free card buffers, presents them with a display count,
// and one buffer goes on air per output interrupt) and a capture fifo per
// input (a free buffer is scheduled into the input at each frame, the one
// filled during the period before goes to the ready list, the application
// harvests ready buffers). A capture fifo linked to a playback fifo shows
// each captured buffer on that output (playthrough). Each fifo also carries
// its HANC fifo.
//
// Every function here runs with the card's video lock held; the card is
// reached through its operations table.
#pragma once

#include <wdm.h>

#include "MediaObjects.h"
#include "TarnCard.h"
#include "tarn_ioctl.h"

constexpr ULONG FIFO_MAX_BUFFERS = 256;  // entries of each fifo object's arrays
constexpr ULONG FIFO_NO_LINK = 0xFFFFFFFFu;

// Interrupt kinds the DPC passes in.
constexpr ULONG KIND_INPUT_FIRST_FIELD = 0x20;
constexpr ULONG KIND_INPUT_SECOND_FIELD = 0x40;
constexpr ULONG KIND_INPUT_PROGRESSIVE = 0x80;
constexpr ULONG KIND_OUTPUT_FRAME = 0x200;
constexpr ULONG KIND_OUTPUT_SECOND_FIELD = 0x400;

constexpr ULONG SPARE_HANC_0 = 250;
constexpr ULONG SPARE_HANC_1 = 251;

// What the fifos need of the card besides the objects themselves: its table,
// the fifos of the other channels (playthrough links name channels), the
// last buffer id given to a channel and the output's video mode.
struct FifoCard {
  PTARN_CARD card;
  PPLAYBACK_FIFO playback[2];
  PCAPTURE_FIFO capture[2];
  PULONG outputBufferId;
  ULONG currentOutputMode;
  // The interrupt lock, under which a channel's geometry changes (the DMA
  // paths read it under the same lock); none before the interrupt is
  // connected.
  PKINTERRUPT interrupt = nullptr;
};
PPLAYBACK_FIFO LinkedPlaybackOf(FifoCard* fc, PCAPTURE_FIFO fifo);
PCAPTURE_FIFO LinkedCaptureOf(FifoCard* fc, PPLAYBACK_FIFO fifo);

// Entry arrays of a fifo object (FIFO_MAX_BUFFERS each).
NTSTATUS AllocateFifoEntries(PPLAYBACK_FIFO playback, PCAPTURE_FIFO capture);
void FreeFifoEntries(PPLAYBACK_FIFO playback, PCAPTURE_FIFO capture);

// --- Framestore programming of a channel -----------------------------------------
void SetVideoOutputBuffer(FifoCard* fc, PLAYBACK_FIFO* fifo, ULONG word, ULONG channel);
void SetVideoInputBuffer(FifoCard* fc, ULONG word, ULONG channel);

// --- Playback -------------------------------------------------------------------------
void InitPlaybackFifo(PLAYBACK_FIFO* fifo, ULONG channel, ULONG firstId, ULONG count);
void ResetPlaybackFifo(PLAYBACK_FIFO* fifo);
// Answers 0, or STATUS_PENDING for a stop that waits until the queue drains.
NTSTATUS VideoPlaybackControl(FifoCard* fc, PLAYBACK_FIFO* fifo, ULONG command);
NTSTATUS VideoPlaybackGetBuffer(PLAYBACK_FIFO* fifo, VideoFrameRecord* record);
// TRUE when the buffer was queued (bit 31 of the operation word set).
BOOLEAN VideoPlaybackPresent(FifoCard* fc, PLAYBACK_FIFO* fifo, VideoFrameRecord* record);
ULONG RemoveQueuedFrame(PLAYBACK_FIFO* fifo, ULONG uniqueId);
ULONG FlushQueuedFrames(PLAYBACK_FIFO* fifo, ULONG command);
ULONG RemoveQueuedFramesOfBuffer(PLAYBACK_FIFO* fifo, ULONG id);
// Buffer id back to the free list when it has no references: bit 28.
ULONG ReleasePlaybackBuffer(PLAYBACK_FIFO* fifo, ULONG id);
// One output interrupt; 1 when a buffer went on air. A drained stop that
// ended sets fifo->drained.
ULONG VideoPlaybackDoFrame(FifoCard* fc, PLAYBACK_FIFO* fifo, ULONG status, ULONG fieldCount);
// Frame attribute update of an in-use frame: FALSE when the id is not in use.
BOOLEAN SetFrameSettings(PLAYBACK_FIFO* fifo, const FrameSettingsRecord* record);

// --- Capture ------------------------------------------------------------------------
void InitCaptureFifoObject(CAPTURE_FIFO* fifo, ULONG channel, ULONG firstId, ULONG count);
void init_videocapture_fifo(CAPTURE_FIFO* fifo, PLAYBACK_FIFO* linked);
// Start (bit 8) or stop (bit 9); fieldCount and kind of the channel's last
// interrupt. Answers 0 or STATUS_INVALID_PARAMETER.
NTSTATUS VideoCaptureControl(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG command);
// Whether the fields a DPC serves (the input's count now `fieldCount`) move
// the capture buffers on: in field update a field since the start, in frame
// update a frame boundary passed since the start.
bool VideoCaptureStepDue(const CAPTURE_FIFO* fifo, ULONG fieldCount);
void VideoCaptureUpdateFrameInfo(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG fieldCount);
void VideoCaptureDoFrame(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG status);
NTSTATUS VideoCaptureGetBuffer(CAPTURE_FIFO* fifo, VideoFrameRecord* record);
// A harvested frame back to the free list.
BOOLEAN CompostCaptureBuffer(CAPTURE_FIFO* fifo, ULONG id);
void ProcessVideoCapturePlaythrough(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG outputStatus);

// --- Video engine ---------------------------------------------------------------------
// IOCTL_CARD_VIDEO_ENGINE on a channel's fifo.
NTSTATUS SetVideoEngineOnFifo(FifoCard* fc, ULONG channel, VideoEngineRecord* record,
                              BOOLEAN captureRestriction);

// --- HANC fifos -------------------------------------------------------------------------
void ResetHancOutputFifo(PLAYBACK_FIFO* fifo);
void HancOutputFifoControl(PLAYBACK_FIFO* fifo, ULONG flags);
void ProcessHancOutputBuffer(FifoCard* fc, PLAYBACK_FIFO* fifo);
void HancOutputFieldStep(FifoCard* fc, PLAYBACK_FIFO* fifo);
// Output HANC buffer exchange (IOCTL_CARD_HANC_BUFFER on an output).
ULONG GetHancOutputBuffer(PLAYBACK_FIFO* fifo);
BOOLEAN PutHancOutputBuffer(PLAYBACK_FIFO* fifo, ULONG id);

void ResetHancInputFifo(CAPTURE_FIFO* fifo);
NTSTATUS HancInputFifoControl(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG command);
// A filled HANC input buffer back to the free list; its id, or all ones.
ULONG TakeFilledHancBuffer(CAPTURE_FIFO* fifo, ULONG* frameInfo);
BOOLEAN HancInputHasFilled(const CAPTURE_FIFO* fifo);
void ProcessHancInputFifo(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG fieldCount);
