// Open, cleanup and close: the processes that hold the card open, the
// register views a process gets at its first open, and the stop of all card
// activity when the last file object of the card goes.
//
// Each file object remembers the process entry it was counted in, so a
// handle closed from another process (inherited or duplicated) lowers the
// count of the process that opened it, never some other entry.
#include <cstring>

#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

ULONG64 CurrentProcess() { return ULONG64(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }

void LockOpens(PDEVICE_EXTENSION ext) {
  KeWaitForSingleObject(&ext->OpenMutex, Executive, KernelMode, FALSE, nullptr);
}
void UnlockOpens(PDEVICE_EXTENSION ext) { KeReleaseMutex(&ext->OpenMutex, FALSE); }

PTARN_FILE_CONTEXT ContextOf(PIO_STACK_LOCATION stack) {
  if (!stack->FileObject) return nullptr;
  auto* ctx = static_cast<PTARN_FILE_CONTEXT>(stack->FileObject->FsContext);
  return ctx && ctx->Magic == TARN_FILE_MAGIC ? ctx : nullptr;
}

// Everything a process started on the card stops when no process holds it.
void StopCardActivity(PDEVICE_EXTENSION ext) {
  ReleaseSystemBufferOwners(ext, TARN_NO_PROCESS);
  if (!ext->Card) return;
  MediaLastClose(ext);
  PTARN_CARD card = ext->Card;
  if (card->ops.SetVideoInputStream && (ext->VideoPropertyWord & 1)) {
    card->ops.SetVideoInputStream(card, 0xFFFFFFFFu, 0, 2);
    if (ext->VideoPropertyWord & (1u << 22)) card->ops.SetVideoInputStream(card, 0xFFFFFFFFu, 0, 3);
  }
}

}  // namespace

NTSTATUS TarnDriverDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* ctx = static_cast<PTARN_FILE_CONTEXT>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(TARN_FILE_CONTEXT), TARN_TAG));
  if (!ctx) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  const ULONG64 pid = CurrentProcess();
  LockOpens(ext);
  ULONG slot = TARN_PROCESS_SLOTS;
  for (ULONG i = 0; i < TARN_PROCESS_SLOTS; ++i)
    if (ext->Processes[i].ProcessId == pid) slot = i;
  if (slot < TARN_PROCESS_SLOTS) {
    ext->Processes[slot].OpenCount++;
  } else {
    for (ULONG i = 0; i < TARN_PROCESS_SLOTS && slot == TARN_PROCESS_SLOTS; ++i)
      if (ext->Processes[i].ProcessId == TARN_NO_PROCESS) slot = i;
    if (slot == TARN_PROCESS_SLOTS) {
      UnlockOpens(ext);
      ExFreePoolWithTag(ctx, TARN_TAG);
      return CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
    }
    ATTACHED_PROCESS& entry = ext->Processes[slot];
    entry.ProcessId = pid;
    entry.OpenCount = 1;
    memset(entry.UserAddress, 0, sizeof entry.UserAddress);
    // Register views (read-only) of BARs 0 and 1 for the process.
    for (ULONG bar = 0; bar < 2 && bar < ext->BarCount; ++bar) {
      if (!ext->Bars[bar].System) continue;
      PVOID view = nullptr;
      if (NT_SUCCESS(
              MapPhysicalMemoryToUser(ext->Bars[bar].Physical, ext->Bars[bar].UserLength, &view, true)))
        entry.UserAddress[bar] = ULONG64(reinterpret_cast<ULONG_PTR>(view));
    }
    ext->OpenCount++;
  }
  ext->OpenFiles++;
  UnlockOpens(ext);
  ctx->Magic = TARN_FILE_MAGIC;
  ctx->ProcessSlot = slot;
  ctx->ProcessId = pid;
  ctx->CleanedUp = FALSE;
  if (stack->FileObject) stack->FileObject->FsContext = ctx;
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

namespace {

// The last handle of a file object is gone (in the closing process's context).
void CleanupFile(PDEVICE_EXTENSION ext, PIO_STACK_LOCATION stack) {
  PTARN_FILE_CONTEXT ctx = ContextOf(stack);
  if (!ctx || ctx->CleanedUp) return;
  ctx->CleanedUp = TRUE;
  MediaCleanup(ext, stack->FileObject);
  bool lastOfCard = false;
  LockOpens(ext);
  ATTACHED_PROCESS& entry = ext->Processes[ctx->ProcessSlot];
  if (entry.ProcessId == ctx->ProcessId && entry.OpenCount > 0 && --entry.OpenCount == 0) {
    // The views live in the opening process: they are removed when that
    // process closes its last file; a close from elsewhere leaves them to
    // the process's own end.
    if (CurrentProcess() == entry.ProcessId) {
      for (ULONG64& address : entry.UserAddress) {
        if (address) UnmapUserView(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)));
        address = 0;
      }
      ReleaseSystemBufferOwners(ext, entry.ProcessId);
    }
    memset(entry.UserAddress, 0, sizeof entry.UserAddress);
    entry.ProcessId = TARN_NO_PROCESS;
    if (ext->OpenCount > 0) ext->OpenCount--;
    lastOfCard = ext->OpenCount == 0;
  }
  UnlockOpens(ext);
  if (lastOfCard) StopCardActivity(ext);
}

}  // namespace

NTSTATUS TarnDriverDispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  CleanupFile(ExtensionOf(device), IoGetCurrentIrpStackLocation(irp));
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS TarnDriverDispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PTARN_FILE_CONTEXT ctx = ContextOf(stack);
  if (!ctx) return CompleteIrp(irp, STATUS_SUCCESS, 0);
  CleanupFile(ext, stack);  // a close that came without a cleanup first
  stack->FileObject->FsContext = nullptr;
  ctx->Magic = 0;
  ExFreePoolWithTag(ctx, TARN_TAG);
  LockOpens(ext);
  if (ext->OpenFiles > 0) ext->OpenFiles--;
  UnlockOpens(ext);
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}
