// The renderer stand-in driving the sample library: its classes through the
// library exports; the device's output reads the 16-bit storage unchanged
// and the render information chooses its field handling; a load fills a
// host storage at 16 bits and fails on a device open for output; the
// utility's panel timer, on the layer's clock, sees CTS set by the Win32
// layer's hook and runs the script once per rising edge; a text the script
// engine cannot compile raises its error and the panel carries on.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "maxhost/host.h"
#include "tarn/clock.h"
#include "tarn/comm_ports.h"

namespace {

const char* kModule = "MaxSample.dlu";

std::string LastWrite() {
  auto get = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(kModule), "SampleLastWrite")));
  return get ? get() : "";
}

std::unique_ptr<maxhost::Host> Loaded() {
  auto host = std::make_unique<maxhost::Host>();
  std::string error;
  EXPECT_TRUE(host->Load(kModule, &error)) << error;
  return host;
}

TEST(MaxHost, ClassesComeThroughTheLibraryExports) {
  auto host = Loaded();
  EXPECT_EQ(host->NumClasses(), 2);
  ASSERT_GE(host->Transcript().size(), 3u);
  EXPECT_EQ(host->Transcript()[0], "load MaxSample.dlu \"Sample plug-in library 1.10\" classes 2 defer 0");
  EXPECT_EQ(
      host->Transcript()[1],
      "class 0 \"Sample I/O\" super B30 id (11223344, 55667788) public 1 category \"Bitmap I/O\" internal "
      "\"Sample_IO\"");
  EXPECT_EQ(host->Transcript()[2],
            "class 1 \"Sample Trigger\" super 1020 id (4EF35B9B, 50E7512A) public 1 category \"\"");
  std::string error;
  maxhost::Host other;
  EXPECT_FALSE(other.Load("NoSuchLibrary.dlu", &error));
}

// One run through every call the device and the utility make of the host:
// the transcript equals the reviewed one.
TEST(MaxHost, TranscriptEqualsTheReviewedOne) {
  std::string text;
  {
    tarn::clock::UseVirtual();
    auto host = Loaded();
    BitmapIO* device = host->CreateDevice();
    ASSERT_NE(device, nullptr);
    host->Configure(device);
    maxhost::Frame frame = maxhost::Frame::Pattern(8, 4);
    frame.render.fieldRender = TRUE;
    host->OpenOutput(device, frame);
    host->Write(device, 0);
    host->Close(device);
    BMMRES status;
    host->Load(device, &status);
    host->ShowControl(device, 0x40000000);
    host->DestroyDevice(device);
    ASSERT_NE(host->OpenUtility(), nullptr);
    host->Run(100);
    host->CloseUtility();
    text = host->TranscriptText();
    tarn::clock::UseReal();
  }
  std::string path = std::string(TARN_MAXHOST_TEST_DATA) + "/run.transcript";
  if (const char* u = std::getenv("MAXHOST_UPDATE_TRANSCRIPTS"); u && std::string(u) == "1")
    std::ofstream(path) << text;
  std::stringstream want;
  want << std::ifstream(path).rdbuf();
  EXPECT_EQ(text, want.str());
}

