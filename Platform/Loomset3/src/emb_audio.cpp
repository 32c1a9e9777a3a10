// emb_audio_decoder: the embedded audio of one input frame's HANC buffer as
// interleaved 16-bit samples.
//
// The buffer holds the card's audio words: four 64-bit timecodes (words 0-7),
// then one 32-bit word a sample: bit 0 ends the stream, bits 3-6 the channel
// (0-15), bit 7 set for an AES sample, bits 8-31 the sample.
#include <cstring>

#include "Loomset3.h"

namespace {

constexpr unsigned kFirstSampleWord = 8;
constexpr unsigned kHancWords = 0x40000 / 4;  // one HANC buffer
constexpr unsigned kChannels = 16;

// Channels 1-8 are mask bits 0-7, channels 9-16 bits 10-17.
unsigned MaskBit(unsigned channel) { return channel < 8 ? channel : channel + 2; }

}  // namespace

extern "C" int emb_audio_decoder(const void* hanc_buffer, short* samples, unsigned max_sample_frames,
                                 unsigned channel_mask, unsigned) {
  if (!hanc_buffer || !samples || !max_sample_frames) return 0;
  int slot[kChannels];
  unsigned n = 0;
  for (unsigned c = 0; c < kChannels; ++c)
    slot[c] = (channel_mask >> MaskBit(c)) & 1 ? static_cast<int>(n++) : -1;
  if (!n) return 0;
  memset(samples, 0, sizeof(short) * size_t(max_sample_frames) * n);
  unsigned position[kChannels] = {};
  unsigned frames = 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(hanc_buffer);
  for (unsigned w = kFirstSampleWord; w < kHancWords; ++w) {
    uint32_t word;
    memcpy(&word, bytes + size_t(w) * 4, 4);
    if (word & 1) break;
    if (word & 0x80) continue;  // AES
    unsigned channel = (word >> 3) & 0xF;
    if (slot[channel] < 0) continue;
    if (position[channel] >= max_sample_frames) continue;
    samples[size_t(position[channel]) * n + unsigned(slot[channel])] = static_cast<short>(word >> 16);
    if (++position[channel] > frames) frames = position[channel];
  }
  return static_cast<int>(frames * n);
}
