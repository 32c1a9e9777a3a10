/*
 * Runs the video and HANC buffer queues of a card's output and input channels. Each fifo owns
 * fixed arrays of entries that move between linked lists, and per-interrupt steps program the card
 * with the entry at the head of the right list. Playback buffers go from free to in use, are
 * queued through present records, go on air and return to free; capture buffers go from free to
 * scheduled, live and ready, then to the caller or back to free. An input can be linked to an
 * output, which then shows each captured frame. The entry arrays must be allocated and the buffer
 * range set before a reset builds the lists. The list code takes no lock itself, so calls on one
 * fifo must be serialised by the caller.
 */
#include "VideoFifos.h"

#include <string.h>

namespace {

// Stands for no buffer both in records handed to callers and in the id given to the card when a
// stream is switched off.
constexpr ULONG kNoBuffer = 0xFFFFFFFFu;

// Works for any entry type whose list node is a member called Link, so frames, present records and
// HANC entries share the helpers below.
template <typename T>
T* EntryOf(PLIST_ENTRY link) {
  return CONTAINING_RECORD(link, T, Link);
}

// Takes the oldest entry, since entries are added at the tail; an empty list gives null, which
// callers use as their out-of-buffers test.
template <typename T>
T* PopHead(PLIST_ENTRY list) {
  if (IsListEmpty(list)) return nullptr;
  return EntryOf<T>(RemoveHeadList(list));
}

// A linear search of one list only, so a hit also proves the entry is in the state that list
// stands for. Callers rely on this to refuse ids that were never handed out or have already moved
// on.
template <typename T>
T* FindById(PLIST_ENTRY list, ULONG id) {
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink)
    if (EntryOf<T>(e)->BufferId == id) return EntryOf<T>(e);
  return nullptr;
}

// The entry arrays are allocated with FIFO_MAX_BUFFERS elements, so every count derived from a
// card's id range passes through here before it is used as an index limit.
ULONG ClampCount(ULONG count) { return count > FIFO_MAX_BUFFERS ? FIFO_MAX_BUFFERS : count; }

// Zero covers a null card and a card without the operation as well as a card without outputs, so
// callers need one test before they touch the card.
ULONG OutputChannels(FifoCard* fc) {
  PTARN_CARD c = fc->card;
  return c && c->ops.GetVideoOutputChannelCount ? c->ops.GetVideoOutputChannelCount(c) : 0;
}
ULONG InputChannels(FifoCard* fc) {
  PTARN_CARD c = fc->card;
  return c && c->ops.GetVideoInputChannelCount ? c->ops.GetVideoInputChannelCount(c) : 0;
}

// KeSynchronizeExecution hands its routine a single pointer, so the arguments travel in a
// structure on the caller's stack; the call is synchronous, so they outlive it.
struct MemoryFormatChange {
  PTARN_CARD card;
  ULONG format;
  ULONG channel;
};
BOOLEAN ChangeMemoryFormat(PVOID context) {
  auto* m = static_cast<MemoryFormatChange*>(context);
  m->card->ops.SetVideoOutputMemoryFormat(m->card, &m->format, m->channel);
  return TRUE;
}

struct EngineChange {
  PTARN_CARD card;
  ULONG channel;
  ULONG engine;
  // In and out: the caller's first buffer id, which the card operation may replace. It is null
  // when the engine goes back to framestore, where no range is wanted.
  ULONG* first;
  ULONG count;
};
BOOLEAN ChangeEngine(PVOID context) {
  auto* e = static_cast<EngineChange*>(context);
  e->count = e->card->ops.SetCardVideoEngine(e->card, e->channel, e->engine, e->first);
  return TRUE;
}

// The channel's frame layout follows its engine: laid out under the
// interrupt lock, under which the DMA paths read it. Answers the channel's
// buffer count, or `otherwise` on a card without engines.
ULONG SetCardEngine(FifoCard* fc, ULONG channel, ULONG engine, ULONG* first, ULONG otherwise) {
  PTARN_CARD c = fc->card;
  // Leaves the caller's first id untouched, so with its own buffer count passed as `otherwise` the
  // fifo's range stays as it was.
  if (!c->ops.SetCardVideoEngine) return otherwise;
  EngineChange e{c, channel, engine, first, 0};
  if (fc->interrupt)
    KeSynchronizeExecution(fc->interrupt, ChangeEngine, &e);
  else
    ChangeEngine(&e);
  return e.count;
}

// Fit and signal are read in one synchronised call, so both describe the same moment and no
// interrupt can change the geometry between them.
struct SlotCheck {
  PTARN_CARD card;
  ULONG channel;
  BOOLEAN fits;
  ULONG signal;
};
BOOLEAN CheckSlot(PVOID context) {
  auto* s = static_cast<SlotCheck*>(context);
  s->fits = TarnCardFifoSlotFits(s->card, s->channel);
  s->signal = TarnCardInputSignal(s->card, s->channel);
  return TRUE;
}

// Whether the channel's present geometry fits a fifo slot (read under the
// interrupt lock, under which it changes); `signal` (when given) takes the
// mode an input's receiver detects now.
bool FifoSlotFits(FifoCard* fc, ULONG channel, ULONG* signal = nullptr) {
  SlotCheck s{fc->card, channel, FALSE, INPUT_SIGNAL_UNKNOWN};
  if (fc->interrupt)
    KeSynchronizeExecution(fc->interrupt, CheckSlot, &s);
  else
    CheckSlot(&s);
  if (signal) *signal = s.signal;
  return s.fits != FALSE;
}

void ApplyFRAME_SETTINGS(FifoCard* fc, FRAME_SETTINGS* s, ULONG channel) {
  PTARN_CARD c = fc->card;
  if ((s->Flags & 1) && c->ops.SetVideoOutputMemoryFormat) {
    // The channel's geometry follows the format: changed under the interrupt
    // lock, as every per-channel property change is.
    MemoryFormatChange m{c, s->MemoryFormat, channel};
    if (fc->interrupt)
      KeSynchronizeExecution(fc->interrupt, ChangeMemoryFormat, &m);
    else
      ChangeMemoryFormat(&m);
  }
  if ((s->Flags & 2) && c->ops.SetLTCBits) c->ops.SetLTCBits(c, s->Timecode);
  // Clearing the flags makes a settings block act once. A record applied early, when it was queued
  // on a stopped fifo, is not applied again when it goes on air.
  s->Flags = 0;
}

// In field update a buffer marked for the first field goes on air only at a
// first-field interrupt, and an unmarked one only at a second-field one.
bool FieldMatches(ULONG updateFormat, BOOLEAN firstField, ULONG status, ULONG secondKind, ULONG firstKind) {
  if (updateFormat != 0) return true;
  return firstField ? status != secondKind : status != firstKind;
}

// Gives back the record that left the air one step earlier. The delay keeps its buffer out of the
// free list during the step that programs its successor. The buffer itself is freed only when no
// other record refers to it and bit 0 of its flags, which holds it in use, is clear.
void KillZombie(PLAYBACK_FIFO* fifo) {
  PRESENT_RECORD* z = fifo->Zombie;
  if (!z) return;
  fifo->Zombie = nullptr;
  InsertTailList(&fifo->FreePresents, &z->Link);
  FRAME_ENTRY* frame = FindById<FRAME_ENTRY>(&fifo->InUseFrames, z->BufferId);
  if (!frame) return;
  if (frame->RefCount) --frame->RefCount;
  if (frame->RefCount == 0 && !(frame->Flags & 1)) {
    RemoveEntryList(&frame->Link);
    InsertTailList(&fifo->FreeFrames, &frame->Link);
    ++fifo->FreeCount;
  }
}

}  // namespace

