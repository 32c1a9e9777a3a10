// The control dispatcher: one table of the codes this driver serves with the
// record each reads and writes, the inline handlers, and the system buffer
// table.
//
// Length rule: a code that reads its record needs an input of at least the
// record, a code that writes it an output of at least the record; a request
// never reports more than its output length.
#include <cstring>

#include "QuillDriver.h"

namespace {

// The bits combine, but EXACT is tested first and decides alone, so its rows carry no READS or
// WRITES. A row with neither of those nor EXACT passes with any lengths, and its handler checks
// them itself, as TimingAdjust does.
enum Rule : ULONG {
  READS = 1,    // input >= record
  WRITES = 2,   // output >= record
  EXACT = 4,    // input == output == record (the codes whose record size says who calls)
  BITNESS = 8,  // record size depends on the caller's bitness
};
// record64 counts only in rows marked BITNESS and is 0 elsewhere. A nonzero answer lowers the
// output minimum alone; the input must still hold the whole record.
struct CodeRow {
  ULONG code;
  ULONG record;
  ULONG record64;
  ULONG rule;
  ULONG answer = 0;  // bytes of the record the answer writes, when fewer than the record
};
// DeviceControl casts the buffer to a record on the strength of these sizes and checks no further,
// so a size here must not fall below what its handler touches. A new code needs both a row here
// and a case in the switch: without the row it is refused before the switch, without the case it
// ends in the default.
constexpr CodeRow kCodes[] = {
    // A sync wait answers the field count at +12: the first 16 bytes.
    {IOCTL_CARD_WAIT_VIDEO_SYNC, 48, 0, READS | WRITES, 16},
    {IOCTL_CARD_MAP_SYSTEM_BUFFER, 8, 16, READS | WRITES | BITNESS},
    {IOCTL_CARD_UNMAP_SYSTEM_BUFFER, 8, 12, READS | BITNESS},
    {IOCTL_CARD_TIMING_ADJUST, 4, 0, 0},
    {IOCTL_CARD_NULL_QUERY, 0, 0, 0},
    {IOCTL_CARD_GET_AUDIO_PROPERTIES, 28, 0, WRITES},
    {IOCTL_CARD_AUDIO_MODE, 4, 0, WRITES},
    {IOCTL_CARD_GET_VIDEO_PROPERTIES, 44, 0, WRITES},
    {IOCTL_CARD_VIDEO_ENGINE, 20, 0, READS | WRITES},
    {IOCTL_CARD_VIDEO_TRANSPORT, 32, 0, READS | WRITES},
    {IOCTL_CARD_VIDEO_GET_BUFFER, 48, 0, READS | WRITES},
    {IOCTL_CARD_VIDEO_PRESENT_BUFFER, 48, 0, READS | WRITES},
    {IOCTL_CARD_VIDEO_RELEASE_BUFFER, 48, 0, READS | WRITES},
    {IOCTL_CARD_RENDER_BUFFER_COUNT, 4, 0, WRITES},
    {IOCTL_CARD_RENDER_BUFFER, 32, 0, READS | WRITES},
    {IOCTL_CARD_GET_BAR, 20, 32, EXACT | BITNESS},
    {IOCTL_CARD_PROPERTY, 32, 0, READS | WRITES},
    {IOCTL_CARD_SERIAL_IO, 78, 0, EXACT},
    {IOCTL_CARD_SERIAL_SETTINGS, 32, 0, READS},
    {IOCTL_CARD_PCI_CONFIG, 32, 0, READS | WRITES},
    {IOCTL_CARD_HANC_BUFFER, 48, 0, READS | WRITES},
    {IOCTL_CARD_MAP_USER_BUFFER, 0, 0, 0},
    {IOCTL_CARD_VIDEO_SCALER, 48, 0, READS | WRITES},
    {IOCTL_CARD_GET_VIDEO_SYNC_COUNT, 4, 0, READS | WRITES},
    {IOCTL_CARD_FPGA_FLASH, 21, 0, READS | WRITES},
    {IOCTL_CARD_REGISTER_ACCESS, 32, 0, READS | WRITES},
    {IOCTL_CARD_AUDIO_INPUT_FRAME, 88, 0, READS | WRITES},
    {IOCTL_CARD_SCALER_COEFFICIENTS, 72, 0, READS | WRITES},
};

const CodeRow* FindCode(ULONG code) {
  for (const CodeRow& row : kCodes)
    if (row.code == code) return &row;
  return nullptr;
}

// For the sync wait (record 48, answer 16) an input of 48 with an output of 16 passes, while an
// output of 15 or an input of 47 fails. `record` is passed in because the caller has already
// picked the size for the process's bitness.
bool LengthsPass(const CodeRow& row, ULONG record, ULONG in, ULONG out) {
  if (row.rule & EXACT) return in == record && out == record;
  if ((row.rule & READS) && in < record) return false;
  if ((row.rule & WRITES) && out < (row.answer ? row.answer : record)) return false;
  return true;
}

bool Is32(PIRP irp) { return IoIs32bitProcess(irp) != FALSE; }

// Taken from the current thread, so it names the requester only while a handler still runs in the
// caller's context; work deferred to a DPC or another thread would get the wrong process.
ULONGLONG Me() { return uint64_t(uintptr_t(PsGetCurrentProcessId())); }

// --- system buffers ---
NTSTATUS MapSystemBuffer(PQUILL_EXTENSION ext, PIRP irp, PUCHAR record, ULONG_PTR* information) {
  bool is32 = Is32(irp);
  ULONG index;
  memcpy(&index, record, 4);
  // A size of 0 marks a slot without memory. The named slot must have memory itself, even when it
  // lies in the ANY range and another slot ends up chosen.
  if (index >= QUILL_SYSTEM_BUFFERS || !ext->buffers[index].size) return STATUS_INVALID_PARAMETER;
  ULONGLONG me = Me();
  NTSTATUS status = STATUS_SUCCESS;
  // Held from the choice of a slot until its owner is written, so two callers cannot both claim
  // the same free buffer.
  KeWaitForSingleObject(&ext->bufferMutex, Executive, KernelMode, FALSE, nullptr);
  ULONG chosen = index;
  if (index >= SYSTEM_BUFFER_ANY_FIRST && index <= SYSTEM_BUFFER_ANY_LAST) {
    // One past the last slot stands for "none found". The search takes the first slot that has
    // memory and no user address, so a process asking again through this range gets a further
    // buffer, not the one it already holds.
    chosen = QUILL_SYSTEM_BUFFERS;
    for (ULONG i = SYSTEM_BUFFER_ANY_FIRST; i <= SYSTEM_BUFFER_ANY_LAST; ++i)
      if (ext->buffers[i].size && !ext->buffers[i].user) {
        chosen = i;
        break;
      }
    if (chosen == QUILL_SYSTEM_BUFFERS) status = STATUS_INVALID_PARAMETER;
  } else if (ext->buffers[index].user && ext->buffers[index].ownerProcess != me) {
    // A slot named directly may be free or already the caller's, but not another process's.
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    SystemBuffer& b = ext->buffers[chosen];
    // Past the checks above the slot is free or already mapped by this process. A repeated request
    // from the owner skips the mapping and gets the existing address again.
    if (b.ownerProcess != me || !b.user) {
      ULONGLONG user = 0;
      PVOID view = nullptr;
      if (!NT_SUCCESS(MapPhysicalMemoryToUser(b.physical, b.size, false, &user, &view))) {
        // The slot's fields are written only after the mapping succeeded, so a failure leaves it
        // free for the next caller.
        status = STATUS_INVALID_PARAMETER;
      } else {
        b.user = user;
        b.view = view;
      }
    }
    if (NT_SUCCESS(status)) {
      b.ownerProcess = me;
      b.ownerThread = uint64_t(uintptr_t(PsGetCurrentThreadId()));
      // The index actually chosen goes back to the caller.
      memcpy(record, &chosen, 4);
      // The two answers differ in layout: index at 0 and address at 4 for a 32-bit caller (8
      // bytes), index at 0, length at 4 and address at 8 for a 64-bit one (16 bytes).
      if (is32) {
        ULONG low = ULONG(b.user);
        memcpy(record + 4, &low, 4);
      } else {
        // A 64-bit caller also learns the bytes of the view.
        const ULONG length = b.size;
        memcpy(record + 4, &length, 4);
        memcpy(record + 8, &b.user, 8);
      }
      *information = is32 ? 8 : 16;
    }
  }
  KeReleaseMutex(&ext->bufferMutex, FALSE);
  return status;
}

// The buffer is found by its user address alone; the index in the first four bytes is not read.
// The address sits at +4 for both kinds of caller, unlike the 64-bit answer of MapSystemBuffer,
// which puts it at +8.
NTSTATUS UnmapSystemBuffer(PQUILL_EXTENSION ext, PIRP irp, PUCHAR record, ULONG in, ULONG out,
                           ULONG_PTR* information) {
  ULONGLONG user = 0;
  // A 32-bit caller may send either form: fewer than 12 bytes means a 4-byte address, 12 or more
  // an 8-byte one. The table demands 12 from a 64-bit caller, so the 8-byte read stays inside the
  // input.
  if (Is32(irp) && in < 12) {
    ULONG low;
    memcpy(&low, record + 4, 4);
    user = low;
  } else {
    memcpy(&user, record + 4, 8);
  }
  ULONGLONG me = Me();
  // Stays a failure unless a view is really removed, which covers an unknown address, another
  // process's address and a failed unmap alike.
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&ext->bufferMutex, Executive, KernelMode, FALSE, nullptr);
  for (SystemBuffer& b : ext->buffers) {
    // Equal addresses can occur in different processes, so the owner is compared before the
    // address.
    if (!b.user || b.ownerProcess != me) continue;
    bool match = Is32(irp) && in < 12 ? ULONG(b.user) == ULONG(user) : b.user == user;
    if (!match) continue;
    // A view that cannot be removed keeps its buffer.
    if (b.view && !NT_SUCCESS(UnmapUserView(b.view))) break;
    // A zero user address is what makes the slot free to MapSystemBuffer; the all-ones owner
    // matches no process id.
    b.view = nullptr;
    b.user = 0;
    b.ownerProcess = b.ownerThread = ~0ull;
    status = STATUS_SUCCESS;
    break;
  }
  KeReleaseMutex(&ext->bufferMutex, FALSE);
  if (NT_SUCCESS(status)) {
    // The stale address is wiped from the answer. The input is at least 8 bytes here, so in - 4
    // cannot wrap: 8 bytes in clears 4, 12 or more clears 8. The output has no minimum for this
    // code, hence the smaller of the two lengths is reported.
    memset(record + 4, 0, in - 4 < 8 ? in - 4 : 8);
    *information = out < in ? out : in;
  }
  return status;
}

