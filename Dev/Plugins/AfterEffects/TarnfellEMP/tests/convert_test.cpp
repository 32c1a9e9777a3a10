// The monitor's pixel converters: the channel rules at their edges, each
// frame routine against the python reference, the wide, narrow and plain
// forms alike on random frames (rows packed and padded), the probe's
// stand-in, and the table that picks the card's mode and format.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pixel_convert.h"
#include "selection.h"
#include "testing/scratch.h"

namespace {

using tfemp::Form;

// 16-byte aligned storage with a guard after it.
struct Buffer {
  // Aligning uses up to 15 of the 64 extra bytes, so at least 49 filled bytes follow the n asked
  // for; the longest Take in these tests reads 32 of them.
  explicit Buffer(size_t n, uint8_t fill = 0xA5) : bytes(n + 64, fill) {}
  uint8_t* data() {
    auto p = reinterpret_cast<uintptr_t>(bytes.data());
    // An address 4 past a 16-byte boundary moves on by 12; the outer mask turns the 16 of an
    // already aligned address into 0.
    return bytes.data() + ((16 - (p & 15)) & 15);
  }
  std::vector<uint8_t> Take(size_t n) { return std::vector<uint8_t>(data(), data() + n); }
  std::vector<uint8_t> bytes;
};

// Pixels and row padding are filled in one run, so the padding holds plausible channel values too.
// The fixed seed gives the same frame in every run.
std::vector<uint8_t> Random16(int width, int height, int row_bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(row_bytes) * size_t(height));
  // The bound on i + 1 keeps the two-byte copy inside the vector when its size is odd.
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    // Mostly the host's range, some values past it.
    uint16_t x = (rng() % 8) ? uint16_t(rng() % 32769) : uint16_t(rng());
    std::memcpy(&v[i], &x, 2);
  }
  return v;
}

std::vector<uint8_t> Random8(int row_bytes, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(row_bytes) * size_t(height));
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The two rules part above 32768. 40000 gives 312 - 1 = 311 for 8 bits, held at 255, but 1250 - 1
// = 1249 for 10 bits, which the mask wraps to 225. Subtracting v >> 15 is what brings full scale,
// 32768, to 255 and 1023 instead of 256 and 1024.
TEST(EmpChannels, EdgeValuesFollowTheRules) {
  struct Row {
    uint16_t v;
    uint8_t c8;
    uint32_t c10;
  } rows[] = {{0, 0, 0},         {31, 0, 0},         {32, 0, 1},        {127, 0, 3},
              {128, 1, 4},       {16384, 128, 512},  {32767, 255, 1023}, {32768, 255, 1023},
              {40000, 255, 225}, {65535, 255, 1022}};
  for (const Row& r : rows) {
    EXPECT_EQ(tfemp::Channel16To8(r.v), r.c8) << r.v;
    EXPECT_EQ(tfemp::Channel16To10(r.v), r.c10) << r.v;
  }
  // Alpha never reaches the 10-bit word.
  const uint16_t px[4] = {32768, 32768, 0, 16384};
  // The pixel is alpha 32768, red 32768, green 0, blue 16384. Red gives 1023 << 22 = 0xFFC00000
  // and blue 512 << 2 = 0x800, which add up to the expected word; any trace of alpha would change
  // it.
  for (Form form : {Form::Plain, Form::Narrow, Form::Wide}) {
    uint8_t src[64], dst[16] = {};
    // Each 16-byte step holds the pixel twice, so the source has eight pixels although four are
    // converted, and no form can run out of source.
    for (int i = 0; i < 4; ++i) std::memcpy(src + 16 * i, px, 8), std::memcpy(src + 16 * i + 8, px, 8);
    tfemp::ConvertArgb16ToDpx10(form, dst, src, 4);
    for (int i = 0; i < 4; ++i) {
      uint32_t w;
      std::memcpy(&w, dst + 4 * i, 4);
      EXPECT_EQ(w, 0xFFC00800u) << int(form);
    }
  }
}