// --- framestore programming -------------------------------------------------------------

void SetVideoOutputBuffer(FifoCard* fc, PLAYBACK_FIFO* fifo, ULONG word, ULONG channel) {
  // The word packs a buffer id in bits 0 to 11 and a type in bits 12 to 15: 0x1005 is buffer 5
  // with type 1. The id is published even for a type that is then ignored.
  PTARN_CARD c = fc->card;
  const ULONG id = word & 0xFFF, type = (word >> 12) & 0xF;
  *fc->outputBufferId = id;
  if (type != 0 && type != 1 && type != 2 && type != 6) return;
  // The fifo may be null, which counts as no embedded audio.
  const bool embedded = fifo && (fifo->EmbeddedAudioBits & 1);
  const bool hancOn = type == 1 || type == 6;
  if (c->ops.SetVideoOutputHANCControl) {
    if (hancOn && embedded) c->ops.SetVideoOutputHANCControl(c, channel, 1, id);
    if (!hancOn && !embedded && type == 0) c->ops.SetVideoOutputHANCControl(c, channel, 0, id);
  }
  if (c->ops.SetVideoOutputHANCEnable) c->ops.SetVideoOutputHANCEnable(c, channel, type == 1 || type == 2);
  // Type 2 has just enabled HANC above, so without embedded audio the control is switched off here
  // as a separate step; type 0 had this done before the enable.
  if (type == 2 && !embedded && c->ops.SetVideoOutputHANCControl)
    c->ops.SetVideoOutputHANCControl(c, channel, 0, id);
  if (c->ops.SetVideoOutStream) c->ops.SetVideoOutStream(c, id, 1, channel);
}

void SetVideoInputBuffer(FifoCard* fc, ULONG word, ULONG channel) {
  PTARN_CARD c = fc->card;
  const ULONG id = word & 0xFFF, type = (word >> 12) & 0xF;
  *fc->outputBufferId = id;
  if (type != 0 && type != 1 && type != 2 && type != 6) return;
  if (c->ops.SetVideoInputHANCEnable) c->ops.SetVideoInputHANCEnable(c, channel, type == 1 || type == 2);
  if ((type == 1 || type == 6) && c->ops.SetVideoInputHANCControl)
    c->ops.SetVideoInputHANCControl(c, channel, 1, id);
  if (c->ops.SetVideoInputStream) c->ops.SetVideoInputStream(c, id, 1, channel);
}

// --- playback -------------------------------------------------------------------------------

void InitPlaybackFifo(PLAYBACK_FIFO* fifo, ULONG channel, ULONG firstId, ULONG count) {
  fifo->Underruns = fifo->Drained = fifo->HancFieldCounter = 0;
  fifo->EmbeddedAudioBits = fifo->CurrentBuffer = 0;
  fifo->PendedStop = nullptr;
  fifo->LinkedCapture = FIFO_NO_LINK;
  fifo->Channel = channel;
  fifo->FirstId = firstId;
  fifo->EndId = firstId + ClampCount(count);
  fifo->Engine = ENGINE_FRAMESTORE;
  fifo->UpdateFormat = 1;
  ResetPlaybackFifo(fifo);
  ResetHancOutputFifo(fifo);
  fifo->Hanc.Flags = 7;
}

// Rebuilds every list from the arrays rather than unlinking entries, so it is valid whatever list
// an entry was on. Buffer ids held by callers become stale, and present sequence numbers start
// again at 0. Underruns and Drained are left alone so they can be read after a stop.
void ResetPlaybackFifo(PLAYBACK_FIFO* fifo) {
  InitializeListHead(&fifo->FreeFrames);
  InitializeListHead(&fifo->InUseFrames);
  InitializeListHead(&fifo->DisplayQueue);
  InitializeListHead(&fifo->FreePresents);
  fifo->BufferCount = ClampCount(fifo->EndId - fifo->FirstId);
  for (ULONG i = 0; i < fifo->BufferCount; ++i) {
    FRAME_ENTRY& f = fifo->Frames[i];
    memset(&f, 0, sizeof f);
    f.BufferId = fifo->FirstId + i;
    InsertTailList(&fifo->FreeFrames, &f.Link);
  }
  // All present records are made available even when the card has fewer buffers, because one
  // buffer may be queued several times and each present takes its own record.
  for (ULONG i = 0; i < FIFO_MAX_BUFFERS; ++i) {
    memset(&fifo->Presents[i], 0, sizeof fifo->Presents[i]);
    InsertTailList(&fifo->FreePresents, &fifo->Presents[i].Link);
  }
  fifo->OnAir = fifo->Zombie = nullptr;
  fifo->State = FIFO_STATE_STOPPED;
  fifo->Options = fifo->WaitStart = fifo->StartFieldCount = 0;
  fifo->Queued = fifo->InUseCount = fifo->PresentSequence = fifo->Displayed = 0;
  fifo->FreeCount = fifo->BufferCount;
  fifo->PlaythroughLinked = 0;
}

// Bit 0 starts, bit 1 stops, bit 6 pauses and bit 7 resumes. The branches exclude each other, so a
// command makes at most one transition, and one that does not suit the present state changes
// nothing and still succeeds. Pause and resume keep the queue; a stop empties it.
NTSTATUS VideoPlaybackControl(FifoCard* fc, PLAYBACK_FIFO* fifo, ULONG command) {
  if (!(command & 0xC3) || OutputChannels(fc) == 0) return STATUS_SUCCESS;
  // The output mode may have grown past a fifo slot since the engine was set.
  if ((command & 0x81) && fifo->State == FIFO_STATE_STOPPED && fifo->Engine == ENGINE_PLAYBACK &&
      !FifoSlotFits(fc, fifo->Channel))
    return STATUS_NOT_SUPPORTED;
  if ((command & 1) && fifo->State == FIFO_STATE_STOPPED) {
    // Command bits 4 and 5 become option bits 1 and 2: command 0x31 shifted right by 3 is 6, so
    // both are set. Option 2 stops the fifo early and option 4 loops frames, both in
    // VideoPlaybackDoFrame.
    fifo->Options = (command >> 3) & 6;
    fifo->State = FIFO_STATE_RUNNING;
    fifo->Underruns = 0;
    fifo->Drained = FALSE;
  } else if ((command & 2) && (fifo->State == FIFO_STATE_RUNNING || fifo->State == FIFO_STATE_STOPPING)) {
    // With bit 23 the queue is played out first. STATUS_PENDING tells the caller that the stop is
    // not over; VideoPlaybackDoFrame finishes it and sets Drained once nothing is left to show.
    if (command & (1u << 23)) {
      fifo->State = FIFO_STATE_STOPPING;
      return STATUS_PENDING;
    }
    fifo->Queued = 0;
    fifo->State = FIFO_STATE_STOPPED;
    // 0x33000000 has bits 29, 25 and 28 set, so both the display queue and the in-use frames are
    // flushed.
    FlushQueuedFrames(fifo, 0x33000000);
    ResetPlaybackFifo(fifo);
  } else if ((command & 0x40) && fifo->State == FIFO_STATE_RUNNING) {
    fifo->State = FIFO_STATE_STOPPED;
  } else if ((command & 0x80) && fifo->State == FIFO_STATE_STOPPED) {
    fifo->Underruns = 0;
    fifo->State = FIFO_STATE_RUNNING;
  }
  return STATUS_SUCCESS;
}

