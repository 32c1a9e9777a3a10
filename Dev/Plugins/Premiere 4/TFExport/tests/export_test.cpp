// The exporter as the host drives it: its description and answers, the alpha
// over black, the default frame time, and movies written from the host's
// frames that ffprobe reads back with the size, rate, frames and samples
// asked for.
#include <gtest/gtest.h>
#include <prhost/drivers.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "Export.h"
#include "testing/scratch.h"

namespace {

TEST(TFExportAlpha, AlphaOverBlackInBothMatrixRanges) {
  struct Case {
    uint8_t b, g, r, a;
    int range;
    uint8_t outB, outG, outR, outA;
  } cases[] = {
      {10, 200, 255, 255, 0, 10, 200, 255, 255},  // opaque: unchanged
      {10, 200, 255, 255, 1, 10, 200, 255, 255},
      {10, 200, 255, 0, 0, 0, 0, 0, 0},  // transparent: black
      {10, 200, 255, 0, 1, 16, 16, 16, 0},  // video-level black
      {200, 100, 255, 128, 0, 100, 50, 128, 0},
      {200, 100, 255, 128, 1, 108, 58, 136, 0},
      {0, 0, 0, 128, 1, 8, 8, 8, 0},  // below video black stays below it
  };
  for (const Case& c : cases) {
    // Twice in a row: the second pixel comes from the one-entry cache.
    const uint8_t in[8] = {c.b, c.g, c.r, c.a, c.b, c.g, c.r, c.a};
    uint8_t out[8] = {};
    alphaOverBlack(in, out, 2, c.range);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(out[4 * k + 0], c.outB) << int(c.a) << " range " << c.range;
      EXPECT_EQ(out[4 * k + 1], c.outG) << int(c.a) << " range " << c.range;
      EXPECT_EQ(out[4 * k + 2], c.outR) << int(c.a) << " range " << c.range;
      EXPECT_EQ(out[4 * k + 3], c.outA) << int(c.a) << " range " << c.range;
    }
  }
  uint8_t untouched[4] = {1, 2, 3, 4};
  const uint8_t in[4] = {9, 9, 9, 0};
  alphaOverBlack(in, untouched, 1, 2);
  EXPECT_EQ(untouched[0], 1);
}

TEST(TFExportDefaults, FrameTimeForTheSourceRate) {
  constexpr int64_t kPerSecond = 254016000000;
  auto standard = [](int rate, void*) -> int64_t { return 1000 + rate; };
  struct Case {
    double rate;
    int64_t frameTime;
  } cases[] = {
      {30000.0 / 1001, 1004}, {0.05, 1004}, {61.0, 1004}, {24000.0 / 1001, 1001}, {60000.0 / 1001, 1007},
      {25.0, kPerSecond / 25}, {15.0, kPerSecond / 15},
      {0.5, kPerSecond * 2},  // below 1: no division by a truncated 0
      {12.5, kPerSecond * 2 / 25},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultFrameTime(c.rate, kPerSecond, standard, nullptr), c.frameTime) << c.rate;
  EXPECT_EQ(channelsOfType(1), 1);
  EXPECT_EQ(channelsOfType(3), 6);
  EXPECT_EQ(channelsOfType(4), 16);
  EXPECT_EQ(channelsOfType(2), 2);
  EXPECT_EQ(channelsOfType(0), 2);
  EXPECT_EQ(v210Pitch(720), 1920u);
  EXPECT_EQ(v210Pitch(1280), 3456u);
  EXPECT_EQ(v210Pitch(1920), 5120u);
  EXPECT_EQ(v210Pitch(2048), 5504u);
}

struct Loaded {
  prhost::Host host;
  std::unique_ptr<prhost::Plugin> plugin;
  std::unique_ptr<prhost::ExportDriver> driver;
  explicit Loaded(const prhost::Options& options) : host(options) {
    std::string error;
    plugin = prhost::Plugin::Load(host, prhost::PluginKind::Exporter, "TFExport.prm", &error);
    if (plugin) driver = std::make_unique<prhost::ExportDriver>(host, *plugin);
  }
};

TEST(TFExportEntry, DescriptionAndAnswers) {
  Loaded x{prhost::Options{}};
  ASSERT_NE(x.driver, nullptr);
  PrExportInfoRecord info{};
  EXPECT_EQ(x.driver->Startup(&info), 0);
  EXPECT_EQ(info.fileType, PrFourCC("MooV"));
  EXPECT_EQ(info.classId, PrFourCC("TARN"));
  EXPECT_EQ(info.canExportVideo, 1);
  EXPECT_EQ(info.canExportAudio, 1);
  EXPECT_EQ(info.singleFrame, 0);
  EXPECT_EQ(info.interfaceVersion, 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.name)), u"Tarnfell 10 bit YUV QuickTime");
  EXPECT_EQ(x.driver->Instance(export_BeginInstance), 0);
  std::string extension;
  EXPECT_EQ(x.driver->QueryExtension(&extension), 0);
  EXPECT_EQ(extension, "mov");
  EXPECT_EQ(x.driver->ValidateFileType(PrFourCC("MooV")), 0);
  EXPECT_EQ(x.driver->ValidateFileType(PrFourCC("AVIY")), export_ErrBadFileType);
  EXPECT_EQ(x.driver->Call(42, nullptr, 0), export_Unsupported);
  for (int32_t selector : {0, 2, 3, 4, 9, 10, 13})
    EXPECT_NE(x.driver->Call(selector, nullptr, 0), 0) << "a null record, selector " << selector;
  EXPECT_EQ(x.driver->Instance(export_EndInstance), 0);
  EXPECT_EQ(x.driver->Call(export_EndInstance, nullptr, 0), 0);  // no block: nothing to release
  for (const std::string& problem : x.host.Problems()) ADD_FAILURE() << problem;
}

