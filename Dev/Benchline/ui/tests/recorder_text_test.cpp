/*
 * Checks the functions that make the recorder's texts from plain values, without opening a window.
 * Tables of inputs and expected strings cover free space, time codes and drop-frame labels; one
 * test asks for the space of a real folder whose free space is limited to a known size.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RecorderText.h"
#include "TimeCode.h"
#include "tarn/disk_space.h"
#include "tarn/paths.h"

namespace {

TEST(RecorderText, FreeSpaceTexts) {
  struct Case {
    ULONGLONG bytes;
    const char* text;
  } cases[] = {
      {0, "Free space on disk E: 0  b"},
      {1023, "Free space on disk E: 0  b"},
      {1536, "Free space on disk E: 1.5 Kb"},
      {1ull << 20, "Free space on disk E: 1 Mb"},
      {13260550554ull, "Free space on disk E: 12.35 Gb"},
      {5ull << 40, "Free space on disk E: 5 Tb"},
      {3ull << 50, "Free space on disk E: 3072 Tb"},  // no unit beyond T
  };
  for (const Case& c : cases) EXPECT_EQ(freeSpaceText("E:", c.bytes), c.text) << c.bytes;
}

TEST(RecorderText, TheScratchFoldersDrive) {
  EXPECT_EQ(scratchDrive("E:\\media\\"), "E:");
  EXPECT_EQ(scratchDrive("\\\\server\\share"), "");
  EXPECT_EQ(scratchDrive(""), "");
}

TEST(RecorderText, TheQueryAnswersTheFoldersLimitAndKeepsTheTextOnFailure) {
  std::string folder = (std::filesystem::temp_directory_path() / "arv_ui_free_space").string();
  std::filesystem::create_directories(folder);
  // The limit makes the answer predictable: 1536 bytes are 1.5 Kb.
  tarn::disk_space::LimitFolder(folder, 1536);
  std::string root = tarn::paths::ToWindows(folder);
  std::string text = "before";
  ASSERT_TRUE(queryFreeSpaceText(root, &text));
  EXPECT_EQ(text, "Free space on disk " + root + " 1.5 Kb");
  tarn::disk_space::ClearFolder(folder);
  std::filesystem::remove_all(folder);

  text = "before";
  EXPECT_FALSE(queryFreeSpaceText(root + "\\missing\\", &text));
  EXPECT_EQ(text, "before");
}

// Each byte of the word holds two decimal digits, so hexadecimal 10203040 reads 10:20:30:40. A
// separator of 0 joins the digits.
TEST(RecorderText, TimeCodes) {
  EXPECT_EQ(formatTimeCode(0x10203040, ':'), "10:20:30:40");
  EXPECT_EQ(formatTimeCode(0x01020304, 0), "01020304");
  EXPECT_EQ(formatTimeCode(0x23595924, ';'), "23;59;59;24");
}

TEST(RecorderText, TheTimeCodeDisplayInEveryMode) {
  struct Case {
    int mode;
    INT64 frame;
    const char* text;
  } cases[] = {
      {1, 30 * 61 + 5, "00:01:01:05"},  {2, 1800, "00;01;00;02"},        {3, 25 * 3600, "01:00:00:00"},
      {4, 24 * 60 + 23, "00:01:00:23"}, {5, 60 * 2 + 59, "00:00:02:29"},  // two frames a label
      {6, 3600, "00;01;00;02"},         {7, 50 * 10 + 2, "00:00:10:01"}, {8, 15 * 61, "00:01:01:00"},
      {0, 10, "--:--:--:--"},           {9, 10, "--:--:--:--"},
  };
  // Mode 2 skips labels ;00 and ;01 at a new minute, so frame 1800 shows 00;01;00;02. Unknown
  // modes give dashes.
  for (const Case& c : cases) EXPECT_EQ(timeCodeDisplayText(c.frame, 0, c.mode), c.text) << c.mode;
  EXPECT_EQ(timeCodeDisplayText(100, -1, 3), "--:--:--:--");
}

TEST(RecorderText, SkippedDropFrameLabelsMoveToTheFirstLabelOfTheirMinute) {
  struct Case {
    int mode;
    DWORD typed, fixed;
  } cases[] = {
      {2, 0x00010001, 0x00010002}, {2, 0x00010000, 0x00010002}, {2, 0x00100000, 0x00100000},
      {2, 0x00010102, 0x00010102}, {6, 0x00010000, 0x00010002}, {6, 0x00010001, 0x00010002},
      {6, 0x00200001, 0x00200001}, {1, 0x00010000, 0x00010000},
  };
  for (const Case& c : cases) {
    TimeCode tc;
    tc.fromWord(c.typed);
    fixDropFrameLabel(&tc, c.mode);
    EXPECT_EQ(tc.toWord(), c.fixed) << c.mode << " " << std::hex << c.typed;
    if (c.fixed != c.typed) {
      TimeCode back;
      // A skipped label would not survive the way to frames and back, so an unchanged result
      // proves that the label exists.
      back.fromFrames(unsigned(tc.toFrames(c.mode)), c.mode);
      EXPECT_EQ(back.toWord(), c.fixed) << "an existing label";
    }
  }
  struct Limit {
    int mode, limit;
  } limits[] = {{1, 29}, {2, 29}, {3, 24}, {4, 23}, {5, 29}, {6, 29}, {7, 24}, {8, 14}, {0, 0}};
  // Modes 5, 6 and 7 number frames in pairs, hence 29 or 24 and not 59 or 49.
  for (const Limit& l : limits) EXPECT_EQ(frameLimit(l.mode), l.limit) << l.mode;
}

}  // namespace
