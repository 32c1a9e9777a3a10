// The external monitor in the compositing host on a bench card through the
// real driver stack: preview frames of each mode and depth go on air in
// order, as the conversions make them; a depth change reconfigures the
// card; packed 8-bit frames go from the host's own pixels; frames the card
// has no mode for, or whose rows are short, leave the card alone; frames
// back to back go out whole and in order; without a card frames are taken
// and nothing is shown.
#include <gtest/gtest.h>
#include <tarn/kernel.h>
#include <tarn/object.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "aehost/monitor.h"
#include "hostbooks/bench_boot.h"
#include "pixel_convert.h"
#include "testing/scratch.h"

namespace {

const char* kModule = "TarnfellEMP.aex";

using hostbooks::BenchBoot;
using hostbooks::OnAir;

// The host's frame n (as aehost stamps it) and its row bytes.
std::vector<uint8_t> HostPixels(const aehost::FrameSpec& s, int n, int* row_bytes) {
  int bpp = s.depth / 8;
  *row_bytes = s.row_bytes ? s.row_bytes : s.width * bpp;
  std::vector<uint8_t> px(size_t(*row_bytes) * size_t(s.height));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      uint32_t ch[4] = {0xFF, uint32_t(x + n) & 0xFF, uint32_t(y) & 0xFF, uint32_t(n) & 0xFF};
      if (s.pixel_order == 1) {  // blue, green, red, alpha in memory
        uint32_t a = ch[0], r = ch[1], g = ch[2], b = ch[3];
        ch[0] = b, ch[1] = g, ch[2] = r, ch[3] = a;
      }
      uint8_t* p = px.data() + size_t(y) * size_t(*row_bytes) + size_t(x) * size_t(bpp);
      for (int c = 0; c < 4; ++c) {
        if (bpp == 8) {
          uint16_t v = uint16_t((ch[c] * 32768 + 127) / 255);
          std::memcpy(p + 2 * c, &v, 2);
        } else {
          p[c] = uint8_t(ch[c]);
        }
      }
    }
  return px;
}

// What the card's buffer holds for the host's frame n in a memory format.
std::vector<uint8_t> Expected(const aehost::FrameSpec& s, int n, unsigned format) {
  int rb = 0;
  auto px = HostPixels(s, n, &rb);
  std::vector<uint8_t> out(size_t(s.width) * size_t(s.height) * 4);
  if (s.depth == 64 && format == MEM_FMT_DPX)
    tfemp::ConvertFrame16To10(out.data(), px.data(), s.height, s.width, rb, 0);
  else if (s.depth == 64)
    tfemp::ConvertFrame16To8(out.data(), px.data(), s.height, s.width, rb, 0);
  else if (format == MEM_FMT_ARGB && s.pixel_order == 1)
    tfemp::SwapFrame8(out.data(), px.data(), s.height, s.width, rb, 0);
  else if (!tfemp::CopyFrame8(out.data(), px.data(), s.height, s.width, rb))
    std::memcpy(out.data(), px.data(), out.size());
  return out;
}

bool HavePython() { return std::system("python3 -c 'import sys' >/dev/null 2>&1") == 0; }

