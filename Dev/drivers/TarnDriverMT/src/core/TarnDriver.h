// The driver core's routines: entry and dispatch, PnP and power, card start
// and stop, open and close, the control dispatcher, interrupt, DPC and sync
// waits, the DMA queue, registry settings and system buffers. The media paths
// use the services at the end.
#pragma once

#include <wdm.h>

#include "CardServices.h"
#include "DeviceExtension.h"

// DriverEntry of the driver library (and of tests that load the driver directly).
NTSTATUS TarnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// --- Entry and the family's own dispatch routines (the skeleton has the rest)
DRIVER_DISPATCH TarnDriverDispatchCreate;
DRIVER_DISPATCH TarnDriverDispatchCleanup;
DRIVER_DISPATCH TarnDriverDispatchClose;
DRIVER_DISPATCH TarnDriverDispatchRead;
DRIVER_DISPATCH TarnDriverDispatchWrite;
DRIVER_DISPATCH TarnDriverDispatchDeviceControl;

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  return CardCompleteIrp(irp, status, information);
}

// The service key given to DriverEntry (zero-terminated), and the card
// numbers in use (bit n: card number n).
const UNICODE_STRING* ServiceKeyPath();
LONG CardCounter();

// --- Card start and stop
void InitDeviceExtension(PDEVICE_EXTENSION ext);
NTSTATUS TarnDriverStartDevice(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                               PCM_PARTIAL_RESOURCE_LIST translated);
// The start proper; TarnDriverStartDevice stops the card again when it fails.
NTSTATUS TarnDriverStartCard(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                             PCM_PARTIAL_RESOURCE_LIST translated);
NTSTATUS TarnDriverInitDevice(PDEVICE_EXTENSION ext);
void TarnDriverStopDevice(PDEVICE_OBJECT device);
NTSTATUS AccessPciConfigSpace(PDEVICE_OBJECT device, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length);
// The firmware image of a card code, read whole (its true length); null when
// the card code has no design or the file cannot be read. Free with ExFreePoolWithTag.
PUCHAR ReadFirmwareFile(PCWSTR fileName, PULONG length);
NTSTATUS FormatFileName(PWSTR buffer, SIZE_T bytes, PCWSTR format, ...);
// The firmware file name of a card code (registry choice or default); false
// for a card code of neither design.
bool FirmwareFileName(ULONG cardCode, bool haveValue, ULONG value, PWSTR buffer, SIZE_T bytes);

// --- Interrupt, DPC, sync waits
KSERVICE_ROUTINE TarnDriverIsr;
IO_DPC_ROUTINE TarnDriverDpcForIsr;
NTSTATUS WaitVideoSync(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);

// --- DMA
NTSTATUS SetupDmaAdapters(PDEVICE_EXTENSION ext);
void ReleaseDmaAdapters(PDEVICE_EXTENSION ext);
// DPC side of the queue: account a finished part (true when a request ended)
// and start the next queued request.
// `aborted`: the card ended the running part on an abort; the request fails.
bool CompleteDmaRequest(PDEVICE_EXTENSION ext, bool aborted);
void StartNextDmaRequest(PDEVICE_EXTENSION ext);
// At card stop: every queued and current request with an IRP ends as cancelled.
void AbortDmaRequests(PDEVICE_EXTENSION ext);

// --- System buffers
NTSTATUS AllocateSystemBuffers(PDEVICE_EXTENSION ext);
void FreeSystemBuffers(PDEVICE_EXTENSION ext);
NTSTATUS MapSystemBufferIoctl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS UnmapSystemBufferIoctl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
void ReleaseSystemBufferOwners(PDEVICE_EXTENSION ext, ULONG64 processId);
// A view of physical memory in the current process (read-only for register windows).
NTSTATUS MapPhysicalMemoryToUser(ULONG64 physical, ULONG length, PVOID* userAddress, bool readOnly);
NTSTATUS UnmapUserView(PVOID userAddress);

