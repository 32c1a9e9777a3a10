// The DV record module as the host drives it: the entry and its module
// record, the recorder through preview, prep, record and stop over the
// stand-in sources capturing a bench card's input through the real driver
// stack, the card claim, the card choice dialog and the COM registration.
#include <Loomset3.h>
#include <gtest/gtest.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <streams.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <thread>

#include "testing/outside_tools.h"
#include "testing/scratch.h"

namespace {

using testing_support::HaveTool;
using testing_support::RunTool;
using testing_support::ShellQuoted;

constexpr CLSID kVideoSource = TARN_GUID("A7014578-7DBE-41EC-8DC3-CD8519525E5D");

// The stand-ins registered once per process, as the test set-up does.
void RegisterStandIns() {
  static bool done = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE m = LoadLibraryA("TarnOlderSources.dll");
    if (!m) return false;
    auto reg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
    return reg && SUCCEEDED(reg());
  }();
  ASSERT_TRUE(done);
}

// One bridge card with a 486-line 59.94 picture on SDI A.
constexpr const char* kNtscBench = "card bridge 0x210 sdia=486i59.94\n";

class RecordDV : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStandIns();
    Boot(kNtscBench);
  }
  // The bench whose cards the stand-ins capture from (booted at the first
  // open of a card); `paced`: on the layer's paced clock.
  void Boot(const std::string& bench, bool paced = false) {
    static int serial = 0;
    if (booted) prhost::ShutdownBench();
    std::string error;
    booted = prhost::BootBenchText(
        bench, &error, testing_support::ScratchRoot() + "/RecordDVBench" + std::to_string(serial++), paced);
    ASSERT_TRUE(booted) << error;
    // The first card follows its SDI A input and is locked to it before the
    // module sees it.
    CLoomset4* card = LoomsetFactory4();
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->device_attach(1, 0), 0);
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 202;
    card->SetCardProperty(CARD_PROPERTY_ANALOG_INPUT, &source);
    VARIANT mode{};
    for (int i = 0; i < 500; ++i) {
      if (card->QueryCardProperty(VIDEO_INPUT_FORMAT, &mode) == 0 && mode.ulVal < VID_INVALID) break;
      mode.ulVal = VID_INVALID;
      Sleep(10);
    }
    card->device_detach();
    LoomsetDestroy(card);
    ASSERT_LT(mode.ulVal, unsigned(VID_INVALID)) << "the card found no input";
  }
  void Load(prhost::Options options = {}) {
    host = std::make_unique<prhost::Host>(options);
    std::string error;
    plugin = prhost::Plugin::Load(*host, prhost::PluginKind::Recorder2, "TFRecordDV.prm", &error);
    ASSERT_NE(plugin, nullptr) << error;
    driver = std::make_unique<prhost::Recorder2Driver>(*host, *plugin);
  }
  void TearDown() override {
    if (driver) driver->Shutdown();
    driver.reset();
    plugin.reset();
    if (host) {
      EXPECT_TRUE(host->Problems().empty()) << ::testing::PrintToString(host->Problems());
    }
    host.reset();
    if (booted) prhost::ShutdownBench();
    booted = false;
  }
  PrResult Call(int32_t selector, intptr_t first, intptr_t second) {
    return reinterpret_cast<PrRec2EntryFunc>(plugin->entry())(selector, host->StandardParms(), first, second);
  }
  std::string Folder(const std::string& name) {
    const std::string folder = testing_support::ScratchRoot() + "/" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
  }
  std::unique_ptr<prhost::Host> host;
  std::unique_ptr<prhost::Plugin> plugin;
  std::unique_ptr<prhost::Recorder2Driver> driver;
  bool booted = false;
};

