// The RS-422 requests and the serial receive interrupt.
#include "MediaInternal.h"

// Hands serial requests to the port code and defers the receive interrupt to a DPC. SerialStart
// builds the port state from pointers into the extension before initialising the ports, so the
// extension must outlive them; SerialStop shuts them down.
NTSTATUS MediaSerialIo(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  SerialPorts* ports = SerialPortsOf(ext);
  return SerialPortIo(ports, irp, stack->Parameters.DeviceIoControl.InputBufferLength,
                      stack->Parameters.DeviceIoControl.OutputBufferLength);
}

void MediaSerialInterrupt(PDEVICE_EXTENSION ext) { KeInsertQueueDpc(&ext->SerialDpc, nullptr, nullptr); }

void SerialStart(PDEVICE_EXTENSION ext) {
  ext->Media.Serial = SerialPorts{&ext->Card, &ext->Interrupt, ext->SerialPorts, &ext->SerialDpc, &ext->Stopping};
  SerialPorts* ports = SerialPortsOf(ext);
  InitSerialPorts(ports);
}

void SerialStop(PDEVICE_EXTENSION ext) {
  SerialPorts* ports = SerialPortsOf(ext);
  // The flag tells the shutdown whether the device was surprise-removed.
  ShutdownSerialPorts(ports, ext->PnpState == PNP_SURPRISE_REMOVED);
}
