// The test driver. Written as a small WDM driver would be, against wdm.h only
// (the card model at the end is the test's hardware).
#include "test_driver.h"

#include <cstring>

namespace testdrv {
namespace {

// Runs a simulated card through a device's life and, at the end, plays the card itself.
// DriverEntry fills the dispatch table, AddDevice sets up the Ext, and StartCard and StopCard
// acquire and release the hardware. Reads and writes wait in dma_queue; StartDmaPart, ExecuteDma
// and ProgramDma send one request at a time to the card in parts, and its interrupt leads through
// Isr to DpcForIsr, which goes on or completes. Event waits end by interrupt, timer or cancel, and
// the side that wins the cancel routine completes the request. Some control codes break the rules
// on purpose.
constexpr ULONG kTag = 0x6E726174;  // "tarn"

// The device extension. AddDevice zeroes it, and a null pointer or zero length then means not set
// up, which StopCard relies on.
struct Ext {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  // Held by a PnP request while it is dispatched; removal waits for the other holders before the
  // device is deleted.
  IO_REMOVE_LOCK remove_lock;
  BOOLEAN started;
  PKINTERRUPT interrupt;
  // Counted in ULONGs, so the byte offsets of the registers are divided by 4 wherever they are
  // used.
  volatile ULONG* regs;
  ULONG bar_length;
  PDMA_ADAPTER adapter;
  ULONG map_registers;
  // One page of descriptors shared with the card: the driver writes through this pointer, the card
  // reads through table_logical.
  PUCHAR table;
  PHYSICAL_ADDRESS table_logical;
  KSPIN_LOCK lock;  // waits and DMA queue
  LIST_ENTRY waits;
  LIST_ENTRY dma_queue;
  // Isr adds bits and TakePendingBits fetches and clears them.
  ULONG pending_bits;  // interrupt lock
  // While set, Isr leaves the card's status bits standing, so the interrupt is not acknowledged.
  BOOLEAN storm;
  // The request being transferred, or null when the card is free. StartNextDma takes a new one
  // only when it is null.
  PIRP dma_irp;
  PSCATTER_GATHER_LIST sg;
  // Bytes of dma_irp already moved, and bytes in the part now under way.
  ULONG dma_done, dma_part;
  KSPIN_LOCK slot_lock;  // the timed-wait slot
  // Null when free; a second timed wait is turned away while it is taken.
  PIRP slot;
  KTIMER slot_timer;
  KDPC slot_dpc;
  TestInfo info;
};

// The driver's own copy, made in DriverEntry and freed in Unload, because the registry is read
// later, at device start.
UNICODE_STRING g_registry_path;

// The request may be gone once IoCompleteRequest returns, so the status comes from the argument,
// and callers should not touch the IRP afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

Ext* ExtOf(PDEVICE_OBJECT d) { return static_cast<Ext*>(d->DeviceExtension); }

// Per open, in the file object: the reads and writes not yet completed.
volatile LONG* RequestsOut(PFILE_OBJECT file) { return reinterpret_cast<volatile LONG*>(&file->FsContext2); }
// Null when the request has no file object; the callers then leave the count alone.
volatile LONG* RequestsOut(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return file ? RequestsOut(file) : nullptr;
}

// A read or write ends: the file it came on is still open.
NTSTATUS CompleteTransfer(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  // Counted down before completion: afterwards neither the IRP nor its file object may be relied
  // on, and a close could see a count that is too high.
  if (volatile LONG* out = RequestsOut(irp)) InterlockedDecrement(out);
  return Complete(irp, status, information);
}

// --- Registry value and firmware file read at start ---------------------------------------
ULONG ReadRegistryDword(PCWSTR name, ULONG fallback) {
  // Every way to fail gives the fallback: no key, no value, no memory, another type or another
  // length.
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &g_registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return fallback;
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, name);
  ULONG needed = 0;
  ULONG result = fallback;
  // Called without a buffer just to learn the size needed; any other answer means there is nothing
  // to read.
  NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, nullptr, 0, &needed);
  if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, kTag));
    if (info) {
      // Type and length are both checked before four bytes are copied, so result keeps the
      // fallback for a value of another shape.
      if (NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, needed, &needed)) &&
          info->Type == REG_DWORD && info->DataLength == 4)
        memcpy(&result, info->Data, 4);
      ExFreePoolWithTag(info, kTag);
    }
  }
  ZwClose(key);
  return result;
}

