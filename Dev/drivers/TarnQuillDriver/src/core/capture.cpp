// Video channels: the channel table and its fifo objects, the video engine of
// a channel, the card buffer selection, and the capture fifo (frame lists,
// the per-interrupt capture step, start and stop, hand-out and return, and
// the echo of captured frames on a linked output).
#include <cstring>

#include "QuillDriver.h"

namespace {

// Returns zeroed nonpaged memory, or null when the pool is exhausted. No constructor runs. The
// zeroing matters for teardown: after an initialisation that stopped halfway, TarnDriverFreeFifos
// tells by a null pointer what was not yet allocated.
template <typename T>
T* AllocateArray(ULONG count) {
  auto* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T) * count, QUILL_POOL_TAG));
  if (p) memset(p, 0, sizeof(T) * count);
  return p;
}

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
template <typename T>
void FreeArray(T*& p) {
  if (p) ExFreePoolWithTag(p, QUILL_POOL_TAG);
  p = nullptr;
}

// Argument packet for SelectBufferLocked, since QuillSynchronize hands its callback a single
// pointer. idWord carries the buffer id in bits 0-11 and the mode in bits 12-15.
struct BufferSelect {
  PQUILL_EXTENSION ext;
  ULONG idWord;
  ULONG channel;
  ULONG flag;
  bool input;
};

// Runs under QuillSynchronize. The mode decides whether the picture, the HANC data or both move to
// the buffer: 0x6003 is buffer 3 with mode 6, which moves both. Unlisted modes leave the card as
// it is.
BOOLEAN SelectBufferLocked(PVOID context) {
  auto* s = static_cast<BufferSelect*>(context);
  QuillCardObject* card = s->ext->card;
  ULONG id = s->idWord & 0xFFF;
  ULONG mode = (s->idWord >> 12) & 0xF;
  if (s->input) {
    switch (mode) {
      case 0:
      case 2:
        QcSetVideoInputStream(card, s->channel, id, s->flag);
        break;
      case 1:
      case 6:
        QcSetVideoInputHancControl(card, s->channel, s->flag, id);
        QcSetVideoInputStream(card, s->channel, id, s->flag);
        break;
      case 5:
        QcSetVideoInputHancControl(card, s->channel, s->flag, id);
        break;
      default:
        break;
    }
    return TRUE;
  }
  PlaybackFifo* p = QuillPlaybackFifo(s->ext, s->channel);
  // A channel with no playback fifo counts as not running HANC.
  bool hancRuns = p && p->hancState == QUILL_STATE_RUNNING;
  switch (mode) {
    case 0:
    case 2:
      // Selecting a picture alone also switches HANC output off, unless the HANC fifo is running;
      // then its own buffer choice must survive the picture change.
      if (!hancRuns) QcSetVideoOutputHancControl(card, s->channel, 0, 0);
      QcSetVideoOutStream(card, s->channel, id);
      break;
    case 1:
      // Mode 1 is not symmetric: on an input it programs HANC as well, on an output just the
      // picture.
      QcSetVideoOutStream(card, s->channel, id);
      break;
    case 5:
      QcSetVideoOutputHancControl(card, s->channel, s->flag, id);
      break;
    case 6:
      QcSetVideoOutputHancControl(card, s->channel, s->flag, id);
      QcSetVideoOutStream(card, s->channel, id);
      break;
    default:
      break;
  }
  return TRUE;
}

void InitSyncWaits(SyncWaitQueue* q) { CardSyncWaitsInitialize(q); }

