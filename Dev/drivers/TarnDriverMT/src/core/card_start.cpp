// Card start and stop: resources, BAR mapping, PCI configuration, firmware,
// the card layer, DMA and system buffers, the interrupt and the audio input
// thread; and the stop that takes down whatever part of that exists.
#include <ntstrsafe.h>
#include <tarn/kernel.h>

#include <cstdarg>
#include <cstring>

#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

constexpr ULONG kMegabyte = 1u << 20;

// One firmware family: the registry value that chooses its image, the file name patterns and the
// card codes it serves. A family with fewer than 13 codes leaves the rest of the array zero.
struct FirmwareDesign {
  const char16_t* valueName;
  const char16_t* smallPattern;  // values up to 99
  const char16_t* pattern;
  const char16_t* defaultFile;
  ULONG codes[13];
};

// The value fills the %d of a pattern: in the first family 89 gives Tolv_089.rbf through the small
// pattern and 120 gives Tolv_120.rbf through the other. The second family has the same pattern
// twice, so its numbers get no leading zero. A card code must stand in one family only, as the
// first match wins.
const FirmwareDesign kDesigns[] = {
    {u"TolvRbf",
     u"\\SystemRoot\\System32\\Drivers\\Tolv_0%d.rbf",
     u"\\SystemRoot\\System32\\Drivers\\Tolv_%d.rbf",
     u"\\SystemRoot\\System32\\Drivers\\Tolv_089.rbf",
     {0x020, 0x120, 0x220, 0x320}},
    {u"MirenRbf",
     u"\\SystemRoot\\System32\\Drivers\\Miren_%d.rbf",
     u"\\SystemRoot\\System32\\Drivers\\Miren_%d.rbf",
     u"\\SystemRoot\\System32\\Drivers\\Miren_423.rbf",
     {0x010, 0x210, 0x230, 0x310, 0x330, 0x410, 0x430, 0x510, 0x530, 0x610, 0x630, 0x710, 0x730}},
};

const FirmwareDesign* DesignOf(ULONG cardCode) {
  // Zero entries are the unused tail of a code list and are skipped; otherwise a card code of 0
  // would match the first family.
  for (const FirmwareDesign& d : kDesigns)
    for (ULONG code : d.codes)
      if (code && code == cardCode) return &d;
  return nullptr;
}

// Picks the image by the PCI subsystem id, reads it and gives it to the card layer. ext->Card is
// set only after the layer reports success, so a non-null Card means a loaded card to the rest of
// the driver. The PCI ids and the bridge pointers must already be in the extension.
NTSTATUS SelectAndLoadFirmware(PDEVICE_EXTENSION ext) {
  const FirmwareDesign* design = DesignOf(ext->SubsystemId);
  if (!design) return STATUS_UNSUCCESSFUL;
  ULONG value = 0;
  const bool have = NT_SUCCESS(ReadServiceDword(design->valueName, &value));
  WCHAR name[256];
  if (!FirmwareFileName(ext->SubsystemId, have, value, name, sizeof name)) return STATUS_UNSUCCESSFUL;
  ULONG length = 0;
  PUCHAR image = ReadFirmwareFile(name, &length);
  if (!image) return STATUS_UNSUCCESSFUL;
  // The layer gets its ids, bridge and analog store before it is initialized, because the call
  // below works on this context.
  ext->CardContext.deviceId = ext->PciDeviceId;
  ext->CardContext.cardCode = ext->SubsystemId;
  ext->CardContext.bridge = &ext->Bridge;
  InstallAnalogStore(ext);
  LONG loaded = Initialize_TarnCard_API(&ext->CardContext, image, length);
  // The image is freed whatever the result, so it is valid only during the call above.
  ExFreePoolWithTag(image, TARN_TAG);
  if (loaded != 0) {
    // Card is still null here, so TarnDriverStopDevice would not shut the layer down; it has to
    // happen now, before the stop clears the context. A null priv means there is nothing to shut
    // down.
    if (ext->CardContext.priv)
      Shutdown_TarnCard_API(&ext->CardContext);  // what the layer kept of the attempt
    return STATUS_UNSUCCESSFUL;
  }
  ext->Card = &ext->CardContext;
  return STATUS_SUCCESS;
}