NTSTATUS ReadFirmware(Ext* ext) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\SystemRoot\\System32\\Drivers\\testcard.RBF");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE file;
  IO_STATUS_BLOCK iosb;
  // Opened for synchronous access, so the read below has finished when it returns and iosb already
  // holds the byte count.
  NTSTATUS status = ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  FILE_STANDARD_INFORMATION info;
  status = ZwQueryInformationFile(file, &iosb, &info, sizeof info, FileStandardInformation);
  if (NT_SUCCESS(status)) {
    ULONG length = ULONG(info.AllocationSize.QuadPart);
    // An empty file still gets one byte, which keeps a zero-sized allocation apart from a failed
    // one.
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length ? length : 1, kTag));
    if (!buffer) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      LARGE_INTEGER at{};
      status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
      if (NT_SUCCESS(status)) {
        // The length and sum follow the bytes really read, not the buffer's size, which comes from
        // the file's allocation size.
        ext->info.firmware_length = ULONG(iosb.Information);
        ext->info.firmware_sum = 0;
        for (ULONG i = 0; i < iosb.Information; ++i) ext->info.firmware_sum += buffer[i];
      }
      ExFreePoolWithTag(buffer, kTag);
    }
  }
  ZwClose(file);
  return status;
}

// --- Interrupt, DPC, DMA ------------------------------------------------------------------------
BOOLEAN Isr(PKINTERRUPT, PVOID context) {
  auto* ext = static_cast<Ext*>(context);
  ULONG status = READ_REGISTER_ULONG(ext->regs + kRegIntStatus / 4);
  // No bit set means that the interrupt is not this card's; FALSE leaves it to others on a shared
  // line.
  if (!status) return FALSE;
  // Writing the bits back clears them in the card, and Write32 drops the interrupt line once none
  // is left.
  if (!ext->storm) WRITE_REGISTER_ULONG(ext->regs + kRegIntStatus / 4, status);
  // Added, not assigned: a DPC that is already queued is not queued twice, so one run may have to
  // serve several interrupts, such as an event followed by a finished DMA.
  ext->pending_bits |= status;
  IoRequestDpc(ext->self, nullptr, nullptr);
  return TRUE;
}

struct TakeBits {
  Ext* ext;
  ULONG bits;
};
// Runs under the interrupt lock. Without it, Isr could add a bit between the read and the clear,
// and that bit would be lost.
BOOLEAN TakePendingBits(PVOID context) {
  auto* t = static_cast<TakeBits*>(context);
  t->bits = t->ext->pending_bits;
  t->ext->pending_bits = 0;
  return TRUE;
}

struct Program {
  Ext* ext;
  ULONG count;
  ULONG to_host;
  ULONG card_offset;
};
// Runs under the interrupt lock through KeSynchronizeExecution, so Isr does not touch the
// registers in between.
BOOLEAN ProgramDma(PVOID context) {
  auto* p = static_cast<Program*>(context);
  volatile ULONG* r = p->ext->regs;
  WRITE_REGISTER_ULONG(r + kRegDmaTableLow / 4, p->ext->table_logical.LowPart);
  WRITE_REGISTER_ULONG(r + kRegDmaTableHigh / 4, ULONG(p->ext->table_logical.HighPart));
  WRITE_REGISTER_ULONG(r + kRegDmaCount / 4, p->count);
  WRITE_REGISTER_ULONG(r + kRegDmaToHost / 4, p->to_host);
  WRITE_REGISTER_ULONG(r + kRegDmaCardOffset / 4, p->card_offset);
  // The descriptors and the other registers have to be in place before the go write, because the
  // card starts from whatever they hold at that moment.
  KeMemoryBarrier();
  WRITE_REGISTER_ULONG(r + kRegDmaGo / 4, 1);
  return TRUE;
}

// Called with the list for one part, perhaps later than the request for it. It turns the list into
// the card's table and starts the card; DpcForIsr takes over when the interrupt arrives.
void ExecuteDma(PDEVICE_OBJECT device, PIRP irp, PSCATTER_GATHER_LIST sg, PVOID) {
  Ext* ext = ExtOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Stored before the card starts, since DpcForIsr needs it to put the list back and may run soon
  // after.
  ext->sg = sg;
  // 16-byte descriptors: address, length, reserved.
  for (ULONG i = 0; i < sg->NumberOfElements; ++i) {
    PUCHAR d = ext->table + i * 16;
    memcpy(d, &sg->Elements[i].Address.QuadPart, 8);
    memcpy(d + 8, &sg->Elements[i].Length, 4);
  }
  ext->info.dma_parts++;
  ext->info.dma_elements += sg->NumberOfElements;
  // Read and Write parameters have the same layout, so Read serves both directions. A request at
  // card offset 0x1000 with 0x10000 bytes done continues at 0x11000.
  Program p{ext, sg->NumberOfElements, stack->MajorFunction == IRP_MJ_READ ? 1u : 0u,
            ULONG(stack->Parameters.Read.ByteOffset.QuadPart) + ext->dma_done};
  KeSynchronizeExecution(ext->interrupt, ProgramDma, &p);
}

