/*
 * Sorts tagged audio words from the card into one ring per source and lets readers take frames out
 * by ring id. DemuxAudioBlock gathers words in CurrentFrame until a frame is complete, and
 * CommitFrame then copies it to the ring and its stereo sub-rings. Writers overwrite old data, and
 * a reader that falls a whole ring behind finds it empty with the loss added to Overruns.
 * Positions are guarded by the ring's spin lock, which sub-rings share. The last three functions
 * do similar accounting in bytes on separate counters and take no lock.
 */
#include "AudioRings.h"

#include <string.h>

#include "TarnCard.h"

namespace {

struct TagRow {
  UCHAR first, last;
  UCHAR ring;
  UCHAR firstChannel;  // channel of the first tag; each next tag is two channels on
};
// Tag 33 falls in the row 32-35, so its channel is 2 + 2 * (33 - 32) = 4 of the AES ring.
constexpr TagRow kTagRows[] = {
    {0, 3, AUDIO_RING_AES, 1},      {32, 35, AUDIO_RING_AES, 2},   {8, 8, AUDIO_RING_ANALOG, 1},
    {40, 40, AUDIO_RING_ANALOG, 2}, {16, 23, AUDIO_RING_SDI_A, 1}, {48, 55, AUDIO_RING_SDI_A, 2},
    {24, 31, AUDIO_RING_SDI_B, 1},  {56, 62, AUDIO_RING_SDI_B, 2},
};

struct RingShape {
  ULONG channels;
  ULONG formatType;
  ULONG subRings;
};
// Indexed by ring id. Each sub-ring holds two channels, so four of them cover the eight channels
// of the first ring.
constexpr RingShape kRingShapes[AUDIO_RING_COUNT] = {{8, 2, 4}, {2, 2, 0}, {16, 0, 0}, {16, 0, 0}};

// Equal positions mean empty. With 100 frames, write 10 and read 90, 20 frames are available.
ULONG Available(const AUDIO_RING_STATE& s) {
  if (s.SizeFrames == 0) return 0;
  return s.WriteFrame >= s.ReadFrame ? s.WriteFrame - s.ReadFrame : s.WriteFrame + s.SizeFrames - s.ReadFrame;
}

// One frame on in overwrite mode: a writer that reaches the reader pushes it
// to its own position.
void AdvanceOverwrite(AUDIO_RING_STATE* s) {
  if (s->SizeFrames == 0) return;
  s->WriteFrame = s->WriteFrame + 1 >= s->SizeFrames ? 0 : s->WriteFrame + 1;
  // Equal positions now read as empty although a full ring of frames was unread, so the loss is
  // SizeFrames frames and not one.
  if (s->WriteFrame == s->ReadFrame) {
    s->ReadFrame = s->WriteFrame;
    s->Overruns += s->SizeFrames;
  }
}

void CommitFrame(AUDIO_RING* ring, const AudioPlaythroughSink* sink) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->Lock, &irql);
  for (ULONG k = 0; k < ring->HasSubRings; ++k) {
    AUDIO_SUB_RING& sub = ring->SubRings[k];
    if (!sub.Samples || sub.State.SizeFrames == 0) continue;
    // Sub-ring k takes channels 2k+1 and 2k+2: k = 1 stores channels 3 and 4.
    sub.Samples[sub.State.WriteFrame * 2] = ring->CurrentFrame[2 * k];
    sub.Samples[sub.State.WriteFrame * 2 + 1] = ring->CurrentFrame[2 * k + 1];
    AdvanceOverwrite(&sub.State);
  }
  if (ring->Samples && ring->State.SizeFrames) {
    memcpy(ring->Samples + static_cast<SIZE_T>(ring->State.WriteFrame) * ring->Channels, ring->CurrentFrame,
           ring->Channels * sizeof(ULONG));
    AdvanceOverwrite(&ring->State);
  }
  KeReleaseSpinLock(&ring->Lock, irql);
  // Called after the lock is released, so the sink may use functions that take this ring's lock
  // without a deadlock.
  if (sink && sink->Frame) sink->Frame(sink->context, ring->SourceId, ring->CurrentFrame, ring->Channels);
  // Clearing the frame makes a channel that is missing from the next one read as silence instead
  // of repeating its old sample.
  ring->PresentMask = 0;
  memset(ring->CurrentFrame, 0, sizeof ring->CurrentFrame);
}

