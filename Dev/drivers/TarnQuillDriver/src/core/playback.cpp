// The playback fifo of an output channel and its transport: frames handed
// out, presented and shown field by field, repeats and holds, the deferred
// stop, and the release and flush requests. Everything runs under the
// channel lock.
#include <cstring>

#include "QuillDriver.h"

namespace {

template <typename T>
T* Take(LIST_ENTRY* list) {
  if (IsListEmpty(list)) return nullptr;
  return CONTAINING_RECORD(RemoveHeadList(list), T, links);
}

FrameRecord* FindFrame(LIST_ENTRY* list, ULONG id) {
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
    FrameRecord* f = CONTAINING_RECORD(e, FrameRecord, links);
    if (f->bufferId == id) return f;
  }
  return nullptr;
}

// A frame's last display ended: unless it asked to be kept, it is free again.
void DropReference(PlaybackFifo* p, ULONG frameId) {
  if (frameId >= p->frameCount || frameId >= QUILL_FIFO_RECORDS) return;
  FrameRecord& f = p->frames[frameId];
  if (f.refCount) --f.refCount;
  if (f.refCount == 0 && !(f.flags & PRESENT_KEEP)) {
    RemoveEntryList(&f.links);
    InsertTailList(&p->freeFrames, &f.links);
    ++p->freeCount;
  }
}

void EatDisplayEntry(PlaybackFifo* p, DisplayEntry* d) {
  RemoveEntryList(&d->links);
  InsertTailList(&p->freeDisplays, &d->links);
  if (p->queued) --p->queued;
  DropReference(p, d->frameId);
}

void FlushPlaybackQueues(PlaybackFifo* p, ULONG word) {
  if ((word & FRAME_STATUS_FLUSHED) || (word & (1u << 25))) {
    while (!IsListEmpty(&p->displayQueue))
      EatDisplayEntry(p, CONTAINING_RECORD(p->displayQueue.Flink, DisplayEntry, links));
  }
  if (word & FRAME_STATUS_RELEASED) {
    while (FrameRecord* f = Take<FrameRecord>(&p->handedFrames)) {
      f->refCount = 0;
      InsertTailList(&p->freeFrames, &f->links);
      ++p->freeCount;
    }
    p->handedOut = 0;
  }
}

struct LockedMemoryFormat {
  PQUILL_EXTENSION ext;
  ULONG format;
  ULONG channel;
};
BOOLEAN SetMemoryFormatLocked(PVOID context) {
  auto* c = static_cast<LockedMemoryFormat*>(context);
  SetPropertyUnderLock(c->ext, VIDEO_MEMORY_FORMAT, c->format, c->channel);
  return TRUE;
}

void ApplyFrameSettings(PQUILL_EXTENSION ext, PlaybackFifo* p, DisplayEntry* d) {
  if (d->settingFlags & FRAME_SETTINGS_MEMORY_FORMAT) {
    LockedMemoryFormat c{ext, d->memoryFormat, p->channel};
    QuillSynchronize(ext, SetMemoryFormatLocked, &c);
  }
  d->settingFlags &= ~7u;
}

void CompleteTransportIrp(PQUILL_EXTENSION ext) {
  PIRP irp = ext->transportIrp;
  if (!irp) return;
  ext->transportIrp = nullptr;
  // Taken back from the cancel routine: it is ours to complete.
  if (IoSetCancelRoutine(irp, nullptr)) {
    auto* record = static_cast<VideoTransportRecord*>(irp->AssociatedIrp.SystemBuffer);
    record->channel = 0x800002;
    QuillCompleteIrp(irp, STATUS_SUCCESS, sizeof(VideoTransportRecord));
  }
}