NTSTATUS GetBar(PQUILL_EXTENSION ext, PIRP irp, PUCHAR record, ULONG_PTR* information) {
  ULONG bar;
  memcpy(&bar, record, 4);
  // Must come before the loop, where the caller's number indexes each process's address array.
  if (bar >= QUILL_MAX_BARS) return STATUS_INVALID_PARAMETER;
  // A process without an entry in the list keeps the address 0, and the request still succeeds.
  ULONGLONG me = Me(), user = 0;
  KeWaitForSingleObject(&ext->processMutex, Executive, KernelMode, FALSE, nullptr);
  for (const AttachedProcess& p : ext->processes)
    if (p.processId == me) user = p.bar[bar];
  KeReleaseMutex(&ext->processMutex, FALSE);
  // A number below QUILL_MAX_BARS that this card does not have answers a length of 0 instead of an
  // error.
  ULONG length = bar < ext->barCount ? ext->bars[bar].length : 0;
  // The fields do not fill the reported size. Since EXACT made the input as long as the output,
  // the bytes left alone here are the caller's own input and not old pool contents.
  if (Is32(irp)) {
    ULONG low = ULONG(user);
    memcpy(record + 4, &low, 4);
    memcpy(record + 8, &length, 4);
    *information = 20;
  } else {
    memcpy(record + 8, &user, 8);
    memcpy(record + 16, &length, 4);
    *information = 32;
  }
  return STATUS_SUCCESS;
}