// Hands out the oldest free buffer for filling. Running out is not an error status: the caller
// gets success with no buffer id and operation 2. The buffer stays in use until it is presented
// and played, released or flushed.
NTSTATUS VideoPlaybackGetBuffer(PLAYBACK_FIFO* fifo, VideoFrameRecord* record) {
  if (fifo->Engine != ENGINE_PLAYBACK) return STATUS_INVALID_PARAMETER;
  FRAME_ENTRY* f = PopHead<FRAME_ENTRY>(&fifo->FreeFrames);
  record->unique_id = 0;
  record->count = fifo->Underruns;
  record->frames = record->reserved24 = record->caller_word = 0;
  if (!f) {
    record->buffer_id = kNoBuffer;
    record->operation = 2;
    return STATUS_SUCCESS;
  }
  // A count of zero marks a buffer that is out with the caller but not queued, the state in which
  // ReleasePlaybackBuffer accepts it.
  f->RefCount = 0;
  InsertTailList(&fifo->InUseFrames, &f->Link);
  ++fifo->InUseCount;
  if (fifo->FreeCount) --fifo->FreeCount;
  record->buffer_id = f->BufferId;
  record->operation = 0;
  return STATUS_SUCCESS;
}

// Queues a buffer obtained from VideoPlaybackGetBuffer. The frame stays on the in-use list; a
// separate present record goes on the display queue and adds a reference, so the same buffer can
// be queued again before its first showing ends.
BOOLEAN VideoPlaybackPresent(FifoCard* fc, PLAYBACK_FIFO* fifo, VideoFrameRecord* record) {
  const ULONG id = record->buffer_id & 0xFFF;
  FRAME_ENTRY* frame = FindById<FRAME_ENTRY>(&fifo->InUseFrames, id);
  const bool engineOk = fifo->Engine == ENGINE_PLAYBACK || fifo->Engine == ENGINE_DUPLEX;
  // Everything is checked before anything changes, so a refusal leaves the fifo as it was. The
  // test for a free present record is also what allows the later pop to be used without a null
  // check.
  if (!engineOk || record->count == 0 || IsListEmpty(&fifo->FreePresents) || !frame) {
    record->operation &= ~FRAME_STATUS_PRESENTED;
    return FALSE;
  }
  record->unique_id = fifo->PresentSequence++;
  ++frame->RefCount;
  // Each present overwrites the frame's flags, so the latest one decides through bit 0 whether the
  // buffer is kept in use after its last showing.
  frame->Flags = record->operation;
  PRESENT_RECORD* p = PopHead<PRESENT_RECORD>(&fifo->FreePresents);
  p->CallerWord = record->buffer_id;
  p->BufferId = id;
  // Settings made through SetFrameSettings belong to the next present only: they move into its
  // record, and clearing the flags keeps a repeated present from applying them again.
  p->Settings = frame->Pending;
  frame->Pending.Flags = 0;
  p->Sequence = record->unique_id;
  p->Repeat = p->RepeatReload = record->count;
  p->Operation = record->operation;
  p->Extra = record->caller_word;
  // With nothing queued and the fifo not running, no step would program the card, so the first
  // frame is shown at once. The record still waits in the queue for its regular turn.
  const bool first = fifo->Queued == 0 && fifo->State != FIFO_STATE_RUNNING;
  InsertTailList(&fifo->DisplayQueue, &p->Link);
  if (first) {
    SetVideoOutputBuffer(fc, fifo, p->CallerWord, fifo->Channel);
    ApplyFRAME_SETTINGS(fc, &p->Settings, fifo->Channel);
  }
  ++fifo->Queued;
  if (fifo->InUseCount) --fifo->InUseCount;
  record->operation |= FRAME_STATUS_PRESENTED;
  return TRUE;
}

namespace {
// Returns 0x30000000 when the buffer went back to the free list with its record, and 0x20000000
// when only the record was removed, because the buffer is still referenced, held by flag bit 0 or
// not found.
ULONG RemovePresent(PLAYBACK_FIFO* fifo, PRESENT_RECORD* p) {
  RemoveEntryList(&p->Link);
  InsertTailList(&fifo->FreePresents, &p->Link);
  if (fifo->Queued) --fifo->Queued;
  FRAME_ENTRY* frame = FindById<FRAME_ENTRY>(&fifo->InUseFrames, p->BufferId);
  if (!frame) return 0x20000000;
  if (frame->RefCount) --frame->RefCount;
  if (frame->RefCount || (frame->Flags & 1)) return 0x20000000;
  RemoveEntryList(&frame->Link);
  InsertTailList(&fifo->FreeFrames, &frame->Link);
  ++fifo->FreeCount;
  return 0x30000000;
}
}  // namespace

// Finds the record by the unique id that VideoPlaybackPresent returned. Only queued records are
// searched, so a frame already on air gives 0, as an unknown id does.
ULONG RemoveQueuedFrame(PLAYBACK_FIFO* fifo, ULONG uniqueId) {
  for (PLIST_ENTRY e = fifo->DisplayQueue.Flink; e != &fifo->DisplayQueue; e = e->Flink) {
    PRESENT_RECORD* p = EntryOf<PRESENT_RECORD>(e);
    if (p->Sequence == uniqueId) return RemovePresent(fifo, p);
  }
  return 0;
}

ULONG FlushQueuedFrames(PLAYBACK_FIFO* fifo, ULONG command) {
  ULONG result = 0;
  // Emptying the queue needs both bits. It runs before the in-use frames are flushed, because
  // RemovePresent looks its frame up on that list.
  if ((command & (1u << 29)) && (command & (1u << 25)))
    while (!IsListEmpty(&fifo->DisplayQueue))
      result |= RemovePresent(fifo, EntryOf<PRESENT_RECORD>(fifo->DisplayQueue.Flink));
  if (command & (1u << 28)) {
    while (FRAME_ENTRY* f = PopHead<FRAME_ENTRY>(&fifo->InUseFrames)) {
      f->RefCount = 0;
      InsertTailList(&fifo->FreeFrames, &f->Link);
      ++fifo->FreeCount;
    }
    fifo->InUseCount = 0;
    // The count is kept apart from the list, so it is capped at the number of buffers the fifo
    // has.
    if (fifo->FreeCount > fifo->BufferCount) fifo->FreeCount = fifo->BufferCount;
  }
  return result;
}

ULONG RemoveQueuedFramesOfBuffer(PLAYBACK_FIFO* fifo, ULONG id) {
  ULONG result = 0;
  for (PLIST_ENTRY e = fifo->DisplayQueue.Flink; e != &fifo->DisplayQueue;) {
    PRESENT_RECORD* p = EntryOf<PRESENT_RECORD>(e);
    // The next link is read before the record is moved, as InsertTailList rewrites the record's
    // own link and the walk would otherwise continue in the free list.
    e = e->Flink;
    if (p->BufferId != id) continue;
    RemoveEntryList(&p->Link);
    InsertTailList(&fifo->FreePresents, &p->Link);
    if (fifo->Queued) --fifo->Queued;
    result = 0x20000000;
  }
  if (FRAME_ENTRY* f = FindById<FRAME_ENTRY>(&fifo->InUseFrames, id)) {
    RemoveEntryList(&f->Link);
    f->RefCount = 0;
    InsertTailList(&fifo->FreeFrames, &f->Link);
    ++fifo->FreeCount;
    // The two result bits are independent: 0x20000000 for at least one queued record removed,
    // 0x10000000 for the buffer freed, and 0x30000000 for both.
    result |= 0x10000000;
  }
  return result;
}