// On failure this returns with whatever it has allocated still held by the object. The caller has
// stored the object in ext->capture beforehand, so TarnDriverFreeFifos can find and release the
// pieces.
NTSTATUS InitCaptureFifo(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG channel) {
  c->ext = ext;
  c->channel = channel;
  c->state = QUILL_STATE_STOPPED;
  c->hancState = QUILL_STATE_STOPPED;
  // An empty list head points to itself, so the zeroed memory from AllocateArray is not yet a
  // usable list.
  InitializeListHead(&c->freeFrames);
  InitializeListHead(&c->inUseFrames);
  InitializeListHead(&c->readyFrames);
  InitializeListHead(&c->hancFree);
  InitializeListHead(&c->hancFilled);
  // While this is nonzero the capture step runs on frame starts alone; at 0,
  // Handle_VideoInput_Interrupt runs it for every event it is given.
  c->fieldPair = 1;
  c->frames = AllocateArray<FrameRecord>(QUILL_FIFO_RECORDS);
  c->hancs = AllocateArray<HancRecord>(QUILL_FIFO_RECORDS);
  c->bounce = ExAllocatePoolWithTag(NonPagedPool, QUILL_AUDIO_BOUNCE_BYTES, QUILL_POOL_TAG);
  if (!c->frames || !c->hancs || !c->bounce) return STATUS_UNSUCCESSFUL;
  memset(c->bounce, 0, QUILL_AUDIO_BOUNCE_BYTES);
  c->bounceMdl = IoAllocateMdl(c->bounce, QUILL_AUDIO_BOUNCE_BYTES, FALSE, FALSE, nullptr);
  if (!c->bounceMdl) return STATUS_UNSUCCESSFUL;
  // Nonpaged pool is always resident, so the MDL is filled in directly and needs no page locking.
  MmBuildMdlForNonPagedPool(c->bounceMdl);
  InitSyncWaits(&c->waits);
  KeInitializeEvent(&c->bufferEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&c->stopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&c->dmaDoneEvent, NotificationEvent, FALSE);
  KeInitializeMutex(&c->decodeMutex, 0);
  c->ringSelector = 2;
  // The table entry comes last: QuillCaptureFifo cannot return this object until its lists, events
  // and buffers are ready.
  ext->channels[channel] = ChannelEntry{c, QUILL_CHANNEL_CAPTURE};
  return STATUS_SUCCESS;
}

// Follows the same failure rule as InitCaptureFifo. A new playback channel starts as a stopped
// FRAMESTORE.
NTSTATUS InitPlaybackFifo(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG channel) {
  p->channel = channel;
  p->engine = FRAMESTORE;
  p->transport = QUILL_STATE_STOPPED;
  p->frameMode = 1;
  p->videoMode = VID_FMT_1080I_5000;
  p->frames = AllocateArray<FrameRecord>(QUILL_FIFO_RECORDS);
  p->displays = AllocateArray<DisplayEntry>(QUILL_FIFO_RECORDS);
  p->hancs = AllocateArray<HancRecord>(QUILL_FIFO_RECORDS);
  if (!p->frames || !p->displays || !p->hancs) return STATUS_UNSUCCESSFUL;
  InitializeListHead(&p->freeFrames);
  InitializeListHead(&p->handedFrames);
  InitializeListHead(&p->displayQueue);
  InitializeListHead(&p->freeDisplays);
  InitializeListHead(&p->hancFree);
  InitializeListHead(&p->hancHeld);
  InitializeListHead(&p->hancQueued);
  p->hancState = QUILL_STATE_STOPPED;
  InitSyncWaits(&p->waits);
  ext->channels[channel] = ChannelEntry{p, QUILL_CHANNEL_PLAYBACK};
  InitHancOutput(ext, p);
  return STATUS_SUCCESS;
}

