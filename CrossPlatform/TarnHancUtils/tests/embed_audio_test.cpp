// Embedded audio in the HANC word stream: packet layout, group state, line
// tables, the analyzer, and the faults it must catch.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "TarnHancUtils.h"
#include "hanc_internal.h"
#include "hanc_test_util.h"

namespace {

using hanc_test::FindAudioPackets;
using hanc_test::PacketAt;
using hanc_test::ReadSubframe;

// --- Word-level vectors ------------------------------------------------------

TEST(HancWords, ParityOfEightBitValuesFollowsSmpte291) {
  // Bit 8 makes the low nine bits even in ones, and bit 9 is its inverse. 0x01 has a single one
  // and becomes 0x101; 0x03 has two and becomes 0x203.
  struct Case {
    uint32_t byte, expected;
  };
  // DIDs of the four audio groups, the RP188 DID and DC, audio DCs of 3 and 4
  // samples, and the extremes.
  const Case cases[] = {{0x00, 0x200}, {0x01, 0x101}, {0x03, 0x203}, {0x80, 0x180}, {0xFF, 0x2FF},
                        {0xFD, 0x1FD}, {0xFB, 0x1FB}, {0xF9, 0x2F9}, {0x60, 0x260}, {0x10, 0x110},
                        {0x24, 0x224}, {0x30, 0x230}, {0x7F, 0x17F}};
  for (const Case& c : cases) {
    EXPECT_EQ(hanc::WithParity(c.byte), c.expected) << std::hex << c.byte;
    EXPECT_EQ(hanc_test::Parity10(c.byte), c.expected) << std::hex << c.byte;
  }
  // Compares the library with the test helper over the full byte range, since later tests build
  // their expectations with the helper.
  for (uint32_t b = 0; b < 256; ++b) ASSERT_EQ(hanc::WithParity(b), hanc_test::Parity10(b)) << b;
}

TEST(HancWords, ChecksumKeepsNineBitsAndInvertsBitEight) {
  struct Case {
    uint32_t sum, expected;
  };
  // 0x12345 keeps its low nine bits, 0x145; bit 8 is set, so bit 9 stays clear. For 0x0FF bit 8 is
  // clear, so bit 9 is set and gives 0x2FF.
  const Case cases[] = {{0x000, 0x200}, {0x0FF, 0x2FF}, {0x100, 0x100},  {0x1D0, 0x1D0},
                        {0x200, 0x200}, {0x3FF, 0x1FF}, {0x12345, 0x145}};
  for (const Case& c : cases) EXPECT_EQ(hanc::ChecksumValue(c.sum), c.expected) << std::hex << c.sum;
}

TEST(HancWords, WordKindsByTopBits) {
  // The count comes from the top bits, not from the values: 00 gives one, 01 two, the flag word
  // three, and the end word has none to read.
  EXPECT_EQ(hanc::ValuesInWord(0x00000123u), 1u);
  EXPECT_EQ(hanc::ValuesInWord(0x40000123u), 2u);
  EXPECT_EQ(hanc::ValuesInWord(HANC_ADF_WORD), 3u);
  EXPECT_EQ(hanc::ValuesInWord(HANC_END_WORD), 0u);
  EXPECT_EQ(hanc::WordValue(HANC_ADF_WORD, 0), 0x000u);
  EXPECT_EQ(hanc::WordValue(HANC_ADF_WORD, 1), 0x3FFu);
  EXPECT_EQ(hanc::WordValue(HANC_ADF_WORD, 2), 0x3FFu);
}

// --- One line ------------------------------------------------------------------

struct GroupState {
  // The block number each group will send next and its position in the 192-sample channel-status
  // block. The library advances both in place, so one object must be kept for a continuous stream.
  // Numbering starts at 1 because 0 is skipped.
  uint8_t dbn[4] = {1, 1, 1, 1};
  uint8_t cs[4] = {0, 0, 0, 0};
};

TEST(EmbedAudio, OneLinePacketLayout) {
  // Four channels of 16-bit samples, two samples on the line, group 1 only.
  const uint16_t in[8] = {0x1234, 0xFFFF, 0x0001, 0x8000, 0x7FFF, 0x0000, 0xABCD, 0x5555};
  GroupState st;
  st.dbn[0] = 0x10;
  uint32_t out[64] = {};
  const int n = create_embed_audiosample(in, out, 4, HANC_FLAG_16BIT, 2, HANC_GROUP1, st.dbn, st.cs);
  // Flag and header, one word for each of two samples times four channels, and the checksum:
  // eleven words.
  ASSERT_EQ(n, 2 + 2 * 4 + 1);
  EXPECT_EQ(out[0], HANC_ADF_WORD);
  // The data count is in ten-bit values, three to a subframe: 2 samples x 4 channels x 3 = 24.
  EXPECT_EQ(out[1], hanc::ThreeValueWord(0x2FF, 0x110, hanc_test::Parity10(24)));
  // The checksum covers the header too, by its low nine bits, so the DID 0x2FF contributes 0x0FF.
  uint32_t sum = 0x0FF + 0x110 + (hanc_test::Parity10(24) & 0x1FF);
  for (int k = 0; k < 8; ++k) {
    const uint32_t w = out[2 + k];
    EXPECT_EQ(w >> 30, 2u);
    const auto sf = ReadSubframe(w);
    EXPECT_EQ(sf.channel, uint32_t(k % 4));
    // 16-bit samples sit at the top of the 20-bit field: 0x1234 is sent as 0x12340.
    EXPECT_EQ(sf.sample20, uint32_t(in[k]) << 4) << k;
    EXPECT_FALSE(sf.v);
    EXPECT_FALSE(sf.u);
    EXPECT_EQ(sf.z, k < 4) << "Z marks channel-status position 0 only";
    EXPECT_EQ(sf.c, k < 4) << "position 0 carries a 1, position 1 a 0";
    // P: even parity over the 26 bits, bit 9 of every value the inverse of bit 8.
    uint32_t ones = __builtin_popcount((w & 0x1FF) | (((w >> 10) & 0x1FF) << 9) | (((w >> 20) & 0xFF) << 18));
    EXPECT_EQ(uint32_t(sf.p), ones & 1);
    for (int v = 0; v < 3; ++v) {
      const uint32_t value = (w >> (10 * v)) & 0x3FF;
      EXPECT_EQ((value >> 9) & 1, ((value >> 8) & 1) ^ 1);
      sum += value & 0x1FF;
    }
  }
  // Word 10 follows the two leading words and the eight subframes. By now the loop has added every
  // subframe value to the sum.
  EXPECT_EQ(out[10], hanc::ChecksumValue(sum));
  EXPECT_EQ(st.dbn[0], 0x11);
  EXPECT_EQ(st.dbn[1], 1) << "disabled groups keep their block number";
  // Disabled groups move on by the two samples as well, which keeps the groups in step if one is
  // enabled later.
  for (int g = 0; g < 4; ++g) EXPECT_EQ(st.cs[g], 2) << "every group's channel status advances";
}

TEST(EmbedAudio, SampleWidthsAndSilentChannels) {
  // 32-bit input keeps its top 20 bits; channels the input lacks are silent.
  const uint32_t in[4] = {0xFEDCBA98u, 0x00001000u, 0x12345678u, 0xFFFFFFFFu};
  GroupState st;
  uint32_t out[64] = {};
  const int n = create_embed_audiosample(in, out, 2, 0, 2, HANC_GROUP1 | HANC_GROUP2, st.dbn, st.cs);
  // Two enabled groups give two packets of eleven words each, one straight after the other.
  ASSERT_EQ(n, 2 * (2 + 8 + 1));
  const uint32_t expected[2][4] = {{0xFEDCB, 0x00001, 0, 0}, {0x12345, 0xFFFFF, 0, 0}};
  for (int s = 0; s < 2; ++s) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(ReadSubframe(out[2 + 4 * s + j]).sample20, expected[s][j]) << s << "," << j;
      // The offset of 11 skips group 1's packet. Group 2 would take input channels 4 to 7, so its
      // subframes are sent with zero samples.
      EXPECT_EQ(ReadSubframe(out[11 + 2 + 4 * s + j]).sample20, 0u) << "group 2 has no input channels";
    }
  }
  // Word 12 is the second packet's header, and its lowest value is the DID of group 2.
  EXPECT_EQ(hanc::WordValue(out[12], 0), 0x1FDu);
}

