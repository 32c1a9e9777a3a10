// Importing media into a clip by extension, on files made by the outside
// tools (ffmpeg, sox): the clip's video mode, time-code mode (the video-mode
// table's counting, drop frame only where the mode has it), IN and OUT, and
// tracks; and the texts for a kind the program does not take.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <TFFileAdapters.h>

#include "ArvennaApp.h"
#include "Clip.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "testing/outside_tools.h"

namespace fs = std::filesystem;

namespace {

using testing_support::RunTool;
using testing_support::ShellQuoted;

struct MediaCase {
  const char* file;         // under D:\ (forward slashes)
  const char* make;         // the tool's command; %o is the output path
  int settingsTimeCode;     // the settings' TimeCodeMode
  int videoMode;            // expected clip video mode
  int timeCodeMode;         // expected clip time-code mode
  const char* in;           // expected IN
  const char* out;          // expected OUT
  DWORD tracks;             // expected track mask
};

std::string tc(const TimeCode& t) {
  char text[32] = {};
  t.toString(text, ':');
  return text;
}

class MediaImport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitExternalAdapters(); }
  void SetUp() override {
    if (!testing_support::HaveTool("ffmpeg") || !testing_support::HaveTool("sox"))
      GTEST_SKIP() << "ffmpeg and sox make the media";
    root = engine_test::mapScratchDrive('D', "media_import");
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES | CAP_1556_MODES);
    saved.assign(Settings::instance());
    Settings::instance().VideoMode = 1;
    Settings::instance().FileFormat = 2;
    ErrorLog::instance().clear();
  }
  void TearDown() override {
    if (!root.empty()) Settings::instance().assign(saved);
    ErrorLog::instance().clear();
  }
  void make(const std::string& command, const std::string& out) {
    std::string line = command;
    const size_t at = line.find("%o");
    line.replace(at, 2, ShellQuoted(out));
    const auto r = RunTool(line);
    ASSERT_EQ(r.status, 0) << line << "\n" << r.output;
  }
  std::vector<std::string> errors() {
    std::list<std::string> lines;
    ErrorLog::instance().copyTo(lines);
    ErrorLog::instance().clear();
    return {lines.begin(), lines.end()};
  }

  CArvennaApp app;
  std::string root;
  Settings saved;
};

TEST_F(MediaImport, EachKindGivesTheClipItsModeCountingRangeAndTracks) {
  const MediaCase cases[] = {
      // 1080 at 23.98 (the first row of that size and rate) counts 24
      // frames a second, not 25.
      {"v210_2398.mov",
       "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=24000/1001 -frames:v 30 -c:v v210 "
       "-timecode 01:00:00:00 %o",
       1, 4, TC_MODE_24, "01:00:00:00", "01:00:01:06", Clip::TRACK_VIDEO},
      // NTSC with sound, drop-frame counting asked for and offered.
      {"2vuy_ntsc_df.mov",
       "ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 -f lavfi -i "
       "sine=sample_rate=48000 -ac 2 -frames:v 12 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy -c:a pcm_s16le "
       "-timecode '01:00:00;02' -shortest %o",
       TC_MODE_2997DF, 1, TC_MODE_2997DF, "01:00:00:02", "01:00:00:14", Clip::TRACK_VIDEO | 0x2},
      // 1080 at 30.00: no drop frame there, whatever the settings ask.
      {"v210_30.mov",
       "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30 -frames:v 40 -c:v v210 "
       "-timecode 00:59:59:00 %o",
       TC_MODE_2997DF, 10, TC_MODE_30, "00:59:59:00", "01:00:00:10", Clip::TRACK_VIDEO},
      // 720p 50: 60 frames are a second and ten frames, labelled in
      // frame pairs.
      {"2vuy_720p50.mov",
       "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=50 -frames:v 60 -c:v rawvideo -pix_fmt "
       "uyvy422 -tag:v 2vuy -timecode 10:00:00:00 %o",
       1, 16, TC_MODE_50, "10:00:00:00", "10:00:01:05", Clip::TRACK_VIDEO},
      // WAVE of 2 and of 8 channels at the settings' NTSC rate: 0.5 s is
      // 14.985 frames.
      {"two.wav", "sox -n -r 48000 -c 2 -b 16 %o synth 0.5 sine 440", 1, -1, 1, "00:00:00:00", "00:00:00:15",
       0x2},
      {"eight.wav", "sox -n -r 48000 -c 8 -b 16 %o synth 0.5 sine 440", 1, -1, 1, "00:00:00:00",
       "00:00:00:15", 0x1E},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.file);
    make(c.make, root + "/" + c.file);
    Settings::instance().TimeCodeMode = c.settingsTimeCode;
    Clip clip;
    clip.trackMask = 0;
    const bool read = app.importMediaFile(std::string("D:\\") + c.file, &clip);
    EXPECT_TRUE(read);
    for (const std::string& e : errors()) ADD_FAILURE() << e;
    EXPECT_EQ(clip.videoMode, c.videoMode);
    EXPECT_EQ(clip.timeCodeMode, c.timeCodeMode);
    EXPECT_EQ(tc(clip.inPoint), c.in);
    EXPECT_EQ(tc(clip.outPoint), c.out);
    EXPECT_EQ(clip.trackMask, c.tracks);
    EXPECT_FALSE(clip.isOffline());
  }
}

