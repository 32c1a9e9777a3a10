// Clip records through a clip-description file and through memory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Clip.h"
#include "FormatTables.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Saves clips into a container and loads them back, through a text file or through memory. The
// format tables are built before each test. fillFull supplies a clip with its fields set, and
// expectSame compares exactly the fields that fillFull sets, so a field added to one belongs in
// the other too.
class ClipRecord : public ::testing::Test {
 protected:
  void SetUp() override { buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES | CAP_1556_MODES); }

  static void fillFull(Clip& c) {
    c.clipPath.set("D:\\p\\clip01.arv");
    c.videoPath.set("D:\\p\\sub\\clip01.???????.dpx");
    c.audioPath.set("E:\\audio\\clip01.wav");
    c.reel = "REEL_7";
    c.comment = "take two";
    c.timeCodeMode = 3;
    c.videoMode = 8;
    c.flags = Clip::FLAG_FLIP | Clip::FLAG_SCALING;
    // Both formats, the video mode and the track mask differ from a new clip's defaults, so losing
    // one of them on the way would show. The time code mode does not: 3 is also the default.
    c.memoryFormat = 7;
    c.fileFormat = 4;
    c.frameWidth = 1920;
    c.frameHeight = 1080;
    c.startFrameIndex = 86400;
    // Mode 3 counts 25 frames a second, so 90000 frames are 01:00:00:00 and 90250 are 01:00:10:00.
    // The export range lies inside these points.
    c.inPoint.fromFrames(90000, 3);
    c.outPoint.fromFrames(90250, 3);
    c.exportIn.fromFrames(90010, 3);
    c.exportOut.fromFrames(90200, 3);
    c.trackMask = Clip::TRACK_VIDEO | 0x2 | 0x100;  // video, pairs 1/2 and 15/16
  }

  static void expectSame(const Clip& a, const Clip& b) {
    EXPECT_EQ(a.clipPath.full(), b.clipPath.full());
    EXPECT_EQ(a.videoPath.full(), b.videoPath.full());
    EXPECT_EQ(a.audioPath.full(), b.audioPath.full());
    EXPECT_EQ(a.reel, b.reel);
    EXPECT_EQ(a.comment, b.comment);
    EXPECT_EQ(a.timeCodeMode, b.timeCodeMode);
    EXPECT_EQ(a.videoMode, b.videoMode);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.memoryFormat, b.memoryFormat);
    EXPECT_EQ(a.fileFormat, b.fileFormat);
    EXPECT_EQ(a.frameWidth, b.frameWidth);
    EXPECT_EQ(a.frameHeight, b.frameHeight);
    EXPECT_EQ(a.startFrameIndex, b.startFrameIndex);
    EXPECT_EQ(a.inPoint, b.inPoint);
    EXPECT_EQ(a.outPoint, b.outPoint);
    EXPECT_EQ(a.exportIn, b.exportIn);
    EXPECT_EQ(a.exportOut, b.exportOut);
    EXPECT_EQ(a.trackMask, b.trackMask);
  }
};

TEST_F(ClipRecord, ThroughAClipDescriptionFile) {
  const std::string root = mapScratchDrive('D', "record");
  Clip original;
  fillFull(original);
  const std::string file = root + "/p/clip01.arv";
  fs::create_directories(root + "/p");
  {
    // The stream lives in its own block so that it is closed, and its bytes written out, before
    // the outside tool opens the file.
    std::ofstream out(file, std::ios::binary);
    TextFileContainer container(out);
    ASSERT_TRUE(original.save(container));
  }
  // An independent reader checks the keys, their order and some values.
  const testing_support::ToolResult check =
      testing_support::RunTool(std::string("python3 ") + ARV_TEST_TOOLS + "/check_arv.py " + testing_support::ShellQuoted(file) +
              " Version=14393 name=clip01.arv 'video=sub\\clip01.???????.dpx' 'audio=E:\\audio\\clip01.wav'"
              " in_point=90000 out_point=90250 export_in=90010 export_out=90200 pair12=1 pair34=0 pair1516=1"
              " flip=1 scaling=1 interleaved=0 memory_format=7 file_format=4 'comment=take two'");
  EXPECT_EQ(check.status, 0) << check.output;

  std::ifstream in(file, std::ios::binary);
  TextFileContainer container(in);
  ASSERT_TRUE(container.load());
  Clip loaded;
  loaded.clipPath.folder = "D:\\p\\";
  // The default version 0 has no effect here, because the file carries its own Version key.
  EXPECT_TRUE(loaded.load(container, 0));
  expectSame(original, loaded);
}

