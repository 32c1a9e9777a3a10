// System buffers (driver frame buffers in common-buffer memory) and the
// physical-memory views through which processes see them and the card's
// register windows.
#include <cstring>

#include "TarnDriver.h"

#ifndef PAGE_READONLY
#define PAGE_READONLY 0x02
#endif

namespace {

constexpr ULONG kFirstMappable = 4;  // buffers 0-3 hold the audio rings
// Buffers 5 to 8 are interchangeable: a map request for one of them is served with the first of
// the four that is free.
constexpr ULONG kFirstAny = 5;
constexpr ULONG kLastAny = 8;

ULONG64 CurrentProcess() { return ULONG64(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }
ULONG64 CurrentThread() { return ULONG64(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())); }

// The wait has no timeout and may block, so callers must run below DISPATCH_LEVEL.
void LockBuffers(PDEVICE_EXTENSION ext) {
  KeWaitForSingleObject(&ext->SystemBufferMutex, Executive, KernelMode, FALSE, nullptr);
}
void UnlockBuffers(PDEVICE_EXTENSION ext) { KeReleaseMutex(&ext->SystemBufferMutex, FALSE); }

// The record is filled after the allocation succeeded, so a failure leaves it as it was. A nonzero
// Length is what later marks the buffer as present.
NTSTATUS AllocateOne(PDEVICE_EXTENSION ext, ULONG index) {
  SYSTEM_BUFFER& b = ext->SystemBuffers[index];
  const ULONG length = ext->SystemBufferSizes[index];
  PDMA_ADAPTER adapter = ext->TransferAdapter;
  if (!adapter || !length) return STATUS_UNSUCCESSFUL;
  PHYSICAL_ADDRESS logical{};
  PVOID memory = adapter->DmaOperations->AllocateCommonBuffer(adapter, length, &logical, FALSE);
  if (!memory) return STATUS_UNSUCCESSFUL;
  b.System = memory;
  b.Logical = logical;
  b.Length = length;
  b.UserAddress = nullptr;
  b.OwnerProcess = b.OwnerThread = TARN_NO_PROCESS;
  return STATUS_SUCCESS;
}

// Views a user address back into the record of the caller's size.
// A 64-bit caller also learns the bytes of the view (0 after an unmap).
void PutUserAddress(PVOID buffer, bool is32, ULONG index, PVOID address, ULONG length) {
  // The 32-bit record holds the low half of the address; UnmapSystemBufferIoctl compares the same
  // half when the address comes back.
  if (is32) {
    auto* r = static_cast<SystemBufferMapRecord32*>(buffer);
    r->index = index;
    r->user_address = ULONG(reinterpret_cast<ULONG_PTR>(address));
  } else {
    auto* r = static_cast<SystemBufferMapRecord64*>(buffer);
    r->index = index;
    r->length = address ? length : 0;
    r->user_address = ULONG64(reinterpret_cast<ULONG_PTR>(address));
  }
}

}  // namespace

// The base of the view is not handed out. UnmapUserView finds it again from the address alone by
// rounding down.
NTSTATUS MapPhysicalMemoryToUser(ULONG64 physical, ULONG length, PVOID* userAddress, bool readOnly) {
  PVOID view = nullptr;
  return CardMapPhysicalToUser(physical, length, readOnly, &view, userAddress);
}

// Rounding to 64 KB turns 0x01A23000 into 0x01A20000. Must run in the process that owns the view,
// since the address means nothing elsewhere.
NTSTATUS UnmapUserView(PVOID userAddress) {
  // The view starts at the allocation granularity below the address.
  return CardUnmapUserView(reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(userAddress) & ~ULONG_PTR(0xFFFF)));
}

NTSTATUS AllocateSystemBuffers(PDEVICE_EXTENSION ext) {
  // These six buffers are required. On a failure the ones already allocated stay in their records,
  // from where FreeSystemBuffers can return them.
  for (ULONG index : {0u, 1u, 2u, 3u, 4u, 9u})
    if (!NT_SUCCESS(AllocateOne(ext, index))) return STATUS_UNSUCCESSFUL;
  // These are optional: the loop ends at the first failure and the call still succeeds. If 7
  // fails, 5 and 6 remain usable and 8 is not tried.
  for (ULONG index = 5; index <= 8; ++index)
    if (!NT_SUCCESS(AllocateOne(ext, index))) break;
  return STATUS_SUCCESS;
}

// Must run while TransferAdapter is still set, because the memory goes back through it with the
// length and logical address it was allocated with. A second call finds null addresses and frees
// nothing.
void FreeSystemBuffers(PDEVICE_EXTENSION ext) {
  for (SYSTEM_BUFFER& b : ext->SystemBuffers) {
    if (b.System && b.Length && ext->TransferAdapter)
      ext->TransferAdapter->DmaOperations->FreeCommonBuffer(ext->TransferAdapter, b.Length, b.Logical,
                                                            b.System, FALSE);
    b.System = nullptr;
    b.Length = 0;
    b.UserAddress = nullptr;
    b.OwnerProcess = b.OwnerThread = TARN_NO_PROCESS;
  }
}

PVOID SystemBufferAddress(PDEVICE_EXTENSION ext, ULONG index, PULONG length) {
  if (index >= TARN_SYSTEM_BUFFERS || !ext->SystemBuffers[index].System) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = ext->SystemBuffers[index].Length;
  return ext->SystemBuffers[index].System;
}