// Every form of every routine gives the plain form's bytes; nothing is
// written past the packed frame.
TEST(EmpForms, WideNarrowAndPlainAgreeOnRandomFrames) {
  // Widths 7, 13 and 1 leave pixels over after whole steps, and the pads put later rows off
  // 16-byte boundaries: 1280 pixels of 8 bytes plus 24 make 10264, which is 8 past a multiple of
  // 16.
  struct Shape {
    int width, height, pad;
  } shapes[] = {{720, 8, 0}, {1920, 4, 0}, {1280, 3, 24}, {720, 5, 4}, {7, 3, 0}, {13, 5, 12}, {1, 1, 0}};
  // In order these select the wide, narrow and plain forms through FormFor.
  const int forced[] = {tfemp::kFeatureMmx | tfemp::kFeatureSse | tfemp::kFeatureSse2, tfemp::kFeatureMmx, 0};
  uint32_t seed = 1;
  for (const Shape& s : shapes) {
    const int rb16 = s.width * 8 + s.pad, rb8 = s.width * 4 + s.pad;
    const size_t out = size_t(s.width) * size_t(s.height) * 4;
    auto src16 = Random16(s.width, s.height, rb16, seed++);
    auto src8 = Random8(rb8, s.height, seed++);
    // The references come from the plain form (features 0), so the last round of the loop below
    // sets plain against plain.
    Buffer ref8(out), ref10(out), refswap(out);
    tfemp::ConvertFrame16To8(ref8.data(), src16.data(), s.height, s.width, rb16, 0);
    tfemp::ConvertFrame16To10(ref10.data(), src16.data(), s.height, s.width, rb16, 0);
    tfemp::SwapFrame8(refswap.data(), src8.data(), s.height, s.width, rb8, 0);
    for (int features : forced) {
      SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " pad " << s.pad << " features "
                                        << features);
      Buffer a(out), b(out), c(out);
      tfemp::ConvertFrame16To8(a.data(), src16.data(), s.height, s.width, rb16, features);
      tfemp::ConvertFrame16To10(b.data(), src16.data(), s.height, s.width, rb16, features);
      tfemp::SwapFrame8(c.data(), src8.data(), s.height, s.width, rb8, features);
      // Comparing 32 bytes past the frame catches an overrun made by one form alone, because both
      // buffers start with the same fill.
      EXPECT_EQ(a.Take(out + 32), ref8.Take(out + 32));
      EXPECT_EQ(b.Take(out + 32), ref10.Take(out + 32));
      EXPECT_EQ(c.Take(out + 32), refswap.Take(out + 32));
      // An overrun shared with the reference would pass the comparison above, so the first byte
      // after the 8-bit frame is also held against the fill itself.
      EXPECT_EQ(a.data()[out], 0xA5);
    }
    // The strips alike, at every count up to a few steps and from an
    // unaligned destination.
    for (size_t n = 1; n <= 19 && n <= size_t(s.width); ++n)
      for (Form form : {Form::Narrow, Form::Wide}) {
        // The extra byte makes room for the offset of 1. Take(n * 4 + 8) then covers the byte
        // before the strip, its n * 4 bytes and 7 bytes after it. The pair is reused by all three
        // routines, as each rewrites the same range.
        Buffer p(n * 4 + 1), q(n * 4 + 1);
        tfemp::ConvertArgb16ToArgb8(Form::Plain, p.data() + 1, src16.data(), n);
        tfemp::ConvertArgb16ToArgb8(form, q.data() + 1, src16.data(), n);
        EXPECT_EQ(p.Take(n * 4 + 8), q.Take(n * 4 + 8)) << n;
        tfemp::ConvertArgb16ToDpx10(Form::Plain, p.data() + 1, src16.data(), n);
        tfemp::ConvertArgb16ToDpx10(form, q.data() + 1, src16.data(), n);
        EXPECT_EQ(p.Take(n * 4 + 8), q.Take(n * 4 + 8)) << n;
        // This routine counts bytes, not pixels, hence n * 4.
        tfemp::SwapArgb8Bytes(Form::Plain, p.data() + 1, src8.data(), n * 4);
        tfemp::SwapArgb8Bytes(form, q.data() + 1, src8.data(), n * 4);
        EXPECT_EQ(p.Take(n * 4 + 8), q.Take(n * 4 + 8)) << n;
      }
  }
}