// The block number moves once per packet and runs from 1 to 255; the channel-status position moves
// once per sample, modulo 192. Starting at 190, four samples end at 194 - 192 = 2.
TEST(EmbedAudio, GroupStateWraps) {
  struct Case {
    uint8_t dbn, cs;
    uint32_t samples;
    uint8_t next_dbn, next_cs;
  };
  const Case cases[] = {
      {255, 191, 1, 1, 0},  // block number skips 0; channel status wraps to 0
      {254, 190, 4, 255, 2},
      {1, 188, 4, 2, 0},
      {100, 0, 3, 101, 3},
  };
  for (const Case& c : cases) {
    GroupState st;
    st.dbn[0] = c.dbn;
    st.cs[0] = c.cs;
    // Sized for the largest case, four samples of four channels.
    const uint16_t in[16] = {};
    uint32_t out[64];
    create_embed_audiosample(in, out, 4, HANC_FLAG_16BIT, c.samples, HANC_GROUP1, st.dbn, st.cs);
    EXPECT_EQ(st.dbn[0], c.next_dbn) << int(c.dbn);
    EXPECT_EQ(st.cs[0], c.next_cs) << int(c.cs);
    EXPECT_EQ(hanc::WordValue(out[1], 1) & 0xFF, c.dbn) << "the packet carries the number before the step";
  }
  // Position 191 is followed by 0 inside one line as well: Z on the second sample.
  GroupState st;
  // Words 2 and 6 open the two samples with their first subframes. They stand at positions 191 and
  // 0, and Z belongs to the latter.
  st.cs[0] = 191;
  const uint16_t in[8] = {};
  uint32_t out[64];
  create_embed_audiosample(in, out, 4, HANC_FLAG_16BIT, 2, HANC_GROUP1, st.dbn, st.cs);
  EXPECT_FALSE(ReadSubframe(out[2]).z);
  EXPECT_TRUE(ReadSubframe(out[6]).z);
}

