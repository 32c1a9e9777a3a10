// The codec library in the QuickTime component host: every entry's answers
// (can do, version, target, codec information from its 'cdci' resource or a
// missing resource's error, unknown selectors, close), frames through the
// compressors and decompressors equal to the python reference, 'b64a'
// negotiated both ways, a short sample refused without a read past it, and
// the host's books balanced afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "qthost/host.h"
#include "reference.h"
#include "row_codecs.h"

using namespace tfcodec_test;
using qthost::FourCC;

namespace {

// The name serves twice: the fixture registers the entries under it, and the last test passes it
// to the qthost program as its first argument.
const char kModule[] = "Tarnfellcodec.qtx";

// Holds a host with the codec entries registered. GoogleTest's fatal ASSERT macros cannot be used
// in a constructor, so the result goes into ok and each test that builds one asserts it before
// opening a component.
struct Registered {
  qthost::Host host;
  Registered(bool with_resources = true) {
    // The entries are a local copy, so clearing cdci_id for the missing-resource test changes only
    // what this host is given.
    std::vector<qthost::Entry> entries = qthost::CardCodecEntries();
    if (!with_resources)
      for (auto& e : entries) e.cdci_id = 0;
    std::string error;
    ok = host.RegisterModule(kModule, entries, &error);
    EXPECT_TRUE(ok) << error;
  }
  bool ok = false;
};

// Walks all six entries through one host. Each instance is opened, asked what it can do, queried,
// and closed, and only after the last close are the host's books compared.
TEST(TarnfellCodec, EveryEntryAnswersItsSelectors) {
  struct Case {
    const char* entry;
    bool decompressor;
  };
  const Case kCases[] = {{"TarnCodecDesktop", true},     {"TarnDesktopRGBCodec", true},
                         {"TarnCodecDesktopV210", true}, {"TarnIMCOCodec", false},
                         {"TarnIMCO_RGBCodec", false},   {"TarnIMCOCodecV210", false}};
  // The list mixes served and unserved selectors so that both answers are exercised: -5, -7, -8
  // and 519, for example, must get 0 from every entry.
  const int kProbe[] = {-1, -2, -3, -4,  -5,  -6,  -7,  -8,  0,   1,   2,
                        3,  4,  8,  512, 513, 514, 515, 516, 517, 518, 519};
  Registered r;
  ASSERT_TRUE(r.ok);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    ComponentInstance ci = r.host.Open(c.entry);
    ASSERT_NE(ci, nullptr);
    for (int s : kProbe) {
      bool want;
      // A decompressor claims the whole run 512 to 518. A compressor claims only 513, 517 and 518
      // of it, plus its own 3 and 4.
      if (c.decompressor)
        want = s == 0 || s == 8 || (s >= 512 && s <= 518) || s == -6 || (s >= -4 && s <= -1);
      else  // not 1 and 2, which the compressor serves all the same
        want = s == 0 || s == 3 || s == 4 || s == 8 || s == 513 || s == 517 || s == 518 || s == -6 ||
               (s >= -4 && s <= -1);
      EXPECT_EQ(r.host.Select(ci, kComponentCanDoSelect, {s}), want ? 1 : 0) << "can do " << s;
    }
    EXPECT_EQ(r.host.Select(ci, kComponentVersionSelect, {}), 0x00020001);
    EXPECT_EQ(r.host.Select(ci, kComponentTargetSelect, {0}), noErr);
    // Selector 41 is left out of this list because a decompressor answers it, as checked below. -5
    // and -7 are also among the probes that can-do answers with 0.
    for (int16_t unknown : {int16_t(-5), int16_t(-7), int16_t(38), int16_t(42), int16_t(99), int16_t(522)})
      EXPECT_EQ(r.host.Select(ci, unknown, {}), badComponentSelector) << unknown;
    // Codec information: the 72 bytes of the entry's 'cdci' resource.
    uint8_t info[72] = {};
    // Pointers travel to the component as intptr_t parameters, the form Select takes for every
    // argument. The buffer starts zeroed and must end up equal to the resource built for the same
    // entry.
    EXPECT_EQ(r.host.Select(ci, 0, {reinterpret_cast<intptr_t>(info)}), noErr);
    for (const auto& e : qthost::CardCodecEntries()) {
      if (e.entry == c.entry) {
        EXPECT_EQ(std::vector<uint8_t>(info, info + 72), qthost::CodecInfoResource(e));
      }
    }
    // A null destination for the codec information must be refused with paramErr, not written
    // through.
    EXPECT_EQ(r.host.Select(ci, 0, {0}), paramErr);
    if (c.decompressor) {
      EXPECT_EQ(r.host.Select(ci, 517, {}), noErr) << "delegated to the base";
      EXPECT_EQ(r.host.Select(ci, 41, {}), noErr) << "gamma, delegated";
    } else {
      // The starting values are all nonzero, so the zeros expected below prove that the call wrote
      // each of the three outputs.
      int32_t spatial = 300, temporal = 700;
      uint32_t time = 5;
      EXPECT_EQ(r.host.Select(ci, 1,
                              {0, 0, 32, reinterpret_cast<intptr_t>(&spatial),
                               reinterpret_cast<intptr_t>(&temporal), reinterpret_cast<intptr_t>(&time)}),
                noErr);
      EXPECT_EQ(spatial, 0);
      EXPECT_EQ(temporal, 0);
      EXPECT_EQ(time, 0u);
      // A spatial quality of 512 is raised to 1024, where 300 dropped to 0 above. The temporal and
      // time pointers are null here, so the component must accept a caller that wants only one of
      // the outputs.
      spatial = 512;
      r.host.Select(ci, 1, {0, 0, 32, reinterpret_cast<intptr_t>(&spatial), 0, 0});
      EXPECT_EQ(spatial, 1024);
      // The rectangle's order is top, left, bottom, right, so this is 1920 pixels wide and 1080
      // lines high.
      QTRect rect{0, 0, 1080, 1920};
      int32_t size = 0;
      EXPECT_EQ(r.host.Select(
                    ci, 2, {0, reinterpret_cast<intptr_t>(&rect), 32, 0, reinterpret_cast<intptr_t>(&size)}),
                noErr);
      // Row bytes at width 1920, one formula for each format: 1920 / 2 * 5 = 4800 for DV10, 1920 *
      // 8 / 3 = 5120 for V210 and 1920 * 4 = 7680 for RGB. The size answered is that row times
      // 1080 lines.
      const int32_t row = std::string(c.entry) == "TarnIMCOCodec"       ? 4800
                          : std::string(c.entry) == "TarnIMCOCodecV210" ? 5120
                                                                        : 7680;
      EXPECT_EQ(size, 1080 * row);
    }
    // The two kinds of component differ in their close result, and the test pins both: noErr from
    // a decompressor, -2005 from a compressor.
    EXPECT_EQ(r.host.Close(ci), c.decompressor ? noErr : -2005);
  }
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(r.host.Unbalanced().empty()) << r.host.Unbalanced().front();
}

