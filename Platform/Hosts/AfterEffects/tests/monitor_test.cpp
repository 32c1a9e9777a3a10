// The compositing host driving the sample external monitor through every
// call its kind uses: the transcript equals the reviewed one and the suites
// balance; frames arrive with the descriptor fields asked (size, depth,
// pixel order, row bytes, stamps) and the composition's rate; bad records,
// missing suites and bad descriptors reach the plug-in without a crash.
#include "aehost/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Loads the sample plug-in into a fresh host for each case, registers it, pushes frames and
// compares the text log the plug-in keeps about them. That log lives in a global inside the module
// and registration clears it, so a test reads it after its frames and before the next host
// registers. Releasing adds a line of its own, and the suite balance is read only once the release
// is done. The last test starts the command line program instead and judges it by exit status and
// printed text.
const char* kModule = "AeSampleMonitor.aex";

// Finds the module by name among those already loaded, so a host must have loaded it first. The
// export hands back a pointer into the plug-in's own string; returning std::string copies it
// before a later frame can change it. The null test matters because a std::string must not be
// built from a null pointer.
std::string SampleLog() {
  auto get = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(kModule), "AeSampleMonitorLog")));
  return get ? get() : "";
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A failed load is
// therefore recorded and the host is still returned, leaving the caller's Register check to stop
// or go on.
std::unique_ptr<aehost::MonitorHost> Loaded(aehost::Composition comp, aehost::MonitorSwitches sw = {}) {
  auto host = std::make_unique<aehost::MonitorHost>(comp, sw);
  std::string error;
  EXPECT_TRUE(host->Load(kModule, "GPMain_EMP", &error)) << error;
  return host;
}

TEST(AeMonitor, TranscriptEqualsTheReviewedOneAndSuitesBalance) {
  aehost::Composition comp;
  comp.fps = 25;
  auto host = Loaded(comp);
  EXPECT_EQ(host->Register(), A_Err_NONE);
  // Starts at 0 so that the 1 expected below can only come from the query callback having written
  // it.
  int32_t answer = 0;
  EXPECT_EQ(host->Query(&answer), A_Err_NONE);
  EXPECT_EQ(answer, 1);
  aehost::FrameSpec hd;
  // The second frame shows that the stamp moves: the pixel at column 2, row 1 reads 255,2,1,0 in
  // frame 0 and 255,3,1,1 in frame 1.
  hd.count = 2;
  EXPECT_EQ(host->Frames(hd), A_Err_NONE);
  aehost::FrameSpec ntsc;
  // A packed row would take 5760 bytes, so the extra 64 make 5824 and a reader that ignores the
  // row bytes would pick the wrong pixel. Pixel order 1 reverses the channels, and at 16 bits 255
  // becomes 32768.
  ntsc.width = 720, ntsc.height = 486, ntsc.depth = 64, ntsc.pixel_order = 1, ntsc.row_bytes = 720 * 8 + 64;
  EXPECT_EQ(host->Frames(ntsc), A_Err_NONE);
  host->Release();
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
  EXPECT_EQ(SampleLog(),
            "1920x1080 depth 32 order 0 rowbytes 7680 fps 25 -> mode 8 format 0 px 255,2,1,0\n"
            "1920x1080 depth 32 order 0 rowbytes 7680 fps 25 -> mode 8 format 0 px 255,3,1,1\n"
            "720x486 depth 64 order 1 rowbytes 5824 fps 25 -> mode 1 format 5 px 0,129,257,32768\n"
            "released\n");
  std::string path = std::string(std::getenv("AEHOST_TEST_DATA") ? std::getenv("AEHOST_TEST_DATA") : ".") +
                     "/monitor.transcript";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read back below. With the variable set to 1 the comparison then checks the file just written.
  if (const char* u = std::getenv("AEHOST_UPDATE_TRANSCRIPTS"); u && std::string(u) == "1")
    std::ofstream(path) << host->TranscriptText();
  std::stringstream want;
  // A missing file leaves the wanted text empty, which fails against any transcript that has
  // content.
  want << std::ifstream(path).rdbuf();
  EXPECT_EQ(host->TranscriptText(), want.str());
}