// Needs ext->Card. An operation the card layer does not provide counts as 0 channels or a ring
// size of 0.
void InitAudioDefaults(PDEVICE_EXTENSION ext) {
  PTARN_CARD card = ext->Card;
  ext->Playthrough = 0;
  ext->SampleRate = 48000;
  ext->AudioOutputChannels =
      card->ops.GetAudioOutputChannelCount ? card->ops.GetAudioOutputChannelCount(card) : 0;
  ext->AudioInputChannels =
      card->ops.GetAudioInputChannelCount ? card->ops.GetAudioInputChannelCount(card) : 0;
  ext->AudioInputChannelsReported = ext->AudioInputChannels;
  ext->AudioRingSize = card->ops.GetAudioRingSize ? card->ops.GetAudioRingSize(card) : 0;
  ext->AudioInputRingSize = ext->AudioRingSize;
  // Four bytes a sample: 48000 Hz with 8 channels gives 48000 * 8 * 4 / 50 = 30720 bytes a chunk
  // and a step of 32. Both values depend on the channel count, and the chunk also on SampleRate,
  // so they must follow a change of either.
  ext->AudioOutputChunk = ext->SampleRate * ext->AudioOutputChannels * 4 / 50;
  ext->AudioOutputStep = ext->AudioOutputChannels * 4;
}

// Builds the map from channel number to fifo that PlaybackFifoOf and CaptureFifoOf answer from.
// The entries point into the extension's own fifo arrays, so freeing the table frees no fifo.
NTSTATUS CreateChannelTable(PDEVICE_EXTENSION ext) {
  auto* table = static_cast<PCHANNEL_ENTRY>(
      ExAllocatePoolWithTag(NonPagedPool, TARN_CHANNELS * sizeof(CHANNEL_ENTRY), TARN_TAG));
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;
  // Pool memory comes uninitialized, so each entry is first marked as having no fifo; channels
  // without one keep that mark.
  for (ULONG i = 0; i < TARN_CHANNELS; ++i) table[i] = {nullptr, CHANNEL_NONE};
  PTARN_CARD card = ext->Card;
  ULONG outputs = card->ops.GetVideoOutputChannelCount ? card->ops.GetVideoOutputChannelCount(card) : 0;
  ULONG inputs = card->ops.GetVideoInputChannelCount ? card->ops.GetVideoInputChannelCount(card) : 0;
  // Outputs take entries 0 and 1 and inputs start at entry 2, so a third output would collide with
  // the first input. With 1 output and 2 inputs, entries 0, 2 and 3 are filled and entry 1 stays
  // CHANNEL_NONE.
  outputs = outputs > 2 ? 2 : outputs;
  inputs = inputs > 2 ? 2 : inputs;
  ext->PlaybackFifoCount = outputs;
  ext->CaptureFifoCount = inputs;
  for (ULONG i = 0; i < outputs; ++i) {
    ext->PlaybackFifos[i].Channel = i;
    table[i] = {&ext->PlaybackFifos[i], CHANNEL_PLAYBACK_FIFO};
  }
  for (ULONG i = 0; i < inputs; ++i) {
    ext->CaptureFifos[i].Channel = 2 + i;
    table[2 + i] = {&ext->CaptureFifos[i], CHANNEL_CAPTURE_FIFO};
  }
  ext->ChannelTable = table;
  return STATUS_SUCCESS;
}

// Carves all request records out of one allocation and links them into DmaFree. The records are
// never freed singly; TarnDriverStopDevice frees the block and then resets the lists that pointed
// into it.
NTSTATUS CreateDmaPool(PDEVICE_EXTENSION ext) {
  static_assert(TARN_DMA_REQUESTS * sizeof(DMA_REQUEST) <= 8192, "the request pool is one 8 KB allocation");
  ext->DmaPool = static_cast<PDMA_REQUEST>(ExAllocatePoolWithTag(NonPagedPool, 8192, TARN_TAG));
  if (!ext->DmaPool) return STATUS_UNSUCCESSFUL;
  // Zero is DMA_FREE, so each record starts in the state that matches the list it is put on.
  memset(ext->DmaPool, 0, 8192);
  InitializeListHead(&ext->DmaFree);
  InitializeListHead(&ext->DmaQueued);
  for (ULONG i = 0; i < TARN_DMA_REQUESTS; ++i) InsertTailList(&ext->DmaFree, &ext->DmaPool[i].Link);
  ext->DmaQueuedCount = 0;
  ext->DmaCurrent = nullptr;
  return STATUS_SUCCESS;
}

