// One RS-422 port as both drivers keep it: a receive ring, at most one
// pended receive and one pended wait, their time-outs and their cancels.
//
// A receive ends when its count is complete, when no byte has come for its
// time-out (+3 ms) since the last one, when it is cancelled, or when the
// driver ends it (cleanup, stop) with what has arrived. A wait lasts its
// time-out (+3 ms) whatever arrives, or until it is cancelled, and then
// reports the bytes waiting in the ring.
//
// Each pended request completes exactly once whatever the race: it is in its
// port's slot or owned by whoever took it out. The timer, a byte, the
// cleanup and the stop take it only when they can take its cancel routine
// back; otherwise the cancel routine is on its way, finds it in the slot and
// completes it as cancelled.
//
// Every field changes under the port lock, which is taken alone (the card's
// byte access under the interrupt lock is the driver's, outside it). The
// driver initialises the lock (and may name it for its lock order); the rest
// is set up by CardSerialPortInit.
#pragma once

#include <wdm.h>

struct SerialPortRecord;

constexpr ULONG CARD_SERIAL_RING_BYTES = 128;

struct CardSerialPort {
  ULONG ringSize;  // 1..128, 128 at set-up
  UCHAR ring[CARD_SERIAL_RING_BYTES];
  ULONG writeIndex;
  ULONG readIndex;
  SerialPortRecord* pendingRecord;
  PIRP pendingReceive;
  KTIMER receiveTimer;
  KDPC receiveTimerDpc;
  KSPIN_LOCK lock;
  ULONG received;    // bytes placed in the pended receive's record
  ULONG timerArmed;  // 1 while the receive timer runs
  KTIMER waitTimer;
  KDPC waitTimerDpc;
  PIRP pendingWait;
  ULONG id;
  ULONG wanted;        // bytes the pended receive wants (at most 64)
  ULONG timeoutMs;     // of the pended receive
  bool traceTimeouts;  // trace each receive and wait time-out
};

// Everything but the lock: empty ring of 128 bytes, nothing pended, the
// timers and their DPCs.
void CardSerialPortInit(CardSerialPort* port, ULONG id);

// Bytes waiting in the ring (port lock held).
ULONG CardSerialAvailable(const CardSerialPort* port);

// Empties the ring.
void CardSerialPurge(CardSerialPort* port);

// A receive of `wanted` bytes (at most 64; the record in the IRP's system
// buffer): what the ring holds is copied; a receive short of its count with a
// time-out, while none is pended on the port, pends (STATUS_PENDING).
// Otherwise it completes at once with the bytes copied, flags 8 when another
// receive is pended on the port.
NTSTATUS CardSerialReceive(CardSerialPort* port, PIRP irp, ULONG wanted);

// A wait: with time-out 0 it answers the bytes available at once; else it
// pends for its time-out, unless a wait is already pended on the port or the
// request was cancelled meanwhile (flags 16, answered at once).
NTSTATUS CardSerialWait(CardSerialPort* port, PIRP irp);

// A byte the card received on this port (dispatch level): into the pended
// receive, which it may complete, else into the ring (a full ring keeps the
// newest bytes).
void CardSerialByteArrived(CardSerialPort* port, UCHAR byte);

// Ends the pended receive with what has arrived, when it belongs to `file`
// (any file when null).
void CardSerialEndReceive(CardSerialPort* port, PFILE_OBJECT file);

// The card stops: the pended receive ends with what has arrived, the pended
// wait as cancelled; the timers are stopped. When the card has left the bus
// (`cardGone`) the receive ends as cancelled too: what has arrived is a
// reply cut short by a card that will send no more.
void CardSerialPortStop(CardSerialPort* port, bool cardGone);
