// Video-sync waits (pended until the next field or frame interrupt of their
// channel, in the fifo's CardSyncWaits) and the framestore render-buffer
// requests.
#include <cstring>

#include "QuillDriver.h"

// Either completes the IRP at once or hands it to CardSyncWaitsPend. Input kinds use the wait
// queue of the capture fifo named by record->channel; output kinds use the queue of playback[0],
// whatever channel the record names. An unknown kind fails with the same status as an input
// without a fifo.
NTSTATUS WaitVideoSync(PQUILL_EXTENSION ext, PIRP irp) {
  auto* record = static_cast<VideoSyncWaitRecord*>(irp->AssociatedIrp.SystemBuffer);
  ULONG kind = record->kind & SYNC_WAIT_KIND_MASK;
  SyncWaitQueue* q = nullptr;
  ULONG channel = VIDEO_CHANNEL_OUTPUT_A;
  bool input = kind == SYNC_WAIT_INPUT_FIELD || kind == SYNC_WAIT_INPUT_FRAME;
  if (input) {
    channel = record->channel;
    CaptureFifo* c = channel == VIDEO_CHANNEL_INPUT_A || channel == VIDEO_CHANNEL_INPUT_B
                         ? QuillCaptureFifo(ext, channel)
                         : nullptr;
    if (!c) return QuillCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    q = &c->waits;
  } else if (kind == SYNC_WAIT_OUTPUT_FIELD || kind == SYNC_WAIT_OUTPUT_FRAME) {
    // A missing output fifo is not refused here: q stays null, so the count test below can still
    // answer, and just a wait that would have to pend fails.
    q = ext->playback[0] ? &ext->playback[0]->waits : nullptr;
  } else {
    return QuillCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  // With a count of 12, a wanted count of 10 completes now and reports 12, while 13 goes on to
  // pend.
  if (record->kind & SYNC_WAIT_AT_ONCE_IF_REACHED) {
    ULONG count = QuillSyncCount(ext, channel, nullptr);
    if (record->wanted_count <= count) {
      record->field_count = count;
      // The record is answered in place in the system buffer, so the length reported must not
      // exceed the caller's output buffer.
      ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
      return QuillCompleteIrp(irp, STATUS_SUCCESS,
                              out < sizeof(VideoSyncWaitRecord) ? out : sizeof(VideoSyncWaitRecord));
    }
  }
  if (!q || !(input ? QcInputChannelCount(ext->card) : QcOutputChannelCount(ext->card)))
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  const bool field = kind == SYNC_WAIT_OUTPUT_FIELD || kind == SYNC_WAIT_INPUT_FIELD;
  // The last argument marks a frame wait, which an odd count leaves pending.
  return CardSyncWaitsPend(q, irp, !field);
}

namespace {

// One of playback and capture is set and the other is null. The completion routines below build it
// on their stack, so it is valid only during their call.
struct HancCountdown {
  PQUILL_EXTENSION ext;
  PlaybackFifo* playback;
  CaptureFifo* capture;
};

// After each wait completed: a framestore fifo's HANC starts when its
// countdown of waits runs out.
void CountDownHanc(PVOID context) {
  auto* c = static_cast<HancCountdown*>(context);
  KLOCK_QUEUE_HANDLE h;
  // The AtDpcLevel form does not raise the IRQL, so the caller must already run at DISPATCH_LEVEL.
  // The lock keeps the decrement and the start of the HANC together.
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&c->ext->channelLock, &h);
  if (PlaybackFifo* p = c->playback) {
    // The test for non-zero comes first so that a countdown already at 0 is not decremented again.
    // A countdown of 2 starts the HANC after the second completed wait.
    if (p->engine == FRAMESTORE && p->hancCountdown && --p->hancCountdown == 0) {
      DbgPrint("[%s:%d] Starting Hanc Fifo now (FRAMESTORE)\n", "CompleteVideoOutputSynchRequest",
               p->channel);
      ProcessHancOutputBuffer(c->ext, p);
    }
  } else if (CaptureFifo* f = c->capture) {
    if (f->engine == FRAMESTORE && f->hancCountdown && --f->hancCountdown == 0)
      ProcessHancInputFifo(c->ext, f);
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
}

}  // namespace

// Frame waits end at an even count.
void CompleteVideoOutputSynchRequest(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG fieldCount) {
  HancCountdown c{ext, p, nullptr};
  CardSyncWaitsComplete(&p->waits, fieldCount, !(fieldCount & 1), CountDownHanc, &c);
}

// Count 6 ends field and frame waits, count 7 field waits alone.
void CompleteVideoInputSynchRequest(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldCount) {
  HancCountdown h{ext, nullptr, c};
  CardSyncWaitsComplete(&c->waits, fieldCount, !(fieldCount & 1), CountDownHanc, &h);
}

// Returns no status: a refusal is reported by RENDER_STATUS_FAILED in r->operation. A channel
// outside the table, or one without a fifo, leaves the record unchanged.
void RenderBufferRequest(PQUILL_EXTENSION ext, RenderBufferRecord* r) {
  if (r->channel >= QUILL_CHANNEL_TABLE_SIZE) return;
  ULONG op = r->operation;
  bool refused = false;
  if (PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel)) {
    // The low 12 bits of the buffer id are the frame index. With 7 frames, 0x1006 passes and
    // 0x1007 is refused; the whole id is passed on.
    if ((op & RENDER_OP_UPDATE) && (p->engine == FRAMESTORE || p->engine == 3) &&
        (r->update_buffer & 0xFFF) < QcChannelFrameCount(ext->card, p->channel)) {
      DbgPrint("[RenderBufferUpdate:%d:%p] BufferId %x \n", p->channel, p, r->update_buffer);
      SetVideoOutputBuffer(ext, r->update_buffer, p->channel, 1);
    } else {
      refused = true;
    }
  } else if (CaptureFifo* c = QuillCaptureFifo(ext, r->channel)) {
    bool framestore = c->engine == FRAMESTORE || c->engine == 3;
    // Capture takes precedence over stop: when both bits are set, a bad buffer is refused and the
    // stop is not tried.
    if ((op & RENDER_OP_CAPTURE) && framestore) {
      if ((r->buffer & 0xFFF) < QcChannelFrameCount(ext->card, c->channel)) {
        SetVideoInputBuffer(ext, r->buffer, c->channel, 1);
        if (op & RENDER_OP_SHOW_ON_OUTPUT0) SetVideoOutputBuffer(ext, r->buffer, VIDEO_CHANNEL_OUTPUT_A, 1);
      } else {
        refused = true;
      }
    } else if ((op & RENDER_OP_STOP_CAPTURE) && framestore) {
      QcSetCardVideoEngine(ext->card, c->channel, 0);
      SetVideoInputBuffer(ext, 0, c->channel, 0);
    } else {
      refused = true;
    }
  } else {
    return;
  }
  if (refused) r->operation |= RENDER_STATUS_FAILED;
}
