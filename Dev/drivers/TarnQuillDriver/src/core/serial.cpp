// The RS-422 ports: per port a receive ring, at most one pended receive and
// one pended wait, their time-outs, and the serial receive DPC that empties
// the card into the rings or into a pended receive.
//
// A pended wait ends by its timer or by cancel, exactly once: whoever takes
// its cancel routine back (the timer DPC) or finds it in its port's slot (the
// cancel routine) completes it.
#include <cstring>

#include "QuillDriver.h"

namespace {

constexpr ULONG kTimerSlackMs = 3;
// Between two bytes the transmitter is busy for one character time (about
// 0.3 ms at 38400 baud); a send waits at most this long for it per byte.
constexpr ULONG kTransmitWaitUs = 2000;
constexpr ULONG kTransmitPollUs = 50;

struct SerialByte {
  PQUILL_EXTENSION ext;
  ULONG port;
  UCHAR byte;
  bool done;
};
BOOLEAN PutByteLocked(PVOID context) {
  auto* s = static_cast<SerialByte*>(context);
  s->done = QcSerialPut(s->ext->card, s->port, s->byte);
  return TRUE;
}
BOOLEAN GetByteLocked(PVOID context) {
  auto* s = static_cast<SerialByte*>(context);
  PQUILL_EXTENSION ext = s->ext;
  if (ext->serialHead != ext->serialTail) {
    USHORT entry = ext->serialTaken[ext->serialTail];
    ext->serialTail = (ext->serialTail + 1) % QUILL_SERIAL_TAKEN;
    s->port = entry >> 8;
    s->byte = UCHAR(entry);
    s->done = true;
    return TRUE;
  }
  s->done = QcSerialGet(ext->card, &s->port, &s->byte);
  return TRUE;
}

ULONG Available(const SerialPortState& p) {
  return p.writePos >= p.readPos ? p.writePos - p.readPos : p.writePos + p.ringSize - p.readPos;
}

void SetTimer(KTIMER* timer, KDPC* dpc, ULONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -LONGLONG(ms) * 10000;
  KeSetTimer(timer, due, dpc);
}

SerialPortRecord* RecordOf(PIRP irp) {
  return static_cast<SerialPortRecord*>(irp->AssociatedIrp.SystemBuffer);
}

// Sends the record's bytes (at most its 64) one at a time.
void SerialPortSendBytes(PQUILL_EXTENSION ext, SerialPortRecord* r) {
  ULONG count = r->count < SERIAL_DATA_BYTES ? r->count : SERIAL_DATA_BYTES;
  ULONG sent = 0;
  for (; sent < count; ++sent) {
    SerialByte s{ext, r->port, r->data[sent], false};
    ULONG waited = 0;
    for (;;) {
      QuillSynchronize(ext, PutByteLocked, &s);
      if (s.done || waited >= kTransmitWaitUs) break;
      KeStallExecutionProcessor(kTransmitPollUs);
      waited += kTransmitPollUs;
    }
    if (!s.done) break;
  }
  r->count = sent;
}

// The pended receive is finished: its record gets the bytes placed so far.
// A receive whose cancel routine has already been taken stays for that
// routine, which completes it as cancelled.
PIRP ClearPendingReceive(SerialPortState& p) {
  PIRP irp = p.rxIrp;
  if (!irp || !IoSetCancelRoutine(irp, nullptr)) return nullptr;
  KeCancelTimer(&p.rxTimer);
  p.rxRecord->count = p.placed;
  p.placed = 0;
  p.rxRecord = nullptr;
  p.rxIrp = nullptr;
  p.armed = 0;
  return irp;
}

void CancelPendingRXRequest(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<SerialPortState*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  p->armed = 0;
  ULONG placed = p->placed;
  PIRP irp = ClearPendingReceive(*p);
  KeReleaseSpinLock(&p->lock, irql);
  if (irp) {
    DbgPrint("[%s] The Read Request has been timed out Current Read Length %d %I64X \n",
             "CancelPendingRXRequest", placed, ULONGLONG(uintptr_t(irp)));
    QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
  }
}

void WaitTimeout(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<SerialPortState*>(context);
  DbgPrint("<-RS422 Wait Timeout->\n");
  PIRP done = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  if (PIRP irp = p->waitIrp) {
    // Ours only when the cancel routine can be taken back; else the cancel
    // routine is on its way and completes it.
    if (IoSetCancelRoutine(irp, nullptr)) {
      SerialPortRecord* r = RecordOf(irp);
      r->flags = SERIAL_NOTHING;
      r->count = Available(*p);
      p->waitIrp = nullptr;
      done = irp;
    }
  }
  KeReleaseSpinLock(&p->lock, irql);
  if (done) QuillCompleteIrp(done, STATUS_SUCCESS, sizeof(SerialPortRecord));
}

void WaitCancel(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PQUILL_EXTENSION ext = QuillExt(device);
  SerialPortState* p = static_cast<SerialPortState*>(irp->Tail.Overlay.DriverContext[0]);
  bool mine = false;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  if (p->waitIrp == irp) {
    RecordOf(irp)->count = Available(*p);
    p->waitIrp = nullptr;
    mine = true;
  }
  KeReleaseSpinLock(&p->lock, irql);
  (void)ext;
  // Not in the slot: it was refused before it pended, and that path completes it.
  if (mine) QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
}

// A pended receive that is cancelled ends at once, with nothing reported.
void ReceiveCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* p = static_cast<SerialPortState*>(irp->Tail.Overlay.DriverContext[0]);
  bool mine = false;
  KIRQL irql;
  KeAcquireSpinLock(&p->lock, &irql);
  if (p->rxIrp == irp) {
    KeCancelTimer(&p->rxTimer);
    p->placed = 0;
    p->rxRecord = nullptr;
    p->rxIrp = nullptr;
    p->armed = 0;
    mine = true;
  }
  KeReleaseSpinLock(&p->lock, irql);
  if (mine) QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
}

