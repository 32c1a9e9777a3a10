// Embedded audio out of a HANC buffer: the card's HANC word stream is walked
// for the audio data packets of the four groups and their samples are laid
// into sample frames of 16 slots (group g channel c in slot 4(g-1)+c), each
// sample 20 bits left-aligned in its 32-bit word. The walk never examines
// more than the words it is given (at most 0x10000) and never writes past
// the frames it is given room for.
#pragma once

#include <wdm.h>

constexpr ULONG HANC_MAX_WORDS = 0x10000;
constexpr ULONG HANC_FRAME_SLOTS = 16;
constexpr ULONG HANC_PLAYTHROUGH_SLOTS = 10;

// Decodes `count` words (at most 0x10000 are examined) into at most
// `maxFrames` frames of 16 words; answers the frames written. Slots a frame
// has no sample for are 0.
ULONG DecodeHancAudio(const ULONG* words, ULONG count, ULONG* frames, ULONG maxFrames);

// The 20-bit sample of a packet's sample word, left-aligned.
inline ULONG HancSampleOf(ULONG w) {
  return ((((w & 0x1F8u) << 1) | (w & 0x7FC00u)) << 1 | (w & 0xFFF00000u)) << 7;
}

// The ten playthrough output slots, in order, with the tag each carries.
struct PlaythroughRoute {
  ULONG channel[HANC_PLAYTHROUGH_SLOTS];  // 1-16, 0 none
  ULONG ring[HANC_PLAYTHROUGH_SLOTS];
};
extern const ULONG kPlaythroughTags[HANC_PLAYTHROUGH_SLOTS];
// Output words of decoded frames for playthrough (10 words a frame, card
// sample word layout); answers the words written, never more than maxWords.
ULONG RouteHancFrames(const ULONG* frames, ULONG count, const PlaythroughRoute* route, ULONG* out,
                      ULONG maxWords);
