// Card start and stop: resources and BAR mappings, the PCI identity, the DMA
// adapter, the device initialisation (card layer, per-device-id settings,
// registry values, RS-422 ports, request pools, system buffers, channels and
// audio threads), the interrupt; and the stop that undoes all of it.
#include <cstring>

#include "QuillDriver.h"

namespace {

// Per-device settings that TarnDriverInitDevice copies into the extension. smallSize is the size
// of buffers 0-4 and largeSize that of 5-8. AllocateSystemBuffer refuses size 0, so a zero
// smallSize ends the initialisation with STATUS_UNSUCCESSFUL, while a zero largeSize only leaves
// 5-8 empty.
struct DeviceIdSettings {
  USHORT deviceId;
  LONG bars[3];
  ULONG smallSize;
  ULONG largeSize;
};
constexpr DeviceIdSettings kDeviceIdSettings[] = {
    {0x0007, {0, -1, -1}, 0x100000, 0x1000000},
    {0x0800, {0, -1, -1}, 0, 0},
    {0x0850, {0, -1, -1}, 0, 0},
    {0x0870, {0, -1, -1}, 0, 0},
    {0x0950, {2, 3, -1}, 0, 0},
    {0x1421, {2, 3, -1}, 0, 0},
    {0x9056, {2, -1, -1}, 0, 0},
};
// Used when the device id matches no row; its zero sizes have the same effect as in a row.
constexpr DeviceIdSettings kOtherDeviceId = {0, {0, 0, 0}, 0, 0};

constexpr ULONG kBuffer9Size = 0x800000;

// Returns null when the key cannot be opened. Otherwise the caller owns the handle and closes it
// with ZwClose.
HANDLE OpenServiceKey() {
  HANDLE key = nullptr;
  return NT_SUCCESS(CardOpenKey(QuillServiceKey(), &key)) ? key : nullptr;
}

void WriteDword(HANDLE key, PCWSTR name, ULONG value) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  ZwSetValueKey(key, &text, 0, REG_DWORD, &value, sizeof value);
}

// The value names of each reference source.
struct SourceNames {
  ULONG source;
  PCWSTR timing;
  PCWSTR raw;
};
constexpr SourceNames kSources[] = {
    {0, u"QUILL_GEN_REF_SIG_TIM", u"QUILL_GEN_REF_SIG_TIM_RAW"},
    {0x20000, u"QUILL_SDIA_REF_SIG_TIM", u"QUILL_SDIA_REF_SIG_TIM_RAW"},
    {0x10000, u"QUILL_SDIB_REF_SIG_TIM", u"QUILL_SDIB_REF_SIG_TIM_RAW"},
};
// Wants the bare source code, with the low 16 bits already masked off: 0x20000 matches, 0x20005
// does not. Null means that the source has no registry names.
const SourceNames* NamesOf(ULONG source) {
  for (const SourceNames& s : kSources)
    if (s.source == source) return &s;
  return nullptr;
}

// Restores at start what WriteReferenceTiming saved. It programs the card, so it has to run after
// QcInitialize. Without a stored source, or with one that has no names, the card's genlock
// settings are left alone.
void ReadReferenceTiming(PQUILL_EXTENSION ext) {
  HANDLE key = OpenServiceKey();
  if (!key) return;
  ULONG source = 0;
  if (NT_SUCCESS(ReadRegistryDword(key, u"QUILL_REF_SIG_SRC", &source))) {
    if (const SourceNames* names = NamesOf(source)) {
      QcSetGenlockSource(ext->card, source);
      // A missing timing value programs 0, not the source code.
      ULONG timing = 0;
      bool haveTiming = NT_SUCCESS(ReadRegistryDword(key, names->timing, &timing));
      if (!haveTiming) timing = 0;
      if (QcHasGenlockTiming(ext->card)) QcSetGenlockTiming(ext->card, timing);
      ext->timingLow = timing;
      ULONG raw = 0;
      // The raw value is taken only along with a stored timing, so that a high half is not paired
      // with a low half that merely defaulted to 0.
      if (haveTiming && NT_SUCCESS(ReadRegistryDword(key, names->raw, &raw))) ext->timingHigh = raw;
    }
  }
  ZwClose(key);
}