void TransportCancel(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PQUILL_EXTENSION ext = QuillExt(device);
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  if (ext->transportIrp == irp) ext->transportIrp = nullptr;
  KeReleaseInStackQueuedSpinLock(&h);
  QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS VideoPlaybackControl(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG command, PIRP irp) {
  if (!QcOutputChannelCount(ext->card)) return STATUS_SUCCESS;
  if ((command & TRANSPORT_PLAYBACK_START) && p->transport == QUILL_STATE_STOPPED) {
    p->underruns = 0;
    p->transport = QUILL_STATE_RUNNING;
    p->modeBits = (command >> 3) & 6;
    DbgPrint("Start playback (%s)\n", p->frameMode ? "Frame" : "Field");
  } else if ((command & TRANSPORT_PLAYBACK_STOP) &&
             (p->transport == QUILL_STATE_RUNNING || p->transport == QUILL_STATE_STOPPING)) {
    if ((command & TRANSPORT_STOP_WAIT) && irp) {
      // One deferred stop at a time, and it can be cancelled.
      if (ext->transportIrp) return STATUS_DEVICE_BUSY;
      DbgPrint("DEFER\n");
      p->transport = QUILL_STATE_STOPPING;
      IoSetCancelRoutine(irp, TransportCancel);
      if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr))
        return STATUS_CANCELLED;
      IoMarkIrpPending(irp);
      ext->transportIrp = irp;
      return STATUS_PENDING;
    }
    if (command & TRANSPORT_STOP_WAIT) {
      p->transport = QUILL_STATE_STOPPING;
      return STATUS_SUCCESS;
    }
    DbgPrint((command & TRANSPORT_STOP_FLUSH) ? "IMMEDIATE\n" : "WHEN EMPTY\n");
    p->transport = QUILL_STATE_STOPPED;
    p->queued = 0;
    FlushPlaybackQueues(p, 0x33000000);
    PlaybackFifoReset(ext, p);
  } else if ((command & TRANSPORT_PAUSE) && p->transport == QUILL_STATE_RUNNING) {
    p->transport = QUILL_STATE_STOPPED;
  } else if ((command & TRANSPORT_RESUME) && p->transport == QUILL_STATE_STOPPED) {
    p->underruns = 0;
    p->transport = QUILL_STATE_RUNNING;
  }
  return STATUS_SUCCESS;
}

}  // namespace

void PlaybackFifoReset(PQUILL_EXTENSION ext, PlaybackFifo* p) {
  InitializeListHead(&p->freeFrames);
  InitializeListHead(&p->handedFrames);
  InitializeListHead(&p->displayQueue);
  InitializeListHead(&p->freeDisplays);
  p->onScreen = p->leaving = nullptr;
  p->transport = QUILL_STATE_STOPPED;
  p->modeBits = 0;
  p->holdFlag = p->holdField = 0;
  p->sequence = 0;
  ULONG count = p->frameCount < QUILL_FIFO_RECORDS ? p->frameCount : QUILL_FIFO_RECORDS;
  for (ULONG i = 0; i < count; ++i) {
    p->frames[i] = FrameRecord{};
    p->frames[i].bufferId = i;
    InsertTailList(&p->freeFrames, &p->frames[i].links);
    p->displays[i] = DisplayEntry{};
    InsertTailList(&p->freeDisplays, &p->displays[i].links);
  }
  p->frameMode = QuillReadProperty(ext, VIDEO_UPDATE_FORMAT, p->frameMode, p->channel);
  p->queued = p->handedOut = p->displayed = 0;
  p->freeCount = count;
  p->preview = 0;
}