// --- inline handlers under the interrupt lock ---
struct LockedProperty {
  PQUILL_EXTENSION ext;
  ULONG id;
  ULONG value;
  ULONG channel;
};
// QuillSynchronize hands its callback one pointer, so the arguments of each locked operation
// travel in a small struct on the requester's stack, and results come back through the same
// struct.
BOOLEAN SetLocked(PVOID context) {
  auto* c = static_cast<LockedProperty*>(context);
  SetPropertyUnderLock(c->ext, c->id, c->value, c->channel);
  return TRUE;
}

// `value` is the word to write, or receives the word read. After a write it still holds what was
// written, because the read-back is dropped.
struct RegisterAccess {
  volatile ULONG* reg;
  ULONG value;
  bool read;
};
BOOLEAN AccessRegister(PVOID context) {
  auto* a = static_cast<RegisterAccess*>(context);
  if (a->read) {
    a->value = READ_REGISTER_ULONG(a->reg);
  } else {
    WRITE_REGISTER_ULONG(a->reg, a->value);
    // Writes to a PCI device can be posted on the way. The barrier keeps the order and the read
    // that follows forces the write out to the card before the lock is released.
    KeMemoryBarrier();
    (void)READ_REGISTER_ULONG(a->reg);
  }
  return TRUE;
}

