// The newest family's audio word stream: encoder, decoders, and their bounds.
#include <gtest/gtest.h>

#include <vector>

#include "TarnHancUtils.h"

namespace {

// Builds audio word streams, with the library's encoder or by hand through SampleWord, and checks
// what the decoders store and where they stop. A stream is eight header words, one word per
// sample, then an optional end word. hanc_decoder_ex starts at the header and picks embedded words
// (selector 0) or AES words (selector 1), while quill_emb_decoder is given bare sample words.
// Decode wraps the first in a guarded buffer and expects success, so calls that must fail go to
// the decoder directly.
constexpr int16_t kSentinel = 0x5A5A;

// The eight values all differ, so a swapped pair or swapped halves would show in the round trip's
// header check.
HancEncodeDescriptor HeaderDescriptor(uint32_t* out) {
  HancEncodeDescriptor d{};
  d.output = out;
  d.v1[0] = 0x11111111;
  d.v1[1] = 0x11112222;
  d.v2[0] = 0x22221111;
  d.v2[1] = 0x22222222;
  d.v3[0] = 0x33331111;
  d.v3[1] = 0x33332222;
  d.v4[0] = 0x44441111;
  d.v4[1] = 0x44442222;
  return d;
}

// Sample in bits 16-31, channel in bits 3-6. Channel 1 with sample 0x1234 and no AES flag gives
// 0x12340008.
uint32_t SampleWord(uint32_t channel, uint16_t sample, bool aes) {
  return uint32_t(sample) << 16 | (channel & 0xF) << 3 | (aes ? QUILL_WORD_AES : 0);
}

// desc.samples points into the vector beside it. A move keeps that pointer good, but a copy would
// still point at the original's buffer.
struct Decoded {
  std::vector<int16_t> samples;
  HancDecodeDescriptor desc{};
};

// Decodes with an output buffer of exactly `capacity` samples plus a guard tail.
Decoded Decode(const std::vector<uint32_t>& stream, uint32_t mask, uint32_t selector, uint32_t capacity,
               uint32_t word_count) {
  Decoded d;
  d.samples.assign(capacity + 8, kSentinel);
  d.desc.samples = d.samples.data();
  d.desc.sample_capacity = capacity;
  d.desc.channel_mask = mask;
  d.desc.selector = selector;
  // Preset to a count no test expects, so a decoder that fails to set it is noticed.
  d.desc.sample_count = 12345;
  EXPECT_TRUE(hanc_decoder_ex(nullptr, stream.data(), word_count, &d.desc));
  for (uint32_t k = capacity; k < capacity + 8; ++k)
    EXPECT_EQ(d.samples[k], kSentinel) << "written past capacity";
  return d;
}

TEST(QuillAudio, EncodeDecodeRoundTrip) {
  const uint32_t channels = 6, per_channel = 50;
  std::vector<uint16_t> in(channels * per_channel);
  // 977 is odd, so the 300 products stay distinct modulo 65536 and a misplaced sample cannot match
  // by chance.
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i * 977 + 13);
  std::vector<uint32_t> stream(8 + in.size() + 1 + 4, 0xFFFFFFFFu);
  auto enc = HeaderDescriptor(stream.data());
  // The return value counts samples, 6 x 50 = 300, without the header and end word.
  ASSERT_EQ(encode_hanc_frame_ex(nullptr, &enc, in.data(), channels, per_channel, HANC_FLAG_16BIT), 300);
  // Header: V1, V4, V3, V2, each low word first; then the samples; then the end word.
  const uint32_t header[8] = {0x11111111, 0x11112222, 0x44441111, 0x44442222,
                              0x33331111, 0x33332222, 0x22221111, 0x22222222};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(stream[k], header[k]) << k;
  // Index 7 is set 1, channel 1 (7 = 1 x 6 + 1), which proves the channel number restarts with
  // each set.
  EXPECT_EQ(stream[8 + 7], SampleWord(1, in[7], false));
  EXPECT_EQ(stream[8 + 300], QUILL_WORD_END);
  EXPECT_EQ(stream[8 + 301], 0xFFFFFFFFu);

  // All channels, then a subset: samples land at set index x mask channels + position.
  struct Case {
    uint32_t mask;
    std::vector<uint32_t> channels;
  };
  const Case cases[] = {{0x3F, {0, 1, 2, 3, 4, 5}}, {0x0A, {1, 3}}, {0x20, {5}}};
  for (const Case& c : cases) {
    const uint32_t n = uint32_t(c.channels.size());
    Decoded d = Decode(stream, c.mask, 0, n * per_channel, uint32_t(stream.size()));
    EXPECT_EQ(d.desc.sample_count, n * per_channel);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(d.desc.header[k], header[k]);
    for (uint32_t s = 0; s < per_channel; ++s) {
      for (uint32_t p = 0; p < n; ++p) {
        // With mask 0x0A, set 2 and position 1, output 5 must equal input 2 x 6 + 3 = 15. The cast
        // is needed because the output is signed and would compare as negative from 0x8000 up.
        ASSERT_EQ(uint16_t(d.samples[s * n + p]), in[s * channels + c.channels[p]]) << c.mask << " " << s;
      }
    }
  }
}

