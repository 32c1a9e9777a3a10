// TfxIO: placement against the python reference; the library and its
// classes in the renderer host; the 44-byte settings and their file; the
// device on a bench card through the real stack (frames written go on air
// as placed, a frame grabbed from the input, a failed transfer refused);
// the wrapper destroyed while frames are written; the settings dialogs as
// screenshots; the trigger's port list and script text.
#include <gtest/gtest.h>
#include <pty.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "VirtualCard.h"
#include "bridge/BridgeCard.h"
#include "maxhost/host.h"
#include "placement.h"
#include "tarn/clock.h"
#include "tarn/comm_ports.h"
#include "tarn/ui_test.h"
#include "testing/scratch.h"
#include "hostbooks/bench_boot.h"

namespace {

// Drives the library from outside, through a test host that loads it and calls its device and
// utility classes. PlaceImage is first compared with an independent reference; the on-air tests
// then use it, together with Dithered, to compute the frame they expect. PlugCfg gives each host
// its own settings folder, so no test reads a file another one wrote. Tests with a card follow a
// fixed order: start the bench, load the library, use the devices, then call UnloadForGood while
// the bench still stands, because the card wrapper outlives the host object.
const char* kModule = "TfxIO.bmi";

// The shell's exit status is 0 only if the interpreter starts, so a missing python3 reads as
// false.
bool HavePython() { return std::system("python3 -c 'import sys' >/dev/null 2>&1") == 0; }

std::vector<uint8_t> Image(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  // Negative sizes count as 0; an empty image leaves the vector empty and the loop below never
  // touches an element.
  std::vector<uint8_t> v(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 4);
  for (size_t i = 0; i < v.size(); i += 4) {
    // The generator's sequence is fixed by the standard, so a seed gives the same picture on each
    // run and a failure can be repeated.
    const uint32_t r = rng();
    std::memcpy(&v[i], &r, 4);
  }
  return v;
}

// The python reference's frames for a batch of placements, in one run of
// the interpreter (a process this size is slow to fork under the sanitizers).
struct Placement {
  std::vector<uint8_t> image;
  // Capital W and H size the frame, small w and h the image placed in it.
  int W, H, w, h;
  tfxio::TFXConfig config;
};
// Writes one raw file per image and one line per placement, runs the script once over the list and
// reads the frames back in the same order. If the script fails, the result holds empty vectors,
// which the caller's size check catches.
std::vector<std::vector<uint8_t>> Reference(const std::vector<Placement>& batch) {
  const std::string root = testing_support::ScratchRoot(), list = root + "/tfx_cases.txt";
  std::ofstream cases(list);
  for (size_t i = 0; i < batch.size(); ++i) {
    const Placement& p = batch[i];
    const std::string in = root + "/tfx_image" + std::to_string(i) + ".raw";
    // The temporary stream closes at the end of the statement, so the image is fully on disk
    // before the script starts.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(p.image.data()), std::streamsize(p.image.size()));
    const tfxio::TFXConfig& c = p.config;
    cases << in << ' ' << p.W << ' ' << p.H << ' ' << p.w << ' ' << p.h << ' ' << c.borderColour << ' '
          << c.placement << ' ' << c.offsetX << ' ' << c.offsetY << ' ' << c.sizeMode << ' ' << root
          << "/tfx_frame" << i << ".raw\n";
  }
  // Closed by hand to flush the list; the stream would otherwise live until the function returns,
  // after the script has read it.
  cases.close();
  std::vector<std::vector<uint8_t>> out(batch.size());
  // The variable must be set, since a std::string cannot be built from null; the test skips itself
  // before calling when it is not.
  if (std::system(("python3 " + std::string(std::getenv("TFXIO_REFERENCE")) + " --cases " + list).c_str()) != 0)
    return out;
  for (size_t i = 0; i < batch.size(); ++i) {
    std::ifstream f(root + "/tfx_frame" + std::to_string(i) + ".raw", std::ios::binary);
    out[i].assign(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

TEST(TfxPlacement, FramesEqualThePythonReference) {
  // Skipped rather than failed, so a machine without the interpreter or the reference can still
  // run the other tests.
  if (!HavePython() || !std::getenv("TFXIO_REFERENCE")) GTEST_SKIP() << "python3 or the reference is missing";
  struct Case {
    const char* what;
    int W, H, w, h;
    // As the case names show, 1 is left, 2 right, 4 top and 8 bottom; 0 centres the image.
    uint32_t placement;
    int ox, oy, size;
  } cases[] = {
      {"1920 x 1080 scaled to fit 720 x 576", 720, 576, 1920, 1080, 0, 0, 0, 1},
      {"a small image scaled up to fit", 64, 48, 10, 20, 0, 0, 0, 1},
      {"centre, larger than the frame: cropped", 40, 30, 57, 41, 0, 0, 0, 0},
      {"centre, smaller", 40, 30, 13, 9, 0, 0, 0, 0},
      {"left and top with offsets", 40, 30, 13, 9, 1 | 4, 5, 7, 0},
      {"right and bottom with offsets", 40, 30, 13, 9, 2 | 8, 3, 2, 0},
      {"partly off the left and top", 40, 30, 13, 9, 1 | 4, -6, -4, 0},
      {"partly off the right and bottom", 40, 30, 13, 9, 1 | 4, 35, 26, 0},
      {"wholly off to the right", 40, 30, 13, 9, 1 | 4, 60, 3, 0},
      {"wholly off above", 40, 30, 13, 9, 1 | 4, 3, -20, 0},
      {"right with a negative offset: off the right", 40, 30, 13, 9, 2 | 8, -8, -5, 0},
      {"an empty bitmap, scale to fit: border only", 40, 30, 0, 0, 0, 0, 0, 1},
      {"an empty bitmap, unscaled: border only", 40, 30, 0, 0, 0, 0, 0, 0},
  };
  std::vector<Placement> batch;
  uint32_t seed = 1;
  for (const Case& c : cases) {
    tfxio::TFXConfig config{};
    config.borderColour = 0x00336699, config.placement = c.placement, config.offsetX = c.ox, config.offsetY = c.oy;
    config.sizeMode = c.size;
    // A new seed per case keeps the pictures different, so a frame mixed up between cases would
    // not compare equal.
    batch.push_back({Image(c.w, c.h, seed++), c.W, c.H, c.w, c.h, config});
  }
  const auto wants = Reference(batch);
  for (size_t i = 0; i < batch.size(); ++i) {
    const Case& c = cases[i];
    const Placement& p = batch[i];
    SCOPED_TRACE(c.what);
    // The 16 extra zero bytes are a guard: a write past the last line changes them and shows up in
    // the check after the call.
    std::vector<uint8_t> frame(size_t(c.W) * size_t(c.H) * 4 + 16, 0);
    tfxio::PlaceImage(frame.data(), c.W, c.H, p.image.data(), c.w, c.h, p.config);
    EXPECT_EQ(std::vector<uint8_t>(frame.end() - 16, frame.end()), std::vector<uint8_t>(16, 0)) << "past the frame";
    frame.resize(frame.size() - 16);
    const auto& want = wants[i];
    // Must stop the test on a mismatch, because the loop below indexes the reference by the
    // frame's size.
    ASSERT_EQ(want.size(), frame.size());
    size_t first = 0;
    while (first < frame.size() && frame[first] == want[first]) ++first;
    EXPECT_EQ(first, frame.size()) << "differs from pixel " << first / 4 << " (line " << first / 4 / size_t(c.W) << ")";
    // 1920 x 1080 at a width of 720 is 405 lines high; (576 - 405) / 2 rounds down to 85, so the
    // image fills rows 85 to 489.
    if (c.W == 720) {  // border rows 0-84 and 490-575
      // The colour 0x00336699 as it lies in memory, low byte first.
      const uint8_t border[4] = {0x99, 0x66, 0x33, 0x00};
      for (int y : {0, 84, 490, 575}) EXPECT_EQ(std::memcmp(&frame[size_t(y) * 720 * 4 + 100 * 4], border, 4), 0) << y;
      // The first image row must not be border, which catches a picture placed one line too low.
      EXPECT_NE(std::memcmp(&frame[size_t(85) * 720 * 4 + 100 * 4], border, 4), 0);
    }
  }
}

std::string PlugCfg() {
  // Counts calls across the whole process, so two hosts in one test program do not share a folder.
  static int serial = 0;
  std::string dir = testing_support::ScratchRoot() + "/plugcfg" + std::to_string(serial++);
  std::system(("mkdir -p " + dir).c_str());
  return dir;
}

std::unique_ptr<maxhost::Host> Loaded(const std::string& plugcfg) {
  auto host = std::make_unique<maxhost::Host>(plugcfg);
  std::string error;
  // Recorded without stopping, as the fatal assertions of the test library need a function
  // returning void; callers get the host even after a failed load.
  EXPECT_TRUE(host->Load(kModule, &error)) << error;
  return host;
}

TEST(TfxLibrary, ClassesAndDeviceAnswers) {
  auto host = Loaded(PlugCfg());
  ASSERT_EQ(host->NumClasses(), 2);
  EXPECT_EQ(host->Transcript()[0], "load TfxIO.bmi \"TfxIO: the Tarnfell card's image input and output device, "
                                   "version 1.10\" classes 2 defer 0");
  EXPECT_EQ(host->Transcript()[1],
            "class 0 \"Tarnfell I/O\" super B30 id (5FD118DC, 24876352) public 1 category \"Bitmap I/O\" internal "
            "\"Tfx_IO\"");
  // The super class and the id are the ones MaxTriggerClassDesc reports.
  EXPECT_EQ(host->Transcript()[2],
            "class 1 \"Tarnfell RS232 Trigger\" super 1020 id (4EF35B9B, 50E7512A) public 1 category \"\"");
  BitmapIO* d = host->CreateDevice();
  ASSERT_NE(d, nullptr);
  // 1610613187 is 0x600001C3, which contains both 0x40000000 and 0x20000000, the values the dialog
  // test passes to ShowControl.
  EXPECT_EQ(host->Transcript().back(), "create device \"Tarnfell I/O\" version 110 capability 1610613187 config 44 bytes");
  EXPECT_STREQ(d->LongDesc(), "Tarnfell I/O");
  BitmapInfo info;
  EXPECT_EQ(d->GetImageInfo(&info), BMMRES_SUCCESS);
  EXPECT_EQ(info.Width(), 720);  // mode 0
  EXPECT_EQ(info.Height(), 576);
  EXPECT_EQ(info.Type(), BMM_TRUE_32);
  EXPECT_EQ(d->ShowControl(nullptr, 0x1000), FALSE);
  host->DestroyDevice(d);
}

TEST(TfxSettings, TheFileOfExactly44BytesAndTheConfiguredFlag) {
  const std::string dir = PlugCfg();
  auto host = Loaded(dir);
  BitmapIO* d = host->CreateDevice();
  ASSERT_NE(d, nullptr);
  char name[MAX_PATH + 1] = {};
  d->GetCfgFilename(name);
  EXPECT_EQ(std::string(name), dir + "\\TfxIO.cfg");
  const std::string path = dir + "/TfxIO.cfg";
  // The record with a known mode, written: the file holds 44 bytes with configured 0.
  tfxio::TFXConfig c{};
  // configured is set to 1 on purpose: the file must still hold 0, so the writer has to clear it
  // rather than copy the record.
  c.videoMode = 9, c.borderColour = 0x112233, c.sizeMode = 1, c.inputFields = 2, c.configured = 1;
  ASSERT_TRUE(d->LoadConfigure(&c));
  EXPECT_EQ(d->WriteCfg(), TRUE);
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  ASSERT_EQ(bytes.size(), 44u);
  tfxio::TFXConfig back;
  std::memcpy(&back, bytes.data(), 44);
  EXPECT_EQ(back.videoMode, 9);
  EXPECT_EQ(back.borderColour, 0x112233u);
  EXPECT_EQ(back.inputFields, 2);
  EXPECT_EQ(back.configured, 0);
  // Files of 43 and 45 bytes are ignored; 44 are read.
  tfxio::TFXConfig other{};
  // Mode 2 is 1280 wide and the file's mode 9 is 1920, so the width below tells whether a wrong
  // file was taken in.
  other.videoMode = 2;
  ASSERT_TRUE(d->LoadConfigure(&other));
  for (size_t size : {43u, 45u, 0u}) {
    std::vector<uint8_t> wrong(bytes);
    // 43 cuts the last byte, 45 adds a 0x7F, and 0 leaves an empty file.
    wrong.resize(size, 0x7F);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(wrong.data()),
                                                                   std::streamsize(wrong.size()));
    EXPECT_EQ(d->ReadCfg(), FALSE) << size;
    BitmapInfo info;
    d->GetImageInfo(&info);
    EXPECT_EQ(info.Width(), 1280) << "the record stays as it was";
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), 44);
  EXPECT_EQ(d->ReadCfg(), TRUE);
  BitmapInfo info;
  d->GetImageInfo(&info);
  EXPECT_EQ(info.Width(), 1920);
  // Saved through the host: configured 1.
  uint8_t block[44] = {};
  EXPECT_TRUE(d->SaveConfigure(block));
  // Byte 40 is the low byte of configured, the last four bytes of the record.
  EXPECT_EQ(block[40], 1);
  EXPECT_FALSE(d->SaveConfigure(nullptr));
  // A folder that cannot take the file: FALSE.
  std::remove(path.c_str());
  // A folder under the file's own name makes the open fail whatever rights the user has; the file
  // had to go first, or mkdir would refuse.
  std::system(("mkdir -p " + path).c_str());
  EXPECT_EQ(d->WriteCfg(), FALSE);
  host->DestroyDevice(d);
}

// ---- on the bench ------------------------------------------------------------------------------
using hostbooks::BenchBoot;
using hostbooks::ProgramFolder;

// The library keeps itself loaded, and its card wrapper with it, for the
// life of the process; the test unloads it for good (its detach destroys
// the wrapper) before the bench stops.
void UnloadForGood(std::unique_ptr<maxhost::Host>& host) {
  // The host lets go first; the library's hold on itself keeps it loaded, and the FreeLibrary
  // below gives that last reference back.
  host.reset();
  if (HMODULE m = GetModuleHandleA(kModule)) FreeLibrary(m);
  // A null handle shows the module is really gone and its detach has run; a further reference left
  // somewhere would fail here.
  EXPECT_EQ(GetModuleHandleA(kModule), nullptr);
}

// The host's 8-bit pixels of a 16-bit frame (its ordered dither).
std::vector<uint8_t> Dithered(const maxhost::Frame& f) {
  // Picked by the lowest bit of line and column, so the pattern repeats every two pixels both
  // ways.
  static const int kDither[2][2] = {{0, 128}, {192, 64}};
  std::vector<uint8_t> out(f.pixels.size() * 4);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const BMM_Color_64& p = f.pixels[size_t(y) * size_t(f.width) + size_t(x)];
      int d = kDither[y & 1][x & 1] - 128;
      // The two 128s cancel, leaving (v + table value) >> 8. For v = 0x1280 the entry 0 gives 18
      // and the entry 128 gives 19; 0xFFFF with 192 would give 256, hence the clamp.
      auto c8 = [d](WORD v) { return uint8_t(std::clamp((int(v) + d + 128) >> 8, 0, 255)); };
      uint8_t* o = &out[(size_t(y) * size_t(f.width) + size_t(x)) * 4];
      o[0] = c8(p.r), o[1] = c8(p.g), o[2] = c8(p.b), o[3] = c8(p.a);
    }
  return out;
}

TEST(TfxStack, WrittenFramesGoOnAirAsPlacedAndLoadGrabsTheInput) {
  BenchBoot boot("card bridge 0x210 sdia=576i50 sdib=576i50 analog=576i50\n", "TfxStack");
  ASSERT_NE(boot.Boot(), nullptr);
  ASSERT_NE(boot.Bridge(), nullptr);
  // Watches the output from before the first write, with 720 * 576 * 4 = 1658880 bytes to a frame.
  auto air = std::make_unique<hostbooks::OnAir>(boot, 720 * 576 * 4);
  const std::string dir = PlugCfg();
  tfxio::TFXConfig c{};
  c.videoMode = 0, c.borderColour = 0x00204080, c.sizeMode = 0, c.placement = 1 | 4, c.offsetX = 30, c.offsetY = 20;
  // Written before the device exists and with configured 0, so a frame placed at 30, 20 proves
  // that opening the output read this file.
  std::ofstream(dir + "/TfxIO.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&c), 44);
  auto host = Loaded(dir);
  BitmapIO* d = host->CreateDevice();
  ASSERT_NE(d, nullptr);
  maxhost::Frame frame = maxhost::Frame::Pattern(300, 200, 3);
  ASSERT_EQ(host->OpenOutput(d, frame), BMMRES_SUCCESS);  // reads the file: configured is 0
  ASSERT_EQ(host->Write(d, 0), BMMRES_SUCCESS);
  std::vector<uint8_t> want(720 * 576 * 4, 0);
  auto px = Dithered(frame);
  tfxio::PlaceImage(want.data(), 720, 576, px.data(), 300, 200, c);
  // Waits because a write only queues the frame; the worker thread moves it to the card and shows
  // it later.
  EXPECT_TRUE(air->WaitFor(want, std::chrono::seconds(5))) << "the placed frame never went on air";
  // Load on an object open for output: error 12.
  BMMRES status = 0;
  EXPECT_EQ(host->Load(d, &status), nullptr);
  EXPECT_EQ(status, BMMRES_INVALIDFORMAT);
  host->DestroyDevice(d);
  // A fresh object grabs the input frame: channels shifted left by 8.
  BitmapIO* in = host->CreateDevice();
  BitmapStorage* s = host->Load(in, &status);
  ASSERT_NE(s, nullptr) << host->TranscriptText();
  EXPECT_EQ(status, BMMRES_SUCCESS);
  EXPECT_EQ(s->Width(), 720);
  EXPECT_EQ(s->Height(), 576);
  std::vector<BMM_Color_64> line(720);
  ASSERT_TRUE(s->GetPixels(0, 100, 720, line.data()));
  bool shifted = true, nonzero = false;
  for (auto& p : line) {
    // A low byte of 0 tells a shift from a repeated byte: 0xAB must become 0xAB00, not 0xABAB.
    shifted &= (p.r & 0xFF) == 0 && (p.g & 0xFF) == 0 && (p.b & 0xFF) == 0 && (p.a & 0xFF) == 0;
    // Alpha is left out, since an opaque black frame would otherwise pass for a picture.
    nonzero |= p.r || p.g || p.b;
  }
  EXPECT_TRUE(shifted);
  EXPECT_TRUE(nonzero) << "the test picture came through";
  // A transfer that fails is not a frame: error 12.
  boot.Bridge()->ArmDmaFault(0);
  EXPECT_EQ(host->Load(in, &status), nullptr);
  EXPECT_EQ(status, BMMRES_INVALIDFORMAT);
  host->DestroyDevice(in);
  air.reset();
  // Frames queued for the worker as the wrapper goes: it is waited for, not killed.
  BitmapIO* out = host->CreateDevice();
  ASSERT_EQ(host->OpenOutput(out, frame), BMMRES_SUCCESS);
  // Four writes against two output buffers keep the worker busy until shortly before the unload.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(host->Write(out, n), BMMRES_SUCCESS);
  host->DestroyDevice(out);
  UnloadForGood(host);
}

// Without a card neither direction reports a frame done: a frame written
// and a frame loaded each answer I/O error 12.
TEST(TfxVirtualCard, WithoutACardWriteAndLoadAnswerError12) {
  tarn::VirtualCardBench bench;  // no card fitted
  auto installed = bench.Install();
  auto host = Loaded(PlugCfg());
  BitmapIO* out = host->CreateDevice();
  ASSERT_NE(out, nullptr);
  maxhost::Frame frame = maxhost::Frame::Pattern(300, 200, 3);
  // Opening succeeds even without a card; the missing device first shows when a frame is written.
  ASSERT_EQ(host->OpenOutput(out, frame), BMMRES_SUCCESS);
  EXPECT_EQ(host->Write(out, 0), BMMRES_INVALIDFORMAT);
  host->DestroyDevice(out);
  BitmapIO* in = host->CreateDevice();
  BMMRES status = 0;
  EXPECT_EQ(host->Load(in, &status), nullptr);
  EXPECT_EQ(status, BMMRES_INVALIDFORMAT);
  host->DestroyDevice(in);
  UnloadForGood(host);
}

// A grab whose transfer moves less than the frame is no frame, whatever
// the device library answered: a failure (-1) or a transfer the card
// refused (0 bytes, its buffer smaller than the frame). Load answers
// error 12 and hands back nothing of the capture buffer's old content.
TEST(TfxVirtualCard, AGrabShortOfTheFrameIsRefused) {
  struct Case {
    const char* name;
    // A frame takes 1658880 bytes. The refused case has room for 1654784, 4096 too few, while 64
    // MiB is ample for the others.
    unsigned bufferLimit;  // bytes a card buffer holds
    bool failDma;
  } cases[] = {{"whole", 64u << 20, false}, {"failed", 64u << 20, true}, {"refused", 720 * 576 * 4 - 4096, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::VirtualCardBench bench;
    tarn::VirtualCardConfig config;
    config.card_type = 25;
    config.buffer_limit = c.bufferLimit;
    config.input_mode[0] = config.input_mode[1] = 0;  // 576i50 on both inputs
    tarn::VirtualCard card = bench.AddCard(config);
    bench.SetAutoStep(true);
    auto installed = bench.Install();
    auto host = Loaded(PlugCfg());
    BitmapIO* in = host->CreateDevice();
    ASSERT_NE(in, nullptr);
    // Injected after the device is created, so only the grab meets the fault.
    if (c.failDma) card.InjectFault(tarn::VirtualCardFault::Dma, 1 << 20);
    BMMRES status = 0;
    BitmapStorage* grabbed = host->Load(in, &status);
    // The control case: the same setup without a fault or a tight limit does deliver a frame, so
    // the other two fail for the reason they name.
    if (std::string(c.name) == "whole") {
      EXPECT_NE(grabbed, nullptr);
      EXPECT_EQ(status, BMMRES_SUCCESS);
    } else {
      EXPECT_EQ(grabbed, nullptr);
      EXPECT_EQ(status, BMMRES_INVALIDFORMAT);
    }
    host->DestroyDevice(in);
    // Drops the card wrapper with the library, so the next case builds a new one on its own bench.
    UnloadForGood(host);
  }
}

// Field handling and the alpha view of frames written, and each field
// handling of a frame loaded, on the bench.
TEST(TfxStack, FieldHandlingAndAlphaViewOnAirAndOnLoad) {
  BenchBoot boot("card bridge 0x210 sdia=576i50 sdib=576i50 analog=576i50\n", "TfxStack");
  ASSERT_NE(boot.Boot(), nullptr);
  hostbooks::OnAir air(boot, 720 * 576 * 4);
  auto host = Loaded(PlugCfg());
  struct Case {
    const char* what;
    int fields, height;
    bool field_render, field_odd;
    int view;
  } cases[] = {
      {"auto without field rendering: the whole frame", 0, 200, false, false, 0},
      {"auto, field order 0: odd lines doubled upward", 0, 200, true, false, 0},
      {"auto, field order 1: even lines doubled downward", 0, 200, true, true, 0},
      {"even field, odd height", 2, 201, false, false, 0},
      {"odd field, odd height: the last line repeats the odd line above", 3, 201, false, false, 0},
      {"alpha view", 1, 200, false, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    tfxio::TFXConfig c{};
    c.videoMode = 0, c.borderColour = 0x00102030, c.outputFields = k.fields, c.viewChannels = k.view;
    // Marks the record as set, so opening the output keeps these settings instead of reading the
    // file.
    c.configured = 1;
    BitmapIO* d = host->CreateDevice();
    ASSERT_TRUE(d->LoadConfigure(&c));
    maxhost::Frame frame = maxhost::Frame::Pattern(300, k.height, 1);
    for (int y = 0; y < frame.height; ++y)
      for (int x = 0; x < frame.width; ++x) frame.pixels[size_t(y) * 300 + size_t(x)].a = WORD((y * 5 + x) << 8);
    frame.render.fieldRender = k.field_render, frame.render.fieldOdd = k.field_odd;
    // The lines the card should get: source line of each line, then the view.
    auto px = Dithered(frame);
    // An explicit setting wins. Auto (0) gives the whole frame (1) without field rendering,
    // otherwise 2 for field order 1 and 3 for field order 0.
    const int mode = k.fields ? k.fields : (k.field_render ? (k.field_odd ? 2 : 3) : 1);
    std::vector<uint8_t> image(px.size());
    const size_t L = 300 * 4;
    for (int y = 0; y < k.height; ++y) {
      int from = y;
      if (mode == 2) from = y - y % 2;
      if (mode == 3) from = std::min(y | 1, k.height % 2 ? k.height - 2 : k.height - 1);
      std::memcpy(&image[size_t(y) * L], &px[size_t(from) * L], L);
    }
    // The colours take alpha before alpha itself becomes 255; the other way round the picture
    // would be plain white.
    if (k.view == 1)
      for (size_t i = 0; i < image.size(); i += 4) image[i] = image[i + 1] = image[i + 2] = image[i + 3], image[i + 3] = 255;
    std::vector<uint8_t> want(720 * 576 * 4);
    tfxio::PlaceImage(want.data(), 720, 576, image.data(), 300, k.height, c);
    ASSERT_EQ(host->OpenOutput(d, frame), BMMRES_SUCCESS);
    ASSERT_EQ(host->Write(d, 0), BMMRES_SUCCESS);
    EXPECT_TRUE(air.WaitFor(want, std::chrono::seconds(5))) << "the frame never went on air as placed";
    host->DestroyDevice(d);
  }
  // Load: each input field handling of the grabbed frame.
  auto lines = [](BitmapStorage* s) {
    std::vector<std::vector<BMM_Color_64>> out(size_t(s->Height()), std::vector<BMM_Color_64>(size_t(s->Width())));
    for (int y = 0; y < s->Height(); ++y) s->GetPixels(0, y, s->Width(), out[size_t(y)].data());
    return out;
  };
  auto same = [](const std::vector<BMM_Color_64>& a, const std::vector<BMM_Color_64>& b) {
    // Comparing raw bytes works because the pixel is four 16-bit channels with no padding between
    // them.
    return std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
  };
  for (int handling : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(::testing::Message() << "input field handling " << handling);
    BitmapIO* in = host->CreateDevice();
    tfxio::TFXConfig c{};
    c.videoMode = 0, c.inputFields = handling, c.configured = 1;
    ASSERT_TRUE(in->LoadConfigure(&c));
    BMMRES status = 0;
    BitmapStorage* s = host->Load(in, &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Width(), 720);
    // Handlings 1 and 2 return a single field, half of the 576 lines.
    EXPECT_EQ(s->Height(), handling == 1 || handling == 2 ? 288 : 576);
    auto l = lines(s);
    int pairs_alike = 0;
    for (size_t j = 0; j + 1 < l.size(); j += 2) pairs_alike += same(l[j], l[j + 1]);
    if (handling == 3 || handling == 4) {
      EXPECT_EQ(pairs_alike, 288) << "each line pair holds one field";
    } else if (handling == 0) {
      // Without this the check for 3 and 4 would prove nothing, as a picture with equal fields has
      // matching pairs under any handling.
      EXPECT_LT(pairs_alike, 288) << "the test picture's fields differ";
    }
    host->DestroyDevice(in);
  }
  UnloadForGood(host);
}

// ---- dialogs -----------------------------------------------------------------------------------
TEST(TfxDialogs, OutputAndInputDialogsAsScreenshots) {
  BenchBoot boot("card bridge 0x210 sdia=576i50 sdib=576i50 analog=576i50\n", "TfxStack");
  auto host = Loaded(PlugCfg());
  BitmapIO* d = host->CreateDevice();
  ASSERT_NE(d, nullptr);
  const std::string shots = ProgramFolder();  // kept after the run for review
  int seen = 0;
  // Stands in for the user: it is called for a modal box and its answer closes the box as that
  // button would.
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    if (!box.window) return IDCANCEL;
    tarn::ui::PumpUntilIdle();
    char caption[64] = {};
    GetWindowTextA(box.window, caption, sizeof caption);
    // The caption tells the two dialogs apart; any other caption is taken for the input dialog.
    const bool output = std::string(caption) == "Tarnfell Image Output Device";
    std::string name = output ? "/tfxio_output_106.png" : "/tfxio_input_107.png";
    EXPECT_TRUE(tarn::ui::WritePng(tarn::ui::CaptureWindow(box.window), shots + name));
    ++seen;
    if (output) {
      // "Key over Live Video" checked and OK: stored.
      CheckDlgButton(box.window, 1063, BST_CHECKED);
      return IDOK;
    }
    return IDCANCEL;
  });
  EXPECT_EQ(d->ShowControl(nullptr, 0x40000000), TRUE);
  uint8_t block[44] = {};
  d->SaveConfigure(block);
  int32_t key = 0;
  // Key over live sits at byte 32 of the saved record; 1 shows that OK carried the checkbox into
  // the settings.
  std::memcpy(&key, block + 32, 4);
  EXPECT_EQ(key, 1);
  // The responder cancels this one, and ShowControl reports that as FALSE.
  EXPECT_EQ(d->ShowControl(nullptr, 0x20000000), FALSE);
  // The responder refers to locals of this test, so it must not stay installed after they are
  // gone.
  tarn::ui::SetModalResponder(nullptr);
  EXPECT_EQ(seen, 2);
  std::printf("screenshots: %s/tfxio_output_106.png %s/tfxio_input_107.png\n", shots.c_str(), shots.c_str());
  host->DestroyDevice(d);
  UnloadForGood(host);
}

// ---- trigger -----------------------------------------------------------------------------------
TEST(TfxTrigger, PortsListedAndTheScriptRunOncePerRisingEdge) {
  int m1, s1, m3, s3;
  char n1[128], n3[128];
  // Two pseudo-terminals act as serial ports. Registering them as 1 and 3 leaves a gap, so list
  // position and port number differ.
  ASSERT_EQ(openpty(&m1, &s1, n1, nullptr, nullptr), 0);
  ASSERT_EQ(openpty(&m3, &s3, n3, nullptr, nullptr), 0);
  ASSERT_TRUE(tarn::comm::RegisterPort(1, n1));
  ASSERT_TRUE(tarn::comm::RegisterPort(3, n3));
  tarn::comm::SetModemLines(1, MS_CTS_ON);  // high at open: no run until it has gone low
  // With virtual time the 50 ms timer ticks as the host's Run calls advance the clock, so the
  // counts below do not depend on machine speed.
  tarn::clock::UseVirtual();
  // Starts from an empty list, so the comparison at the end counts the runs of this test alone.
  maxhost::ScriptRuns().clear();
  {
    auto host = Loaded(PlugCfg());
    ASSERT_NE(host->OpenUtility(), nullptr);
    HWND page = host->Page();
    ASSERT_NE(page, nullptr);
    HWND list = GetDlgItem(page, 1073);
    ASSERT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 2);
    char text[32] = {};
    SendMessageA(list, CB_GETLBTEXT, WPARAM(SendMessageA(list, CB_GETCURSEL, 0, 0)), reinterpret_cast<LPARAM>(text));
    EXPECT_STREQ(text, "COM 1");
    SetDlgItemTextA(page, 1071, "C:\\scripts\\render.ms");
    host->Run(300);
    EXPECT_TRUE(maxhost::ScriptRuns().empty()) << "high at open";
    tarn::comm::SetModemLines(1, 0);
    host->Run(100);
    tarn::comm::SetModemLines(1, MS_CTS_ON);
    // One tick sees the line high: the first run, after which ten ticks are skipped.
    host->Run(50);
    tarn::comm::SetModemLines(1, 0);  // a pulse of one tick
    host->Run(100);
    tarn::comm::SetModemLines(1, MS_CTS_ON);  // within the hold-off: no run
    // Two low ticks and two high ones bring the hold-off from 10 to 6, so this rise is ignored.
    host->Run(100);
    tarn::comm::SetModemLines(1, 0);
    // Twelve low ticks use up the remaining 6 and clear the flag, so the next rise gives the
    // second run.
    host->Run(600);
    tarn::comm::SetModemLines(1, MS_CTS_ON);
    host->Run(100);
    EXPECT_EQ(maxhost::ScriptRuns(),
              (std::vector<std::string>{"fileIn C:\\scripts\\render.ms", "fileIn C:\\scripts\\render.ms"}));
    // The C++ literal below holds single backslashes, so it matches the path with the script
    // text's doubling undone.
    bool doubled = false;
    for (const std::string& l : host->Transcript()) doubled |= l == "script fileIn \"C:\\scripts\\render.ms\"";
    EXPECT_TRUE(doubled);
    host->CloseUtility();
    EXPECT_TRUE(host->Unbalanced().empty());
  }
  // The host was destroyed with the block above, so its timer and port handle are gone before the
  // clock and the ports change under them.
  tarn::clock::UseReal();
  for (int p : {1, 3}) tarn::comm::ClearModemLines(p), tarn::comm::UnregisterPort(p);
  close(s1), close(m1), close(s3), close(m3);
}

}  // namespace