struct FlashController {
  QuillCardObject* card;
  bool write;
  ULONGLONG command;
  ULONG status;
  bool written;
};
BOOLEAN FlashControllerLocked(PVOID context) {
  auto* f = static_cast<FlashController*>(context);
  f->status = QcFlashController(f->card, f->write, f->command, &f->written);
  return TRUE;
}

// The output's frame count: a property set (a memory format, a mode) lays
// the channel's frames out anew under the interrupt lock, so it is read
// under that lock too.
struct ChannelFrames {
  QuillCardObject* card;
  ULONG channel;
  ULONG count;
};
BOOLEAN ChannelFramesLocked(PVOID context) {
  auto* f = static_cast<ChannelFrames*>(context);
  f->count = QcChannelFrameCount(f->card, f->channel);
  return TRUE;
}

// A failure the record explains comes back as a warning, so the record
// (the status byte, the ready bit) reaches the caller with the failure.
NTSTATUS HandleFpgaFlash(PQUILL_EXTENSION ext, FpgaFlashRequest* request) {
  // These operations run outside the interrupt lock; the command and status pair below goes
  // through QuillSynchronize.
  if (request->operation < FPGA_FLASH_COMMAND_STATUS) {
    UCHAR status = 0;
    const QcFlashResult r =
        QcFlashOperation(ext->card, request->operation, request->address, request->data, &status);
    // Stored before the result is judged, since a part error returns the record along with its
    // warning.
    request->data_byte = status;
    if (r == QcFlashResult::PartError) return NTSTATUS(FPGA_FLASH_PART_ERROR_STATUS);
    return r == QcFlashResult::Done ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
  }
  if (request->operation <= FPGA_FLASH_STATUS) {
    // `written` starts true, so the busy answer below is given only when QcFlashController cleared
    // it.
    FlashController f{ext->card, request->operation == FPGA_FLASH_COMMAND_STATUS, request->command, 0, true};
    QuillSynchronize(ext, FlashControllerLocked, &f);
    // One status word splits into three fields: 0xC0120000 gives the byte 0x12 from bits 16-23,
    // data_valid 1 from bit 31 and ready 1 from bit 30.
    request->data_byte = UCHAR(f.status >> 16);
    request->data_valid = UCHAR((f.status >> 31) & 1);
    request->ready = UCHAR((f.status >> 30) & 1);
    // STATUS_DEVICE_BUSY has warning severity, so DeviceControl still reports the record filled in
    // above.
    if (!f.written) return STATUS_DEVICE_BUSY;
  }
  return STATUS_SUCCESS;
}