void ReadBypassRelaySettings(PQUILL_EXTENSION ext) {
  HANDLE key = OpenServiceKey();
  struct Relay {
    PCWSTR name;
    ULONG relay;
  } relays[] = {{u"BYPASS_RELAY_A", 200}, {u"BYPASS_RELAY_B", 201}};
  for (const Relay& r : relays) {
    ULONG value = 0;
    // A missing value counts as 0 and is written back, so the name exists in the registry
    // afterwards. Without the key, both relays still get 0.
    if (!key || !NT_SUCCESS(ReadRegistryDword(key, r.name, &value))) {
      value = 0;
      if (key) WriteDword(key, r.name, 0);
    }
    // Only 0 is ever sent: a non-zero setting leaves the relay as it is.
    if (value == 0) QcSetBypassRelay(ext->card, r.relay, 0);
  }
  if (key) ZwClose(key);
}

ULONG ReadDefaultVideoMode() {
  HANDLE key = OpenServiceKey();
  ULONG mode = VID_FMT_1080I_5000;
  if (key) {
    if (!NT_SUCCESS(ReadRegistryDword(key, u"DfltVidMode", &mode))) mode = VID_FMT_1080I_5000;
    ZwClose(key);
  }
  // The registry value may be any 32-bit number, so one at or past the mode count falls back to
  // the default before it reaches QcInitialize.
  return mode >= LOOMSET_DEVICE_MODE_COUNT ? ULONG(VID_FMT_1080I_5000) : mode;
}

// Fills the slot only once the allocation has succeeded; on failure it stays as it was. The memory
// is zeroed, and b.size must remain the allocated length because FreeSystemBuffers passes it back.
NTSTATUS AllocateSystemBuffer(PQUILL_EXTENSION ext, ULONG index, ULONG kind, ULONG size) {
  SystemBuffer& b = ext->buffers[index];
  if (!size) return STATUS_UNSUCCESSFUL;
  PHYSICAL_ADDRESS pa{};
  PVOID va = ext->adapter->DmaOperations->AllocateCommonBuffer(ext->adapter, size, &pa, FALSE);
  if (!va) return STATUS_UNSUCCESSFUL;
  memset(va, 0, size);
  b.kernel = va;
  b.physical = pa;
  b.size = size;
  b.allocationSize = size;
  b.kind = kind;
  b.user = 0;
  // All ones stands for no owner; FreeSystemBuffers puts the same mark back.
  b.ownerProcess = b.ownerThread = ~0ull;
  return STATUS_SUCCESS;
}

// Needs ext->adapter, which made the buffers, so it must run before the adapter goes. Every slot
// is reset afterwards, so a second call frees nothing.
void FreeSystemBuffers(PQUILL_EXTENSION ext) {
  for (SystemBuffer& b : ext->buffers) {
    if (b.kernel && b.size && ext->adapter)
      ext->adapter->DmaOperations->FreeCommonBuffer(ext->adapter, b.size, b.physical, b.kernel, FALSE);
    b = SystemBuffer{};
    b.ownerProcess = b.ownerThread = ~0ull;
  }
}

BOOLEAN DisableInterruptsLocked(PVOID context) {
  QcEnableInterrupts(static_cast<PQUILL_EXTENSION>(context)->card, false);
  return TRUE;
}
BOOLEAN EnableInterruptsLocked(PVOID context) {
  QcEnableInterrupts(static_cast<PQUILL_EXTENSION>(context)->card, true);
  return TRUE;
}