// Opening must still succeed without the resource. The error appears only when the codec
// information is asked for, and closing afterwards must leave the books balanced.
TEST(TarnfellCodec, AMissingCodecResourceAnswersTheResourceError) {
  Registered r(false);
  ASSERT_TRUE(r.ok);
  for (const char* entry : {"TarnCodecDesktopV210", "TarnIMCOCodec"}) {
    ComponentInstance ci = r.host.Open(entry);
    ASSERT_NE(ci, nullptr);
    uint8_t info[72] = {};
    EXPECT_EQ(r.host.Select(ci, 0, {reinterpret_cast<intptr_t>(info)}), resNotFound) << entry;
    r.host.Close(ci);
  }
  EXPECT_TRUE(r.host.Unbalanced().empty());
}

// Frames of two lines through each format's compressor and decompressor in
// the host, against the reference's rows.
TEST(TarnfellCodec, FramesThroughTheComponentsEqualTheReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  Registered r;
  ASSERT_TRUE(r.ok);
  // A fixed seed gives the same pixels on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  struct Fmt {
    const char *compressor, *decompressor, *name;
    const tfcodec::RowCodec* codec;
  };
  const tfcodec::V210Codec v210;
  const tfcodec::DV10Codec dv10;
  const int h = 2;
  for (Fmt f : {Fmt{"TarnIMCOCodecV210", "TarnCodecDesktopV210", "v210", &v210},
                Fmt{"TarnIMCOCodec", "TarnCodecDesktop", "dv10", &dv10}})
    for (int w : {720, 1280, 1920, 1001}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(w));
      // For v210 the padding completes a multiple of 48 pixels: 720 and 1920 need none, 1280 gets
      // 16 (1296) and 1001 gets 7 (1008). DV10 has no padding. This width also sets the row bytes
      // of both the source and the drawn picture.
      const int src_px = w + f.codec->Padding(w);  // the host supplies the padding pixels
      std::vector<uint8_t> pixels = RandomPixels(rng, size_t(src_px) * h, false), data, want;
      ComponentInstance co = r.host.Open(f.compressor);
      ASSERT_EQ(r.host.Compress(co, pixels, w, h, src_px * 4, &data), noErr);
      r.host.Close(co);
      // The reference reads its own source pixels a line.
      const int ref_px = f.codec->SourcePixels(w);
      std::vector<uint8_t> ref_src;
      for (int y = 0; y < h; ++y)
        ref_src.insert(ref_src.end(), pixels.begin() + y * src_px * 4,
                       pixels.begin() + (y * src_px + ref_px) * 4);
      ASSERT_TRUE(Reference(std::string(f.name) + "-encode", w, "argb", h, ref_src, &want));
      EXPECT_EQ(data, want);
      ComponentInstance dec = r.host.Open(f.decompressor);
      std::vector<uint8_t> drawn;
      // The decompressor is fed the rows just compressed, and the reference decodes the same
      // bytes, so both start from one input. The drawn picture includes the padding pixels, as the
      // reference's output does.
      ASSERT_EQ(r.host.Decompress(dec, data, w, h, src_px * 4, &drawn), noErr);
      r.host.Close(dec);
      ASSERT_TRUE(Reference(std::string(f.name) + "-decode", w, "argb", h, data, &want));
      EXPECT_EQ(drawn, want);
    }
  EXPECT_TRUE(r.host.Unbalanced().empty()) << r.host.Unbalanced().front();
}