// Rebuilds the lists from the record array instead of draining them, so frames a caller still held
// count as free again. Runs under the channel lock. With a frameCount of 0 the free list stays
// empty, and the first capture step stops the capture.
void ResetCaptureFrames(CaptureFifo* c, PlaybackFifo* echo) {
  c->state = QUILL_STATE_STOPPED;
  InitializeListHead(&c->freeFrames);
  InitializeListHead(&c->inUseFrames);
  InitializeListHead(&c->readyFrames);
  // These point into the records that are about to be cleared.
  c->live = c->last = nullptr;
  c->echoCurrent = c->echoNext = nullptr;
  // The card reports the frame count, but the array holds QUILL_FIFO_RECORDS entries, so the
  // smaller number wins.
  ULONG count = c->frameCount < QUILL_FIFO_RECORDS ? c->frameCount : QUILL_FIFO_RECORDS;
  for (ULONG i = 0; i < count; ++i) {
    FrameRecord& f = c->frames[i];
    // Clearing has to come before linking, as it wipes the links too.
    f = FrameRecord{};
    f.bufferId = i;
    InsertTailList(&c->freeFrames, &f.links);
  }
  if (echo) {
    // While preview is set, SetPlaybackEngine refuses to change the output's engine as long as
    // this capture runs.
    echo->preview = 1;
    echo->linkedChannel = c->channel;
    c->echo = echo;
    c->linked = 1;
  } else {
    c->linked = 0;
  }
}

// Refuses while either the picture or the HANC side of the channel is active. Otherwise it settles
// the echo link first, because the card call needs the linked channel number.
bool SetCaptureEngine(PQUILL_EXTENSION ext, VideoEngineRecord* record, CaptureFifo* c) {
  if (c->state != QUILL_STATE_STOPPED || c->hancState != QUILL_STATE_STOPPED) return false;
  PlaybackFifo* linkedP = nullptr;
  if ((record->flags & 1) && record->linked_channel < QUILL_CHANNEL_TABLE_SIZE) {
    PlaybackFifo* p = QuillPlaybackFifo(ext, record->linked_channel);
    // An output can become the echo target if it is not already previewing and is not a PLAYBACK
    // engine whose transport is moving.
    if (p && !p->preview && !(p->engine == PLAYBACK && p->transport != QUILL_STATE_STOPPED)) {
      // One output echoes one capture, so another capture that pointed at it loses its link here.
      for (ULONG i = 0; i < ext->captureCount; ++i) {
        CaptureFifo* other = ext->capture[i];
        if (other && other != c && other->echo == p) {
          other->echo = nullptr;
          other->linked = 0;
        }
      }
      p->preview = 0;
      p->engine = record->engine;
      p->linkedChannel = c->channel;
      linkedP = p;
    }
  }
  c->echo = linkedP;
  c->linked = linkedP ? 1 : 0;
  if (record->engine == FRAMESTORE) {
    c->engine = FRAMESTORE;
    // The returned frame count later sizes the free list in ResetCaptureFrames. A linked value of
    // -1 tells the card that no output is linked.
    c->frameCount =
        QcSetCardVideoEngineLinked(ext->card, c->channel, 0, linkedP ? LONG(linkedP->channel) : -1);
    if (linkedP) linkedP->engine = FRAMESTORE;
    return true;
  }
  if (record->engine == CAPTURE) {
    c->engine = CAPTURE;
    if (linkedP) linkedP->transport = QUILL_STATE_STOPPED;
    c->frameCount =
        QcSetCardVideoEngineLinked(ext->card, c->channel, CAPTURE, linkedP ? LONG(linkedP->channel) : -1);
    return true;
  }
  return false;
}

// Returns false, leaving everything unchanged, while the output plays or still echoes a running
// capture. After that capture has stopped, a leftover preview flag no longer blocks the change.
bool SetPlaybackEngine(PQUILL_EXTENSION ext, VideoEngineRecord* record, PlaybackFifo* p) {
  if (p->transport != QUILL_STATE_STOPPED) return false;
  if (p->preview) {
    CaptureFifo* c = QuillCaptureFifo(ext, p->linkedChannel);
    if (c && c->state == QUILL_STATE_RUNNING) return false;
  }
  p->lineLength = p->lineCount = p->pitch = p->startOffset = 0;
  if (record->engine == FRAMESTORE) {
    p->engine = FRAMESTORE;
    p->frameCount = QcSetCardVideoEngine(ext->card, p->channel, 0);
    p->preview = 0;
  } else if (record->engine == PLAYBACK) {
    p->engine = PLAYBACK;
    p->preview = 0;
    p->frameCount = QcSetCardVideoEngine(ext->card, p->channel, PLAYBACK);
    PlaybackFifoReset(ext, p);
  } else {
    p->engine = record->engine;
  }
  return true;
}