// Lets a caller give back a buffer without showing it. A buffer with a reference is refused with
// 0, since a queued or displayed record still needs it.
ULONG ReleasePlaybackBuffer(PLAYBACK_FIFO* fifo, ULONG id) {
  if (id < fifo->FirstId || id >= fifo->FirstId + fifo->BufferCount) return 0;
  FRAME_ENTRY* f = FindById<FRAME_ENTRY>(&fifo->InUseFrames, id);
  if (!f || f->RefCount) return 0;
  RemoveEntryList(&f->Link);
  InsertTailList(&fifo->FreeFrames, &f->Link);
  ++fifo->FreeCount;
  if (fifo->InUseCount) --fifo->InUseCount;
  return FRAME_STATUS_RELEASED;
}

// One output interrupt's step: free the record retired last time, count down or retire the one on
// air, then put the next one up. Returns 1 only when a new record went on air.
ULONG VideoPlaybackDoFrame(FifoCard* fc, PLAYBACK_FIFO* fifo, ULONG status, ULONG fieldCount) {
  if (OutputChannels(fc) == 0) return 0;
  if (fifo->WaitStart) {
    // The count is rounded up to the next even number before the comparison. For a start at 8,
    // count 5 gives 6 and waits, while count 6 gives 8 and lets playback begin.
    if ((fieldCount | 1) + 1 < fifo->StartFieldCount) return 0;
    fifo->WaitStart = fifo->StartFieldCount = 0;
  }
  KillZombie(fifo);
  if (PRESENT_RECORD* on = fifo->OnAir) {
    // The step that puts a record on air has already used one showing. A count of 3 leaves 2, the
    // next two steps bring it to 0 and return here, and the step after that retires it.
    if (on->Repeat > 0) {
      --on->Repeat;
      if (fifo->Options & 2) {
        fifo->State = FIFO_STATE_STOPPED;
        fifo->Options &= ~2u;
      }
      return 0;
    }
    // A looping record goes back to the tail with its full repeat count, before the queue is
    // looked at, so a single looped frame follows itself without a gap. A draining fifo does not
    // loop, or it would never run empty.
    if ((on->Operation & 1) && (fifo->Options & 4) && fifo->State != FIFO_STATE_STOPPING) {
      on->Repeat = on->RepeatReload;
      InsertTailList(&fifo->DisplayQueue, &on->Link);
      ++fifo->Queued;
    } else {
      // Retired but not yet freed; KillZombie returns it at the start of the next step.
      fifo->Zombie = on;
    }
    fifo->OnAir = nullptr;
  }
  if (!IsListEmpty(&fifo->DisplayQueue)) {
    PRESENT_RECORD* head = EntryOf<PRESENT_RECORD>(fifo->DisplayQueue.Flink);
    if (FieldMatches(fifo->UpdateFormat, (head->Operation >> 30) & 1, status, KIND_OUTPUT_SECOND_FIELD,
                     KIND_OUTPUT_FRAME)) {
      RemoveEntryList(&head->Link);
      fifo->OnAir = head;
      if (head->Repeat) --head->Repeat;
      ++fifo->Displayed;
      SetVideoOutputBuffer(fc, fifo, head->CallerWord, fifo->Channel);
      ApplyFRAME_SETTINGS(fc, &head->Settings, fifo->Channel);
      if (fifo->Queued) --fifo->Queued;
      return 1;
    }
  }
  // Reached when no frame could go up, either because the queue is empty or because its head is
  // waiting for the other field.
  ++fifo->Underruns;
  if (fifo->State == FIFO_STATE_STOPPING) {
    fifo->State = FIFO_STATE_STOPPED;
    fifo->Drained = TRUE;
    // The reset leaves Drained set, so the end of the pended stop can still be seen; the next
    // start clears it.
    ResetPlaybackFifo(fifo);
  } else if (fifo->Options & 2) {
    fifo->State = FIFO_STATE_STOPPED;
    fifo->Options &= ~2u;
  }
  return 0;
}

// Stores settings on an in-use frame until it is presented. Flags accumulate over several calls,
// so a later call can add a timecode without losing an earlier memory format. A buffer that is not
// in use gives FALSE.
BOOLEAN SetFrameSettings(PLAYBACK_FIFO* fifo, const FrameSettingsRecord* record) {
  FRAME_ENTRY* f = FindById<FRAME_ENTRY>(&fifo->InUseFrames, record->buffer_id);
  if (!f) return FALSE;
  if (record->flags & 1) f->Pending.MemoryFormat = record->memory_format;
  if (record->flags & 2) f->Pending.Timecode = record->value64;
  if (record->flags & 4) f->Pending.ThirdValue = record->word;
  f->Pending.Flags |= record->flags & 7;
  return TRUE;
}

// --- capture ---------------------------------------------------------------------------------

void InitCaptureFifoObject(CAPTURE_FIFO* fifo, ULONG channel, ULONG firstId, ULONG count) {
  fifo->HancFifoActive = fifo->Dropped = fifo->Captured = fifo->ReadyCount = 0;
  fifo->CurrentBuffer = fifo->LastCaptureFieldCount = fifo->LastKind = fifo->SubRing = 0;
  fifo->AudioCaptureRunning = fifo->AudioCountdown = 0;
  fifo->PerFrame = 1;
  fifo->Channel = channel;
  fifo->FirstId = firstId;
  fifo->EndId = firstId + ClampCount(count);
  fifo->Engine = ENGINE_FRAMESTORE;
  fifo->UpdateMode = 1;
  fifo->AudioSource = 0;
  init_videocapture_fifo(fifo, nullptr);
  ResetHancInputFifo(fifo);
}

// Returns every entry to the free list and drops the scheduled, live and echo frames. With an
// output given, that output's entries are added too, and the link is recorded on both sides.
void init_videocapture_fifo(CAPTURE_FIFO* fifo, PLAYBACK_FIFO* linked) {
  InitializeListHead(&fifo->FreeFrames);
  InitializeListHead(&fifo->HarvestedFrames);
  InitializeListHead(&fifo->ReadyFrames);
  fifo->Scheduled = fifo->Live = fifo->Echo = fifo->EchoNext = nullptr;
  fifo->State = FIFO_STATE_STOPPED;
  fifo->BufferCount = ClampCount(fifo->EndId - fifo->FirstId);
  for (ULONG i = 0; i < fifo->BufferCount; ++i) {
    FRAME_ENTRY& f = fifo->Frames[i];
    memset(&f, 0, sizeof f);
    f.BufferId = fifo->FirstId + i;
    InsertTailList(&fifo->FreeFrames, &f.Link);
  }
  if (!linked) {
    fifo->LinkedPlayback = FIFO_NO_LINK;
    fifo->PlaythroughLinked = 0;
    return;
  }
  // The output's own buffers join the input's: each capture is shown on it.
  InitializeListHead(&linked->FreeFrames);
  // Both lists of the output are left empty because its entries now hang on the input's free list.
  // They still live in the output's array, which must stay allocated as long as the input uses
  // them.
  InitializeListHead(&linked->InUseFrames);
  // The output contributes at most as many buffers as the input has: an input of 8 and an output
  // of 12 give a pool of 16.
  const ULONG n = fifo->BufferCount < ClampCount(linked->EndId - linked->FirstId)
                      ? fifo->BufferCount
                      : ClampCount(linked->EndId - linked->FirstId);
  for (ULONG i = 0; i < n; ++i) {
    FRAME_ENTRY& f = linked->Frames[i];
    memset(&f, 0, sizeof f);
    f.BufferId = linked->FirstId + i;
    InsertTailList(&fifo->FreeFrames, &f.Link);
  }
  fifo->LinkedPlayback = linked->Channel;
  fifo->PlaythroughLinked = 1;
  linked->PlaythroughLinked = 1;
  linked->LinkedCapture = fifo->Channel;
}