// Returning from the media loop ends the thread, which signals the thread object
// TarnDriverStopDevice waits on.
void AudioThreadMain(PVOID context) {
  MediaAudioInputThread(static_cast<PDEVICE_EXTENSION>(context));
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The start goes on without the thread when the card has no video input or the thread cannot be
// created; AudioThread then stays null and the stop skips its wait.
void StartAudioThread(PDEVICE_EXTENSION ext) {
  // Cleared before the thread exists, so that a stop signal left from an earlier run does not end
  // the new thread at once.
  KeClearEvent(&ext->AudioThreadStop);
  PTARN_CARD card = ext->Card;
  if (!card->ops.GetVideoInputChannelCount || !card->ops.GetVideoInputChannelCount(card)) return;
  HANDLE thread = nullptr;
  if (!NT_SUCCESS(
          PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, AudioThreadMain, ext)))
    return;
  PVOID object = nullptr;
  // The stop waits on the thread object, not on the handle. This reference keeps the object valid
  // after the handle is closed, and TarnDriverStopDevice releases it after the wait.
  if (NT_SUCCESS(
          ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr)))
    ext->AudioThread = static_cast<PKTHREAD>(object);
  ZwClose(thread);
}

// Pended requests the core keeps (sync waits, queued DMA, audio waits) end
// when the card stops: nothing would complete them afterwards.
void CompleteList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    // Null does not mean an empty list: an IRP whose cancel routine is already running stays
    // queued. Emptiness is therefore read separately, under the same lock hold, to tell "done"
    // from "wait for the cancel".
    PIRP irp = TakeCompletableIrp(head);
    const bool empty = IsListEmpty(head);
    KeReleaseSpinLock(lock, irql);
    if (irp) {
      // Completed after the lock is released, because completion can run other drivers' code that
      // must not find the list lock held.
      CompleteIrp(irp, STATUS_CANCELLED, 0);
    } else if (empty) {
      return;
    } else {
      // What is left is being cancelled: its cancel routine takes it.
      KeStallExecutionProcessor(10);
    }
  }
}

// Runs only once the gate is closed and the DPCs are flushed, so nothing adds to these lists or
// completes from them meanwhile, except cancel routines.
void EndPendedRequests(PDEVICE_EXTENSION ext) {
  for (PLAYBACK_FIFO& f : ext->PlaybackFifos) CardSyncWaitsCancelAll(&f.Sync.Waits);
  for (CAPTURE_FIFO& f : ext->CaptureFifos) CardSyncWaitsCancelAll(&f.Sync.Waits);
  CompleteList(&ext->AudioOutputWaits, &ext->AudioOutputWaitLock);
  CompleteList(&ext->AudioInputWaits, &ext->AudioInputWaitLock);
  AbortDmaRequests(ext);
}

}  // namespace

NTSTATUS FormatFileName(PWSTR buffer, SIZE_T bytes, PCWSTR format, ...) {
  // The size is in bytes and must hold at least the terminating zero, which takes 2. A name that
  // does not fit comes back as STATUS_BUFFER_OVERFLOW, which NT_SUCCESS treats as a failure, so
  // FirmwareFileName never reports a cut-off name as good.
  if (bytes < 2 || bytes > 0x7FFFFFFF * sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlStringCbVPrintfW(buffer, bytes, format, args);
  va_end(args);
  return status;
}

bool FirmwareFileName(ULONG cardCode, bool haveValue, ULONG value, PWSTR buffer, SIZE_T bytes) {
  const FirmwareDesign* design = DesignOf(cardCode);
  if (!design) return false;
  NTSTATUS status;
  if (!haveValue)
    status = FormatFileName(buffer, bytes, design->defaultFile);
  else
    status = FormatFileName(buffer, bytes, value <= 99 ? design->smallPattern : design->pattern, int(value));
  return NT_SUCCESS(status);
}

// Runs at passive level, as the Zw file calls require. *length is written only on success; an
// empty file, one above 256 MB, a short read or a failed allocation all give null. The size limit
// also makes the cast of the 64-bit file size to ULONG lossless.
PUCHAR ReadFirmwareFile(PCWSTR fileName, PULONG length) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, fileName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK iosb{};
  // SYNCHRONIZE together with the synchronous option makes ZwReadFile return only when the read is
  // done, so iosb and the buffer can be used right after it.
  NTSTATUS status = ZwCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(status)) return nullptr;
  PUCHAR image = nullptr;
  FILE_STANDARD_INFORMATION info{};
  status = ZwQueryInformationFile(file, &iosb, &info, sizeof info, FileStandardInformation);
  // The image is the file's bytes, no more: the end of file, not the space
  // the file system set aside for it.
  if (NT_SUCCESS(status) && info.EndOfFile.QuadPart > 0 && info.EndOfFile.QuadPart <= 0x10000000) {
    const ULONG bytes = ULONG(info.EndOfFile.QuadPart);
    image = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, TARN_TAG));
    if (image) {
      LARGE_INTEGER offset{};
      status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, image, bytes, &offset, nullptr);
      if (NT_SUCCESS(status) && iosb.Information == bytes) {
        *length = bytes;
      } else {
        ExFreePoolWithTag(image, TARN_TAG);
        image = nullptr;
      }
    }
  }
  ZwClose(file);
  return image;
}