// Gives null for an empty list. Frames are queued at the tail, so the head is the one that has
// waited longest.
FrameRecord* TakeHead(LIST_ENTRY* list) {
  if (IsListEmpty(list)) return nullptr;
  return CONTAINING_RECORD(RemoveHeadList(list), FrameRecord, links);
}

// Stamps the frame now being filled. It has to run before VideoCaptureDoFrame, which moves that
// frame on to last; afterwards the number would land on the wrong frame. The field count reaches
// the caller as unique_id.
void VideoCaptureUpdateFrameInfo(CaptureFifo* c, ULONG fieldCount) {
  if (!c->live) return;
  c->live->fieldCount = fieldCount;
  c->live->signal = 0;  // the card's table has no frame information
  c->live->timecode = 0;
}

// Advances the pipeline live, last, ready by one step. With buffers 0, 1 and 2 free, the first
// step makes 0 live, the second makes 0 last and 1 live, and the third makes 0 ready. A frame is
// thus handed out one step after the card was pointed elsewhere. Needs the channel lock.
void VideoCaptureDoFrame(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldType) {
  // With fieldPair at 0, a capture that has no live frame yet does not begin on an event of type
  // 32; it waits for the next one.
  if (!c->live && !c->fieldPair && fieldType == 32) return;
  if (FrameRecord* last = c->last) {
    // A finished frame carries 16 on top of the 32 set when it went live. VideoGetBufferRequest
    // returns these flags in operation, where 32 alone means nothing was ready.
    last->flags |= 16;
    InsertTailList(&c->readyFrames, &last->links);
    ++c->ready;
    ++c->captured;
    if (!c->echoCurrent)
      c->echoCurrent = last;
    else
      c->echoNext = last;
  }
  c->last = c->live;
  c->live = nullptr;
  // In state 3 no further buffer is taken. The frames in flight move on, live stays null and the
  // step ends in the stopped state.
  if (c->state != 3) {
    FrameRecord* next = TakeHead(&c->freeFrames);
    if (!next) {
      // The caller holds no free frame: the oldest ready frames are dropped.
      ULONG bumped = 0;
      // Up to three frames go at once: with five ready, three are freed, one becomes live and two
      // stay as reserve. Frames in inUseFrames belong to the caller and are not touched.
      while (bumped < 3 && !IsListEmpty(&c->readyFrames)) {
        FrameRecord* old = TakeHead(&c->readyFrames);
        // A freed buffer may be overwritten by the card, so the echo must forget it.
        if (old == c->echoCurrent) c->echoCurrent = nullptr;
        if (old == c->echoNext) c->echoNext = nullptr;
        InsertTailList(&c->freeFrames, &old->links);
        ++bumped;
      }
      c->dropped += bumped;
      // Guards the unsigned counter against wrapping below zero.
      c->ready = c->ready > bumped ? c->ready - bumped : 0;
      DbgPrint("Channel %d Dropped Frame Count %d Bump %d \n", c->channel, c->dropped, bumped);
      // Still null when the ready list was empty too, for example when the caller holds the
      // remaining buffers.
      next = TakeHead(&c->freeFrames);
    }
    c->live = next;
  }
  if (FrameRecord* live = c->live) {
    // Bit 30 remembers that the frame began on an event of type 32; the echo uses it to start on
    // the matching output field.
    live->flags = (fieldType == 32 ? 0x40000000u : 0) | 32;
    live->refCount = 0;
    // Mode 6 points picture and HANC at the same buffer. While the HANC fifo runs it picks its own
    // buffers, so mode 0 moves the picture alone.
    ULONG mode = c->hancState == QUILL_STATE_RUNNING ? 0 : 6;
    SetVideoInputBuffer(ext, live->bufferId | (mode << 12), c->channel, 1);
  } else {
    // Without a buffer the capture ends here and needs a new start command.
    c->state = QUILL_STATE_STOPPED;
  }
}

}  // namespace

