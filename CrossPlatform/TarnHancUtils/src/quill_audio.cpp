// The audio word stream of the newest card family: eight header words (four
// 64-bit values), then one word per sample, ended by the word 1.
#include "hanc_internal.h"

namespace {

// Writes and reads a stream in which each word holds one sample with its channel number and a
// selector bit. encode_hanc_frame_ex puts out the header, the interleaved samples and the end
// word. hanc_decoder_ex copies the header into the descriptor and then, by the descriptor's
// selector, either passes the rest to quill_emb_decoder or gathers sample sets itself. Both ways
// store 16-bit samples interleaved over the mask's channels in rising order, and sample_count is a
// total over all channels.
constexpr uint32_t kChannelShift = 3;
constexpr uint32_t kChannelMask = 0xFu;

uint32_t ChannelOf(uint32_t w) { return (w >> kChannelShift) & kChannelMask; }
uint32_t SelectorOf(uint32_t w) { return (w >> 7) & 1u; }
// Keeps the top 16 bits, so the lower bits of a longer sample are dropped on reading.
int16_t SampleOf(uint32_t w) { return int16_t(uint16_t(w >> 16)); }

// Position of each mask channel among the mask's channels (0 for the lowest).
uint32_t MaskPositions(uint32_t mask, uint32_t positions[16]) {
  // Mask 0x05 gives channel 0 position 0, channel 2 position 1 and the result 2. Channels outside
  // the mask get a number as well, so callers must test the mask before using it.
  uint32_t n = 0;
  for (uint32_t ch = 0; ch < 16; ++ch) {
    positions[ch] = n;
    if (mask & (1u << ch)) ++n;
  }
  return n;
}

void PutLow(uint32_t* out, const uint32_t v[2]) {
  out[0] = v[0];
  out[1] = v[1];
}

}  // namespace

extern "C" TARNHANC_API int encode_hanc_frame_ex(void* reserved, HancEncodeDescriptor* desc,
                                                 const void* samples, uint32_t channels,
                                                 uint32_t samples_per_channel, uint32_t flags) {
  if (!desc || !desc->output) return 0;
  uint32_t* w = desc->output;
  // The pairs go out in the order v1, v4, v3, v2, so v4 is in header words 2 and 3.
  PutLow(w + 0, desc->v1);
  PutLow(w + 2, desc->v4);
  PutLow(w + 4, desc->v3);
  PutLow(w + 6, desc->v2);
  w += QUILL_HEADER_WORDS;
  const bool sixteen = (flags & HANC_FLAG_16BIT) != 0;
  const uint64_t total = uint64_t(channels) * samples_per_channel;
  // The header and end word are written even without samples, so the stream can still be read to
  // its end.
  if (total > 0 && !samples) {
    *w = QUILL_WORD_END;
    return 0;
  }
  for (uint64_t i = 0; i < total; ++i) {
    const uint32_t channel = uint32_t(i % channels) & kChannelMask;
    // The low eight bits are cleared to make room for the channel, the selector and the end bit.
    // Sample 0x12345678 on channel 2 becomes 0x12345610.
    const uint32_t sample = sixteen ? uint32_t(static_cast<const uint16_t*>(samples)[i]) << 16
                                    : static_cast<const uint32_t*>(samples)[i] & 0xFFFFFF00u;
    *w++ = sample | (channel << kChannelShift);
  }
  *w = QUILL_WORD_END;
  // Counts samples only, without the header words and the end word.
  return int(total);
}