// The data count must fit in eight bits. 21 samples need 21 x 4 x 3 = 252 values, while 22 would
// need 264.
TEST(EmbedAudio, RefusesMoreSamplesThanAPacketCanCount) {
  GroupState st;
  std::vector<uint16_t> in(22 * 4);
  // A recognisable fill, so that a refused call can be shown to have left the output alone; the
  // block number must not move either.
  std::vector<uint32_t> out(2000, 0xDEADBEEF);
  EXPECT_EQ(
      create_embed_audiosample(in.data(), out.data(), 4, HANC_FLAG_16BIT, 22, HANC_GROUP1, st.dbn, st.cs), 0);
  EXPECT_EQ(out[0], 0xDEADBEEFu);
  EXPECT_EQ(st.dbn[0], 1);
  EXPECT_EQ(
      create_embed_audiosample(in.data(), out.data(), 4, HANC_FLAG_16BIT, 21, HANC_GROUP1, st.dbn, st.cs),
      2 + 84 + 1);
}

// The channel-status block the library sends, read back from the C bits of 192
// consecutive samples, is a valid AES3 professional block: its CRC-8 (x^8 + x^4
// + x^3 + x^2 + 1, preset to ones, bits in transmission order) over bytes 0-22
// equals byte 23.
TEST(EmbedAudio, ChannelStatusBlockCarriesItsAes3Crc) {
  // The same state goes through all the calls below, so their channel-status positions join up
  // into one block.
  GroupState st;
  uint8_t block[24] = {};
  int z_count = 0;
  // 48 packets of four samples cover the 192 positions exactly once, starting at position 0.
  for (uint32_t pos = 0; pos < 192; pos += 4) {
    const uint16_t in[16] = {};
    uint32_t out[64];
    create_embed_audiosample(in, out, 4, HANC_FLAG_16BIT, 4, HANC_GROUP1, st.dbn, st.cs);
    for (uint32_t s = 0; s < 4; ++s) {
      const auto sf = ReadSubframe(out[2 + 4 * s]);
      // The four channels carry the same block, so reading the first channel is enough.
      for (uint32_t j = 1; j < 4; ++j) EXPECT_EQ(ReadSubframe(out[2 + 4 * s + j]).c, sf.c);
      // The first bit sent is the lowest bit of byte 0; position 9 is bit 1 of byte 1.
      if (sf.c) block[(pos + s) / 8] |= uint8_t(1u << ((pos + s) % 8));
      z_count += sf.z;
    }
  }
  // Z marks the start of a block, and exactly one start lies in 192 consecutive samples.
  EXPECT_EQ(z_count, 1);
  EXPECT_EQ(block[0] & 1, 1) << "professional use";
  uint8_t crc = 0xFF;
  for (int i = 0; i < 23; ++i) {
    crc ^= block[i];
    // 0xB8 is the polynomial's low byte 0x1D with its bits reversed, which matches shifting right
    // with the first transmitted bit lowest.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0xB8) : uint8_t(crc >> 1);
  }
  EXPECT_EQ(crc, block[23]);
  // Also pins the CRC to a fixed value, so that changing any other byte of the block shows up here
  // even if the CRC is updated with it.
  EXPECT_EQ(block[23], 0x18);
}

