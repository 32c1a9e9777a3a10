// The RS-422 ports: the request's own checks and order, the send, and the
// serial receive DPC that empties the card into the ports. The rings, the
// pended receives and waits with their time-outs and cancels are the ports'
// (CardSerialPorts.h).
#include "QuillDriver.h"

namespace {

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

}  // namespace

void InitSerialPorts(PQUILL_EXTENSION ext) {
  for (ULONG i = 0; i < QUILL_SERIAL_PORTS; ++i) {
    CardSerialPort& p = ext->ports[i];
    KeInitializeSpinLock(&p.lock);
    CardSerialPortInit(&p, i);
    p.traceTimeouts = true;
  }
  KeInitializeDpc(&ext->serialDpc, SaveSerialRXData, ext);
  ext->serialReady = true;
}

void StopSerialPorts(PQUILL_EXTENSION ext) {
  if (!ext->serialReady) return;
  const bool gone = ext->pnpState == PNP_SURPRISE_REMOVED;
  for (CardSerialPort& p : ext->ports) CardSerialPortStop(&p, gone);
  // A time-out DPC already under way finds its port empty.
  KeFlushQueuedDpcs();
  ext->serialReady = false;
}

NTSTATUS SerialIoRequest(PQUILL_EXTENSION ext, PIRP irp, ULONG in, ULONG out) {
  if (in != sizeof(SerialPortRecord) || out != sizeof(SerialPortRecord))
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  auto* r = static_cast<SerialPortRecord*>(irp->AssociatedIrp.SystemBuffer);
  // Four ports, and never more than the record's 64 data bytes.
  if (r->port >= QUILL_SERIAL_PORTS || r->count > SERIAL_DATA_BYTES)
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  CardSerialPort& p = ext->ports[r->port];
  const ULONG flags = r->flags;
  if (flags & SERIAL_SEND) {
    if (flags & SERIAL_PURGE_FIRST) CardSerialPurge(&p);
    SerialPortSendBytes(ext, r);
    return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
  }
  if (flags & SERIAL_RECEIVE) {
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    bool pending = p.pendingReceive != nullptr;
    KeReleaseSpinLock(&p.lock, irql);
    // Another receive is pended on the port: this one is answered at once,
    // with nothing taken from the ring.
    if (pending) {
      r->flags = SERIAL_WAIT;
      r->count = 0;
      return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
    }
    if (flags & SERIAL_PURGE_FIRST) CardSerialPurge(&p);
    return CardSerialReceive(&p, irp, r->count);
  }
  if (flags & SERIAL_NOTHING) return QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof *r);
  if (flags & SERIAL_WAIT) {
    if (flags & SERIAL_PURGE_FIRST) CardSerialPurge(&p);
    return CardSerialWait(&p, irp);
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
    CardSerialByteArrived(&ext->ports[s.port & 3], s.byte);
  }
}