TEST(MaxHost, OutputReadsTheStorageAt16BitsAndTheRenderInformationChoosesTheFields) {
  struct Case {
    const char* what;
    bool has_info, field_render, field_odd;
    int mode;
  } cases[] = {
      {"no render information: frames", false, false, false, 1},
      {"frames rendered", true, false, false, 1},
      {"fields, even first: odd lines doubled", true, true, false, 3},
      {"fields, odd first: even lines doubled", true, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = Loaded();
    BitmapIO* device = host->CreateDevice();
    ASSERT_NE(device, nullptr);
    maxhost::Frame frame = maxhost::Frame::Pattern(16, 8, 3);
    frame.has_render_info = c.has_info;
    frame.render.fieldRender = c.field_render;
    frame.render.fieldOdd = c.field_odd;
    EXPECT_EQ(host->OpenOutput(device, frame), BMMRES_SUCCESS);
    EXPECT_EQ(host->Write(device, 0), BMMRES_SUCCESS);
    unsigned long long sum = 0;
    for (auto& p : frame.pixels) sum += p.r + 3ull * p.g + 5ull * p.b + 7ull * p.a;
    // Pixel (1, 1) is r = 0x0103, g = 0x0100, b = 0x8000: 8 bits after the dither.
    EXPECT_EQ(LastWrite(), "16x8 mode " + std::to_string(c.mode) + " sum16 " + std::to_string(sum) +
                               " px(1,1) 1,1,128,255");
    EXPECT_EQ(host->Close(device), TRUE);
    host->DestroyDevice(device);
  }
}

TEST(MaxHost, LoadFillsAHostStorageAt16BitsAndFailsWhenOpenForOutput) {
  auto host = Loaded();
  BitmapIO* device = host->CreateDevice();
  ASSERT_NE(device, nullptr);
  BMMRES status;
  BitmapStorage* s = host->Load(device, &status);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(status, BMMRES_SUCCESS);
  EXPECT_EQ(s->bi.LastFrame(), 100);
  BMM_Color_64 line[8];
  ASSERT_TRUE(s->GetPixels(0, 3, 8, line));
  EXPECT_EQ(line[2].r, (2 * 30) << 8);
  EXPECT_EQ(line[2].g, (3 * 60) << 8);
  EXPECT_EQ(line[2].a, 255 << 8);
  EXPECT_FALSE(s->GetPixels(4, 0, 8, line)) << "past the line's end";

  EXPECT_EQ(host->OpenOutput(device, maxhost::Frame::Pattern(4, 4)), BMMRES_SUCCESS);
  EXPECT_EQ(host->Load(device, &status), nullptr);
  EXPECT_EQ(status, BMMRES_INVALIDFORMAT);
  EXPECT_EQ(host->Transcript()[host->Transcript().size() - 2], "service ProcessImageIOError 12");
  // The colour picker: cancelled, then a colour chosen.
  EXPECT_EQ(host->ShowControl(device, 0x40000000), FALSE);
  host->SetColourPicker([](DWORD* c) {
    *c = 0x00112233;
    return true;
  });
  EXPECT_EQ(host->ShowControl(device, 0x40000000), TRUE);
  EXPECT_EQ(host->ShowControl(device, 0x1), FALSE);
  host->DestroyDevice(device);
}

// Calls in the wrong open state and storage access outside its lines are
// answered with the host's I/O error or a refusal, never followed.
TEST(MaxHost, WrongStatesAndSizesAreRefused) {
  auto host = Loaded();
  BitmapIO* device = host->CreateDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(host->Write(device, 0), BMMRES_INVALIDFORMAT) << "not open for output";
  BitmapInfo info;
  EXPECT_EQ(device->OpenOutput(&info, nullptr), BMMRES_INVALIDFORMAT) << "no bitmap";
  EXPECT_EQ(host->OpenOutput(device, maxhost::Frame::Pattern(4, 2)), BMMRES_SUCCESS);
  EXPECT_EQ(host->OpenOutput(device, maxhost::Frame::Pattern(4, 2)), BMMRES_INVALIDFORMAT) << "already open";
  // The refused bitmap did not replace the one the device holds.
  EXPECT_EQ(host->Write(device, 0), BMMRES_SUCCESS);
  EXPECT_EQ(LastWrite().substr(0, 10), "4x2 mode 1");
  BitmapStorage* s = BMMCreateStorage(TheManager, BMM_TRUE_32);
  ASSERT_NE(s, nullptr);
  BitmapInfo huge;
  huge.SetWidth(100000), huge.SetHeight(2);
  EXPECT_EQ(s->Allocate(&huge, TheManager, BMM_OPEN_R), 0);
  BitmapInfo small;
  small.SetWidth(4), small.SetHeight(2);
  ASSERT_EQ(s->Allocate(&small, TheManager, BMM_OPEN_R), 1);
  BMM_Color_64 px[8] = {};
  EXPECT_EQ(s->PutPixels(0, 2, 4, px), 0) << "below the last line";
  EXPECT_EQ(s->PutPixels(-1, 0, 2, px), 0);
  EXPECT_EQ(s->GetPixels(2, 0, 3, px), 0) << "past the line's end";
  EXPECT_EQ(s->GetPixels(0, 0, 4, nullptr), 0);
  EXPECT_EQ(BMMCreateStorage(TheManager, 99), nullptr) << "a storage type the host does not make";
  delete s;
  host->DestroyDevice(device);
}

class Trigger : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    ASSERT_TRUE(tarn::comm::RegisterPort(7, name));
    tarn::clock::UseVirtual();
    maxhost::ScriptRuns().clear();
  }
  void TearDown() override {
    tarn::comm::ClearModemLines(7);
    tarn::comm::UnregisterPort(7);
    close(slave_);
    close(master_);
    tarn::clock::UseReal();
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(Trigger, TheTimerSeesCtsEdgesAndRunsTheScriptOncePerRisingEdge) {
  auto host = Loaded();
  ASSERT_NE(host->OpenUtility(), nullptr);
  ASSERT_NE(host->Page(), nullptr);
  SetDlgItemTextA(host->Page(), 1071, "C:\\scripts\\render.ms");
  host->Run(200);
  EXPECT_TRUE(maxhost::ScriptRuns().empty()) << "low: nothing";
  tarn::comm::SetModemLines(7, MS_CTS_ON);
  host->Run(1000);  // held high: one run
  EXPECT_EQ(maxhost::ScriptRuns().size(), 1u);
  char state[16] = {};
  GetDlgItemTextA(host->Page(), 1074, state, sizeof state);
  EXPECT_STREQ(state, "High");
  tarn::comm::SetModemLines(7, 0);
  host->Run(200);
  tarn::comm::SetModemLines(7, MS_CTS_ON | MS_DSR_ON);
  host->Run(200);  // the second rising edge
  EXPECT_EQ(maxhost::ScriptRuns(),
            (std::vector<std::string>{"fileIn C:\\scripts\\render.ms", "fileIn C:\\scripts\\render.ms"}));
  // A text the engine cannot compile: its error is caught, the panel carries on.
  tarn::comm::SetModemLines(7, 0);
  host->Run(600);
  SetDlgItemTextA(host->Page(), 1071, "C:\\bad\"name.ms");
  tarn::comm::SetModemLines(7, MS_CTS_ON);
  host->Run(200);
  EXPECT_EQ(maxhost::ScriptRuns().size(), 2u);
  bool error_seen = false, redraw_seen = false;
  for (const std::string& l : host->Transcript()) {
    error_seen |= l.rfind("script cannot compile", 0) == 0;
    redraw_seen |= l == "service RedrawViews 0 flag 4";
  }
  EXPECT_TRUE(error_seen);
  EXPECT_TRUE(redraw_seen);
  host->CloseUtility();
  EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
}

TEST(MaxHost, TheProgramRunsTheLibrarysClasses) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string dir = std::string(self).substr(0, std::string(self).rfind('/'));
  std::string out = ::testing::TempDir() + "maxhost_out.txt";
  auto run = [&](const std::string& args) {
    return std::system((dir + "/maxhost " + kModule + " " + args + " >" + out + " 2>&1").c_str());
  };
  EXPECT_EQ(run("--size 32x16 --fields even --utility 100"), 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_NE(
      text.str().find("call EvaluateConfigure -> 8; SaveConfigure -> 1, null block -> 0; LoadConfigure -> 1; "
                      "GetCfgFilename -> C:\\plugcfg\\Sample.cfg"),
      std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("service AddRollupPage \"Sample Trigger\" category 4000 -> page"),
            std::string::npos);
  EXPECT_EQ(run("--size 0x1"), 2 << 8);
  std::remove(out.c_str());
}

}  // namespace