// Sends the next part of dma_irp, starting dma_done bytes into its buffer. A request too large for
// the map registers or the table takes several rounds, with DpcForIsr calling back here after
// each.
void StartDmaPart(Ext* ext) {
  PIRP irp = ext->dma_irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG total = stack->Parameters.Read.Length;
  PUCHAR va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(irp->MdlAddress)) + ext->dma_done;
  // The first page may be used only in part: with 16 registers and a start 512 bytes into a page,
  // 65536 - 512 = 65024 bytes still touch just 16 pages.
  ULONG limit = ext->map_registers * PAGE_SIZE - BYTE_OFFSET(va);
  // The table holds 4096 / 16 = 256 descriptors. One page is held back because an unaligned part
  // of 255 pages touches 256, which can need 256 elements.
  ULONG table_limit = (PAGE_SIZE / 16 - 1) * PAGE_SIZE;
  ULONG part = total - ext->dma_done;
  if (part > limit) part = limit;
  if (part > table_limit) part = table_limit;
  ext->dma_part = part;
  NTSTATUS status = ext->adapter->DmaOperations->GetScatterGatherList(
      ext->adapter, ext->self, irp->MdlAddress, va, part, ExecuteDma, irp,
      stack->MajorFunction == IRP_MJ_WRITE);
  if (!NT_SUCCESS(status)) {
    ext->dma_irp = nullptr;
    CompleteTransfer(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
}

void StartNextDma(Ext* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->lock, &irql);
  // A loop, because a request that fails to start clears dma_irp and the next one gets its turn.
  // One that starts leaves dma_irp set and ends the loop.
  while (!ext->dma_irp && !IsListEmpty(&ext->dma_queue)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ext->dma_queue), IRP, Tail.Overlay.ListEntry);
    ext->dma_irp = irp;
    ext->dma_done = 0;
    // Released because StartDmaPart may complete the request, which must not happen with the lock
    // held. With dma_irp already set, another caller finds the card taken.
    KeReleaseSpinLock(&ext->lock, irql);
    StartDmaPart(ext);
    KeAcquireSpinLock(&ext->lock, &irql);
  }
  KeReleaseSpinLock(&ext->lock, irql);
}

// The timed-wait slot: whoever takes the cancel routine back owns the
// request; a cancel routine that is already running finds the slot and
// completes it itself.
void CompleteSlot(Ext* ext, ULONG value) {
  // Called for a timeout as well as for an event, so an empty slot is normal: the other one came
  // first.
  KIRQL irql;
  KeAcquireSpinLock(&ext->slot_lock, &irql);
  PIRP irp = ext->slot;
  // A null result means that a cancel has already claimed the request; it then stays in the slot,
  // where CancelSlot looks for it.
  if (irp && IoSetCancelRoutine(irp, nullptr)) {
    ext->slot = nullptr;
    ext->info.slot_completions++;
  } else {
    irp = nullptr;
  }
  KeReleaseSpinLock(&ext->slot_lock, irql);
  if (!irp) return;
  memcpy(irp->AssociatedIrp.SystemBuffer, &value, 4);
  Complete(irp, STATUS_SUCCESS, 4);
}

void CancelSlot(PDEVICE_OBJECT device, PIRP irp) {
  // The cancel routine is entered with the cancel lock held. It is released first, with the IRQL
  // saved in the IRP, so that it is not held together with slot_lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Ext* ext = ExtOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&ext->slot_lock, &irql);
  // Completed only if it is still the one in the slot, and the slot is emptied under the same
  // lock, so the next timed wait can use it.
  bool mine = ext->slot == irp;
  if (mine) {
    ext->slot = nullptr;
    ext->info.slot_completions++;
  }
  KeReleaseSpinLock(&ext->slot_lock, irql);
  if (mine) Complete(irp, STATUS_CANCELLED, 0);
}

// All ones tell the waiter that the time ran out; an event delivers its count instead.
void SlotTimeout(PKDPC, PVOID context, PVOID, PVOID) { CompleteSlot(static_cast<Ext*>(context), ~0u); }

