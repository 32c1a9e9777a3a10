// The 8-bit decoders' AVX-512 path against the reference where the shared
// variant test does not look: odd widths (and half and quarter widths) that end
// inside its widest steps, and every (Y, Cb, Cr) value it can meet.
#include "decode8_avx512.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pixpack_internal.h"
#include "test_util.h"

using namespace pixpack;
using namespace pixpack_test;

namespace {

// Runs the reference and the AVX-512 variant into guarded buffers; true when
// they wrote the same bytes and nothing outside the line.
void ExpectSameAsReference(const std::vector<uint8_t>& src, size_t width, int order, unsigned long scale,
                           const std::string& what) {
  Guarded ref(4 * width), out(4 * width);
  Decode8(Isa::Reference, order, src.data(), ref.data(), 4, width, scale);
  Decode8(Isa::Avx512, order, src.data(), out.data(), 4, width, scale);
  ASSERT_TRUE(ref.GuardsIntact()) << what;
  ASSERT_TRUE(out.GuardsIntact()) << what;
  ASSERT_EQ(out.bytes, ref.bytes) << what;
}

TEST(PixpackDecode8Avx512, WidthsEndingInsideTheWidestSteps) {
  if (!IsaSupported(Isa::Avx512)) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937 rng(8);
  // around one and two steps of three (192 pixels each), and odd card widths
  for (size_t w : {63ul, 64ul, 65ul, 190ul, 191ul, 193ul, 255ul, 383ul, 385ul, 719ul, 721ul, 1919ul, 2047ul})
    for (int order : {0, 1})
      for (unsigned long scale : {0ul, 2ul, 16ul}) {
        // exactly the bytes the line reads, so that reading further would fault under ASan
        const std::vector<uint8_t> src = RandomBytes(rng, (w + 1) / 2 * 4);
        ExpectSameAsReference(
            src, w, order, scale,
            "w" + std::to_string(w) + " order " + std::to_string(order) + " s" + std::to_string(scale));
      }
}

TEST(PixpackDecode8Avx512, EveryLumaAndChromaValue) {
  // The path's own tables reproduce the decode set (otherwise it would quietly
  // hand every line to the slower lane form).
  EXPECT_TRUE(Decode8Avx512TablesExact());
  if (!IsaSupported(Isa::Avx512)) GTEST_SKIP() << "no AVX-512 here";
  // One line per Cb: for each Cr, 256 pairs carrying every Y as the first
  // pixel's luma (which takes the site's chroma unaveraged) and, reversed, as
  // the second's.
  const size_t pairs = 256 * 256, width = 2 * pairs;
  std::vector<uint8_t> src(4 * pairs), ref(4 * width), out(4 * width);
  for (int cb = 0; cb < 256; ++cb) {
    for (size_t i = 0; i < pairs; ++i) {
      uint8_t* g = &src[4 * i];
      g[0] = static_cast<uint8_t>(cb);
      g[1] = static_cast<uint8_t>(i);
      g[2] = static_cast<uint8_t>(i >> 8);
      g[3] = static_cast<uint8_t>(255 - (i & 0xFF));
    }
    Decode8(Isa::Reference, 0, src.data(), ref.data(), 4, width, 2);
    Decode8(Isa::Avx512, 0, src.data(), out.data(), 4, width, 2);
    ASSERT_EQ(out, ref) << "cb " << cb;
  }
}

}  // namespace