// --- Line tables -----------------------------------------------------------------

TEST(EmbedAudio, LineTablesOverTheCadence) {
  // Tables are indexed by line number from 1, so they have one entry more than the frame has
  // lines, and entry 0 must be zero.
  struct Case {
    uint32_t standard, frame;
    uint32_t entries, sum;
  };
  // Five 525-line frames add up to 1602 + 1601 + 1602 + 1601 + 1602 = 8008 samples, while each
  // 625-line frame takes 1920.
  const Case cases[] = {{0, 0, 626, 1920}, {0, 3, 626, 1920}, {1, 0, 526, 1602}, {1, 1, 526, 1601},
                        {1, 2, 526, 1602}, {1, 3, 526, 1601}, {1, 4, 526, 1602}};
  for (const Case& c : cases) {
    const uint32_t* t = get_embed_audio_distribution_array(c.standard, c.frame);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::accumulate(t, t + c.entries, 0u), c.sum) << c.standard << "/" << c.frame;
    EXPECT_EQ(t[0], 0u);
    for (uint32_t i = 0; i < c.entries; ++i) EXPECT_TRUE(t[i] == 0 || t[i] == 3 || t[i] == 4) << i;
  }
  const uint32_t* t625 = get_embed_audio_distribution_array(0, 0);
  for (uint32_t line : {7u, 8u, 320u, 321u}) EXPECT_EQ(t625[line], 0u) << line;
  const uint32_t* a = get_embed_audio_distribution_array(1, 0);
  const uint32_t* b = get_embed_audio_distribution_array(1, 1);
  for (uint32_t line : {7u, 8u, 9u, 270u, 271u, 272u}) EXPECT_EQ(a[line], 0u) << line;
  for (uint32_t line = 0; line < 526; ++line) {
    if (line == 23 || line == 291) {
      EXPECT_EQ(a[line], 4u);
      EXPECT_EQ(b[line], 3u);
    } else if (line == 287) {
      EXPECT_EQ(a[line], 3u);
      EXPECT_EQ(b[line], 4u);
    } else {
      EXPECT_EQ(a[line], b[line]) << line;
    }
  }
  // The cadence has the frames 0 to 4, and a frame number past it is refused rather than wrapped.
  EXPECT_EQ(get_embed_audio_distribution_array(1, 5), nullptr);
  EXPECT_EQ(get_embed_audio_distribution_array(2, 0), nullptr);
}

// --- Frames: encode, read back, analyze -------------------------------------------

struct Frame {
  // The whole output buffer, including the fill behind the end word, so tests can check what was
  // not written.
  std::vector<uint32_t> words;
  int packets = 0;
};

// Interleaved 16-bit samples with a recognisable value per (sample, channel).
std::vector<uint16_t> Ramp(uint32_t samples, uint32_t channels, uint32_t seed) {
  // The odd multiplier keeps the low 16 bits distinct for the first 65536 indices. The largest
  // input here has 1920 x 8 = 15360 values, so a swapped channel or shifted sample cannot match by
  // chance.
  std::vector<uint16_t> v(size_t(samples) * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i * 2654435761u + seed);
  return v;
}

// The descriptor is passed by reference because it carries the block numbers and channel-status
// positions on to the next frame. Its output pointer is set anew on each call, as it refers to the
// buffer of the frame returned.
Frame Encode(HancEncodeDescriptor& d, const std::vector<uint16_t>& in, uint32_t channels, uint32_t samples,
             uint32_t groups) {
  Frame f;
  // All-ones fill, compared later to show where the encoder stopped writing.
  f.words.assign(65536, 0xFFFFFFFFu);
  d.output = f.words.data();
  f.packets = encode_hanc_frame(&d, in.data(), channels, samples, HANC_FLAG_16BIT, groups);
  return f;
}