// PCI configuration: two bytes; writes may not move the card's windows.
NTSTATUS PciConfig(PQUILL_EXTENSION ext, PciConfigRecord* record) {
  // Two bytes at 254 are the last pair in the 256-byte configuration space.
  if (record->offset > 254) return STATUS_INVALID_PARAMETER;
  if (record->read) {
    USHORT value = 0;
    NTSTATUS status = QuillAccessPciConfig(ext, false, &value, record->offset, 2);
    record->value = value;
    return status;
  }
  // The test is for overlap, as a two-byte write can begin just before a window register. 0x0E
  // ends at 0x0F and passes, 0x0F touches 0x10 and is refused; 0x27 is refused, 0x28 passes. The
  // second range covers the expansion ROM address at 0x30-0x33.
  bool windows = (record->offset + 2 > 0x10 && record->offset < 0x28) ||
                 (record->offset + 2 > 0x30 && record->offset < 0x34);
  if (windows) return STATUS_ACCESS_DENIED;
  USHORT value = USHORT(record->value);
  return QuillAccessPciConfig(ext, true, &value, record->offset, 2);
}

// The record's `bar` is only logged; the access goes to the window QcRegisters returns, whatever
// number the caller gave.
NTSTATUS AccessCardRegister(PQUILL_EXTENSION ext, RegisterAccessRecord* record) {
  ULONG length = 0;
  // The offset is compared with the length before the subtraction, so the difference cannot wrap.
  // With a window of 0x100 bytes the last offset accepted is 0xFC.
  volatile ULONG* base = QcRegisters(ext->card, &length);
  // Only whole words inside the register window.
  if (!base || (record->offset & 3) || record->offset >= length || length - record->offset < 4)
    return STATUS_INVALID_PARAMETER;
  // The DMA engines and the interrupt registers belong to the driver: a write
  // there would aim the card's bus mastering at any host address, or stop
  // every process's transfers and waits. They can be read, never written.
  constexpr ULONG kFirstEngineRegister = 0x20, kInterruptEnable = 0x40, kInterruptStatus = 0x60;
  // Both ends of the range are included: a write to 0x20, 0x40 or 0x60 is refused, one to 0x1C or
  // 0x44 goes through.
  const bool driverOwned = (record->offset >= kFirstEngineRegister && record->offset <= kInterruptEnable) ||
                           record->offset == kInterruptStatus;
  if (!record->read && driverOwned) return STATUS_ACCESS_DENIED;
  // `base` points to 32-bit words, so the byte offset is divided by 4: offset 0x44 is word 17.
  RegisterAccess a{base + record->offset / 4, record->value, record->read != 0};
  QuillSynchronize(ext, AccessRegister, &a);
  if (a.read) record->value = a.value;
  DbgPrint("[Reg Access IOCTL] Bar %d Offset %08x Value %08x\n", record->bar, record->offset, a.value);
  return STATUS_SUCCESS;
}

void FillAudioProperties(PQUILL_EXTENSION ext, AudioPropertiesRecord* r) {
  // The flags below are OR-ed in and some fields may stay unset, so the record must start from
  // zero; it also keeps old buffer contents out of the answer.
  memset(r, 0, sizeof *r);
  r->input_channels = 8;
  r->output_channels = QcAudioOutputChannelCount(ext->card);
  if (r->input_channels) r->flags |= AUDIO_PROP_INPUTS;
  if (r->output_channels) r->flags |= AUDIO_PROP_OUTPUTS;
  if (r->input_channels && r->output_channels) r->flags |= AUDIO_PROP_PLAYTHROUGH;
  r->input_x4 = r->input_channels * 4;
  // With 2 output channels this gives 7680, with 8 it gives 30720.
  r->output_rate_word = r->output_channels * 192000 / 50;
  r->input_ring = r->output_ring = ext->audioRingSize / 4;
}

void FillVideoProperties(PQUILL_EXTENSION ext, VideoPropertiesRecord* r) {
  memset(r, 0, sizeof *r);
  ULONG type = 0;
  ULONG caps = QcCapabilities(ext->card, &type);
  r->card_type = type;
  r->layer_word = 0;
  r->revision = QcFirmwareVersion(ext->card);
  r->capabilities = caps;
}

