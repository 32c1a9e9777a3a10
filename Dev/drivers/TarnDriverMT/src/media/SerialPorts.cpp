#include "SerialPorts.h"

#include <string.h>

namespace {

// The card's transmitter holds one byte; the next is taken once the byte
// before it is on the line (about 290 us at 38400 baud). A byte the
// transmitter refuses is offered again after short pauses, for at most this
// long, before the send ends with the bytes sent so far.
constexpr ULONG kTransmitPauseUs = 50;
constexpr ULONG kTransmitWaitUs = 4000;

struct ByteAccess {
  SerialPorts* ports;
  ULONG port;
  UCHAR byte;
  BOOLEAN done;
};

BOOLEAN PutByteSynch(PVOID context) {
  ByteAccess* a = static_cast<ByteAccess*>(context);
  PTARN_CARD card = a->ports->card ? *a->ports->card : nullptr;
  a->done = card && card->ops.TarnfellSerialPortPutData &&
            card->ops.TarnfellSerialPortPutData(card, a->port, a->byte);
  return TRUE;
}

BOOLEAN GetByteSynch(PVOID context) {
  ByteAccess* a = static_cast<ByteAccess*>(context);
  PTARN_CARD card = a->ports->card ? *a->ports->card : nullptr;
  ULONG port = 0;
  UCHAR byte = 0;
  a->done =
      card && card->ops.TarnfellSerialPortGetData && card->ops.TarnfellSerialPortGetData(card, &port, &byte);
  a->port = port;
  a->byte = byte;
  return TRUE;
}

BOOLEAN Synch(SerialPorts* ports, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  if (ports->interrupt && *ports->interrupt)
    return KeSynchronizeExecution(*ports->interrupt, routine, context);
  return routine(context);
}

LARGE_INTEGER RelativeMs(ULONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  return due;
}

ULONG Available(const SERIAL_PORT* p) {
  if (p->WriteIndex >= p->ReadIndex) return p->WriteIndex - p->ReadIndex;
  return p->WriteIndex + p->RingSize - p->ReadIndex;
}

SerialPortRecord* RecordOf(PIRP irp) {
  return static_cast<SerialPortRecord*>(irp->AssociatedIrp.SystemBuffer);
}

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// With the port lock held: the pending receive ends when forced or full. The
// request to complete is handed back (completed once the lock is released).
// A receive whose cancel routine has already been taken stays for that
// routine, which completes it as cancelled.
PIRP EndReceive(SERIAL_PORT* p, BOOLEAN force) {
  if (!p->PendingReceive) return nullptr;
  if (!force && p->Received != p->Wanted) return nullptr;
  PIRP irp = p->PendingReceive;
  if (!IoSetCancelRoutine(irp, nullptr)) return nullptr;
  static_cast<SerialPortRecord*>(p->PendingRecord)->count = p->Received;
  p->PendingReceive = nullptr;
  p->PendingRecord = nullptr;
  p->Received = 0;
  p->TimerArmed = 0;
  KeCancelTimer(&p->ReceiveTimer);
  return irp;
}

void ReceiveTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  SERIAL_PORT* p = static_cast<SERIAL_PORT*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&p->Lock, &irql);
  p->TimerArmed = 0;
  PIRP done = EndReceive(p, TRUE);
  KeReleaseSpinLock(&p->Lock, irql);
  if (done) Complete(done, STATUS_SUCCESS, sizeof(SerialPortRecord));
}

// A pending receive that is cancelled ends at once, with nothing reported.
void ReceiveCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  SERIAL_PORT* p = static_cast<SERIAL_PORT*>(irp->Tail.Overlay.DriverContext[0]);
  BOOLEAN mine = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&p->Lock, &irql);
  if (p->PendingReceive == irp) {
    p->PendingReceive = nullptr;
    p->PendingRecord = nullptr;
    p->Received = 0;
    p->TimerArmed = 0;
    KeCancelTimer(&p->ReceiveTimer);
    mine = TRUE;
  }
  KeReleaseSpinLock(&p->Lock, irql);
  if (mine) Complete(irp, STATUS_CANCELLED, 0);
}

void WaitTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  SERIAL_PORT* p = static_cast<SERIAL_PORT*>(context);
  PIRP done = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&p->Lock, &irql);
  if (p->PendingWait) {
    PIRP irp = p->PendingWait;
    // A cancel that already took the routine back completes the request.
    if (IoSetCancelRoutine(irp, nullptr)) {
      SerialPortRecord* record = RecordOf(irp);
      record->flags = SERIAL_NOTHING;
      record->count = Available(p);
      p->PendingWait = nullptr;
      done = irp;
    }
  }
  KeReleaseSpinLock(&p->Lock, irql);
  if (done) Complete(done, STATUS_SUCCESS, sizeof(SerialPortRecord));
}

void WaitCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  SERIAL_PORT* p = static_cast<SERIAL_PORT*>(irp->Tail.Overlay.DriverContext[0]);
  BOOLEAN mine = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&p->Lock, &irql);
  if (p->PendingWait == irp) {
    RecordOf(irp)->count = Available(p);
    p->PendingWait = nullptr;
    KeCancelTimer(&p->WaitTimer);
    mine = TRUE;
  }
  KeReleaseSpinLock(&p->Lock, irql);
  if (mine) Complete(irp, STATUS_CANCELLED, 0);
}

// The stop sets `stopping`, flushes the DPCs and only then disconnects the
// interrupt: a drain the ISR queues meanwhile must not synchronise with an
// interrupt object that is going away.
void DrainDpc(PKDPC, PVOID context, PVOID, PVOID) {
  SerialPorts* ports = static_cast<SerialPorts*>(context);
  if (ports->stopping && __atomic_load_n(ports->stopping, __ATOMIC_ACQUIRE)) return;
  SerialPortsDrain(ports);
}

void ClearRing(SERIAL_PORT* p) {
  KIRQL irql;
  KeAcquireSpinLock(&p->Lock, &irql);
  p->WriteIndex = p->ReadIndex = 0;
  KeReleaseSpinLock(&p->Lock, irql);
}

ULONG SendBytes(SerialPorts* ports, SerialPortRecord* record, ULONG count) {
  ULONG sent = 0;
  while (sent < count) {
    ByteAccess a{ports, record->port, record->data[sent], FALSE};
    Synch(ports, PutByteSynch, &a);
    for (ULONG waited = 0; !a.done && waited < kTransmitWaitUs; waited += kTransmitPauseUs) {
      TarnCardPause(kTransmitPauseUs);
      Synch(ports, PutByteSynch, &a);
    }
    if (!a.done) break;
    ++sent;
  }
  return sent;
}

NTSTATUS Receive(SERIAL_PORT* p, PIRP irp, SerialPortRecord* record, ULONG wanted) {
  KIRQL irql;
  KeAcquireSpinLock(&p->Lock, &irql);
  if (wanted > p->RingSize) wanted = p->RingSize;
  ULONG copied = 0;
  while (copied < wanted && p->ReadIndex != p->WriteIndex) {
    record->data[copied++] = p->Ring[p->ReadIndex];
    p->ReadIndex = p->ReadIndex + 1 >= p->RingSize ? 0 : p->ReadIndex + 1;
  }
  if (p->ReadIndex == p->WriteIndex) p->ReadIndex = p->WriteIndex = 0;
  if (copied < wanted && record->timeout_ms != 0 && !p->PendingReceive) {
    p->Received = copied;
    p->Wanted = wanted;
    p->Timeout = record->timeout_ms;
    p->PendingRecord = record;
    p->PendingReceive = irp;
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = p;
    IoSetCancelRoutine(irp, ReceiveCancel);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
      // Cancelled before the routine was in place: it ends here.
      p->PendingReceive = nullptr;
      p->PendingRecord = nullptr;
      p->Received = 0;
      KeReleaseSpinLock(&p->Lock, irql);
      Complete(irp, STATUS_CANCELLED, 0);
      return STATUS_PENDING;
    }
    p->TimerArmed = 1;
    p->WriteIndex = p->ReadIndex = 0;
    KeSetTimer(&p->ReceiveTimer, RelativeMs(p->Timeout + 3), &p->ReceiveTimerDpc);
    KeReleaseSpinLock(&p->Lock, irql);
    return STATUS_PENDING;
  }
  record->count = copied;
  record->flags = p->PendingReceive ? ULONG(SERIAL_WAIT) : 0u;
  KeReleaseSpinLock(&p->Lock, irql);
  Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
  return STATUS_SUCCESS;
}

