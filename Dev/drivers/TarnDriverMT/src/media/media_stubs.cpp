// Stand-ins for the media paths until they land: requests answer
// STATUS_INVALID_DEVICE_REQUEST, hooks do nothing. Each function goes from
// here once its real one exists in this folder.
#include "MediaRequests.h"

namespace {
// Supplies do-nothing versions of the media entry points so that the rest of the driver can call
// them. The request functions pass their IRP to NotYet, which completes it and returns the same
// status, so the caller must not touch the IRP afterwards. The property functions refuse each id,
// and the start hook reports success. The hooks for fields, interrupts, DMA and power return at
// once, while the audio input thread waits until it is told to stop.
NTSTATUS NotYet(PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  // The status block is filled in first, because the IRP may be gone once it is completed; for the
  // same reason the return below uses the constant and does not read the IRP.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}
}  // namespace

// The extension and the stack location stay unnamed, as nothing but the IRP is needed to refuse a
// request.
NTSTATUS MediaVideoEngine(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaVideoTransport(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaVideoGetBuffer(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaVideoPresentBuffer(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaVideoReleaseBuffer(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaRenderBuffer(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaFrameSettings(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaCardProperty(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaSerialIo(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaGetAudioProperties(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaAudioMode(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaAudioOutputControl(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaAudioCaptureControl(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaFlushIrp(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaWaitAudioOutput(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaGetAudioOutputSpace(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaResetAudioOutput(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaWaitAudioInput(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaResetAudioInput(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaGetAudioInputStatus(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaAudioInputAdvance(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaGetAudioInputData(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaPutAudioOutputData(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaHancBuffer(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaHancInputFifo(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }
NTSTATUS MediaHancOutputFifo(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return NotYet(irp); }

// 0 is the refused answer, which a caller can turn into an invalid parameter status.
ULONG SetCardProperty(PDEVICE_EXTENSION, ULONG, ULONG, ULONG64, ULONG) { return 0; }
// The two output pointers are left unwritten, so a caller must not use them after a 0.
ULONG GetCardProperty(PDEVICE_EXTENSION, ULONG, PULONG, ULONG64*, ULONG) { return 0; }

// Success, so that bringing up the device does not fail for want of media work.
NTSTATUS MediaStart(PDEVICE_EXTENSION) { return STATUS_SUCCESS; }
void MediaStop(PDEVICE_EXTENSION) {}
void MediaLastClose(PDEVICE_EXTENSION) {}
void MediaCleanup(PDEVICE_EXTENSION, PFILE_OBJECT) {}
void MediaPower(PDEVICE_EXTENSION, DEVICE_POWER_STATE) {}
void MediaAudioInputThread(PDEVICE_EXTENSION ext) {
  // The thread sleeps here without a timeout and not alertable, so only AudioThreadStop lets it
  // return. Whoever ends the thread has to signal that object first.
  KeWaitForSingleObject(&ext->AudioThreadStop, Executive, KernelMode, FALSE, nullptr);
}

void MediaSerialInterrupt(PDEVICE_EXTENSION) {}
void MediaInputField(PDEVICE_EXTENSION, PCAPTURE_FIFO, ULONG, ULONG) {}
void MediaOutputField(PDEVICE_EXTENSION, ULONG, ULONG) {}
void MediaAudioOutputInterrupt(PDEVICE_EXTENSION) {}
void MediaAudioInputInterrupt(PDEVICE_EXTENSION) {}

// Returns 0 and leaves the length behind the pointer as it was.
ULONG MediaAdjustAudioOutputLength(PDEVICE_EXTENSION, PULONG, ULONG) { return 0; }
ULONG MediaAdjustAudioInputLength(PDEVICE_EXTENSION, PULONG, ULONG) { return 0; }
void MediaAudioInputDmaPart(PDEVICE_EXTENSION, PDMA_REQUEST) {}
void MediaDmaRequestFinished(PDEVICE_EXTENSION, PDMA_REQUEST) {}