TEST(EmpForms, PaddedRowsGiveThePackedFramesResult) {
  const int w = 720, h = 6;
  auto packed = Random16(w, h, w * 8, 9);
  // The 40 padding bytes of each row hold 0xEE, so a routine that stepped by width instead of row
  // bytes would take them for pixels and differ from the packed result.
  std::vector<uint8_t> padded(size_t(w * 8 + 40) * h, 0xEE);
  for (int r = 0; r < h; ++r) std::memcpy(&padded[size_t(r) * (w * 8 + 40)], &packed[size_t(r) * w * 8], w * 8);
  for (int features : {tfemp::kFeatureSse2 | tfemp::kFeatureMmx, tfemp::kFeatureMmx, 0}) {
    Buffer a(size_t(w) * h * 4), b(size_t(w) * h * 4);
    tfemp::ConvertFrame16To10(a.data(), packed.data(), h, w, w * 8, features);
    tfemp::ConvertFrame16To10(b.data(), padded.data(), h, w, w * 8 + 40, features);
    EXPECT_EQ(a.Take(size_t(w) * h * 4), b.Take(size_t(w) * h * 4));
  }
  // Packed 8-bit rows are not copied at all; padded ones are.
  auto src = Random8(w * 4, h, 3);
  // The 0x11 fill shows whether CopyFrame8 wrote anything when it answers false.
  Buffer dst(size_t(w) * h * 4, 0x11);
  EXPECT_FALSE(tfemp::CopyFrame8(dst.data(), src.data(), h, w, w * 4));
  EXPECT_EQ(dst.data()[0], 0x11);
  auto src2 = Random8(w * 4 + 6, h, 4);  // row bytes rounded down to whole pixels
  EXPECT_TRUE(tfemp::CopyFrame8(dst.data(), src2.data(), h, w, w * 4 + 6));
  // Rows of 2886 bytes are stepped through as 2884, the nearest whole number of pixels below, so
  // row 1 is expected at byte 2884 of the source.
  for (int r = 0; r < h; ++r)
    EXPECT_EQ(0, std::memcmp(dst.data() + size_t(r) * w * 4, src2.data() + size_t(r) * (w * 4 + 4), w * 4)) << r;
}

bool HavePython() { return std::system("python3 -c 'import sys' >/dev/null 2>&1") == 0; }

// Hands the frame to the reference script through two scratch files and reads its result back.
// TFEMP_REFERENCE must be set before the call, since a null pointer cannot be added to a string.
// Each call overwrites the files of the last, so calls must not overlap.
std::vector<uint8_t> Reference(const char* kind, int w, int h, int row_bytes, const std::vector<uint8_t>& in) {
  const std::string a = testing_support::ScratchRoot() + "/emp_in.raw", b = testing_support::ScratchRoot() + "/emp_out.raw";
  // The temporary stream closes at the end of this statement, so the whole frame is on disk before
  // the script starts.
  std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  std::string cmd = std::string("python3 ") + std::getenv("TFEMP_REFERENCE") + " " + kind + " " + std::to_string(w) +
                    " " + std::to_string(h) + " " + std::to_string(row_bytes) + " " + a + " " + b;
  // A failed script gives an empty vector, which no caller can mistake for a frame.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(b, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(EmpReference, FrameRoutinesEqualThePythonReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  if (!std::getenv("TFEMP_REFERENCE")) GTEST_SKIP() << "TFEMP_REFERENCE does not name the reference";
  const int w = 720, h = 4, pad = 16;
  auto src16 = Random16(w, h, w * 8 + pad, 21);
  // Rows of 2880 + 18 = 2898 bytes are no whole number of pixels, so the reference has to agree on
  // the rounding as well.
  auto src8 = Random8(w * 4 + pad + 2, h, 22);
  const size_t out = size_t(w) * h * 4;
  const auto to8 = Reference("to8", w, h, w * 8 + pad, src16), to10 = Reference("to10", w, h, w * 8 + pad, src16),
             swap = Reference("swap", w, h, w * 4 + pad + 2, src8),
             copy = Reference("copy", w, h, w * 4 + pad + 2, src8);
  // Stops at once when the script failed, instead of reporting a mismatch for each form.
  ASSERT_EQ(to8.size(), out);
  for (int features : {tfemp::kFeatureSse2 | tfemp::kFeatureMmx, tfemp::kFeatureMmx, 0}) {
    Buffer a(out), b(out), c(out), d(out);
    tfemp::ConvertFrame16To8(a.data(), src16.data(), h, w, w * 8 + pad, features);
    tfemp::ConvertFrame16To10(b.data(), src16.data(), h, w, w * 8 + pad, features);
    tfemp::SwapFrame8(c.data(), src8.data(), h, w, w * 4 + pad + 2, features);
    // The rows are padded, so true is required here; with false, d would hold only its fill.
    ASSERT_TRUE(tfemp::CopyFrame8(d.data(), src8.data(), h, w, w * 4 + pad + 2));
    EXPECT_EQ(a.Take(out), to8) << features;
    EXPECT_EQ(b.Take(out), to10) << features;
    EXPECT_EQ(c.Take(out), swap) << features;
    EXPECT_EQ(d.Take(out), copy) << features;
  }
}