NTSTATUS AccessPciConfigSpace(PDEVICE_OBJECT device, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length) {
  return CardAccessPciConfig(device, write, buffer, offset, length);
}

NTSTATUS TarnDriverStartDevice(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                               PCM_PARTIAL_RESOURCE_LIST translated) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  // Card is the sign of a running card. A failed start goes through the stop, which sets it back
  // to null, so a later start tries again from the beginning.
  if (ext->Card) return STATUS_SUCCESS;  // already running
  NTSTATUS status = TarnDriverStartCard(device, raw, translated);
  if (!NT_SUCCESS(status)) TarnDriverStopDevice(device);  // takes down what the start built
  return status;
}

NTSTATUS TarnDriverStartCard(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                             PCM_PARTIAL_RESOURCE_LIST translated) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  // The previous stop left this at 1, which would keep the DPC from doing any work.
  InterlockedExchange(&ext->Stopping, 0);
  // 1. Resources.
  ext->BarCount = 0;
  // Vector 0 stands for "no interrupt resource" and is tested before the interrupt is connected.
  ext->InterruptVector = 0;
  if (translated) {
    for (ULONG i = 0; i < translated->Count; ++i) {
      const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = translated->PartialDescriptors[i];
      if (d.Type == CmResourceTypeInterrupt) {
        ext->InterruptLevel = KIRQL(d.u.Interrupt.Level);
        ext->InterruptVector = d.u.Interrupt.Vector;
        ext->InterruptAffinity = d.u.Interrupt.Affinity;
        ext->InterruptLatched = (d.Flags & CM_RESOURCE_INTERRUPT_LATCHED) != 0;
      } else if (d.Type == CmResourceTypeMemory && ext->BarCount < TARN_MAX_BARS) {
        // Memory ranges are numbered in the order they are listed, and that order matters: index 0
        // becomes the bridge's Lcr window and index 1 its Fpga window. Ranges beyond the fifth are
        // ignored.
        BAR_ENTRY& bar = ext->Bars[ext->BarCount++];
        bar.Physical = ULONG64(d.u.Memory.Start.QuadPart);
        bar.Length = bar.UserLength = d.u.Memory.Length;
        bar.System = 0;
      }
    }
  }
  (void)raw;
  // 3. Map every BAR of at most 16 MB with its own length.
  for (LONG i = LONG(ext->BarCount) - 1; i >= 0; --i) {
    BAR_ENTRY& bar = ext->Bars[i];
    // A skipped BAR keeps System at 0, which the stop reads as "nothing to unmap". Its physical
    // address and length stay in the table.
    if (bar.Length == 0 || bar.Length > TARN_MAX_MAPPED_BAR) continue;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(bar.Physical);
    PVOID mapped = MmMapIoSpace(pa, bar.Length, MmNonCached);
    // BARs mapped so far stay recorded in the table, and TarnDriverStopDevice unmaps them.
    if (!mapped) return STATUS_UNSUCCESSFUL;
    bar.System = ULONG64(reinterpret_cast<ULONG_PTR>(mapped));
  }
  ext->Bridge.Lcr = ext->BarCount > 0 ? reinterpret_cast<volatile ULONG*>(ext->Bars[0].System) : nullptr;
  ext->Bridge.Fpga = ext->BarCount > 1 ? reinterpret_cast<volatile ULONG*>(ext->Bars[1].System) : nullptr;
  // 4. PCI configuration.
  USHORT command = 0;
  // Offset 4 is the PCI command register. It is read first so that the other enable bits survive,
  // and only 2 bytes are written because the status register follows at offset 6, where writing
  // back set bits would clear them.
  AccessPciConfigSpace(device, FALSE, &command, 4, 2);
  command |= 0x10;  // memory write and invalidate
  AccessPciConfigSpace(device, TRUE, &command, 4, 2);
  AccessPciConfigSpace(device, FALSE, &command, 4, 2);
  // The identity has to be read before TarnDriverInitDevice, since SubsystemId chooses the
  // firmware.
  CardPciIdentity identity;
  CardReadPciIdentity(device, &identity);
  ext->PciVendorId = identity.vendorId;
  ext->PciDeviceId = identity.deviceId;
  ext->PciRevision = identity.revision;
  ext->SubsystemVendorId = identity.subsystemVendorId;
  ext->SubsystemId = identity.subsystemId;
  // 5. The bridge, DMA, then the card.
  if (ext->PciDeviceId != 0x9056) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(SetupDmaAdapters(ext))) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(TarnDriverInitDevice(ext))) return STATUS_UNSUCCESSFUL;
  // 6. DPC.
  IoInitializeDpcRequest(device, TarnDriverDpcForIsr);
  // High importance puts the DPC at the front of the processor's queue, ahead of other drivers'
  // waiting DPCs.
  KeSetImportanceDpc(&device->Dpc, HighImportance);
  // 7. Interrupt, last: the ISR never sees a half-built extension.
  if (!ext->InterruptVector) {
    // A card without an interrupt resource still starts. Interrupt stays null, and RunSynchronized
    // then calls its routine directly.
    OpenCardGate(ext);
    return STATUS_SUCCESS;
  }
  // The vector is shared, so the ISR can be called for another device's interrupt. No spin lock is
  // passed: the interrupt object uses its own.
  NTSTATUS status = IoConnectInterrupt(&ext->Interrupt, TarnDriverIsr, ext, nullptr, ext->InterruptVector,
                                       ext->InterruptLevel, ext->InterruptLevel, LevelSensitive, TRUE,
                                       ext->InterruptAffinity, FALSE);
  if (!NT_SUCCESS(status)) {
    // The stop tests this pointer to decide whether there is an interrupt to disconnect.
    ext->Interrupt = nullptr;
    return status;
  }
  tarn::kernel::NameLock(ext->Interrupt, TARN_LOCK_INTERRUPT);
  // Requests are let in only now, when everything they may touch exists.
  OpenCardGate(ext);
  return STATUS_SUCCESS;
}