// Brings up the card layer first, since everything after it asks or programs the card. Interrupts
// are turned off at the card right away and stay off until TarnDriverStartDevice has connected the
// handler. The adapter must already exist for the system buffers, and the fifos come after those
// buffers.
NTSTATUS TarnDriverInitDevice(PQUILL_EXTENSION ext) {
  ext->dmaDone = 0;
  ULONG mode = ReadDefaultVideoMode();
  if (!QcInitialize(ext->card, mode)) return STATUS_UNSUCCESSFUL;
  QuillSynchronize(ext, DisableInterruptsLocked, ext);

  USHORT deviceId = 0;
  // Offset 2 in PCI configuration space is the 16-bit device id.
  QuillAccessPciConfig(ext, false, &deviceId, 2, 2);
  const DeviceIdSettings* settings = &kOtherDeviceId;
  for (const DeviceIdSettings& s : kDeviceIdSettings)
    if (s.deviceId == deviceId) settings = &s;
  for (int i = 0; i < 3; ++i) ext->barIndex[i] = settings->bars[i];
  ext->smallBufferSize = settings->smallSize;
  ext->largeBufferSize = settings->largeSize;

  ReadReferenceTiming(ext);
  InitSerialPorts(ext);

  ext->capabilityWord = QcCapabilities(ext->card, &ext->cardType);
  ext->dmaReady = 1;
  ULONG ring = QcAudioRingSize(ext->card);
  // A card layer that reports no ring size gets 0x100000.
  ext->audioRingSize = ring ? ring : 0x100000;

  // The request pools were made with the adapter (dma.cpp).

  // System buffers: 0-4 and 9 must exist, 5-8 as memory allows.
  static const ULONG kRequired[] = {0, 1, 2, 3, 4};
  for (ULONG i : kRequired)
    if (!NT_SUCCESS(AllocateSystemBuffer(ext, i, 1, ext->smallBufferSize))) return STATUS_UNSUCCESSFUL;
  // Taken before the optional buffers, so that those cannot use up the memory this required one
  // needs.
  if (!NT_SUCCESS(AllocateSystemBuffer(ext, 9, 1, kBuffer9Size))) return STATUS_UNSUCCESSFUL;
  // The first failure ends the loop: if 6 fails, 5 is kept, 7 and 8 are not tried, and the start
  // goes on.
  for (ULONG i = 5; i <= 8; ++i)
    if (!NT_SUCCESS(AllocateSystemBuffer(ext, i, 0, ext->largeBufferSize))) break;

  NTSTATUS status = TarnDriverInitFifos(ext);
  if (!NT_SUCCESS(status)) return status;
  ReadBypassRelaySettings(ext);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReadRegistryDword(HANDLE key, PCWSTR name, ULONG* value) { return CardReadRegistryDword(key, name, value); }

// Saves the halves that TIMING_ADJUST left in the extension, under the names of the source the
// card uses now. A genlock format of 0x20003 gives source 0x20000 and so the SDIA names. For a
// source without names nothing is written.
void WriteReferenceTiming(PQUILL_EXTENSION ext) {
  HANDLE key = OpenServiceKey();
  if (!key) return;
  ULONG source = QcGenlockFormat(ext->card) & 0xFFFF0000u;
  if (const SourceNames* names = NamesOf(source)) {
    WriteDword(key, names->timing, ext->timingLow);
    WriteDword(key, u"QUILL_REF_SIG_SRC", source);
    WriteDword(key, names->raw, ext->timingHigh);
  }
  ZwClose(key);
}

// Only looks the timing up; programming it is the caller's job. An unknown source, an unopened key
// and a missing value all give 0, the same as a stored 0. Registry access needs PASSIVE_LEVEL.
ULONG ReadSourceTiming(PQUILL_EXTENSION, ULONG source) {
  const SourceNames* names = NamesOf(source);
  if (!names) return 0;
  HANDLE key = OpenServiceKey();
  if (!key) return 0;
  ULONG timing = 0;
  if (!NT_SUCCESS(ReadRegistryDword(key, names->timing, &timing))) timing = 0;
  ZwClose(key);
  return timing;
}

// Each step builds on the one before: resources, mappings, card layer, DMA adapter, device
// initialisation, interrupt. The gate opens last, so requests are let in only when all of it is in
// place.
NTSTATUS TarnDriverStartDevice(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                               PCM_PARTIAL_RESOURCE_LIST translated) {
  PQUILL_EXTENSION ext = QuillExt(device);
  if (!translated) return STATUS_UNSUCCESSFUL;
  ext->barCount = 0;
  for (ULONG i = 0; i < translated->Count; ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &translated->PartialDescriptors[i];
    // The raw and translated lists run in parallel. The raw entry decides the type, but the
    // addresses, vector and level come from the translated one, which is what mapping and
    // connecting need.
    UCHAR type = raw && i < raw->Count ? raw->PartialDescriptors[i].Type : d->Type;
    if (type == CmResourceTypeInterrupt) {
      ext->irql = KIRQL(d->u.Interrupt.Level);
      ext->vector = d->u.Interrupt.Vector;
      ext->affinity = d->u.Interrupt.Affinity;
      ext->latched = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? 1 : 0;
    } else if (type == CmResourceTypeMemory && ext->barCount < QUILL_MAX_BARS) {
      BarDescriptor& bar = ext->bars[ext->barCount++];
      bar.physical = d->u.Memory.Start;
      bar.length = d->u.Memory.Length;
    }
  }
  // Each BAR is mapped with its own resource length: a longer mapping would
  // reach whatever lies beyond the card's window.
  PVOID systems[QUILL_MAX_BARS] = {};
  ULONG lengths[QUILL_MAX_BARS] = {};
  // The index is signed because the loop counts down past 0. A BAR of length 0 is skipped but
  // keeps its place: its entries stay null and 0, so the other BARs reach QcCreate under their own
  // index.
  for (LONG i = LONG(ext->barCount) - 1; i >= 0; --i) {
    BarDescriptor& bar = ext->bars[i];
    if (!bar.length) continue;
    bar.system = MmMapIoSpace(bar.physical, bar.length, MmNonCached);
    if (!bar.system) return STATUS_UNSUCCESSFUL;
    systems[i] = bar.system;
    lengths[i] = bar.length;
  }
  CardPciIdentity pci;
  CardReadPciIdentity(ext->self, &pci);
  USHORT command = 0, status16 = 0;
  QuillAccessPciConfig(ext, false, &command, 4, 2);
  QuillAccessPciConfig(ext, false, &status16, 6, 2);
  QuillCardIdentity identity{};
  identity.deviceId = pci.deviceId;
  identity.revisionId = pci.revision;
  identity.subsystemVendorId = pci.subsystemVendorId;
  identity.subsystemId = pci.subsystemId;
  ext->revision = pci.revision;
  ext->card = QcCreate(systems, lengths, ext->barCount, identity, ext);
  if (!ext->card) return STATUS_UNSUCCESSFUL;

  if (!NT_SUCCESS(QuillDriverCreateDMAAdapter(ext))) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(TarnDriverInitDevice(ext))) return STATUS_UNSUCCESSFUL;

  // The DPC must be ready before the interrupt is connected, because the handler can run from that
  // moment on, also for another device sharing the line.
  IoInitializeDpcRequest(device, TarnDriverDpcForIsr);
  KeSetImportanceDpc(&device->Dpc, HighImportance);
  // The interrupt is connected as shareable. An empty affinity mask would name no processor, so 1,
  // the first processor, takes its place.
  NTSTATUS result = IoConnectInterrupt(&ext->interrupt, TarnDriverIsr, ext, nullptr, ext->vector, ext->irql,
                                       ext->irql, ext->latched ? Latched : LevelSensitive, TRUE,
                                       ext->affinity ? ext->affinity : 1, FALSE);
  if (!NT_SUCCESS(result)) {
    ext->interrupt = nullptr;
    return result;
  }
  // Undoes the disabling in TarnDriverInitDevice, now that a handler is there to answer the card.
  QuillSynchronize(ext, EnableInterruptsLocked, ext);
  CardGateOpen(&ext->gate);
  return STATUS_SUCCESS;
}