namespace {

// Field count and kind are copied in one synchronised call, so they belong to the same interrupt.
struct InputFieldRead {
  CAPTURE_FIFO* fifo;
  ULONG count;
  ULONG kind;
};
BOOLEAN ReadInputField(PVOID context) {
  auto* r = static_cast<InputFieldRead*>(context);
  r->count = r->fifo->Sync.FieldCount;
  r->kind = r->fifo->LastKind;
  return TRUE;
}

}  // namespace

// Bit 8 starts and bit 9 stops. A start lays out the card's engine, takes the buffer range it
// answers, rebuilds the lists and may schedule the first buffer at once. Everything that can
// refuse the start comes before the engine is changed.
NTSTATUS VideoCaptureControl(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG command) {
  if (!(command & 0x300)) return STATUS_SUCCESS;
  if (InputChannels(fc) == 0) return STATUS_INVALID_PARAMETER;
  PTARN_CARD c = fc->card;
  // The field the card is in now, as its interrupt routine last saw it (the
  // DPC of that field may still be to run).
  InputFieldRead field{fifo, 0, 0};
  if (fc->interrupt)
    KeSynchronizeExecution(fc->interrupt, ReadInputField, &field);
  else
    ReadInputField(&field);
  if ((command & 0x100) && fifo->State == FIFO_STATE_STOPPED) {
    ULONG signal = INPUT_SIGNAL_UNKNOWN;
    if (!FifoSlotFits(fc, fifo->Channel, &signal)) return STATUS_NOT_SUPPORTED;
    ULONG first = fifo->FirstId;
    ULONG count = SetCardEngine(fc, fifo->Channel, ENGINE_CAPTURE, &first, fifo->BufferCount);
    fifo->FirstId = first;
    fifo->EndId = first + ClampCount(count);
    fifo->Engine = ENGINE_CAPTURE;
    // A link chosen earlier by SetVideoEngineOnFifo takes effect here: the output's engine and
    // range are set first, since init_videocapture_fifo builds the joint pool from that range.
    PLAYBACK_FIFO* linked = fifo->PlaythroughLinked ? LinkedPlaybackOf(fc, fifo) : nullptr;
    if (linked && c->ops.SetCardVideoEngine) {
      ULONG lf = linked->FirstId;
      const ULONG lc = SetCardEngine(fc, linked->Channel, ENGINE_PLAYBACK, &lf, 0);
      linked->FirstId = lf;
      linked->EndId = lf + ClampCount(lc);
    }
    init_videocapture_fifo(fifo, linked);
    fifo->Dropped = fifo->Captured = fifo->ReadyCount = 0;
    fifo->UpdateMode =
        c->ops.GetVideoInputUpdateFormat ? c->ops.GetVideoInputUpdateFormat(c, fifo->Channel) : 1;
    // VideoCaptureStepDue compares later counts with this one, so interrupts that belong to a
    // field before the start do not advance the new capture.
    fifo->StartFieldCount = field.count;
    // An input that carries no signal yet has no raster to judge its slots
    // by: its first buffer is scheduled at the interrupt of its first frame,
    // once that frame's raster is known (a signal that arrives larger than a
    // slot then finds the capture off), as in field update after a first
    // field.
    if (signal != VID_INVALID && (fifo->UpdateMode == 1 || field.kind == KIND_INPUT_SECOND_FIELD))
      VideoCaptureDoFrame(fc, fifo, KIND_INPUT_FIRST_FIELD);
    fifo->State = FIFO_STATE_RUNNING;
    if (c->ops.EnableVideoInputInterrupts) c->ops.EnableVideoInputInterrupts(c);
  } else if ((command & 0x200) && fifo->State == FIFO_STATE_RUNNING) {
    fifo->State = FIFO_STATE_STOPPED;
    // Only the output's flag is cleared, which lets HancOutputFieldStep drive its HANC again. The
    // input keeps its side of the link, so the next start joins the same output.
    if (PLAYBACK_FIFO* out = LinkedPlaybackOf(fc, fifo)) out->PlaythroughLinked = 0;
    if (c->ops.SetVideoInputStream) c->ops.SetVideoInputStream(c, kNoBuffer, 0, fifo->Channel);
    // While HancFifoActive is set, the HANC buffer is not this path's to program, here or in
    // VideoCaptureDoFrame.
    if (!fifo->HancFifoActive && c->ops.SetVideoInputHANCControl)
      c->ops.SetVideoInputHANCControl(c, fifo->Channel, 0, kNoBuffer);
    if (c->ops.SetVideoInputHANCEnable) c->ops.SetVideoInputHANCEnable(c, fifo->Channel, 0);
  }
  return STATUS_SUCCESS;
}

// A DPC held over several fields serves their kinds together: a frame start
// raised before the start may come with a field raised after it. The count
// becomes even at each frame boundary, so one passed after the start is an
// even count above the start's.
bool VideoCaptureStepDue(const CAPTURE_FIFO* fifo, ULONG fieldCount) {
  // The signed difference keeps the test right when the counter wraps: a start of 0xFFFFFFFF and a
  // count of 0 differ by 1. In frame mode, a start of 6 is not yet passed at 7, which rounds down
  // to 6, but is at 8.
  if (fifo->UpdateMode == 0) return LONG(fieldCount - fifo->StartFieldCount) > 0;
  return LONG((fieldCount & ~1u) - fifo->StartFieldCount) > 0;
}

// Stamps the frame that is scheduled at this moment. VideoCaptureDoFrame clears the timecode and
// field count whenever it schedules a frame, so the stamp holds from here until the buffer is used
// again.
void VideoCaptureUpdateFrameInfo(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG fieldCount) {
  FRAME_ENTRY* f = fifo->Scheduled;
  if (!f) return;
  PTARN_CARD c = fc->card;
  f->LtcPresent = 2;
  f->CaptureTimecode = c->ops.GetLTCBits ? c->ops.GetLTCBits(c) : 0;
  f->FieldCount = fieldCount;
  ULONG spare = 0;
  if (c->ops.GetVideoChannelFrameInfo)
    c->ops.GetVideoChannelFrameInfo(c, nullptr, nullptr, nullptr, &spare, fifo->Channel);
  f->FrameInfo = spare;
}