// The steps run in order of need: the firmware load sets ext->Card, which the later steps use. A
// failure returns at once and leaves what was built to TarnDriverStopDevice. The ten buffer sizes
// add up to 5 * 1 + 4 * 2 + 8 = 21 MB.
NTSTATUS TarnDriverInitDevice(PDEVICE_EXTENSION ext) {
  // 1. System buffer sizes: 0-4 1 MB, 5-8 2 MB, 9 8 MB.
  for (ULONG i = 0; i < TARN_SYSTEM_BUFFERS; ++i)
    ext->SystemBufferSizes[i] = i <= 4 ? kMegabyte : i <= 8 ? 2 * kMegabyte : 8 * kMegabyte;
  // 3-4. The card layer with its image.
  if (!NT_SUCCESS(SelectAndLoadFirmware(ext))) return STATUS_UNSUCCESSFUL;
  PTARN_CARD card = ext->Card;
  ULONG cardType = 0;
  ext->VideoPropertyWord = card->ops.GetCardCapabilities ? card->ops.GetCardCapabilities(card, &cardType) : 0;
  ext->CardType = cardType;
  // 5. Reference settings.
  ReadReferenceSettings(ext);
  // 6. Framestore buffers.
  ext->RenderBufferCount =
      card->ops.CalculateFramestoreFormats ? card->ops.CalculateFramestoreFormats(card) : 0;
  // 7. Audio defaults.
  InitAudioDefaults(ext);
  // 8. Channel table.
  NTSTATUS status = CreateChannelTable(ext);
  if (!NT_SUCCESS(status)) return status;
  // 9. DMA request pool.
  if (!NT_SUCCESS(CreateDmaPool(ext))) return STATUS_UNSUCCESSFUL;
  // 10. System buffers.
  if (!NT_SUCCESS(AllocateSystemBuffers(ext))) return STATUS_UNSUCCESSFUL;
  // 12. Relays and the default output mode.
  ReadBypassRelaySettings(ext);
  // The relay and mode settings come before OutputVideoMode is read from the card in step 14, so
  // that field holds what the card really runs, not what the registry asked for.
  ReadDefaultVideoMode(ext);
  // 2, 8, 12, 13. RS-422 ports, fifo objects, audio sources and audio input objects.
  status = MediaStart(ext);
  if (!NT_SUCCESS(status)) return status;
  // 14. Current output mode.
  ext->OutputVideoMode = card->ops.GetVideoOutputRaster ? card->ops.GetVideoOutputRaster(card) : 0;
  // 15. Audio input thread.
  StartAudioThread(ext);
  // 16. Analog monitor settings.
  ReadAnalogMonitorSettings(ext);
  return STATUS_SUCCESS;
}