// Owns a zeroed image description handle for the length of a scope. The parameter blocks below
// only borrow it, so the object has to outlive every Select call that uses them.
struct Description {
  ImageDescriptionHandle h;
  Description(int w, int height)
      : h(reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)))) {
    (*h)->idSize = sizeof(ImageDescription);
    (*h)->cType = FourCC("v210");
    (*h)->width = int16_t(w), (*h)->height = int16_t(height), (*h)->depth = 32;
  }
  ~Description() { DisposeHandle(reinterpret_cast<Handle>(h)); }
};

// Describes a caller's pixel buffer without owning it. The bounds run top, left, bottom, right,
// and size is in bits per pixel.
PixMap MapOf(uint8_t* base, int w, int h, int row_bytes, OSType format, int16_t size) {
  PixMap m{};
  m.baseAddr = reinterpret_cast<char*>(base);
  // The flag marks the record as a PixMap and shares the field with the row size, so the row bytes
  // must stay clear of it. The largest used here is 1920 * 8 = 15360.
  m.rowBytes = int16_t(row_bytes | kPixMapFlag);
  m.bounds = QTRect{0, 0, int16_t(h), int16_t(w)};
  m.pixelFormat = format, m.pixelSize = size;
  return m;
}

// A decompressor whose destination asks for 'b64a' draws 16-bit channels and
// asks QuickTime for that type; a compressor fed 'b64a' asks for it as its
// source and encodes the 16-bit values.
TEST(TarnfellCodec, B64aIsNegotiatedAndConvertedBothWays) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  Registered r;
  ASSERT_TRUE(r.ok);
  std::mt19937 rng(5);
  const int w = 1920, h = 2, row = 5120;
  // The destination or source can ask for 16-bit channels in two ways, by the 'b64a' format code
  // or by a zero format with a pixel size of 64. Both must lead to the same negotiation.
  for (auto [format, size] : {std::pair{FourCC("b64a"), int16_t(64)}, std::pair{OSType(0), int16_t(64)}}) {
    // Compress from 'b64a'.
    std::vector<uint8_t> src = RandomPixels(rng, size_t(w) * h, true), data(size_t(row) * h + 64, 0xEE), want;
    Description d(w, h);
    CodecCapabilities caps{};
    CodecCompressParams cp{};
    cp.imageDescription = d.h, cp.capabilities = &caps, cp.startLine = 0, cp.stopLine = h;
    cp.srcPixMap = MapOf(src.data(), w, h, w * 8, format, size);
    ComponentInstance co = r.host.Open("TarnIMCOCodecV210");
    // Selector 3 must come before 4: it states the wanted source type and the buffer size. The
    // output pointer is still null at this point and is set only after this call.
    ASSERT_EQ(r.host.Select(co, 3, {reinterpret_cast<intptr_t>(&cp)}), noErr);
    EXPECT_EQ(cp.wantedSourcePixelType, FourCC("b64a"));
    EXPECT_EQ(cp.wantedPixelSize, 0);
    EXPECT_EQ(cp.bufferSize, row * h);
    cp.data = reinterpret_cast<char*>(data.data());
    ASSERT_EQ(r.host.Select(co, 4, {reinterpret_cast<intptr_t>(&cp)}), noErr);
    // The description was created zeroed, so a dataSize of 5120 * 2 = 10240 must have been written
    // by the compressor.
    EXPECT_EQ((*d.h)->dataSize, row * h);
    r.host.Close(co);
    ASSERT_TRUE(Reference("v210-encode", w, "b64a", h, src, &want));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin()));
    EXPECT_TRUE(std::all_of(data.begin() + row * h, data.end(), [](uint8_t b) { return b == 0xEE; }));

    // Decompress to 'b64a'.
    data.resize(size_t(row) * h);
    std::vector<uint8_t> out(size_t(w) * 8 * h, 0);
    CodecDecompressParams dp{};
    dp.imageDescription = d.h, dp.capabilities = &caps, dp.startLine = 0, dp.stopLine = h;
    dp.data = reinterpret_cast<char*>(data.data()), dp.bufferSize = int32_t(data.size());
    dp.dstPixMap = MapOf(out.data(), w, h, w * 8, format, size);
    ComponentInstance dec = r.host.Open("TarnCodecDesktopV210");
    // The decompressor's calls run in order: 512 negotiates the pixel type, 513 reports the size
    // of the per-frame record, 514 prepares that record and 515 draws from it.
    ASSERT_EQ(r.host.Select(dec, 512, {reinterpret_cast<intptr_t>(&dp)}), noErr);
    ASSERT_NE(dp.wantedDestinationPixelTypes, nullptr);
    EXPECT_EQ((*dp.wantedDestinationPixelTypes)[0], FourCC("b64a"));
    // The list of wanted types ends with a zero entry, so 'b64a' is the only type offered.
    EXPECT_EQ((*dp.wantedDestinationPixelTypes)[1], 0u);
    // 1920 is a multiple of 48, so no extra width is requested: the buffer is as wide as the
    // picture and extendWidth is 0.
    EXPECT_EQ(dp.requestedBufferWidth, w);
    EXPECT_EQ(caps.extendWidth, 0);
    EXPECT_EQ(caps.flags, 0x12000);
    ImageSubCodecDecompressCapabilities sub{int32_t(sizeof sub), 0, 0};
    ASSERT_EQ(r.host.Select(dec, 513, {reinterpret_cast<intptr_t>(&sub)}), noErr);
    EXPECT_EQ(sub.decompressRecordSize, 72);
    // The caller supplies the codec's private storage, so this must be at least the
    // decompressRecordSize that selector 513 reported.
    std::vector<char> part(72);
    ImageSubCodecDecompressRecord drp{};
    drp.codecData = part.data();
    ASSERT_EQ(r.host.Select(dec, 514, {reinterpret_cast<intptr_t>(&dp), reinterpret_cast<intptr_t>(&drp), 0}),
              noErr);
    // Only the record is passed here, not the decompression parameters, so drawing depends on the
    // preceding 514 call. The storage behind codecData must still be alive.
    ASSERT_EQ(r.host.Select(dec, 515, {reinterpret_cast<intptr_t>(&drp)}), noErr);
    r.host.Close(dec);
    ASSERT_TRUE(Reference("v210-decode", w, "b64a", h, data, &want));
    EXPECT_EQ(out, want);
  }
  EXPECT_TRUE(r.host.Unbalanced().empty()) << r.host.Unbalanced().front();
}