NTSTATUS TarnDriverStopDevice(PDEVICE_OBJECT device) {
  PQUILL_EXTENSION ext = QuillExt(device);
  // ext->card marks a started device. It is cleared near the end, so a repeated stop returns
  // success without doing anything.
  if (!ext || !ext->card) return STATUS_SUCCESS;
  // Requests under way finish; later ones are refused until a new start.
  CardGateClose(&ext->gate);
  // The audio threads go first: one may be waiting for a transfer that only
  // the interrupt can finish.
  for (ULONG i = 0; i < ext->captureCount; ++i)
    if (ext->capture[i]) StopAudioInputThread(ext->capture[i]);
  // The card raises nothing more, the DPCs it queued finish, and only then
  // does the interrupt object go: a DPC still running synchronises with it.
  if (ext->interrupt) QuillSynchronize(ext, DisableInterruptsLocked, ext);
  KeFlushQueuedDpcs();
  if (ext->interrupt) {
    IoDisconnectInterrupt(ext->interrupt);
    ext->interrupt = nullptr;
  }
  StopSerialPorts(ext);
  QuillCancelTransport(ext);
  // No transfer may go on reaching host pages or tables that go below.
  QcAbortDma(ext->card);
  QcShutdown(ext->card);
  // Only after QcShutdown, which may still need the registers. From here on nothing may touch
  // them, QcDestroy below included. Each window is unmapped with the length it was mapped with.
  for (ULONG i = 0; i < ext->barCount; ++i) {
    if (ext->bars[i].system) MmUnmapIoSpace(ext->bars[i].system, ext->bars[i].length);
    ext->bars[i].system = nullptr;
  }
  ext->barCount = 0;
  // Requests still queued name fifo buffers and events: they end first.
  QuillDriverFlushDma(ext);
  TarnDriverFreeFifos(ext);
  FreeSystemBuffers(ext);
  QcDestroy(ext->card);
  ext->card = nullptr;
  // Last of the DMA steps: the fifos and system buffers freed above depend on the adapter, and
  // FreeSystemBuffers would skip its frees without it.
  QuillDriverFreeDMA(ext);
  ext->dmaReady = 0;
  return STATUS_SUCCESS;
}