namespace {
// Interrupt lock held: the card's interrupts off, and the DPCs told to stop.
BOOLEAN QuietCardSynch(PVOID context) {
  auto* ext = static_cast<PDEVICE_EXTENSION>(context);
  PTARN_CARD card = ext->Card;
  // priv is null until the layer is initialized, and its operations are not called before that.
  // Both changes happen in one hold of the interrupt lock, so no ISR runs between them.
  if (card && card->priv && card->ops.EnableCardInterrupts) card->ops.EnableCardInterrupts(card, 0);
  InterlockedExchange(&ext->Stopping, 1);
  return TRUE;
}
}  // namespace

void TarnDriverStopDevice(PDEVICE_OBJECT device) {
  if (!device) return;
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (!ext) return;
  // Each step takes down only what exists: a start may have failed half way.
  CloseCardGate(ext);
  // The thread goes first, while the card, the media state and the mappings still exist. The wait
  // has no time limit, so the stop hangs if MediaAudioInputThread does not react to the event.
  if (ext->AudioThread) {
    KeSetEvent(&ext->AudioThreadStop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(ext->AudioThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(ext->AudioThread);
    ext->AudioThread = nullptr;
  }
  // The card raises nothing more and the DPCs stop their work, both under
  // the interrupt lock, so an ISR under way finishes first and no later one
  // queues a DPC; the DPCs already queued finish while the interrupt object
  // they synchronise with still exists, and only then does it go.
  if (ext->Interrupt) {
    RunSynchronized(ext, QuietCardSynch, ext);
  } else {
    InterlockedExchange(&ext->Stopping, 1);
  }
  KeFlushQueuedDpcs();
  if (ext->Interrupt) {
    IoDisconnectInterrupt(ext->Interrupt);
    ext->Interrupt = nullptr;
  }
  // With the interrupt gone nothing queues the DPC again; one still waiting is removed, and the
  // second flush lets one already running finish before its data is taken down.
  KeRemoveQueueDpc(&device->Dpc);
  KeFlushQueuedDpcs();
  // Bits no DPC took would otherwise be served as events of the next start.
  ext->PendingInterruptBits = 0;
  if (ext->DmaPool) EndPendedRequests(ext);
  // The channel table is the test for MediaStop, and it exists before MediaStart is called.
  // MediaStop therefore also runs when the request pool or the system buffers failed and
  // MediaStart never ran.
  if (ext->ChannelTable) MediaStop(ext);
  if (ext->Card) {
    // Shut down while the BARs are still mapped, because the layer reaches the card through the
    // bridge pointers.
    Shutdown_TarnCard_API(ext->Card);
    ext->Card = nullptr;
  }
  // Also clears priv, so a failed firmware load in the next start does not mistake this run's
  // leftover for its own.
  memset(&ext->CardContext, 0, sizeof ext->CardContext);
  for (ULONG i = 0; i < ext->BarCount; ++i) {
    BAR_ENTRY& bar = ext->Bars[i];
    if (bar.System) MmUnmapIoSpace(reinterpret_cast<PVOID>(bar.System), bar.Length);
    bar.System = 0;
  }
  ext->BarCount = 0;
  // These pointers led into the windows just unmapped.
  ext->Bridge = {};
  FreeSystemBuffers(ext);
  if (ext->ChannelTable) ExFreePoolWithTag(ext->ChannelTable, TARN_TAG);
  ext->ChannelTable = nullptr;
  ext->PlaybackFifoCount = ext->CaptureFifoCount = 0;
  if (ext->DmaPool) ExFreePoolWithTag(ext->DmaPool, TARN_TAG);
  ext->DmaPool = nullptr;
  // The list links lay in the pool just freed. Empty heads leave no path into that memory.
  InitializeListHead(&ext->DmaFree);
  InitializeListHead(&ext->DmaQueued);
  ext->DmaCurrent = nullptr;
  ext->DmaQueuedCount = 0;
  // Released after FreeSystemBuffers, as a common buffer is given back through the adapter it came
  // from.
  ReleaseDmaAdapters(ext);
}
