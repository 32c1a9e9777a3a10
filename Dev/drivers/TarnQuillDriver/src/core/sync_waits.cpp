// Video-sync waits (pended until the next field or frame interrupt of their
// channel) and the framestore render-buffer requests.
//
// A wait is either in its fifo's lists or owned by whoever took it out: the
// cancel routine completes only a wait it finds in a list, and the DPC
// completes every wait it takes out, as cancelled when it was cancelled. So
// each wait completes exactly once whatever the race.
#include <cstring>

#include "QuillDriver.h"

namespace {

SyncWaitQueue*& QueueOfIrp(PIRP irp) {
  return reinterpret_cast<SyncWaitQueue*&>(irp->Tail.Overlay.DriverContext[0]);
}

void SyncWaitCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  SyncWaitQueue* q = QueueOfIrp(irp);
  bool found = false;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&q->lock, &h);
  for (LIST_ENTRY* list : {&q->fieldWaits, &q->frameWaits}) {
    for (PLIST_ENTRY e = list->Flink; e != list && !found; e = e->Flink) {
      if (CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry) != irp) continue;
      RemoveEntryList(e);
      found = true;
    }
  }
  KeReleaseInStackQueuedSpinLock(&h);
  if (found) QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
}

PIRP TakeWait(SyncWaitQueue* q, ULONG fieldCount) {
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&q->lock, &h);
  PIRP irp = nullptr;
  if (!IsListEmpty(&q->fieldWaits))
    irp = CONTAINING_RECORD(RemoveHeadList(&q->fieldWaits), IRP, Tail.Overlay.ListEntry);
  else if (!(fieldCount & 1) && !IsListEmpty(&q->frameWaits))
    irp = CONTAINING_RECORD(RemoveHeadList(&q->frameWaits), IRP, Tail.Overlay.ListEntry);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
  return irp;
}

void CompleteWait(PIRP irp, ULONG fieldCount) {
  // Out of every list: ours to complete, whether or not its cancel routine ran.
  IoSetCancelRoutine(irp, nullptr);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
    QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
    return;
  }
  auto* record = static_cast<VideoSyncWaitRecord*>(irp->AssociatedIrp.SystemBuffer);
  record->field_count = fieldCount;
  ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  QuillCompleteIrp(irp, STATUS_SUCCESS,
                   out < sizeof(VideoSyncWaitRecord) ? out : sizeof(VideoSyncWaitRecord));
}

}  // namespace

void InitSyncWaitQueue(SyncWaitQueue* q) {
  InitializeListHead(&q->fieldWaits);
  InitializeListHead(&q->frameWaits);
  KeInitializeSpinLock(&q->lock);
  // Set from the start: the first wait does not wait for a first interrupt.
  KeInitializeEvent(&q->event, NotificationEvent, TRUE);
}

void CancelAllSyncWaits(SyncWaitQueue* q) {
  for (;;) {
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&q->lock, &h);
    for (LIST_ENTRY* list : {&q->fieldWaits, &q->frameWaits})
      if (!irp && !IsListEmpty(list))
        irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&h);
    if (!irp) return;
    IoSetCancelRoutine(irp, nullptr);
    QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
  }
}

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
    q = ext->playback[0] ? &ext->playback[0]->waits : nullptr;
  } else {
    return QuillCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  if (record->kind & SYNC_WAIT_AT_ONCE_IF_REACHED) {
    ULONG count = QuillSyncCount(ext, channel, nullptr);
    if (record->wanted_count <= count) {
      record->field_count = count;
      ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
      return QuillCompleteIrp(irp, STATUS_SUCCESS,
                              out < sizeof(VideoSyncWaitRecord) ? out : sizeof(VideoSyncWaitRecord));
    }
  }
  if (!q || !(input ? QcInputChannelCount(ext->card) : QcOutputChannelCount(ext->card)))
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  QueueOfIrp(irp) = q;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, SyncWaitCancel);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  // Never joins a list while the DPC drains it; the event is set between passes.
  KeWaitForSingleObject(&q->event, Executive, KernelMode, FALSE, nullptr);
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&q->lock, &h);
  bool field = kind == SYNC_WAIT_OUTPUT_FIELD || kind == SYNC_WAIT_INPUT_FIELD;
  InsertTailList(field ? &q->fieldWaits : &q->frameWaits, &irp->Tail.Overlay.ListEntry);
  KeReleaseInStackQueuedSpinLock(&h);
  // A cancel that came before the wait joined the list found nothing to do.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
    KeAcquireInStackQueuedSpinLock(&q->lock, &h);
    bool mine = false;
    for (LIST_ENTRY* list : {&q->fieldWaits, &q->frameWaits})
      for (PLIST_ENTRY e = list->Flink; e != list && !mine; e = e->Flink)
        if (e == &irp->Tail.Overlay.ListEntry) {
          RemoveEntryList(e);
          mine = true;
        }
    KeReleaseInStackQueuedSpinLock(&h);
    if (mine) {
      IoSetCancelRoutine(irp, nullptr);
      QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
    }
  }
  return STATUS_PENDING;
}

void CompleteVideoOutputSynchRequest(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG fieldCount) {
  KeClearEvent(&p->waits.event);
  while (PIRP irp = TakeWait(&p->waits, fieldCount)) {
    CompleteWait(irp, fieldCount);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&ext->channelLock, &h);
    if (p->engine == FRAMESTORE && p->hancCountdown && --p->hancCountdown == 0) {
      DbgPrint("[%s:%d] Starting Hanc Fifo now (FRAMESTORE)\n", "CompleteVideoOutputSynchRequest",
               p->channel);
      ProcessHancOutputBuffer(ext, p);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
  }
  KeSetEvent(&p->waits.event, IO_NO_INCREMENT, FALSE);
}

void CompleteVideoInputSynchRequest(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldCount) {
  KeClearEvent(&c->waits.event);
  while (PIRP irp = TakeWait(&c->waits, fieldCount)) {
    CompleteWait(irp, fieldCount);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&ext->channelLock, &h);
    if (c->engine == FRAMESTORE && c->hancCountdown && --c->hancCountdown == 0) ProcessHancInputFifo(ext, c);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
  }
  KeSetEvent(&c->waits.event, IO_NO_INCREMENT, FALSE);
}

void RenderBufferRequest(PQUILL_EXTENSION ext, RenderBufferRecord* r) {
  if (r->channel >= QUILL_CHANNEL_TABLE_SIZE) return;
  ULONG op = r->operation;
  bool refused = false;
  if (PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel)) {
    if ((op & RENDER_OP_UPDATE) && (p->engine == FRAMESTORE || p->engine == 3) &&
        (r->update_buffer & 0xFFF) < QcChannelFrameCount(ext->card, p->channel)) {
      DbgPrint("[RenderBufferUpdate:%d:%p] BufferId %x \n", p->channel, p, r->update_buffer);
      SetVideoOutputBuffer(ext, r->update_buffer, p->channel, 1);
    } else {
      refused = true;
    }
  } else if (CaptureFifo* c = QuillCaptureFifo(ext, r->channel)) {
    bool framestore = c->engine == FRAMESTORE || c->engine == 3;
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
