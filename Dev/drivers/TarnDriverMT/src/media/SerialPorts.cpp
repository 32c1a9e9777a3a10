#include "SerialPorts.h"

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

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The stop sets `stopping`, flushes the DPCs and only then disconnects the
// interrupt: a drain the ISR queues meanwhile must not synchronise with an
// interrupt object that is going away.
void DrainDpc(PKDPC, PVOID context, PVOID, PVOID) {
  SerialPorts* ports = static_cast<SerialPorts*>(context);
  if (ports->stopping && __atomic_load_n(ports->stopping, __ATOMIC_ACQUIRE)) return;
  SerialPortsDrain(ports);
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

}  // namespace

void InitSerialPorts(SerialPorts* ports) {
  // The locks were initialised (and named) with the extension.
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) CardSerialPortInit(&ports->port[i], i);
  KeInitializeDpc(ports->dpc, DrainDpc, ports);
}

void ShutdownSerialPorts(SerialPorts* ports, bool cardGone) {
  if (!ports->port || !ports->dpc) return;  // never set up
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) CardSerialPortStop(&ports->port[i], cardGone);
  KeRemoveQueueDpc(ports->dpc);
}

NTSTATUS SerialPortIo(SerialPorts* ports, PIRP irp, ULONG inputLength, ULONG outputLength) {
  SerialPortRecord* record = static_cast<SerialPortRecord*>(irp->AssociatedIrp.SystemBuffer);
  if (inputLength < sizeof(SerialPortRecord) || outputLength < sizeof(SerialPortRecord) || !record ||
      record->port >= SERIAL_PORT_COUNT) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  SERIAL_PORT* p = &ports->port[record->port];
  const ULONG flags = record->flags;
  // The record's data field holds 64 bytes.
  const ULONG count = record->count > SERIAL_DATA_BYTES ? SERIAL_DATA_BYTES : record->count;
  if ((flags & SERIAL_PURGE_FIRST) && (flags & (SERIAL_SEND | SERIAL_RECEIVE | SERIAL_WAIT)))
    CardSerialPurge(p);
  if (flags & SERIAL_SEND) {
    record->count = SendBytes(ports, record, count);
    Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
    return STATUS_SUCCESS;
  }
  if (flags & SERIAL_RECEIVE) return CardSerialReceive(p, irp, count);
  if (!(flags & SERIAL_NOTHING) && (flags & SERIAL_WAIT)) return CardSerialWait(p, irp);
  Complete(irp, STATUS_SUCCESS, sizeof(SerialPortRecord));
  return STATUS_SUCCESS;
}

void SerialPortsDrain(SerialPorts* ports) {
  for (;;) {
    ByteAccess a{ports, 0, 0, FALSE};
    Synch(ports, GetByteSynch, &a);
    if (!a.done) return;
    if (a.port < SERIAL_PORT_COUNT) CardSerialByteArrived(&ports->port[a.port], a.byte);
  }
}

void EndSerialReceivesOf(SerialPorts* ports, PFILE_OBJECT file) {
  if (!ports->port) return;
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) CardSerialEndReceive(&ports->port[i], file);
}

void SerialPortsQueueDrain(SerialPorts* ports) { KeInsertQueueDpc(ports->dpc, nullptr, nullptr); }

BOOLEAN SetSerialRingSize(SerialPorts* ports, ULONG size) {
  if (size == 0 || size > SERIAL_RING_BYTES) return FALSE;
  for (ULONG i = 0; i < SERIAL_PORT_COUNT; ++i) {
    SERIAL_PORT* p = &ports->port[i];
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    p->ringSize = size;
    p->writeIndex = p->readIndex = 0;
    KeReleaseSpinLock(&p->lock, irql);
  }
  return TRUE;
}

ULONG GetSerialRingSize(SerialPorts* ports) { return ports->port[0].ringSize; }

BOOLEAN PurgeSerialPort(SerialPorts* ports, ULONG id) {
  if (id >= SERIAL_PORT_COUNT) return FALSE;
  CardSerialPurge(&ports->port[id]);
  return TRUE;
}