// Null covers a table not yet allocated, a channel out of range and a channel of another kind. The
// type check is what makes the cast from the untyped object pointer valid.
CaptureFifo* QuillCaptureFifo(PQUILL_EXTENSION ext, ULONG channel) {
  if (!ext->channels || channel >= QUILL_CHANNEL_TABLE_SIZE) return nullptr;
  const ChannelEntry& e = ext->channels[channel];
  return e.type == QUILL_CHANNEL_CAPTURE ? static_cast<CaptureFifo*>(e.object) : nullptr;
}

PlaybackFifo* QuillPlaybackFifo(PQUILL_EXTENSION ext, ULONG channel) {
  if (!ext->channels || channel >= QUILL_CHANNEL_TABLE_SIZE) return nullptr;
  const ChannelEntry& e = ext->channels[channel];
  return e.type == QUILL_CHANNEL_PLAYBACK ? static_cast<PlaybackFifo*>(e.object) : nullptr;
}

// Playback channels number from 0, captures from VIDEO_CHANNEL_INPUT_A. Any failure returns at
// once and leaves the finished part in ext for TarnDriverFreeFifos.
NTSTATUS TarnDriverInitFifos(PQUILL_EXTENSION ext) {
  ext->channels = AllocateArray<ChannelEntry>(QUILL_CHANNEL_TABLE_SIZE);
  if (!ext->channels) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < QUILL_CHANNEL_TABLE_SIZE; ++i)
    ext->channels[i] = ChannelEntry{nullptr, QUILL_CHANNEL_EMPTY};
  ULONG inputs = QcInputChannelCount(ext->card);
  // Bit 1 grants playback at all and bit 21 a second channel: 0x2 gives one, 0x200002 gives two,
  // 0x200000 alone gives none.
  ext->playbackCount = !(ext->capabilityWord & 2) ? 0 : (ext->capabilityWord & (1u << 21)) ? 2 : 1;
  for (ULONG i = 0; i < ext->playbackCount; ++i) {
    ext->playback[i] = AllocateArray<PlaybackFifo>(1);
    if (!ext->playback[i] || !NT_SUCCESS(InitPlaybackFifo(ext, ext->playback[i], i)))
      return STATUS_UNSUCCESSFUL;
  }
  // Limited to two, but never zero: a card without inputs still gets one capture object, though no
  // audio thread, and VideoCaptureControl turns commands for it down.
  ext->captureCount = inputs > 2 ? 2 : (inputs ? inputs : 1);
  for (ULONG i = 0; i < ext->captureCount; ++i) {
    CaptureFifo* c = AllocateArray<CaptureFifo>(1);
    ext->capture[i] = c;
    if (!c || !NT_SUCCESS(InitCaptureFifo(ext, c, VIDEO_CHANNEL_INPUT_A + i))) return STATUS_UNSUCCESSFUL;
    // Each input keeps its own rings: AES in buffer 0 or 1, embedded in 2 or 3.
    ULONG aesIndex = i, embeddedIndex = 2 + i;
    AudioRingInit(&c->aes, 8, ext->buffers[aesIndex].kernel, ext->buffers[aesIndex].size, aesIndex);
    AudioRingInit(&c->embedded, 16, ext->buffers[embeddedIndex].kernel, ext->buffers[embeddedIndex].size,
                  embeddedIndex);
    InitRp188Pool(&c->rp188);
    if (inputs && !NT_SUCCESS(StartAudioInputThread(ext, c))) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Walks both slots by their pointers rather than by the counts, so a partly built set is released
// as well.
void TarnDriverFreeFifos(PQUILL_EXTENSION ext) {
  for (ULONG i = 0; i < 2; ++i) {
    if (PlaybackFifo* p = ext->playback[i]) {
      CardSyncWaitsCancelAll(&p->waits);
      FreeArray(p->frames);
      FreeArray(p->displays);
      FreeArray(p->hancs);
      ExFreePoolWithTag(p, QUILL_POOL_TAG);
      ext->playback[i] = nullptr;
    }
    if (CaptureFifo* c = ext->capture[i]) {
      // The thread was started on this object, so it has to end before the memory goes.
      StopAudioInputThread(c);
      CardSyncWaitsCancelAll(&c->waits);
      // Frees the description of the bounce buffer; the buffer itself is released separately on
      // the next step.
      if (c->bounceMdl) IoFreeMdl(c->bounceMdl);
      if (c->bounce) ExFreePoolWithTag(c->bounce, QUILL_POOL_TAG);
      FreeArray(c->frames);
      FreeArray(c->hancs);
      ExFreePoolWithTag(c, QUILL_POOL_TAG);
      ext->capture[i] = nullptr;
    }
  }
  ext->playbackCount = ext->captureCount = 0;
  FreeArray(ext->channels);
}

// The callers in this code already hold the channel lock, so the order is channel lock first, then
// QuillSynchronize. The callback must therefore never take the channel lock.
void SetVideoInputBuffer(PQUILL_EXTENSION ext, ULONG idWord, ULONG channel, ULONG flag) {
  BufferSelect s{ext, idWord, channel, flag, true};
  QuillSynchronize(ext, SelectBufferLocked, &s);
}

void SetVideoOutputBuffer(PQUILL_EXTENSION ext, ULONG idWord, ULONG channel, ULONG flag) {
  BufferSelect s{ext, idWord, channel, flag, false};
  QuillSynchronize(ext, SelectBufferLocked, &s);
}

// The record is request and answer in one. A refused change on a playback channel still returns
// success; the caller sees it from the engine written back.
NTSTATUS SetVideoEngine(PQUILL_EXTENSION ext, PIRP, VideoEngineRecord* record) {
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  NTSTATUS status = STATUS_SUCCESS;
  if (PlaybackFifo* p = QuillPlaybackFifo(ext, record->channel)) {
    if (!record->query_only && record->engine != CAPTURE) SetPlaybackEngine(ext, record, p);
    record->engine = p->engine;
    record->flags = 0;
  } else if (CaptureFifo* c = QuillCaptureFifo(ext, record->channel)) {
    if (!record->query_only && record->engine != PLAYBACK && SetCaptureEngine(ext, record, c)) {
      record->engine = c->engine;
      record->flags = 0;
      if (c->linked && c->echo) {
        record->flags |= 1;
        record->linked_channel = c->echo->channel;
      }
    }
  } else {
    status = STATUS_INVALID_PARAMETER;
  }
  KeReleaseInStackQueuedSpinLock(&h);
  return status;
}

namespace {
struct PendingFormat {
  PQUILL_EXTENSION ext;
  ULONG channel;
};
BOOLEAN ApplyPendingInputFormatLocked(PVOID context) {
  auto* p = static_cast<PendingFormat*>(context);
  return QcApplyPendingInputFormat(p->ext->card, p->channel);
}
// Channel lock held; the interrupt records what it detects under its own lock.
void ApplyPendingInputFormat(PQUILL_EXTENSION ext, ULONG channel) {
  PendingFormat p{ext, channel};
  QuillSynchronize(ext, ApplyPendingInputFormatLocked, &p);
}
}  // namespace

// Start works from the stopped state and stop from the running state; other combinations succeed
// without doing anything.
NTSTATUS VideoCaptureControl(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG command) {
  if (!QcInputChannelCount(ext->card)) return STATUS_INVALID_PARAMETER;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  // The engine changes under the channel lock.
  if (c->engine != CAPTURE) {
    KeReleaseInStackQueuedSpinLock(&h);
    return STATUS_INVALID_PARAMETER;
  }
  if ((command & TRANSPORT_CAPTURE_START) && c->state == QUILL_STATE_STOPPED) {
    // A mode detected since the store was laid out: the capture starts on it.
    if (c->hancState != QUILL_STATE_RUNNING) ApplyPendingInputFormat(ext, c->channel);
    ResetCaptureFrames(c, c->linked ? c->echo : nullptr);
    c->framesSeen = c->dropped = c->captured = c->ready = 0;
    // Nothing is programmed on the card yet. The next suitable input interrupt takes the first
    // free buffer and sets it live.
    c->state = QUILL_STATE_RUNNING;
  } else if ((command & TRANSPORT_CAPTURE_STOP) && c->state == QUILL_STATE_RUNNING) {
    if (c->linked && c->echo) {
      PlaybackFifo* p = c->echo;
      // The echo output goes back to buffer 0. The link itself stays, so the next start echoes
      // again.
      SetVideoOutputBuffer(ext, (p->hancState == QUILL_STATE_RUNNING ? 0 : 6) << 12, p->channel, 0);
      p->preview = 0;
    }
    c->state = QUILL_STATE_STOPPED;
    SetVideoInputBuffer(ext, (c->hancState == QUILL_STATE_RUNNING ? 0 : 6) << 12, c->channel, 0);
  }
  KeReleaseInStackQueuedSpinLock(&h);
  return STATUS_SUCCESS;
}

// Must be entered at DISPATCH_LEVEL, as the lock is taken without raising the level. The order
// counts: stamp the live frame, advance the pipeline, serve HANC, and apply a new format only when
// both sides are idle.
void Handle_VideoInput_Interrupt(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldType, ULONG fieldCount) {
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&ext->channelLock, &h);
  bool captureEngine = c->engine == CAPTURE || c->engine == 4;
  bool running = c->state == QUILL_STATE_RUNNING;
  bool frameMode = c->fieldPair == 0;
  if (captureEngine && running && (frameMode || (fieldType & QS_INPUT_A_FRAME)))
    VideoCaptureUpdateFrameInfo(c, fieldCount);
  bool frameStart = (fieldType & (QS_INPUT_A_FRAME | QS_INPUT_A_PROGRESSIVE)) != 0;
  if (captureEngine && (frameStart || frameMode) && c->state == QUILL_STATE_RUNNING) {
    VideoCaptureDoFrame(ext, c, fieldType);
  }
  if (frameStart && c->hancCountdown) --c->hancCountdown;
  if (c->hancState == QUILL_STATE_RUNNING && (fieldType & QS_INPUT_A_FRAME)) ProcessHancInputFifo(ext, c);
  // The interrupt only recorded a newly detected mode: the store is re-laid
  // for it here, under the channel lock, while nothing captures into it.
  if (c->state != QUILL_STATE_RUNNING && c->hancState != QUILL_STATE_RUNNING)
    ApplyPendingInputFormat(ext, c->channel);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
  // Waiters are completed after the lock is dropped, so that work needing the channel lock does
  // not meet it held by this same processor.
  CompleteVideoInputSynchRequest(ext, c, fieldCount);
}

