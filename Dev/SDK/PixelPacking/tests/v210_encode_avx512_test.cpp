// The V210 encoder's fast variants on lines made of the colours whose samples
// fall at or next to a rounding boundary: the values the reference cuts from
// double sums within 2^-11 of an integer, exact ties included. A fast path that
// trusts an approximate sum there, or recomputes the wrong lanes, gives other
// bytes than the reference on these lines (random lines meet such values only
// now and then).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pixpack_internal.h"
#include "test_util.h"

using namespace pixpack;
using namespace pixpack_test;

namespace {

struct Rgb8 {
  uint8_t r, g, b;
};

// Colours whose luma (term 0), Cb (1) or Cr (2) sum lies within 2^-11 of an
// integer, by record; ties are the sums within 1e-9 (exact in real numbers).
struct NearColours {
  std::array<std::vector<Rgb8>, 3> near, ties;
};

const NearColours& Colours(int record) {
  static const std::array<NearColours, 4> all = [] {
    std::array<NearColours, 4> out;
    const Tables& t = GetTables();
    for (int rec = 0; rec < 4; ++rec) {
      const double(*prod)[256] = t.v210Products[rec];
      const double offsets[3] = {kV210Matrices[rec].yOffset, 512.0, 512.0};
      for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
          for (int b = 0; b < 256; ++b)
            for (int term = 0; term < 3; ++term) {
              const int f = 3 * term;
              // The reference's own operations, in its order.
              const double x = ((prod[f][r] + prod[f + 1][g]) + prod[f + 2][b]) * 4.0 + offsets[term] + 0.5;
              const double d = std::fabs(x - std::nearbyint(x));
              const Rgb8 c{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
              if (d < 1e-9)
                out[rec].ties[term].push_back(c);
              else if (d < 0x1p-11 && out[rec].near[term].size() < 4096 && (r * 7 + g * 3 + b) % 5 == 0)
                out[rec].near[term].push_back(c);
            }
    }
    return out;
  }();
  return all[record];
}

// A line of the given source kind: every odd pixel a luma colour, and every
// other site's pixel and its neighbour (pixels 4t and 4t + 2) the same chroma
// colour, so that the site's filtered value is that colour.
std::vector<uint8_t> NearLine(const NearColours& c, unsigned long kind, size_t width, std::mt19937& rng) {
  auto pick = [&](int term) {
    const bool tie = !c.ties[term].empty() && rng() % 2 == 0;
    const std::vector<Rgb8>& v = tie ? c.ties[term] : c.near[term];
    return v[rng() % v.size()];
  };
  std::vector<Rgb8> px(width);
  for (size_t i = 0; i < width; i += 4) {
    const Rgb8 site = pick(1 + static_cast<int>(rng() % 2));
    for (size_t k = i; k < std::min(width, i + 4); ++k) px[k] = k % 2 ? pick(0) : site;
  }
  std::vector<uint8_t> out(4 * width);
  for (size_t i = 0; i < width; ++i) {
    const uint8_t a = static_cast<uint8_t>(rng());
    const uint8_t bytes4[4] = {px[i].b, px[i].g, px[i].r, a}, bytes6[4] = {a, px[i].r, px[i].g, px[i].b};
    std::memcpy(&out[4 * i], kind == 4 ? bytes4 : bytes6, 4);
  }
  return out;
}

TEST(V210EncodeBoundaries, ColourSetsReachTheBoundaries) {
  // Every record has colours next to a boundary for each sample, and the
  // high-definition records (five-digit coefficients) exact ties as well.
  for (int rec = 0; rec < 4; ++rec)
    for (int term = 0; term < 3; ++term) {
      EXPECT_GE(Colours(rec).near[term].size(), 1000u) << rec << " " << term;
      if (rec >= kRecHdStudio) {
        EXPECT_GE(Colours(rec).ties[term].size(), 100u) << rec << " " << term;
      }
    }
}

TEST(V210EncodeBoundaries, VariantsMatchReferenceOnBoundaryColours) {
  std::mt19937 rng(20240611);
  struct Case {
    unsigned long width, flag;
    int record;
  };
  const Case cases[] = {{720, 0, kRecSdStudio},  {718, 1, kRecSdVideo},  {97, 0, kRecSdStudio},
                        {1920, 0, kRecHdStudio}, {2048, 1, kRecHdVideo}, {1282, 0, kRecHdStudio},
                        {1921, 1, kRecHdVideo}};
  for (const Case& c : cases)
    for (unsigned long kind : {4ul, 6ul})
      for (int line = 0; line < 8; ++line) {
        const std::vector<uint8_t> src = NearLine(Colours(c.record), kind, c.width, rng);
        const size_t bytes = V210LineBytes(c.width);
        Guarded ref(bytes);
        EncodeV210(Isa::Reference, ref.data(), src.data(), kind, c.width, c.flag);
        for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
          if (!IsaSupported(isa)) continue;
          Guarded out(bytes);
          EncodeV210(isa, out.data(), src.data(), kind, c.width, c.flag);
          ASSERT_TRUE(out.GuardsIntact()) << IsaName(isa);
          ASSERT_EQ(out.bytes, ref.bytes) << IsaName(isa) << " width " << c.width << " flag " << c.flag
                                          << " kind " << kind << " line " << line;
        }
      }
}

}  // namespace