HancEncodeDescriptor Descriptor(uint32_t standard) {
  HancEncodeDescriptor d{};
  // Sets the four block numbers to 1, the first valid one; the other fields start at zero.
  std::memset(d.data_block_number, 1, 4);
  d.video_standard = standard;
  return d;
}

HancAnalyzerState FreshState() {
  HancAnalyzerState s{};
  // -1 cannot be a block number from a packet, so it marks a group with no predecessor and lets a
  // stream start anywhere.
  for (int g = 0; g < 4; ++g) s.last_data_block_number[g] = -1;
  return s;
}

TEST(EncodeHancFrame, Frame625LayoutAndSamples) {
  auto d = Descriptor(HANC_STANDARD_625);
  const auto in = Ramp(1920, 8, 7);
  Frame f = Encode(d, in, 8, 1920, HANC_GROUP1 | HANC_GROUP2);
  // One packet per group for each line with audio: 625 lines less the four empty ones, 7, 8, 320
  // and 321.
  EXPECT_EQ(f.packets, 621);
  EXPECT_EQ(f.words[0], HANC_CONTROL_WORD | (9u << 16)) << "lines 7 and 8 carry no audio";
  const auto packets = FindAudioPackets(f.words);
  ASSERT_EQ(packets.size(), 2u * 621);
  // The samples come back in order, line by line, group 1 then group 2.
  size_t s1 = 0, s2 = 0;
  for (const PacketAt& p : packets) {
    const size_t count = p.words / 4;
    EXPECT_TRUE(count == 3 || count == 4) << p.line;
    // Each group keeps its own count of samples read, since the two groups' packets alternate
    // through the frame.
    size_t& s = p.did == 0x2FF ? s1 : s2;
    const uint32_t base = p.did == 0x2FF ? 0 : 4;
    for (size_t k = 0; k < p.words; ++k) {
      const auto sf = ReadSubframe(f.words[p.first + k]);
      // Sample s + k / 4 of eight interleaved channels, with group 2 starting at channel 4. The
      // shift by 4 takes the 16-bit input to 20 bits.
      ASSERT_EQ(sf.sample20, uint32_t(in[(s + k / 4) * 8 + base + k % 4]) << 4) << p.line;
    }
    s += count;
  }
  EXPECT_EQ(s1, 1920u);
  EXPECT_EQ(s2, 1920u);
  const size_t end = packets.back().checksum + 1;
  EXPECT_EQ(f.words[end], HANC_END_WORD);
  EXPECT_EQ(packets.back().line, 6u) << "the frame wraps from line 625 to line 1";
  EXPECT_EQ(f.words[end + 1], 0xFFFFFFFFu) << "nothing written after the end word";

  auto st = FreshState();
  // The length stops right after the end word, so the analyzer must accept a frame with nothing
  // behind it.
  EXPECT_TRUE(hanc_stream_analyzer(f.words.data(), uint32_t(end + 1), &st));
  EXPECT_EQ(st.rp188_seen, 0);
}

// Encoder and analyzer state both live outside the loop: a block number that restarted with a new
// frame would fail from the second frame on.
TEST(EncodeHancFrame, Cadence525KeepsStateAcrossFrames) {
  auto d = Descriptor(HANC_STANDARD_525);
  auto st = FreshState();
  // Five frames make one round of the cadence; the sixth has 1602 samples again and checks the
  // return to its start.
  const uint32_t cadence[] = {1602, 1601, 1602, 1601, 1602, 1602};
  for (uint32_t k = 0; k < 6; ++k) {
    const auto in = Ramp(cadence[k], 4, k);
    Frame f = Encode(d, in, 4, cadence[k], HANC_GROUP1);
    EXPECT_EQ(f.words[0], HANC_CONTROL_WORD | (10u << 16)) << "lines 8 and 9 carry no audio";
    const auto packets = FindAudioPackets(f.words);
    size_t samples = 0;
    for (const auto& p : packets) samples += p.words / 4;
    EXPECT_EQ(samples, cadence[k]);
    // Here the whole buffer is passed, fill included, so the analyzer has to stop at the end word.
    EXPECT_TRUE(hanc_stream_analyzer(f.words.data(), uint32_t(f.words.size()), &st)) << "frame " << k;
  }
}

