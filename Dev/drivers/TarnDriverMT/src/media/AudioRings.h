// The audio input rings: one per source (AES, analog, SDI A embedded, SDI B
// embedded), the AES ring split again into four stereo sub-rings. The
// demultiplexer sorts the card's tagged sample words into them frame by
// frame; the embedded rings are filled from decoded HANC. Every ring index
// and buffer of a ring is changed under that ring's one lock, whoever the
// writer is; readers take the same lock.
#pragma once

#include <wdm.h>

#include "MediaObjects.h"
#include "tarn_ioctl.h"

constexpr ULONG AUDIO_RING_AES = 0;
constexpr ULONG AUDIO_RING_ANALOG = 1;
constexpr ULONG AUDIO_RING_SDI_A = 2;
constexpr ULONG AUDIO_RING_SDI_B = 3;
constexpr ULONG AUDIO_RING_COUNT = 4;
constexpr ULONG AUDIO_SUB_RING_COUNT = 4;
constexpr ULONG AUDIO_RING_IDS = AUDIO_RING_COUNT + AUDIO_SUB_RING_COUNT;  // 0-3 rings, 4-7 AES pairs
constexpr ULONG AUDIO_MAX_CHANNELS = 16;
constexpr ULONG AUDIO_TAG_END = 63;

// Tag of a card sample word -> ring and 1-based channel. FALSE: the tag ends
// the block.
BOOLEAN LookupAudioTag(ULONG tag, ULONG* ring, ULONG* channel);

// A card sample word's 24-bit sample in bits 0-23 with its bytes reversed:
// the word with its bytes reversed carries the sample left-aligned.
inline ULONG ByteReverse(ULONG w) {
  return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

// Receives the words of a committed frame for playthrough.
struct AudioPlaythroughSink {
  PVOID context;
  void (*Frame)(PVOID context, ULONG ring, const ULONG* frame, ULONG channels);
};

// The rings are the four AUDIO_RING objects of a card, in source order.

// Sets the rings up over the given buffers (frames of each ring as in the
// card's table); the sub-ring buffers are allocated here.
NTSTATUS InitAudioRings(PAUDIO_RING rings, ULONG* const buffers[AUDIO_RING_COUNT],
                        const ULONG frames[AUDIO_RING_COUNT]);
void FreeAudioRings(PAUDIO_RING rings);
// Clears a ring's indices, counters, sub-rings and the frame being collected.
void ResetAudioRing(PAUDIO_RING ring);

// Sorts a block of card sample words; answers the words sorted (a tag outside
// the table ends the block after its word).
ULONG DemuxAudioBlock(PAUDIO_RING rings, const ULONG* words, ULONG count, const AudioPlaythroughSink* sink);

// Appends decoded sample frames (16 words each) to an embedded ring, in
// overwrite mode, under the ring's lock.
void WriteEmbeddedFrames(PAUDIO_RING ring, const ULONG* frames, ULONG count);

// Status of ring id 0-7. FALSE for any other id.
BOOLEAN GetAudioInputStatus(PAUDIO_RING rings, ULONG id, AudioInputFifoStatus* status);
// Moves ring id's read index on by at most the frames available; answers the
// new read index, or FALSE for a bad id.
BOOLEAN AdvanceAudioInput(PAUDIO_RING rings, ULONG id, ULONG frames, ULONG* readIndex);
// Copies sample frames of ring id into out (at most outBytes bytes): the
// channels of the mask in ascending order, 16 bits (flags bit 3) or 32 bits,
// card words byte-reversed unless flags bit 1. Answers the bytes written.
ULONG ReadAudioInput(PAUDIO_RING rings, const AudioInputDataRequest* request, UCHAR* out, ULONG outBytes);

// The card's input ring as the driver follows it.
struct AudioInputCounters {
  ULONG head;        // bytes, the card's write head
  ULONG tail;        // bytes moved to the host
  ULONG ringSize;    // bytes
  ULONG lost;        // bytes lost to overrun
  ULONG channels;    // input channels (frame = channels x 4 bytes)
  ULONG interrupts;  // counted interrupts since the start
  ULONG samplesMoved;
};
// Contiguous bytes available at the tail; the wrapped part into *wrap. Whole
// frames only.
ULONG FindAudioInAvailable(const AudioInputCounters* c, ULONG* wrap);
// The card's head moved to newHead: a tail it overran jumps to the new head.
void AudioInputHeadMoved(AudioInputCounters* c, ULONG newHead);
// The tail moves on by bytes moved to the host.
void AudioInputTailMoved(AudioInputCounters* c, ULONG bytes);