// --- Registry settings (service key)
void ReadReferenceSettings(PDEVICE_EXTENSION ext);
void WriteReferenceSettings(PDEVICE_EXTENSION ext);
void ReadDefaultVideoMode(PDEVICE_EXTENSION ext);
void ReadBypassRelaySettings(PDEVICE_EXTENSION ext);
void ReadAnalogMonitorSettings(PDEVICE_EXTENSION ext);
void InstallAnalogStore(PDEVICE_EXTENSION ext);

// The request gate: dispatch routines enter it (false: the card is not
// running); a stop closes it and waits until no request is inside.
bool EnterCardGate(PDEVICE_EXTENSION ext);
void LeaveCardGate(PDEVICE_EXTENSION ext);
void CloseCardGate(PDEVICE_EXTENSION ext);
void OpenCardGate(PDEVICE_EXTENSION ext);
// The dispatcher's length rule of a control code (false: not a code of this driver).
bool ControlCodeLengths(ULONG code, PULONG in, PULONG out, NTSTATUS* tooShort);

// ============================================================================
// Services for the media paths.

// Validates a buffered request whose record is `inBytes` in and `outBytes`
// out: the input must hold the record it reads and the output the record it
// answers (0: nothing read / nothing answered). On failure the IRP is
// completed with STATUS_INVALID_PARAMETER and Information 0.
NTSTATUS ValidateIOCTLParameters(PDEVICE_EXTENSION ext, PIRP irp, ULONG inBytes, ULONG outBytes,
                                 PVOID* systemBuffer);

// Runs `routine(context)` under the card's interrupt lock; runs it directly
// when no interrupt is connected.
BOOLEAN RunSynchronized(PDEVICE_EXTENSION ext, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
// Field counter of a channel (0: output channel 0; 2, 3: that input), read
// under the interrupt lock; 0 for a channel without a fifo.
ULONG ReadFieldCount(PDEVICE_EXTENSION ext, ULONG channel);
// Drops the pending interrupt bits of an input channel (2 or 3).
void TakeInputSyncBits(PDEVICE_EXTENSION ext, ULONG channel);

// Pended waits of the audio lists: the cancel routines and the completion
// helpers. A completer takes an IRP off a wait list (under the list's lock)
// only when it gets the IRP's cancel routine back; an IRP whose cancel
// routine is already running stays on the list for that routine.
//   KeAcquireSpinLock(&ext->AudioInputWaitLock, &irql);
//   PIRP irp = TakeCompletableIrp(&ext->AudioInputWaits);
//   KeReleaseSpinLock(&ext->AudioInputWaitLock, irql);
//   if (irp) CompleteIrp(irp, STATUS_SUCCESS, 8);
// Queue under the same lock: set the cancel routine, then, when the IRP is
// already cancelled and the routine comes back, complete it as cancelled
// instead of queueing it.
DRIVER_CANCEL CancelAudioOutputWait;
DRIVER_CANCEL CancelAudioInputWait;
bool TakeIrpForCompletion(PIRP irp);  // takes the cancel routine back; false when a cancel got it
PIRP TakeCompletableIrp(PLIST_ENTRY head);
// Lets a cancel routine that is under way (it releases the cancel lock
// first) pass before the IRP is completed by its owner.
void WaitForCancelRoutine();

// DMA queue. `request` is a template: an IRP-less request of the driver
// itself gets the template's completion event, Context and Mdl. DMA lock held
// by the caller. STATUS_INVALID_BLOCK_LENGTH when the pool is empty.
NTSTATUS QueueDmaRequest(PDEVICE_EXTENSION ext, PIRP irp, const DMA_REQUEST* request);

// Registry: a REG_DWORD of exactly 4 bytes under the service key.
NTSTATUS ReadServiceDword(PCWSTR valueName, PULONG value);
NTSTATUS WriteServiceDword(PCWSTR valueName, ULONG value);
ULONG ReadSourceTiming(PDEVICE_EXTENSION ext, ULONG source);
void WriteAnalogMonitorSettings(PDEVICE_EXTENSION ext);

// System buffer i (0-9): its system address and length (null / 0 when absent).
PVOID SystemBufferAddress(PDEVICE_EXTENSION ext, ULONG index, PULONG length);

// Pool tag of the driver.
constexpr ULONG TARN_TAG = TARN_POOL_TAG;
