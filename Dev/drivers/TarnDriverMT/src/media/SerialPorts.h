// The card's four RS-422 ports: a 128-byte receive ring per port, one pending
// receive and one pending wait per port with their time-outs, the drain of
// the card's receive register into the rings, and IOCTL_CARD_SERIAL_IO.
//
// The card moves one byte at a time through its data register; those
// accesses run under the interrupt lock. Every port field changes under the
// port's lock; the interrupt lock and a port lock are never held together.
#pragma once

#include <wdm.h>

#include "MediaObjects.h"
#include "TarnCard.h"
#include "tarn_ioctl.h"

// Set-up: rings of 128 bytes, timers and DPCs.
void InitSerialPorts(SerialPorts* ports);
// Ends every pending receive and wait (the card is stopping): receives with
// what has arrived (as cancelled when the card has left the bus), waits as
// cancelled.
void ShutdownSerialPorts(SerialPorts* ports, bool cardGone);

// A pending receive of a file that is being cleaned up ends with what has
// arrived rather than at its time-out.
void EndSerialReceivesOf(SerialPorts* ports, PFILE_OBJECT file);

// IOCTL_CARD_SERIAL_IO. Completes or pends the request.
NTSTATUS SerialPortIo(SerialPorts* ports, PIRP irp, ULONG inputLength, ULONG outputLength);

// Empties the card's receive register into the rings or the pending receives
// (dispatch level; the RS-422 interrupt queues it).
void SerialPortsDrain(SerialPorts* ports);
// Queues the drain as a DPC (from the ISR).
void SerialPortsQueueDrain(SerialPorts* ports);

// Card property 31: every port's ring size (1..128, else FALSE).
BOOLEAN SetSerialRingSize(SerialPorts* ports, ULONG size);
ULONG GetSerialRingSize(SerialPorts* ports);
// Card property 32: empties a port's ring (FALSE for an id of 4 or more).
BOOLEAN PurgeSerialPort(SerialPorts* ports, ULONG id);
