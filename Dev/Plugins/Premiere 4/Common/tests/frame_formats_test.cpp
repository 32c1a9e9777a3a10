// Frame sizes of the memory formats and the unpacking of card frames for the
// display window, the 4:2:2 paths against FFmpeg converting the same frames.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FrameFormats.h"
#include "testing/scratch.h"

#ifdef PPRO_HAVE_FFMPEG
extern "C" {
#include <libswscale/swscale.h>
}
#endif

namespace {

TEST(PremiereFrameFormats, FrameBytesByFormat) {
  struct Case {
    int format, pixels, lines;
    uint32_t bytes;
  };
  const Case cases[] = {
      {0, 1920, 1080, 8294400},
      {4, 720, 486, 1399680},
      {5, 2, 3, 24},
      {6, 1920, 1080, 8294400},
      {7, 1, 1, 4},
      {1, 1920, 1080, 5184000},
      {2, 720, 576, 829440},
      {8, 1920, 1080, 4147200},
      {3, 1280, 720, 2488320},
      {9, 1280, 720, 2488320},
      {3, 1920, 1080, 5529600},
      {3, 720, 486, 933120},
      {3, 2048, 1556, 8564224},
      {3, 1, 1, 128},
      {10, 1920, 1080, 0},
      {32, 16, 16, 0},
      {-1, 16, 16, 0},
      {6, 0, 1080, 0},
      {6, 1920, -1, 0},
      {6, 65536, 65536, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frameBytes(c.format, c.pixels, c.lines), c.bytes)
        << c.format << " " << c.pixels << "x" << c.lines;
}

TEST(PremiereFrameFormats, V210LinesHoldWhole48PixelGroups) {
  const std::pair<int, uint32_t> widths[] = {
      {720, 1920}, {1280, 3456}, {1920, 5120}, {2048, 5504}, {48, 128}};
  for (const auto& [width, bytes] : widths) {
    EXPECT_EQ(v210LineBytes(1, width), bytes) << width;
    EXPECT_EQ(v210LineBytes(1080, width), 1080 * bytes) << width;
  }
  EXPECT_EQ(v210LineBytes(0, 1920), 0u);
}

std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& frame, int width, int x, int y) {
  const uint8_t* p = frame.data() + (size_t(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(PremiereUnpackStrip, TenBitRgbWordsBothByteOrdersRowsBottomUp) {
  const int width = 3, lines = 2;
  // Components R, G, B in bits 31-22, 21-12, 11-2.
  auto word = [](int r, int g, int b) { return uint32_t(r) << 22 | uint32_t(g) << 12 | uint32_t(b) << 2; };
  const uint32_t words[lines][width] = {{word(1023, 0, 512), word(4, 8, 12), word(0x3FC, 0x155, 0x2AA)},
                                        {word(0, 1023, 0), word(0, 0, 1023), word(1023, 1023, 1023)}};
  for (int format : {5, 7}) {
    SCOPED_TRACE(format);
    std::vector<uint8_t> source(width * lines * 4);
    for (int y = 0; y < lines; ++y)
      for (int x = 0; x < width; ++x) {
        uint32_t w = words[y][x];
        if (format == 7) w = __builtin_bswap32(w);
        memcpy(source.data() + (y * width + x) * 4, &w, 4);
      }
    std::vector<uint8_t> target(source.size(), 0xEE);
    ASSERT_TRUE(unpackStrip({source.data(), target.data(), format, 6, width, lines, false, false}));
    // Source line 0 is the target's last row; B, G, R, 0 from the top 8 bits.
    EXPECT_EQ(pixelAt(target, width, 0, 1), (std::vector<uint8_t>{128, 0, 255, 0}));
    EXPECT_EQ(pixelAt(target, width, 1, 1), (std::vector<uint8_t>{3, 2, 1, 0}));
    EXPECT_EQ(pixelAt(target, width, 2, 1), (std::vector<uint8_t>{0xAA, 0x55, 0xFF, 0}));
    EXPECT_EQ(pixelAt(target, width, 0, 0), (std::vector<uint8_t>{0, 255, 0, 0}));
    EXPECT_EQ(pixelAt(target, width, 2, 0), (std::vector<uint8_t>{255, 255, 255, 0}));
  }
}

TEST(PremiereUnpackStrip, AStepTakesTheMiddlePixelOfEachCell) {
  // Random frames of every sampled kind: the stepped picture is the whole
  // picture's pixel in the middle of each step x step cell, rows keeping the
  // whole picture's order.
  const int width = 96, lines = 10;
  std::mt19937 random(7);
  struct Case {
    int format;
    bool flip;
    int step;
  };
  for (const Case& c : {Case{3, false, 3}, Case{3, false, 2}, Case{8, false, 3}, Case{5, false, 4},
                        Case{7, false, 3}, Case{6, false, 3}, Case{6, true, 3}}) {
    SCOPED_TRACE(std::to_string(c.format) + (c.flip ? " flipped" : "") + " step " + std::to_string(c.step));
    std::vector<uint8_t> source(frameBytes(c.format, width, lines));
    for (auto& b : source) b = uint8_t(random());
    std::vector<uint32_t> whole(size_t(width) * lines), stepped(whole.size(), 0xDEADBEEF);
    ASSERT_TRUE(unpackStrip({source.data(), whole.data(), c.format, 6, width, lines, c.flip, false}));
    ASSERT_TRUE(unpackStrip({source.data(), stepped.data(), c.format, 6, width, lines, c.flip, false, c.step}));
    const int w = width / c.step, l = lines / c.step, half = c.step / 2;
    // Whole rows are bottom-up for converted and flipped sources; the cell
    // of stepped row r lies at whole row (l - 1 - r) counted the same way.
    const bool keepOrder = !c.flip && (c.format == 6);
    for (int r = 0; r < l; ++r)
      for (int x = 0; x < w; ++x) {
        const int wholeRow = keepOrder ? r * c.step + half : lines - 1 - ((l - 1 - r) * c.step + half);
        ASSERT_EQ(stepped[size_t(r * w + x)], whole[size_t(wholeRow * width + x * c.step + half)])
            << "row " << r << " pixel " << x;
      }
    EXPECT_EQ(stepped[size_t(w * l)], 0xDEADBEEFu);  // nothing past the stepped picture
  }
  // A format that is copied line by line in its own layout ignores a step.
  EXPECT_FALSE(unpacksSampled(2));
  EXPECT_TRUE(unpacksSampled(3));
}

TEST(PremiereUnpackStrip, CopiesAndFlips) {
  const int width = 4, lines = 3;
  std::vector<uint8_t> source(width * lines * 4);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i);
  const size_t row = width * 4;
  struct Case {
    int sourceFormat, targetFormat;
    bool flip, reversed;
  };
  // A source without a converter is copied as it is unless flipped; a V210
  // target is always a plain copy, of no more than the source holds.
  for (const Case& c : {Case{6, 6, false, false}, Case{0, 0, false, false}, Case{6, 6, true, true},
                        Case{0, 6, true, true}, Case{8, 3, true, false}}) {
    SCOPED_TRACE(std::to_string(c.sourceFormat) + "->" + std::to_string(c.targetFormat));
    const size_t bytes = c.targetFormat == 3 ? frameBytes(3, width, lines) : source.size();
    std::vector<uint8_t> big(std::max(bytes, source.size()));
    memcpy(big.data(), source.data(), source.size());
    std::vector<uint8_t> target(big.size(), 0);
    ASSERT_TRUE(unpackStrip(
        {big.data(), target.data(), c.sourceFormat, c.targetFormat, width, lines, c.flip, false}));
    if (c.reversed) {
      for (int y = 0; y < lines; ++y)
        EXPECT_EQ(memcmp(target.data() + y * row, source.data() + (lines - 1 - y) * row, row), 0) << y;
    } else {
      const size_t copied = std::min<size_t>(bytes, frameBytes(c.sourceFormat, width, lines));
      EXPECT_EQ(memcmp(target.data(), big.data(), copied), 0);
      EXPECT_EQ(std::count(target.begin() + long(copied), target.end(), 0), long(target.size() - copied));
    }
  }
  // Nothing to read or write: refused, nothing written.
  std::vector<uint8_t> target(source.size(), 0x5A);
  EXPECT_FALSE(unpackStrip({nullptr, target.data(), 3, 6, width, lines, false, false}));
  EXPECT_FALSE(unpackStrip({source.data(), nullptr, 3, 6, width, lines, false, false}));
  EXPECT_FALSE(unpackStrip({source.data(), target.data(), 3, 6, 0, lines, false, false}));
  EXPECT_FALSE(unpackStrip({source.data(), target.data(), 10, 12, width, lines, false, false}));
  EXPECT_EQ(target, std::vector<uint8_t>(source.size(), 0x5A));
}

TEST(PremierePreviewUnpack, ACopiedSourceIsReadOnlyAsFarAsItsOwnBytes) {
  // Formats without a converter are copied as they are; a 2-byte (or V210)
  // frame holds fewer bytes than a 32-bit bitmap of its size. The source is
  // sized exactly for its rows, on the heap, so that a read past its last
  // row shows under the address sanitizer.
  const int width = 48, lines = 3;
  for (int format : {1, 2, 9}) {
    SCOPED_TRACE(format);
    const size_t bytes = frameBytes(format, width, lines);
    std::vector<uint8_t> source(bytes);
    for (size_t i = 0; i < bytes; ++i) source[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> target(size_t(width) * lines * 4, 0x5A);
    ASSERT_TRUE(unpackStrip({source.data(), target.data(), format, 6, width, lines, false, false}));
    const size_t copied = std::min(bytes, target.size());
    EXPECT_EQ(memcmp(target.data(), source.data(), copied), 0);
    for (size_t i = copied; i < target.size(); ++i) ASSERT_EQ(target[i], 0x5A) << i;
  }
}

// A DPX file of one 10-bit RGB element (packing 1: each word R, G, B in
// bits 31-22, 21-12, 11-2), big-endian ("SDPX", memory format 7) or
// little-endian ("XPDS", format 5), as the card formats store it.
std::vector<uint8_t> dpxFile(const std::vector<uint32_t>& words, int width, int lines, bool bigEndian) {
  std::vector<uint8_t> file(2048 + words.size() * 4, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    file[at] = uint8_t(bigEndian ? v >> 8 : v);
    file[at + 1] = uint8_t(bigEndian ? v : v >> 8);
  };
  put32(0, 0x53445058);  // "SDPX" in the file's byte order
  put32(4, 2048);        // image data offset
  memcpy(&file[8], "V1.0", 4);
  put32(16, uint32_t(file.size()));
  put32(24, 1664);  // generic header
  put32(28, 384);   // industry header
  put16(770, 1);    // one image element
  put32(772, uint32_t(width));
  put32(776, uint32_t(lines));
  file[800] = 50;  // RGB
  file[801] = 2;
  file[802] = 2;
  file[803] = 10;
  put16(804, 1);  // packed into the high bits of each word
  put32(808, 2048);
  for (size_t i = 0; i < words.size(); ++i) put32(2048 + 4 * i, words[i]);
  return file;
}

// The 10-bit RGB formats against FFmpeg's DPX decoder reading the same words
// as a file of that byte order: within 2 (FFmpeg rounds the 10 bits to 8 where
// the unpacker takes the top 8), the source's first line the target's last row.
TEST(PremiereUnpackStrip, TenBitRgbAgreesWithFfmpegsDpxDecoder) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<uint32_t> component(0, 1023);
  const std::string folder = testing_support::ScratchRoot() + "/UnpackDpx";
  std::filesystem::create_directories(folder);
  struct Case {
    int format, width, lines;
  } cases[] = {{7, 720, 6}, {5, 720, 6}, {7, 4096, 3}, {5, 4096, 3}, {7, 1001, 5}, {5, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.width) + " x " +
                 std::to_string(c.lines));
    std::vector<uint32_t> words(size_t(c.width) * size_t(c.lines));
    for (uint32_t& w : words) w = component(rng) << 22 | component(rng) << 12 | component(rng) << 2;
    const std::vector<uint8_t> file = dpxFile(words, c.width, c.lines, c.format == 7);
    const std::string dpx = folder + "/strip.dpx", bgra = folder + "/strip.bgra";
    {
      std::ofstream out(dpx, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    const std::string decode =
        "ffmpeg -v error -y -i '" + dpx +
        "' -sws_flags accurate_rnd+bitexact -sws_dither none -f rawvideo -pix_fmt bgra '" + bgra + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
    std::ifstream in(bgra, std::ios::binary);
    const std::vector<uint8_t> theirs{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(theirs.size(), words.size() * 4);
    std::vector<uint8_t> ours(words.size() * 4, 0xEE);
    ASSERT_TRUE(unpackStrip({file.data() + 2048, ours.data(), c.format, 6, c.width, c.lines, false, false}));
    int worst = 0;
    for (int line = 0; line < c.lines; ++line)
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* a = ours.data() + (size_t(c.lines - 1 - line) * size_t(c.width) + size_t(x)) * 4;
        const uint8_t* b = theirs.data() + (size_t(line) * size_t(c.width) + size_t(x)) * 4;
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
        ASSERT_EQ(a[3], 0) << "x " << x << ", line " << line;
      }
    EXPECT_LE(worst, 2);
  }
}

#ifdef PPRO_HAVE_FFMPEG

// A picture made for 4:2:2: blocks of 16 pixels share one colour, so chroma
// sites agree whichever way a converter places them.
struct Picture422 {
  int width, lines;
  std::vector<uint16_t> y, cb, cr;  // 10-bit planes, chroma at half width
};

Picture422 blockPicture(std::mt19937& rng, int width, int lines) {
  Picture422 p{width, lines, {}, {}, {}};
  p.y.resize(size_t(width) * lines);
  p.cb.resize(size_t(width / 2) * lines);
  p.cr.resize(p.cb.size());
  std::uniform_int_distribution<int> luma(160, 840), chroma(320, 704);
  for (int line = 0; line < lines; ++line)
    for (int x = 0; x < width; x += 16) {
      const int y = luma(rng), cb = chroma(rng), cr = chroma(rng);
      for (int i = x; i < std::min(x + 16, width); ++i) p.y[size_t(line) * width + i] = uint16_t(y);
      for (int i = x / 2; i < std::min(x + 16, width) / 2; ++i) {
        p.cb[size_t(line) * (width / 2) + i] = uint16_t(cb);
        p.cr[size_t(line) * (width / 2) + i] = uint16_t(cr);
      }
    }
  return p;
}

// V210: per 6 pixels four words, Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y.
std::vector<uint8_t> packV210(const Picture422& p) {
  const uint32_t lineBytes = v210LineBytes(1, p.width);
  std::vector<uint8_t> frame(size_t(lineBytes) * p.lines, 0);
  for (int line = 0; line < p.lines; ++line) {
    auto* out = reinterpret_cast<uint32_t*>(frame.data() + size_t(line) * lineBytes);
    const uint16_t* y = &p.y[size_t(line) * p.width];
    const uint16_t* cb = &p.cb[size_t(line) * (p.width / 2)];
    const uint16_t* cr = &p.cr[size_t(line) * (p.width / 2)];
    for (int x = 0, w = 0; x + 6 <= p.width; x += 6, w += 4) {
      const int c = x / 2;
      out[w] = cb[c] | uint32_t(y[x]) << 10 | uint32_t(cr[c]) << 20;
      out[w + 1] = y[x + 1] | uint32_t(cb[c + 1]) << 10 | uint32_t(y[x + 2]) << 20;
      out[w + 2] = cr[c + 1] | uint32_t(y[x + 3]) << 10 | uint32_t(cb[c + 2]) << 20;
      out[w + 3] = y[x + 4] | uint32_t(cr[c + 2]) << 10 | uint32_t(y[x + 5]) << 20;
    }
  }
  return frame;
}

// swscale's conversion of the same samples to B, G, R, A, full range out.
std::vector<uint8_t> swscaleToBgra(int width, int lines, AVPixelFormat from, const uint8_t* const planes[3],
                                   const int strides[3], int colourspace) {
  std::vector<uint8_t> out(size_t(width) * lines * 4);
  SwsContext* c =
      sws_getContext(width, lines, from, width, lines, AV_PIX_FMT_BGRA,
                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (c == nullptr) return {};
  const int* coefficients = sws_getCoefficients(colourspace);
  sws_setColorspaceDetails(c, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  uint8_t* d[4] = {out.data(), nullptr, nullptr, nullptr};
  int ds[4] = {width * 4, 0, 0, 0};
  const uint8_t* p[4] = {planes[0], planes[1], planes[2], nullptr};
  const int s[4] = {strides[0], strides[1], strides[2], 0};
  sws_scale(c, p, s, 0, lines, d, ds);
  sws_freeContext(c);
  return out;
}

// Our target is bottom-up: row y holds source line (lines - 1 - y).
int worstDifference(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs, int width,
                    int lines) {
  int worst = 0;
  for (int line = 0; line < lines; ++line)
    for (int x = 0; x < width; ++x) {
      if (x % 16 < 2 || x % 16 >= 14) continue;  // chroma filters differ at colour edges
      const uint8_t* a = ours.data() + (size_t(lines - 1 - line) * width + x) * 4;
      const uint8_t* b = theirs.data() + (size_t(line) * width + x) * 4;
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
    }
  return worst;
}

TEST(PremiereUnpackStrip, V210And2VuyAgreeWithSwscale) {
  std::mt19937 rng(20261215);
  struct Case {
    int width, lines, colourspace;
  };
  // The V210 decoder uses the SD matrix up to 720 pixels, the HD matrix above.
  for (const Case& c :
       {Case{720, 8, SWS_CS_ITU601}, Case{1920, 4, SWS_CS_ITU709}, Case{1280, 4, SWS_CS_ITU709}}) {
    SCOPED_TRACE(c.width);
    // The picture fills whole V210 lines (1280 pixels are stored as 1296).
    const int stored = int(v210LineBytes(1, c.width) * 3 / 8);
    const Picture422 p = blockPicture(rng, stored, c.lines);
    {
      std::vector<uint8_t> v210 = packV210(p);
      std::vector<uint8_t> ours(size_t(c.width) * c.lines * 4);
      ASSERT_TRUE(unpackStrip({v210.data(), ours.data(), 3, 6, c.width, c.lines, false, false}));
      const uint8_t* planes[3] = {reinterpret_cast<const uint8_t*>(p.y.data()),
                                  reinterpret_cast<const uint8_t*>(p.cb.data()),
                                  reinterpret_cast<const uint8_t*>(p.cr.data())};
      const int strides[3] = {stored * 2, stored, stored};
      std::vector<uint8_t> theirs =
          swscaleToBgra(c.width, c.lines, AV_PIX_FMT_YUV422P10LE, planes, strides, c.colourspace);
      ASSERT_FALSE(theirs.empty());
      EXPECT_LE(worstDifference(ours, theirs, c.width, c.lines), 2) << "V210";
    }
    {
      // 2VUY: Cb, Y0, Cr, Y1 bytes, the same picture at 8 bits. The 8-bit
      // decoder uses the SD matrix at every width.
      std::vector<uint8_t> uyvy(size_t(c.width) * c.lines * 2);
      for (int line = 0; line < c.lines; ++line)
        for (int pair = 0; pair < c.width / 2; ++pair) {
          uint8_t* out = &uyvy[(size_t(line) * c.width + 2 * pair) * 2];
          const size_t luma = size_t(line) * stored + 2 * pair, site = size_t(line) * (stored / 2) + pair;
          out[0] = uint8_t(p.cb[site] >> 2);
          out[1] = uint8_t(p.y[luma] >> 2);
          out[2] = uint8_t(p.cr[site] >> 2);
          out[3] = uint8_t(p.y[luma + 1] >> 2);
        }
      std::vector<uint8_t> ours(size_t(c.width) * c.lines * 4);
      ASSERT_TRUE(unpackStrip({uyvy.data(), ours.data(), 8, 6, c.width, c.lines, false, false}));
      const uint8_t* planes[3] = {uyvy.data(), nullptr, nullptr};
      const int strides[3] = {c.width * 2, 0, 0};
      std::vector<uint8_t> theirs =
          swscaleToBgra(c.width, c.lines, AV_PIX_FMT_UYVY422, planes, strides, SWS_CS_ITU601);
      ASSERT_FALSE(theirs.empty());
      EXPECT_LE(worstDifference(ours, theirs, c.width, c.lines), 2) << "2VUY";
    }
  }
}

#else
TEST(PremiereUnpackStrip, V210And2VuyAgreeWithSwscale) { GTEST_SKIP() << "FFmpeg libraries not found"; }
#endif

}  // namespace
