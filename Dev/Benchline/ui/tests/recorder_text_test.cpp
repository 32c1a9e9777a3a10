#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RecorderText.h"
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

TEST(RecorderText, TimeCodes) {
  EXPECT_EQ(formatTimeCode(0x10203040, ':'), "10:20:30:40");
  EXPECT_EQ(formatTimeCode(0x01020304, 0), "01020304");
  EXPECT_EQ(formatTimeCode(0x23595924, ';'), "23;59;59;24");
}

}  // namespace
