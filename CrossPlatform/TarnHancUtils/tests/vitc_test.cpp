// VITC decoders, fed by a line synthesiser written from SMPTE 12M: 90 bits in
// nine groups of a sync pair (1, 0) and eight data bits, the last group the
// CRC of the 82 bits before it (G(x) = x^8 + 1), 7.5 samples a bit on a
// 720-sample line, with band-limited edges and noise.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "TarnHancUtils.h"

namespace {

// Timecode word fields (SMPTE 12M bit positions) from h:m:s:f.
uint64_t TimecodeWord(uint32_t h, uint32_t m, uint32_t s, uint32_t f, uint64_t user_bits) {
  uint64_t w = user_bits & 0xF0F0F0F0F0F0F0F0ull;  // user groups 1-8
  w |= uint64_t(f % 10) << 0 | uint64_t(f / 10) << 8;
  w |= uint64_t(s % 10) << 16 | uint64_t(s / 10) << 24;
  w |= uint64_t(m % 10) << 32 | uint64_t(m / 10) << 40;
  w |= uint64_t(h % 10) << 48 | uint64_t(h / 10) << 56;
  return w;
}

std::vector<uint8_t> VitcBits(uint64_t tc) {
  std::vector<uint8_t> bits(90);
  for (int g = 0; g < 9; ++g) {
    bits[10 * g] = 1;
    bits[10 * g + 1] = 0;
  }
  for (int d = 0; d < 64; ++d) bits[10 * (d / 8) + 2 + d % 8] = (tc >> d) & 1;
  // CRC: the remainder of the 82 bits (first bit highest) times x^8, divided by x^8 + 1.
  uint8_t reg[8] = {};
  for (int i = 0; i < 82; ++i) {
    const uint8_t feedback = bits[i] ^ reg[7];
    for (int k = 7; k > 0; --k) reg[k] = reg[k - 1];
    reg[0] = feedback;
  }
  for (int k = 0; k < 8; ++k) bits[82 + k] = reg[7 - k];
  return bits;
}

// The whole 90-bit code divides by x^8 + 1: each residue class of bit degrees has even parity.
bool CrcHolds(const std::vector<uint8_t>& bits) {
  uint8_t classes[8] = {};
  for (int i = 0; i < 90; ++i) classes[(89 - i) % 8] ^= bits[i];
  for (uint8_t c : classes) {
    if (c) return false;
  }
  return true;
}

// Fraction (0..1) of pixel i lit by the code starting at `start`, seen through
// a 2.5-pixel box filter (rise time near 200 ns at 13.5 MHz).
std::vector<double> Coverage(const std::vector<uint8_t>& bits, uint32_t start, uint32_t width) {
  constexpr int kSub = 20;
  constexpr double kFilter = 2.5;
  std::vector<double> cov(width);
  for (uint32_t i = 0; i < width; ++i) {
    double lit = 0;
    int n = 0;
    for (int s = 0; s < kSub; ++s) {
      const double t = i + 0.5 - kFilter / 2 + kFilter * (s + 0.5) / kSub;
      const double bit = (t - start) / 7.5;
      lit += (bit >= 0 && bit < 90) ? bits[size_t(bit)] : 0;
      ++n;
    }
    cov[i] = lit / n;
  }
  return cov;
}

// A V210 frame of `lines` 720-pixel lines with the code on line `line`.
std::vector<uint8_t> V210Frame(uint32_t lines, uint32_t line, const std::vector<double>& cov, uint32_t seed,
                               int noise_amplitude = 40) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-noise_amplitude, noise_amplitude);
  std::vector<uint8_t> frame(size_t(lines) * 1920);
  static const int slot_word[6] = {0, 1, 1, 2, 3, 3}, slot_shift[6] = {10, 0, 20, 10, 0, 20};
  for (uint32_t l = 0; l < lines; ++l) {
    for (uint32_t g = 0; g < 120; ++g) {
      uint32_t w[4] = {0x200u | 0x200u << 20, 0x200u << 10, 0x200u | 0x200u << 20, 0x200u << 10};
      for (int k = 0; k < 6; ++k) {
        const double c = l == line ? cov[6 * g + k] : 0.0;
        const int level = std::clamp(int(64 + c * (760 - 64)) + noise(rng), 4, 1019);
        w[slot_word[k]] |= uint32_t(level) << slot_shift[k];
      }
      std::memcpy(&frame[l * 1920 + g * 16], w, 16);
    }
  }
  return frame;
}