TEST(AeMonitor, FramesArriveWithTheFieldsAskedAndTheCompositionsRate) {
  struct Case {
    const char* what;
    // A row_bytes of 0 asks the host for packed rows: 1920 pixels at depth 32 arrive as 7680
    // bytes, at depth 64 as 15360.
    int width, height, depth, order, row_bytes;
    // The rates sit around the plug-in's 1080 limits: up to 24 gives mode 5, exactly 25 gives 8,
    // 30 and above gives 10, and what lies between, such as 24.5, gives 9.
    double fps;
    bool is_comp;
    const char* want;  // the sample's line
  } cases[] = {
      {"1080 at exactly 25: 1080i 50", 1920, 1080, 32, 0, 0, 25, true,
       "1920x1080 depth 32 order 0 rowbytes 7680 fps 25 -> mode 8 format 0 px 255,2,1,0\n"},
      {"1080 at 24.5: 1080i 59.94", 1920, 1080, 32, 0, 0, 24.5, true,
       "1920x1080 depth 32 order 0 rowbytes 7680 fps 24.5 -> mode 9 format 0 px 255,2,1,0\n"},
      {"1080 at 23.976: 1080psf 24", 1920, 1080, 32, 1, 0, 23.976, true,
       "1920x1080 depth 32 order 1 rowbytes 7680 fps 23.976 -> mode 5 format 6 px 0,1,2,255\n"},
      {"1080 at 30: 1080i 60", 1920, 1080, 64, 0, 0, 30, true,
       "1920x1080 depth 64 order 0 rowbytes 15360 fps 30 -> mode 10 format 5 px 32768,257,129,0\n"},
      {"padded rows are read through the row bytes", 1280, 720, 32, 0, 1280 * 4 + 256, 59.94, true,
       "1280x720 depth 32 order 0 rowbytes 5376 fps 59.94 -> mode 2 format 0 px 255,2,1,0\n"},
      {"PAL", 720, 576, 32, 0, 0, 25, true,
       "720x576 depth 32 order 0 rowbytes 2880 fps 25 -> mode 0 format 0 px 255,2,1,0\n"},
      {"footage, not a composition: no rate", 1920, 1080, 32, 0, 0, 25, false,
       "1920x1080 depth 32 order 0 rowbytes 7680 fps 0 -> mode 5 format 0 px 255,2,1,0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aehost::Composition comp;
    comp.fps = c.fps;
    // For footage the plug-in does not ask for the composition suite, so its rate stays 0, and 0
    // falls in the "up to 24" branch, mode 5.
    comp.type = c.is_comp ? AEGP_ItemType_COMP : AEGP_ItemType_FOOTAGE;
    auto host = Loaded(comp);
    ASSERT_EQ(host->Register(), A_Err_NONE);
    aehost::FrameSpec spec;
    spec.width = c.width, spec.height = c.height, spec.depth = c.depth, spec.pixel_order = c.order;
    spec.row_bytes = c.row_bytes;
    EXPECT_EQ(host->Frames(spec), A_Err_NONE);
    // Read before Release, which would append "released" and break the match with the single
    // expected line.
    EXPECT_EQ(SampleLog(), c.want);
    host->Release();
    EXPECT_TRUE(host->Unbalanced().empty());
  }
}

TEST(AeMonitor, BadRecordsSuitesAndDescriptorsReachThePluginWithoutACrash) {
  struct Case {
    const char* what;
    aehost::MonitorSwitches sw;
    int row_bytes;
    A_Err registered;
    // Compared only when registration succeeds. A refused registration returns before the plug-in
    // clears its log, so the text could be left from an earlier case.
    const char* log;  // the sample's log after one frame and the release
  } cases[] = {
      {"a null record", {.null_record = true}, 0, A_Err_STRUCT, ""},
      {"no basic suite", {.null_basic = true}, 0, A_Err_MISSING_SUITE, ""},
      {"no item suites: no rate",
       {.no_item_suites = true},
       0,
       A_Err_NONE,
       "1920x1080 depth 32 order 0 rowbytes 7680 fps 0 -> mode 5 format 0 px 255,2,1,0\nreleased\n"},
      {"a null descriptor", {.null_frame = true}, 0, A_Err_NONE, "frame refused\nreleased\n"},
      {"no pixels", {.null_pixels = true}, 0, A_Err_NONE, "frame refused\nreleased\n"},
      {"rows shorter than their pixels", {}, 100, A_Err_NONE, "frame refused\nreleased\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = Loaded({}, c.sw);
    EXPECT_EQ(host->Register(), c.registered);
    aehost::FrameSpec spec;
    // In the short row case 100 is below the 7680 bytes that 1920 pixels at depth 32 need. The
    // plug-in notes a refusal yet still answers A_Err_NONE, which is why Frames is expected to
    // succeed.
    spec.row_bytes = c.row_bytes;
    if (c.registered == A_Err_NONE) {
      EXPECT_EQ(host->Frames(spec), A_Err_NONE);
      host->Release();
      EXPECT_EQ(SampleLog(), c.log);
    } else {
      // The plug-in returned before filling in its callbacks, so the host has nothing to call and
      // must report that itself.
      EXPECT_EQ(host->Frames(spec), A_Err_GENERIC) << "no frame callback registered";
    }
    EXPECT_TRUE(host->Unbalanced().empty());
  }
}

TEST(AeMonitor, TheProgramRunsAMonitorAndFailsOnBadInput) {
  char self[4096] = {};
  // readlink adds no terminating zero; the zeroed buffer and the size less one guarantee there is
  // one.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The aehost program is looked up beside the test binary, so both must be built into the same
  // directory.
  std::string dir = std::string(self).substr(0, std::string(self).rfind('/'));
  std::string out = ::testing::TempDir() + "aehost_out.txt";
  auto run = [&](const std::string& args) {
    // Both output streams go to one file, which each run overwrites. The result is the raw wait
    // status, not the exit code.
    return std::system((dir + "/aehost monitor " + kModule + " " + args + " >" + out + " 2>&1").c_str());
  };
  EXPECT_EQ(run("--size 1280x720 --fps 59.94 --frames 3"), 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  // Frames count from 0, so "frame 2" is the third and last of the three asked for; 5120 is 1280
  // pixels at 4 bytes.
  EXPECT_NE(text.str().find("frame 2 1280x720 depth 32 order 0 rowbytes 5120 -> 0"), std::string::npos)
      << text.str();
  EXPECT_NE(run("--null-record"), 0);
  // An exit code sits in the high byte of the wait status, so code 2 appears as 512.
  EXPECT_EQ(run("--depth 48"), 2 << 8) << "a depth the host does not make is refused";
  std::remove(out.c_str());
}

}  // namespace