// Shows echoCurrent on the linked output, then moves the queue on. VideoCaptureDoFrame fills the
// two slots; if the output falls behind, a newer frame replaces echoNext and the one between is
// skipped.
void ProcessVideoCapturePlaythrough(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldType) {
  FrameRecord* current = c->echoCurrent;
  if (!current) {
    DbgPrint("Dropped Frame while doing capture preview\n");
    return;
  }
  if (!c->fieldPair) {
    bool firstFieldStart = (current->flags & 0x40000000u) != 0;
    // Leaves the frame queued when the output is on the wrong field: one that began on type 32
    // waits past QS_OUTPUT_SECOND, others wait past QS_OUTPUT_FIRST.
    if ((!firstFieldStart && fieldType == QS_OUTPUT_FIRST) ||
        (firstFieldStart && fieldType == QS_OUTPUT_SECOND))
      return;
  }
  ULONG mode = c->hancState == QUILL_STATE_RUNNING ? 0 : 6;
  SetVideoOutputBuffer(ext, current->bufferId | (mode << 12), c->echo ? c->echo->channel : 0, 1);
  // echoNext keeps its value, so the same frame is shown again until a newer one arrives.
  c->echoCurrent = c->echoNext;
}

// Bit 0x80 of operation selects capture; otherwise the request goes to playback. An empty or
// out-of-range channel succeeds with the record unchanged.
NTSTATUS VideoGetBufferRequest(PQUILL_EXTENSION ext, VideoFrameRecord* r, ULONG_PTR* information) {
  if (r->channel >= QUILL_CHANNEL_TABLE_SIZE || ext->channels[r->channel].type == QUILL_CHANNEL_EMPTY) {
    *information = sizeof *r;
    return STATUS_SUCCESS;
  }
  bool wantCapture = (r->operation & 0x80) != 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  if (wantCapture) {
    CaptureFifo* c = QuillCaptureFifo(ext, r->channel);
    if (c && QcInputChannelCount(ext->card)) {
      if (IsListEmpty(&c->readyFrames)) {
        r->buffer_id = 0xFFFFFFFFu;
        r->unique_id = 0;
        r->count = 0;
        r->frames = 0;
        r->operation = 32;
      } else {
        FrameRecord* f = TakeHead(&c->readyFrames);
        // The caller now owns this frame or its buffer becomes free, so the echo moves to the next
        // one.
        if (c->echoCurrent == f) c->echoCurrent = c->echoNext, c->echoNext = nullptr;
        if (c->echoNext == f) c->echoNext = nullptr;
        c->ready = c->ready ? c->ready - 1 : 0;
        r->frames = c->ready;
        r->buffer_id = f->bufferId;
        r->unique_id = f->fieldCount;
        r->frame_info = f->signal;
        r->timecode = f->timecode;
        r->count = c->dropped;
        // Has to be read before operation is overwritten with the frame's flags.
        bool keep = (r->operation & 0x10) != 0;
        r->operation = f->flags;
        // A kept frame stays out of circulation until VideoReleaseBufferRequest returns it.
        // Otherwise it joins the tail of the free list and the card may refill it once the buffers
        // ahead of it are used.
        InsertTailList(keep ? &c->inUseFrames : &c->freeFrames, &f->links);
      }
      status = STATUS_SUCCESS;
    }
  } else {
    PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel);
    if (p && p->engine != CAPTURE) status = VideoPlaybackGetBuffer(p, r);
  }
  KeReleaseInStackQueuedSpinLock(&h);
  *information = NT_SUCCESS(status) ? sizeof *r : 0;
  return status;
}