void ClearState(AUDIO_RING_STATE* s) {
  const ULONG size = s->SizeFrames, flags = s->Flags;
  memset(s, 0, sizeof *s);
  s->SizeFrames = size;
  s->Flags = flags;
}

}  // namespace

// When the tag is in no row, ring and channel are left unset.
BOOLEAN LookupAudioTag(ULONG tag, ULONG* ring, ULONG* channel) {
  for (const TagRow& row : kTagRows) {
    if (tag < row.first || tag > row.last) continue;
    *ring = row.ring;
    *channel = row.firstChannel + 2 * (tag - row.first);
    return TRUE;
  }
  return FALSE;
}

// The entries must be zeroed or valid beforehand: a failed allocation calls FreeAudioRings, which
// also walks rings this loop has not reached. Rings that still own sub-ring buffers must be freed
// first, because the memset drops their pointers.
NTSTATUS InitAudioRings(PAUDIO_RING rings, ULONG* const buffers[AUDIO_RING_COUNT],
                        const ULONG frames[AUDIO_RING_COUNT]) {
  for (ULONG i = 0; i < AUDIO_RING_COUNT; ++i) {
    AUDIO_RING& r = rings[i];
    const KSPIN_LOCK lock = r.Lock;  // initialised (and named) with the extension
    memset(&r, 0, sizeof r);
    r.Lock = lock;
    r.SourceId = i;
    r.Channels = kRingShapes[i].channels;
    r.FormatType = kRingShapes[i].formatType;
    // One bit per channel: 8 channels give 0xFF, 16 give 0xFFFF.
    r.FullMask = (1u << r.Channels) - 1;
    r.Samples = buffers[i];
    // Size 0 marks a ring without memory. The writers skip it, and Available answers 0 for it.
    r.State.SizeFrames = buffers[i] ? frames[i] : 0;
    r.State.Flags = 1;
    r.HasSubRings = kRingShapes[i].subRings;
    for (ULONG k = 0; k < r.HasSubRings; ++k) {
      AUDIO_SUB_RING& sub = r.SubRings[k];
      sub.State.Flags = 1;
      if (!r.State.SizeFrames) continue;
      sub.Samples = static_cast<ULONG*>(ExAllocatePoolWithTag(
          NonPagedPool, static_cast<SIZE_T>(r.State.SizeFrames) * 2 * sizeof(ULONG), TARN_POOL_TAG));
      if (!sub.Samples) {
        FreeAudioRings(rings);
        return STATUS_UNSUCCESSFUL;
      }
      sub.State.SizeFrames = r.State.SizeFrames;
    }
  }
  return STATUS_SUCCESS;
}

// Frees the sub-ring buffers only; the main Samples buffers belong to the caller of
// InitAudioRings. No lock is taken, so nothing may still be using the rings.
void FreeAudioRings(PAUDIO_RING rings) {
  for (ULONG i = 0; i < AUDIO_RING_COUNT; ++i)
    for (AUDIO_SUB_RING& sub : rings[i].SubRings) {
      if (sub.Samples) ExFreePool(sub.Samples);
      sub.Samples = nullptr;
      sub.State.SizeFrames = 0;
    }
}

// Empties the ring but keeps its size, flags and buffers. Overruns also returns to 0, so a reader
// must not compare it with a count from before the reset.
void ResetAudioRing(AUDIO_RING* ring) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->Lock, &irql);
  ClearState(&ring->State);
  for (AUDIO_SUB_RING& sub : ring->SubRings) ClearState(&sub.State);
  ring->PresentMask = 0;
  memset(ring->CurrentFrame, 0, sizeof ring->CurrentFrame);
  KeReleaseSpinLock(&ring->Lock, irql);
}

// Answers the number of words used. An unknown tag ends the block and its word is counted: at
// index 5 the answer is 6. A partly gathered frame stays in the ring, so a frame may be split
// between two calls.
ULONG DemuxAudioBlock(PAUDIO_RING rings, const ULONG* words, ULONG count, const AudioPlaythroughSink* sink) {
  ULONG i = 0;
  for (; i < count; ++i) {
    const ULONG word = words[i];
    ULONG id = 0, channel = 0;
    if (!LookupAudioTag(word >> 24, &id, &channel)) return i + 1;
    AUDIO_RING* ring = &rings[id];
    // Keeps the shift and the array index below within the ring's width should the tag table name
    // a channel the ring does not have.
    if (channel == 0 || channel > ring->Channels) continue;
    const ULONG bit = 1u << (channel - 1);
    // A channel that comes again before the frame is full starts a new frame. The incomplete one
    // is committed with zeros for its missing channels.
    if (ring->PresentMask & bit) CommitFrame(ring, sink);
    // The word is stored whole, with its tag still in the top byte.
    ring->CurrentFrame[channel - 1] = word;
    ring->PresentMask |= bit;
    if ((ring->PresentMask & ring->FullMask) == ring->FullMask) CommitFrame(ring, sink);
  }
  return i;
}

