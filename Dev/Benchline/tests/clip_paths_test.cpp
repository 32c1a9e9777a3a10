// Where a clip's files go, by create-folders mode and file format.
#include <gtest/gtest.h>

#include "Clip.h"
#include "ClipPaths.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Maps a scratch directory as drive D and points a new project at it, so the paths a clip builds
// can be checked both as Windows text and as real folders under root. CreateFoldersMode belongs to
// a shared settings object, so its value is saved before a test and put back afterwards.
class ClipPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root = mapScratchDrive('D', "paths");
    fs::create_directories(root + "/proj");
    Status::instance().newProject()->folder = "D:\\proj\\";
    savedMode = Settings::instance().CreateFoldersMode;
  }
  void TearDown() override {
    Settings::instance().CreateFoldersMode = savedMode;
    // A fresh project takes the place of the one whose folder lies on this test's drive.
    Status::instance().newProject();
  }
  std::string root;
  int savedMode = 2;
};

TEST_F(ClipPaths, ModesAndFormats) {
  const struct {
    int mode;
    int format;
    const char* name;
    const char* clip;
    const char* video;
    const char* audio;
    const char* madeFolder;  // below the project, or empty
  } cases[] = {
      {0, 4, "clip01", "D:\\proj\\clip01.arv", "D:\\proj\\clip01.???????.dpx", "D:\\proj\\clip01.wav", ""},
      {1, 4, "clip02", "D:\\proj\\clip02.arv", "D:\\proj\\clip02\\clip02.???????.dpx",
       "D:\\proj\\clip02\\clip02.wav", "clip02"},
      {2, 4, "clip03", "D:\\proj\\clip03\\clip03.arv", "D:\\proj\\clip03\\clip03.???????.dpx",
       "D:\\proj\\clip03\\clip03.wav", "clip03"},
      {0, 2, "clip04.mov", "D:\\proj\\clip04.arv", "D:\\proj\\clip04.mov", "D:\\proj\\clip04.wav", ""},
      {2, 9, "E:\\elsewhere\\clip05.mpeg", "D:\\proj\\clip05\\clip05.arv", "D:\\proj\\clip05\\clip05.mpeg",
       "D:\\proj\\clip05\\clip05.wav", "clip05"},
      {1, 10, "clip06", "D:\\proj\\clip06.arv", "D:\\proj\\clip06\\clip06.", "D:\\proj\\clip06\\clip06.wav",
       "clip06"},
      {0, 15, "clip07", "D:\\proj\\clip07.arv", "D:\\proj\\clip07.", "D:\\proj\\clip07.wav", ""},
  };
  // Mode 0 keeps all three files in the project folder, mode 1 moves only the media into a folder
  // named after the clip, and mode 2 moves the .arv file there too. The name loses its folder and
  // extension first: in mode 2, E:\elsewhere\clip05.mpeg gives D:\proj\clip05\clip05.arv.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings::instance().CreateFoldersMode = c.mode;
    Clip clip;
    clip.fileFormat = c.format;
    clip.buildPaths(c.name);
    EXPECT_EQ(clip.clipPath.full(), c.clip);
    EXPECT_EQ(clip.videoPath.full(), c.video);
    EXPECT_EQ(clip.audioPath.full(), c.audio);
    if (*c.madeFolder) {
      EXPECT_TRUE(fs::is_directory(root + "/proj/" + c.madeFolder));
    }
  }
  // Mode 0 makes no folder.
  EXPECT_FALSE(fs::exists(root + "/proj/clip01"));
}

TEST_F(ClipPaths, MediaFileNames) {
  std::string c, v, a;
  makeMediaFileNames("D:\\p\\x.arv", "D:\\p\\m\\x", 7, c, v, a);
  EXPECT_EQ(c, "D:\\p\\x.arv");
  EXPECT_EQ(v, "D:\\p\\m\\x.avi");
  EXPECT_EQ(a, "D:\\p\\m\\x.wav");
  // A trailing dot is not doubled: "x." gives x.arv and x.mpg.
  makeMediaFileNames("D:\\p\\x.", "D:\\p\\x.", 11, c, v, a);
  EXPECT_EQ(c, "D:\\p\\x.arv");
  EXPECT_EQ(v, "D:\\p\\x.mpg");
  makeMediaFileNames("D:\\p\\x", "D:\\p\\x", 12, c, v, a);
  EXPECT_EQ(v, "D:\\p\\x.???????.tga");
}

TEST_F(ClipPaths, RenamingInModeTwoRemovesOnlyAnEmptyOldFolder) {
  Settings::instance().CreateFoldersMode = 2;
  Clip clip;
  clip.fileFormat = 2;
  clip.buildPaths("first");
  ASSERT_TRUE(fs::is_directory(root + "/proj/first"));
  // Nothing was written into "first", so building the paths for "second" may remove it.
  clip.buildPaths("second");
  EXPECT_EQ(clip.clipPath.full(), "D:\\proj\\second\\second.arv");
  EXPECT_FALSE(fs::exists(root + "/proj/first"));  // empty: removed
  // The file is written directly to disk, so the folder is no longer empty when the clip moves on
  // to "third".
  writeFile(root + "/proj/second/second.mov", "media");
  clip.buildPaths("third");
  EXPECT_TRUE(fs::exists(root + "/proj/second/second.mov"));  // not empty: kept
  EXPECT_TRUE(fs::is_directory(root + "/proj/third"));
  // The same name again removes nothing.
  clip.buildPaths("third");
  EXPECT_TRUE(fs::is_directory(root + "/proj/third"));
}

}  // namespace