// Returns a kept capture frame by its buffer id. An id that is not in use is ignored, and the
// result is success either way.
NTSTATUS VideoReleaseBufferRequest(PQUILL_EXTENSION ext, VideoFrameRecord* r) {
  if (r->channel >= QUILL_CHANNEL_TABLE_SIZE) return STATUS_SUCCESS;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
  if (CaptureFifo* c = QuillCaptureFifo(ext, r->channel)) {
    if ((r->operation & 0x80) && (r->operation & FRAME_STATUS_RELEASED)) {
      for (PLIST_ENTRY e = c->inUseFrames.Flink; e != &c->inUseFrames; e = e->Flink) {
        FrameRecord* f = CONTAINING_RECORD(e, FrameRecord, links);
        if (f->bufferId != r->buffer_id) continue;
        // Relinking changes the entry's Flink, so the walk must end after this, which the break
        // does.
        RemoveEntryList(&f->links);
        InsertTailList(&c->freeFrames, &f->links);
        break;
      }
    }
  } else if (PlaybackFifo* p = QuillPlaybackFifo(ext, r->channel)) {
    if (p->engine != CAPTURE) HandleVideoFifoEatBuffer(ext, p, r);
  }
  KeReleaseInStackQueuedSpinLock(&h);
  return STATUS_SUCCESS;
}
