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
#include "pixel_convert.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace {

const char* kModule = "TarnfellEMP.aex";

std::string ProgramFolder() {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return ".";
  std::string s(exe);
  return s.substr(0, s.rfind('/'));
}

class BenchBoot {
 public:
  explicit BenchBoot(const std::string& bench) {
    static int serial = 0;
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      checks_.push_back(m);
    });
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/EmpStack" + std::to_string(serial++));
    tarnhw::BenchDescription d;
    std::string error;
    EXPECT_TRUE(tarnhw::ParseBench(bench, &d, &error)) << error;
    tarnhw::InstallBenchForBoot(d);
    tarn::kernel::RegisterBootDriverLibrary("TarnDriverMT", ProgramFolder() + "/libTarnDriverMT.so");
    tarn::kernel::RegisterBootDriverLibrary("TarnQuillDriver", ProgramFolder() + "/libTarnQuillDriver.so");
    tarn::kernel::EnableBoot();
    CLoomset4* probe = LoomsetFactory4();
    int count = 0;
    if (probe) probe->device_enumerate(&count), LoomsetDestroy(probe);
  }
  ~BenchBoot() {
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }
  // The first card's on-air watcher, whichever its family.
  using Watcher = std::function<void(const std::vector<uint8_t>&)>;
  std::function<void(size_t, Watcher)> Card() {
    tarnhw::Bench* b = tarnhw::BootedBench();
    if (b && b->Bridge(0))
      return [c = b->Bridge(0)](size_t n, Watcher w) { c->SetOnAirHeadWatcher(n, std::move(w)); };
    if (b && b->Quill(0))
      return [c = b->Quill(0)](size_t n, Watcher w) { c->SetOnAirHeadWatcher(n, std::move(w)); };
    return {};
  }

 private:
  std::mutex lock_;
  std::vector<std::string> checks_;
};

// Every distinct frame the output showed with its video on, in order.
class OnAir {
 public:
  OnAir(std::function<void(size_t, BenchBoot::Watcher)> watch, size_t bytes) : watch_(std::move(watch)) {
    watch_(bytes, [this](const std::vector<uint8_t>& frame) {
      if (frame.empty()) return;
      std::lock_guard l(lock_);
      if (frames_.empty() || frames_.back() != frame) frames_.push_back(frame);
    });
  }
  ~OnAir() { watch_(0, nullptr); }
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard l(lock_);
    return frames_;
  }
  // Waits (up to 10 s) for a frame equal to `want`.
  bool WaitFor(const std::vector<uint8_t>& want) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(lock_);
        for (auto& f : frames_)
          if (f == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::function<void(size_t, BenchBoot::Watcher)> watch_;
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> frames_;
};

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

unsigned CardMemoryFormat() {
  CLoomset* d = LoomsetFactory();
  int count = 0;
  unsigned format = 99;
  if (d && d->device_enumerate(&count) == 0 && count > 0 && d->device_attach(1, 0) == 0) {
    d->get_video_memory_format(&format);
    unsigned mode = 0, engine = 0;
    d->get_video_output_format(&mode), d->get_video_engine(&engine);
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
};
const ModeCase kModes[] = {
    {"bridge 0x210", "486i59.94", 720, 486, 29.97},
    {"bridge 0x210", "576i50", 720, 576, 25},
};

class EmpOnTheBench : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EmpOnTheBench, FramesOfBothDepthsGoOnAirInOrderAsConverted) {
  const ModeCase& m = GetParam();
  BenchBoot boot("card " + std::string(m.card) + " sdia=" + m.bench_mode + "\n");
  ASSERT_TRUE(boot.Card());
  OnAir air(boot.Card(), size_t(m.width) * size_t(m.height) * 4);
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
    // The card's memory format follows the depth.
    unsigned format = CardMemoryFormat();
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
  BenchBoot boot("card bridge 0x210 sdia=576i50\n");
  ASSERT_TRUE(boot.Card());
  OnAir air(boot.Card(), 720 * 576 * 4);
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

// Frames handed over back to back: every frame that went out is one of the
// host's, whole, in order (a frame never lands in the buffer on air).
TEST(EmpStack, FramesBackToBackGoOutWholeAndInOrder) {
  BenchBoot boot("card bridge 0x210 sdia=486i59.94\n");
  ASSERT_TRUE(boot.Card());
  OnAir air(boot.Card(), 720 * 486 * 4);
  auto host = Loaded(29.97);
  aehost::FrameSpec s;
  s.width = 720, s.height = 486, s.pixel_order = 1;  // copied through the playback thread
  const int kFrames = 40;
  std::vector<std::vector<uint8_t>> sent;
  for (int n = 0; n < kFrames; ++n) {
    s.first = n;
    ASSERT_EQ(host->Frames(s), A_Err_NONE);
    sent.push_back(Expected(s, n, MEM_FMT_ARGB_PC));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto frames = air.Frames();
  int last = -1, matched = 0;
  for (auto& f : frames) {
    int found = -1;
    for (int i = 0; i < kFrames; ++i)
      if (f == sent[size_t(i)]) found = i;
    bool black = std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0; });
    EXPECT_TRUE(found >= 0 || (black && matched == 0)) << "a frame on air that the host never sent";
    if (found >= 0) {
      EXPECT_GT(found, last);
      last = found, ++matched;
    }
  }
  EXPECT_GE(matched, 1);
  host->Release();
}

TEST(EmpStack, WithoutACardFramesAreTakenAndNothingIsShown) {
  BenchBoot boot("");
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

INSTANTIATE_TEST_SUITE_P(Modes, EmpOnTheBench, ::testing::ValuesIn(kModes), [](const auto& info) {
  std::string n = info.param.bench_mode;
  for (char& c : n)
    if (c == '.') c = '_';
  return "m" + n;
});

}  // namespace