TEST_F(RecordDV, StartupDescribesTheModule) {
  Load();
  EXPECT_EQ(plugin->descriptorName(), "Tarnfell");
  PrRec2ModuleInfo info;
  ASSERT_EQ(driver->Startup(&info), 400);
  EXPECT_EQ(info.fileType, PrFourCC("AVIV"));
  EXPECT_EQ(info.classId, PrFourCC("TARN"));
  EXPECT_EQ(info.canVideo, 1);
  EXPECT_EQ(info.canAudio, 1);
  EXPECT_EQ(info.canRecordLimit, 1);
  EXPECT_EQ(info.acceptsTimecode, 1);
  EXPECT_EQ(info.canPreview, 1);
  EXPECT_EQ(info.interfaceVersion, 7);
  EXPECT_EQ(info.maxWidth, 1920);
  EXPECT_EQ(info.maxHeight, 1080);
  EXPECT_EQ(info.pixelAspectWidth, 720);
  EXPECT_EQ(info.pixelAspectHeight, 648);
  EXPECT_EQ(info.previewWidth, 720);
  EXPECT_EQ(info.previewHeight, 480);
  EXPECT_STREQ(info.name, "Tarnfell Record DV");
  EXPECT_EQ(std::string(info.moduleId, 36), "D617411C-007B-4c2e-A7DF-B8CD0C72D74A");
  // The audio format: index 0 only, its block handed to the host.
  EXPECT_EQ(driver->GetAudioIndFormat(0), 0);
  EXPECT_EQ(driver->GetAudioIndFormat(1), 11);
  const std::string text = host->transcript().Text();
  EXPECT_NE(text.find("audio format 'RAW ' {8, 48000}"), std::string::npos) << text;
  for (int32_t selector : {26, 27, 28}) EXPECT_EQ(Call(selector, 0, 0), 1);
}

// Selectors before start-up, null records and unknown selectors.
TEST_F(RecordDV, BadHostInputIsAnswered) {
  Load();
  struct Case {
    int32_t selector;
    PrResult answer;
  } before[] = {{2, 0}, {3, 0}, {4, 0}, {6, 0}, {13, 0}, {26, 1}, {27, 1}, {28, 1}, {29, 0}, {77, 0}, {-3, 0}};
  for (const Case& c : before) EXPECT_EQ(Call(c.selector, 0, 0), c.answer) << c.selector;
  EXPECT_EQ(Call(0, 0, 0), 400);  // start-up without a record
  EXPECT_EQ(Call(13, 0, 0), 0);   // an audio format without a record
  EXPECT_EQ(Call(2, 0, 0), 0);    // no place for the recorder
  EXPECT_EQ(Call(77, 0, 0), 0);
  EXPECT_EQ(Call(4, 0, 0), 0);  // a record selector without a recorder
  ASSERT_EQ(driver->Open(), 0);
  EXPECT_EQ(driver->Forward(4, 0), 1);  // a null prep record
  EXPECT_EQ(driver->Forward(11, 0), 0);
  EXPECT_EQ(driver->Forward(15, 0), 0);
  EXPECT_EQ(driver->Forward(19, 0), 0);
  EXPECT_EQ(driver->Forward(60, 0), 0);
  EXPECT_EQ(driver->Close(), 0);
}

struct Probe {
  std::string video;
  int audioStreams = -1;
  int frames = -1;
};

Probe ProbeAvi(const std::string& path) {
  Probe p;
  auto r = RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 " +
                   ShellQuoted(path));
  p.video = r.output;
  const size_t comma = r.output.rfind(',');
  if (comma != std::string::npos) p.frames = std::atoi(r.output.c_str() + comma + 1);
  r = RunTool("ffprobe -v error -select_streams a -show_entries stream=sample_rate,channels -of csv=p=0 " +
              ShellQuoted(path));
  p.audioStreams = 0;
  for (char c : r.output)
    if (c == '\n') ++p.audioStreams;
  if (r.output.find("48000,2") == std::string::npos && p.audioStreams > 0) p.audioStreams = -2;
  return p;
}

// The mean grey of a top-down RGB24 picture away from its edges and from the
// head of each line (where the card writes the line's own header).
double MeanGrey(const uint8_t* rgb, int width, int height) {
  double sum = 0;
  size_t n = 0;
  for (int y = 32; y < height - 32; ++y)
    for (int x = 64; x < width - 32; ++x) {
      const uint8_t* p = rgb + (size_t(y) * size_t(width) + size_t(x)) * 3;
      sum += p[0] + p[1] + p[2];
      n += 3;
    }
  return sum / double(n);
}