// A sample shorter than its frame: an error and nothing drawn; the size
// query refuses data too short to hold its size field.
TEST(TarnfellCodec, AShortSampleDrawsNothingAndAnswersAnError) {
  Registered r;
  ASSERT_TRUE(r.ok);
  const int w = 720, h = 4, row = 1920;
  ComponentInstance dec = r.host.Open("TarnCodecDesktopV210");
  // A whole frame is 1920 * 4 = 7680 bytes. The cases are one byte short (7679), one row short
  // (5760) and a single byte.
  for (size_t bytes : {size_t(row) * h - 1, size_t(row) * (h - 1), size_t(1)}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> data(bytes, 0x55), out;
    EXPECT_EQ(r.host.Decompress(dec, data, w, h, w * 4, &out), -8960);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }))
        << "drew from a short sample";
  }
  // The same instance then accepts exactly 7680 bytes, which shows that the limit is not off by
  // one and that a refusal leaves the decompressor usable.
  std::vector<uint8_t> whole(size_t(row) * h, 0x55), out;
  EXPECT_EQ(r.host.Decompress(dec, whole, w, h, w * 4, &out), noErr);
  uint8_t head[28] = {};
  // The size field is big-endian in bytes 24 to 27. It reads 0x00010203 = 66051, and the answer
  // adds 32, giving 66083.
  head[24] = 0x00, head[25] = 0x01, head[26] = 0x02, head[27] = 0x03;
  int32_t size = 0;
  EXPECT_EQ(
      r.host.Select(dec, 8, {0, reinterpret_cast<intptr_t>(head), 28, 0, reinterpret_cast<intptr_t>(&size)}),
      noErr);
  EXPECT_EQ(size, 0x00010203 + 32);
  EXPECT_EQ(
      r.host.Select(dec, 8, {0, reinterpret_cast<intptr_t>(head), 27, 0, reinterpret_cast<intptr_t>(&size)}),
      paramErr);
  EXPECT_EQ(r.host.Select(dec, 8, {0, reinterpret_cast<intptr_t>(head), 28, 0, 0}), paramErr);
  // A size field that overflows with the header is a damaged sample.
  for (uint32_t field : {0x7FFFFFDFu, 0x7FFFFFE0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(field);
    head[24] = uint8_t(field >> 24), head[25] = uint8_t(field >> 16), head[26] = uint8_t(field >> 8),
    head[27] = uint8_t(field);
    // The marker value shows that a refused query leaves the caller's size untouched.
    size = -1;
    const ComponentResult answer =
        r.host.Select(dec, 8, {0, reinterpret_cast<intptr_t>(head), 28, 0, reinterpret_cast<intptr_t>(&size)});
    if (field == 0x7FFFFFDFu) {
      EXPECT_EQ(answer, noErr);
      EXPECT_EQ(size, INT32_MAX);
    } else {
      EXPECT_EQ(answer, -8960);
      EXPECT_EQ(size, -1);
    }
  }
  r.host.Close(dec);
  EXPECT_TRUE(r.host.Unbalanced().empty());
}

}  // namespace