// Source frames lie AUDIO_MAX_CHANNELS words apart whatever the ring's width, while the ring packs
// them at Channels words. Sub-rings, CurrentFrame and the playthrough sink are not involved.
void WriteEmbeddedFrames(AUDIO_RING* ring, const ULONG* frames, ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->Lock, &irql);
  if (ring->Samples && ring->State.SizeFrames) {
    const ULONG channels = ring->Channels < AUDIO_MAX_CHANNELS ? ring->Channels : AUDIO_MAX_CHANNELS;
    for (ULONG f = 0; f < count; ++f) {
      memcpy(ring->Samples + static_cast<SIZE_T>(ring->State.WriteFrame) * ring->Channels,
             frames + static_cast<SIZE_T>(f) * AUDIO_MAX_CHANNELS, channels * sizeof(ULONG));
      AdvanceOverwrite(&ring->State);
    }
  }
  KeReleaseSpinLock(&ring->Lock, irql);
}

namespace {

// Ring id 0-7 -> the ring whose lock guards it, its state, buffer and width.
struct RingView {
  AUDIO_RING* owner;
  AUDIO_RING_STATE* state;
  ULONG* buffer;
  ULONG channels;
};
BOOLEAN ViewOf(PAUDIO_RING rings, ULONG id, RingView* view) {
  if (id < AUDIO_RING_COUNT) {
    AUDIO_RING& r = rings[id];
    *view = {&r, &r.State, r.Samples, r.Channels};
    return TRUE;
  }
  if (id < AUDIO_RING_IDS) {
    AUDIO_RING& r = rings[AUDIO_RING_AES];
    // With four main rings, id 5 is sub-ring 1 of AES, channels 3 and 4. Its owner is the AES ring
    // because CommitFrame writes the sub-rings under that lock.
    AUDIO_SUB_RING& sub = r.SubRings[id - AUDIO_RING_COUNT];
    *view = {&r, &sub.State, sub.Samples, 2};
    return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN GetAudioInputStatus(PAUDIO_RING rings, ULONG id, AudioInputFifoStatus* status) {
  RingView v;
  if (!ViewOf(rings, id, &v)) return FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&v.owner->Lock, &irql);
  const ULONG available = Available(*v.state);
  status->available = available;
  status->free_frames = v.state->SizeFrames - available;
  status->ring = id;
  status->write_index = v.state->WriteFrame;
  status->read_index = v.state->ReadFrame;
  status->channels = v.channels;
  status->ring_size = v.state->SizeFrames;
  // What the reader lost: it tells where its next frame stands in time.
  status->overruns = v.state->Overruns;
  KeReleaseSpinLock(&v.owner->Lock, irql);
  return TRUE;
}

BOOLEAN AdvanceAudioInput(PAUDIO_RING rings, ULONG id, ULONG frames, ULONG* readIndex) {
  RingView v;
  if (!ViewOf(rings, id, &v)) return FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&v.owner->Lock, &irql);
  const ULONG available = Available(*v.state);
  // A reader cannot move past the write position: asking for 50 frames with 20 available moves it
  // by 20. Asking for 0 just answers the current index.
  if (frames > available) frames = available;
  if (v.state->SizeFrames)
    v.state->ReadFrame =
        static_cast<ULONG>((static_cast<ULONGLONG>(v.state->ReadFrame) + frames) % v.state->SizeFrames);
  *readIndex = v.state->ReadFrame;
  KeReleaseSpinLock(&v.owner->Lock, irql);
  return TRUE;
}

// Answers the bytes written to out and consumes the frames it copied. The chosen channels are
// interleaved in ascending order, whatever else the mask contains.
ULONG ReadAudioInput(PAUDIO_RING rings, const AudioInputDataRequest* request, UCHAR* out, ULONG outBytes) {
  RingView v;
  if (!out || !ViewOf(rings, request->ring, &v) || !v.buffer) return 0;
  ULONG selected[AUDIO_MAX_CHANNELS], n = 0;
  for (ULONG c = 0; c < v.channels; ++c)
    if (request->channel_mask & (1u << c)) selected[n++] = c;
  const BOOLEAN sixteen = (request->flags & 8) != 0;
  const ULONG sampleBytes = sixteen ? 2 : 4;
  const ULONG frameBytes = sampleBytes * n;
  if (frameBytes == 0) return 0;
  // Sub-rings hold words as the card sent them, as do main rings of format type 2. The type 0
  // rings are not byte-swapped.
  const BOOLEAN cardWords = v.state == &v.owner->State ? v.owner->FormatType == 2 : TRUE;
  const BOOLEAN swap = cardWords && (request->flags & 2) == 0;
  KIRQL irql;
  KeAcquireSpinLock(&v.owner->Lock, &irql);
  ULONG frames = Available(*v.state);
  if (frames > request->max_frames) frames = request->max_frames;
  // Only whole frames are copied: three 16-bit channels take 6 bytes, so a buffer of 20 bytes gets
  // 3 frames.
  if (frames > outBytes / frameBytes) frames = outBytes / frameBytes;
  // The copy runs under the spin lock at DISPATCH_LEVEL, so out must be memory that cannot be
  // paged out.
  UCHAR* p = out;
  for (ULONG f = 0; f < frames; ++f) {
    const ULONG* frame = v.buffer + static_cast<SIZE_T>(v.state->ReadFrame) * v.channels;
    for (ULONG i = 0; i < n; ++i) {
      ULONG word = frame[selected[i]];
      // Reversal moves the tag to the lowest byte: 0x01AABBCC becomes 0xCCBBAA01, and the 16-bit
      // form then keeps 0xCCBB.
      if (swap) word = ByteReverse(word);
      if (sixteen) {
        const USHORT half = static_cast<USHORT>(word >> 16);
        memcpy(p, &half, 2);
      } else {
        memcpy(p, &word, 4);
      }
      p += sampleBytes;
    }
    v.state->ReadFrame = v.state->ReadFrame + 1 >= v.state->SizeFrames ? 0 : v.state->ReadFrame + 1;
  }
  KeReleaseSpinLock(&v.owner->Lock, irql);
  return frames * frameBytes;
}

// Head and tail are byte offsets, and each part is rounded down to whole frames. With 2 channels,
// ring 100, tail 84 and head 20, the parts are 16 bytes up to the end and 16 from the start.
ULONG FindAudioInAvailable(const AudioInputCounters* c, ULONG* wrap) {
  *wrap = 0;
  if (c->channels == 0) return 0;
  const ULONG frameBytes = c->channels * 4;
  ULONG contiguous;
  if (c->head >= c->tail) {
    contiguous = c->head - c->tail;
  } else {
    contiguous = c->ringSize > c->tail ? c->ringSize - c->tail : 0;
    *wrap = c->head / frameBytes * frameBytes;
  }
  return contiguous / frameBytes * frameBytes;
}

void AudioInputHeadMoved(AudioInputCounters* c, ULONG newHead) {
  const ULONG oldHead = c->head;
  // The head overran the tail when the tail lies strictly inside the stretch it crossed. With tail
  // 50, a move from 40 to 60 does so; on a wrap from 90 to 10, so does a tail at 95 or at 5.
  BOOLEAN overrun;
  if (newHead >= oldHead)
    overrun = oldHead < c->tail && c->tail < newHead;
  else
    overrun = c->tail > oldHead || c->tail < newHead;
  if (overrun) {
    // The unread data is given up and reading goes on from the new head, with one ring size of
    // bytes added to the loss.
    c->tail = newHead;
    c->lost += c->ringSize;
  }
  c->head = newHead;
}

// The step is not checked against the head, so bytes should not exceed what FindAudioInAvailable
// answered. samplesMoved counts 4-byte samples over all channels, not frames.
void AudioInputTailMoved(AudioInputCounters* c, ULONG bytes) {
  if (c->ringSize == 0) return;
  c->tail = static_cast<ULONG>((static_cast<ULONGLONG>(c->tail) + bytes) % c->ringSize);
  c->samplesMoved += bytes / 4;
}