// processId all ones: forget every owner (the card's last close; the views
// went with their processes). Otherwise the views of that process, which is
// the current one, are removed.
void ReleaseSystemBufferOwners(PDEVICE_EXTENSION ext, ULONG64 processId) {
  // CleanupFile calls this with OpenMutex held, so the lock order is OpenMutex, then
  // SystemBufferMutex. Code that holds the buffer lock must not take the open lock.
  LockBuffers(ext);
  for (SYSTEM_BUFFER& b : ext->SystemBuffers) {
    if (processId != TARN_NO_PROCESS) {
      if (b.OwnerProcess != processId) continue;
      // A view that cannot be removed still reaches the buffer: it stays
      // with its owner rather than go to another process.
      if (b.UserAddress && !NT_SUCCESS(UnmapUserView(b.UserAddress))) continue;
    }
    b.UserAddress = nullptr;
    b.OwnerProcess = b.OwnerThread = TARN_NO_PROCESS;
  }
  UnlockBuffers(ext);
}

NTSTATUS MapSystemBufferIoctl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  const bool is32 = IoIs32bitProcess(irp);
  const ULONG size = is32 ? sizeof(SystemBufferMapRecord32) : sizeof(SystemBufferMapRecord64);
  PVOID buffer = nullptr;
  NTSTATUS status = ValidateIOCTLParameters(ext, irp, size, size, &buffer);
  if (!NT_SUCCESS(status)) return status;
  // The index is the first ULONG of both record layouts, so it can be read before they are told
  // apart.
  ULONG index = *static_cast<PULONG>(buffer);
  // The audio rings (0-3) are not shown to processes.
  if (index >= TARN_SYSTEM_BUFFERS || index < kFirstMappable || !ext->SystemBuffers[index].Length)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  const ULONG64 pid = CurrentProcess();
  LockBuffers(ext);
  // For 5 to 8 the requested index is only a wish. With 5 owned and 6 free, a request for 7 gets
  // 6, so the caller must use the index written back. A process that asks twice gets two buffers.
  if (index >= kFirstAny && index <= kLastAny) {
    ULONG chosen = TARN_SYSTEM_BUFFERS;
    for (ULONG i = kFirstAny; i <= kLastAny && chosen == TARN_SYSTEM_BUFFERS; ++i)
      if (ext->SystemBuffers[i].Length && ext->SystemBuffers[i].OwnerProcess == TARN_NO_PROCESS) chosen = i;
    if (chosen == TARN_SYSTEM_BUFFERS) {
      UnlockBuffers(ext);
      return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    index = chosen;
  } else if (ext->SystemBuffers[index].OwnerProcess != TARN_NO_PROCESS &&
             ext->SystemBuffers[index].OwnerProcess != pid) {
    UnlockBuffers(ext);
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  }
  SYSTEM_BUFFER& b = ext->SystemBuffers[index];
  // A process that already owns buffer 4 or 9 gets its existing view again. Requests are not
  // counted, so a single unmap ends it.
  if (b.OwnerProcess != pid) {
    PVOID view = nullptr;
    // The view needs the processor's physical address. Logical is the address the device uses and
    // need not be the same.
    PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(b.System);
    if (!NT_SUCCESS(MapPhysicalMemoryToUser(ULONG64(physical.QuadPart), b.Length, &view, false)) || !view) {
      UnlockBuffers(ext);
      return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The owner is set after the mapping succeeded, so a failed one leaves the buffer free for
    // others.
    b.UserAddress = view;
    b.OwnerProcess = pid;
    b.OwnerThread = CurrentThread();
  }
  PutUserAddress(buffer, is32, index, b.UserAddress, b.Length);
  UnlockBuffers(ext);
  return CompleteIrp(irp, STATUS_SUCCESS, size);
}

NTSTATUS UnmapSystemBufferIoctl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  const bool is32 = IoIs32bitProcess(irp);
  const ULONG size = is32 ? sizeof(SystemBufferMapRecord32) : sizeof(SystemBufferMapRecord64);
  PVOID buffer = nullptr;
  NTSTATUS status = ValidateIOCTLParameters(ext, irp, size, size, &buffer);
  if (!NT_SUCCESS(status)) return status;
  // The view is found by its address; the index in the record is not checked, only echoed in the
  // answer.
  const ULONG64 address = is32 ? static_cast<SystemBufferMapRecord32*>(buffer)->user_address
                               : static_cast<SystemBufferMapRecord64*>(buffer)->user_address;
  const ULONG64 pid = CurrentProcess();
  // Stays in force when no view of the calling process matches the address.
  status = STATUS_INVALID_PARAMETER;
  LockBuffers(ext);
  for (SYSTEM_BUFFER& b : ext->SystemBuffers) {
    if (!b.UserAddress || b.OwnerProcess != pid) continue;
    const ULONG64 mine = ULONG64(reinterpret_cast<ULONG_PTR>(b.UserAddress));
    if ((is32 ? (mine & 0xFFFFFFFFu) : mine) != address) continue;
    status = UnmapUserView(b.UserAddress);
    // If the unmap fails the owner stays, so the buffer is not given to another process while the
    // old view still reaches it.
    if (NT_SUCCESS(status)) {
      b.UserAddress = nullptr;
      b.OwnerProcess = b.OwnerThread = TARN_NO_PROCESS;
    }
    break;
  }
  UnlockBuffers(ext);
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  PutUserAddress(buffer, is32, *static_cast<PULONG>(buffer), nullptr, 0);
  return CompleteIrp(irp, STATUS_SUCCESS, size);
}
