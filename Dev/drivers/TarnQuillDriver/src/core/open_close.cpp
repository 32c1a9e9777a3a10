// Open and close: the table of attached processes, the BAR views of each
// process, and the stop of every channel when the card's last process goes.
//
// Each file object remembers the process that opened it, so the handle's
// last close lowers that process's count whichever thread or process sends
// it (an inherited handle closed by a child, the system's close thread).
#include <cstring>

#include "QuillDriver.h"

namespace {

// Marks a file object that holds an entry of the process table.
char g_countedMark;
PVOID const kCounted = &g_countedMark;

AttachedProcess* FindProcess(PQUILL_EXTENSION ext, ULONGLONG id) {
  for (AttachedProcess& p : ext->processes)
    if (p.processId == id) return &p;
  return nullptr;
}

void LockProcesses(PQUILL_EXTENSION ext) {
  KeWaitForSingleObject(&ext->processMutex, Executive, KernelMode, FALSE, nullptr);
}
void UnlockProcesses(PQUILL_EXTENSION ext) { KeReleaseMutex(&ext->processMutex, FALSE); }

void StopAllChannels(PQUILL_EXTENSION ext) {
  KeWaitForSingleObject(&ext->bufferMutex, Executive, KernelMode, FALSE, nullptr);
  for (SystemBuffer& b : ext->buffers) {
    b.ownerProcess = b.ownerThread = ~0ull;
    b.user = 0;
  }
  KeReleaseMutex(&ext->bufferMutex, FALSE);
  // A capture stop looks at the engine under the channel lock.
  for (ULONG i = 0; i < ext->captureCount; ++i)
    if (ext->capture[i]) VideoCaptureControl(ext, ext->capture[i], TRANSPORT_CAPTURE_STOP);
  for (ULONG i = 0; i < ext->playbackCount; ++i) {
    if (!ext->playback[i]) continue;
    VideoTransportRecord stop{};
    stop.channel = ext->playback[i]->channel;
    stop.command = TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_FLUSH;
    VideoTransportRequest(ext, nullptr, &stop);
  }
}

// The system buffers a process holds go back when it closes the card for the
// last time: its views are removed (when the close runs in that process) and
// the buffers are free for others, so a later process given the same id is
// never handed an address that is not mapped in it.
void ReleaseSystemBuffers(PQUILL_EXTENSION ext, ULONGLONG owner, bool here) {
  KeWaitForSingleObject(&ext->bufferMutex, Executive, KernelMode, FALSE, nullptr);
  for (SystemBuffer& b : ext->buffers) {
    if (b.ownerProcess != owner) continue;
    // A view that cannot be removed still reaches the buffer: it stays with
    // its owner rather than go to another process.
    if (b.view && here && !NT_SUCCESS(UnmapUserView(b.view))) continue;
    b.view = nullptr;
    b.user = 0;
    b.ownerProcess = b.ownerThread = ~0ull;
  }
  KeReleaseMutex(&ext->bufferMutex, FALSE);
}

// Gives back one handle of the process that opened `file`.
void ReleaseOpen(PQUILL_EXTENSION ext, PFILE_OBJECT file) {
  if (!file || file->FsContext2 != kCounted) return;
  file->FsContext2 = nullptr;
  ULONGLONG owner = reinterpret_cast<uintptr_t>(file->FsContext);
  bool stopAll = false, lastOfProcess = false;
  // Views live in their own process; a close that arrives elsewhere leaves
  // them to the process's end.
  const bool here = uint64_t(uintptr_t(PsGetCurrentProcessId())) == owner;
  LockProcesses(ext);
  AttachedProcess* p = FindProcess(ext, owner);
  if (p && p->openCount && --p->openCount == 0) {
    lastOfProcess = true;
    for (ULONG i = 0; i < QUILL_MAX_BARS; ++i) {
      if (p->barView[i] && here) UnmapUserView(p->barView[i]);
      p->barView[i] = nullptr;
      p->bar[i] = 0;
    }
    for (ULONGLONG& m : p->mapping) m = 0;
    p->processId = ~0ull;
    if (ext->attachedCount) --ext->attachedCount;
    stopAll = ext->attachedCount == 0;
  }
  UnlockProcesses(ext);
  if (lastOfProcess) ReleaseSystemBuffers(ext, owner, here);
  if (stopAll && ext->card) StopAllChannels(ext);
}

}  // namespace

NTSTATUS MapPhysicalMemoryToUser(PHYSICAL_ADDRESS physical, ULONG length, bool readOnly, ULONGLONG* user,
                                 PVOID* view) {
  PVOID address = nullptr;
  NTSTATUS status = CardMapPhysicalToUser(ULONG64(physical.QuadPart), length, readOnly, view, &address);
  *user = uintptr_t(address);
  return status;
}

NTSTATUS UnmapUserView(PVOID view) { return CardUnmapUserView(view); }

NTSTATUS TarnDriverDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  PQUILL_EXTENSION ext = QuillExt(device);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  ULONGLONG me = uint64_t(uintptr_t(PsGetCurrentProcessId()));
  LockProcesses(ext);
  AttachedProcess* p = FindProcess(ext, me);
  if (p) {
    ++p->openCount;
  } else {
    p = FindProcess(ext, ~0ull);
    if (!p) {
      UnlockProcesses(ext);
      return QuillCompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
    }
    *p = AttachedProcess{};
    p->processId = me;
    p->openCount = 1;
    // The register windows are shown read-only: a process reads the card's
    // state there but cannot program its DMA engines behind the driver.
    for (ULONG i = 0; i < 3 && i < ext->barCount; ++i) {
      if (!ext->bars[i].physical.QuadPart || !ext->bars[i].length) continue;
      ULONGLONG user = 0;
      PVOID view = nullptr;
      if (NT_SUCCESS(
              MapPhysicalMemoryToUser(ext->bars[i].physical, ext->bars[i].length, true, &user, &view))) {
        p->bar[i] = user;
        p->barView[i] = view;
      }
    }
    for (int m = 0; m < 3; ++m) {
      LONG index = ext->barIndex[m];
      p->mapping[m] = index >= 0 && index < LONG(QUILL_MAX_BARS) ? p->bar[index] : 0;
    }
    ++ext->attachedCount;
  }
  UnlockProcesses(ext);
  if (file) {
    file->FsContext = reinterpret_cast<PVOID>(uintptr_t(me));
    file->FsContext2 = kCounted;
  }
  return QuillCompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS TarnDriverDispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  ReleaseOpen(QuillExt(device), IoGetCurrentIrpStackLocation(irp)->FileObject);
  return QuillCompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS TarnDriverDispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  // Normally the handle's cleanup has given the open back already.
  ReleaseOpen(QuillExt(device), IoGetCurrentIrpStackLocation(irp)->FileObject);
  return QuillCompleteIrp(irp, STATUS_SUCCESS, 0);
}