namespace {

// The test host program with the card's entries: each frame packed by the
// v210 compressor entry and drawn by the v210 decompressor entry, each
// named with --card alone, comes back as it went in (grey steps eight
// pixels wide, so neither 4:2:2 nor a row's last partial group, which holds
// its last pixel only in part, loses more than rounding): at a width of
// whole groups and at 1000 pixels, whose rows the decompressor draws past
// the width.
TEST(TfCodecProgram, QthostRoundTripsAFrameThroughTheCardEntries) {
  // readlink does not terminate its result. The zeroed array and the length of one less than its
  // size guarantee a final zero byte.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The qthost program is expected in the same directory as the test binary.
  const std::string dir = std::string(self).substr(0, std::string(self).rfind('/'));
  const std::string base = ::testing::TempDir() + "tfcodec_qthost";
  for (int width : {720, 1000}) {
    SCOPED_TRACE("width " + std::to_string(width));
    constexpr int kHeight = 6;
    std::vector<uint8_t> frame(size_t(width) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &frame[(size_t(y) * size_t(width) + size_t(x)) * 4];
        p[0] = 255;
        // Grey levels run from 16 to 235 and change every eight pixels and every line. At x = 16,
        // y = 1 the value is 16 + (2 * 3 + 29) % 220 = 51.
        p[1] = p[2] = p[3] = uint8_t(16 + (x / 8 * 3 + y * 29) % 220);
      }
    const std::string raw = base + ".raw", packed = base + ".v210", drawn = base + ".drawn",
                      out = base + ".txt";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program reads it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    const std::string size = " --size " + std::to_string(width) + "x" + std::to_string(kHeight);
    // Standard output and error both go to one file that each run overwrites, so transcript()
    // shows the run that just failed.
    auto run = [&](const std::string& args) {
      return std::system((dir + "/qthost " + kModule + " " + args + " >" + out + " 2>&1").c_str());
    };
    auto transcript = [&] {
      std::stringstream text;
      text << std::ifstream(out).rdbuf();
      return text.str();
    };
    ASSERT_EQ(run("TarnIMCOCodecV210 --card --frame " + raw + size + " --out " + packed), 0) << transcript();
    ASSERT_EQ(run("TarnCodecDesktopV210 --card --frame " + packed + size + " --out " + drawn), 0) << transcript();
    std::ifstream in(drawn, std::ios::binary);
    const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The sizes must match before the loop indexes both buffers. At 1000 pixels this also shows
    // that the 8 padding pixels are not in the written frame.
    ASSERT_EQ(back.size(), frame.size());
    int worst = 0;
    size_t at = 0;
    // Keeps the largest difference and its byte index, so one message can name the worst pixel in
    // place of thousands of failures.
    for (size_t i = 0; i < frame.size(); ++i)
      if (std::abs(int(back[i]) - int(frame[i])) > worst) worst = std::abs(int(back[i]) - int(frame[i])), at = i;
    EXPECT_LE(worst, 2) << "pixel " << at / 4 % size_t(width) << ", line " << at / 4 / size_t(width)
                        << ", byte " << at % 4;
    for (const std::string& f : {raw, packed, drawn, out}) std::remove(f.c_str());
  }
}

}  // namespace