TEST_F(ClipRecord, RelativeMediaPaths) {
  const struct {
    const char* what;
    const char* video;
    const char* audio;
    const char* storedVideo;
    const char* storedAudio;
  } cases[] = {
      {"same folder", "D:\\p\\a.mov", "D:\\p\\a.wav", "a.mov", "a.wav"},
      {"sub-folder", "D:\\p\\sub\\a.mov", "D:\\p\\sub\\a.wav", "sub\\a.mov", "sub\\a.wav"},
      {"other drive", "E:\\m\\a.mov", "E:\\m\\a.wav", "E:\\m\\a.mov", "E:\\m\\a.wav"},
      {"audio folder differs from video", "D:\\p\\a.mov", "D:\\p\\snd\\a.wav", "a.mov", "snd\\a.wav"},
      {"a folder that only starts like the clip's", "D:\\pp\\a.mov", "D:\\p\\a.wav", "D:\\pp\\a.mov",
       "a.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clip clip;
    clip.clipPath.set("D:\\p\\c.arv");
    clip.videoPath.set(c.video);
    clip.audioPath.set(c.audio);
    // The video bit is needed because a clip without it writes no "video" key.
    clip.trackMask = Clip::TRACK_VIDEO | 0x2;
    MemoryContainer m;
    ASSERT_TRUE(clip.save(m));
    std::string stored;
    EXPECT_TRUE(m.getString("video", stored));
    EXPECT_EQ(stored, c.storedVideo);
    EXPECT_TRUE(m.getString("audio", stored));
    EXPECT_EQ(stored, c.storedAudio);
    Clip back;
    back.clipPath.folder = "D:\\p\\";
    back.load(m, 0);
    // Loading has to undo the shortening, whichever form was stored.
    EXPECT_EQ(back.videoPath.full(), c.video);
    EXPECT_EQ(back.audioPath.full(), c.audio);
  }
}

TEST_F(ClipRecord, KeysLeftOutAndInMemoryRoundTrip) {
  Clip original;
  fillFull(original);
  original.trackMask = 0x2;  // audio only: no "video" key even with a video name
  MemoryContainer m;
  ASSERT_TRUE(original.save(m));
  // A full clip makes at least 28 writes, as AFailingWriteStopsTheSave shows by failing the 28th.
  // Here "video" is left out.
  EXPECT_EQ(m.keys.size(), 27u);
  EXPECT_EQ(std::count(m.keys.begin(), m.keys.end(), "video"), 0);
  Clip loaded;
  loaded.clipPath.folder = "D:\\p\\";
  loaded.load(m, 0);
  EXPECT_EQ(loaded.trackMask, 0x2u);
  EXPECT_EQ(loaded.audioPath.full(), original.audioPath.full());

  Clip interleaved;
  fillFull(interleaved);
  interleaved.flags |= Clip::FLAG_INTERLEAVED;
  MemoryContainer mi;
  ASSERT_TRUE(interleaved.save(mi));
  // The interleaved flag suppresses the "audio" key although the clip has an audio path and audio
  // pairs. The flag itself is stored, so the loaded clip still knows that it is interleaved.
  EXPECT_EQ(std::count(mi.keys.begin(), mi.keys.end(), "audio"), 0);
  Clip back;
  back.clipPath.folder = "D:\\p\\";
  back.load(mi, 0);
  EXPECT_TRUE(back.isInterleaved());
  EXPECT_EQ(back.videoPath.full(), interleaved.videoPath.full());
}

TEST_F(ClipRecord, TimePointsAndOldVersions) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    int defaultVersion;
    const char* in;  // hh:mm:ss:ff
    int memoryFormat, fileFormat, width, height;
  } cases[] = {
      {"frames under the record's mode",
       {{"tc_mode", "3"}, {"in_point", "100"}},
       14393,
       "00:00:04:00",
       3,
       2,
       0,
       0},
      {"text wins",
       {{"tc_mode", "3"}, {"in_point", "100"}, {"in_point_s", "00:00:10:00"}},
       14393,
       "00:00:10:00",
       3,
       2,
       0,
       0},
      {"no version, mode 8", {{"video_mode", "8"}}, 0, "00:00:00:00", 3, 2, 1920, 1080},
      {"no version, mode 1", {{"video_mode", "1"}, {"file_format", "7"}}, 0, "00:00:00:00", 1, 7, 720, 486},
      {"version 500 keeps formats but takes the size",
       {{"Version", "500"}, {"video_mode", "0"}, {"memory_format", "8"}, {"frame_width", "9"}},
       0,
       "00:00:00:00",
       8,
       2,
       720,
       576},
      {"current version keeps everything",
       {{"Version", "14393"},
        {"video_mode", "8"},
        {"memory_format", "5"},
        {"file_format", "6"},
        {"frame_width", "2048"},
        {"frame_height", "1556"}},
       0,
       "00:00:00:00",
       5,
       6,
       2048,
       1556},
  };
  // The default version counts only when the record has no Version key. At version 0 the frame
  // size comes from the video mode, while a stored file_format of 7 is still kept. At version 500
  // the stored width 9 gives way to 720 x 576 from mode 0. At 14393 the stored size stands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryContainer m;
    for (const auto& [k, v] : c.values) m.preset(k, v);
    Clip clip;
    clip.clipPath.folder = "D:\\p\\";
    EXPECT_TRUE(clip.load(m, c.defaultVersion));
    // hh:mm:ss:ff takes 11 characters and the terminator the twelfth. In the first row, 100 frames
    // at 25 a second read as 00:00:04:00.
    char text[12] = {};
    clip.inPoint.toString(text, ':');
    EXPECT_STREQ(text, c.in);
    EXPECT_EQ(clip.memoryFormat, c.memoryFormat);
    EXPECT_EQ(clip.fileFormat, c.fileFormat);
    EXPECT_EQ(clip.frameWidth, c.width);
    EXPECT_EQ(clip.frameHeight, c.height);
  }
}

TEST_F(ClipRecord, PairsOnlySetAndFlagsFollowTheRecord) {
  MemoryContainer m;
  m.preset("pair34", "1");
  m.preset("pair12", "0");
  m.preset("scaling", "0");
  m.preset("flip", "1");
  Clip clip;
  clip.trackMask = 0x2;  // pair 1/2 stays: the record only sets bits
  clip.load(m, 14393);
  // 0x2 from before the load and 0x4 for pair 3/4 make 0x6; "pair12" = 0 clears nothing.
  EXPECT_EQ(clip.trackMask, 0x6u);
  // Flags work the other way: "scaling" = 0 clears the bit that a new clip starts with.
  EXPECT_EQ(clip.flags, Clip::FLAG_FLIP);
}

TEST_F(ClipRecord, AFailingWriteStopsTheSave) {
  for (int n : {1, 2, 7, 28}) {
    SCOPED_TRACE(n);
    Clip clip;
    fillFull(clip);
    MemoryContainer m;
    m.failAtWrite = n;
    EXPECT_FALSE(clip.save(m));
    // The refused write leaves no key and none follows it: failing at write 7 leaves six keys.
    EXPECT_EQ(int(m.keys.size()), n - 1);
  }
}

}  // namespace