// Wakes every waiter with the new event count. Requests move to a private list under the lock and
// are completed after its release, because completion can run other code that may come back to
// this driver.
void CompleteWaits(Ext* ext) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KeAcquireSpinLockAtDpcLevel(&ext->lock);
  ext->info.event_count++;
  while (!IsListEmpty(&ext->waits)) {
    PLIST_ENTRY e = RemoveHeadList(&ext->waits);
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (!IoSetCancelRoutine(irp, nullptr)) {
      // Linking the entry to itself makes the later RemoveEntryList in CancelWait harmless: it
      // rewrites only the entry's own links, not those of a list that has moved on.
      InitializeListHead(e);  // its cancel routine is running and completes it
      continue;
    }
    InsertTailList(&done, e);
  }
  // Copied under the lock, so this round's waiters get one number even if another event follows.
  ULONG count = ext->info.event_count;
  KeReleaseSpinLockFromDpcLevel(&ext->lock);
  while (!IsListEmpty(&done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
    memcpy(irp->AssociatedIrp.SystemBuffer, &count, 4);
    Complete(irp, STATUS_SUCCESS, 4);
  }
  // Comes after ext->lock is released; the slot has its own lock, and the timed waiter gets the
  // same count.
  CompleteSlot(ext, count);
}

void DpcForIsr(PKDPC, PDEVICE_OBJECT device, PIRP, PVOID) {
  Ext* ext = ExtOf(device);
  TakeBits t{ext, 0};
  // Fetches what has piled up since the last run. Both bits can be set, so the event and the DMA
  // are handled one after the other.
  KeSynchronizeExecution(ext->interrupt, TakePendingBits, &t);
  if (t.bits & kIntEvent) CompleteWaits(ext);
  if ((t.bits & kIntDma) && ext->dma_irp) {
    PIRP irp = ext->dma_irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The part's list goes back before another is asked for, which frees its map registers for the
    // next part.
    ext->adapter->DmaOperations->PutScatterGatherList(ext->adapter, ext->sg,
                                                      stack->MajorFunction == IRP_MJ_WRITE);
    ext->sg = nullptr;
    ext->dma_done += ext->dma_part;
    if (ext->dma_done < stack->Parameters.Read.Length) {
      // dma_irp stays set between parts, so no queued request can slip in before this one is
      // finished.
      StartDmaPart(ext);
      return;
    }
    // The card is marked free before the request is completed, and only then is the next one
    // started.
    KeAcquireSpinLockAtDpcLevel(&ext->lock);
    ext->dma_irp = nullptr;
    KeReleaseSpinLockFromDpcLevel(&ext->lock);
    CompleteTransfer(irp, STATUS_SUCCESS, stack->Parameters.Read.Length);
    StartNextDma(ext);
  }
}

// --- Start and stop ----------------------------------------------------------------------------
// A configuration-space access through the top of the device stack, down to
// the bus driver.
NTSTATUS AccessConfig(Ext* ext, bool write, PVOID buffer, ULONG offset, ULONG length) {
  // Returns a reference, which is dropped on each way out.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(ext->self);
  KEVENT event;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A PnP request starts out as not supported, so one that no driver in the stack handles comes
  // back as a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
  stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  stack->Parameters.ReadWriteConfig.Buffer = buffer;
  stack->Parameters.ReadWriteConfig.Offset = offset;
  stack->Parameters.ReadWriteConfig.Length = length;
  NTSTATUS status = IoCallDriver(top, irp);
  // The event and iosb are on this stack, so a pending request has to be waited for. The IRP is
  // not freed here: one built by this call is released by the I/O manager on completion.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  return status;
}

