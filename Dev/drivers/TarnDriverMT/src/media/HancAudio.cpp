/*
 * Turns embedded audio in a HANC word stream into tagged card words in two passes. The decoder
 * finds audio packets by data ID and lays their samples into 16-slot frames; the router then picks
 * ten slots of each frame by the caller's route. Neither pass keeps state between calls.
 */
#include "HancAudio.h"

#include <string.h>

#include "AudioRings.h"

namespace {

constexpr ULONG kPacketStart = 0xBFFFFC00u;
constexpr ULONG kAudioDid[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};

bool IsControl(ULONG w) { return (w & 0xC0000000u) == 0xC0000000u; }

int GroupOf(ULONG did) {
  for (int g = 0; g < 4; ++g)
    if (kAudioDid[g] == did) return g;
  return -1;
}

}  // namespace

const ULONG kPlaythroughTags[HANC_PLAYTHROUGH_SLOTS] = {0, 1, 2, 3, 8, 32, 33, 34, 35, 40};

ULONG DecodeHancAudio(const ULONG* words, ULONG count, ULONG* frames, ULONG maxFrames) {
  if (count > HANC_MAX_WORDS) count = HANC_MAX_WORDS;
  if (maxFrames) memset(frames, 0, static_cast<SIZE_T>(maxFrames) * HANC_FRAME_SLOTS * sizeof(ULONG));
  ULONG base = 0;        // first frame of the current sample period
  ULONG collected = 0;   // frames of the current period
  ULONG groupsSeen = 0;  // groups met in the current period
  ULONG i = 0;
  while (i < count) {
    const ULONG w = words[i++];
    if (IsControl(w)) {
      if (w & 0x8000u) break;
      continue;
    }
    if (w != kPacketStart || i >= count) continue;
    const ULONG header = words[i];
    const int g = GroupOf(header & 0x3FF);
    // The header word is not consumed, so the walk tests it again as a control word or packet
    // start.
    if (g < 0) continue;  // not audio: walk on word by word
    ++i;
    // A group seen again opens a new sample period; different groups fill the same frames. If
    // group 1 brought two frames and group 2 one, the next group 1 packet starts two frames on.
    if (groupsSeen & (1u << g)) {
      base += collected;
      collected = 0;
      groupsSeen = 0;
    }
    groupsSeen |= 1u << g;
    const ULONG dc = (header >> 20) & 0xFF;
    // Three data words make a sample, rounded up: a count of 24 gives 8 samples, two frames of
    // four channels.
    const ULONG samples = dc ? (dc - 1) / 3 + 1 : 0;
    ULONG frame = 0, seen = 0;
    for (ULONG s = 0; s < samples && i < count; ++s) {
      const ULONG sw = words[i];
      // The word stays unconsumed for the outer loop to handle.
      if (IsControl(sw) || sw == kPacketStart) break;  // the packet was cut short
      ++i;
      const ULONG c = (sw >> 1) & 3;
      if (seen & (1u << c)) {
        ++frame;
        seen = 0;
      }
      seen |= 1u << c;
      if (base + frame >= maxFrames) return maxFrames;  // no room for more
      frames[static_cast<SIZE_T>(base + frame) * HANC_FRAME_SLOTS + 4 * g + c] = HancSampleOf(sw);
      if (frame + 1 > collected) collected = frame + 1;
    }
  }
  base += collected;
  return base < maxFrames ? base : maxFrames;
}

ULONG RouteHancFrames(const ULONG* frames, ULONG count, const PlaythroughRoute* route, ULONG* out,
                      ULONG maxWords) {
  ULONG n = 0;
  for (ULONG f = 0; f < count; ++f) {
    // Only whole frames are written.
    if (n + HANC_PLAYTHROUGH_SLOTS > maxWords) break;
    const ULONG* frame = frames + static_cast<SIZE_T>(f) * HANC_FRAME_SLOTS;
    for (ULONG slot = 0; slot < HANC_PLAYTHROUGH_SLOTS; ++slot) {
      const ULONG ch = route->channel[slot];
      ULONG word = 0;
      // Reversal moves the sample to bits 0-23 and leaves the top byte for the tag: 0x12345000
      // becomes 0x00503412, and 0x08503412 in slot 4.
      if (ch >= 1 && ch <= HANC_FRAME_SLOTS) word = ByteReverse(frame[ch - 1]) & 0x00FFFFFFu;
      out[n++] = word | kPlaythroughTags[slot] << 24;
    }
  }
  return n;
}
