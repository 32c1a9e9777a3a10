// Frame geometry of the device library, against the worked values.
#include <gtest/gtest.h>

#include <string>

#include "loomset_defs.h"
#include "tarn/debug_sink.h"

namespace {

// Checks line, frame, buffer and VBI sizes by sending a table of cases through one dispatcher and
// comparing each result with the row's constant. A new value needs only a row; a new function also
// needs a tag here and a case in the dispatcher. Separate tests cover what a row can't express:
// the debug trace text, the identity of the version string, and the core functions that take an
// explicit mode bound.
enum Fn { LinePixels, FrameLines, LineBytes, FrameBytes, Golden, VBILines, GroupPixels };

struct Case {
  Fn fn;
  // Passed in the order of the function's own parameters, with 0 in the places it doesn't take. a
  // is the video mode except for GroupPixels, where a is the memory format and b the pixel count.
  unsigned a, b, c;
  int expected;
  const char* why;
};

int Call(const Case& t) {
  switch (t.fn) {
    case LinePixels: return LoomsetLinePixels(t.a);
    case FrameLines: return LoomsetFrameLines(t.a, t.b);
    case LineBytes: return LoomsetLineBytes(t.a, t.b);
    case FrameBytes: return LoomsetFrameBytes(t.a, t.b, t.c);
    case Golden: return LoomsetGolden(t.a, t.b, t.c);
    case VBILines: return LoomsetVBILines(t.a, t.b);
    case GroupPixels: return LoomsetBytesForGroupPixels(t.a, t.b);
  }
  // Reached only for a tag without a case. No row expects this value, so a forgotten case fails,
  // whereas returning 0 would pass for the rows that expect 0.
  return -12345;
}

// LS10 Golden rows round up to whole pages and then add pages: 576 lines of 1800 bytes are 1036800
// bytes, or 253.1 pages, so 254 + 2 = 256 pages, 1048576 bytes. V210 packs 48 pixels into 128
// bytes: 1280 pixels round up to 27 groups, giving 27 * 128 = 3456.
const Case kCases[] = {
    // Golden sizes (4096-byte pages).
    {Golden, 9, MEM_FMT_V210, UPD_FMT_FRAME, 5529600, "1080i V210 frame is whole pages"},
    {Golden, 0, MEM_FMT_LS10, UPD_FMT_FRAME, 1048576, "576i LS10 frame: 254 pages + 2"},
    {Golden, 0, MEM_FMT_LS10, UPD_FMT_FIELD, 524288, "576i LS10 field: 127 pages + 1"},
    {Golden, 1, MEM_FMT_LS10, 2, 884736, "486i LS10 update 2: frame size, 214 pages + 2"},
    {Golden, 2, MEM_FMT_ARGB, UPD_FMT_FRAME, 3686400, "720p ARGB already whole pages"},
    {Golden, 1, MEM_FMT_ARGB, UPD_FMT_FIELD, 700416, "no extra pages outside LS10"},
    // Pixels and lines.
    {LinePixels, 0, 0, 0, 720, ""},
    {LinePixels, 16, 0, 0, 1280, ""},
    {LinePixels, 28, 0, 0, 1920, ""},
    {LinePixels, 19, 0, 0, 2048, ""},
    {FrameLines, 1, UPD_FMT_FIELD, 0, 243, "486 halves to 243"},
    {FrameLines, 1, UPD_FMT_INVALID, 0, 243, "update 2 halves the lines too"},
    {FrameLines, 1, 3, 0, 243, "update 3 halves the lines too"},
    {FrameLines, 14, UPD_FMT_FRAME, 0, 1556, ""},
    {FrameLines, 9, 4, 0, 0, "update format 4 is out of range"},
    {FrameBytes, 1, MEM_FMT_ARGB, UPD_FMT_INVALID, 2880 * 486, "update 2 sizes the full frame"},
    {FrameBytes, 1, MEM_FMT_ARGB, UPD_FMT_FIELD, 2880 * 486 / 2, ""},
    // Line bytes by memory format.
    {LineBytes, 9, MEM_FMT_ARGB, 0, 7680, ""},
    {LineBytes, 9, MEM_FMT_LS10, 0, 4800, ""},
    {LineBytes, 9, MEM_FMT_LS8, 0, 3840, ""},
    {LineBytes, 9, MEM_FMT_2VUY, 0, 3840, ""},
    {LineBytes, 9, MEM_FMT_V210, 0, 5120, ""},
    {LineBytes, 9, MEM_FMT_BGR, 0, 5760, ""},
    {LineBytes, 0, MEM_FMT_V210, 0, 1920, ""},
    {LineBytes, 2, MEM_FMT_V210, 0, 3456, "720p V210 rounds to 1296 pixels, not 3413"},
    {LineBytes, 3, MEM_FMT_V210, 0, 3456, ""},
    {LineBytes, 16, MEM_FMT_V210, 0, 3456, ""},
    {LineBytes, 17, MEM_FMT_V210, 0, 3456, ""},
    {LineBytes, 18, MEM_FMT_V210, 0, 3456, ""},
    {LineBytes, 2, MEM_FMT_LS10, 0, 3200, "only V210 rounds to the pixel group"},
    {LineBytes, 14, MEM_FMT_V210, 0, 5504, "2048-pixel V210 lines: 2064 pixels"},
    {LineBytes, 21, MEM_FMT_V210, 0, 5504, ""},
    {GroupPixels, MEM_FMT_V210, 1280, 0, 3456, ""},
    {GroupPixels, MEM_FMT_V210, 1, 0, 128, "one pixel costs a whole group"},
    {GroupPixels, MEM_FMT_ARGB, 7, 0, 28, ""},
    {GroupPixels, MEM_FMT_VUYA, 1920, 0, 0, ""},
    {GroupPixels, MEM_FMT_V210, 0xFFFFFFFFu, 0, 0, "a result beyond 32 bits answers 0"},
    // No geometry: modes 29-31, VID_INVALID, memory format 10.
    {LinePixels, 29, 0, 0, 0, ""},
    {LinePixels, VID_INVALID, 0, 0, 0, ""},
    {FrameLines, 30, UPD_FMT_FRAME, 0, 0, ""},
    {LineBytes, 31, MEM_FMT_ARGB, 0, 0, ""},
    {LineBytes, 9, MEM_FMT_VUYA, 0, 0, ""},
    {FrameBytes, 29, MEM_FMT_V210, UPD_FMT_FRAME, 0, ""},
    {FrameBytes, 9, MEM_FMT_VUYA, UPD_FMT_FRAME, 0, ""},
    {Golden, 31, MEM_FMT_ARGB, UPD_FMT_FRAME, 0, ""},
    {Golden, VID_INVALID, MEM_FMT_ARGB, UPD_FMT_FRAME, 0, ""},
    {Golden, 9, MEM_FMT_VUYA, UPD_FMT_FRAME, 0, ""},
    {Golden, 9, MEM_FMT_V210, 4, 0, ""},
    // VBI lines: frame, first field, second field.
    {VBILines, 0, 0, 0, 32, ""},   {VBILines, 0, 1, 0, 16, ""},  {VBILines, 0, 2, 0, 16, ""},
    {VBILines, 1, 0, 0, 19, ""},   {VBILines, 1, 1, 0, 10, ""},  {VBILines, 1, 2, 0, 9, ""},
    {VBILines, 16, 0, 0, 18, ""},  {VBILines, 2, 1, 0, 0, ""},   {VBILines, 10, 0, 0, 27, ""},
    {VBILines, 4, 1, 0, 13, ""},   {VBILines, 8, 2, 0, 14, ""},  {VBILines, 12, 0, 0, 34, ""},
    {VBILines, 11, 0, 0, 0, "1080p25 has none while 1080p29.97 has 34"},
    {VBILines, 0, 3, 0, 0, "kind 3 is not a kind"},
    {VBILines, 29, 0, 0, 0, ""},
};

TEST(LoomsetGeometry, WorkedValues) {
  for (const Case& t : kCases) {
    // Identifies the row in a failure, since all rows share one EXPECT line. The tag prints as its
    // enum number, so fn 4 is Golden.
    SCOPED_TRACE(std::string("fn ") + std::to_string(t.fn) + " (" + std::to_string(t.a) + ", " +
                 std::to_string(t.b) + ", " + std::to_string(t.c) + ") " + t.why);
    EXPECT_EQ(Call(t), t.expected);
  }
}

TEST(LoomsetGeometry, GoldenTracesItsAnswer) {
  tarn::debug::Capture capture;
  LoomsetGolden(VID_FMT_1080I_5994, MEM_FMT_V210, UPD_FMT_FRAME);
  // Compares the whole text, so the call must write exactly one line, with constants by name and a
  // closing newline.
  EXPECT_EQ(capture.Text(), "LoomsetGolden[VID_FMT_1080I_5994, MEM_FMT_V210, UPD_FMT_FRAME] = 5529600\n");
}

TEST(LoomsetGeometry, VersionIsOneStaticText) {
  const char* first = LoomsetVersion();
  EXPECT_STREQ(first, "5.8.0.10");
  // Compares addresses, not characters: both calls must return the same pointer, not a fresh
  // buffer per call.
  EXPECT_EQ(first, LoomsetVersion());
}

// The core library sizes modes 29-31 with the same rules.
TEST(LoomsetGeometry, CoreBoundCoversThe720pRates) {
  // With the core's mode count as the bound, this rate gets the size of the other 720p modes: 1280
  // pixels round to 1296, 3456 bytes.
  EXPECT_EQ(loomset::LineBytes(VID_FMT_720P_2500, MEM_FMT_V210, LOOMSET_CORE_MODE_COUNT), 3456);
  EXPECT_EQ(loomset::Golden(VID_FMT_720P_3000, MEM_FMT_ARGB, UPD_FMT_FRAME, LOOMSET_CORE_MODE_COUNT), 3686400);
  EXPECT_EQ(loomset::LinePixels(VID_INVALID, LOOMSET_CORE_MODE_COUNT), 0);
}

}  // namespace