// Moves the capture pipeline on by one stage. If one call schedules buffer A, the next makes A
// live and schedules B, and the third puts A on the ready list, where VideoCaptureGetBuffer finds
// it.
void VideoCaptureDoFrame(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG status) {
  PTARN_CARD c = fc->card;
  if (FRAME_ENTRY* live = fifo->Live) {
    live->Flags |= 0x10;
    InsertTailList(&fifo->ReadyFrames, &live->Link);
    ++fifo->ReadyCount;
    ++fifo->Captured;
    // A finished frame is also offered to the linked output. The first waits in Echo and later
    // ones replace EchoNext, so a slow output skips to the newest frame.
    if (!fifo->Echo)
      fifo->Echo = live;
    else
      fifo->EchoNext = live;
  }
  fifo->Live = fifo->Scheduled;
  fifo->Scheduled = nullptr;
  if (IsListEmpty(&fifo->FreeFrames)) {
    // Nobody harvests: the oldest ready frames are dropped to keep going.
    for (int i = 0; i < 3; ++i) {
      FRAME_ENTRY* old = PopHead<FRAME_ENTRY>(&fifo->ReadyFrames);
      if (!old) break;
      // Echo and EchoNext point at frames that are also on the ready list. They are cleared before
      // the buffer is reused, or the output would show a buffer being captured into.
      if (old == fifo->Echo) fifo->Echo = nullptr;
      if (old == fifo->EchoNext) fifo->EchoNext = nullptr;
      if (fifo->ReadyCount) --fifo->ReadyCount;
      ++fifo->Dropped;
      InsertTailList(&fifo->FreeFrames, &old->Link);
    }
  }
  FRAME_ENTRY* next = PopHead<FRAME_ENTRY>(&fifo->FreeFrames);
  // Possible even after dropping, when the caller holds the buffers on the harvested list. Capture
  // then stops, as there is nowhere to put the next frame.
  if (!next) {
    fifo->State = FIFO_STATE_STOPPED;
    return;
  }
  // Bit 30 records that the frame began on a first field; ProcessVideoCapturePlaythrough reads it
  // back to match the output's field.
  next->Flags = 0x20 | (status == KIND_INPUT_FIRST_FIELD ? 0x40000000u : 0);
  next->Dropped = next->FieldCount = 0;
  next->CaptureTimecode = 0;
  next->LtcPresent = 0;
  fifo->Scheduled = next;
  if (c->ops.SetVideoInputStream) c->ops.SetVideoInputStream(c, next->BufferId, 1, fifo->Channel);
  if (!fifo->HancFifoActive && c->ops.SetVideoInputHANCControl)
    c->ops.SetVideoInputHANCControl(c, fifo->Channel, 1, next->BufferId);
  if (c->ops.SetVideoInputHANCEnable) c->ops.SetVideoInputHANCEnable(c, fifo->Channel, 1);
}

NTSTATUS VideoCaptureGetBuffer(CAPTURE_FIFO* fifo, VideoFrameRecord* record) {
  FRAME_ENTRY* f = PopHead<FRAME_ENTRY>(&fifo->ReadyFrames);
  if (!f) {
    record->buffer_id = kNoBuffer;
    record->unique_id = 0;
    record->count = 0;
    record->frames = 0;
    record->operation = 32;
    return STATUS_SUCCESS;
  }
  // The operation word carries the caller's options in and the frame's flags out, so it is saved
  // before being overwritten.
  const ULONG options = record->operation;
  if (fifo->ReadyCount) --fifo->ReadyCount;
  record->buffer_id = f->BufferId;
  record->unique_id = f->FieldCount;
  record->operation = f->Flags;
  record->count = fifo->Dropped;
  record->frames = fifo->ReadyCount;
  record->timecode = f->CaptureTimecode;
  record->frame_info = f->FrameInfo;
  if (f == fifo->Echo) fifo->Echo = nullptr;
  if (f == fifo->EchoNext) fifo->EchoNext = nullptr;
  // With option 0x10 the buffer is set aside until CompostCaptureBuffer returns it. Without it the
  // buffer goes straight to the tail of the free list and will be captured into again once those
  // ahead of it are used.
  InsertTailList((options & 0x10) ? &fifo->HarvestedFrames : &fifo->FreeFrames, &f->Link);
  return STATUS_SUCCESS;
}

// Only buffers on the harvested list are accepted, so returning the same one twice gives FALSE the
// second time.
BOOLEAN CompostCaptureBuffer(CAPTURE_FIFO* fifo, ULONG id) {
  FRAME_ENTRY* f = FindById<FRAME_ENTRY>(&fifo->HarvestedFrames, id);
  if (!f) return FALSE;
  RemoveEntryList(&f->Link);
  InsertTailList(&fifo->FreeFrames, &f->Link);
  return TRUE;
}

// Shows the echo frame on the linked output at an output interrupt. In field update it waits for
// the output field that matches the one the capture began on.
void ProcessVideoCapturePlaythrough(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG outputStatus) {
  FRAME_ENTRY* echo = fifo->Echo;
  PLAYBACK_FIFO* out = LinkedPlaybackOf(fc, fifo);
  if (!echo || !out) return;
  if (!FieldMatches(fifo->UpdateMode, (echo->Flags >> 30) & 1, outputStatus, KIND_OUTPUT_SECOND_FIELD,
                    KIND_OUTPUT_FRAME))
    return;
  PTARN_CARD c = fc->card;
  if (c->ops.SetVideoOutStream) c->ops.SetVideoOutStream(c, echo->BufferId, 1, out->Channel);
  if (c->ops.SetVideoOutputHANCControl && c->ops.SetVideoOutputHANCEnable) {
    c->ops.SetVideoOutputHANCControl(c, out->Channel, 1, echo->BufferId);
    c->ops.SetVideoOutputHANCEnable(c, out->Channel, 1);
  }
  // Without a newer capture, Echo stays and the same frame is shown again, so the output holds its
  // picture.
  if (fifo->EchoNext) fifo->Echo = fifo->EchoNext;
}

// --- video engine ------------------------------------------------------------------------------

PPLAYBACK_FIFO LinkedPlaybackOf(FifoCard* fc, PCAPTURE_FIFO fifo) {
  return fifo->PlaythroughLinked && fifo->LinkedPlayback < 2 ? fc->playback[fifo->LinkedPlayback] : nullptr;
}

PCAPTURE_FIFO LinkedCaptureOf(FifoCard* fc, PPLAYBACK_FIFO fifo) {
  const ULONG ch = fifo->LinkedCapture;
  return ch >= 2 && ch <= 3 ? fc->capture[ch - 2] : nullptr;
}

