// Raw files, folders and path comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include "FileUtils.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

TEST(FileUtils, CreateFolders) {
  const std::string root = mapScratchDrive('D', "folders");
  const struct {
    const char* path;
    const char* made;  // below the scratch root
  } cases[] = {
      {"D:\\media\\clip\\", "media/clip"},
      {"D:\\deep\\a\\b\\c", "deep/a/b/c"},
      {"D:\\media\\clip", "media/clip"},  // exists already: still true
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(createFolders(c.path));
    EXPECT_TRUE(fs::is_directory(root + "/" + c.made));
  }
  // A file where a folder should go: the path cannot be made.
  writeFile(root + "/blocked", "x");
  EXPECT_FALSE(createFolders("D:\\blocked\\sub"));

  // Without a drive: relative to the current folder.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  EXPECT_TRUE(createFolders("rel\\clip"));
  EXPECT_EQ(chdir(previous), 0);
  EXPECT_TRUE(fs::is_directory(root + "/rel/clip"));
}

TEST(FileUtils, PathExists) {
  const std::string root = mapScratchDrive('D', "exists");
  fs::create_directories(root + "/x");
  writeFile(root + "/x/file.mov", "m");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  const struct {
    const char* path;
    bool exists;
  } cases[] = {
      {"D:\\x", true},            // an existing (here not empty) folder
      {"D:\\x\\file.mov", true},  // a file
      {"D:\\x\\file", true},      // found as a prefix ("file*")
      {"D:\\x\\missing.mov", false},
      {"x\\file.mov", false},  // relative: never, even when it exists
      {"Q:\\x", false},        // a drive without a root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathExists(c.path), c.exists);
  }
  EXPECT_EQ(chdir(previous), 0);
  fs::create_directories(root + "/empty");
  EXPECT_TRUE(pathExists("D:\\empty"));
}

TEST(FileUtils, IsSamePath) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\A\\b.MOV", "c:\\a\\B.mov", true},
      {"C:\\a\\b", "C:/a/b", false},
      {"C:\\a\\..\\b", "C:\\b", false},
      {"D:\\\xC4.mov", "D:\\\xE4.mov", false},  // only A to Z are folded
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(isSamePath(c.a, c.b), c.same);
  }
}

TEST(FileUtils, OpenRawFile) {
  const std::string root = mapScratchDrive('D', "raw");
  EXPECT_EQ(openRawFile("D:\\missing.raw", false, false), INVALID_HANDLE_VALUE);
  HANDLE created = openRawFile("D:\\a.raw", true, false);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(created, "abcd", 4, &written, nullptr));
  // No sharing: a second open is refused while the first is held.
  EXPECT_EQ(openRawFile("D:\\a.raw", false, false), INVALID_HANDLE_VALUE);
  closeRawFile(created);
  HANDLE reopened = openRawFile("D:\\a.raw", false, true);
  ASSERT_NE(reopened, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(reopened, nullptr), 4u);
  closeRawFile(reopened);
  // Creating again truncates.
  HANDLE again = openRawFile("D:\\a.raw", true, false);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(again, nullptr), 0u);
  closeRawFile(again);
  closeRawFile(INVALID_HANDLE_VALUE);  // does nothing
}

}  // namespace