// The filters and connections of the graph the stand-in video source is in
// (see TarnStandInDescribeGraph), "" when it is in none.
std::string DescribeGraph() {
  auto describe = reinterpret_cast<int (*)(char*, int)>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("TarnOlderSources.dll"), "TarnStandInDescribeGraph")));
  if (describe == nullptr) return "no description from the stand-ins";
  char text[2048] = {};
  return describe(text, sizeof text) < 0 ? std::string() : std::string(text);
}

// Open, preview, prep with a frame limit, record until the recorder answers
// 9, stop, close: the preview graph and the record graph hold their filters
// by name, connected source to renderer and to file; the AVI holds exactly
// the limit's DV frames, with or without sound, and each frame is the next
// frame of the card's input (the card fills each input frame with its frame
// number's low byte).
TEST_F(RecordDV, RecordsALimitedDVCaptureOfTheCardsInput) {
  if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    const char* bench;
    int32_t rate, width, height;
    bool audio;
    const char* video;
  } cases[] = {{"NTSC with sound", kNtscBench, 2997, 720, 480, true, "dvvideo,720,480,30000/1001"},
               {"NTSC video only", kNtscBench, 29970, 720, 480, false, "dvvideo,720,480,30000/1001"},
               {"PAL with sound", "card bridge 0x210 sdia=576i50\n", 25, 720, 576, true, "dvvideo,720,576,25/1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On the paced clock the card's input and the capture keep one time
    // however slow the machine: every input frame is recorded (on the real
    // clock a sanitizer's build on two processors skipped some).
    Boot(c.bench, true);
    prhost::Options options;
    options.settings[12] = c.rate;
    options.settings[1] = c.width;
    options.settings[2] = c.height;
    Load(options);
    ASSERT_EQ(driver->Startup(nullptr), 400);
    ASSERT_EQ(driver->Open(), 0);
    ASSERT_EQ(driver->Forward(12, 1), 0);  // preview
    EXPECT_EQ(
        DescribeGraph(),
        "filters: Audio Renderer, RGB 32 to 24 Converter #1, Tarn Audio Source, Tarn Video Source, "
        "Video Renderer\n"
        "connections: RGB 32 to 24 Converter #1 -> Video Renderer, Tarn Audio Source -> Audio Renderer, "
        "Tarn Video Source -> RGB 32 to 24 Converter #1");
    const std::string path = Folder("record") + "/" + std::to_string(c.rate) + (c.audio ? "a" : "v") + ".avi";
    ASSERT_EQ(driver->Prep(path, 10, c.audio), 0);
    ASSERT_EQ(driver->Start(), 0);
    // The record graph: without sound the audio source has left the mux.
    const std::string sound = c.audio ? "Tarn Audio Source, " : "";
    EXPECT_EQ(DescribeGraph(),
              "filters: AVI Mux, DV Encoder, DV Mux, DV Splitter, File writer, RGB 32 to 24 Converter #1, "
              "RGB 32 to 24 Converter #2, Smart Tee, " +
                  sound +
                  "Tarn Video Source, Video Renderer\n"
                  "connections: AVI Mux -> File writer, DV Encoder -> DV Mux, DV Mux -> DV Splitter, "
                  "DV Splitter -> AVI Mux, DV Splitter -> AVI Mux, RGB 32 to 24 Converter #1 -> Smart Tee, "
                  "RGB 32 to 24 Converter #2 -> Video Renderer, Smart Tee -> DV Encoder, "
                  "Smart Tee -> RGB 32 to 24 Converter #2, " +
                  (c.audio ? std::string("Tarn Audio Source -> DV Mux, ") : std::string()) +
                  "Tarn Video Source -> RGB 32 to 24 Converter #1");
    PrResult r = 0;
    for (int i = 0; i < 400 && r != 9; ++i) {
      r = driver->Forward(6);
      if (r != 9) Sleep(20);
    }
    EXPECT_EQ(r, 9);
    EXPECT_EQ(driver->Forward(7), 0);  // stop: the preview runs again
    EXPECT_EQ(driver->Forward(12, 0), 0);
    EXPECT_EQ(driver->Forward(8), 0);
    EXPECT_EQ(driver->Close(), 0);
    const Probe p = ProbeAvi(path);
    EXPECT_EQ(p.video.substr(0, p.video.rfind(',')), c.video) << p.video;
    EXPECT_EQ(p.frames, 10);
    EXPECT_EQ(p.audioStreams, c.audio ? 1 : 0);
    const std::string rgb = path + ".rgb";
    ASSERT_EQ(RunTool("ffmpeg -v error -y -i " + ShellQuoted(path) + " -map 0:v -f rawvideo -pix_fmt rgb24 " +
                      ShellQuoted(rgb))
                  .status,
              0);
    // Read in one piece: grown a byte at a time, the 10 MB vector is
    // reallocated over and over, which costs the thread sanitizer seconds.
    std::ifstream in(rgb, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> pictures(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(pictures.data()), std::streamsize(pictures.size()));
    const size_t frameBytes = size_t(720) * size_t(c.height) * 3;
    ASSERT_EQ(pictures.size(), frameBytes * 10);
    // Consecutive input frames: the grey steps by one a frame, within the
    // round trip through DV (256 grey levels onto 220 luma levels, and back).
    std::vector<double> greys;
    for (int n = 0; n < 10; ++n) {
      double grey = MeanGrey(pictures.data() + frameBytes * size_t(n), 720, c.height);
      if (n > 0 && grey < greys.back() - 128) grey += 256;  // the low byte wrapped
      greys.push_back(grey);
    }
    double base = 0;
    for (int n = 0; n < 10; ++n) base += greys[size_t(n)] - n;
    base /= 10;
    for (int n = 0; n < 10; ++n) {
      EXPECT_NEAR(greys[size_t(n)], base + n, 1.5) << "frame " << n << ": " << ::testing::PrintToString(greys);
      if (n > 0) {
        EXPECT_GE(greys[size_t(n)] - greys[size_t(n) - 1], -0.5) << "frame " << n;
        EXPECT_LE(greys[size_t(n)] - greys[size_t(n) - 1], 2.5) << "frame " << n;
      }
    }
    TearDown();
  }
}

TEST_F(RecordDV, RecorderCases) {
  Load();
  ASSERT_EQ(driver->Startup(nullptr), 400);
  ASSERT_EQ(driver->Open(), 0);
  const std::string folder = Folder("cases");
  // A prep record whose eighth byte's word is 0: 1, nothing built.
  PrRec2PrepRecord prep{};
  EXPECT_EQ(driver->Forward(4, intptr_t(&prep)), 1);
  // No limit: never 9.
  ASSERT_EQ(driver->Prep(folder + "/nolimit.avi", 0x7FFFFFFF), 0);
  ASSERT_EQ(driver->Start(), 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(driver->Forward(6), 0);
    Sleep(20);
  }
  EXPECT_EQ(driver->Forward(7), 0);
  // A refused start callback: 14.
  driver->refuseStart = 1;
  ASSERT_EQ(driver->Prep(folder + "/refused.avi", 5), 0);
  EXPECT_EQ(driver->Start(), 14);
  driver->refuseStart = 0;
  EXPECT_EQ(driver->Forward(7), 0);
  EXPECT_EQ(driver->Forward(8), 0);
  EXPECT_EQ(driver->Close(), 0);
}

TEST_F(RecordDV, ADropWithStopOnDropAnswers17UntilTheNextStart) {
  SetEnvironmentVariableA("TARN_STANDIN_DROP_AT", "10");  // the 11th frame once the capture runs
  Load();
  ASSERT_EQ(driver->Startup(nullptr), 400);
  ASSERT_EQ(driver->Open(), 0);
  const std::string folder = Folder("drops");
  ASSERT_EQ(driver->Prep(folder + "/drop.avi", 0, true, true), 0);
  ASSERT_EQ(driver->Start(), 0);
  // The drop comes with the 11th frame the source delivers once the graph
  // runs. This bench keeps real time and a busy machine delivers frames
  // slower than the card makes them, so the wait is bounded far beyond
  // those frames' time (it ends at the drop).
  PrResult r = 0;
  for (int i = 0; i < 1000 && r != 17; ++i) {
    r = driver->Forward(6);
    if (r != 17) Sleep(20);
  }
  EXPECT_EQ(r, 17);
  EXPECT_EQ(driver->Forward(6), 17);
  EXPECT_EQ(driver->Forward(7), 0);
  SetEnvironmentVariableA("TARN_STANDIN_DROP_AT", nullptr);
  // The next capture does not stop on a drop: this bench keeps real time, and
  // a machine busy enough to hold the graph back loses frames of its own, so
  // only the status the start clears is judged.
  ASSERT_EQ(driver->Prep(folder + "/again.avi", 0, true, false), 0);
  ASSERT_EQ(driver->Start(), 0);
  EXPECT_EQ(driver->Forward(6), 0);
  EXPECT_EQ(driver->Forward(7), 0);
  EXPECT_EQ(driver->Forward(8), 0);
  EXPECT_EQ(driver->Close(), 0);
}

// A bench without a card: activation and the prepare fail as before, and
// the start and the service that follow answer the graph's failure too
// (the host's start callback is not asked); no file is left, with a frame
// limit or without.
TEST_F(RecordDV, WithoutACardEveryCaptureStepFails) {
  prhost::ShutdownBench();
  std::string error;
  booted = prhost::BootBenchText("", &error, testing_support::ScratchRoot() + "/RecordDVNoCard");
  ASSERT_TRUE(booted) << error;
  Load();
  ASSERT_EQ(driver->Startup(nullptr), 400);
  ASSERT_EQ(driver->Open(), 0);
  const std::string folder = Folder("nocard");
  for (int32_t limit : {0, 25}) {
    SCOPED_TRACE("frame limit " + std::to_string(limit));
    const std::string path = folder + "/take" + std::to_string(limit) + ".avi";
    EXPECT_EQ(driver->Forward(12, 1), 5);
    EXPECT_EQ(driver->Prep(path, limit), 5);
    EXPECT_EQ(driver->Start(), 5);
    EXPECT_EQ(driver->startCalls, 0);
    EXPECT_EQ(driver->Forward(6), 5);
    EXPECT_EQ(driver->Forward(7), 0);
    EXPECT_EQ(driver->Forward(12, 0), 0);
    EXPECT_FALSE(std::ifstream(path).good()) << path;
  }
  EXPECT_EQ(driver->Forward(8), 0);
  EXPECT_EQ(driver->Close(), 0);
}

// Host settings of a size DV has no mode for: refused before any capture.
TEST_F(RecordDV, HighDefinitionSettingsAreRefused) {
  prhost::Options options;
  options.settings[1] = 1920;
  options.settings[2] = 1080;
  options.settings[12] = 2997;
  Load(options);
  ASSERT_EQ(driver->Startup(nullptr), 400);
  ASSERT_EQ(driver->Open(), 0);
  EXPECT_EQ(driver->Forward(12, 1), 5);
  EXPECT_EQ(driver->Prep(Folder("hd") + "/hd.avi", 10), 5);
  EXPECT_FALSE(std::ifstream(Folder("hd") + "/hd.avi").good());
  EXPECT_EQ(driver->Forward(12, 0), 0);
  EXPECT_EQ(driver->Forward(8), 0);
  EXPECT_EQ(driver->Close(), 0);
}

TEST_F(RecordDV, SetupInfoAndOptionsWithOneAndTwoCards) {
  struct Case {
    const char* bench;
    int32_t hasSetup;
    const char* text;
  } cases[] = {{kNtscBench, 0, ""},
               {"card bridge 0x210 sdia=486i59.94\ncard bridge 0x210 sdia=486i59.94\n", 1, "Select Device..."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bench);
    Boot(c.bench);
    prhost::Options options;
    options.modalAnswer = IDOK;
    Load(options);
    ASSERT_EQ(driver->Startup(nullptr), 400);
    ASSERT_EQ(driver->Open(), 0);
    PrRec2SetupRecord setup;
    EXPECT_EQ(driver->GetSetupInfo(&setup), 0);
    EXPECT_EQ(setup.hasSetup, c.hasSetup);
    EXPECT_EQ(setup.enabled, c.hasSetup);
    EXPECT_STREQ(setup.text, c.text);
    EXPECT_EQ(driver->ShowOptions(), 0);
    ASSERT_NE(driver->deviceNumber(), nullptr);
    EXPECT_EQ(*driver->deviceNumber(), 1);
    EXPECT_EQ(driver->Close(), 0);
    TearDown();
  }
}

std::string ProgramFolder() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string text(path, n > 0 ? size_t(n) : 0);
  return text.substr(0, text.rfind('/'));
}