// Sets or reports a channel's engine; the record always leaves a successful call with the engine
// in force. A playback engine asked of an input, or a capture engine of an output, changes nothing
// and is answered like a query.
NTSTATUS SetVideoEngineOnFifo(FifoCard* fc, ULONG channel, VideoEngineRecord* record,
                              BOOLEAN captureRestriction) {
  PTARN_CARD c = fc->card;
  const bool query = record->query_only != 0;
  if (channel >= 2 && channel <= 3 && fc->capture[channel - 2]) {
    CAPTURE_FIFO* fifo = fc->capture[channel - 2];
    if (captureRestriction && record->engine != 0 && !(record->flags & 1) && !query)
      return STATUS_INVALID_PARAMETER;
    if (!query && record->engine != ENGINE_PLAYBACK) {
      if (fifo->State != FIFO_STATE_STOPPED) return STATUS_INVALID_PARAMETER;
      if (record->engine == ENGINE_CAPTURE && !FifoSlotFits(fc, channel)) return STATUS_NOT_SUPPORTED;
      PLAYBACK_FIFO* link = nullptr;
      if ((record->flags & 1) && record->linked_channel < 2) {
        link = fc->playback[record->linked_channel];
        if (!link) return STATUS_INVALID_PARAMETER;
        // An output already shown by another input cannot be taken over.
        if (link->PlaythroughLinked && link->LinkedCapture != fifo->Channel) return STATUS_INVALID_PARAMETER;
        // An output remembers its last input after that link has ended. The old input's side is
        // cleared here, so two inputs never both point at this output.
        if (CAPTURE_FIFO* old = LinkedCaptureOf(fc, link); old && old != fifo) {
          old->LinkedPlayback = FIFO_NO_LINK;
          old->PlaythroughLinked = 0;
        }
        link->PlaythroughLinked = 0;
      }
      if (record->engine == ENGINE_FRAMESTORE) {
        SetCardEngine(fc, channel, ENGINE_FRAMESTORE, nullptr, 0);
        if (c->ops.SetVideoInputStream) c->ops.SetVideoInputStream(c, kNoBuffer, 0, channel);
        fifo->Engine = ENGINE_FRAMESTORE;
      } else if (record->engine == ENGINE_CAPTURE) {
        // Only the fifos change here. The card's own engine is switched when VideoCaptureControl
        // starts the capture, which also sets the output's link flag again.
        if (link) {
          link->State = FIFO_STATE_STOPPED;
          link->Engine = ENGINE_CAPTURE;
          link->LinkedCapture = channel;
        }
        fifo->PlaythroughLinked = link ? 1 : 0;
        fifo->LinkedPlayback = link ? link->Channel : FIFO_NO_LINK;
        fifo->Engine = ENGINE_CAPTURE;
      } else {
        return STATUS_INVALID_PARAMETER;
      }
    }
    record->engine = fifo->Engine;
    record->flags = fifo->PlaythroughLinked ? 1 : 0;
    if (fifo->PlaythroughLinked) record->linked_channel = fifo->LinkedPlayback;
    return STATUS_SUCCESS;
  }
  if (channel < 2 && fc->playback[channel]) {
    PLAYBACK_FIFO* fifo = fc->playback[channel];
    if (!query && record->engine != ENGINE_CAPTURE) {
      CAPTURE_FIFO* capture = fifo->PlaythroughLinked ? LinkedCaptureOf(fc, fifo) : nullptr;
      // While a linked capture runs, the output's frame entries are in the input's lists;
      // resetting the output then would pull them out from under it.
      if (fifo->State != FIFO_STATE_STOPPED || (capture && capture->State == FIFO_STATE_RUNNING))
        return STATUS_INVALID_PARAMETER;
      if (record->engine == ENGINE_FRAMESTORE) {
        SetCardEngine(fc, channel, ENGINE_FRAMESTORE, nullptr, 0);
        fifo->PlaythroughLinked = 0;
      } else if (record->engine == ENGINE_PLAYBACK) {
        if (!FifoSlotFits(fc, channel)) return STATUS_NOT_SUPPORTED;
        fifo->PlaythroughLinked = 0;
        ULONG first = fifo->FirstId;
        const ULONG count = SetCardEngine(fc, channel, ENGINE_PLAYBACK, &first, fifo->BufferCount);
        // The new range is stored before both resets, since each of them numbers its entries from
        // it.
        fifo->FirstId = first;
        fifo->EndId = first + ClampCount(count);
        ResetPlaybackFifo(fifo);
        ResetHancOutputFifo(fifo);
      }
      fifo->Engine = record->engine;
    }
    record->engine = fifo->Engine;
    record->flags = 0;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// Nonpaged pool is needed because DPCs reach these entries, where a page fault cannot be served.
// On failure, whatever was allocated is kept for FreeFifoEntries to release, so the pointers must
// be null before this call.
NTSTATUS AllocateFifoEntries(PPLAYBACK_FIFO playback, PCAPTURE_FIFO capture) {
  const SIZE_T frames = sizeof(FRAME_ENTRY) * FIFO_MAX_BUFFERS, hanc = sizeof(HANC_ENTRY) * FIFO_MAX_BUFFERS;
  if (playback) {
    playback->Frames = static_cast<PFRAME_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, frames, TARN_POOL_TAG));
    playback->Presents = static_cast<PPRESENT_RECORD>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PRESENT_RECORD) * FIFO_MAX_BUFFERS, TARN_POOL_TAG));
    playback->HancEntries =
        static_cast<PHANC_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, hanc, TARN_POOL_TAG));
    if (!playback->Frames || !playback->Presents || !playback->HancEntries) return STATUS_UNSUCCESSFUL;
  }
  if (capture) {
    capture->Frames = static_cast<PFRAME_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, frames, TARN_POOL_TAG));
    capture->HancEntries = static_cast<PHANC_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, hanc, TARN_POOL_TAG));
    if (!capture->Frames || !capture->HancEntries) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void FreeFifoEntries(PPLAYBACK_FIFO playback, PCAPTURE_FIFO capture) {
  // Takes the pointer by reference and nulls it, so a partly allocated fifo or a second call is
  // handled. The fifo's lists still refer to the freed arrays and must be rebuilt before further
  // use.
  auto release = [](auto*& p) {
    if (p) ExFreePool(p);
    p = nullptr;
  };
  if (playback) {
    release(playback->Frames);
    release(playback->Presents);
    release(playback->HancEntries);
  }
  if (capture) {
    release(capture->Frames);
    release(capture->HancEntries);
  }
}

// --- HANC output ---------------------------------------------------------------------------------

void ResetHancOutputFifo(PLAYBACK_FIFO* fifo) {
  HANC_OUTPUT_FIFO& h = fifo->Hanc;
  InitializeListHead(&h.Free);
  InitializeListHead(&h.InUse);
  InitializeListHead(&h.Queued);
  h.Current = h.Previous = h.ToFree = nullptr;
  h.QueuedCount = h.PlayedCount = 0;
  // Frame update uses every buffer id; otherwise an entry covers two. With 8 buffers from id 0,
  // that gives 4 entries with ids 0, 2, 4 and 6.
  const ULONG step = fifo->UpdateFormat == 1 ? 1 : 2;
  h.BufferCount = ClampCount(fifo->EndId - fifo->FirstId) / step;
  for (ULONG i = 0; i < h.BufferCount; ++i) {
    HANC_ENTRY& e = fifo->HancEntries[i];
    memset(&e, 0, sizeof e);
    e.BufferId = fifo->FirstId + i * step;
    InsertTailList(&h.Free, &e.Link);
  }
  h.FreeCount = h.BufferCount;
  h.State = FIFO_STATE_STOPPED;
}

void HancOutputFifoControl(PLAYBACK_FIFO* fifo, ULONG flags) {
  HANC_OUTPUT_FIFO& h = fifo->Hanc;
  if ((flags & 2) && h.State == FIFO_STATE_STOPPED)
    h.State = FIFO_STATE_RUNNING;
  else if ((flags & 4) && h.State == FIFO_STATE_RUNNING)
    h.State = FIFO_STATE_STOPPED;
  // Tested after the state change, so flags 5 stop and reset in one call, while flags 3 start the
  // fifo and skip the reset.
  if ((flags & 1) && h.State != FIFO_STATE_RUNNING) ResetHancOutputFifo(fifo);
}