NTSTATUS StartCard(Ext* ext, PCM_RESOURCE_LIST translated) {
  USHORT command = 0, device_id = 0;
  if (!NT_SUCCESS(AccessConfig(ext, false, &command, 4, 2))) return STATUS_UNSUCCESSFUL;
  // Read, changed and written back, so the other bits of the word keep their values.
  command |= 0x10;
  AccessConfig(ext, true, &command, 4, 2);
  AccessConfig(ext, false, &device_id, 2, 2);
  ext->info.device_id = device_id;
  if (!translated || translated->Count < 1) return STATUS_UNSUCCESSFUL;
  PCM_PARTIAL_RESOURCE_LIST list = &translated->List[0].PartialResourceList;
  PHYSICAL_ADDRESS bar{};
  ULONG vector = 0;
  KIRQL irql = 0;
  KINTERRUPT_MODE mode = LevelSensitive;
  for (ULONG i = 0; i < list->Count; ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &list->PartialDescriptors[i];
    // Takes the first memory range only. bar_length doubles as the mark that one was found, which
    // is why StopCard sets it back to zero.
    if (d->Type == CmResourceTypeMemory && !ext->bar_length) {
      bar = d->u.Memory.Start;
      ext->bar_length = d->u.Memory.Length;
    } else if (d->Type == CmResourceTypeInterrupt) {
      vector = d->u.Interrupt.Vector;
      irql = KIRQL(d->u.Interrupt.Level);
      mode = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
    }
  }
  ext->regs = static_cast<volatile ULONG*>(MmMapIoSpace(bar, ext->bar_length, MmNonCached));
  if (!ext->regs) return STATUS_UNSUCCESSFUL;
  DEVICE_DESCRIPTION desc{};
  desc.Version = DEVICE_DESCRIPTION_VERSION;
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = TRUE;
  desc.InterfaceType = PCIBus;
  desc.MaximumLength = 2u << 20;
  ext->adapter = IoGetDmaAdapter(ext->pdo, &desc, &ext->map_registers);
  if (!ext->adapter) return STATUS_UNSUCCESSFUL;
  ext->table = static_cast<PUCHAR>(
      ext->adapter->DmaOperations->AllocateCommonBuffer(ext->adapter, PAGE_SIZE, &ext->table_logical, FALSE));
  if (!ext->table) return STATUS_UNSUCCESSFUL;
  ext->info.registry_value = ReadRegistryDword(u"BufferSize", 0);
  // The firmware file is required: without it the start fails, whereas a missing registry value
  // just reads as 0.
  if (!NT_SUCCESS(ReadFirmware(ext))) return STATUS_UNSUCCESSFUL;
  IoInitializeDpcRequest(ext->self, DpcForIsr);
  KeSetImportanceDpc(&ext->self->Dpc, HighImportance);
  // Connected after the rest is ready: Isr can run before this call returns, and it uses the
  // mapped registers and the DPC.
  NTSTATUS status =
      IoConnectInterrupt(&ext->interrupt, Isr, ext, nullptr, vector, irql, irql, mode, TRUE, 1, FALSE);
  if (!NT_SUCCESS(status)) return status;
  // From here on DispatchReadWrite accepts requests.
  ext->started = TRUE;
  ext->info.start_count++;
  return STATUS_SUCCESS;
}

// Releases whatever StartCard got to. Each resource is tested and then cleared, so it can run
// after a failed start or twice in a row, as with a surprise removal followed by the removal
// itself.
void StopCard(Ext* ext) {
  KeCancelTimer(&ext->slot_timer);
  KeFlushQueuedDpcs();
  if (ext->interrupt) IoDisconnectInterrupt(ext->interrupt);
  ext->interrupt = nullptr;
  // Goes before the adapter, because the table is freed through the adapter's own operations.
  if (ext->table)
    ext->adapter->DmaOperations->FreeCommonBuffer(ext->adapter, PAGE_SIZE, ext->table_logical, ext->table,
                                                  FALSE);
  ext->table = nullptr;
  if (ext->adapter) ext->adapter->DmaOperations->PutDmaAdapter(ext->adapter);
  ext->adapter = nullptr;
  if (ext->regs) MmUnmapIoSpace(const_cast<ULONG*>(ext->regs), ext->bar_length);
  ext->regs = nullptr;
  ext->bar_length = 0;
  ext->started = FALSE;
}

// Stops the completion here, so ForwardAndWait gets the IRP back and can still use it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(Ext* ext, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
  // The result is not needed: the completion routine sets the event whether the lower driver
  // finishes at once or later, and the final status is read from the IRP.
  IoCallDriver(ext->lower, irp);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Gives this driver's stack location to the lower one, so no completion routine can be set and the
// IRP is out of reach afterwards.
NTSTATUS PassDown(Ext* ext, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

// --- Dispatch -------------------------------------------------------------------------------------
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  Ext* ext = ExtOf(device);
  NTSTATUS status = IoAcquireRemoveLock(&ext->remove_lock, irp);
  if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // The bus driver has to start the device first; before that the card's resources are not
      // there to use. So the request is sent down, waited for, and completed here.
      status = ForwardAndWait(ext, irp);
      if (NT_SUCCESS(status))
        status = StartCard(ext, stack->Parameters.StartDevice.AllocatedResourcesTranslated);
      Complete(irp, status, 0);
      break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      StopCard(ext);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassDown(ext, irp);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      StopCard(ext);
      // Drops this request's own hold and waits until the others are gone. Nothing that uses ext
      // may come after the device is deleted.
      IoReleaseRemoveLockAndWait(&ext->remove_lock, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassDown(ext, irp);
      UNICODE_STRING link;
      RtlInitUnicodeString(&link, u"\\DosDevices\\TarnfellCard0");
      IoDeleteSymbolicLink(&link);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(device);
      // Leaves without the release at the end: the lock was released above, and it was part of the
      // deleted extension.
      return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassDown(ext, irp);
      break;
    default:
      // The status is passed on untouched, so a request this driver does not know keeps whatever
      // the others decide.
      status = PassDown(ext, irp);
      break;
  }
  IoReleaseRemoveLock(&ext->remove_lock, irp);
  return status;
}