// ffprobe's answer for one stream entry of a file, or "".
std::string probe(const std::string& path, const char* stream, const char* entries) {
  const std::string command = std::string("ffprobe -v error -count_frames -select_streams ") + stream +
                              " -show_entries stream=" + entries + " -of default=nw=1:nk=1 '" + path + "'";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
  }
  return out;
}

struct MovieCase {
  const char* name;
  int width, height;
  double rate;
  int64_t rateNumerator, rateDenominator;
  const char* ffRate;  // as the movie's time scale and frame duration give it
  int frames;
  int repeat;
  int channelType;
  int channels;
};

TEST(TFExportMovies, SizesRatesFramesAndSamples) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
  const MovieCase cases[] = {
      {"pal", 720, 576, 25.0, 25, 1, "25/1", 12, 1, 2, 2},
      {"ntsc", 720, 486, 30000.0 / 1001, 30000, 1001, "2997/100", 10, 1, 3, 6},
      {"hd720", 1280, 720, 60000.0 / 1001, 60000, 1001, "2997/50", 10, 1, 2, 2},
      {"hd1080", 1920, 1080, 24000.0 / 1001, 24000, 1001, "24000/1001", 6, 1, 2, 2},
      {"repeat", 720, 576, 25.0, 25, 1, "25/1", 12, 3, 2, 2},  // each rendered frame stands for 3
  };
  const std::string folder = testing_support::ScratchRoot() + "/TFExportMovies";
  std::filesystem::create_directories(folder);
  for (const MovieCase& c : cases) {
    SCOPED_TRACE(c.name);
    prhost::Options options;
    options.exportPath = "C:" + folder + "/" + c.name + ".mov";
    options.sourceWidth = c.width;
    options.sourceHeight = c.height;
    options.sourceFrameRate = c.rate;
    options.sourceChannelType = c.channelType;
    options.repeatCount = c.repeat;
    Loaded x{options};
    ASSERT_NE(x.driver, nullptr);
    PrExportInfoRecord info{};
    ASSERT_EQ(x.driver->Startup(&info), 0);
    ASSERT_EQ(x.driver->Instance(export_BeginInstance), 0);
    ASSERT_EQ(x.driver->Instance(export_GenerateDefaultParams), 0);
    ASSERT_EQ(x.driver->Instance(export_FillValueLists), 0);
    PrExportOutputSettings settings{};
    ASSERT_EQ(x.driver->OutputSettings(&settings), 0);
    EXPECT_EQ(settings.width, c.width);
    EXPECT_EQ(settings.height, c.height);
    const PrTicks perSecond = prhost::kTicksPerSecond;
    const PrTicks frameTime = perSecond * c.rateDenominator / c.rateNumerator;
    // The range: whole frames from frame 3.
    const PrTicks start = 3 * frameTime, end = start + c.frames * frameTime;
    EXPECT_EQ(x.driver->Export(start, end), 0);
    EXPECT_EQ(x.driver->Instance(export_EndInstance), 0);
    const std::string path = folder + "/" + c.name + ".mov";
    EXPECT_EQ(probe(path, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames"),
              std::string("v210\n") + std::to_string(c.width) + "\n" + std::to_string(c.height) + "\n" + c.ffRate +
                  "\n" + std::to_string(c.frames) + "\n");
    const int64_t samples = (end - start) * 48000 / perSecond;
    // Stereo pairs, each a track of its own.
    for (int pair = 0; pair < (c.channels + 1) / 2; ++pair) {
      const std::string audio = probe(path, ("a:" + std::to_string(pair)).c_str(), "codec_name,sample_rate,channels,duration_ts");
      EXPECT_EQ(audio, "pcm_s16le\n48000\n" + std::to_string(std::min(2, c.channels - 2 * pair)) + "\n" +
                           std::to_string(samples) + "\n")
          << audio << " pair " << pair;
    }
    for (const std::string& problem : x.host.Problems()) ADD_FAILURE() << problem;
  }
}

// Sizes and rates the movie cannot take answer 99 and leave the instance
// usable: a size without a card mode, and 2K at 15 fps, for which the
// QuickTime writer has no time scale.
TEST(TFExportMovies, SizesAndRatesWithoutAMovieFail) {
  const std::string folder = testing_support::ScratchRoot() + "/TFExportFails";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    int width, height;
    double rate;
  } cases[] = {{"square", 1000, 1000, 25.0}, {"film2k", 2048, 1556, 15.0}};
  for (const Case& c : cases) {
    prhost::Options options;
    options.exportPath = "C:" + folder + "/" + c.name + ".mov";
    options.sourceWidth = c.width;
    options.sourceHeight = c.height;
    options.sourceFrameRate = c.rate;
    Loaded x{options};
    ASSERT_NE(x.driver, nullptr);
    PrExportInfoRecord info{};
    ASSERT_EQ(x.driver->Startup(&info), 0);
    ASSERT_EQ(x.driver->Instance(export_BeginInstance), 0);
    ASSERT_EQ(x.driver->Instance(export_GenerateDefaultParams), 0);
    EXPECT_EQ(x.driver->Export(0, prhost::kTicksPerSecond), export_ErrFailed) << c.name;
    EXPECT_EQ(x.driver->Instance(export_EndInstance), 0);
    for (const std::string& problem : x.host.Problems()) ADD_FAILURE() << problem;
  }
}

}  // namespace
