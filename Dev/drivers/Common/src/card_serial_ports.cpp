/*
 * Moves arriving bytes into a ring or straight into a pended receive's record, and settles races
 * by one test: whoever gets the cancel routine back from IoSetCancelRoutine under the port lock
 * empties the slot, then completes the request after releasing the lock. CardSerialReceive drains
 * the ring before it pends and CardSerialByteArrived then fills the record directly, so the ring
 * stays empty while a receive is pended. Each byte restarts the receive timer, while the wait
 * timer runs once from CardSerialWait. CardSerialPortInit has to come first, because the timer
 * DPCs get their port from it.
 */
#include <string.h>

#include "CardSerialPorts.h"
#include "CardSkeleton.h"
#include "tarn_ioctl.h"

namespace {

constexpr ULONG kTimerSlackMs = 3;
constexpr ULONG kRecordBytes = sizeof(SerialPortRecord);

SerialPortRecord* RecordOf(PIRP irp) {
  return static_cast<SerialPortRecord*>(irp->AssociatedIrp.SystemBuffer);
}

// A cancel routine is given only the device and the IRP, so the port travels in the IRP's driver
// context. It must be stored before the cancel routine is set.
CardSerialPort*& PortOfIrp(PIRP irp) {
  return reinterpret_cast<CardSerialPort*&>(irp->Tail.Overlay.DriverContext[0]);
}

void SetTimer(KTIMER* timer, KDPC* dpc, ULONG ms) {
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns: a time-out of 10 ms becomes 13 ms, or
  // -130000.
  due.QuadPart = -static_cast<LONGLONG>(ms + kTimerSlackMs) * 10000;
  KeSetTimer(timer, due, dpc);
}

bool Cancelled(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE); }

// Port lock held: the pended receive ends, when forced or complete, and is
// handed back to be completed once the lock is released. One whose cancel
// routine has already been taken stays for that routine.
PIRP TakeReceive(CardSerialPort* p, bool force) {
  PIRP irp = p->pendingReceive;
  if (!irp || (!force && p->received != p->wanted)) return nullptr;
  // A null answer means a cancel has already claimed the routine. The slot must then stay filled,
  // because ReceiveCancel completes only the request it finds there.
  if (!IoSetCancelRoutine(irp, nullptr)) return nullptr;
  p->pendingRecord->count = p->received;
  p->pendingRecord = nullptr;
  p->pendingReceive = nullptr;
  p->received = 0;
  p->timerArmed = 0;
  KeCancelTimer(&p->receiveTimer);
  return irp;
}

void CompleteReceive(PIRP irp) {
  // Takes null so that callers can pass on whatever TakeReceive gave them. The whole record is
  // reported however few bytes came; its count tells how many are valid.
  if (irp) CardCompleteIrp(irp, STATUS_SUCCESS, kRecordBytes);
}

void ReceiveTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<CardSerialPort*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  p->timerArmed = 0;
  // Read before TakeReceive, which sets the count back to 0.
  const ULONG placed = p->received;
  PIRP irp = TakeReceive(p, true);
  KeReleaseSpinLock(&p->lock, irql);
  if (irp && p->traceTimeouts)
    DbgPrint("[%s] The Read Request has been timed out Current Read Length %d %I64X \n",
             "CancelPendingRXRequest", placed, ULONGLONG(uintptr_t(irp)));
  CompleteReceive(irp);
}

// A pended receive that is cancelled ends at once, with nothing reported.
void ReceiveCancel(PDEVICE_OBJECT, PIRP irp) {
  CardSerialPort* p = PortOfIrp(irp);
  // The cancel lock goes before the port lock is taken, so the two are not nested here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  bool mine = false;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  if (p->pendingReceive == irp) {
    p->pendingRecord = nullptr;
    p->pendingReceive = nullptr;
    p->received = 0;
    p->timerArmed = 0;
    KeCancelTimer(&p->receiveTimer);
    mine = true;
  }
  KeReleaseSpinLock(&p->lock, irql);
  if (mine) CardCompleteIrp(irp, STATUS_CANCELLED, 0);
}

void WaitTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<CardSerialPort*>(context);
  if (p->traceTimeouts) DbgPrint("<-RS422 Wait Timeout->\n");
  PIRP done = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  // Ours only when the cancel routine can be taken back; else the cancel
  // routine is on its way and completes it.
  if (p->pendingWait && IoSetCancelRoutine(p->pendingWait, nullptr)) {
    done = p->pendingWait;
    SerialPortRecord* record = RecordOf(done);
    record->flags = SERIAL_NOTHING;
    // The bytes are only counted; they stay in the ring for a later receive.
    record->count = CardSerialAvailable(p);
    p->pendingWait = nullptr;
  }
  KeReleaseSpinLock(&p->lock, irql);
  if (done) CardCompleteIrp(done, STATUS_SUCCESS, kRecordBytes);
}