void PurgeSerialPort(SerialPortState& p) {
  KIRQL irql;
  KeAcquireSpinLock(&p.lock, &irql);
  p.readPos = p.writePos = 0;
  KeReleaseSpinLock(&p.lock, irql);
}

NTSTATUS ReceiveBytes(SerialPortState& p, PIRP irp) {
  SerialPortRecord* r = RecordOf(irp);
  ULONG wanted = r->count < SERIAL_DATA_BYTES ? r->count : SERIAL_DATA_BYTES;
  KIRQL irql;
  KeAcquireSpinLock(&p.lock, &irql);
  ULONG copied = 0;
  while (copied < wanted && p.readPos != p.writePos) {
    r->data[copied++] = p.ring[p.readPos];
    p.readPos = (p.readPos + 1) % p.ringSize;
  }
  if (p.readPos == p.writePos) p.readPos = p.writePos = 0;
  if (copied < wanted && r->timeout_ms && !p.rxIrp) {
    p.rxRecord = r;
    r->count = wanted;
    p.rxIrp = irp;
    p.placed = copied;
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = &p;
    IoSetCancelRoutine(irp, ReceiveCancel);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
      // Cancelled before the routine was in place: it ends here.
      p.rxRecord = nullptr;
      p.rxIrp = nullptr;
      p.placed = 0;
      KeReleaseSpinLock(&p.lock, irql);
      QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
      return STATUS_PENDING;
    }
    p.armed = 1;
    SetTimer(&p.rxTimer, &p.rxDpc, r->timeout_ms + kTimerSlackMs);
    KeReleaseSpinLock(&p.lock, irql);
    return STATUS_PENDING;
  }
  r->count = copied;
  r->flags = p.rxIrp ? ULONG(SERIAL_WAIT) : 0u;
  KeReleaseSpinLock(&p.lock, irql);
  return STATUS_SUCCESS;
}

}  // namespace

void InitSerialPorts(PQUILL_EXTENSION ext) {
  for (ULONG i = 0; i < QUILL_SERIAL_PORTS; ++i) {
    SerialPortState& p = ext->ports[i];
    memset(&p, 0, sizeof p);
    p.ringSize = QUILL_SERIAL_RING;
    p.ext = ext;
    p.id = i;
    KeInitializeSpinLock(&p.lock);
    KeInitializeTimerEx(&p.rxTimer, SynchronizationTimer);
    KeInitializeDpc(&p.rxDpc, CancelPendingRXRequest, &p);
    KeInitializeTimerEx(&p.waitTimer, SynchronizationTimer);
    KeInitializeDpc(&p.waitDpc, WaitTimeout, &p);
  }
  KeInitializeDpc(&ext->serialDpc, SaveSerialRXData, ext);
}

void StopSerialPorts(PQUILL_EXTENSION ext) {
  for (SerialPortState& p : ext->ports) {
    if (!p.ext) continue;
    KeCancelTimer(&p.rxTimer);
    KeCancelTimer(&p.waitTimer);
  }
  KeFlushQueuedDpcs();
  for (SerialPortState& p : ext->ports) {
    if (!p.ext) continue;
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    PIRP receive = ClearPendingReceive(p);
    PIRP wait = p.waitIrp && IoSetCancelRoutine(p.waitIrp, nullptr) ? p.waitIrp : nullptr;
    p.waitIrp = nullptr;
    KeReleaseSpinLock(&p.lock, irql);
    if (receive) QuillCompleteIrp(receive, STATUS_SUCCESS, sizeof(SerialPortRecord));
    if (wait) QuillCompleteIrp(wait, STATUS_CANCELLED, 0);
    p.ext = nullptr;
  }
}

