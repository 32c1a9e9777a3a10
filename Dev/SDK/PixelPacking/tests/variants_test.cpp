// Every converter variant against the plain reference, on random data at many
// widths and pointer misalignments: the bytes written must be identical, and
// so must the bytes left alone. The seed is printed so a failure can be replayed
// (PIXPACK_SEED=n).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "pixpack_internal.h"
#include "test_util.h"

using namespace pixpack;
using namespace pixpack_test;

namespace {

// The seed is chosen once per process, on the first call. Each test adds its own offset from 0 to
// 6 and builds its own generator, so a test run alone with the same seed gets the same data as in
// a full run.
uint32_t Seed() {
  static const uint32_t seed = [] {
    const char* env = std::getenv("PIXPACK_SEED");
    // A variable that is set always wins, even when its text does not start with a number: strtoul
    // then gives 0, and 0 is the seed.
    const uint32_t s = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("pixpack variants: seed %u (set PIXPACK_SEED to replay)\n", s);
    return s;
  }();
  return seed;
}

// Many widths sit just below, at and just above multiples of 6, 16 and 32, where a line stops
// filling whole groups or vectors; 1280 also selects a padded pitch in the V210 decoder test.
const size_t kWidths[] = {1,  2,  3,  5,  6,  7,  8,  11, 12, 16, 17, 23,  24,  25,   26,   27,  31,
                          32, 47, 48, 49, 50, 63, 64, 65, 95, 96, 97, 120, 720, 1280, 1920, 2048};
const size_t kMisalign[] = {0, 1, 3, 7};

// Runs one conversion for every variant into equal guard-filled buffers and
// compares them with the reference's.
void CompareVariants(const std::string& what, size_t outBytes,
                     const std::function<void(Isa, uint8_t* dst)>& run) {
  // The 16 spare bytes are part of the span, so a write just past outBytes does not trip a guard;
  // it has to match the reference instead.
  Guarded ref(outBytes + 16);
  run(Isa::Reference, ref.data());
  ASSERT_TRUE(ref.GuardsIntact()) << what;
  for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
    if (!IsaSupported(isa)) continue;
    Guarded out(outBytes + 16);
    run(isa, out.data());
    ASSERT_TRUE(out.GuardsIntact()) << what << " " << IsaName(isa);
    // The whole buffer is compared, so bytes the reference leaves at the guard value must be left
    // by the variant too.
    ASSERT_EQ(out.bytes, ref.bytes) << what << " " << IsaName(isa) << " seed " << Seed();
  }
}

// Source bytes at a misaligned address in an allocation of exactly the needed size.
struct Source {
  // The vector ends at the last needed byte, so a read beyond the line leaves the allocation,
  // where a memory checker can report it.
  Source(std::mt19937& rng, size_t n, size_t misalign) : buf(RandomBytes(rng, n + misalign)), off(misalign) {}
  const uint8_t* data() const { return buf.data() + off; }
  std::vector<uint8_t> buf;
  size_t off;
};

// The comparisons pass over unsupported variants without a word, so this test prints which ones a
// green run did not cover.
TEST(PixpackVariants, SupportedVariantsAreReported) {
  for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512})
    if (!IsaSupported(isa)) std::printf("pixpack variants: %s not supported here; skipped\n", IsaName(isa));
  EXPECT_TRUE(IsaSupported(ActiveIsa()));
}

TEST(PixpackVariants, Decoders8Bit) {
  std::mt19937 rng(Seed());
  for (size_t w : kWidths)
    for (size_t mis : kMisalign)
      for (int order : {0, 1})
        for (unsigned long scale : {0ul, 2ul, 16ul}) {
          // Two pixels share 4 bytes and an odd width rounds up: width 5 needs 3 pairs, 12 bytes.
          const Source src(rng, ((w + 1) / 2) * 4, mis);
          CompareVariants(
              "8-bit w" + std::to_string(w) + " s" + std::to_string(scale), 4 * w + mis,
              [&](Isa isa, uint8_t* d) { Decode8(isa, order, src.data(), d + mis, 4, w, scale); });
        }
}

TEST(PixpackVariants, Decoder10Bit) {
  std::mt19937 rng(Seed() + 1);
  for (size_t w : kWidths)
    for (size_t mis : kMisalign)
      for (unsigned long kind : {1ul, 2ul, 4ul, 5ul, 6ul, 7ul})
        for (unsigned long scale : {0ul, 1ul, 16ul}) {
          const Source src(rng, Strip10LineBytes(w), mis);
          CompareVariants("10-bit w" + std::to_string(w) + " k" + std::to_string(kind), 8 * w + mis,
                          [&](Isa isa, uint8_t* d) { Decode10(isa, src.data(), d + mis, kind, w, scale); });
        }
}