// Whether another process (the stream layer's probe, on the same registry)
// makes a video source now: 1 made, 0 refused, -1 no answer.
int MadeInAnotherProcess() {
  FILE* probe = popen((ProgramFolder() + "/directshow_probe {00000000-0000-0000-0000-000000000000} "
                                         "{A7014578-7DBE-41EC-8DC3-CD8519525E5D} 2>/dev/null")
                          .c_str(),
                      "r");
  if (!probe) return -1;
  int made = -1;
  char line[128];
  while (std::fgets(line, sizeof line, probe))
    if (std::strncmp(line, "create ", 7) == 0) made = std::strcmp(line, "create 00000000\n") == 0 ? 1 : 0;
  pclose(probe);
  return made;
}

bool MadeInAnotherThread(const CLSID& source = kVideoSource) {
  std::atomic<HRESULT> made{E_UNEXPECTED};
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IBaseFilter* f = nullptr;
    made = CoCreateInstance(source, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(&f));
    if (f) f->Release();
    CoUninitialize();
  }).join();
  return made.load() == S_OK;
}

// While the module is loaded a video source is made only under the claim:
// from another thread or another process without it, it is refused.
TEST_F(RecordDV, TheCardClaim) {
  Load();
  EXPECT_FALSE(MadeInAnotherThread());
  EXPECT_EQ(MadeInAnotherProcess(), 0);
  // Under the claim (the mapping holding this thread's id) it is made.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "PPRO2 DV");
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4);
  const DWORD id = GetCurrentThreadId();
  memcpy(view, &id, 4);
  IBaseFilter* f = nullptr;
  EXPECT_EQ(CoCreateInstance(kVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  if (f) f->Release();
  EXPECT_FALSE(MadeInAnotherThread());
  EXPECT_EQ(MadeInAnotherProcess(), 0);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

// Once the host has let the module go (after a session or straight after
// the load), it is gone from the process and the claim with it: a video
// source is made from any thread again.
TEST_F(RecordDV, UnloadingTheModuleReleasesTheClaim) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "after a session" : "straight after the load");
    Load();
    EXPECT_FALSE(MadeInAnotherThread());
    if (session) {
      ASSERT_EQ(driver->Startup(nullptr), 400);
      ASSERT_EQ(driver->Open(), 0);
      EXPECT_EQ(driver->Close(), 0);
      EXPECT_EQ(driver->Shutdown(), 0);
    }
    driver.reset();
    plugin.reset();
    for (const std::string& problem : host->Problems()) ADD_FAILURE() << problem;
    host.reset();
    EXPECT_EQ(GetModuleHandleA("TFRecordDV.prm"), nullptr);
    EXPECT_TRUE(MadeInAnotherThread());
    EXPECT_EQ(MadeInAnotherProcess(), 1);
  }
}