// The python reference's card buffer for the host's frame n.
std::vector<uint8_t> PythonExpected(const aehost::FrameSpec& s, int n, const char* kind) {
  int rb = 0;
  auto px = HostPixels(s, n, &rb);
  const std::string a = testing_support::ScratchRoot() + "/emp_host.raw",
                    b = testing_support::ScratchRoot() + "/emp_card.raw";
  std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
  std::string cmd = std::string("python3 ") + std::getenv("TFEMP_REFERENCE") + " " + kind + " " +
                    std::to_string(s.width) + " " + std::to_string(s.height) + " " + std::to_string(rb) + " " + a +
                    " " + b;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(b, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

unsigned CardMemoryFormat(unsigned* video_mode = nullptr) {
  CLoomset* d = LoomsetFactory();
  int count = 0;
  unsigned format = 99;
  if (d && d->device_enumerate(&count) == 0 && count > 0 && d->device_attach(1, 0) == 0) {
    d->get_video_memory_format(&format);
    unsigned mode = 0;
    d->get_video_output_format(&mode);
    if (video_mode) *video_mode = mode;
    d->device_detach();
  }
  if (d) LoomsetDestroy(d);
  return format;
}

std::unique_ptr<aehost::MonitorHost> Loaded(double fps) {
  aehost::Composition comp;
  comp.fps = fps;
  auto host = std::make_unique<aehost::MonitorHost>(comp, aehost::MonitorSwitches{});
  std::string error;
  EXPECT_TRUE(host->Load(kModule, "GPMain_EMP", &error)) << error;
  EXPECT_EQ(host->Register(), A_Err_NONE);
  return host;
}

struct ModeCase {
  const char* card;  // the bench's card: high definition needs a card type that carries it
  const char* bench_mode;
  int width, height;
  double fps;
  unsigned video_mode;  // the output mode the plug-in picks
};
const ModeCase kModes[] = {
    {"bridge 0x210", "486i59.94", 720, 486, 29.97, 1},
    {"bridge 0x210", "576i50", 720, 576, 25, 0},
    {"quill 9", "720p59.94", 1280, 720, 59.94, 2},
    {"quill 9", "1080psf24", 1920, 1080, 23.976, 5},
    {"quill 9", "1080i50", 1920, 1080, 25, 8},
    {"quill 9", "1080i59.94", 1920, 1080, 29.97, 9},
    {"quill 9", "1080i60", 1920, 1080, 30, 10},
};

// A mode's name, stable from run to run: card and mode, e.g. quill_9_1080i50.
std::string CaseName(const ModeCase& m) {
  std::string n = std::string(m.card) + "_" + m.bench_mode;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

void PrintTo(const ModeCase& m, std::ostream* os) { *os << CaseName(m); }

class EmpOnTheBench : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EmpOnTheBench, FramesOfBothDepthsGoOnAirInOrderAsConverted) {
  const ModeCase& m = GetParam();
  BenchBoot boot("card " + std::string(m.card) + " sdia=" + m.bench_mode + "\n", "EmpStack");
  boot.Boot();
  ASSERT_TRUE(boot.HasCard());
  OnAir air(boot, size_t(m.width) * size_t(m.height) * 4);
  auto host = Loaded(m.fps);
  const bool python = HavePython() && std::getenv("TFEMP_REFERENCE") && m.height == 486;
  int n = 0;
  std::vector<std::vector<uint8_t>> wants;
  for (int depth : {32, 64, 32}) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    aehost::FrameSpec s;
    s.width = m.width, s.height = m.height, s.depth = depth;
    // NTSC's 8-bit frames come in the card's PC order; the others in both.
    s.pixel_order = m.height == 486 && depth == 32 ? 1 : 0;
    if (depth == 64) s.row_bytes = m.width * 8 + 128;  // padded rows
    for (int k = 0; k < 3; ++k, ++n) {
      s.first = n;
      ASSERT_EQ(host->Frames(s), A_Err_NONE);
      const unsigned format = CardMemoryFormat();
      auto want = Expected(s, n, format);
      wants.push_back(want);
      if (python && k == 0) {
        auto py = PythonExpected(s, n, depth == 64 ? (format == MEM_FMT_DPX ? "to10" : "to8") : "copy");
        ASSERT_EQ(py, want) << "the plain conversion differs from the python reference";
      }
      ASSERT_TRUE(air.WaitFor(want)) << "frame " << n << " never went on air (format " << format << ")";
    }
    // The card's memory format follows the depth; the mode follows size and rate.
    unsigned mode = 99, format = CardMemoryFormat(&mode);
    EXPECT_EQ(mode, m.video_mode);
    if (depth == 64)
      EXPECT_TRUE(format == MEM_FMT_DPX || format == MEM_FMT_ARGB) << format;
    else
      EXPECT_EQ(format, s.pixel_order == 1 ? unsigned(MEM_FMT_ARGB_PC) : unsigned(MEM_FMT_ARGB));
  }
  // In order: each frame on air that is one of the host's comes after the one before.
  int last = -1;
  for (auto& f : air.Frames())
    for (size_t i = 0; i < wants.size(); ++i)
      if (f == wants[i]) {
        EXPECT_GT(int(i), last) << "frame " << i << " went on air after frame " << last;
        last = int(i);
      }
  EXPECT_EQ(last, n - 1);
  host->Release();
  EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
}

// Frames the card has no mode for, or whose rows are shorter than their
// pixels, leave the card as it was and show nothing.
TEST(EmpStack, FramesWithoutAModeLeaveTheCardAlone) {
  BenchBoot boot("card bridge 0x210 sdia=576i50\n", "EmpStack");
  boot.Boot();
  ASSERT_TRUE(boot.HasCard());
  OnAir air(boot, 720 * 576 * 4);
  auto host = Loaded(25);
  aehost::FrameSpec pal;
  pal.width = 720, pal.height = 576;
  ASSERT_EQ(host->Frames(pal), A_Err_NONE);
  ASSERT_TRUE(air.WaitFor(Expected(pal, 0, MEM_FMT_ARGB)));
  const size_t shown = air.Frames().size();
  struct Case {
    const char* what;
    int width, height, depth, row_bytes;
  } cases[] = {
      {"wider than the mode", 1024, 576, 64, 0},
      {"wider than a high-definition mode", 2048, 1080, 32, 0},
      {"rows shorter than their pixels", 720, 576, 32, 720 * 4 - 16},
      {"16-bit rows shorter than their pixels", 720, 576, 64, 720 * 4},
      {"a height without a mode", 720, 480, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aehost::FrameSpec s;
    s.width = c.width, s.height = c.height, s.depth = c.depth, s.row_bytes = c.row_bytes, s.first = 50;
    EXPECT_EQ(host->Frames(s), A_Err_NONE);
    EXPECT_EQ(CardMemoryFormat(), unsigned(MEM_FMT_ARGB));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(air.Frames().size(), shown);
  host->Release();
}

// Frames handed over faster than the card plays them: while every card
// buffer is busy frames are dropped, never converted into a missing buffer
// nor written into the buffer on air; every frame that went out is one of
// the host's, whole, in order.
TEST(EmpStack, FramesBackToBackWhileTheCardsBuffersAreBusy) {
  // On the virtual clock, held while the host hands its frames over: the
  // card plays none of them meanwhile, however slowly this host converts.
  BenchBoot boot("card bridge 0x210 sdia=486i59.94\n", "EmpStack", true);
  boot.Boot();
  ASSERT_NE(boot.Bridge(), nullptr);
  OnAir air(boot, 720 * 486 * 4);
  auto host = Loaded(29.97);
  aehost::FrameSpec s;
  s.width = 720, s.height = 486, s.pixel_order = 1;
  s.row_bytes = 720 * 4 + 64;  // padded rows: copied, and sent through the playback thread
  const int kFrames = 60;

  std::vector<std::vector<uint8_t>> sent;
  boot.Clock().Hold();
  for (int n = 0; n < kFrames; ++n) {
    s.first = n;
    ASSERT_EQ(host->Frames(s), A_Err_NONE);
  }
  boot.Clock().Release();
  for (int n = 0; n < kFrames; ++n) sent.push_back(Expected(s, n, MEM_FMT_ARGB_PC));
  // Once the card has caught up, a last frame goes out: handed over until a
  // buffer of the card takes it (while the card still plays what it holds,
  // the frame is dropped as above). The same picture handed over twice shows
  // as one frame on air.
  s.first = kFrames;
  sent.push_back(Expected(s, kFrames, MEM_FMT_ARGB_PC));
  bool shown = false;
  for (int attempt = 0; attempt < 50 && !shown; ++attempt) {
    ASSERT_EQ(host->Frames(s), A_Err_NONE);
    shown = air.WaitFor(sent.back(), std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(shown) << "the last frame never went on air";
  auto frames = air.Frames();
  int last = -1, matched = 0;
  for (auto& f : frames) {
    int found = -1;
    for (size_t i = 0; i < sent.size(); ++i)
      if (f == sent[i]) found = int(i);
    bool black = std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0; });
    EXPECT_TRUE(found >= 0 || (black && matched == 0)) << "a frame on air that the host never sent";
    if (found >= 0) {
      EXPECT_GT(found, last);
      last = found, ++matched;
    }
  }
  EXPECT_GE(matched, 2);
  EXPECT_LT(matched, kFrames) << "no frame was dropped: the card's buffers were never all busy";
  // A buffer held on air for several fields keeps its picture throughout.
  const auto fields = boot.Bridge()->OnAir();
  for (size_t i = 1; i < fields.size(); ++i) {
    const auto &a = fields[i - 1], &b = fields[i];
    if (a.channel != 0 || b.channel != 0 || !a.videoOn || !b.videoOn || a.address != b.address) continue;
    EXPECT_EQ(a.head, b.head) << "the buffer on air at " << a.address << " was written at field " << b.field;
  }
  host->Release();
}

TEST(EmpStack, WithoutACardFramesAreTakenAndNothingIsShown) {
  BenchBoot boot("", "EmpStack");
  boot.Boot();
  auto host = Loaded(25);
  int32_t answer = 0;
  EXPECT_EQ(host->Query(&answer), A_Err_NONE);
  EXPECT_EQ(answer, 1);
  for (int depth : {32, 64}) {
    aehost::FrameSpec s;
    s.width = 720, s.height = 576, s.depth = depth, s.count = 3;
    EXPECT_EQ(host->Frames(s), A_Err_NONE);
  }
  host->Release();
  EXPECT_TRUE(host->Unbalanced().empty());
  // The plug-in's event lived with it.
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "Tarnfell AfterEffects plug-in");
  EXPECT_EQ(e, nullptr);
  if (e) CloseHandle(e);
}

// The newest family's monitor cards (type 32 here) take no output
// operations: the host's frames are taken, none is shown, nothing is left open.
TEST(EmpStack, OnACardWithoutOutputsFramesAreTakenAndNothingIsShown) {
  BenchBoot boot("card quill 32 sdia=720p59.94\n", "EmpStack");
  boot.Boot();
  ASSERT_TRUE(boot.HasCard());
  OnAir air(boot, size_t(1280) * 720 * 4);
  auto host = Loaded(59.94);
  std::vector<std::vector<uint8_t>> sent;
  for (int depth : {32, 64}) {
    aehost::FrameSpec s;
    s.width = 1280, s.height = 720, s.depth = depth, s.first = depth;
    EXPECT_EQ(host->Frames(s), A_Err_NONE);
    for (unsigned format : {unsigned(MEM_FMT_ARGB), unsigned(MEM_FMT_ARGB_PC), unsigned(MEM_FMT_DPX)})
      sent.push_back(Expected(s, depth, format));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& f : air.Frames())
    for (auto& want : sent) EXPECT_NE(f, want) << "a frame went out on a card without outputs";
  host->Release();
  EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
}

INSTANTIATE_TEST_SUITE_P(Modes, EmpOnTheBench, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
