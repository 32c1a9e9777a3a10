// The compositing host driving the sample output module through every call
// its kind uses: registration, the options round with its dialog answered
// by the modal responder, a render of stamped frames into a movie that
// ffprobe reads, the slots the host answers itself, the death hook; the
// transcript equals the reviewed one and every named handle and suite
// balances. Bad input reaches the module without a crash.
#include "aehost/output.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarn/paths.h"
#include "tarn/ui_test.h"
#include "tarn/quicktime_runtime.h"

namespace {

// Runs the sample output module through a real host, with message boxes answered by a callback
// instead of a person. Each case goes through load, register, options, render and unload in that
// order, since each step relies on what the one before set up, and balance is checked after the
// unload. The fixture gives the tests a scratch directory and the registry entry needed to finish
// a movie. One test checks the finished movie from outside with ffprobe, the other checks the
// error each stage returns.
const char* kModule = "AeSampleOutput.aex";

// Returns ffprobe's one line summary of the streams, or its error text behind a "failed" prefix,
// so a failed run shows its cause in the test message. Counting frames makes ffprobe read through
// the whole movie, so nb_read_frames reflects what is really there and not just what the header
// says. The output goes through a file next to the movie, removed again before returning.
std::string Probe(const std::string& path) {
  std::string out = path + ".probe";
  std::string cmd =
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of compact '" +
      path + "' >'" + out + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  std::remove(out.c_str());
  return rc == 0 ? text.str() : "ffprobe failed: " + text.str();
}

// Holds what both tests need around a host: a directory of their own, a known modal state and the
// QuickTime key. Setup and teardown run once per test, not per case, so the cases of one test
// share the directory and must delete a movie left by the case before.
class AeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which teardown deletes whole.
    dir_ = ::testing::TempDir() + "aehost_output_" + std::to_string(getpid());
    std::system(("mkdir -p '" + dir_ + "'").c_str());
    tarn::ui::ResetUnexpectedModalCount();
    // The movie is finished by the QuickTime runtime, which must count as installed.
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    const char folder[] = "C:\\Program Files\\QuickTime\\QTSystem";
    // sizeof counts the closing zero of the array, which a REG_SZ value is expected to include.
    RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                   sizeof folder);
    RegCloseKey(key);
  }
  void TearDown() override {
    // The tests' responders capture locals of the test body by reference, so none may stay
    // installed once the body has ended.
    tarn::ui::SetModalResponder(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // load the host still comes back and the caller's Register check reports it as well.
  std::unique_ptr<aehost::OutputHost> Loaded(aehost::OutputComposition comp, aehost::OutputSwitches sw = {}) {
    auto host = std::make_unique<aehost::OutputHost>(comp, sw);
    std::string error;
    EXPECT_TRUE(host->Load(kModule, "GPMain_IO", &error)) << error;
    return host;
  }
  std::string dir_;
};

TEST_F(AeOutput, AMovieThroughTheSampleModuleThatFfprobeReads) {
  struct Case {
    const char* what;
    int width, height, depth;
    double fps;
    int answer;  // to "Write at 25 frames a second?"
    // Searched for as part of ffprobe's output, not compared whole. The rate is a reduced
    // fraction: 59.94 is 2997/50.
    const char* probe;
  } cases[] = {
      {"1080 at 8 bits, 25 chosen in the dialog", 1920, 1080, 32, 25, IDYES,
       "codec_name=v210|width=1920|height=1080|r_frame_rate=25/1|nb_read_frames=3"},
      {"720 at 16 bits, the default 59.94 kept", 1280, 720, 64, 59.94, IDNO,
       "codec_name=v210|width=1280|height=720|r_frame_rate=2997/50|nb_read_frames=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aehost::OutputComposition comp;
    comp.width = c.width, comp.height = c.height, comp.depth = c.depth, comp.fps = c.fps;
    std::string posix = dir_ + "/render.mov";
    // Both cases write the same name, so without this a render that produced nothing could pass on
    // the earlier case's movie.
    std::remove(posix.c_str());
    comp.path = tarn::paths::ToWindows(posix);  // the host hands out Windows paths
    std::vector<std::string> boxes;
    // Records the text of each box and answers with the case's button, so the list shows
    // afterwards both what was asked and how often.
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      boxes.push_back(b.text);
      return c.answer;
    });
    auto host = Loaded(comp);
    ASSERT_EQ(host->Register(), A_Err_NONE);
    EXPECT_EQ(host->Name(), "Sample QuickTime Export");
    EXPECT_EQ(std::string(host->Info().name), "Sample QuickTime Export");
    EXPECT_EQ(host->Options(true), A_Err_NONE);
    // Comparing the whole list also demands that exactly one box appeared, whichever button was
    // pressed.
    EXPECT_EQ(boxes, std::vector<std::string>{"Write at 25 frames a second?"});
    EXPECT_EQ(host->Render(), A_Err_NONE);
    host->Probe();
    host->Unload();
    EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
    // There is one reference transcript and it belongs to the 8 bit case; the 16 bit case runs
    // with another size, depth and answer.
    if (c.depth == 32) {
      std::string path =
          std::string(std::getenv("AEHOST_TEST_DATA") ? std::getenv("AEHOST_TEST_DATA") : ".") +
          "/output.transcript";
      // Rewrites the reference first when asked to; the temporary stream is closed before the file
      // is read back two lines on.
      if (const char* u = std::getenv("AEHOST_UPDATE_TRANSCRIPTS"); u && std::string(u) == "1")
        std::ofstream(path) << host->TranscriptText();
      std::stringstream want;
      want << std::ifstream(path).rdbuf();
      EXPECT_EQ(host->TranscriptText(), want.str());
    }
    // GTEST_SKIP returns from the test body, so this stands after the host, balance and transcript
    // checks, which need no ffprobe.
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ffprobe is not installed; the outside check of the movie is skipped";
    }
    // The second Probe runs only on failure, to show what ffprobe really said.
    EXPECT_NE(Probe(posix).find(c.probe), std::string::npos) << Probe(posix);
  }
}