// Whether a host program in another process (the filter library's graph
// host on a bench of its own, the same registry) binds the system's video
// source of card 1 channel A by its device name and runs it: 1 made and
// delivering, 0 not made, -1 anything else.
int SystemSourceRunsInAnotherProcess() {
  const std::string bench = testing_support::ScratchRoot() + "/claim.bench";
  std::ofstream(bench) << kNtscBench;
  const int status = std::system((ProgramFolder() + "/tarnfell_graph_host " + ShellQuoted(bench) +
                                  " run 'Tarnfell Video Input C1ChA' 200 > /dev/null 2>&1")
                                     .c_str());
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 1 ? 0 : -1;
}

// The system's own video source (the filter library registered as a host's
// set-up does) honours the same claim: while the module is loaded it is made
// only by the thread the mapping names, in no other thread or process; once
// the module is gone, anywhere.
TEST_F(RecordDV, TheSystemsVideoSourceHonoursTheClaim) {
  static const bool registered = [] {
    HMODULE m = LoadLibraryA("TarnfellFilters.dll");
    auto reg = m ? reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")))
                 : nullptr;
    return reg && SUCCEEDED(reg());
  }();
  ASSERT_TRUE(registered);
  constexpr CLSID kSystemSource = TARN_GUID("5760FA02-FAED-4DD0-9E71-B6C65C6443BB");
  auto madeHere = [&] {
    IBaseFilter* f = nullptr;
    const HRESULT hr =
        CoCreateInstance(kSystemSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f));
    if (f) f->Release();
    return hr;
  };
  Load();
  EXPECT_EQ(madeHere(), E_FAIL) << "no mapping names this thread";
  EXPECT_FALSE(MadeInAnotherThread(kSystemSource));
  EXPECT_EQ(SystemSourceRunsInAnotherProcess(), 0);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "PPRO2 DV");
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4);
  const DWORD id = GetCurrentThreadId();
  memcpy(view, &id, 4);
  EXPECT_EQ(madeHere(), S_OK) << "made under the claim";
  EXPECT_FALSE(MadeInAnotherThread(kSystemSource));
  EXPECT_EQ(SystemSourceRunsInAnotherProcess(), 0);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  driver.reset();
  plugin.reset();
  host.reset();
  ASSERT_EQ(GetModuleHandleA("TFRecordDV.prm"), nullptr);
  EXPECT_EQ(madeHere(), S_OK);
  EXPECT_TRUE(MadeInAnotherThread(kSystemSource));
  EXPECT_EQ(SystemSourceRunsInAnotherProcess(), 1);
}