TEST(EncodeHancFrame, UnsupportedStandardWritesNothing) {
  auto d = Descriptor(2);
  const auto in = Ramp(1920, 4, 0);
  Frame f = Encode(d, in, 4, 1920, HANC_GROUP1);
  // The fill in word 0 shows that not even the first control word was written.
  EXPECT_EQ(f.packets, 0);
  EXPECT_EQ(f.words[0], 0xFFFFFFFFu);
}

// --- Analyzer ---------------------------------------------------------------------

class AnalyzerFaults : public ::testing::Test {
 protected:
  // Builds one good frame and the positions of its packets. The assertion stops the test before
  // the fixed packet indices below could run past the list.
  void SetUp() override {
    auto d = Descriptor(HANC_STANDARD_625);
    const auto in = Ramp(1920, 8, 3);
    frame_ = Encode(d, in, 8, 1920, HANC_GROUP1 | HANC_GROUP2).words;
    packets_ = FindAudioPackets(frame_);
    ASSERT_GT(packets_.size(), 100u);
  }
  // A fresh state for every run keeps the block numbers of one altered stream from affecting the
  // next.
  bool Analyze(const std::vector<uint32_t>& words) {
    auto st = FreshState();
    return hanc_stream_analyzer(words.data(), uint32_t(words.size()), &st);
  }
  std::vector<uint32_t> frame_;
  std::vector<PacketAt> packets_;
};

TEST_F(AnalyzerFaults, EachInjectedFaultIsCaughtByItsOwnCheck) {
  // The unaltered frame must pass first; otherwise the failures below would prove nothing.
  ASSERT_TRUE(Analyze(frame_));
  struct Fault {
    const char* name;
    std::function<void(std::vector<uint32_t>&, const PacketAt&)> inject;
  };
  // Parity and DBN faults get a corrected checksum, so only their own check can see them.
  const Fault faults[] = {
      {"parity",
       [](auto& w, const PacketAt& p) {
         // Flipping both bits keeps the rule that bit 9 is the inverse of bit 8, so the wrong
         // parity over the subframe is what remains to be seen.
         w[p.first + 5] ^= 3u << 28;  // P and its inverse
         hanc_test::FixChecksum(w, p);
       }},
      {"sample bit",
       [](auto& w, const PacketAt& p) {
         // A single flipped payload bit upsets the subframe parity, while the renewed checksum
         // agrees with the altered word.
         w[p.first + 2] ^= 1u << 12;
         hanc_test::FixChecksum(w, p);
       }},
      {"checksum", [](auto& w, const PacketAt& p) { w[p.checksum] ^= 0x001; }},
      {"payload under checksum", [](auto& w, const PacketAt& p) { w[p.first] ^= 1u << 3 | 1u << 4; }},
      {"dbn",
       [](auto& w, const PacketAt& p) {
         // Two further on breaks the sequence: packet 10 is group 1's sixth, so its block 6
         // becomes 8. The parity bits are rebuilt to keep the header well formed.
         const uint32_t dbn = ((w[p.header] >> 10) & 0xFF) + 2;
         w[p.header] = (w[p.header] & ~(0x3FFu << 10)) | (hanc_test::Parity10(dbn) << 10);
         hanc_test::FixChecksum(w, p);
       }},
      {"lost packet", [](auto& w, const PacketAt& p) { w[p.adf] = 0; }},
      {"checksum word missing", [](auto& w, const PacketAt& p) { w[p.checksum] = HANC_ADF_WORD; }},
      {"subframe replaced by flag", [](auto& w, const PacketAt& p) { w[p.first + 1] = HANC_ADF_WORD; }},
  };
  for (const Fault& fault : faults) {
    // Packets alternate between the groups, so index 10 belongs to group 1 and the middle one,
    // 1242 / 2 = 621, to group 2.
    for (size_t at : {size_t(10), packets_.size() / 2}) {
      auto words = frame_;
      fault.inject(words, packets_[at]);
      EXPECT_FALSE(Analyze(words)) << fault.name << " in packet " << at;
    }
  }
}