extern "C" TARNHANC_API bool quill_emb_decoder(void* reserved, const uint32_t* words, uint32_t word_count,
                                               HancDecodeDescriptor* desc) {
  if (!desc) return false;
  // Cleared first, so that a failed call does not leave an old count behind.
  desc->sample_count = 0;
  if (!words && word_count > 0) return false;
  uint32_t positions[16];
  const uint32_t mask = desc->channel_mask & 0xFFFFu;
  const uint32_t per_set = MaskPositions(mask, positions);
  uint32_t next_index[16] = {};
  uint32_t count = 0;
  // Without a sample buffer the capacity is 0: the first matching word ends the loop, and the call
  // succeeds with no samples.
  const uint64_t capacity = desc->samples ? desc->sample_capacity : 0;
  for (uint32_t i = 0; i < word_count; ++i) {
    const uint32_t w = words[i];
    if (w & QUILL_WORD_END) break;
    const uint32_t ch = ChannelOf(w);
    if (SelectorOf(w) != desc->selector || !(mask & (1u << ch))) continue;
    // Each channel counts its own samples, so the channels may arrive in any order. With mask 0x05
    // the second sample of channel 2 goes to 1 * 2 + 1 = 3.
    const uint64_t at = uint64_t(next_index[ch]) * per_set + positions[ch];
    if (at >= capacity) break;  // the caller's buffer is full
    desc->samples[at] = SampleOf(w);
    ++next_index[ch];
    ++count;
  }
  hanc::Trace("[%s] ch_count %d \n", "quill_emb_decoder", int(count));
  desc->sample_count = count;
  return true;
}

extern "C" TARNHANC_API bool quill_aes_decoder(void* reserved, const void* reserved2,
                                               HancDecodeDescriptor* desc) {
  if (!desc) return false;
  hanc::Trace("[%s] ch_count %d \n", "quill_aes_decoder", 0);
  desc->sample_count = 0;
  return true;
}

extern "C" TARNHANC_API bool hanc_decoder_ex(void* reserved, const uint32_t* stream, uint32_t word_count,
                                             HancDecodeDescriptor* desc) {
  if (!desc) return false;
  desc->sample_count = 0;
  if (!stream || word_count < QUILL_HEADER_WORDS) return false;
  for (uint32_t k = 0; k < QUILL_HEADER_WORDS; ++k) desc->header[k] = stream[k];
  const uint32_t* words = stream + QUILL_HEADER_WORDS;
  const uint32_t count = word_count - QUILL_HEADER_WORDS;
  // Selector 0 is handled by the other decoder; any other value goes on below, where words with
  // selector bit 1 are taken.
  if (desc->selector == 0) return quill_emb_decoder(nullptr, words, count, desc);

  // AES samples: sets of the mask's channels. A channel seen again in the
  // current set, or a set with every mask channel, starts the next set.
  uint32_t positions[16];
  const uint32_t mask = desc->channel_mask & 0xFFFFu;
  const uint32_t per_set = MaskPositions(mask, positions);
  if (per_set == 0) return true;
  const uint64_t capacity = desc->samples ? desc->sample_capacity : 0;
  uint32_t set = 0;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t w = words[i];
    if (w & QUILL_WORD_END) break;
    const uint32_t ch = ChannelOf(w);
    if (SelectorOf(w) != 1u || !(mask & (1u << ch))) continue;
    // With mask 0x3 and channels 0, 0, 1, the first set keeps a zero for channel 1 and the second
    // is complete, which gives a sample_count of 4.
    if (seen & (1u << ch)) {
      ++set;
      seen = 0;
    }
    if (set >= QUILL_AES_MAX_SETS) break;
    const uint64_t base = uint64_t(set) * per_set;
    // Room is checked for the whole set before its first write, so the buffer never ends in part
    // of a set.
    if (base + per_set > capacity) break;  // no room for this set
    if (seen == 0) {
      for (uint32_t k = 0; k < per_set; ++k) desc->samples[base + k] = 0;  // a channel may be missing
    }
    desc->samples[base + positions[ch]] = SampleOf(w);
    seen |= 1u << ch;
    if (seen == mask) {
      ++set;
      seen = 0;
    }
  }
  // A set still open at the end counts in full, its missing channels being zero.
  const uint32_t sets = set + (seen != 0 ? 1u : 0u);
  desc->sample_count = sets * per_set;
  return true;
}