// Image sequences: one frame names the sequence, read as a mask.
TEST_F(MediaImport, ASequenceIsImportedFromOneOfItsFrames) {
  fs::create_directories(root + "/tga");
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 -frames:v 8 -start_number 100 "
       "-pix_fmt bgra -rle 0 %o",
       root + "/tga/shot.%07d.tga");
  Settings::instance().TimeCodeMode = 1;
  Clip clip;
  clip.trackMask = 0;
  EXPECT_TRUE(app.importMediaFile("D:\\tga\\shot.0000100.tga", &clip));
  for (const std::string& e : errors()) ADD_FAILURE() << e;
  EXPECT_EQ(clip.videoPath.name, "shot.???????.tga");
  EXPECT_EQ(clip.fileFormat, 8);
  // Without a rate in the files, the settings' mode counts them.
  EXPECT_EQ(clip.timeCodeMode, 1);
  EXPECT_EQ(clip.outPoint.toFrames(clip.timeCodeMode) - clip.inPoint.toFrames(clip.timeCodeMode), 8);
}

// The program records, plays and measures its sound files as 16-bit
// samples: a WAVE file of another depth, or one whose header does not
// describe its samples, is refused with the path named and leaves the clip
// without sound tracks or an open file.
TEST_F(MediaImport, OnlyA16BitWaveFileIsTakenAsSound) {
  const struct Case {
    const char* file;
    const char* make;  // a tool's command, or null for the bytes in `bytes`
    std::string bytes;
    bool taken;
  } cases[] = {
      {"s16.wav", "sox -n -r 48000 -c 2 -b 16 %o synth 0.5 sine 440", "", true},
      {"u8.wav", "sox -n -r 48000 -c 2 -b 8 %o synth 0.5 sine 440", "", false},
      {"s24.wav", "sox -n -r 48000 -c 2 -b 24 %o synth 0.5 sine 440", "", false},
      {"s32.wav", "sox -n -r 48000 -c 2 -b 32 %o synth 0.5 sine 440", "", false},
      {"f32.wav", "sox -n -r 48000 -c 2 -e floating-point -b 32 %o synth 0.5 sine 440", "", false},
      // A RIFF header and nothing after it; then a format chunk cut short.
      {"riff.wav", nullptr, std::string("RIFF\x04\0\0\0WAVE", 12), false},
      {"cut.wav", nullptr, std::string("RIFF\x20\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0", 24), false},
  };
  Settings::instance().TimeCodeMode = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = root + "/" + c.file;
    if (c.make != nullptr) {
      make(c.make, path);
    } else {
      engine_test::writeFile(path, c.bytes);
    }
    Clip clip;
    clip.trackMask = 0;
    const std::string name = std::string("D:\\") + c.file;
    EXPECT_EQ(app.importMediaFile(name, &clip), c.taken);
    const std::vector<std::string> lines = errors();
    if (c.taken) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(clip.trackMask, 0x2u);
      EXPECT_TRUE(clip.audioFile);
      EXPECT_EQ(tc(clip.outPoint), "00:00:00:15");
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.front(), "File format is not supported: " + name);
      EXPECT_EQ(clip.trackMask, 0u);
      EXPECT_FALSE(clip.audioFile);
    }
  }
}

TEST_F(MediaImport, AKindNotTakenIsNamedInTheErrorLog) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"notes.txt", "File type (extention) is not supported: txt"},
      {"noextension", "File type (extention) is not supported: (empty)"},
      {"broken.mov", "File format is not supported: D:\\broken.mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    engine_test::writeFile(root + "/" + c.file, "not media at all");
    Clip clip;
    EXPECT_FALSE(app.importMediaFile(std::string("D:\\") + c.file, &clip));
    const std::vector<std::string> lines = errors();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.error);
  }
}

}  // namespace
