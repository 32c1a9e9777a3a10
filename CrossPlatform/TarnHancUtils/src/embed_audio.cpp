// SD embedded audio: audio data packets of AES3 subframes, line by line.
#include "hanc_internal.h"

namespace {

// Packs PCM samples into audio data packets and lays them out as a HANC word stream for one SD
// frame. encode_hanc_frame follows the distribution table line by line, writes a control word for
// each line with audio and lets create_embed_audiosample append one packet per selected group.
// Data block numbers and channel-status positions live in the caller's arrays and move on with
// each call, so consecutive frames join without a break. The output size is not passed in: a
// packet of n samples takes 4n + 3 words for each group, and the caller must provide that room.
constexpr uint32_t kChannelStatusBlock = 192;
// Twelve values per sample (four subframes of three) in an 8-bit data count.
constexpr uint32_t kMaxSamplesPerPacket = 255 / 12;

// The fixed channel-status block: C is 1 at these positions of the 192-frame
// block, Z marks position 0. Positions 184-191 hold the block's CRC.
constexpr bool ChannelStatusBit(uint32_t position) {
  // The CRC bits among these positions depend on the others, so changing a position below 184 also
  // means working out 184-191 anew.
  switch (position) {
    case 0:
    case 2:
    case 7:
    case 11:
    case 187:
    case 188:
      return true;
    default:
      return false;
  }
}

// One AES3 subframe of a 20-bit sample as a three-value word.
uint32_t SubframeWord(uint32_t sample20, uint32_t channel, bool z, bool c) {
  // The 20 sample bits are split 6, 9 and 5 over the three values, lowest bits first. The first
  // value also holds Z in bit 0 and the channel within the group in bits 1-2.
  const uint32_t a = (z ? 1u : 0u) | ((channel & 3u) << 1) | ((sample20 & 0x3Fu) << 3);
  const uint32_t b = (sample20 >> 6) & 0x1FFu;
  uint32_t third = ((sample20 >> 15) & 0x1Fu) | (c ? 0x80u : 0u);  // V and U stay 0
  // Parity has to come after all other bits are in place, and bit 9 after parity, because it is
  // the inverse of bit 8.
  third |= hanc::SubframeParity(hanc::ThreeValueWord(a, b, third)) << 8;
  return hanc::ThreeValueWord(hanc::WithInverseBit9(a), hanc::WithInverseBit9(b),
                              hanc::WithInverseBit9(third));
}

uint32_t Sample20(const void* samples, uint32_t index, bool sixteen) {
  // Both input forms are aligned to the top of 20 bits: 16-bit 0x1234 becomes 0x12340, and 32-bit
  // 0x12345678 becomes 0x12345.
  if (sixteen) return uint32_t(static_cast<const uint16_t*>(samples)[index]) << 4;
  return static_cast<const uint32_t*>(samples)[index] >> 12;
}

}  // namespace

// Returns the number of words written, or 0 with nothing written when an argument is refused. A
// sample count of 0 still gives a three-word packet for each selected group.
extern "C" TARNHANC_API int create_embed_audiosample(const void* samples, uint32_t* out, uint32_t channels,
                                                     uint32_t flags, uint32_t sample_count,
                                                     uint32_t group_mask, uint8_t* data_block_numbers,
                                                     uint8_t* channel_status_positions) {
  if (!out || !data_block_numbers || !channel_status_positions) return 0;
  if (sample_count > kMaxSamplesPerPacket) return 0;  // the data count would not fit in 8 bits
  if (sample_count > 0 && channels > 0 && !samples) return 0;
  const bool sixteen = (flags & HANC_FLAG_16BIT) != 0;
  uint32_t* w = out;
  for (uint32_t g = 0; g < 4; ++g) {
    if (!(group_mask & (HANC_GROUP1 << g))) continue;
    const uint32_t did = hanc::kAudioDid[g];
    const uint32_t dbn = hanc::WithParity(data_block_numbers[g]);
    const uint32_t dc = hanc::WithParity(12u * sample_count);
    *w++ = HANC_ADF_WORD;
    *w++ = hanc::ThreeValueWord(did, dbn, dc);
    // The checksum covers the low nine bits of each value from the DID on; the flag word is left
    // out.
    uint32_t sum = (did & 0x1FFu) + (dbn & 0x1FFu) + (dc & 0x1FFu);
    for (uint32_t s = 0; s < sample_count; ++s) {
      const uint32_t position = (channel_status_positions[g] + s) % kChannelStatusBlock;
      const bool c = ChannelStatusBit(position);
      const bool z = position == 0;
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t input_channel = 4u * g + j;
        // Group channels the input does not have are filled with silence. With 6 input channels,
        // group 2 carries channels 4 and 5 and two zero samples.
        const uint32_t sample =
            input_channel < channels ? Sample20(samples, s * channels + input_channel, sixteen) : 0u;
        const uint32_t word = SubframeWord(sample, j, z, c);
        sum += (word & 0x1FFu) + ((word >> 10) & 0x1FFu) + ((word >> 20) & 0x1FFu);
        *w++ = word;
      }
    }
    *w++ = hanc::OneValueWord(hanc::ChecksumValue(sum));
    // The number runs from 255 back to 1, skipping 0.
    data_block_numbers[g] = data_block_numbers[g] == 255 ? 1 : uint8_t(data_block_numbers[g] + 1);
  }
  // All four positions advance, even for groups outside the mask, so the groups stay in step.
  // Position 190 plus 4 samples becomes 2.
  for (uint32_t g = 0; g < 4; ++g) {
    channel_status_positions[g] = uint8_t((channel_status_positions[g] + sample_count) % kChannelStatusBlock);
  }
  return int(w - out);
}

extern "C" TARNHANC_API int encode_hanc_frame(HancEncodeDescriptor* desc, const void* samples,
                                              uint32_t channels, uint32_t frame_samples, uint32_t flags,
                                              uint32_t group_mask) {
  if (!desc || !desc->output) return 0;
  const uint32_t* table;
  uint32_t first_line;
  uint32_t lines;
  if (desc->video_standard == HANC_STANDARD_625) {
    table = get_embed_audio_distribution_array(HANC_STANDARD_625, 0);
    first_line = 7;
    lines = 625;
  } else if (desc->video_standard == HANC_STANDARD_525) {
    // The table follows from the sample count alone: 1601 selects the short one, any other count
    // the 1602 one.
    table = get_embed_audio_distribution_array(HANC_STANDARD_525, frame_samples == 1601 ? 1 : 0);
    first_line = 8;
    lines = 525;
  } else {
    return 0;
  }
  const bool sixteen = (flags & HANC_FLAG_16BIT) != 0;
  const size_t sample_bytes = sixteen ? 2 : 4;
  const auto* input = static_cast<const uint8_t*>(samples);
  uint32_t* w = desc->output;
  uint32_t left = frame_samples;
  uint32_t line = first_line;
  int packets = 0;
  while (left > 0) {
    const uint32_t entry = table[line];
    if (entry > 0) {
      const uint32_t n = left < entry ? left : entry;
      *w++ = HANC_CONTROL_WORD | (line << 16);
      w += create_embed_audiosample(input, w, channels, flags, n, group_mask, desc->data_block_number,
                                    desc->channel_status_position);
      // Counts lines that carry audio, however many groups each one holds.
      ++packets;
      if (input) input += size_t(n) * channels * sample_bytes;
      left -= n;
    }
    line = line == lines ? 1 : line + 1;
  }
  *w++ = HANC_END_WORD;
  return packets;
}
