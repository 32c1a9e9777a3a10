/*
 * Computes free space, write limits and the played position of a ring described by byte offsets.
 * Equal write and read positions mean an empty ring, and the two-chunk guard keeps a writer from
 * filling it up to that point. A writer first limits its length with AdjustAudioOutputLength, then
 * moves the write position with AudioOutputAdvanceWrite, while the interrupt step moves the read
 * position after it.
 */
#include "AudioOutputRing.h"

ULONG AudioOutputChunk(ULONG sampleRate, ULONG channels) {
  // 48000 Hz with 2 channels gives 7680 bytes. The product is formed in 64 bits so that it cannot
  // overflow before the division.
  return static_cast<ULONG>(static_cast<ULONGLONG>(sampleRate) * channels * 4 / 50);
}

// Must follow each change of sampleRate or outputChannels, since guard and interrupt step are both
// measured in chunks.
void AudioOutputRecomputeChunk(AudioOutputRing* ring) {
  ring->chunk = AudioOutputChunk(ring->sampleRate, ring->outputChannels);
}

ULONG AudioOutputSpace(const AudioOutputRing* ring, ULONG* wrap) {
  ULONG span, wrapPart;
  if (ring->write < ring->read) {
    span = ring->read - ring->write;
    wrapPart = 0;
  } else {
    span = ring->ringSize > ring->write ? ring->ringSize - ring->write : 0;
    wrapPart = ring->read;
  }
  const ULONGLONG guard = 2ull * ring->chunk;
  if (static_cast<ULONGLONG>(span) + wrapPart <= guard) {
    *wrap = 0;
    return 0;
  }
  // The guard lies just before the read position, so it is taken from the wrapped part first. Ring
  // 1000, chunk 100, write 700, read 150: span 300 and wrap 150 become 250 and 0.
  if (wrapPart >= guard) {
    wrapPart -= static_cast<ULONG>(guard);
  } else {
    span -= static_cast<ULONG>(guard) - wrapPart;
    wrapPart = 0;
  }
  *wrap = wrapPart;
  return span;
}

ULONG AudioOutputQueued(const AudioOutputRing* ring) {
  if (ring->write >= ring->read) return ring->write - ring->read;
  return ring->write + ring->ringSize - ring->read;
}

BOOLEAN AdjustAudioOutputLength(AudioOutputRing* ring, ULONG* length, ULONG cardOffset) {
  if (cardOffset == 0xFFFFFFFFu) {
    ULONG wrap = 0;
    const ULONG contiguous = AudioOutputSpace(ring, &wrap);
    ring->spaceFlag = 1;
    ring->wrapPart = wrap;
    ring->contiguousPart = contiguous;
    if (contiguous == 0) return FALSE;
    const ULONGLONG room = static_cast<ULONGLONG>(contiguous) + wrap;
    if (*length > room) *length = static_cast<ULONG>(room);
    return TRUE;
  }
  // An explicit offset names a place in the ring: it must lie inside it,
  // and the write stops at the ring's end.
  if (cardOffset >= ring->ringSize || *length == 0) return FALSE;
  if (*length > ring->ringSize - cardOffset) *length = ring->ringSize - cardOffset;
  // With read 1000 and chunk 100, a write of 300 at offset 600 is cut to 200, and one at 800 is
  // refused.
  const ULONGLONG o = cardOffset, l = *length, r = ring->read, guard = 2ull * ring->chunk;
  if (o > r) return TRUE;
  if (o + guard >= r) return FALSE;
  if (o + l + guard <= r) return TRUE;
  *length = static_cast<ULONG>(r - guard - o);
  return TRUE;
}

AudioOutputTick AudioOutputInterruptStep(AudioOutputRing* ring) {
  AudioOutputTick tick{};
  // Both figures are taken before the read position moves, and also while the output is stopped.
  tick.queued = AudioOutputQueued(ring);
  ULONG wrap = 0;
  tick.free = AudioOutputSpace(ring, &wrap) + wrap;
  if (!ring->running) return tick;
  if (ring->read == ring->write) {
    if (ring->write != 0 && !ring->writing) {
      ring->write = ring->read = 0;
      ring->level = 0;
      tick.rearm = TRUE;
      tick.setPointer = TRUE;
      tick.pointer = ring->write;
    }
    return tick;
  }
  const ULONG chunk = ring->chunk ? ring->chunk : 1;
  if (ring->read < ring->write) {
    // A remainder shorter than a chunk is played out exactly: read 900, write 950, chunk 100 gives
    // 950.
    ring->read = ring->write - ring->read <= chunk ? ring->write : ring->read + chunk;
  } else {
    // The played position runs to the ring's end and then on from its start,
    // never past the write position.
    const ULONGLONG next = static_cast<ULONGLONG>(ring->read) + chunk;
    if (next < ring->ringSize) {
      ring->read = static_cast<ULONG>(next);
    } else {
      const ULONG wrapped = static_cast<ULONG>(next - ring->ringSize);
      // Ring 1000, read 950, chunk 100, write 30: the step would reach 50 and is held at 30.
      ring->read = wrapped > ring->write ? ring->write : wrapped;
    }
  }
  if (ring->level >= ring->ringSize) {
    ring->level = ring->write;
    tick.setPointer = TRUE;
    tick.pointer = ring->level;
  }
  return tick;
}

void AudioOutputAdvanceWrite(AudioOutputRing* ring, ULONG bytes) {
  if (ring->ringSize == 0) return;
  ring->write = static_cast<ULONG>((static_cast<ULONGLONG>(ring->write) + bytes) % ring->ringSize);
}
