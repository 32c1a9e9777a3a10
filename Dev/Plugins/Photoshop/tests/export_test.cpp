// Each build of the export module in the export host, on a bench card of its
// mode through the real driver stack: the frame on air equals the python
// reference of the copy rules (RGB, RGBA, greyscale, images larger and
// smaller than the frame, a cancel part way, a data limit below one row);
// bitmap images and a bench without a card are refused; after every run the
// card is detached (no handle of the card's device file is left).
#include <gtest/gtest.h>
#include <tarn/kernel.h>
#include <tarn/object.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Loomset3.h"
#include "bridge/BridgeCard.h"
#include "pshost/host.h"
#include "tarn/Loomset3Testing.h"
#include "testing/scratch.h"
#include "hostbooks/bench_boot.h"

namespace {

struct Build {
  const char* module;
  const char* bench_mode;
  int width, height;
};
const Build kBuilds[] = {
    {"Tarnfell NTSC.8be", "486i59.94", 720, 486},
    {"Tarnfell HD720.8be", "720p59.94", 1280, 720},
    {"Tarnfell HD1080I.8be", "1080i59.94", 1920, 1080},
    {"Tarnfell PAL.8be", "576i50", 720, 576},
};

using hostbooks::BenchBoot;
using hostbooks::ProgramFolder;

using hostbooks::OnAir;

bool HavePython() { return std::system("python3 -c 'import sys' >/dev/null 2>&1") == 0; }

// The reference's frame and result for an image.
bool Reference(const pshost::Image& img, const Build& b, int32_t max_data, int abort_row,
               std::vector<uint8_t>* frame, int* result) {
  const std::string in = testing_support::ScratchRoot() + "/image.raw",
                    out = testing_support::ScratchRoot() + "/frame.raw";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(img.samples.data()), std::streamsize(img.samples.size()));
  const std::string cmd = std::string("python3 ") + std::getenv("TFEXPORT_REFERENCE") + " " + in + " " +
                          std::to_string(img.width) + " " + std::to_string(img.height) + " " +
                          std::to_string(img.planes) + " " + std::to_string(b.width) + " " +
                          std::to_string(b.height) + " " + std::to_string(max_data) + " " +
                          std::to_string(abort_row) + " " + out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  if (std::fscanf(p, "%d", result) != 1) *result = 1;
  if (pclose(p) != 0) return false;
  std::ifstream f(out, std::ios::binary);
  frame->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

class ExportBuild : public ::testing::TestWithParam<Build> {};

TEST_P(ExportBuild, TheFrameOnAirFollowsTheCopyRules) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  if (!std::getenv("TFEXPORT_REFERENCE")) GTEST_SKIP() << "TFEXPORT_REFERENCE names no reference";
  const Build& b = GetParam();
  BenchBoot boot(std::string("card bridge 0x210 sdia=") + b.bench_mode + "\n", "ExportStack");
  tarnhw::Bench* bench = boot.Boot();
  ASSERT_NE(bench, nullptr);
  ASSERT_NE(bench->Bridge(0), nullptr);
  OnAir air(boot, size_t(b.width) * size_t(b.height) * 4);
  struct Case {
    const char* what;
    int16_t mode;
    int width, height, planes;
    int32_t max_data;
    int abort_row;
  };
  const Case kCases[] = {
      {"RGB smaller than the frame", plugInModeRGBColor, b.width / 2 + 3, b.height / 3 + 1, 3, 1 << 20, -1},
      {"RGBA larger than the frame", plugInModeRGBColor, b.width + 37, b.height + 11, 4, 1 << 20, -1},
      {"greyscale: black", plugInModeGrayScale, 200, 100, 1, 1 << 20, -1},
      {"cancelled part way", plugInModeRGBColor, b.width, b.height, 3, 1 << 16, b.height / 2},
      {"a data limit below one row", plugInModeRGBColor, 300, 40, 3, 100, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    pshost::Image img = pshost::Image::Pattern(c.mode, c.width, c.height, c.planes);
    std::vector<uint8_t> want;
    int want_result = 0;
    ASSERT_TRUE(Reference(img, b, c.max_data, c.abort_row, &want, &want_result));
    pshost::Switches sw;
    sw.max_data = c.max_data;
    sw.abort_at_row = c.abort_row;
    pshost::Host host(img, sw);
    std::string error;
    ASSERT_TRUE(host.Load(b.module, &error)) << error;
    EXPECT_EQ(host.Properties().at("entry"), "PluginMain");
    const size_t handles = tarn::win32::HandleCount();
    air.Clear();
    EXPECT_EQ(host.RunExport(), want_result) << host.TranscriptText();
    if (c.max_data < c.width * c.planes) {  // one row a request, and every row of the frame asked for
      ASSERT_FALSE(host.Bands().empty());
      EXPECT_EQ(host.Bands().size(), size_t(std::min(c.height, b.height)));
      EXPECT_EQ(host.Bands().back().bottom - host.Bands().back().top, 1);
    }
    EXPECT_EQ(tarn::win32::HandleCount(), handles) << "the card was left attached";
    const std::vector<uint8_t> shown = air.Last();
    ASSERT_EQ(shown.size(), want.size());
    size_t first = 0;
    while (first < shown.size() && shown[first] == want[first]) ++first;
    EXPECT_EQ(first, shown.size()) << "the frame on air differs from the reference from byte " << first
                                   << " (row " << first / (size_t(b.width) * 4) << ")";
    EXPECT_TRUE(host.Unbalanced().empty()) << host.Unbalanced().front();
  }
}

TEST_P(ExportBuild, BitmapImagesAndMissingCardsAreRefused) {
  const Build& b = GetParam();
  {
    // A bitmap image: refused before any device object is made.
    int made = 0;
    tarn::testing::ScopedDeviceFactory count([&]() -> CLoomset4* {
      ++made;
      return nullptr;
    });
    pshost::Host host(pshost::Image::Pattern(plugInModeBitmap, 64, 48, 1), {});
    std::string error;
    ASSERT_TRUE(host.Load(b.module, &error)) << error;
    EXPECT_EQ(host.RunExport(), -30201);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(host.Unbalanced().empty());
  }
  {
    // A bench without a card.
    BenchBoot boot("", "ExportStack");
    const size_t handles = tarn::win32::HandleCount();
    pshost::Host host(pshost::Image::Pattern(plugInModeRGBColor, 64, 48, 3), {});
    std::string error;
    ASSERT_TRUE(host.Load(b.module, &error)) << error;
    EXPECT_EQ(host.RunExport(), -30201);
    EXPECT_EQ(tarn::win32::HandleCount(), handles);
    EXPECT_TRUE(host.Unbalanced().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ExportBuild, ::testing::ValuesIn(kBuilds), [](const auto& info) {
  std::string n = info.param.module;
  n = n.substr(9, n.find('.') - 9);  // after "Tarnfell "
  return n;
});

}  // namespace
