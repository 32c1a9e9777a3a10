// HANC fifos (input and output), the audio input thread of each capture
// channel, the audio rings and the RP188 pool, and the decoder of the card's
// audio word stream.
#include <cstring>

#include "QuillDriver.h"

namespace {

constexpr ULONG kAesChannels = 8;
constexpr ULONG kEmbeddedChannels = 16;
constexpr ULONG kEntrySamples = QUILL_AUDIO_SAMPLES_PER_ENTRY;

// Unlinks the oldest entry, or gives null on an empty list. T must have its LIST_ENTRY in a member
// called links, from which CONTAINING_RECORD finds the record.
template <typename T>
T* TakeHead(LIST_ENTRY* list) {
  return IsListEmpty(list) ? nullptr : CONTAINING_RECORD(RemoveHeadList(list), T, links);
}

// Tells how many buffer records a channel gets and, through step, the distance between their ids.
// With 16 card frames and perFrame false, step is 2 and the count 8, so callers number the buffers
// 0, 2, 4 up to 14. The cap keeps callers within their fixed hancs arrays.
ULONG FramesOf(PQUILL_EXTENSION ext, ULONG channel, bool perFrame, ULONG* step) {
  ULONG frames = QcChannelFrameCount(ext->card, channel);
  *step = perFrame ? 1 : 2;
  frames /= *step;
  return frames < QUILL_FIFO_RECORDS ? frames : QUILL_FIFO_RECORDS;
}

struct SignalCall {
  PQUILL_EXTENSION ext;
  ULONG channel;
  ULONG mode;
};
// Runs as a KeSynchronizeExecution callback, possibly at device IRQL, so it just reads the signal
// word into the caller's structure.
BOOLEAN SignalLocked(PVOID context) {
  auto* s = static_cast<SignalCall*>(context);
  s->mode = QcVideoInputSignal(s->ext->card, s->channel);
  return TRUE;
}

// The input's signal word (when the card reports one) and its field count,
// which the ISR advances: both read under the interrupt lock.
struct StampCall {
  CaptureFifo* fifo;
  SignalCall signal;
  bool hasSignal;
  ULONG fieldCount;
};
BOOLEAN StampLocked(PVOID context) {
  auto* s = static_cast<StampCall*>(context);
  if (s->hasSignal) SignalLocked(&s->signal);
  s->fieldCount = s->fifo->fieldCounter;
  return TRUE;
}

// The oldest filled HANC buffer back to the free list; -1 when none.
LONG TakeFilledHancInputBuffer(CaptureFifo* c, ULONG* mode, ULONG* fieldCount) {
  // The event is reset as soon as the list runs empty, including when it was empty already, so the
  // audio thread sleeps until ProcessHancInputFifo signals again. The caller holds the channel
  // lock.
  HancRecord* h = TakeHead<HancRecord>(&c->hancFilled);
  if (IsListEmpty(&c->hancFilled)) KeResetEvent(&c->bufferEvent);
  if (!h) return -1;
  *mode = h->modeWord;
  *fieldCount = h->fieldCount;
  // The buffer joins the tail of the free list before its contents have been fetched, so the other
  // free buffers are handed to the card ahead of it.
  InsertTailList(&c->hancFree, &h->links);
  return LONG(h->bufferId);
}

// Start acts only from the stopped state and stop only from the running state; a repeated command
// changes nothing and still succeeds. The caller holds the channel lock, so this function must not
// take it.
NTSTATUS HancInputControl(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG command) {
  if (!QcInputChannelCount(ext->card)) return STATUS_INVALID_PARAMETER;
  if ((command & TRANSPORT_CAPTURE_START) && c->hancState == QUILL_STATE_STOPPED) {
    // InitHancInput leaves the state at stopped, so RUNNING has to be set after it.
    InitHancInput(ext, c);
    c->hancState = QUILL_STATE_RUNNING;
  } else if ((command & TRANSPORT_CAPTURE_STOP) && c->hancState == QUILL_STATE_RUNNING) {
    c->hancState = QUILL_STATE_STOPPED;
    // The final argument is 0 here and 1 where ProcessHancInputFifo hands over a buffer. The lists
    // are left as they are; the next start rebuilds them.
    SetVideoInputBuffer(ext, 5u << 12, c->channel, 0);
    KeResetEvent(&c->bufferEvent);
    c->hancCountdown = 0;
  }
  return STATUS_SUCCESS;
}

// Moves the entry under construction to the filled list and clears current, so the next
// AudioRingGetWriteEntry picks another one. Without a current entry nothing is counted. Call it
// with the channel lock held.
void CommitEntry(AudioRing* ring, ULONG samples, ULONG fieldCount) {
  AudioRingEntry* e = ring->current;
  if (!e) return;
  ring->current = nullptr;
  e->sampleCount = samples;
  e->fieldCount = fieldCount;
  InsertTailList(&ring->filledList, &e->links);
  ++ring->filled;
  ++ring->written;
  ring->queuedSamples += samples;
}

// Prefers a free entry and otherwise overwrites the oldest filled one, so a reader that falls
// behind loses old timecodes, not new ones. The entry stays current until the audio thread commits
// it.
Rp188Entry* Rp188WriteEntry(Rp188Pool* pool) {
  if (pool->current) return pool->current;
  Rp188Entry* e = TakeHead<Rp188Entry>(&pool->freeList);
  if (!e) e = TakeHead<Rp188Entry>(&pool->filledList);
  pool->current = e;
  return e;
}

// Holds the channel lock for a scope. The IRQL is DISPATCH_LEVEL meanwhile, so no blocking wait
// may happen inside, and the lock is not recursive: helpers called under it must not create
// another ChannelLock.
struct ChannelLock {
  explicit ChannelLock(PQUILL_EXTENSION ext) { KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h); }
  ~ChannelLock() { KeReleaseInStackQueuedSpinLock(&h); }
  KLOCK_QUEUE_HANDLE h;
};

