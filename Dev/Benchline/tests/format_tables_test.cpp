// The video-mode and capture-format tables for each set of card
// capabilities, their lookups, and the fixed short-name table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatTables.h"

namespace {

// Rebuilds the video-mode and capture-format tables for chosen sets of memory formats and
// capability bits, then compares the rows, their order and their fields with expected lists. The
// tables are shared state: buildFormatTables replaces their contents and the lookups answer from
// the latest build, so a test has to build before it looks up a mode or format. modesOf reduces
// the video table to its mode numbers in row order. The short-name table stands apart from this
// and is read without a build.
std::vector<int> modesOf() {
  std::vector<int> out;
  for (const VideoModeInfo& row : videoModeTable()) out.push_back(row.mode);
  return out;
}

TEST(FormatTables, VideoModeRowsPerCapabilitySet) {
  // Row order is checked as well as the set of modes, because searches that take the first fitting
  // row depend on it: 1920 x 1080 at 25 fps has to meet mode 8 before mode 11.
  const std::vector<int> base = {0, 1, 16, 2, 3, 4, 6, 5, 7, 8, 11, 9, 12, 10, 13};
  std::vector<int> with2k = base;
  for (int m : {19, 21, 20, 22}) with2k.push_back(m);
  std::vector<int> with1556 = with2k;
  for (int m : {14, 15}) with1556.push_back(m);
  struct Case {
    DWORD caps;
    std::vector<int> modes;
  } cases[] = {
      {0, base},
      {CAP_1556_MODES, base},  // the 1556 rows need the 2K modes too
      {CAP_2K_MODES, with2k},
      {CAP_2K_MODES | CAP_1556_MODES, with1556},
      {0x1F, with1556},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, c.caps);
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, c.caps);  // a rebuild does not add rows
    EXPECT_EQ(modesOf(), c.modes);
  }
}