NTSTATUS Wait(SERIAL_PORT* p, PIRP irp, SerialPortRecord* record) {
  KIRQL irql;
  if (record->timeout_ms == 0) {
    KeAcquireSpinLock(&p->Lock, &irql);
    record->count = Available(p);
    KeReleaseSpinLock(&p->Lock, irql);
    Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
    return STATUS_SUCCESS;
  }
  KeAcquireSpinLock(&p->Lock, &irql);
  if (p->PendingWait || __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
    KeReleaseSpinLock(&p->Lock, irql);
    record->flags = SERIAL_PURGE_FIRST;
    Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
    return STATUS_SUCCESS;
  }
  record->count = p->RingSize;
  irp->Tail.Overlay.DriverContext[0] = p;
  IoMarkIrpPending(irp);
  p->PendingWait = irp;
  IoSetCancelRoutine(irp, WaitCancel);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    // Cancelled while being queued, and the cancel routine will not run.
    p->PendingWait = nullptr;
    KeReleaseSpinLock(&p->Lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  KeSetTimer(&p->WaitTimer, RelativeMs(ULONG(record->timeout_ms) + 3), &p->WaitTimerDpc);
  KeReleaseSpinLock(&p->Lock, irql);
  return STATUS_PENDING;
}

}  // namespace

void InitSerialPorts(SerialPorts* ports) {
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) {
    SERIAL_PORT* p = &ports->port[i];
    KSPIN_LOCK lock = p->Lock;  // initialised (and named) with the extension
    memset(p, 0, sizeof *p);
    p->Lock = lock;
    p->Owner = ports;
    p->Id = i;
    p->RingSize = SERIAL_RING_BYTES;
    KeInitializeTimerEx(&p->ReceiveTimer, SynchronizationTimer);
    KeInitializeDpc(&p->ReceiveTimerDpc, ReceiveTimeoutDpc, p);
    KeInitializeTimerEx(&p->WaitTimer, SynchronizationTimer);
    KeInitializeDpc(&p->WaitTimerDpc, WaitTimeoutDpc, p);
  }
  KeInitializeDpc(ports->dpc, DrainDpc, ports);
}

void ShutdownSerialPorts(SerialPorts* ports) {
  if (!ports->port || !ports->dpc) return;  // never set up
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) {
    SERIAL_PORT* p = &ports->port[i];
    PIRP receive = nullptr, wait = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&p->Lock, &irql);
    receive = EndReceive(p, TRUE);
    if (p->PendingWait && IoSetCancelRoutine(p->PendingWait, nullptr)) {
      wait = p->PendingWait;
      p->PendingWait = nullptr;
    }
    KeCancelTimer(&p->WaitTimer);
    KeReleaseSpinLock(&p->Lock, irql);
    KeRemoveQueueDpc(&p->ReceiveTimerDpc);
    KeRemoveQueueDpc(&p->WaitTimerDpc);
    if (receive) Complete(receive, STATUS_SUCCESS, sizeof(SerialPortRecord));
    if (wait) Complete(wait, STATUS_CANCELLED, 0);
  }
  KeRemoveQueueDpc(ports->dpc);
}