// Ends the system power request that SystemPowerDone held back, with the result of the device
// power request.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* system_irp = static_cast<PIRP>(context);
  system_irp->IoStatus.Status = iosb->Status;
  PoStartNextPowerIrp(system_irp);
  IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

// Runs when the lower drivers are done with a system power request. It asks for the matching
// device state and keeps the system request open until DevicePowerDone completes it.
NTSTATUS SystemPowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  if (!NT_SUCCESS(irp->IoStatus.Status)) return STATUS_SUCCESS;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  POWER_STATE state;
  // Only the working state maps to D0; sleep and shutdown states alike give D3.
  state.DeviceState =
      stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  NTSTATUS status =
      PoRequestPowerIrp(ExtOf(device)->pdo, IRP_MN_SET_POWER, state, DevicePowerDone, irp, nullptr);
  if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  Ext* ext = ExtOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState) {
    // Marked because the dispatch routine returns STATUS_PENDING without knowing how far the lower
    // drivers got.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemPowerDone, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(ext->lower, irp);
    return STATUS_PENDING;
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
    ext->info.power_state = stack->Parameters.Power.State.DeviceState;
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

void CancelWait(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Ext* ext = ExtOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&ext->lock, &irql);
  // Correct in both situations: the entry is still in waits, or CompleteWaits has taken it out and
  // linked it to itself.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&ext->lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT device, PIRP irp) {
  ExtOf(device)->info.shutdowns++;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  Ext* ext = ExtOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      // This field serves as the open file's count of unfinished transfers, so it has to start at
      // zero.
      stack->FileObject->FsContext2 = nullptr;
      ext->info.process_id = uint64_t(uintptr_t(PsGetCurrentProcessId()));
      ext->info.is_32bit = IoIs32bitProcess(irp);
      InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ext->info.handles));
      InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ext->info.open_files));
      break;
    }
    // Cleanup comes when the last handle is closed, close when the last reference to the file
    // object is gone, so the two counts can differ for a while.
    case IRP_MJ_CLEANUP:
      InterlockedDecrement(reinterpret_cast<volatile LONG*>(&ext->info.handles));
      break;
    case IRP_MJ_CLOSE: {
      // Exchanging 0 for 0 changes nothing and serves as an atomic read. A close with transfers
      // still out is counted for the test to see.
      if (InterlockedCompareExchange(RequestsOut(stack->FileObject), 0, 0) != 0) ext->info.early_closes++;
      InterlockedDecrement(reinterpret_cast<volatile LONG*>(&ext->info.open_files));
      break;
    }
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  Ext* ext = ExtOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.Read.Length;
  uint64_t offset = uint64_t(stack->Parameters.Read.ByteOffset.QuadPart);
  if (!ext->started || length == 0 || !irp->MdlAddress || offset + length > kCardMemoryBytes)
    return Complete(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  // Queued without a cancel routine: a DMA request, once taken, runs to its end.
  if (volatile LONG* out = RequestsOut(irp)) InterlockedIncrement(out);
  // Marked before it is queued: once in the queue, another processor may finish the request, so
  // the IRP is not touched after that.
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&ext->lock, &irql);
  InsertTailList(&ext->dma_queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&ext->lock, irql);
  StartNextDma(ext);
  return STATUS_PENDING;
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  Ext* ext = ExtOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kIoctlEcho: {
      if (in < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // Reverses the input in place, since input and output share the buffer. With 5 bytes two
      // pairs are swapped and the middle one stays.
      for (ULONG i = 0; i < in / 2; ++i) {
        UCHAR t = buffer[i];
        buffer[i] = buffer[in - 1 - i];
        buffer[in - 1 - i] = t;
      }
      return Complete(irp, STATUS_SUCCESS, in);
    }
    case kIoctlLoad:
    case kIoctlFetch: {
      // The card offset comes in the system buffer, the data itself through the MDL.
      if (in != 4 || !irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG at;
      memcpy(&at, buffer, 4);
      ULONG n = MmGetMdlByteCount(irp->MdlAddress);
      // Written as a subtraction so that a large offset plus length cannot wrap; at is tested
      // first, which keeps the difference above zero.
      if (at % 4 || n % 4 || at >= kCardMemoryBytes || n > kCardMemoryBytes - at)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      auto* data = static_cast<PULONG>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      if (!data) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      // Card memory lies behind the registers in BAR 0, word by word.
      for (ULONG i = 0; i < n / 4; ++i) {
        volatile ULONG* word = ext->regs + (kRegisterWindow + at) / 4 + i;
        if (stack->Parameters.DeviceIoControl.IoControlCode == kIoctlLoad) {
          WRITE_REGISTER_ULONG(word, data[i]);
        } else {
          data[i] = READ_REGISTER_ULONG(word);
        }
      }
      return Complete(irp, STATUS_SUCCESS,
                      stack->Parameters.DeviceIoControl.IoControlCode == kIoctlFetch ? n : 0);
    }
    case kIoctlWaitEvent: {
      if (out < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      KIRQL irql;
      KeAcquireSpinLock(&ext->lock, &irql);
      IoSetCancelRoutine(irp, CancelWait);
      // A cancel that came before the routine was set found nothing to call, so the flag is
      // checked afterwards. If the routine can no longer be taken back, CancelWait is waiting for
      // this lock, and the request must still go into the list for it to remove.
      if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&ext->lock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
      }
      IoMarkIrpPending(irp);
      InsertTailList(&ext->waits, &irp->Tail.Overlay.ListEntry);
      KeReleaseSpinLock(&ext->lock, irql);
      return STATUS_PENDING;
    }
    case kIoctlWaitTimed: {
      if (in < 4 || out < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG microseconds;
      memcpy(&microseconds, buffer, 4);
      KIRQL irql;
      KeAcquireSpinLock(&ext->slot_lock, &irql);
      if (ext->slot) {
        KeReleaseSpinLock(&ext->slot_lock, irql);
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
      }
      IoSetCancelRoutine(irp, CancelSlot);
      // The same handshake as for event waits: if CancelSlot is already on its way, it waits for
      // slot_lock and then finds the request in the slot.
      if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&ext->slot_lock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
      }
      IoMarkIrpPending(irp);
      ext->slot = irp;
      LARGE_INTEGER due;
      // Relative time in units of 100 ns: 1500 microseconds give -15000. The cast comes first
      // because negating a ULONG would wrap.
      due.QuadPart = -LONGLONG(microseconds) * 10;
      KeSetTimer(&ext->slot_timer, due, &ext->slot_dpc);
      KeReleaseSpinLock(&ext->slot_lock, irql);
      return STATUS_PENDING;
    }
    case kIoctlInfo:
      // The size must match exactly, so a test built with another layout of TestInfo is refused.
      if (out != sizeof(TestInfo)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      ext->info.process_id = uint64_t(uintptr_t(PsGetCurrentProcessId()));
      ext->info.is_32bit = IoIs32bitProcess(irp);
      memcpy(buffer, &ext->info, sizeof(TestInfo));
      return Complete(irp, STATUS_SUCCESS, sizeof(TestInfo));
    case kIoctlRaw:
      return Complete(irp, STATUS_SUCCESS, out);
    // --- Faults, on purpose ---
    case kIoctlOverReport:
      // Claims eight bytes more than the output buffer holds.
      return Complete(irp, STATUS_SUCCESS, out + 8);
    case kIoctlPendingSuccess:
      // Marks the request pending, yet returns success instead of STATUS_PENDING.
      IoMarkIrpPending(irp);
      Complete(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    case kIoctlBlockAtDispatch: {
      KEVENT never;
      KeInitializeEvent(&never, NotificationEvent, FALSE);
      KIRQL irql;
      KeAcquireSpinLock(&ext->lock, &irql);
      // Waits without a limit at DISPATCH_LEVEL, with a spin lock held, for an event that nobody
      // sets.
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      KeReleaseSpinLock(&ext->lock, irql);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case kIoctlCompleteTwice:
      Complete(irp, STATUS_SUCCESS, 0);
      return Complete(irp, STATUS_SUCCESS, 0);
    case kIoctlCancelCompleted:
      Complete(irp, STATUS_SUCCESS, 0);
      IoCancelIrp(irp);
      return STATUS_SUCCESS;
    case kIoctlLeak:
      // The pointer is dropped, so this block cannot be freed later.
      ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
      return Complete(irp, STATUS_SUCCESS, 0);
    case kIoctlStorm:
      ext->storm = TRUE;
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\TestCard0");
  RtlInitUnicodeString(&link, u"\\DosDevices\\TarnfellCard0");
  PDEVICE_OBJECT device;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                   FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Ext* ext = ExtOf(device);
  memset(ext, 0, sizeof(Ext));
  ext->self = device;
  ext->pdo = pdo;
  IoInitializeRemoveLock(&ext->remove_lock, 0, 0, 0);
  KeInitializeSpinLock(&ext->lock);
  KeInitializeSpinLock(&ext->slot_lock);
  KeInitializeTimer(&ext->slot_timer);
  KeInitializeDpc(&ext->slot_dpc, SlotTimeout, ext);
  InitializeListHead(&ext->waits);
  InitializeListHead(&ext->dma_queue);
  ext->info.power_state = PowerDeviceD0;
  // Gives the device that requests are passed on to. On failure only the device has to be undone,
  // as the link is made afterwards.
  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (!ext->lower) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  IoCreateSymbolicLink(&link, &name);
  IoRegisterShutdownNotification(device);
  // Direct I/O is what gives reads and writes the MDL that DispatchReadWrite and StartDmaPart
  // need.
  device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  // Cleared once the extension is ready and the device is attached, since it lets others open the
  // device.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) { ExFreePoolWithTag(g_registry_path.Buffer, kTag); }

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  g_registry_path.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, registry_path->Length + 2, kTag));
  if (!g_registry_path.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  // Set before the copy, which it limits. The two extra bytes leave room for a terminator.
  g_registry_path.MaximumLength = USHORT(registry_path->Length + 2);
  RtlCopyUnicodeString(&g_registry_path, registry_path);
  driver->DriverUnload = Unload;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  return STATUS_SUCCESS;
}

// --- The card model ------------------------------------------------------------------------------
// BAR 0: registers in the first 4 KB, card memory after them (reached here
// only through the model).
uint32_t CardModel::Read32(uint64_t offset) {
  reads++;
  std::lock_guard l(lock_);
  if (offset >= kRegisterWindow) {
    uint32_t v;
    memcpy(&v, memory.data() + (offset - kRegisterWindow), 4);
    return v;
  }
  if (offset == kRegIntStatus) return status_;
  // Sixteen words of register storage; higher offsets wrap, so 0x44 is word 17 and lands on word
  // 1.
  return regs_[(offset / 4) % 16];
}

void CardModel::Write32(uint64_t offset, uint32_t value) {
  // Decided under the lock and acted on after it: RunDma takes lock_ itself, and a change of the
  // interrupt line calls into the kernel.
  bool dma = false, deassert = false;
  {
    std::lock_guard l(lock_);
    if (offset >= kRegisterWindow) {
      memcpy(memory.data() + (offset - kRegisterWindow), &value, 4);
      return;
    }
    if (offset == kRegIntStatus) {
      // Writing a one clears that bit: status 3 written with 1 leaves 2. The line drops only when
      // no bit remains.
      status_ &= ~value;
      deassert = status_ == 0;
    } else {
      regs_[(offset / 4) % 16] = value;
      dma = offset == kRegDmaGo;
      // While held, the go is only remembered; HoldDma(false) runs it later with the registers as
      // they are then.
      if (dma && hold_dma_) {
        dma_waiting_ = true;
        dma = false;
      }
    }
  }
  if (deassert) tarn::kernel::DeassertInterrupt(kVector);
  if (dma) RunDma();
}

// Copies the registers under the lock and moves the data without it, so the registers can still be
// reached during a transfer.
void CardModel::RunDma() {
  uint64_t table, count, to_host, card;
  {
    std::lock_guard l(lock_);
    table = regs_[kRegDmaTableLow / 4] | (uint64_t(regs_[kRegDmaTableHigh / 4]) << 32);
    count = regs_[kRegDmaCount / 4];
    to_host = regs_[kRegDmaToHost / 4];
    card = regs_[kRegDmaCardOffset / 4];
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t d[16];
    // A bad descriptor ends the loop early, but the interrupt below is still raised, so the driver
    // is not left waiting.
    if (!tarn::kernel::CopyFromPhysical(table + i * 16, d, 16)) break;
    uint64_t address;
    uint32_t length;
    memcpy(&address, d, 8);
    memcpy(&length, d + 8, 4);
    if (card + length > memory.size()) break;
    if (to_host) {
      tarn::kernel::CopyToPhysical(address, memory.data() + card, length);
    } else {
      tarn::kernel::CopyFromPhysical(address, memory.data() + card, length);
    }
    card += length;
  }
  {
    std::lock_guard l(lock_);
    // Set before the line is raised, because Isr reads this status to decide whether the interrupt
    // is its own.
    status_ |= kIntDma;
  }
  tarn::kernel::AssertInterrupt(kVector);
}

void CardModel::HoldDma(bool hold) {
  bool run = false;
  {
    std::lock_guard l(lock_);
    hold_dma_ = hold;
    // Runs one transfer only if a go arrived during the hold. The mark is cleared under the lock,
    // so it cannot run twice.
    run = !hold && dma_waiting_;
    dma_waiting_ = false;
  }
  if (run) RunDma();
}

void CardModel::RaiseEvent() {
  {
    std::lock_guard l(lock_);
    status_ |= kIntEvent;
  }
  tarn::kernel::AssertInterrupt(kVector);
}

}  // namespace testdrv