// An 8-bit frame; the 1 level is flat (8-bit captures clip it), noise rides on
// the blanking level.
std::vector<uint8_t> EightBitFrame(uint32_t format, uint32_t width, uint32_t lines, uint32_t line,
                                   const std::vector<double>& cov, uint32_t seed) {
  const uint32_t bpp = format == MEM_FMT_ARGB_PC ? 4 : format == MEM_FMT_2VUY ? 2 : 3;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-10, 10);
  std::vector<uint8_t> frame(size_t(width) * bpp * lines);
  for (uint32_t l = 0; l < lines; ++l) {
    for (uint32_t x = 0; x < width; ++x) {
      const double c = l == line ? cov[x] : 0.0;
      int level = int(16 + c * (192 - 16) + 0.5);
      if (c == 0.0) level += noise(rng);
      uint8_t* p = &frame[(size_t(l) * width + x) * bpp];
      if (format == MEM_FMT_2VUY) {
        p[0] = 128;
        p[1] = uint8_t(level);
      } else {
        std::memset(p, level, bpp);
        if (bpp == 4) p[3] = 255;
      }
    }
  }
  return frame;
}

TEST(VitcSynth, CodeHasSyncPairsAndAValidCrc) {
  const auto bits = VitcBits(TimecodeWord(10, 20, 30, 15, 0));
  EXPECT_TRUE(CrcHolds(bits));
  auto bad = bits;
  bad[40] ^= 1;
  EXPECT_FALSE(CrcHolds(bad));
}

struct VitcCase {
  uint32_t start;  // first pixel of the code
  uint64_t timecode;
};

std::vector<VitcCase> Cases() {
  std::vector<VitcCase> cases = {{20, TimecodeWord(10, 20, 30, 15, 0)},
                                 {33, TimecodeWord(23, 59, 59, 29, 0xF0F0F0F0F0F0F0F0ull)},
                                 {8, TimecodeWord(0, 0, 0, 0, 0)},
                                 {41, TimecodeWord(1, 2, 3, 4, 0x50A0305090E0C010ull)}};
  std::mt19937_64 rng(12);
  for (int i = 0; i < 6; ++i) cases.push_back({uint32_t(10 + rng() % 30), rng()});
  return cases;
}

TEST(Vitc, TenBitV210DecodesWithNoise) {
  uint32_t seed = 1;
  for (const VitcCase& c : Cases()) {
    const auto cov = Coverage(VitcBits(c.timecode), c.start, 720);
    const auto frame = V210Frame(4, 2, cov, seed++);
    uint64_t got = 0;
    ASSERT_TRUE(tarn_vitc_decoder_10bit_v210(frame.data(), uint32_t(frame.size()), 2, &got)) << c.start;
    EXPECT_EQ(got, c.timecode) << std::hex << c.timecode << " start " << std::dec << c.start;
  }
}

TEST(Vitc, EightBitFormatsDecodeWithNoise) {
  uint32_t seed = 100;
  for (uint32_t format : {uint32_t(MEM_FMT_ARGB_PC), uint32_t(MEM_FMT_2VUY), uint32_t(MEM_FMT_BGR)}) {
    for (const VitcCase& c : Cases()) {
      const auto cov = Coverage(VitcBits(c.timecode), c.start, 720);
      const auto frame = EightBitFrame(format, 720, 3, 1, cov, seed++);
      uint64_t got = 0;
      ASSERT_TRUE(tarn_vitc_decoder_8bit_fmt(frame.data(), uint32_t(frame.size()), 720, format, 1, &got))
          << format << " start " << c.start;
      EXPECT_EQ(got, c.timecode) << format << std::hex << " " << c.timecode << std::dec << " start "
                                 << c.start;
    }
  }
}

