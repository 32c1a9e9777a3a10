// RP188 timecode packets in the 16-bit and 32-bit forms.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "TarnHancUtils.h"
#include "hanc_test_util.h"

namespace {

// Checks the RP188 packet builder against fixed words and against rules recomputed here, then
// feeds its user words to the decoder to get the timecode back. Card type 7 yields one value per
// 16-bit word; types 13, 17, 18 and 24 yield 32-bit words, with an optional control word in front.
// The decoder is given the user words alone, so callers skip the header themselves.
TEST(Rp188, AllZeroVectorIn16BitForm) {
  uint16_t w[24];
  std::fill(std::begin(w), std::end(w), 0xBEEF);
  // 3 ADF words, 3 header words, 16 user words and the checksum make 23.
  ASSERT_EQ(create_rp188_pkt(7, w, 0, 0, 0, 0, 0, 0), 23);
  const uint16_t head[6] = {0x000, 0x3FF, 0x3FF, 0x260, 0x260, 0x110};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(w[k], head[k]) << k;
  for (int k = 6; k < 22; ++k) EXPECT_EQ(w[k], 0x200) << k;
  // Bits 0-8 of the header sum to 0x60 + 0x60 + 0x110 = 0x1D0, and the 0x200 words add nothing.
  // Bit 8 is set, so bit 9 stays clear.
  EXPECT_EQ(w[22], 0x1D0);
  EXPECT_EQ(w[23], 0xBEEF);
}

TEST(Rp188, AllZeroVectorIn32BitForm) {
  uint32_t w[21];
  std::fill(std::begin(w), std::end(w), 0xDEADBEEFu);
  ASSERT_EQ(create_rp188_pkt(17, w, 9, 1, 0, 0, 0, 0), 20);
  EXPECT_EQ(w[0], 0xC0090000u);
  EXPECT_EQ(w[1], 0xBFFFFC00u);
  // Three header values share a word, lowest first: 0x260, 0x260 << 10 and 0x110 << 20, under the
  // top bits 10.
  EXPECT_EQ(w[2], 0x91098260u);
  for (int k = 3; k < 19; ++k) EXPECT_EQ(w[k], 0x200u) << k;
  EXPECT_EQ(w[19], 0x1D0u);
  EXPECT_EQ(w[20], 0xDEADBEEFu);
  // A fourth argument of 0 leaves out the control word, so the packet is one word shorter and
  // starts at the ADF.
  EXPECT_EQ(create_rp188_pkt(13, w, 9, 0, 0, 0, 0, 0), 19);
  EXPECT_EQ(w[0], 0xBFFFFC00u);
}

TEST(Rp188, CardTypesWithoutAPacketForm) {
  for (uint32_t type : {0u, 6u, 8u, 9u, 12u, 14u, 16u, 25u, 33u}) {
    uint32_t w[4] = {1, 2, 3, 4};
    EXPECT_EQ(create_rp188_pkt(type, w, 1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0), 0) << type;
    EXPECT_EQ(w[0], 1u);
  }
  const uint32_t user[16] = {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0,
                             0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
  EXPECT_EQ(decode_rp188_packet(0, user, 16), 0u);
  // The same words decode to all ones here, so the 0 above comes from the card type and not from
  // the data.
  EXPECT_EQ(decode_rp188_packet(13, user, 16), ~uint64_t(0));
}

// Build, check every word against the rules, and decode, in both forms, for
// timecodes and distributed bits covering every bit position.
TEST(Rp188, RoundTripsInBothForms) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(188);
  std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 0}, {~uint64_t(0), ~uint64_t(0)}, {0x0123456789ABCDEFull, 0xAAAA}, {0x1020301500000000ull, 0x5555}};
  for (int i = 0; i < 20; ++i) cases.emplace_back(rng(), rng());
  for (const auto& [tc, db] : cases) {
    uint16_t w16[23];
    ASSERT_EQ(
        create_rp188_pkt(7, w16, 0, 0, uint32_t(tc), uint32_t(tc >> 32), uint32_t(db), uint32_t(db >> 32)),
        23);
    uint32_t sum = 0;
    for (int k = 3; k < 22; ++k) sum += w16[k] & 0x1FF;
    for (int k = 0; k < 16; ++k) {
      const uint32_t v = w16[6 + k];
      EXPECT_EQ(v, hanc_test::Parity10(v & 0xFF));
      // Nibbles go out lowest first, with a distributed bit in bit 3. For 0x0123456789ABCDEF and
      // 0xAAAA, word 0 has the low byte 0xF0 and word 1 has 0xE8.
      EXPECT_EQ((v >> 4) & 0xF, (tc >> (4 * k)) & 0xF);
      EXPECT_EQ((v >> 3) & 1, (db >> k) & 1);
      EXPECT_EQ(v & 7, 0u);
    }
    sum &= 0x1FF;
    EXPECT_EQ(w16[22], sum | ((((sum >> 8) & 1) ^ 1) << 9));
    EXPECT_EQ(decode_rp188_packet(7, w16 + 6, 16), tc);

    uint32_t w32[20];
    for (uint32_t type : {13u, 18u, 24u}) {
      ASSERT_EQ(create_rp188_pkt(type, w32, 0, 1, uint32_t(tc), uint32_t(tc >> 32), uint32_t(db),
                                 uint32_t(db >> 32)),
                20);
      for (int k = 0; k < 16; ++k) EXPECT_EQ(w32[3 + k], uint32_t(w16[6 + k]));
      EXPECT_EQ(w32[19], uint32_t(w16[22]));
      EXPECT_EQ(decode_rp188_packet(type, w32 + 3, 16), tc);
    }
  }
}

TEST(Rp188, DecodesPackedValuesAndStopsAtTheAskedCount) {
  // Values of nibbles 1..9 packed three, two and one to a word.
  auto v = [](uint32_t nibble) { return hanc_test::Parity10(nibble << 4); };
  // The top two bits tell how many values a word holds: 10 for three, 01 for two, 00 for one.
  const uint32_t words[] = {0x80000000u | v(3) << 20 | v(2) << 10 | v(1), 0x40000000u | v(5) << 10 | v(4),
                            v(6), 0x80000000u | v(9) << 20 | v(8) << 10 | v(7)};
  EXPECT_EQ(decode_rp188_packet(13, words, 9), 0x987654321ull);
  // Four values end inside the second word, so its 5 must be left out.
  EXPECT_EQ(decode_rp188_packet(13, words, 4), 0x4321ull);
  EXPECT_EQ(decode_rp188_packet(13, words, 0), 0u);
  // A control word ends the values.
  const uint32_t cut[] = {v(1), 0xC0008000u, v(2)};
  // Three values were asked for, but top bits 11 mark a control word, and the 2 behind it is not
  // reached.
  EXPECT_EQ(decode_rp188_packet(13, cut, 3), 0x1ull);
}

}  // namespace