NTSTATUS VideoPlaybackGetBuffer(PlaybackFifo* p, VideoFrameRecord* r) {
  if (p->engine != PLAYBACK) return STATUS_INVALID_PARAMETER;
  r->unique_id = 0;
  r->frames = 0;
  r->reserved24 = 0;
  r->caller_word = 0;
  r->count = p->underruns;
  if (FrameRecord* f = Take<FrameRecord>(&p->freeFrames)) {
    f->refCount = 0;
    f->settingFlags = 0;
    r->buffer_id = f->bufferId;
    r->operation = 0;
    InsertTailList(&p->handedFrames, &f->links);
    ++p->handedOut;
    if (p->freeCount) --p->freeCount;
  } else {
    r->buffer_id = 0xFFFFFFFFu;
    r->operation = 2;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VideoPresentRequest(PQUILL_EXTENSION ext, VideoFrameRecord* r, ULONG_PTR* information) {
  *information = 0;
  if (r->channel >= QUILL_CHANNEL_TABLE_SIZE || ext->channels[r->channel].type == QUILL_CHANNEL_EMPTY) {
    *information = sizeof *r;
    return STATUS_SUCCESS;
  }
  PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel);
  if (!p || p->engine == CAPTURE || !QcOutputChannelCount(ext->card)) return STATUS_SUCCESS;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  ULONG id = r->buffer_id & 0xFFF;
  FrameRecord* f =
      (p->engine == PLAYBACK || p->engine == 4) && r->count ? FindFrame(&p->handedFrames, id) : nullptr;
  DisplayEntry* d = f ? Take<DisplayEntry>(&p->freeDisplays) : nullptr;
  if (!d) {
    r->operation &= ~FRAME_STATUS_PRESENTED;
  } else {
    bool wasEmpty = IsListEmpty(&p->displayQueue) && !p->onScreen;
    r->unique_id = p->sequence++;
    ++f->refCount;
    f->flags = r->operation;
    *d = DisplayEntry{};
    d->frameId = id;
    d->idWord = r->buffer_id;
    d->sequence = r->unique_id;
    d->remaining = d->repeat = r->count;
    d->fieldWord = r->operation;
    d->callerWord = r->caller_word;
    d->settingFlags = f->settingFlags;
    d->memoryFormat = f->memoryFormat;
    d->secondWord = f->secondWord;
    d->value64 = f->value64;
    InsertTailList(&p->displayQueue, &d->links);
    if (wasEmpty && p->transport != QUILL_STATE_RUNNING) {
      SetVideoOutputBuffer(ext, d->idWord, p->channel, 1);
      ApplyFrameSettings(ext, p, d);
    }
    ++p->queued;
    if (p->handedOut) --p->handedOut;
    r->operation |= FRAME_STATUS_PRESENTED;
  }
  KeReleaseInStackQueuedSpinLock(&h);
  *information = sizeof *r;
  return STATUS_SUCCESS;
}

NTSTATUS VideoTransportRequest(PQUILL_EXTENSION ext, PIRP irp, VideoTransportRecord* r) {
  if (CaptureFifo* c = QuillCaptureFifo(ext, r->channel)) {
    if (!(r->command & (TRANSPORT_CAPTURE_START | TRANSPORT_CAPTURE_STOP))) return STATUS_INVALID_PARAMETER;
    return VideoCaptureControl(ext, c, r->command);
  }
  PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel);
  if (!p) return STATUS_INVALID_PARAMETER;
  // The engine changes under the channel lock.
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  NTSTATUS status =
      p->engine == CAPTURE ? STATUS_UNSUCCESSFUL : VideoPlaybackControl(ext, p, r->command, irp);
  KeReleaseInStackQueuedSpinLock(&h);
  return status;
}

void HandleVideoFifoEatBuffer(PQUILL_EXTENSION, PlaybackFifo* p, VideoFrameRecord* r) {
  ULONG word = r->operation;
  ULONG result = 0;
  ULONG id = r->buffer_id;
  if (word & FRAME_STATUS_RELEASED) {
    if (word & FRAME_STATUS_FLUSHED) {
      bool removed = false;
      for (PLIST_ENTRY e = p->displayQueue.Flink; e != &p->displayQueue;) {
        DisplayEntry* d = CONTAINING_RECORD(e, DisplayEntry, links);
        e = e->Flink;
        if (d->frameId != (id & 0xFFF)) continue;
        RemoveEntryList(&d->links);
        InsertTailList(&p->freeDisplays, &d->links);
        if (p->queued) --p->queued;
        if (id < p->frameCount && id < QUILL_FIFO_RECORDS && p->frames[id].refCount) --p->frames[id].refCount;
        removed = true;
      }
      if (removed) result |= FRAME_STATUS_FLUSHED;
    }
    FrameRecord* f = id < p->frameCount ? FindFrame(&p->handedFrames, id) : nullptr;
    if (!f) {
      DbgPrint("could not find the frame %d\n", id);
    } else if (f->refCount) {
      DbgPrint("cannot delete as refcount is not zero for frame %d\n", id);
    } else {
      RemoveEntryList(&f->links);
      InsertTailList(&p->freeFrames, &f->links);
      ++p->freeCount;
      result |= FRAME_STATUS_RELEASED;
    }
  } else if (word & FRAME_STATUS_FLUSHED) {
    if (r->unique_id) {
      for (PLIST_ENTRY e = p->displayQueue.Flink; e != &p->displayQueue; e = e->Flink) {
        DisplayEntry* d = CONTAINING_RECORD(e, DisplayEntry, links);
        if (d->sequence != r->unique_id) continue;
        ULONG frame = d->frameId;
        ULONG freeBefore = p->freeCount;
        EatDisplayEntry(p, d);
        result |= FRAME_STATUS_FLUSHED;
        if (p->freeCount > freeBefore || (frame < QUILL_FIFO_RECORDS && !p->frames[frame].refCount))
          result |= FRAME_STATUS_RELEASED;
        break;
      }
    } else {
      FlushPlaybackQueues(p, word);
      result |= word & (FRAME_STATUS_FLUSHED | FRAME_STATUS_RELEASED);
    }
  }
  r->operation = result;
}