// The first input's playthrough flag is read by the DPC's HANC input work
// under the channel lock; it changes under it.
NTSTATUS AudioMode(PQUILL_EXTENSION ext, ULONG in, ULONG* word) {
  // Without captures `first` is null: a query then answers playthrough off, and a set skips the
  // flag but still sends the property to the card.
  CaptureFifo* first = ext->captureCount ? ext->capture[0] : nullptr;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  // No input means a query. DeviceControl has already refused 1 to 3 bytes, so anything else here
  // is a full word.
  if (in == 0) {
    *word = (first && first->playthrough == 1) ? (AUDIO_MODE_PLAYTHROUGH_ON | AUDIO_MODE_48K)
                                               : (AUDIO_MODE_PLAYTHROUGH_OFF | AUDIO_MODE_48K);
    KeReleaseInStackQueuedSpinLock(&h);
    return STATUS_SUCCESS;
  }
  // Without this bit the word changes nothing and only comes back with its rate bits corrected.
  if (*word & AUDIO_MODE_SET_PLAYTHROUGH) {
    if (first) first->playthrough = (*word & AUDIO_MODE_PLAYTHROUGH_ON) ? 1 : 0;
    // The interrupt lock is taken inside the channel lock, so the flag and the card's input source
    // change as one step for other holders of the channel lock. Code needing both locks must keep
    // this order.
    LockedProperty p{ext, AUDIO_INPUT_SOURCE, *word, VIDEO_CHANNEL_INPUT_A};
    QuillSynchronize(ext, SetLocked, &p);
  }
  KeReleaseInStackQueuedSpinLock(&h);
  // The card runs at 48 kHz only: the answer says so whatever rate was asked.
  *word = (*word & ~AUDIO_MODE_96K) | AUDIO_MODE_48K;
  return STATUS_SUCCESS;
}