TEST(QuillAudio, ThirtyTwoBitSamplesDropTheirLowByte) {
  const uint32_t in[3] = {0x12345678u, 0xFFFFFFFFu, 0x000000FFu};
  uint32_t out[8 + 3 + 1];
  auto enc = HeaderDescriptor(out);
  // Flag 0 means 32-bit input. The upper 24 bits stay in place and the low byte gives way to the
  // channel bits, so 0x000000FF on channel 2 leaves just 2 << 3.
  ASSERT_EQ(encode_hanc_frame_ex(nullptr, &enc, in, 3, 1, 0), 3);
  EXPECT_EQ(out[8], 0x12345600u);
  EXPECT_EQ(out[9], 0xFFFFFF00u | 1u << 3);
  EXPECT_EQ(out[10], 2u << 3);
  EXPECT_EQ(out[11], QUILL_WORD_END);
}

TEST(QuillAudio, DecoderHonoursLengthAndCapacity) {
  // 100 two-channel samples and no end word at all.
  std::vector<uint32_t> stream(8, 0);
  for (uint32_t i = 0; i < 200; ++i) stream.push_back(SampleWord(i % 2, uint16_t(i), false));
  struct Case {
    uint32_t word_count, capacity, expected;
  };
  const Case cases[] = {
      {uint32_t(stream.size()), 200, 200},  // whole stream
      {8 + 50, 200, 50},                    // the length stops the walk
      {uint32_t(stream.size()), 31, 31},    // the capacity stops it
      {uint32_t(stream.size()), 0, 0},
      {8, 200, 0},  // header only
  };
  for (const Case& c : cases) {
    // A capacity of 31 ends in the middle of a two-channel set: embedded samples are stored
    // singly, unlike the whole sets of the AES decoder.
    Decoded d = Decode(stream, 0x3, 0, c.capacity, c.word_count);
    EXPECT_EQ(d.desc.sample_count, c.expected) << c.word_count << "/" << c.capacity;
    for (uint32_t k = 0; k < c.expected; ++k) ASSERT_EQ(d.samples[k], int16_t(k));
  }
  HancDecodeDescriptor desc{};
  EXPECT_FALSE(hanc_decoder_ex(nullptr, stream.data(), 7, &desc)) << "shorter than its header";
  EXPECT_FALSE(hanc_decoder_ex(nullptr, nullptr, 100, &desc));
  EXPECT_FALSE(hanc_decoder_ex(nullptr, stream.data(), 100, nullptr));
}

TEST(QuillAudio, EmbeddedDecoderSkipsOtherSelectorAndChannels) {
  const uint32_t words[] = {SampleWord(0, 10, false), SampleWord(0, 99, true),  SampleWord(2, 98, false),
                            SampleWord(1, 11, false), SampleWord(0, 20, false), QUILL_WORD_END,
                            SampleWord(1, 21, false)};
  int16_t out[8];
  HancDecodeDescriptor d{};
  d.samples = out;
  d.sample_capacity = 8;
  d.channel_mask = 0x3;
  // The walk drops the AES word (99) and channel 2 (98), which the mask 0x3 excludes, and ends
  // before 21 because the end word comes first.
  ASSERT_TRUE(quill_emb_decoder(nullptr, words, 7, &d));
  EXPECT_EQ(d.sample_count, 3u);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 11);
  EXPECT_EQ(out[2], 20);
}

TEST(QuillAudio, AesSetsOfTheMask) {
  // Channels 0-2 of the mask 0x7: a full set, a set missing channel 2 (channel 0
  // repeats), then a full set and a stray embedded word.
  std::vector<uint32_t> stream(8, 0);
  for (uint32_t w :
       {SampleWord(0, 1, true), SampleWord(1, 2, true), SampleWord(2, 3, true), SampleWord(0, 4, true),
        SampleWord(1, 5, true), SampleWord(0, 7, true), SampleWord(5, 100, true), SampleWord(1, 8, true),
        SampleWord(2, 9, false), SampleWord(2, 9, true), QUILL_WORD_END, SampleWord(0, 50, true)}) {
    stream.push_back(w);
  }
  Decoded d = Decode(stream, 0x7, 1, 30, uint32_t(stream.size()));
  EXPECT_EQ(d.desc.sample_count, 9u);
  // The second set is closed when channel 0 comes round again, and its missing channel 2 reads 0.
  // The buffer was filled with the sentinel, so the decoder itself must write that 0.
  const int16_t expected[9] = {1, 2, 3, 4, 5, 0, 7, 8, 9};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(d.samples[k], expected[k]) << k;
}

TEST(QuillAudio, AesDecoderStopsAt2003SetsAndAtCapacity) {
  std::vector<uint32_t> stream(8, 0);
  for (uint32_t s = 0; s < 2100; ++s) {
    stream.push_back(SampleWord(0, uint16_t(s), true));
    stream.push_back(SampleWord(1, uint16_t(s), true));
  }
  // Room for 5000 exceeds the 4200 samples offered, so the set limit is what ends this walk.
  Decoded full = Decode(stream, 0x3, 1, 5000, uint32_t(stream.size()));
  EXPECT_EQ(full.desc.sample_count, 2 * QUILL_AES_MAX_SETS);
  Decoded small = Decode(stream, 0x3, 1, 101, uint32_t(stream.size()));
  EXPECT_EQ(small.desc.sample_count, 100u) << "only whole sets that fit";

  HancDecodeDescriptor d{};
  d.sample_count = 7;
  // With no input the call still succeeds and must overwrite the preset 7 with 0.
  EXPECT_TRUE(quill_aes_decoder(nullptr, nullptr, &d));
  EXPECT_EQ(d.sample_count, 0u);
}

}  // namespace