// The port is read before the cancel lock goes; after that the request is
// only compared, never read, unless it is still in the slot.
void WaitCancel(PDEVICE_OBJECT, PIRP irp) {
  CardSerialPort* p = PortOfIrp(irp);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  bool mine = false;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  // No match when CardSerialWait refused the request: it was not put in the slot, and
  // CardSerialWait completes it itself.
  if (p->pendingWait == irp) {
    RecordOf(irp)->count = CardSerialAvailable(p);
    p->pendingWait = nullptr;
    KeCancelTimer(&p->waitTimer);
    mine = true;
  }
  KeReleaseSpinLock(&p->lock, irql);
  if (mine) CardCompleteIrp(irp, STATUS_CANCELLED, 0);
}

}  // namespace

void CardSerialPortInit(CardSerialPort* p, ULONG id) {
  // The driver has initialised the lock already, so it is carried across the clearing.
  const KSPIN_LOCK lock = p->lock;
  memset(p, 0, sizeof *p);
  p->lock = lock;
  p->id = id;
  p->ringSize = CARD_SERIAL_RING_BYTES;
  KeInitializeTimerEx(&p->receiveTimer, SynchronizationTimer);
  KeInitializeDpc(&p->receiveTimerDpc, ReceiveTimeoutDpc, p);
  KeInitializeTimerEx(&p->waitTimer, SynchronizationTimer);
  KeInitializeDpc(&p->waitTimerDpc, WaitTimeoutDpc, p);
}

ULONG CardSerialAvailable(const CardSerialPort* p) {
  if (p->writeIndex >= p->readIndex) return p->writeIndex - p->readIndex;
  // The write index has wrapped: with write 5, read 125 and size 128, 8 bytes wait. Equal indices
  // mean empty, so the ring holds at most 127 bytes.
  return p->writeIndex + p->ringSize - p->readIndex;
}

void CardSerialPurge(CardSerialPort* p) {
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  p->writeIndex = p->readIndex = 0;
  KeReleaseSpinLock(&p->lock, irql);
}

NTSTATUS CardSerialReceive(CardSerialPort* p, PIRP irp, ULONG wanted) {
  SerialPortRecord* record = RecordOf(irp);
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  if (wanted > p->ringSize) wanted = p->ringSize;
  ULONG copied = 0;
  while (copied < wanted && p->readIndex != p->writeIndex) {
    record->data[copied++] = p->ring[p->readIndex];
    p->readIndex = p->readIndex + 1 >= p->ringSize ? 0 : p->readIndex + 1;
  }
  if (p->readIndex == p->writeIndex) p->readIndex = p->writeIndex = 0;
  // Example: 10 bytes wanted and 4 in the ring. The 4 are already in the record, received starts
  // at 4, and arriving bytes fill in from there.
  if (copied < wanted && record->timeout_ms != 0 && !p->pendingReceive) {
    p->received = copied;
    p->wanted = wanted;
    p->timeoutMs = record->timeout_ms;
    p->pendingRecord = record;
    p->pendingReceive = irp;
    // Marked while the lock is held, since the request may be completed by another routine as soon
    // as the lock is released.
    IoMarkIrpPending(irp);
    PortOfIrp(irp) = p;
    IoSetCancelRoutine(irp, ReceiveCancel);
    // Setting the routine first and testing Cancel second leaves no gap. If the routine cannot be
    // taken back, ReceiveCancel is waiting for the port lock; the request goes on pending and that
    // routine then finds it in the slot and stops the timer.
    if (Cancelled(irp) && IoSetCancelRoutine(irp, nullptr)) {
      // Cancelled before the routine was in place: it ends here.
      p->pendingRecord = nullptr;
      p->pendingReceive = nullptr;
      p->received = 0;
      KeReleaseSpinLock(&p->lock, irql);
      CardCompleteIrp(irp, STATUS_CANCELLED, 0);
      // The IRP was marked pending, so the answer must be STATUS_PENDING although it is already
      // complete.
      return STATUS_PENDING;
    }
    p->timerArmed = 1;
    p->writeIndex = p->readIndex = 0;
    SetTimer(&p->receiveTimer, &p->receiveTimerDpc, p->timeoutMs);
    KeReleaseSpinLock(&p->lock, irql);
    return STATUS_PENDING;
  }
  record->count = copied;
  record->flags = p->pendingReceive ? ULONG(SERIAL_WAIT) : 0u;
  KeReleaseSpinLock(&p->lock, irql);
  return CardCompleteIrp(irp, STATUS_SUCCESS, kRecordBytes);
}

