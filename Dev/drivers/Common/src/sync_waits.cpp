#include "CardSkeleton.h"
#include "SyncWaits.h"
#include "tarn_ioctl.h"

namespace {

CardSyncWaits*& QueueOfIrp(PIRP irp) {
  return reinterpret_cast<CardSyncWaits*&>(irp->Tail.Overlay.DriverContext[0]);
}

// Takes `irp` out of the lists if it is there (lock held).
bool Unlink(CardSyncWaits* q, PIRP irp) {
  for (LIST_ENTRY* list : {&q->fieldWaits, &q->frameWaits}) {
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
      if (e != &irp->Tail.Overlay.ListEntry) continue;
      RemoveEntryList(e);
      return true;
    }
  }
  return false;
}

// The cancel routine: the queue is read before the cancel lock goes, and
// after that the IRP is only compared, never read, unless it is still ours.
void SyncWaitCancel(PDEVICE_OBJECT, PIRP irp) {
  CardSyncWaits* q = QueueOfIrp(irp);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&q->lock, &irql);
  const bool found = Unlink(q, irp);
  KeReleaseSpinLock(&q->lock, irql);
  if (found) CardCompleteIrp(irp, STATUS_CANCELLED, 0);
}

// Out of every list: ours to complete. A cancel routine under way (it
// found the request gone) passes first.
void TakeBack(PIRP irp) {
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
  }
}

PIRP TakeWait(CardSyncWaits* q, bool frameBoundary) {
  KIRQL irql;
  KeAcquireSpinLock(&q->lock, &irql);
  PIRP irp = nullptr;
  if (!IsListEmpty(&q->fieldWaits))
    irp = CONTAINING_RECORD(RemoveHeadList(&q->fieldWaits), IRP, Tail.Overlay.ListEntry);
  else if (frameBoundary && !IsListEmpty(&q->frameWaits))
    irp = CONTAINING_RECORD(RemoveHeadList(&q->frameWaits), IRP, Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&q->lock, irql);
  return irp;
}

}  // namespace

void CardSyncWaitsInitialize(CardSyncWaits* q) {
  InitializeListHead(&q->fieldWaits);
  InitializeListHead(&q->frameWaits);
  KeInitializeSpinLock(&q->lock);
  // Set from the start: the first wait does not wait for a first interrupt.
  KeInitializeEvent(&q->event, NotificationEvent, TRUE);
}

NTSTATUS CardSyncWaitsPend(CardSyncWaits* q, PIRP irp, bool frame) {
  QueueOfIrp(irp) = q;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, SyncWaitCancel);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    CardCompleteIrp(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  // Never joins a list while the DPC drains it; the event is set between passes.
  KeWaitForSingleObject(&q->event, Executive, KernelMode, FALSE, nullptr);
  KIRQL irql;
  KeAcquireSpinLock(&q->lock, &irql);
  InsertTailList(frame ? &q->frameWaits : &q->fieldWaits, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&q->lock, irql);
  // A cancel that came before the wait joined the list found nothing to do.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
    KeAcquireSpinLock(&q->lock, &irql);
    const bool mine = Unlink(q, irp);
    KeReleaseSpinLock(&q->lock, irql);
    if (mine) {
      TakeBack(irp);
      CardCompleteIrp(irp, STATUS_CANCELLED, 0);
    }
  }
  return STATUS_PENDING;
}

void CardSyncWaitsComplete(CardSyncWaits* q, ULONG fieldCount, bool frameBoundary, void (*afterEach)(PVOID),
                           PVOID context) {
  KeClearEvent(&q->event);
  while (PIRP irp = TakeWait(q, frameBoundary)) {
    TakeBack(irp);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
      CardCompleteIrp(irp, STATUS_CANCELLED, 0);
    } else {
      static_cast<VideoSyncWaitRecord*>(irp->AssociatedIrp.SystemBuffer)->field_count = fieldCount;
      const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
      CardCompleteIrp(irp, STATUS_SUCCESS,
                      out < sizeof(VideoSyncWaitRecord) ? out : sizeof(VideoSyncWaitRecord));
    }
    if (afterEach) afterEach(context);
  }
  KeSetEvent(&q->event, IO_NO_INCREMENT, FALSE);
}

void CardSyncWaitsCancelAll(CardSyncWaits* q) {
  for (;;) {
    PIRP irp = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&q->lock, &irql);
    for (LIST_ENTRY* list : {&q->fieldWaits, &q->frameWaits})
      if (!irp && !IsListEmpty(list))
        irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&q->lock, irql);
    if (!irp) return;
    TakeBack(irp);
    CardCompleteIrp(irp, STATUS_CANCELLED, 0);
  }
}
