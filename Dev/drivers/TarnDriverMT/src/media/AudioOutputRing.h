// Book-keeping of the card's audio output ring: where the next data goes,
// where the card plays, how much is free (with a guard of two chunks that
// always stays free), and how the played position moves at each audio output
// interrupt. Pure arithmetic: the caller holds the DMA lock and programs the
// card with what these functions answer.
#pragma once

#include <wdm.h>

struct AudioOutputRing {
  ULONG running;           // 1 while the audio output runs
  ULONG startCountdown;    // output fields before the start
  ULONG restartCountdown;  // driver writes still to come before a restart
  ULONG sampleRate;        // 48000 or 96000
  ULONG playthrough;
  ULONG outputChannels;
  ULONG ringSize;  // bytes
  ULONG write;     // byte offset of the next data
  ULONG read;      // byte offset the card plays
  ULONG level;     // byte offset the output pointer was last set to
  ULONG chunk;     // bytes of one fiftieth of a second
  ULONG wrapPart, contiguousPart, spaceFlag;
  ULONG fedByRequests;
  ULONG writing;  // a transfer into the ring at the write position is under way
};

// Bytes of one fiftieth of a second of 4-byte samples.
ULONG AudioOutputChunk(ULONG sampleRate, ULONG channels);
void AudioOutputRecomputeChunk(AudioOutputRing* ring);

// Contiguous free bytes at the write position; the free bytes at the ring's
// start go to *wrap. Two chunks stay free.
ULONG AudioOutputSpace(const AudioOutputRing* ring, ULONG* wrap);
// Bytes queued between the played and the write position.
ULONG AudioOutputQueued(const AudioOutputRing* ring);

// Limits a write into the ring. cardOffset all ones: at the write position
// (the space is recorded in the ring). Otherwise an explicit offset into the
// ring, which must lie inside it and is limited to the ring's end and to the
// played position's guard. Answers FALSE when nothing may be written.
BOOLEAN AdjustAudioOutputLength(AudioOutputRing* ring, ULONG* length, ULONG cardOffset);

// What the card must be told after an audio output interrupt.
struct AudioOutputTick {
  BOOLEAN rearm;       // stop, reset, start(0) with the pointer at 0
  BOOLEAN setPointer;  // SetAudioOutputPointer(pointer)
  ULONG pointer;
  ULONG queued, free;  // answer for the pended waits
};
// The played position moves on by one chunk (or the ring is re-armed when
// it ran empty; not while a transfer at the write position is under way,
// since its words land there and the write position moves on from there).
AudioOutputTick AudioOutputInterruptStep(AudioOutputRing* ring);

// The write position grows by bytes written at it (wrapping at the end).
void AudioOutputAdvanceWrite(AudioOutputRing* ring, ULONG bytes);
