// The outside readers' judgement of the files a run leaves after a fault:
// each kind by the reader that fits it, so that a file ffprobe alone would
// let pass (a 0-byte picture at a sequence's end, a WAVE whose header
// promises more than it holds, sound that runs past the pictures) is named.
#include "file_judges.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
constexpr double kFps = 25;
constexpr int kPictures = 3;

class FileJudges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tffa_test::haveFfmpeg() || !tffa_test::haveImageMagick() ||
        tffa_test::runTool("command -v sox").status != 0)
      GTEST_SKIP() << "ffmpeg, ImageMagick and sox are needed to judge the files";
    // The process id keeps test processes running at once out of each other's folder, which is
    // emptied before use and removed afterwards.
    dir_ = fs::path(::testing::TempDir()) / ("judges-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

 public:
  // A whole DPX+WAVE clip of three pictures, as a writer leaves it.
  std::vector<std::string> DpxWave(int sampleFrames = kPictures * 1920) {
    // The numbers run from 0, so three pictures end at clip.0000002.dpx, the name the 0-byte case
    // cuts by hand.
    for (int n = 0; n < kPictures; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "clip.%07d.dpx", n);
      Run("convert -size 64x32 xc:gray -depth 10 " + tffa_test::quoted((dir_ / name).string()));
    }
    const std::string wave = (dir_ / "clip.wav").string();
    // At 48000 Hz and 25 pictures a second a picture lasts 1920 sample frames, so the default of
    // 5760 covers the three pictures exactly.
    Run("sox -n -r 48000 -c 2 -b 16 " + tffa_test::quoted(wave) + " synth " + std::to_string(sampleFrames) +
        "s sine 440");
    // The sequence is handed over by its first picture alone; a fault in a later one is found only
    // if the judge follows the numbering.
    return {(dir_ / "clip.0000000.dpx").string(), wave};
  }
  std::string Movie() {
    const std::string movie = (dir_ / "clip.mov").string();
    Run("ffmpeg -v error -f lavfi -i testsrc=size=64x32:rate=25 -frames:v 3 -c:v mjpeg " +
        tffa_test::quoted(movie));
    return movie;
  }
  // A failed ASSERT returns from this function only, so the caller goes on to return its file
  // names; the failure is still recorded against the test.
  static void Run(const std::string& command) {
    const auto r = tffa_test::runTool(command);
    ASSERT_EQ(r.status, 0) << command << ": " << r.output;
  }
  static void Truncate(const std::string& file, uintmax_t keep) { fs::resize_file(file, keep); }

  // Public, like the helpers, because the cases' lambdas reach it through a FileJudges reference,
  // which protected access would refuse inside the derived test class.
  fs::path dir_;
};

TEST_F(FileJudges, EachKindIsReadByItsOwnReader) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(FileJudges&)> make;
    const char* problem;  // empty: the files pass
  };
  const Case cases[] = {
      {"a whole clip", [](FileJudges& t) { return t.DpxWave(); }, ""},
      {"a 0-byte last picture",
       [](FileJudges& t) {
         auto files = t.DpxWave();
         Truncate((t.dir_ / "clip.0000002.dpx").string(), 0);
         return files;
       },
       "ImageMagick cannot read"},
      {"a WAVE cut short under its header",
       [](FileJudges& t) {
         auto files = t.DpxWave();
         // Two channels of 16 bits make 4 bytes a sample frame: 1000 of the 5760 are lost, while
         // the header still announces them all.
         Truncate(files[1], fs::file_size(files[1]) - 4000);
         return files;
       },
       "sox cannot read"},
      {"sound a picture longer than the pictures",
       [](FileJudges& t) { return t.DpxWave((kPictures + 1) * 1920); }, "holds 7680 sample frames"},
      {"a whole movie", [](FileJudges& t) { return std::vector<std::string>{t.Movie()}; }, ""},
      {"a movie cut in half",
       [](FileJudges& t) {
         const std::string movie = t.Movie();
         // The muxer writes the movie's index after the media data by default, so the first half
         // has none.
         Truncate(movie, fs::file_size(movie) / 2);
         return std::vector<std::string>{movie};
       },
       "ffprobe cannot read"},
      {"a file never begun",
       [](FileJudges& t) { return std::vector<std::string>{(t.dir_ / "none.avi").string()}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so no picture or cut file of the case before can join
    // its sequence.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::vector<std::string> files = c.make(*this);
    std::vector<std::string> problems, notes;
    stackrun::JudgeFiles(files, kPictures, kFps, &problems, &notes);
    EXPECT_TRUE(notes.empty());
    if (!*c.problem) {
      // The streamed message is evaluated only when the expectation fails, so front() is never
      // called on an empty list.
      EXPECT_TRUE(problems.empty()) << problems.front();
    } else {
      // One fault must give exactly one problem; the ASSERT also guards the index below.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
}

}  // namespace