TEST(Vitc, TimecodeFieldsOf10_20_30_15) {
  const uint64_t tc = TimecodeWord(10, 20, 30, 15, 0);
  const auto frame = V210Frame(1, 0, Coverage(VitcBits(tc), 25, 720), 7);
  uint64_t w = 0;
  ASSERT_TRUE(tarn_vitc_decoder_10bit_v210(frame.data(), uint32_t(frame.size()), 0, &w));
  EXPECT_EQ(w & 0xF, 5u);
  EXPECT_EQ((w >> 8) & 0x3, 1u);
  EXPECT_EQ((w >> 16) & 0xF, 0u);
  EXPECT_EQ((w >> 24) & 0x7, 3u);
  EXPECT_EQ((w >> 32) & 0xF, 0u);
  EXPECT_EQ((w >> 40) & 0x7, 2u);
  EXPECT_EQ((w >> 48) & 0xF, 0u);
  EXPECT_EQ((w >> 56) & 0x3, 1u);
}

TEST(Vitc, NoCodeLeavesTheWordUntouched) {
  const std::vector<double> dark(720, 0.0);
  const uint64_t untouched = 0x1234;
  uint64_t w = untouched;
  // A flat line in V210.
  const auto flat = V210Frame(2, 1, dark, 1, 0);
  EXPECT_FALSE(tarn_vitc_decoder_10bit_v210(flat.data(), uint32_t(flat.size()), 1, &w));
  // The code starting so late that it runs off the line.
  const auto late = V210Frame(1, 0, Coverage(VitcBits(~uint64_t(0)), 680, 720), 3);
  EXPECT_FALSE(tarn_vitc_decoder_10bit_v210(late.data(), uint32_t(late.size()), 0, &w));
  // A line outside the buffer.
  const auto frame = V210Frame(2, 0, Coverage(VitcBits(0), 20, 720), 3);
  EXPECT_FALSE(tarn_vitc_decoder_10bit_v210(frame.data(), uint32_t(frame.size()), 2, &w));
  EXPECT_FALSE(tarn_vitc_decoder_10bit_v210(frame.data(), uint32_t(frame.size()) - 1, 1, &w));
  EXPECT_TRUE(tarn_vitc_decoder_10bit_v210(frame.data(), uint32_t(frame.size()), 0, nullptr));
  EXPECT_EQ(w, untouched);

  const auto black = EightBitFrame(MEM_FMT_BGR, 720, 1, 0, dark, 5);
  EXPECT_FALSE(tarn_vitc_decoder_8bit_fmt(black.data(), uint32_t(black.size()), 720, MEM_FMT_BGR, 0, &w));
  const auto code = EightBitFrame(MEM_FMT_2VUY, 720, 1, 0, Coverage(VitcBits(7), 20, 720), 5);
  for (uint32_t format : {uint32_t(MEM_FMT_ARGB), uint32_t(MEM_FMT_V210), uint32_t(MEM_FMT_VUYA), 99u}) {
    EXPECT_FALSE(tarn_vitc_decoder_8bit_fmt(code.data(), uint32_t(code.size()), 360, format, 0, &w))
        << format;
  }
  EXPECT_FALSE(tarn_vitc_decoder_8bit_fmt(code.data(), uint32_t(code.size()), 720, MEM_FMT_2VUY, 1, &w));
  EXPECT_EQ(w, untouched);
}

// Once, a bright line without two equal neighbours sent the 8-bit decoder on
// past the line end; it must stop there and fail. The buffer is exactly one
// line, so a sanitizer build catches any read beyond it.
TEST(Vitc, EightBitScanStopsAtTheLineEnd) {
  struct Case {
    const char* name;
    std::vector<uint8_t> line;  // 2VUY pixels' luma
  };
  std::vector<uint8_t> rising(720), alternating(720), edge_at_end(720, 16);
  for (uint32_t x = 0; x < 720; ++x) {
    rising[x] = uint8_t(100 + x % 150);
    alternating[x] = uint8_t(x % 2 ? 200 : 150);
  }
  edge_at_end[719] = 200;
  const Case cases[] = {{"rising", rising}, {"alternating", alternating}, {"edge at end", edge_at_end}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(720 * 2);
    for (uint32_t x = 0; x < 720; ++x) {
      buf[2 * x] = 128;
      buf[2 * x + 1] = c.line[x];
    }
    uint64_t w = 0x55;
    EXPECT_FALSE(tarn_vitc_decoder_8bit_fmt(buf.data(), uint32_t(buf.size()), 720, MEM_FMT_2VUY, 0, &w))
        << c.name;
    EXPECT_EQ(w, 0x55u);
  }
}

}  // namespace