NTSTATUS SerialPortIo(SerialPorts* ports, PIRP irp, ULONG inputLength, ULONG outputLength) {
  SerialPortRecord* record = RecordOf(irp);
  if (inputLength < sizeof(SerialPortRecord) || outputLength < sizeof(SerialPortRecord) || !record ||
      record->port >= SERIAL_PORT_COUNT) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  SERIAL_PORT* p = &ports->port[record->port];
  const ULONG flags = record->flags;
  // The record's data field holds 64 bytes.
  const ULONG count = record->count > SERIAL_DATA_BYTES ? SERIAL_DATA_BYTES : record->count;
  if ((flags & SERIAL_PURGE_FIRST) && (flags & (SERIAL_SEND | SERIAL_RECEIVE | SERIAL_WAIT))) ClearRing(p);
  if (flags & SERIAL_SEND) {
    record->count = SendBytes(ports, record, count);
    Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
    return STATUS_SUCCESS;
  }
  if (flags & SERIAL_RECEIVE) return Receive(p, irp, record, count);
  if (!(flags & SERIAL_NOTHING) && (flags & SERIAL_WAIT)) return Wait(p, irp, record);
  Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
  return STATUS_SUCCESS;
}

void SerialPortsDrain(SerialPorts* ports) {
  for (;;) {
    ByteAccess a{ports, 0, 0, FALSE};
    Synch(ports, GetByteSynch, &a);
    if (!a.done) return;
    if (a.port >= SERIAL_PORT_COUNT) continue;
    SERIAL_PORT* p = &ports->port[a.port];
    PIRP done = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&p->Lock, &irql);
    KeCancelTimer(&p->ReceiveTimer);
    p->TimerArmed = 0;
    if (p->PendingReceive) {
      if (p->Received < p->Wanted)
        static_cast<SerialPortRecord*>(p->PendingRecord)->data[p->Received++] = a.byte;
      done = EndReceive(p, FALSE);
      if (!done) {
        p->TimerArmed = 1;
        KeSetTimer(&p->ReceiveTimer, RelativeMs(p->Timeout + 3), &p->ReceiveTimerDpc);
      }
    } else {
      p->Ring[p->WriteIndex] = a.byte;
      p->WriteIndex = p->WriteIndex + 1 >= p->RingSize ? 0 : p->WriteIndex + 1;
      // A full ring keeps the newest bytes: the oldest one goes.
      if (p->WriteIndex == p->ReadIndex)
        p->ReadIndex = p->ReadIndex + 1 >= p->RingSize ? 0 : p->ReadIndex + 1;
    }
    KeReleaseSpinLock(&p->Lock, irql);
    if (done) Complete(done, STATUS_SUCCESS, sizeof(SerialPortRecord));
  }
}

void EndSerialReceivesOf(SerialPorts* ports, PFILE_OBJECT file) {
  if (!ports->port) return;
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) {
    SERIAL_PORT* p = &ports->port[i];
    PIRP done = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&p->Lock, &irql);
    if (p->PendingReceive && IoGetCurrentIrpStackLocation(p->PendingReceive)->FileObject == file)
      done = EndReceive(p, TRUE);
    KeReleaseSpinLock(&p->Lock, irql);
    if (done) Complete(done, STATUS_SUCCESS, sizeof(SerialPortRecord));
  }
}

void SerialPortsQueueDrain(SerialPorts* ports) { KeInsertQueueDpc(ports->dpc, nullptr, nullptr); }

BOOLEAN SetSerialRingSize(SerialPorts* ports, ULONG size) {
  if (size == 0 || size > SERIAL_RING_BYTES) return FALSE;
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) {
    SERIAL_PORT* p = &ports->port[i];
    KIRQL irql;
    KeAcquireSpinLock(&p->Lock, &irql);
    p->RingSize = size;
    p->WriteIndex = p->ReadIndex = 0;
    KeReleaseSpinLock(&p->Lock, irql);
  }
  return TRUE;
}

ULONG GetSerialRingSize(SerialPorts* ports) { return ports->port[0].RingSize; }

BOOLEAN PurgeSerialPort(SerialPorts* ports, ULONG id) {
  if (id >= SERIAL_PORT_COUNT) return FALSE;
  ClearRing(&ports->port[id]);
  return TRUE;
}