TEST_F(AeOutput, RefusalsAndBadInputReachTheModuleWithoutACrash) {
  struct Case {
    const char* what;
    int width, height;
    aehost::OutputSwitches sw;
    // Expected results of the three stages in order. The one for rendering counts only when
    // options succeeds: the unsupported size row lists A_Err_NONE there, but its A_Err_PARAMETER
    // from options means Render is not called.
    A_Err registered, options, rendered;
    const char* box;  // the message box the module shows, if any
  } cases[] = {
      {"an unsupported size is refused at InitOutputSpec",
       2048,
       1556,
       {},
       A_Err_NONE,
       A_Err_PARAMETER,
       A_Err_NONE,
       "The frame size is not supported"},
      {"no basic suite",
       1920,
       1080,
       {.null_basic = true},
       A_Err_MISSING_SUITE,
       A_Err_GENERIC,
       A_Err_GENERIC,
       ""},
      {"no memory suite",
       1920,
       1080,
       {.no_memory_suite = true},
       A_Err_MISSING_SUITE,
       A_Err_GENERIC,
       A_Err_GENERIC,
       ""},
      {"AddFrame without a frame: dropped, answered 0",
       1920,
       1080,
       {.null_world = true},
       A_Err_NONE,
       A_Err_NONE,
       A_Err_NONE,
       ""},
      {"options of another size in the output: defaults",
       720,
       576,
       {.foreign_options = true},
       A_Err_NONE,
       A_Err_NONE,
       A_Err_NONE,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aehost::OutputComposition comp;
    comp.width = c.width, comp.height = c.height, comp.frames = 2;
    comp.path = tarn::paths::ToWindows(dir_ + "/bad.mov");
    std::remove((dir_ + "/bad.mov").c_str());
    std::vector<std::string> boxes;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      boxes.push_back(b.text);
      return IDOK;
    });
    auto host = Loaded(comp, c.sw);
    EXPECT_EQ(host->Register(), c.registered);
    // Called even after a refused registration, where the host is expected to answer A_Err_GENERIC
    // rather than call into a module that registered nothing.
    EXPECT_EQ(host->Options(false), c.options);
    if (c.options == A_Err_NONE) {
      EXPECT_EQ(host->Render(), c.rendered);
    }
    host->Unload();
    // Only the first box is compared, and a run without boxes counts as an empty text, so front()
    // is not called on an empty list.
    EXPECT_EQ(boxes.empty() ? std::string() : boxes.front(), c.box);
    // Balance is demanded only of a module that registered; the rows with a missing suite stop at
    // their error codes and box text.
    if (c.registered == A_Err_NONE) {
      EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
    }
  }
}

}  // namespace