TEST(PixpackVariants, DecoderV210) {
  std::mt19937 rng(Seed() + 2);
  for (size_t w : kWidths)
    for (size_t mis : kMisalign)
      for (unsigned long kind : {1ul, 2ul, 3ul, 4ul, 5ul, 6ul})
        for (unsigned long matrix : {0ul, 1ul}) {
          const Source src(rng, V210LineBytes(w), mis);
          // Only width 1280 gets a wider line, a pitch of 5184 bytes instead of 5120; elsewhere
          // the first two pitches below are equal.
          const size_t wp = w == 1280 ? 1296 : w;
          for (unsigned long pitch : {4 * w, 4 * wp, 4 * w / 2 + 2}) {
            CompareVariants(
                "v210 w" + std::to_string(w) + " k" + std::to_string(kind), 8 * wp + mis,
                [&](Isa isa, uint8_t* d) { DecodeV210(isa, src.data(), d + mis, kind, pitch, w, matrix); });
          }
        }
}

TEST(PixpackVariants, EncoderV210) {
  std::mt19937 rng(Seed() + 3);
  for (size_t w : kWidths)
    for (size_t mis : kMisalign)
      for (unsigned long kind : {4ul, 6ul})
        for (unsigned long flag : {0ul, 1ul}) {
          const Source src(rng, 4 * w, mis);
          CompareVariants("v210 enc w" + std::to_string(w), V210LineBytes(w) + mis,
                          [&](Isa isa, uint8_t* d) { EncodeV210(isa, d + mis, src.data(), kind, w, flag); });
        }
}

// Many full lines per record, so that the fast paths meet values close to a
// rounding boundary (which they must recompute exactly).
TEST(PixpackVariants, EncoderV210DenseLines) {
  std::mt19937 rng(Seed() + 6);
  for (unsigned long w : {720ul, 2048ul})
    for (unsigned long flag : {0ul, 1ul})
      for (int line = 0; line < 48; ++line) {
        // A new random line each time, 192 in all over both widths and flags, aligned because only
        // the values matter here.
        const Source src(rng, 4 * w, 0);
        CompareVariants("v210 enc dense w" + std::to_string(w), V210LineBytes(w),
                        [&](Isa isa, uint8_t* d) { EncodeV210(isa, d, src.data(), 4, w, flag); });
      }
}

TEST(PixpackVariants, Encoders8And10Bit) {
  std::mt19937 rng(Seed() + 4);
  for (size_t w : kWidths)
    for (size_t mis : {size_t{0}, size_t{3}}) {
      const Source src4(rng, 4 * w, mis), src8(rng, 8 * w, mis);
      CompareVariants("8-bit enc", (w + 1) / 2 * 4 + mis,
                      [&](Isa isa, uint8_t* d) { Encode8(isa, d + mis, src4.data(), w); });
      for (int v = 0; v < 4; ++v)
        CompareVariants("10-bit enc", Strip10LineBytes(w) + mis, [&](Isa isa, uint8_t* d) {
          // Variants 0 and 1 read 4 bytes per pixel, 2 and 3 read 8, hence the two sources.
          Encode10(isa, v, d + mis, v < 2 ? src4.data() : src8.data(), w);
        });
    }
}

TEST(PixpackVariants, PlanarConverters) {
  std::mt19937 rng(Seed() + 5);
  for (int w : {1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 720, 1920})
    for (int h : {1, 2, 3, 5, 8})
      for (size_t mis : {size_t{0}, size_t{1}, size_t{5}}) {
        // Both pitches exceed the row. For w = 3 the output row takes 8 bytes of a 12-byte pitch,
        // and the 4 left over must match the reference as well.
        const int pitch = w + 3, dpitch = 2 * (w + 1) + 4;
        const int chromaRows = (h + 1) / 2;
        const Source luma(rng, size_t(pitch) * h, mis);
        // One buffer serves all three converters, so its size adds both chroma layouts: pitch / 2
        // bytes for each halved row, and (w + 1) / 2 for each of the h rows. For w = 3, h = 3 that
        // is 6 + 6 bytes.
        const Source u(rng, size_t(pitch / 2) * chromaRows + size_t(w + 1) / 2 * h, mis);
        const Source v(rng, size_t(pitch / 2) * chromaRows + size_t(w + 1) / 2 * h, mis);
        const size_t out = size_t(dpitch) * h + mis;
        const std::string what = "w" + std::to_string(w) + " h" + std::to_string(h);
        CompareVariants("422 " + what, out, [&](Isa isa, uint8_t* d) {
          Planar422(isa, luma.data(), v.data(), u.data(), d + mis, w, h, dpitch);
        });
        CompareVariants("i420 yuy2 " + what, out, [&](Isa isa, uint8_t* d) {
          I420Yuy2(isa, luma.data(), v.data(), u.data(), d + mis, w, h, pitch, dpitch);
        });
        CompareVariants("i420 uyvy " + what, out, [&](Isa isa, uint8_t* d) {
          I420Uyvy(isa, luma.data(), v.data(), u.data(), d + mis, w, h, pitch, dpitch);
        });
      }
}

}  // namespace