// Registration writes the application id's keys and the type library, and
// removal takes them away but leaves the AppID key.
TEST_F(RecordDV, RegistrationWritesAndRemovesItsKeys) {
  HMODULE m = LoadLibraryA("TFRecordDV.prm");
  ASSERT_NE(m, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
  auto unreg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "DllUnregisterServer")));
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(unreg, nullptr);
  EXPECT_NE(GetProcAddress(m, "DllGetClassObject"), nullptr);
  EXPECT_NE(GetProcAddress(m, "DllCanUnloadNow"), nullptr);
  ASSERT_EQ(reg(), S_OK);
  auto value = [](const char* key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::string("<none>");
    char text[256] = {};
    DWORD size = sizeof text, type = 0;
    LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::string(text) : std::string("<no value>");
  };
  const char* appKey = "AppID\\{E74E76C1-3405-47d0-9660-97E86219F6F8}";
  EXPECT_EQ(value(appKey, nullptr), "PrRecorderPlugInDV");
  EXPECT_EQ(value("AppID\\PrRecorderPlugInDV.DLL", "AppID"), "{E74E76C1-3405-47d0-9660-97E86219F6F8}");
  EXPECT_NE(value("TypeLib\\{E74E76C1-3405-47D0-9660-97E86219F6F8}\\1.0", nullptr), "<none>");
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(value(appKey, nullptr), "<none>");
  EXPECT_EQ(value("AppID\\PrRecorderPlugInDV.DLL", "AppID"), "<none>");
  EXPECT_EQ(value("TypeLib\\{E74E76C1-3405-47D0-9660-97E86219F6F8}\\1.0", nullptr), "<none>");
  EXPECT_NE(value("AppID", nullptr), "<none>");
  FreeLibrary(m);
}

}  // namespace