TEST(FormatTables, VideoModeRowsHoldTheirDescriptionsRatesAndDropFrameChoice) {
  buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES | CAP_1556_MODES);
  // scale and fps are the values getVideoModeRate reports. The real rate is fps * 1000 / scale, so
  // 30 with 1001 is 29.97 and 30 with 1000 is exactly 30.
  struct Row {
    int mode;
    const char* description;
    int width, height, timeCodeMode;
    double scale, fps;
    INT32 flags;
  } rows[] = {
      {0, "\"PAL\"   (720 x 576 25 fps Interlaced)", 720, 576, 3, 1000, 25, 6},
      {1, "\"NTSC\"  (720 x 486 29.97 fps Interlaced)", 720, 486, 1, 1001, 30, 7},
      {16, "\"720p, 50\"  (1280 x 720 50 fps Progressive)", 1280, 720, 7, 1000, 50, 6},
      {2, "\"720p, 59.94\"  (1280 x 720 59.94 fps Progressive)", 1280, 720, 5, 1001, 60, 7},
      {3, "\"720p, 60\"  (1280 x 720 60 fps Progressive)", 1280, 720, 5, 1000, 60, 6},
      {4, "\"1080psf, 23.98\"   (1920 x 1080 23.98 fps Segment Frame)", 1920, 1080, 4, 1001, 24, 6},
      {8, "\"1080i, 50\"   (1920 x 1080 25 fps Interlaced)", 1920, 1080, 3, 1000, 25, 6},
      {9, "\"1080i, 59.94\"   (1920 x 1080 29.97 fps Interlaced frame)", 1920, 1080, 1, 1001, 30, 7},
      {12, "\"1080p, 29.97\"   (1920 x 1080 29.97 fps Progressive)", 1920, 1080, 1, 1001, 30, 7},
      // 30.00 and 24-frame 2K modes have no drop-frame counting.
      {10, "\"1080i, 60\"   (1920 x 1080 30 fps Interlaced)", 1920, 1080, 1, 1000, 30, 6},
      {13, "\"1080p, 30\"   (1920 x 1080 30 fps Progressive)", 1920, 1080, 1, 1000, 30, 6},
      {19, "\"2048, 23.98\"   (2048 x 1080 23.98 fps Segment Frame)", 2048, 1080, 4, 1001, 24, 6},
      {21, "\"2048, 23.98\"   (2048 x 1080 23.98 fps Progressive Frame)", 2048, 1080, 4, 1001, 24, 6},
      {20, "\"2048, 24\"   (2048 x 1080 24 fps Segment Frame)", 2048, 1080, 4, 1000, 24, 6},
      {22, "\"2048, 24\"   (2048 x 1080 24 fps Progressive Frame)", 2048, 1080, 4, 1000, 24, 6},
      {14, "\"HSDL 14.98\"   (2048 x 1556 14.98 fps Segment Frame)", 2048, 1556, 8, 1001, 15, 4},
      {15, "\"HSDL 15\"   (2048 x 1556 15 fps Segment Frame)", 2048, 1556, 8, 1000, 15, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    const VideoModeInfo* info = findVideoMode(r.mode);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->description, r.description);
    EXPECT_EQ(info->width, r.width);
    EXPECT_EQ(info->height, r.height);
    EXPECT_EQ(info->timeCodeMode, r.timeCodeMode);
    EXPECT_EQ(info->flags, r.flags);
    std::string name;
    EXPECT_TRUE(getVideoModeName(r.mode, name));
    EXPECT_EQ(name, r.description);
    double scale = 0, fps = 0;
    getVideoModeRate(r.mode, scale, fps);
    EXPECT_EQ(scale, r.scale);
    EXPECT_EQ(fps, r.fps);
  }
  // Drop frame is offered exactly on the 29.97 and 59.94 rows.
  for (const VideoModeInfo& row : videoModeTable()) {
    // The row itself keeps scale as a ratio, with 1.0 for an exact rate, unlike the 1000 or 1001
    // that getVideoModeRate reports. The fps test leaves out the 23.98 and 14.98 rows, whose scale
    // also differs from 1.0 but which count 24 and 15.
    const bool ntscRate = row.scale != 1.0 && (row.fps == 30 || row.fps == 60);
    EXPECT_EQ((row.flags & VM_FLAG_DROP_FRAME) != 0, ntscRate) << row.mode;
  }
  // A failed name lookup overwrites the string, while a failed rate lookup leaves both numbers
  // alone. The starting values "x" and -1 make the two behaviours visible.
  std::string name = "x";
  EXPECT_FALSE(getVideoModeName(23, name));
  EXPECT_EQ(name, "unknown");
  double scale = -1, fps = -1;
  getVideoModeRate(23, scale, fps);
  EXPECT_EQ(scale, -1);
  EXPECT_EQ(fps, -1);
}