ULONG VideoPlaybackDoFrame(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG fieldType, ULONG fieldCount) {
  if (!QcOutputChannelCount(ext->card)) return 0;
  if (p->holdFlag) {
    if ((fieldCount & ~1u) + 2 < p->holdField) return 0;
    p->holdFlag = 0;
  }
  // The entry that left the screen last time is done.
  if (DisplayEntry* gone = p->leaving) {
    p->leaving = nullptr;
    InsertTailList(&p->freeDisplays, &gone->links);
    DropReference(p, gone->frameId);
  }
  if (DisplayEntry* on = p->onScreen) {
    if (on->remaining > 0) {
      --on->remaining;
      goto stop_check;
    }
    p->onScreen = nullptr;
    if ((on->fieldWord & PRESENT_KEEP) && (p->modeBits & 4) && p->transport != QUILL_STATE_STOPPING) {
      on->remaining = on->repeat;
      InsertTailList(&p->displayQueue, &on->links);
      ++p->queued;
    } else {
      p->leaving = on;
    }
  }
  if (!IsListEmpty(&p->displayQueue)) {
    DisplayEntry* next = CONTAINING_RECORD(p->displayQueue.Flink, DisplayEntry, links);
    bool matches = p->frameMode || (fieldType == QS_OUTPUT_SECOND && !(next->fieldWord & PRESENT_ODD)) ||
                   (fieldType == QS_OUTPUT_FIRST && (next->fieldWord & PRESENT_ODD)) ||
                   (fieldType != QS_OUTPUT_SECOND && fieldType != QS_OUTPUT_FIRST);
    if (matches) {
      RemoveEntryList(&next->links);
      p->onScreen = next;
      if (next->remaining) --next->remaining;
      ++p->displayed;
      SetVideoOutputBuffer(ext, next->idWord, p->channel, 1);
      ApplyFrameSettings(ext, p, next);
      if (p->queued) --p->queued;
      return 1;
    }
  }
  ++p->underruns;
  if (p->transport == QUILL_STATE_STOPPING) {
    p->transport = QUILL_STATE_STOPPED;
    CompleteTransportIrp(ext);
    PlaybackFifoReset(ext, p);
  }
stop_check:
  if (p->modeBits & 2) {
    p->transport = QUILL_STATE_STOPPED;
    p->modeBits &= ~2u;
  }
  return 0;
}

ULONG ProcessVideoPlaybackMode(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG frameFlag, ULONG fieldType,
                               ULONG fieldCount) {
  if (p->preview) return 0;
  if (p->transport != QUILL_STATE_RUNNING && p->transport != QUILL_STATE_STOPPING) return 0;
  if (p->frameMode && !frameFlag) return 0;
  ULONG r = VideoPlaybackDoFrame(ext, p, fieldType, fieldCount);
  if (frameFlag && p->hancState == QUILL_STATE_RUNNING && p->hancCountdown && r) --p->hancCountdown;
  return r;
}

NTSTATUS SetFrameSettings(PQUILL_EXTENSION ext, const FrameSettingsRecord* r) {
  PlaybackFifo* p = ext->playback[0];
  if (!p) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  if (FrameRecord* f = FindFrame(&p->handedFrames, r->buffer_id)) {
    if (r->flags & FRAME_SETTINGS_MEMORY_FORMAT) f->memoryFormat = r->memory_format;
    if (r->flags & FRAME_SETTINGS_VALUE64) f->value64 = r->value64;
    if (r->flags & FRAME_SETTINGS_WORD) f->secondWord = r->word;
    f->settingFlags |= r->flags;
    // A frame already queued takes the settings with its display.
    for (PLIST_ENTRY e = p->displayQueue.Flink; e != &p->displayQueue; e = e->Flink) {
      DisplayEntry* d = CONTAINING_RECORD(e, DisplayEntry, links);
      if (d->frameId != f->bufferId) continue;
      d->settingFlags |= r->flags;
      d->memoryFormat = f->memoryFormat;
      d->secondWord = f->secondWord;
      d->value64 = f->value64;
    }
    status = STATUS_SUCCESS;
  }
  KeReleaseInStackQueuedSpinLock(&h);
  return status;
}

void QuillCancelTransport(PQUILL_EXTENSION ext) {
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  PIRP irp = ext->transportIrp;
  ext->transportIrp = nullptr;
  KeReleaseInStackQueuedSpinLock(&h);
  if (irp && IoSetCancelRoutine(irp, nullptr)) QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
}