// Puts the next queued HANC buffer on the output. It must follow HancOutputFieldStep within a
// field, because that step selects a spare buffer and would override this one.
void ProcessHancOutputBuffer(FifoCard* fc, PLAYBACK_FIFO* fifo) {
  HANC_OUTPUT_FIFO& h = fifo->Hanc;
  if (h.State != FIFO_STATE_RUNNING || !(h.Flags & 1) || IsListEmpty(&h.Queued)) return;
  if (h.Current) {
    InsertTailList(&h.Free, &h.Current->Link);
    ++h.FreeCount;
  }
  h.Current = PopHead<HANC_ENTRY>(&h.Queued);
  if (h.QueuedCount) --h.QueuedCount;
  PTARN_CARD c = fc->card;
  if (c->ops.SetVideoOutputHANCControl)
    c->ops.SetVideoOutputHANCControl(c, fifo->Channel, 1, h.Current->BufferId);
  ++h.PlayedCount;
}

// Ages the HANC buffers by one field: the current one is kept as previous for another step before
// it is freed. The output then falls back to a spare buffer, unless it is linked to an input whose
// captures bring their own HANC.
void HancOutputFieldStep(FifoCard* fc, PLAYBACK_FIFO* fifo) {
  HANC_OUTPUT_FIFO& h = fifo->Hanc;
  if (h.State == FIFO_STATE_RUNNING && (h.Flags & 1)) {
    h.ToFree = h.Previous;
    h.Previous = h.Current;
    h.Current = nullptr;
    if (h.ToFree) {
      InsertTailList(&h.Free, &h.ToFree->Link);
      ++h.FreeCount;
      h.ToFree = nullptr;
    }
  }
  PTARN_CARD c = fc->card;
  if (c->ops.SetVideoOutputHANCControl && !fifo->PlaythroughLinked)
    c->ops.SetVideoOutputHANCControl(c, fifo->Channel, h.Flags & 1,
                                     (fifo->HancFieldCounter & 1) ? SPARE_HANC_1 : SPARE_HANC_0);
  ++fifo->HancFieldCounter;
  // In mode 0 the counter runs 0, 1 and repeats; in mode 1 it runs 0 to 4. Its lowest bit picks
  // the spare, so mode 1 uses spares 0, 1, 0, 1, 0 in each round.
  if (fc->currentOutputMode == 0 && fifo->HancFieldCounter >= 2) fifo->HancFieldCounter = 0;
  if (fc->currentOutputMode == 1 && fifo->HancFieldCounter >= 5) fifo->HancFieldCounter = 0;
}

ULONG GetHancOutputBuffer(PLAYBACK_FIFO* fifo) {
  HANC_OUTPUT_FIFO& h = fifo->Hanc;
  HANC_ENTRY* e = PopHead<HANC_ENTRY>(&h.Free);
  if (!e) return kNoBuffer;
  InsertTailList(&h.InUse, &e->Link);
  if (h.FreeCount) --h.FreeCount;
  return e->BufferId;
}

// Accepts only ids handed out by GetHancOutputBuffer and not yet queued; a second put of the same
// id finds nothing on the in-use list and gives FALSE.
BOOLEAN PutHancOutputBuffer(PLAYBACK_FIFO* fifo, ULONG id) {
  HANC_OUTPUT_FIFO& h = fifo->Hanc;
  HANC_ENTRY* e = FindById<HANC_ENTRY>(&h.InUse, id);
  if (!e) return FALSE;
  RemoveEntryList(&e->Link);
  InsertTailList(&h.Queued, &e->Link);
  ++h.QueuedCount;
  return TRUE;
}

// --- HANC input -------------------------------------------------------------------------------------

void ResetHancInputFifo(CAPTURE_FIFO* fifo) {
  HANC_INPUT_FIFO& h = fifo->Hanc;
  InitializeListHead(&h.Free);
  InitializeListHead(&h.Filled);
  h.Current = h.Next = nullptr;
  h.InterruptCount = h.Dropped = 0;
  const ULONG step = fifo->UpdateMode == 1 ? 1 : 2;
  h.Count = ClampCount(fifo->EndId - fifo->FirstId) / step;
  for (ULONG i = 0; i < h.Count; ++i) {
    HANC_ENTRY& e = fifo->HancEntries[i];
    memset(&e, 0, sizeof e);
    e.BufferId = fifo->FirstId + i * step;
    InsertTailList(&h.Free, &e.Link);
  }
  h.State = FIFO_STATE_STOPPED;
}

// A start always resets, even when already running, so filled buffers not yet taken are lost. A
// stop keeps them, and TakeFilledHancBuffer can still fetch them.
NTSTATUS HancInputFifoControl(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG command) {
  if (InputChannels(fc) == 0) return STATUS_INVALID_PARAMETER;
  if (command & 0x100) {
    ResetHancInputFifo(fifo);
    fifo->Hanc.State = FIFO_STATE_RUNNING;
  } else if ((command & 0x200) && fifo->Hanc.State == FIFO_STATE_RUNNING) {
    fifo->Hanc.State = FIFO_STATE_STOPPED;
  }
  return STATUS_SUCCESS;
}

ULONG TakeFilledHancBuffer(CAPTURE_FIFO* fifo, ULONG* frameInfo) {
  HANC_ENTRY* e = PopHead<HANC_ENTRY>(&fifo->Hanc.Filled);
  if (!e) return kNoBuffer;
  // The entry is free again as soon as its id is returned, so the caller must read the data before
  // the buffer's turn to be filled comes round.
  InsertTailList(&fifo->Hanc.Free, &e->Link);
  if (frameInfo) *frameInfo = e->FrameInfo;
  return e->BufferId;
}

BOOLEAN HancInputHasFilled(const CAPTURE_FIFO* fifo) { return !IsListEmpty(&fifo->Hanc.Filled); }

// Moves HANC capture on by one step. A buffer programmed in one call becomes Next in the second
// and reaches the filled list in the third, which leaves the card a step to finish with it.
void ProcessHancInputFifo(FifoCard* fc, CAPTURE_FIFO* fifo, ULONG fieldCount) {
  HANC_INPUT_FIFO& h = fifo->Hanc;
  PTARN_CARD c = fc->card;
  ++h.InterruptCount;
  ULONG spare = 0;
  if (c->ops.GetVideoChannelFrameInfo)
    c->ops.GetVideoChannelFrameInfo(c, nullptr, nullptr, nullptr, &spare, fifo->Channel);
  if (h.Next) {
    InsertTailList(&h.Filled, &h.Next->Link);
    h.Next = nullptr;
  }
  if (h.Current) {
    h.Current->FrameInfo = spare;
    h.Current->FieldCount = fieldCount;
    h.Next = h.Current;
    h.Current = nullptr;
  }
  HANC_ENTRY* e = PopHead<HANC_ENTRY>(&h.Free);
  if (!e) {
    // With no free buffer, the oldest filled one is reused and counted as dropped, so capture
    // continues at the cost of old data. If there is none either, the card is given the no-buffer
    // id.
    e = PopHead<HANC_ENTRY>(&h.Filled);
    if (e) ++h.Dropped;
  }
  h.Current = e;
  if (c->ops.SetVideoInputHANCControl)
    c->ops.SetVideoInputHANCControl(c, fifo->Channel, 1, e ? e->BufferId : kNoBuffer);
}