TEST(FormatTables, CaptureFormatRowsFollowMemoryFormatsAndCapabilities) {
  // A row needs its memory formats in the set, and the MPEG2 and H264 rows need their capability
  // bit as well. Memory format 8 with the H.264 bit therefore gives three rows, and an empty set
  // gives none even with all the bits of 0x1F.
  struct Case {
    std::set<int> memory;
    DWORD caps;
    std::vector<std::string> descriptions;
  } cases[] = {
      {{0, 1, 3, 5, 6, 7, 8, 9},
       CAP_MPEG2_ADAPTER | CAP_H264_ADAPTER,
       {"QuickTime LS10", "QuickTime V210", "QuickTime 2VUY", "QuickTime None", "Cineon RGB 10 bit",
        "Cineon RGB 10 bit Rev", "DPX RGB 10 bit", "DPX RGB 10 bit Rev", "TGA RGBA 8 bit", "TGA RGB 8 bit",
        "AVI YUV 8 bit", "AVI RGB 8 bit", "AVI RGBA 8 bit", "MPEG2", "H264"}},
      // Without memory format 0 "QuickTime None" stays out though 9 is there.
      {{9}, 0, {"TGA RGB 8 bit", "AVI RGB 8 bit"}},
      {{8}, CAP_H264_ADAPTER, {"QuickTime 2VUY", "AVI YUV 8 bit", "H264"}},
      {{}, 0x1F, {}},
  };
  for (const Case& c : cases) {
    buildFormatTables(c.memory, c.caps);
    std::vector<std::string> got;
    for (const CaptureFormatInfo& row : captureFormatTable()) got.push_back(row.description);
    EXPECT_EQ(got, c.descriptions);
  }
  // The first two rows differ only in CAP_SCALED_RGB, which raises the flags from 8 to 9 by
  // setting bit 0; the (2, 3) row stays at 2 with the same capability. The AVI row shows that a
  // row can be in the table and still have listed at 0.
  struct Row {
    DWORD caps;
    int fileFormat, memoryFormat;
    INT32 flags;
    const char* ext;
    int channels, listed;
  } rows[] = {
      {0, 3, 7, 8, "cin", 0, 1},
      {CAP_SCALED_RGB, 3, 7, 9, "cin", 0, 1},
      {CAP_SCALED_RGB, 7, 9, 3, "avi", 0, 0},
      {CAP_SCALED_RGB, 2, 3, 2, "mov", 8, 1},
      {CAP_SCALED_RGB | CAP_MPEG2_ADAPTER, 9, 8, 6, "mpeg", 2, 1},
      {CAP_SCALED_RGB | CAP_H264_ADAPTER, 11, 8, 6, "mpg", 2, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fileFormat);
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, r.caps);
    const CaptureFormatInfo* row = nullptr;
    // The search uses both numbers because one file format can have several rows. A pair that is
    // not found leaves row null, and the ASSERT then ends the test before it is used.
    for (const CaptureFormatInfo& f : captureFormatTable())
      if (f.fileFormat == r.fileFormat && f.memoryFormat == r.memoryFormat) row = &f;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->flags, r.flags);
    EXPECT_EQ(row->extension, r.ext);
    EXPECT_EQ(row->embeddedAudioChannels, r.channels);
    EXPECT_EQ(row->listed, r.listed);
  }
  buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, 0);
  std::string name;
  EXPECT_TRUE(getFileFormatName(2, name));
  EXPECT_EQ(name, "QuickTime V210");
  EXPECT_TRUE(getCaptureFormatName(2, 9, name));
  EXPECT_EQ(name, "QuickTime None");
  // Both numbers occur in the table, 2 in the QuickTime rows and 7 in a Cineon row, but not
  // together. The pair has to match as a whole.
  EXPECT_FALSE(getCaptureFormatName(2, 7, name));
  EXPECT_EQ(name, "unknown");
  EXPECT_FALSE(getFileFormatName(9, name));  // no MPEG-2 adapter
  EXPECT_EQ(name, "unknown");
}

TEST(FormatTables, ShortNamesTakeTheFirstRowOfAMode) {
  int count = 0;
  const VideoModeShortName* table = videoModeShortNameTable(count);
  ASSERT_EQ(count, 25);
  EXPECT_STREQ(table[0].name, "PAL");
  EXPECT_EQ(table[18].mode, 13);
  EXPECT_STREQ(table[24].name, "1556PSF_1500");
  struct Row {
    int mode;
    const char* name;
  } rows[] = {{0, "PAL"},       {1, "NTSC"},        {13, "1080P_3000"},   {21, "2KP_2400"},
              {22, "2KP_2400"}, {20, "2KPSF_2400"}, {14, "1556PSF_1498"}, {23, nullptr},
              {29, nullptr},    {-1, nullptr}};
  // A null name stands for a mode without a short name. The lookup answers such modes, -1
  // included, with a null pointer and not with the text "unknown" that getVideoModeName gives.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    if (r.name)
      EXPECT_STREQ(videoModeShortName(r.mode), r.name);
    else
      EXPECT_EQ(videoModeShortName(r.mode), nullptr);
  }
}

}  // namespace