TEST(EmpProbe, TheSwitchStandsInForTheProcessor) {
  struct Row {
    const char* value;
    Form form;
  } rows[] = {{"sse2", Form::Wide}, {"mmx", Form::Narrow}, {"none", Form::Plain}};
  for (const Row& r : rows) {
    // Each value is set and probed within one process, so the probe has to read the variable on
    // every call for this to pass.
    setenv("TARNFELL_EMP_CPU", r.value, 1);
    EXPECT_EQ(tfemp::FormFor(tfemp::ProbeProcessor()), r.form) << r.value;
  }
  // Without this the last value, "none", would still answer for the processor below.
  unsetenv("TARNFELL_EMP_CPU");
  // This machine (x86-64) has all three.
  int real = tfemp::ProbeProcessor();
  // 0x19 is bits 0, 3 and 4: MMX, SSE and SSE2, which x86-64 includes.
  EXPECT_EQ(real & 0x19, 0x19);
}

// At 1080 lines the rate picks the mode by order of tests: up to 24 gives 5, exactly 25 gives 8,
// 30 and above gives 10, and what is left, such as 24.5 or 29.97, gives 9. A row_bytes of 0 in the
// table stands for packed rows.
TEST(EmpSelection, ModeAndFormatFromTheFrame) {
  struct Row {
    int width, height, depth, order, row_bytes, card_type;
    double rate;
    int mode, format;  // -1: not shown
  } rows[] = {
      {720, 486, 32, 0, 0, 1, 29.97, 1, 6},       // NTSC 8-bit always takes the PC order
      {720, 486, 64, 0, 0, 1, 29.97, 1, 5},
      {720, 576, 32, 0, 0, 1, 25, 0, 0},
      {720, 576, 32, 1, 0, 1, 25, 0, 6},
      {720, 576, 16, 0, 0, 1, 25, -1, -1},        // no other depth
      {1280, 720, 32, 0, 0, 7, 59.94, 2, 0},
      {1280, 720, 32, 0, 0, 1, 59.94, -1, -1},    // a card without high definition
      {1920, 1080, 64, 0, 0, 9, 23.976, 5, 5},
      {1920, 1080, 32, 0, 0, 25, 24, 5, 0},
      {1920, 1080, 32, 0, 0, 32, 24.5, 9, 0},
      {1920, 1080, 32, 0, 0, 30, 25, 8, 0},
      {1920, 1080, 32, 0, 0, 30, 29.97, 9, 0},
      {1920, 1080, 32, 0, 0, 30, 30, 10, 0},
      {1920, 1080, 32, 0, 0, 30, 60, 10, 0},
      {1920, 1080, 16, 0, 0, 30, 30, 10, 0},      // any other depth counts as 8 bits a channel
      {1920, 1080, 32, 0, 0, 33, 30, -1, -1},
      {1920, 1080, 32, 0, 0, 24, 30, -1, -1},
      {1920, 1000, 32, 0, 0, 30, 30, -1, -1},
      {2048, 1080, 32, 0, 0, 30, 25, -1, -1},     // wider than the mode
      {1024, 576, 32, 0, 0, 1, 25, -1, -1},
      {720, 576, 32, 0, 720 * 4 - 4, 1, 25, -1, -1},  // rows shorter than their pixels
      {720, 576, 64, 0, 720 * 4, 1, 25, -1, -1},
      {720, 576, 32, 0, 720 * 4 + 64, 1, 25, 0, 0},
  };
  for (const Row& r : rows) {
    // Follows the rule in Select: 8 bytes a pixel at depth 64 and 4 at any other, so the depth 16
    // frame of 1080 lines passes the row check.
    int bpp = r.depth == 64 ? 8 : 4;
    tfemp::FrameFacts f{r.width, r.height, r.depth, r.order, r.row_bytes ? r.row_bytes : r.width * bpp, true};
    tfemp::Selection s;
    bool shown = tfemp::Select(f, r.card_type, r.rate, &s);
    SCOPED_TRACE(::testing::Message() << r.width << "x" << r.height << " depth " << r.depth << " type "
                                      << r.card_type << " rate " << r.rate);
    EXPECT_EQ(shown, r.mode >= 0);
    // Select writes its result only when it returns true, so there is nothing to compare
    // otherwise.
    if (shown) {
      EXPECT_EQ(s.video_mode, r.mode);
      EXPECT_EQ(s.memory_format, r.format);
    }
  }
  // The same frame with pixels is accepted in the table above; only has_pixels makes it refused.
  tfemp::FrameFacts none{720, 576, 32, 0, 2880, false};
  tfemp::Selection s;
  EXPECT_FALSE(tfemp::Select(none, 1, 25, &s));
}

}  // namespace