NTSTATUS TimingAdjust(PQUILL_EXTENSION ext, ULONG in, ULONG out, PUCHAR buffer, ULONG_PTR* information) {
  // The table sets no minimum for this code, so the lengths decide its meaning. A set wins when
  // both are long enough: 4 in and 4 out stores the word and reports nothing.
  if (in >= 4) {
    ULONG word;
    memcpy(&word, buffer, 4);
    LockedProperty p{ext, TIMING_ADJUST, word, 0};
    QuillSynchronize(ext, SetLocked, &p);
    // A get after this set answers the word set.
    ext->timingHigh = word;
    *information = 0;
    return STATUS_SUCCESS;
  }
  if (out >= 4) {
    // The reader's answer for the timing: the word kept by the last set.
    memcpy(buffer, &ext->timingHigh, 4);
    *information = 4;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

void MapUserBuffer(PIRP irp) {
  PMDL mdl = irp->MdlAddress;
  // The flag shows the pages already have a kernel address, so they are not mapped a second time.
  // The new address is kept in the MDL itself, which is why the result is not stored.
  if (mdl && !(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA))
    MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PQUILL_EXTENSION ext = QuillExt(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Input and answer share this one buffer, so a handler must take what it needs from the record
  // before writing over it.
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  const CodeRow* row = FindCode(code);
  // Refused while there is no card, so the handlers below can use ext->card without testing it.
  if (!row || !ext->card) return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  ULONG record = (row->rule & BITNESS) && !Is32(irp) ? row->record64 : row->record;
  if (!LengthsPass(*row, record, in, out) || (record && !buffer))
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);

  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  switch (code) {
    case IOCTL_CARD_WAIT_VIDEO_SYNC:
      // Returned directly because WaitVideoSync takes over the request; completing it again at the
      // end of this function would complete it twice.
      return WaitVideoSync(ext, irp);
    case IOCTL_CARD_MAP_SYSTEM_BUFFER:
      status = MapSystemBuffer(ext, irp, buffer, &information);
      break;
    case IOCTL_CARD_UNMAP_SYSTEM_BUFFER:
      status = UnmapSystemBuffer(ext, irp, buffer, in, out, &information);
      break;
    case IOCTL_CARD_TIMING_ADJUST:
      status = TimingAdjust(ext, in, out, buffer, &information);
      break;
    case IOCTL_CARD_NULL_QUERY:
      // Nothing is written, so nothing is reported.
      break;
    case IOCTL_CARD_GET_AUDIO_PROPERTIES:
      FillAudioProperties(ext, reinterpret_cast<AudioPropertiesRecord*>(buffer));
      information = sizeof(AudioPropertiesRecord);
      break;
    case IOCTL_CARD_AUDIO_MODE: {
      // The table cannot express "none or at least 4", so the short lengths are refused here.
      if (in != 0 && in < 4) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      ULONG word = 0;
      if (in) memcpy(&word, buffer, 4);
      status = AudioMode(ext, in, &word);
      memcpy(buffer, &word, 4);
      information = 4;
      break;
    }
    case IOCTL_CARD_GET_VIDEO_PROPERTIES:
      FillVideoProperties(ext, reinterpret_cast<VideoPropertiesRecord*>(buffer));
      information = sizeof(VideoPropertiesRecord);
      break;
    case IOCTL_CARD_VIDEO_ENGINE:
      status = SetVideoEngine(ext, irp, reinterpret_cast<VideoEngineRecord*>(buffer));
      if (NT_SUCCESS(status)) information = sizeof(VideoEngineRecord);
      break;
    case IOCTL_CARD_VIDEO_TRANSPORT:
      status = VideoTransportRequest(ext, irp, reinterpret_cast<VideoTransportRecord*>(buffer));
      // A pending request is finished elsewhere, perhaps already, and must not be touched again.
      if (status == STATUS_PENDING) return status;
      if (NT_SUCCESS(status)) information = sizeof(VideoTransportRecord);
      break;
    case IOCTL_CARD_VIDEO_GET_BUFFER:
      status = VideoGetBufferRequest(ext, reinterpret_cast<VideoFrameRecord*>(buffer), &information);
      break;
    case IOCTL_CARD_VIDEO_PRESENT_BUFFER:
      status = VideoPresentRequest(ext, reinterpret_cast<VideoFrameRecord*>(buffer), &information);
      break;
    case IOCTL_CARD_VIDEO_RELEASE_BUFFER:
      status = VideoReleaseBufferRequest(ext, reinterpret_cast<VideoFrameRecord*>(buffer));
      information = sizeof(VideoFrameRecord);
      break;
    case IOCTL_CARD_RENDER_BUFFER_COUNT: {
      // Only output A's frame count is asked for, whichever output the caller uses.
      ChannelFrames frames{ext->card, VIDEO_CHANNEL_OUTPUT_A, 0};
      QuillSynchronize(ext, ChannelFramesLocked, &frames);
      memcpy(buffer, &frames.count, 4);
      information = 4;
      break;
    }
    case IOCTL_CARD_RENDER_BUFFER:
      RenderBufferRequest(ext, reinterpret_cast<RenderBufferRecord*>(buffer));
      information = sizeof(RenderBufferRecord);
      break;
    case IOCTL_CARD_GET_BAR:
      status = GetBar(ext, irp, buffer, &information);
      break;
    case IOCTL_CARD_PROPERTY: {
      auto* r = reinterpret_cast<CardPropertyRecord*>(buffer);
      ULONG done = r->get ? GetCardProperty(ext, r->id, &r->value, &r->value64, r->channel)
                          : SetCardProperty(ext, r->id, r->value, r->value64, r->channel);
      status = done ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      // Set on failure too, and kept: the severity test after the switch makes an exception for
      // this code.
      information = sizeof(CardPropertyRecord);
      break;
    }
    case IOCTL_CARD_SERIAL_IO:
      return SerialIoRequest(ext, irp, in, out);
    case IOCTL_CARD_SERIAL_SETTINGS:
      status = SetFrameSettings(ext, reinterpret_cast<const FrameSettingsRecord*>(buffer));
      // This code has no output minimum, so a caller that passes no output gets 0 reported.
      information = out < 4 ? out : 4;
      break;
    case IOCTL_CARD_PCI_CONFIG:
      status = PciConfig(ext, reinterpret_cast<PciConfigRecord*>(buffer));
      information = sizeof(PciConfigRecord);
      break;
    case IOCTL_CARD_HANC_BUFFER: {
      auto* r = reinterpret_cast<HancBufferRecord*>(buffer);
      // Captures are tried first, then playbacks; a channel belonging to neither is refused.
      if (CaptureFifo* c = QuillCaptureFifo(ext, r->channel)) {
        status = HancInputRequest(ext, c, r);
      } else if (PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel)) {
        status = HandleHANCOutputFifo(ext, p, r);
      } else {
        status = STATUS_INVALID_PARAMETER;
      }
      if (NT_SUCCESS(status)) information = sizeof(HancBufferRecord);
      break;
    }
    case IOCTL_CARD_MAP_USER_BUFFER:
      // Any other input length still succeeds, with nothing mapped.
      if (in == 8) MapUserBuffer(irp);
      break;
    case IOCTL_CARD_VIDEO_SCALER:
      status = HandleVideoScalerIOCTL(ext, reinterpret_cast<VideoScalerRecord*>(buffer));
      if (NT_SUCCESS(status)) information = sizeof(VideoScalerRecord);
      break;
    case IOCTL_CARD_GET_VIDEO_SYNC_COUNT: {
      ULONG channel;
      memcpy(&channel, buffer, 4);
      // Every channel number is folded onto one that is counted, so this request cannot fail:
      // numbers up to output B use output A, input B keeps its own count and the rest use input A.
      if (channel <= VIDEO_CHANNEL_OUTPUT_B)
        channel = VIDEO_CHANNEL_OUTPUT_A;
      else if (channel != VIDEO_CHANNEL_INPUT_B)
        channel = VIDEO_CHANNEL_INPUT_A;
      ULONG count = QuillSyncCount(ext, channel, nullptr);
      memcpy(buffer, &count, 4);
      information = 4;
      break;
    }
    case IOCTL_CARD_FPGA_FLASH:
      status = HandleFpgaFlash(ext, reinterpret_cast<FpgaFlashRequest*>(buffer));
      // Set whatever the status, so that a warning from HandleFpgaFlash carries its record; an
      // error has it cleared after the switch.
      information = sizeof(FpgaFlashRequest);
      break;
    case IOCTL_CARD_REGISTER_ACCESS:
      status = AccessCardRegister(ext, reinterpret_cast<RegisterAccessRecord*>(buffer));
      information = sizeof(RegisterAccessRecord);
      break;
    case IOCTL_CARD_AUDIO_INPUT_FRAME:
      status = HandleAudioInputFrameIOCTL(ext, reinterpret_cast<AudioInputFrameRecord*>(buffer));
      if (NT_SUCCESS(status)) information = sizeof(AudioInputFrameRecord);
      break;
    case IOCTL_CARD_SCALER_COEFFICIENTS:
      HandleScalerFilterCoefficentIOCTL(ext, reinterpret_cast<ScalerCoefficientRecord*>(buffer));
      information = sizeof(ScalerCoefficientRecord);
      break;
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  // A warning still answers its record; an error answers nothing.
  if ((ULONG(status) >> 30) == 3 && code != IOCTL_CARD_PROPERTY) information = 0;
  // Last guard for the length rule, also over the counts that handlers set through the pointer.
  if (information > out) information = out;
  return QuillCompleteIrp(irp, status, information);
}

}  // namespace

NTSTATUS TarnDriverDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PQUILL_EXTENSION ext = QuillExt(device);
  // A refused entry is completed here and must not be followed by CardGateLeave, which pairs only
  // with a successful enter.
  if (!CardGateEnter(&ext->gate)) return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  NTSTATUS status = DeviceControl(device, irp);
  // The request may be complete by now, so only the extension is used. The gate covers the
  // dispatch call alone: a request left pending outlasts it.
  CardGateLeave(&ext->gate);
  return status;
}