NTSTATUS SerialIoRequest(PQUILL_EXTENSION ext, PIRP irp, ULONG in, ULONG out) {
  if (in != sizeof(SerialPortRecord) || out != sizeof(SerialPortRecord))
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  SerialPortRecord* r = RecordOf(irp);
  // Four ports, and never more than the record's 64 data bytes.
  if (r->port >= QUILL_SERIAL_PORTS || r->count > SERIAL_DATA_BYTES)
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  SerialPortState& p = ext->ports[r->port];
  const ULONG flags = r->flags;
  if (flags & SERIAL_SEND) {
    if (flags & SERIAL_PURGE_FIRST) PurgeSerialPort(p);
    SerialPortSendBytes(ext, r);
    return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
  }
  if (flags & SERIAL_RECEIVE) {
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    bool pending = p.rxIrp != nullptr;
    KeReleaseSpinLock(&p.lock, irql);
    if (pending) {
      r->flags = SERIAL_WAIT;
      r->count = 0;
      return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
    }
    if (flags & SERIAL_PURGE_FIRST) PurgeSerialPort(p);
    NTSTATUS status = ReceiveBytes(p, irp);
    if (status == STATUS_PENDING) return status;
    return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
  }
  if (flags & SERIAL_NOTHING) return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
  if (flags & SERIAL_WAIT) {
    if (flags & SERIAL_PURGE_FIRST) PurgeSerialPort(p);
    if (!r->timeout_ms) {
      KIRQL irql;
      KeAcquireSpinLock(&p.lock, &irql);
      r->count = Available(p);
      KeReleaseSpinLock(&p.lock, irql);
      return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
    }
    irp->Tail.Overlay.DriverContext[0] = &p;
    IoSetCancelRoutine(irp, WaitCancel);
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    bool refuse = p.waitIrp != nullptr || __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE);
    if (refuse) {
      KeReleaseSpinLock(&p.lock, irql);
      // Completed here only when the cancel routine is ours again (it looks
      // for the request in the slot, where it never was).
      IoSetCancelRoutine(irp, nullptr);
      r->flags = SERIAL_PURGE_FIRST;
      return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
    }
    IoMarkIrpPending(irp);
    r->count = p.ringSize;
    p.waitIrp = irp;
    SetTimer(&p.waitTimer, &p.waitDpc, r->timeout_ms + kTimerSlackMs);
    KeReleaseSpinLock(&p.lock, irql);
    return STATUS_PENDING;
  }
  // None of the operation flags: nothing to do.
  return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
}

void QuillTakeSerialBytes(PQUILL_EXTENSION ext) {
  for (;;) {
    ULONG next = (ext->serialHead + 1) % QUILL_SERIAL_TAKEN;
    if (next == ext->serialTail) return;  // full: the rest waits on the card
    ULONG port = 0;
    UCHAR byte = 0;
    if (!QcSerialGet(ext->card, &port, &byte)) return;
    ext->serialTaken[ext->serialHead] = USHORT((port & 3) << 8 | byte);
    ext->serialHead = next;
  }
}

void SaveSerialRXData(PKDPC, PVOID context, PVOID, PVOID) {
  auto* ext = static_cast<PQUILL_EXTENSION>(context);
  if (!ext->card) return;
  for (;;) {
    SerialByte s{ext, 0, 0, false};
    QuillSynchronize(ext, GetByteLocked, &s);
    if (!s.done) break;
    SerialPortState& p = ext->ports[s.port & 3];
    PIRP complete = nullptr;
    KeAcquireSpinLockAtDpcLevel(&p.lock);
    KeCancelTimer(&p.rxTimer);
    p.armed = 0;
    if (p.rxIrp) {
      if (p.placed < p.rxRecord->count && p.placed < SERIAL_DATA_BYTES) p.rxRecord->data[p.placed++] = s.byte;
      if (p.placed >= p.rxRecord->count) {
        complete = ClearPendingReceive(p);
      } else {
        SetTimer(&p.rxTimer, &p.rxDpc, p.rxRecord->timeout_ms + kTimerSlackMs);
        p.armed = 1;
      }
    } else {
      p.ring[p.writePos] = s.byte;
      p.writePos = (p.writePos + 1) % p.ringSize;
      // A full ring keeps the newest bytes: the oldest one goes.
      if (p.writePos == p.readPos) p.readPos = (p.readPos + 1) % p.ringSize;
    }
    KeReleaseSpinLockFromDpcLevel(&p.lock);
    if (complete) QuillCompleteIrp(complete, STATUS_SUCCESS, sizeof(SerialPortRecord));
  }
}