// Per wake-up, takes one filled HANC buffer, has it transferred by DMA into the bounce buffer,
// decodes it and commits the result to both rings and the RP188 pool. A failure at any step skips
// that frame and returns to the wait.
void AudioInputThreadfn(PVOID context) {
  auto* c = static_cast<CaptureFifo*>(context);
  PQUILL_EXTENSION ext = c->ext;
  for (;;) {
    // WaitAny reports the lowest satisfied index, so with stopEvent first a stop wins over pending
    // buffers.
    PVOID wake[2] = {&c->stopEvent, &c->bufferEvent};
    NTSTATUS woke =
        KeWaitForMultipleObjects(2, wake, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (woke == STATUS_WAIT_0) break;
    ULONG mode = 0, fieldCount = 0;
    LONG id;
    {
      ChannelLock lock(ext);
      id = TakeFilledHancInputBuffer(c, &mode, &fieldCount);
    }
    // A wake-up may find nothing, since a HANC_OP_GET caller takes buffers from the same list.
    if (id < 0) continue;
    // Must come before the request is queued: a signal left from the previous transfer would end
    // the wait at once, and a reset after queuing could erase the new completion.
    KeResetEvent(&c->dmaDoneEvent);
    c->transferStatus = STATUS_PENDING;
    DmaRequest request{};
    request.direction = 1;
    request.bufferType = 1;
    request.dataType = DMA_DATA_HANC;
    request.bufferId = ULONG(id);
    request.cardOffset = 0;
    request.length = QUILL_AUDIO_BOUNCE_BYTES;
    request.channel = c->channel;
    request.mdl = c->bounceMdl;
    request.doneEvent = &c->dmaDoneEvent;
    request.doneStatus = &c->transferStatus;
    // A request that cannot be queued is skipped: nothing would ever signal it.
    if (!NT_SUCCESS(PutDMARequest(ext, nullptr, request, &ext->readQueue))) continue;
    PVOID done[2] = {&c->dmaDoneEvent, &c->stopEvent};
    woke = KeWaitForMultipleObjects(2, done, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    // Stopping: the thread leaves at once. Its transfer still names this
    // fifo's buffer and event; the stop stops the engine and ends the request
    // before the fifo goes.
    if (woke != STATUS_WAIT_0) break;
    // A failed transfer leaves the rings untouched, so the bounce buffer's contents are not
    // decoded.
    if (!NT_SUCCESS(c->transferStatus)) continue;
    ULONG embeddedCount = 0, aesCount = 0;
    // The decoder writes the rings' current entries and carried samples
    // outside the channel lock: a start of HANC input resets the rings only
    // between two decodes.
    KeWaitForSingleObject(&c->decodeMutex, Executive, KernelMode, FALSE, nullptr);
    {
      ChannelLock lock(ext);
      // Entries are claimed under the lock and decoded into without it. Once an entry is current
      // it is on neither list, so readers cannot take it.
      AudioRingGetWriteEntry(&c->aes);
      AudioRingGetWriteEntry(&c->embedded);
      Rp188WriteEntry(&c->rp188);
    }
    quill_audio_decoder(static_cast<const ULONG*>(c->bounce), QUILL_AUDIO_BOUNCE_BYTES / 4, &c->embedded,
                        &c->aes, &embeddedCount, &aesCount, &c->rp188, mode);
    {
      ChannelLock lock(ext);
      // If the decoder found an entry missing, both counts are 0, and whichever entries do exist
      // are committed with no samples.
      CommitEntry(&c->aes, aesCount, fieldCount);
      CommitEntry(&c->embedded, embeddedCount, fieldCount);
      if (Rp188Entry* e = c->rp188.current) {
        c->rp188.current = nullptr;
        e->fieldCount = fieldCount;
        InsertTailList(&c->rp188.filledList, &e->links);
      }
    }
    KeReleaseMutex(&c->decodeMutex, FALSE);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

// Cuts one buffer into equal entries of channels * kEntrySamples samples, four bytes a sample. A
// null buffer gives a ring with no entries, and space beyond the last whole entry is unused. The
// channel count must stay below 32 for the mask shift.
void AudioRingInit(AudioRing* ring, ULONG channels, PVOID buffer, ULONG size, ULONG index) {
  memset(ring, 0, sizeof *ring);
  ring->channels = channels;
  ring->entrySize = channels * kEntrySamples * 4;
  ring->entryCount = buffer ? size / ring->entrySize : 0;
  if (ring->entryCount > QUILL_MAX_RING_ENTRIES) ring->entryCount = QUILL_MAX_RING_ENTRIES;
  // One bit per channel: 8 channels give 0xFF, 16 give 0xFFFF. The decoder compares partialMask
  // with this to see that a sample set is complete.
  ring->fullMask = (1u << channels) - 1;
  ring->systemBuffer = index;
  for (ULONG i = 0; i < ring->entryCount; ++i)
    ring->entries[i].data =
        reinterpret_cast<PULONG>(static_cast<PUCHAR>(buffer) + ULONGLONG(i) * ring->entrySize);
  // Comes last because the reset clears the sample memory through the data pointers set just
  // above.
  AudioRingReset(ring);
}

// Puts all entries back on the free list and zeroes counters, carried samples and audio data. It
// relinks entries without unlinking them first, so nobody may be using the lists or the current
// entry; AUDIO_FRAME_START ensures that with the decode mutex and the channel lock.
void AudioRingReset(AudioRing* ring) {
  ring->queuedSamples = ring->written = ring->read = ring->filled = ring->dropped = ring->droppedSamples = 0;
  ring->partialMask = 0;
  ring->current = nullptr;
  ring->writeIndex = 0;
  memset(ring->carry, 0, sizeof ring->carry);
  InitializeListHead(&ring->freeList);
  InitializeListHead(&ring->filledList);
  for (ULONG i = 0; i < ring->entryCount; ++i) {
    AudioRingEntry& e = ring->entries[i];
    e.index = i;
    e.fieldCount = e.sampleCount = 0;
    memset(e.reserved, 0, sizeof e.reserved);
    memset(e.data, 0, ring->entrySize);
    InsertTailList(&ring->freeList, &e.links);
  }
}

void InitRp188Pool(Rp188Pool* pool) {
  InitializeListHead(&pool->freeList);
  InitializeListHead(&pool->filledList);
  pool->current = nullptr;
  for (ULONG i = 0; i < QUILL_RP188_ENTRIES; ++i) {
    pool->entries[i] = Rp188Entry{};
    pool->entries[i].index = i;
    InsertTailList(&pool->freeList, &pool->entries[i].links);
  }
}

// Returns the current entry if there is one, so repeated calls before a commit give the same
// memory. The result is null only when both lists are empty, as in a ring with no entries.
PULONG AudioRingGetWriteEntry(AudioRing* ring) {
  if (ring->current) return ring->current->data;
  AudioRingEntry* e = TakeHead<AudioRingEntry>(&ring->freeList);
  if (!e) {
    // No free entry: the oldest unread one is sacrificed and its loss recorded. With 2400 samples
    // queued and 800 in that entry, queuedSamples falls to 1600, dropped rises by 1 and
    // droppedSamples by 800.
    e = TakeHead<AudioRingEntry>(&ring->filledList);
    if (!e) return nullptr;
    if (ring->filled) --ring->filled;
    ++ring->dropped;
    ring->droppedSamples += e->sampleCount;
    // Clamped at zero, because the unsigned subtraction would otherwise wrap.
    ring->queuedSamples = ring->queuedSamples > e->sampleCount ? ring->queuedSamples - e->sampleCount : 0;
  }
  ring->current = e;
  ring->writeIndex = (ring->writeIndex + 1) % 5;
  return e->data;
}

// Splits the word stream into interleaved AES and embedded samples and returns samples per channel
// for each. All three current entries must have been claimed beforehand, otherwise it returns
// false with both counts 0. An AES set cut off at the end of a frame is carried in the ring to the
// next call.
bool quill_audio_decoder(const ULONG* words, ULONG wordCount, AudioRing* embedded, AudioRing* aes,
                         ULONG* embeddedCount, ULONG* aesCount, Rp188Pool* rp188, ULONG modeWord) {
  *embeddedCount = *aesCount = 0;
  if (!embedded->current || !aes->current || !rp188->current) return false;
  const bool noSignal = modeWord == VID_INVALID;
  // The first eight words hold four 64-bit timecodes, low half first; the audio words start at
  // index 8.
  for (ULONG i = 0; i < 4; ++i)
    rp188->current->timecodes[i] =
        noSignal || wordCount < 8 ? 0 : (ULONGLONG(words[2 * i + 1]) << 32) | words[2 * i];

  PULONG aesData = aes->current->data;
  PULONG embData = embedded->current->data;
  const ULONG aesCapacity = kAesChannels * kEntrySamples;
  const ULONG embCapacity = kEmbeddedChannels * kEntrySamples;
  // Restores the set left unfinished last time. If channels 0 to 4 had arrived, partialMask is
  // 0x1F, those five samples go into the first set here, and words for channels 5 to 7 complete
  // it.
  for (ULONG ch = 0; ch < kAesChannels; ++ch)
    aesData[ch] = (aes->partialMask & (1u << ch)) ? aes->carry[ch] : 0;
  ULONG positions[kEmbeddedChannels];
  // Each embedded channel has its own write position, starting at its channel number and advancing
  // by 16, so channels may arrive in any order.
  for (ULONG ch = 0; ch < kEmbeddedChannels; ++ch) positions[ch] = ch;
  ULONG setBase = 0, sets = 0;
  LONG previousAes = -1;
  const ULONG end = wordCount < 8 + QUILL_AUDIO_DECODE_WORDS ? wordCount : 8 + QUILL_AUDIO_DECODE_WORDS;
  bool stop = false;
  for (ULONG i = 8; i < end && !stop; ++i) {
    ULONG w = words[i];
    // A set low bit marks the end of the audio words.
    if (w & 1) break;
    // Bits 3 to 6 are the channel, bit 7 selects AES, and the upper 24 bits are the sample. For
    // example 0x12345698 is AES channel 3 with sample 0x12345600; 0x12345618 would be the same
    // sample for embedded channel 3.
    ULONG ch = (w >> 3) & 15;
    ULONG sample = w & ~0xFFu;
    if (w & 0x80) {
      // AES: eight channels a set; a channel id the set has no room for is dropped.
      if (ch >= kAesChannels) continue;
      // A channel number lower than the previous one means a new set began before the old one was
      // full. Clearing the mask without moving setBase lets the new set overwrite the partial one.
      // After a full set the mask is 0, so the normal step from 7 to 0 does not count.
      if (previousAes > LONG(ch) && aes->partialMask) {
        DbgPrint("skipped an incomplete AES sample set\n");
        aes->partialMask = 0;
      }
      previousAes = LONG(ch);
      if (setBase + kAesChannels > aesCapacity) break;
      aesData[setBase + ch] = sample;
      // Kept in step with the entry, because this entry will be committed without the partial set,
      // which must survive into the next one.
      aes->carry[ch] = sample;
      aes->partialMask |= 1u << ch;
      if (aes->partialMask == aes->fullMask) {
        ++sets;
        aes->partialMask = 0;
        memset(aes->carry, 0, sizeof aes->carry);
        setBase += kAesChannels;
        if (sets >= kEntrySamples) stop = true;
      }
    } else if (modeWord < QUILL_NO_ROW_MODE) {
      // Embedded: the position is checked before the write.
      if (positions[ch] >= embCapacity) break;
      embData[positions[ch]] = sample;
      positions[ch] += kEmbeddedChannels;
    }
  }
  *aesCount = sets;
  ULONG highest = 0;
  for (ULONG ch = 0; ch < kEmbeddedChannels; ++ch)
    if (positions[ch] / kEmbeddedChannels > highest) highest = positions[ch] / kEmbeddedChannels;
  *embeddedCount = noSignal ? sets : highest;
  return true;
}

// Rebuilds the lists from the hancs array and forgets the buffers the card was filling. It ends in
// the stopped state, so a caller that wants the input running must set the state afterwards. The
// countdown is not touched.
void InitHancInput(PQUILL_EXTENSION ext, CaptureFifo* c) {
  InitializeListHead(&c->hancFree);
  InitializeListHead(&c->hancFilled);
  ULONG step = 1;
  ULONG count = FramesOf(ext, c->channel, c->fieldPair != 0, &step);
  for (ULONG i = 0; i < count; ++i) {
    c->hancs[i] = HancRecord{};
    c->hancs[i].bufferId = i * step;
    InsertTailList(&c->hancFree, &c->hancs[i].links);
  }
  c->hancCurrent = c->hancPrevious = nullptr;
  c->hancDropped = 0;
  c->hancState = QUILL_STATE_STOPPED;
}

// Returns all buffers to the free list, including those a client holds or has queued, and clears
// the countdown. hancAvailable must match the length of the free list from here on.
void InitHancOutput(PQUILL_EXTENSION ext, PlaybackFifo* p) {
  InitializeListHead(&p->hancFree);
  InitializeListHead(&p->hancHeld);
  InitializeListHead(&p->hancQueued);
  p->hancCurrent = p->hancNext = nullptr;
  p->hancCountdown = 0;
  ULONG step = 1;
  ULONG count = FramesOf(ext, p->channel, p->frameMode != 0, &step);
  for (ULONG i = 0; i < count; ++i) {
    p->hancs[i] = HancRecord{};
    p->hancs[i].bufferId = i * step;
    InsertTailList(&p->hancFree, &p->hancs[i].links);
  }
  p->hancAvailable = count;
  p->hancQueuedCount = p->hancPlayed = 0;
  p->hancState = QUILL_STATE_STOPPED;
}

NTSTATUS HancInputRequest(PQUILL_EXTENSION ext, CaptureFifo* c, HancBufferRecord* r) {
  if (r->channel != VIDEO_CHANNEL_INPUT_A && r->channel != VIDEO_CHANNEL_INPUT_B)
    return STATUS_INVALID_PARAMETER;
  ChannelLock lock(ext);
  switch (r->operation) {
    case HANC_OP_GET: {
      ULONG mode = 0, fieldCount = 0;
      LONG id = TakeFilledHancInputBuffer(c, &mode, &fieldCount);
      // With no filled buffer the id -1 becomes 0xFFFFFFFF, and the request still succeeds.
      r->buffer_id = ULONG(id);
      r->answer = id < 0 ? 0 : mode;
      r->field_count = id < 0 ? 0 : fieldCount;
      break;
    }
    case HANC_OP_INPUT_START:
      // Set before the start, since ProcessHancInputFifo does nothing while the countdown is
      // nonzero.
      c->hancCountdown = r->countdown;
      return HancInputControl(ext, c, TRANSPORT_CAPTURE_START);
    case HANC_OP_INPUT_STOP:
      return HancInputControl(ext, c, TRANSPORT_CAPTURE_STOP);
    case 5: {
      // Empties the queue without changing whether the input runs: InitHancInput would leave it
      // stopped, so the state is saved and restored.
      ULONG state = c->hancState;
      InitHancInput(ext, c);
      c->hancState = state;
      break;
    }
    case 12:
      r->state = c->hancState;
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

// Advances the input by one buffer: previous goes to the filled list, current becomes previous,
// and a new buffer is given to the card. A buffer thus reaches readers one call after it stopped
// being current.
void ProcessHancInputFifo(PQUILL_EXTENSION ext, CaptureFifo* c) {
  if (c->hancCountdown) return;
  StampCall s{c, {ext, c->channel, 0}, QcHasVideoInputSignal(ext->card), 0};
  QuillSynchronize(ext, StampLocked, &s);
  if (HancRecord* previous = c->hancPrevious) {
    InsertTailList(&c->hancFilled, &previous->links);
    if (c->audioRunning) {
      if (c->linked && c->playthrough) {
        // In this mode the record takes the newest stamp in place of the one it got when it became
        // previous.
        previous->modeWord = s.signal.mode;
        previous->fieldCount = s.fieldCount;
      }
      KeSetEvent(&c->bufferEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  c->hancPrevious = c->hancCurrent;
  if (c->hancPrevious) {
    // The stamp read in this call belongs to the buffer that has just stopped being current.
    c->hancPrevious->modeWord = s.signal.mode;
    c->hancPrevious->fieldCount = s.fieldCount;
  }
  HancRecord* next = TakeHead<HancRecord>(&c->hancFree);
  if (!next) {
    // With nothing free, the oldest unread buffer is reused and counted as dropped. If that
    // empties the list, the event is reset so the audio thread does not wake for nothing.
    next = TakeHead<HancRecord>(&c->hancFilled);
    if (next) {
      ++c->hancDropped;
      DbgPrint("[%s] Hanc Buffer Id %d Drop Frame %d\n", "ProcessHancInputFifo", next->bufferId,
               c->hancDropped);
      if (IsListEmpty(&c->hancFilled)) KeResetEvent(&c->bufferEvent);
    }
  }
  c->hancCurrent = next;
  // When no buffer could be found at all, the id field is 0xFFF.
  SetVideoInputBuffer(ext, (5u << 12) | (next ? next->bufferId : 0xFFF), c->channel, 1);
}

// Bit 1 starts, bit 2 stops, bit 0 resets, tested in that order, and at most one acts per call. A
// start keeps the lists, so buffers queued beforehand are played; a stop rebuilds them and
// discards what was queued.
void HancOutputControl(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG command) {
  if ((command & 2) && p->hancState == QUILL_STATE_STOPPED) {
    p->hancState = QUILL_STATE_RUNNING;
  } else if ((command & 4) && p->hancState == QUILL_STATE_RUNNING) {
    p->hancState = QUILL_STATE_STOPPED;
    SetVideoOutputBuffer(ext, 5u << 12, p->channel, 0);
    InitHancOutput(ext, p);
  } else if ((command & 1) && p->hancState != QUILL_STATE_RUNNING) {
    InitHancOutput(ext, p);
  }
}

NTSTATUS HandleHANCOutputFifo(PQUILL_EXTENSION ext, PlaybackFifo* p, HancBufferRecord* r) {
  ChannelLock lock(ext);
  switch (r->operation) {
    case HANC_OP_GET: {
      HancRecord* h = TakeHead<HancRecord>(&p->hancFree);
      if (h) {
        // The buffer goes on the held list, because HANC_OP_PUT accepts only ids found there; an
        // unknown id is ignored and reported as success.
        InsertTailList(&p->hancHeld, &h->links);
        if (p->hancAvailable) --p->hancAvailable;
      }
      r->buffer_id = h ? h->bufferId : 0xFFFFFFFFu;
      r->answer = p->videoMode;
      break;
    }
    case HANC_OP_PUT:
      for (PLIST_ENTRY e = p->hancHeld.Flink; e != &p->hancHeld; e = e->Flink) {
        HancRecord* h = CONTAINING_RECORD(e, HancRecord, links);
        if (h->bufferId != r->buffer_id) continue;
        RemoveEntryList(&h->links);
        InsertTailList(&p->hancQueued, &h->links);
        ++p->hancQueuedCount;
        // The loop must end here: the entry now belongs to hancQueued, and following its Flink
        // would never meet the head of hancHeld.
        break;
      }
      break;
    case 5:
      // FRAMESTORE counts one less, so a request of 3 stores 2; 0 stays 0, since subtracting would
      // wrap.
      p->hancCountdown = (p->engine == FRAMESTORE && r->countdown) ? r->countdown - 1 : r->countdown;
      DbgPrint("[%s] Setting synch_count: %d - %d\n", "HandleHANCOutputFifo", r->countdown, p->hancCountdown);
      HancOutputControl(ext, p, 2);
      break;
    case 6:
      HancOutputControl(ext, p, 4);
      break;
    case 7:
      HancOutputControl(ext, p, 1);
      break;
    case 8:
      r->counts[0] = p->hancAvailable;
      r->counts[1] = p->hancQueuedCount;
      break;
    case 9:
      r->state = p->hancState;
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

// Puts the oldest queued buffer on output and frees the one it replaces. It does nothing until the
// output is running and its countdown has reached 0. On an underrun the output is switched off and
// hancCurrent stays in place.
void ProcessHancOutputBuffer(PQUILL_EXTENSION ext, PlaybackFifo* p) {
  if (p->hancState != QUILL_STATE_RUNNING || p->hancCountdown) return;
  HancRecord* h = TakeHead<HancRecord>(&p->hancQueued);
  if (!h) {
    DbgPrint("[%s:%d] Underrun\n", "ProcessHancOutputBuffer", p->channel);
    SetVideoOutputBuffer(ext, 5u << 12, p->channel, 0);
    return;
  }
  if (p->hancCurrent) {
    InsertTailList(&p->hancFree, &p->hancCurrent->links);
    ++p->hancAvailable;
  }
  p->hancCurrent = h;
  if (p->hancQueuedCount) --p->hancQueuedCount;
  SetVideoOutputBuffer(ext, (5u << 12) | h->bufferId, p->channel, 1);
  ++p->hancPlayed;
}

// Delays the release of a played buffer by one rotation: hancNext holds the buffer that was
// current before, and it is freed at the next call. With hancCurrent null afterwards,
// ProcessHancOutputBuffer has nothing to free itself.
void RotateHancOutput(PlaybackFifo* p) {
  if (p->hancNext) {
    InsertTailList(&p->hancFree, &p->hancNext->links);
    ++p->hancAvailable;
  }
  p->hancNext = p->hancCurrent;
  p->hancCurrent = nullptr;
}

NTSTATUS HandleAudioInputFrameIOCTL(PQUILL_EXTENSION ext, AudioInputFrameRecord* r) {
  CaptureFifo* c = QuillCaptureFifo(ext, r->channel);
  if (!c) {
    DbgPrint("[%s] Error input channel not found %d\n", "HandleAudioInputFrameIOCTL", r->channel);
    return STATUS_INVALID_PARAMETER;
  }
  AudioRing* ring = c->ringSelector == 2 ? &c->embedded : &c->aes;
  switch (r->operation) {
    case AUDIO_FRAME_NEXT: {
      ChannelLock lock(ext);
      // What a reader too slow for the ring lost (the oldest entries, each
      // overwritten by a newer frame), so that it can keep its place.
      r->ring_status[0] = ring->dropped;
      r->ring_status[1] = ring->droppedSamples;
      AudioRingEntry* e = TakeHead<AudioRingEntry>(&ring->filledList);
      if (!e) {
        r->entry = 0xFFFFFFFFu;
        r->field_count = r->sample_count = r->channel_count = 0;
        break;
      }
      // The reader gets just the entry's index, and the entry is already free again; at the tail
      // it is reused after the other free entries.
      InsertTailList(&ring->freeList, &e->links);
      if (ring->filled) --ring->filled;
      ++ring->read;
      ring->queuedSamples = ring->queuedSamples > e->sampleCount ? ring->queuedSamples - e->sampleCount : 0;
      r->entry = e->index;
      r->field_count = e->fieldCount;
      r->sample_count = e->sampleCount;
      r->channel_count = ring->channels;
      memcpy(r->timecodes, e->reserved, sizeof r->timecodes);
      break;
    }
    case AUDIO_FRAME_START: {
      // Taken before the channel lock, as a wait is not allowed once the spin lock is held. It
      // keeps the audio thread from decoding into entries while they are reset.
      KeWaitForSingleObject(&c->decodeMutex, Executive, KernelMode, FALSE, nullptr);
      {
        ChannelLock lock(ext);
        if (!c->audioRunning) {
          AudioRingReset(&c->aes);
          AudioRingReset(&c->embedded);
          InitRp188Pool(&c->rp188);
          c->hancCountdown = r->hanc_countdown;
          DbgPrint("[%s:%d] start hanc input: %d - %d \n", "HandleAudioInputFrameIOCTL", c->channel,
                   r->hanc_countdown, c->hancCountdown);
          HancInputControl(ext, c, TRANSPORT_CAPTURE_START);
          c->audioRunning = 1;
        }
        // The counts a reader measures its losses from (a ring already
        // running keeps them).
        r->ring_status[0] = ring->dropped;
        r->ring_status[1] = ring->droppedSamples;
      }
      KeReleaseMutex(&c->decodeMutex, FALSE);
      break;
    }
    case AUDIO_FRAME_STOP: {
      // The rings are not reset, so committed entries can still be read, and a frame the thread is
      // already working on may still be added.
      ChannelLock lock(ext);
      c->audioRunning = 0;
      HancInputControl(ext, c, TRANSPORT_CAPTURE_STOP);
      break;
    }
    case 6:
    case 7:
      break;
    case AUDIO_FRAME_STATUS: {
      ChannelLock lock(ext);
      r->channel_count = ring->channels;
      // The ring_status slots mean something else here: 0 and 1 carry the entry count and queued
      // samples, not the drop counters of the other operations.
      r->ring_status[0] = ring->entryCount;
      r->ring_status[1] = ring->queuedSamples;
      r->ring_status[2] = ring->systemBuffer;
      r->ring_status[3] = ring->entrySize;
      r->ring_status[4] = ring->filled;
      break;
    }
    case AUDIO_FRAME_RP188: {
      ChannelLock lock(ext);
      Rp188Entry* e = TakeHead<Rp188Entry>(&c->rp188.filledList);
      if (e) {
        InsertTailList(&c->rp188.freeList, &e->links);
        memcpy(r->timecodes, e->timecodes, sizeof r->timecodes);
        r->field_count = e->fieldCount;
      } else {
        memset(r->timecodes, 0, sizeof r->timecodes);
        r->hanc_countdown = 0;
        r->field_count = 0;
      }
      break;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS StartAudioInputThread(PQUILL_EXTENSION, CaptureFifo* c) {
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, AudioInputThreadfn, c);
  if (!NT_SUCCESS(status)) return status;
  status =
      ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &c->thread, nullptr);
  // The thread object stays valid through the reference in c->thread, which StopAudioInputThread
  // drops, so the handle is no longer needed.
  ZwClose(handle);
  return status;
}

// Waits until the thread has ended. The caller must hold neither the channel lock nor decodeMutex,
// since the thread may need either before it sees the stop. Clearing the pointer makes a second
// call do nothing.
void StopAudioInputThread(CaptureFifo* c) {
  if (!c->thread) return;
  KeSetEvent(&c->stopEvent, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(c->thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(c->thread);
  c->thread = nullptr;
}