TEST_F(AnalyzerFaults, CutShortStreamsFailWithoutReadingPastTheirLength) {
  for (size_t cut : {size_t(0), size_t(1), packets_[0].header, packets_[0].first + 1, packets_[5].checksum,
                     packets_.back().checksum / 2, packets_.back().checksum}) {
    // The copy holds just the words kept, so a read past the given length would leave the vector.
    // The last cut drops only the final checksum and the end word.
    std::vector<uint32_t> words(frame_.begin(), frame_.begin() + cut);
    EXPECT_FALSE(Analyze(words)) << cut;
  }
}

// The limit is exclusive: 1600 sample sets fail and 1601 pass, in streams that are otherwise
// alike.
TEST(Analyzer, NeedsMoreThan1600Group1SampleSets) {
  for (uint32_t samples : {1600u, 1601u}) {
    auto d = Descriptor(HANC_STANDARD_625);
    const auto in = Ramp(samples, 4, 0);
    Frame f = Encode(d, in, 4, samples, HANC_GROUP1);
    auto st = FreshState();
    EXPECT_EQ(hanc_stream_analyzer(f.words.data(), uint32_t(f.words.size()), &st), samples > 1600) << samples;
  }
}

TEST(Analyzer, DataBlockNumbersAcrossFramesAndTheWrap) {
  // Block numbers run on from the caller's state; 255 -> 1 is no break.
  auto d = Descriptor(HANC_STANDARD_625);
  // Starting at 200, the 621 packets cross from 255 to 1 within the frame, and the analyzer's 199
  // makes block 200 the expected first one.
  d.data_block_number[0] = 200;
  const auto in = Ramp(1920, 4, 0);
  Frame f = Encode(d, in, 4, 1920, HANC_GROUP1);
  auto st = FreshState();
  st.last_data_block_number[0] = 199;
  EXPECT_TRUE(hanc_stream_analyzer(f.words.data(), uint32_t(f.words.size()), &st));
  // The encoder holds the next number and the analyzer the last one seen, so they differ by one
  // step. After 621 packets the encoder is at 56 and the analyzer at 55.
  EXPECT_EQ(st.last_data_block_number[0],
            int32_t(d.data_block_number[0] == 1 ? 255 : d.data_block_number[0] - 1));
  st.last_data_block_number[0] = 17;  // the next frame does not follow block 17
  Frame g = Encode(d, in, 4, 1920, HANC_GROUP1);
  EXPECT_FALSE(hanc_stream_analyzer(g.words.data(), uint32_t(g.words.size()), &st));
}

TEST(Analyzer, RecordsAnRp188Packet) {
  auto d = Descriptor(HANC_STANDARD_625);
  const auto in = Ramp(1920, 4, 0);
  Frame f = Encode(d, in, 4, 1920, HANC_GROUP1);
  std::vector<uint32_t> rp(20);
  ASSERT_EQ(create_rp188_pkt(13, rp.data(), 12, 1, 0x10203015u, 0x89ABCDEFu, 0, 0), 20);
  // The time code packet is put ahead of the audio frame, which must still be accepted as it was
  // without it.
  std::vector<uint32_t> words(rp);
  words.insert(words.end(), f.words.begin() + 0, f.words.end());
  auto st = FreshState();
  EXPECT_TRUE(hanc_stream_analyzer(words.data(), uint32_t(words.size()), &st));
  EXPECT_EQ(st.rp188_seen, 1);
  EXPECT_EQ(st.rp188_timecode[0], 0x10203015u);
  EXPECT_EQ(st.rp188_timecode[1], 0x89ABCDEFu);
  // A packet cut short inside its user words still ends inside the buffer.
  auto st2 = FreshState();
  // Half of the twenty words: the packet is noted as seen, but the stream fails.
  EXPECT_FALSE(hanc_stream_analyzer(rp.data(), 10, &st2));
  EXPECT_EQ(st2.rp188_seen, 1);
}

TEST(Analyzer, NullArguments) {
  auto st = FreshState();
  // A leftover value from an earlier run: the analyzer must clear it even when there is no stream
  // to read.
  st.rp188_seen = 5;
  EXPECT_FALSE(hanc_stream_analyzer(nullptr, 100, &st));
  EXPECT_EQ(st.rp188_seen, 0);
  const uint32_t w[1] = {HANC_END_WORD};
  // The stream pointer is valid here, so the missing state is what the call has to handle.
  EXPECT_FALSE(hanc_stream_analyzer(w, 1, nullptr));
}

}  // namespace