NTSTATUS CardSerialWait(CardSerialPort* p, PIRP irp) {
  SerialPortRecord* record = RecordOf(irp);
  KIRQL irql;
  if (record->timeout_ms == 0) {
    KeAcquireSpinLock(&p->lock, &irql);
    record->count = CardSerialAvailable(p);
    KeReleaseSpinLock(&p->lock, irql);
    return CardCompleteIrp(irp, STATUS_SUCCESS, kRecordBytes);
  }
  PortOfIrp(irp) = p;
  IoSetCancelRoutine(irp, WaitCancel);
  KeAcquireSpinLock(&p->lock, &irql);
  // The cancel routine was set outside the port lock, so it may have run already and found the
  // slot without this request; the Cancel test catches that. A cancel after the test waits for the
  // lock and finds the request in the slot.
  if (p->pendingWait || Cancelled(irp)) {
    KeReleaseSpinLock(&p->lock, irql);
    // Never in the slot, so a cancel routine under way leaves the request
    // alone: it is completed here once that routine has let the cancel lock go.
    if (!IoSetCancelRoutine(irp, nullptr)) {
      IoAcquireCancelSpinLock(&irql);
      IoReleaseCancelSpinLock(irql);
    }
    record->flags = SERIAL_PURGE_FIRST;
    return CardCompleteIrp(irp, STATUS_SUCCESS, kRecordBytes);
  }
  IoMarkIrpPending(irp);
  // Provisional: the time-out and the cancel overwrite it with the bytes then waiting.
  record->count = p->ringSize;
  p->pendingWait = irp;
  SetTimer(&p->waitTimer, &p->waitTimerDpc, record->timeout_ms);
  KeReleaseSpinLock(&p->lock, irql);
  return STATUS_PENDING;
}

void CardSerialByteArrived(CardSerialPort* p, UCHAR byte) {
  PIRP done = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  KeCancelTimer(&p->receiveTimer);
  p->timerArmed = 0;
  if (p->pendingReceive) {
    // The count can be full already only while a cancel is on its way to a receive still in its
    // slot; the test then keeps the byte out of the record.
    if (p->received < p->wanted) p->pendingRecord->data[p->received++] = byte;
    done = TakeReceive(p, false);
    // Still short of its count, so the full time-out starts again from this byte.
    if (!done) {
      p->timerArmed = 1;
      SetTimer(&p->receiveTimer, &p->receiveTimerDpc, p->timeoutMs);
    }
  } else {
    p->ring[p->writeIndex] = byte;
    // With read 0 and write 127 the write index wraps to 0, which would look like an empty ring;
    // moving read to 1 leaves 127 bytes.
    p->writeIndex = p->writeIndex + 1 >= p->ringSize ? 0 : p->writeIndex + 1;
    // A full ring keeps the newest bytes: the oldest one goes.
    if (p->writeIndex == p->readIndex) p->readIndex = p->readIndex + 1 >= p->ringSize ? 0 : p->readIndex + 1;
  }
  KeReleaseSpinLock(&p->lock, irql);
  CompleteReceive(done);
}

void CardSerialEndReceive(CardSerialPort* p, PFILE_OBJECT file) {
  PIRP done = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  // The request's stack location may be read here because a request in the slot is not completed
  // while the lock is held.
  if (p->pendingReceive && (!file || IoGetCurrentIrpStackLocation(p->pendingReceive)->FileObject == file))
    done = TakeReceive(p, true);
  KeReleaseSpinLock(&p->lock, irql);
  CompleteReceive(done);
}

void CardSerialPortStop(CardSerialPort* p, bool cardGone) {
  PIRP receive = nullptr, wait = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  receive = TakeReceive(p, true);
  if (p->pendingWait && IoSetCancelRoutine(p->pendingWait, nullptr)) {
    wait = p->pendingWait;
    p->pendingWait = nullptr;
  }
  KeCancelTimer(&p->receiveTimer);
  KeCancelTimer(&p->waitTimer);
  KeReleaseSpinLock(&p->lock, irql);
  // Cancelling a timer does not withdraw a DPC it has already queued, so that is removed
  // separately.
  KeRemoveQueueDpc(&p->receiveTimerDpc);
  KeRemoveQueueDpc(&p->waitTimerDpc);
  if (receive && cardGone)
    CardCompleteIrp(receive, STATUS_CANCELLED, 0);
  else
    CompleteReceive(receive);
  if (wait) CardCompleteIrp(wait, STATUS_CANCELLED, 0);
}
