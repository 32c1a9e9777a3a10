// Pixpack: documented vectors, scale flags, output kinds, line sizes, edges,
// and the mended overruns, through the exported functions.
#include "Pixpack.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pixpack_internal.h"
#include "test_util.h"

using namespace pixpack_test;

namespace {

char* C(std::vector<uint8_t>& v) { return reinterpret_cast<char*>(v.data()); }
char* C(uint8_t* p) { return reinterpret_cast<char*>(p); }

std::array<uint8_t, 4> PixelAt(const uint8_t* p, size_t i) {
  return {p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]};
}

TEST(PixpackLoad, TablesBuiltOnceAndCounterIsOne) {
  EXPECT_EQ(ProcessCount, 1);
  // The 2VUY white entry proves the tables were filled before any call.
  EXPECT_EQ(pixpack::GetTables().dec8.y[235], 2040);
  // Loading the library again by name attaches nothing more.
  HMODULE again = LoadLibraryA("Pixpack.dll");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(GetProcAddress(again, "ProcessCount"), nullptr);
  EXPECT_EQ(ProcessCount, 1);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(ProcessCount, 1);
  EXPECT_EQ(pixpack::GetTables().dec8.y[235], 2040);
}

TEST(PixpackDecode8, DocumentedVectors) {
  std::vector<uint8_t> src = {128, 16, 128, 235};
  std::vector<uint8_t> dst(8, 0x11);
  DecompressStrip8Bit2VUY(C(src), dst.data(), 4, 0, 2, 2, 2);
  EXPECT_EQ(dst, (std::vector<uint8_t>{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  src = {128, 128, 128, 128};
  DecompressStrip8Bit2VUY(C(src), dst.data(), 4, 0, 2, 2, 2);
  EXPECT_EQ(PixelAt(dst.data(), 0), (std::array<uint8_t, 4>{0x82, 0x82, 0x82, 0xFF}));
}

TEST(PixpackDecode8, ChromaOrderOfTheVariants) {
  // 2VUY takes Cb first, VUY (and the plain 8-bit decoder) Cr first.
  std::vector<uint8_t> twoVuy = {60, 120, 200, 120}, vuy = {200, 120, 60, 120};
  std::vector<uint8_t> a(4), b(4), c(4);
  DecompressStrip8Bit2VUY(C(twoVuy), a.data(), 4, 0, 1, 0, 0);
  DecompressStrip8BitVUY(C(vuy), b.data(), 4, 0, 1, 0, 0);
  DecompressStrip8Bit(C(vuy), c.data(), 4, 0, 1, 0, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_GT(a[2], a[0]);  // Cr 200 > Cb 60: red above blue
}

// Which source pixels each scale-flag value converts, for the 8-bit and 10-bit decoders.
TEST(PixpackDecode8, ScaleFlagTable) {
  struct Case {
    unsigned long flags;
    int pixels8;   // pixels written from an 8-pixel line by the 8-bit decoders
    int step8;     // source pixels per written pixel
    int pixels10;  // the same for the 10-bit decoder
    int step10;
  };
  const Case cases[] = {{0x01, 8, 1, 8, 1}, {0x02, 8, 1, 8, 1}, {0x40, 8, 1, 8, 1}, {0x80, 8, 1, 8, 1},
                        {0x43, 8, 1, 8, 1}, {16, 2, 4, 4, 2},   {0, 4, 2, 4, 2},    {4, 4, 2, 4, 2},
                        {8, 4, 2, 4, 2},    {32, 4, 2, 4, 2},   {17, 8, 1, 8, 1},   {0x100, 4, 2, 4, 2}};
  // Grey ramp: neutral chroma and a distinct luma per pixel.
  const int luma[8] = {20, 50, 80, 110, 140, 170, 200, 230};
  std::vector<uint8_t> src8(16);
  for (int p = 0; p < 4; ++p)
    src8[4 * p] = 128, src8[4 * p + 1] = luma[2 * p], src8[4 * p + 2] = 128,
             src8[4 * p + 3] = luma[2 * p + 1];
  // The same ramp in the 10-bit strip format (decoder low-bit order; values x4).
  std::vector<uint8_t> src10(20, 0);
  for (int k = 0; k < 4; ++k)
    src10[4 + 4 * k] = luma[2 * k], src10[5 + 4 * k] = 128, src10[6 + 4 * k] = luma[2 * k + 1],
                  src10[7 + 4 * k] = 128;

  // Expected grey of one luma value, from a full-width decode of a uniform pair.
  auto grey8 = [](int y) {
    std::vector<uint8_t> s = {128, uint8_t(y), 128, uint8_t(y)}, d(8);
    DecompressStrip8Bit2VUY(reinterpret_cast<char*>(s.data()), d.data(), 4, 0, 1, 0, 0);
    return d[0];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Guarded d8(64), d10(64);
    DecompressStrip8Bit2VUY(C(src8), d8.data(), 4, 0, 8, 0, c.flags);
    EXPECT_EQ(d8.UntouchedFrom(0), 64u - 4 * c.pixels8);
    for (int i = 0; i < c.pixels8; ++i) EXPECT_EQ(d8.data()[4 * i + 1], grey8(luma[i * c.step8])) << i;
    DecompressStrip10Bit(C(src10), d10.data(), 4, 0, 8, 0, c.flags);
    EXPECT_EQ(d10.UntouchedFrom(0), 64u - 4 * c.pixels10);
    for (int i = 0; i < c.pixels10; ++i)
      EXPECT_NEAR(d10.data()[4 * i + 1], grey8(luma[i * c.step10]), 1) << i;
    EXPECT_TRUE(d8.GuardsIntact() && d10.GuardsIntact());
  }
}

TEST(PixpackDecode8, LastPairAveragesChromaWith128) {
  std::vector<uint8_t> line = {200, 90, 60, 100, 40, 110, 220, 120};  // Cb Y0 Cr Y1, two pairs
  std::vector<uint8_t> out(16);
  DecompressStrip8Bit2VUY(C(line), out.data(), 4, 0, 4, 0, 2);
  // Pixel 1 averages with the next pair's chroma, pixel 3 with 128.
  std::vector<uint8_t> one = {(200 + 40) >> 1, 100, (60 + 220) >> 1, 0},
                       last = {(40 + 128) >> 1, 120, (220 + 128) >> 1, 0};
  std::vector<uint8_t> a(4), b(4);
  DecompressStrip8Bit2VUY(C(one), a.data(), 4, 0, 1, 0, 0);
  DecompressStrip8Bit2VUY(C(last), b.data(), 4, 0, 1, 0, 0);
  EXPECT_EQ(PixelAt(out.data(), 1), PixelAt(a.data(), 0));
  EXPECT_EQ(PixelAt(out.data(), 3), PixelAt(b.data(), 0));
}

TEST(PixpackDecode8, AlwaysWritesBgraWhateverTheKind) {
  std::vector<uint8_t> src = {128, 128, 128, 128};
  for (unsigned long kind : {0ul, 1ul, 2ul, 5ul, 7ul, 9ul}) {
    std::vector<uint8_t> dst(8, 0x11);
    DecompressStrip8Bit2VUY(C(src), dst.data(), kind, 0, 2, 0, 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x82, 0x82, 0x82, 0xFF, 0x82, 0x82, 0x82, 0xFF})) << kind;
  }
}

struct Ycc8 {
  int y, cb, cr;
};
std::vector<Ycc8> Encode8Pairs(std::vector<uint8_t> argb, unsigned long width) {
  std::vector<uint8_t> out((width + 1) / 2 * 4 + 8, 0);
  CompressStrip8Bit(C(out), argb.data(), 0, width);
  std::vector<Ycc8> pairs;
  for (size_t i = 0; i < (width + 1) / 2; ++i) pairs.push_back({out[4 * i], out[4 * i + 1], out[4 * i + 3]});
  EXPECT_EQ(out[(width + 1) / 2 * 4], 0);  // nothing past the line's pairs
  return pairs;
}

TEST(PixpackEncode8, DocumentedVectorsAndChromaFilter) {
  struct Case {
    uint8_t r, g, b;
    int y, cb, cr;
  };
  const Case cases[] = {{128, 128, 128, 126, 128, 128},
                        {255, 255, 255, 235, 128, 128},
                        {0, 0, 0, 16, 128, 128},
                        {255, 0, 0, 82, 90, 240}};
  for (const Case& c : cases) {
    const auto p = Encode8Pairs(Uniform(4, 0, c.r, c.g, c.b), 4);
    // The first pair of a uniform line is unfiltered; the last averages with 128.
    EXPECT_EQ(p[0].y, c.y);
    EXPECT_EQ(p[0].cb, c.cb);
    EXPECT_EQ(p[0].cr, c.cr);
    EXPECT_EQ(p[1].cb, (c.cb + ((128 + c.cb) >> 1)) >> 1);
    EXPECT_EQ(p[1].cr, (c.cr + ((128 + c.cr) >> 1)) >> 1);
  }
  // Middle pairs mix the previous pair's second pixel: pair 1 of red | blue | blue.
  std::vector<uint8_t> line = Uniform(6, 0, 0, 0, 255);
  line[1] = 255, line[3] = 0, line[5] = 255, line[7] = 0;  // pixels 0, 1 red
  const auto red = Encode8Pairs(Uniform(2, 0, 255, 0, 0), 2),
             blue = Encode8Pairs(Uniform(4, 0, 0, 0, 255), 4);
  const auto p = Encode8Pairs(line, 6);
  EXPECT_EQ(p[1].cb, (blue[0].cb + ((blue[0].cb + 90) >> 1)) >> 1);  // Cb(B) of pair 0 is red's 90
  EXPECT_EQ(red[0].cb, (90 + ((128 + 90) >> 1)) >> 1);
}

TEST(PixpackEncode8, OddWidthReadsNoPixelPastTheLine) {
  // Three pixels: the last pair repeats pixel 2 instead of reading a fourth.
  Guarded src(12, 16);
  std::vector<uint8_t> px = Uniform(3, 0, 255, 255, 255);
  std::memcpy(src.data(), px.data(), 12);
  std::vector<uint8_t> out(8, 0);
  CompressStrip8Bit(C(out), src.data(), 0, 3);
  EXPECT_EQ(out[2], 235);  // Y of the repeated white pixel, not of the guard bytes
}

// ---- 10-bit strip format ----

int Sample10(const uint8_t* g, int s, bool encoderOrder) {
  const int lowByte = encoderOrder ? 3 - s / 4 : s / 4;
  return (g[4 + s] << 2) | ((g[lowByte] >> (2 * (s % 4))) & 3);
}

TEST(PixpackEncode10, GreyWhiteBlackForEveryEncoder) {
  struct Case {
    uint8_t v;
    int y;
  };
  const Case cases[] = {{128, 504}, {255, 940}, {0, 64}};
  for (const Case& c : cases) {
    std::vector<uint8_t> argb = Uniform(8, 0, c.v, c.v, c.v), bgra = Uniform(8, c.v, c.v, c.v, 0);
    std::vector<uint8_t> wide(64);
    for (int i = 0; i < 32; ++i) wide[2 * i] = 0x33, wide[2 * i + 1] = c.v;  // 16-bit words, high byte used
    std::vector<std::vector<uint8_t>> outs(4, std::vector<uint8_t>(20));
    CompressStrip10Bit(C(outs[0]), bgra.data(), 0, 8);
    CompressStrip10Bit_QuickTime(C(outs[1]), argb.data(), 0, 8);
    CompressStrip16BitDV10Bit(C(outs[2]), C(wide), 0, 8, false);
    CompressStrip16BitDV10Bit(C(outs[3]), C(wide), 0, 8, true);
    for (const auto& o : outs)
      for (int s = 0; s < 16; ++s)
        EXPECT_EQ(Sample10(o.data(), s, true), s % 2 ? 512 : c.y) << int(c.v) << " s" << s;
  }
}

TEST(PixpackEncode10, LowBitBytesAreInOppositeOrdersInTheTwoDirections) {
  // Find two greys whose luma samples differ in their low bits.
  const auto& t = pixpack::GetTables().x128;
  auto lumaOf = [&](int v) { return ((t.t[0][v] + t.t[1][v] + t.t[2][v] + 16) >> 5) + 64; };
  int a = -1, b = -1;
  for (int v = 0; v < 256 && (a < 0 || b < 0); ++v) {
    if (a < 0 && (lumaOf(v) & 3) == 1) a = v;
    if (b < 0 && (lumaOf(v) & 3) == 2) b = v;
  }
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Pixels 0-1 grey a (samples 0-3), pixels 6-7 grey b (samples 12-15).
  std::vector<uint8_t> line = Uniform(8, uint8_t(a), uint8_t(a), uint8_t(a), 0);
  for (int i = 2; i < 8; ++i) std::memset(&line[4 * i], i >= 6 ? b : a, 3);
  std::vector<uint8_t> out(20);
  CompressStrip10Bit(C(out), line.data(), 0, 8);
  EXPECT_EQ(out[3] & 3, 1);  // the encoder puts sample 0's low bits into byte 3
  EXPECT_EQ(out[0] & 3, 2);  // and sample 12's into byte 0
  EXPECT_EQ(Sample10(out.data(), 0, true), lumaOf(a));

  // The decoder reads sample 0's low bits from byte 0: a group whose low bits
  // sit in byte 3 decodes as if they were 0.
  const auto& d = pixpack::GetTables().dec10[pixpack::kSdStudio];
  int k = 64;
  while (((d.y[k + 3] + 32) >> 6) == ((d.y[k] + 32) >> 6) && k < 900) k += 4;
  std::vector<uint8_t> readOrder(20, 0), writeOrder(20, 0), plain(20, 0);
  for (int s = 0; s < 16; ++s)
    readOrder[4 + s] = writeOrder[4 + s] = plain[4 + s] = s % 2 ? 128 : uint8_t(k >> 2);
  readOrder[0] = 3;   // sample 0 low bits, decoder position
  writeOrder[3] = 3;  // the same bits, encoder position
  std::vector<uint8_t> r1(4), r2(4), r3(4);
  DecompressStrip10Bit(C(readOrder), r1.data(), 4, 0, 1, 0, 0);
  DecompressStrip10Bit(C(writeOrder), r2.data(), 4, 0, 1, 0, 0);
  DecompressStrip10Bit(C(plain), r3.data(), 4, 0, 1, 0, 0);
  EXPECT_NE(r1, r3);
  EXPECT_EQ(r2, r3);
}

// A line is whole groups: widths that are not a multiple of 8 once lost their
// last pixels (12 wrote one group, 20 two). Black with a white last pixel: the
// encoders write every group, white from the last pixel to the group's end,
// and the decoder gives that white back.
TEST(PixpackStrip10, LinesAreWholeGroups) {
  struct Case {
    unsigned long width;
    size_t bytes;
  };
  const Case cases[] = {{1, 20},  {7, 20},  {8, 20},  {9, 40},    {12, 40},
                        {16, 40}, {20, 60}, {23, 60}, {722, 1820}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(pixpack::Strip10LineBytes(c.width), c.bytes);
    std::vector<uint8_t> bgra = Uniform(c.width, 0, 0, 0, 0), argb = bgra;
    std::memset(&bgra[4 * (c.width - 1)], 255, 3);
    std::memset(&argb[4 * (c.width - 1) + 1], 255, 3);
    Guarded a(c.bytes), b(c.bytes);
    CompressStrip10Bit(C(a.data()), bgra.data(), 0, c.width);
    CompressStrip10Bit_QuickTime(C(b.data()), argb.data(), 0, c.width);
    for (const Guarded* g : {&a, &b}) {
      ASSERT_TRUE(g->GuardsIntact());
      EXPECT_EQ(g->UntouchedFrom(0), 0u);
      const uint8_t* last = g->data() + c.bytes - 20;
      const size_t firstWhite = (c.width - 1) % 8;
      for (size_t p = 0; p < 8; ++p)
        EXPECT_EQ(Sample10(last, int(2 * p), true), p >= firstWhite ? 940 : 64) << "pixel " << p;
    }
    // Decoded at full width, the last pixel is white again and nothing is
    // written past the line.
    Guarded out(4 * c.width);
    DecompressStrip10Bit(C(a.data()), out.data(), 4, 0, c.width, 0, 1);
    ASSERT_TRUE(out.GuardsIntact());
    EXPECT_EQ(out.UntouchedFrom(0), 0u);
    EXPECT_GT(out.data()[4 * (c.width - 1) + 1], 240);
    if (c.width > 1) {
      EXPECT_LT(out.data()[4 * (c.width - 2) + 1], 40);
    }
  }
}

TEST(PixpackDecode10, LastGroupAveragesPixel7WithNeutralChroma) {
  std::vector<uint8_t> line(20, 0);
  for (int s = 0; s < 16; ++s) line[4 + s] = s % 2 ? 200 : 120;  // chroma 800, luma 480
  std::vector<uint8_t> out(32), ref(4);
  DecompressStrip10Bit(C(line), out.data(), 4, 0, 8, 0, 1);
  std::vector<uint8_t> avg(20, 0);
  for (int s = 0; s < 16; ++s) avg[4 + s] = s % 2 ? (800 + 512) / 2 / 4 : 120;  // 656 = 164 x 4
  DecompressStrip10Bit(C(avg), ref.data(), 4, 0, 1, 0, 0);
  EXPECT_EQ(PixelAt(out.data(), 7), PixelAt(ref.data(), 0));
  EXPECT_NE(PixelAt(out.data(), 6), PixelAt(ref.data(), 0));
}

TEST(PixpackDecode10, OutputKinds) {
  // One white pixel (Y 940, chroma 512) in every kind: bytes and sizes.
  std::vector<uint8_t> line(20, 0);
  for (int s = 0; s < 16; ++s) line[4 + s] = s % 2 ? 128 : 235;
  struct Case {
    unsigned long kind;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {{1, {0}},
                        {2, {0xFF, 0x7F}},
                        {3, {255, 255, 255, 255}},
                        {4, {255, 255, 255, 255}},
                        {5, {255, 255, 255, 255, 255, 255, 255, 255}},
                        {6, {255, 255, 255, 255}},
                        {7, {255, 255, 255, 255, 255, 255, 255, 255}},
                        {0, {}},
                        {8, {}}};
  for (const Case& c : cases) {
    Guarded out(64);
    DecompressStrip10Bit(C(line), out.data(), c.kind, 0, 1, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + c.bytes.size()), c.bytes) << c.kind;
    EXPECT_EQ(out.UntouchedFrom(0), 64 - c.bytes.size()) << c.kind;
  }
  // A coloured pixel shows the byte order of each kind: R 255, G 0, B 0 -ish.
  std::vector<uint8_t> red(20, 0);
  const int ycc[3] = {326, 361, 960};  // Y, Cb, Cr of red in the encoder's record
  for (int s = 0; s < 16; ++s)
    red[4 + s] = uint8_t((s % 2 == 0 ? ycc[0] : (s % 4 == 1 ? ycc[1] : ycc[2])) >> 2);
  std::vector<uint8_t> k4(4), k5(8), k6(4), k7(8), k2(2);
  DecompressStrip10Bit(C(red), k4.data(), 4, 0, 1, 0, 0);
  DecompressStrip10Bit(C(red), k5.data(), 5, 0, 1, 0, 0);
  DecompressStrip10Bit(C(red), k6.data(), 6, 0, 1, 0, 0);
  DecompressStrip10Bit(C(red), k7.data(), 7, 0, 1, 0, 0);
  DecompressStrip10Bit(C(red), k2.data(), 2, 0, 1, 0, 0);
  const uint8_t b = k4[0], g = k4[1], r = k4[2];
  EXPECT_GT(r, 240);
  EXPECT_LT(g + b, 20);
  EXPECT_EQ(k5, (std::vector<uint8_t>{r, r, 255, 255, b, b, g, g}));
  EXPECT_EQ(k6, (std::vector<uint8_t>{255, r, g, b}));
  EXPECT_EQ(k7, (std::vector<uint8_t>{255, 255, r, r, g, g, b, b}));
  const int w = ((r & 0xF8) << 7) | ((g & 0xF8) << 2) | (b >> 3);
  EXPECT_EQ(k2, (std::vector<uint8_t>{uint8_t(w), uint8_t(w >> 8)}));
}

// ---- V210 ----

TEST(PixpackV210, EncoderVectorsWithTheSdStudioRecord) {
  struct Case {
    uint8_t r, g, b;
    int y, cb, cr;
  };
  const Case cases[] = {{0, 0, 0, 64, 512, 512},
                        {255, 255, 255, 940, 512, 512},
                        {255, 0, 0, 326, 361, 960},
                        {0, 0, 255, 164, 960, 439},
                        {128, 128, 128, 504, 512, 512}};
  for (const Case& c : cases) {
    for (unsigned long kind : {4ul, 6ul}) {
      std::vector<uint8_t> src = kind == 4 ? Uniform(720, c.b, c.g, c.r, 0) : Uniform(720, 0, c.r, c.g, c.b);
      std::vector<uint8_t> out(1920);
      CompressStripV210(C(out), src.data(), kind, 720, 0, 0);
      const V210Samples s = UnpackV210(out.data(), 120);
      EXPECT_EQ(s.y[0], c.y);
      EXPECT_EQ(s.cb[0], c.cb);
      EXPECT_EQ(s.cr[0], c.cr);
      EXPECT_EQ(s.y[719], c.y);
      EXPECT_EQ(s.cr[359], c.cr);
    }
  }
}

TEST(PixpackV210, EncoderRecordsByWidthAndFlag) {
  // Video-level white (235) gives 940 with the video-level records; studio
  // white (255) with the studio records. HD and SD differ on a saturated colour.
  struct Case {
    unsigned long width, flag;
    uint8_t white;
  };
  for (const Case& c : {Case{720, 0, 255}, Case{720, 1, 235}, Case{1920, 0, 255}, Case{1920, 1, 235}}) {
    std::vector<uint8_t> src = Uniform(c.width, c.white, c.white, c.white, 0);
    std::vector<uint8_t> out(pixpack::V210LineBytes(c.width));
    CompressStripV210(C(out), src.data(), 4, c.width, c.flag, 0);
    EXPECT_EQ(UnpackV210(out.data(), 1).y[0], 940) << c.width << " " << c.flag;
  }
  std::vector<uint8_t> red720 = Uniform(720, 0, 0, 255, 0), red1920 = Uniform(1920, 0, 0, 255, 0);
  std::vector<uint8_t> o720(1920), o1920(5120);
  CompressStripV210(C(o720), red720.data(), 4, 720, 0, 0);
  CompressStripV210(C(o1920), red1920.data(), 4, 1920, 0, 0);
  EXPECT_EQ(UnpackV210(o720.data(), 1).y[0], 326);
  EXPECT_EQ(UnpackV210(o1920.data(), 1).y[0], 250);  // 0.1825 x 255 x 4 + 64 = 250.2
  // Other source kinds write nothing.
  Guarded none(1920);
  CompressStripV210(C(none.data()), red720.data(), 5, 720, 0, 0);
  EXPECT_EQ(none.UntouchedFrom(0), 1920u);
}

TEST(PixpackV210, LinesAreWrittenWholeAndNoFurther) {
  // Line sizes are the 48-pixel rule; 2048 pixels keep their last pixels.
  struct Case {
    unsigned long width;
    size_t bytes;
  };
  for (const Case& c :
       {Case{720, 1920}, Case{1280, 3456}, Case{1920, 5120}, Case{2048, 5504}, Case{2, 128}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(pixpack::V210LineBytes(c.width), c.bytes);
    std::vector<uint8_t> src = Uniform(c.width, 0, 0, 0, 0);  // black ...
    std::memset(&src[4 * (c.width - 1)], 255, 3);             // ... with a white last pixel
    Guarded out(c.bytes + 64);
    CompressStripV210(C(out.data()), src.data(), 4, c.width, 0, 0);
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_EQ(out.UntouchedFrom(0), 64u);  // exactly the line, every byte of it
    const V210Samples s = UnpackV210(out.data(), c.bytes / 16);
    if (c.width > 1) {
      EXPECT_EQ(s.y[c.width - 2], 64);
    }
    // The last pixel and every padding position past it carry its luma.
    for (size_t i = c.width - 1; i < s.y.size(); ++i) ASSERT_EQ(s.y[i], 940) << i;
  }
}

TEST(PixpackV210, EdgeChromaFiltersWithTheSitesOwnPixel) {
  // 720 pixels: blue up to 715, red from 716. Site 714 mixes in a quarter of
  // red (pixel 716); site 718 has no pixel 720 and filters with itself.
  std::vector<uint8_t> src = Uniform(720, 255, 0, 0, 0);
  for (int i = 716; i < 720; ++i) src[4 * i] = 0, src[4 * i + 2] = 255;
  std::vector<uint8_t> out(1920);
  CompressStripV210(C(out), src.data(), 4, 720, 0, 0);
  const V210Samples s = UnpackV210(out.data(), 120);
  EXPECT_EQ(s.cb[359], 361);  // pixel 718: red, unfiltered
  EXPECT_EQ(s.cr[359], 960);
  EXPECT_EQ(s.cb[358], 361);  // pixel 716: red with red at 718
  EXPECT_NE(s.cb[357], 960);  // pixel 714: blue with a quarter of red
  EXPECT_EQ(s.cb[356], 960);  // pixel 712: blue with blue
}

TEST(PixpackV210, DecoderLevelsBySetAndWidth) {
  struct Case {
    unsigned long width, flag;
    int black, white;  // RGB of Y 64 and Y 940 with neutral chroma
  };
  const Case cases[] = {
      {720, 0, 0, 255}, {720, 1, 16, 235}, {1920, 0, 0, 255}, {1920, 1, 16, 235}, {1280, 1, 16, 235}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    for (int y : {64, 940}) {
      const size_t w = c.width == 1280 ? 1296 : c.width;
      std::vector<uint8_t> src = PackV210(std::vector<int>(w, y), std::vector<int>(w / 2, 512),
                                          std::vector<int>(w / 2, 512), pixpack::V210LineBytes(c.width));
      std::vector<uint8_t> out(4 * c.width);
      DecompressStripV210(C(src), out.data(), 4, 4 * c.width, c.width, c.flag, 16);
      const int v = y == 64 ? c.black : c.white;
      EXPECT_EQ(PixelAt(out.data(), 0), (std::array<uint8_t, 4>{uint8_t(v), uint8_t(v), uint8_t(v), 255}));
      EXPECT_EQ(PixelAt(out.data(), c.width - 1), PixelAt(out.data(), 0));
    }
  }
}

TEST(PixpackV210, DecoderEdgeChromaRepeatsTheLastSiteOfTheLine) {
  // The last pixel averages the line's last chroma site with itself, never with
  // a site of the padding (2048 pixels: site 1024 lies in the padded group).
  for (size_t width : {size_t{720}, size_t{2048}}) {
    SCOPED_TRACE(width);
    const size_t groups = pixpack::V210LineBytes(width) / 16, sites = width / 2;
    std::vector<int> y(groups * 6, 500), cb(groups * 3, 512), cr(groups * 3, 512);
    cb[sites - 1] = 800;
    for (size_t c = sites; c < cb.size(); ++c) cb[c] = 100;  // padding
    std::vector<uint8_t> src = PackV210(y, cb, cr, groups * 16), out(4 * width);
    DecompressStripV210(C(src), out.data(), 4, 4 * width, width, 0, 16);
    EXPECT_EQ(PixelAt(out.data(), width - 1), PixelAt(out.data(), width - 2));
    EXPECT_NE(PixelAt(out.data(), width - 3), PixelAt(out.data(), width - 2));  // (512 + 800) / 2
  }
}

TEST(PixpackV210, DecoderStopsAtThePitchAndWritesNothingForKind7) {
  std::vector<uint8_t> src(3456, 0x55);
  Guarded out(5184);
  DecompressStripV210(C(src), out.data(), 4, 5120, 1280, 0, 16);
  EXPECT_EQ(out.UntouchedFrom(5120), 64u);  // 1280 pixels, although 1296 are unpacked
  EXPECT_TRUE(out.GuardsIntact());
  for (unsigned long kind : {0ul, 7ul, 8ul}) {
    Guarded none(64);
    DecompressStripV210(C(src), none.data(), kind, 64, 16, 0, 16);
    EXPECT_EQ(none.UntouchedFrom(0), 64u) << kind;
  }
}

TEST(PixpackV210, DecoderAt2048ReadsTheLastPixelsOfThePaddedLine) {
  // Encode 2048 pixels whose last one is white, decode, compare the ends.
  std::vector<uint8_t> src = Uniform(2048, 0, 0, 0, 0);
  std::memset(&src[4 * 2047], 255, 3);
  Guarded line(5504);
  CompressStripV210(C(line.data()), src.data(), 4, 2048, 0, 0);
  std::vector<uint8_t> out(4 * 2048);
  DecompressStripV210(C(line.data()), out.data(), 4, 4 * 2048, 2048, 0, 16);
  EXPECT_EQ(PixelAt(out.data(), 2046), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(out.data(), 2047), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

// ---- Planar converters: the mended row counts and plane ends ----

struct PlanarFrame {
  int width, height, lumaPitch;
  std::vector<uint8_t> luma, u, v;
  PlanarFrame(int w, int h, int pitch, int chromaRows, int chromaPitch, uint32_t seed)
      : width(w), height(h), lumaPitch(pitch) {
    std::mt19937 rng(seed);
    luma = RandomBytes(rng, size_t(pitch) * h);
    u = RandomBytes(rng, size_t(chromaPitch) * chromaRows);
    v = RandomBytes(rng, size_t(chromaPitch) * chromaRows);
  }
};

TEST(PixpackPlanar, I420StopsAtTheHeightAndStaysInsideThePlanes) {
  // 486 lines (not a multiple of 4) and odd heights: exactly height rows are
  // written, and chroma is read only from the ceil(height / 2) rows that exist.
  for (int height : {486, 485, 3, 1, 8}) {
    SCOPED_TRACE(height);
    const int width = 64, pitch = 64, chromaRows = (height + 1) / 2;
    // Planes sized exactly, each followed by guard bytes.
    Guarded luma(size_t(pitch) * height), u(size_t(pitch / 2) * chromaRows),
        v(size_t(pitch / 2) * chromaRows);
    std::mt19937 rng(height);
    for (Guarded* g : {&luma, &u, &v})
      for (size_t i = 0; i < g->size; ++i)
        g->data()[i] = uint8_t(rng() % 160);  // never the guard value (0xA5)
    Guarded yuy2(size_t(width) * 2 * height), uyvy(size_t(width) * 2 * height);
    I420toYUY2(luma.data(), v.data(), u.data(), yuy2.data(), width, height, pitch, width * 2);
    I420_UYVY(luma.data(), v.data(), u.data(), uyvy.data(), width, height, pitch, width * 2);
    EXPECT_TRUE(yuy2.GuardsIntact());
    EXPECT_TRUE(uyvy.GuardsIntact());
    EXPECT_EQ(yuy2.UntouchedFrom(0), 0u);
    EXPECT_EQ(uyvy.UntouchedFrom(0), 0u);
    // Every chroma byte written came from inside the planes (guard bytes are 0xA5 >= 160).
    for (size_t i = 0; i < yuy2.size; i += 2) ASSERT_LT(yuy2.data()[i + 1], 160) << i;
    // The last row's chroma: field-matched for YUY2, row (h - 1) / 2 for UYVY.
    const int r = height - 1;
    int c = 2 * (r / 4) + (r & 1);
    if (c >= chromaRows) c = c >= 2 ? c - 2 : chromaRows - 1;
    EXPECT_EQ(yuy2.data()[size_t(r) * width * 2 + 1], u.data()[size_t(c) * pitch / 2]);
    EXPECT_EQ(uyvy.data()[size_t(r) * width * 2], u.data()[size_t(r / 2) * pitch / 2]);
  }
}

TEST(PixpackPlanar, InterlacedChromaRowsServeTheirFields) {
  const int width = 8, height = 8, pitch = 8;
  PlanarFrame f(width, height, pitch, 4, 4, 7);
  std::vector<uint8_t> out(size_t(width) * 2 * height);
  I420toYUY2(f.luma.data(), f.v.data(), f.u.data(), out.data(), width, height, pitch, width * 2);
  const int chromaRowOf[8] = {0, 1, 0, 1, 2, 3, 2, 3};
  for (int r = 0; r < height; ++r)
    for (int p = 0; p < width / 2; ++p) {
      const uint8_t* o = &out[size_t(r) * width * 2 + 4 * p];
      EXPECT_EQ(o[0], f.luma[r * pitch + 2 * p]);
      EXPECT_EQ(o[1], f.u[chromaRowOf[r] * 4 + p]);
      EXPECT_EQ(o[2], f.luma[r * pitch + 2 * p + 1]);
      EXPECT_EQ(o[3], f.v[chromaRowOf[r] * 4 + p]);
    }
}

TEST(PixpackPlanar, OddWidthRowsStayInsideTheirBytes) {
  // 5 pixels: three pairs per row, the last repeating pixel 4; the continuous
  // 4:2:2 planes hold 5 luma and 3 chroma bytes a row.
  const int width = 5, height = 2;
  Guarded luma(10), u(6), v(6), out(2 * 12);
  for (size_t i = 0; i < 10; ++i) luma.data()[i] = uint8_t(i);
  for (size_t i = 0; i < 6; ++i) u.data()[i] = uint8_t(100 + i), v.data()[i] = uint8_t(200 + i);
  Planar422toYUY2(luma.data(), v.data(), u.data(), out.data(), width, height, 0, 12);
  const std::vector<uint8_t> expect = {0, 100, 1, 200, 2, 101, 3, 201, 4, 102, 4, 202,
                                       5, 103, 6, 203, 7, 104, 8, 204, 9, 105, 9, 205};
  EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + 24), expect);
  EXPECT_TRUE(out.GuardsIntact());
}

}  // namespace
