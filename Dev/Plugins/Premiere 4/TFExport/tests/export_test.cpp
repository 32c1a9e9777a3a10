// The exporter as the host drives it: its description and answers, the alpha
// over black, the default frame time, and movies written from the host's
// frames that ffprobe reads back with the size, rate, frames and samples
// asked for.
#include "Export.h"

#include <RegistryRoot.h>
#include <gtest/gtest.h>
#include <prhost/drivers.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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
    // Twice in a row: a repeated pixel gets the same answer.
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
  // Every colour value under every alpha, against the blend done in integer
  // steps, in both ranges: one row of 256 x 256 pixels.
  std::vector<uint8_t> row(256 * 256 * 4), out(row.size());
  for (int a = 0; a < 256; ++a)
    for (int v = 0; v < 256; ++v) {
      uint8_t* p = &row[size_t(a * 256 + v) * 4];
      p[0] = uint8_t(v), p[1] = uint8_t(255 - v), p[2] = uint8_t(v ^ 0x5A), p[3] = uint8_t(a);
    }
  for (int range : {0, 1}) {
    alphaOverBlack(row.data(), out.data(), 256 * 256, range);
    int bad = 0;
    for (size_t i = 0; i < row.size() && bad < 5; ++i) {
      const int a = row[i | 3], v = row[i];
      const int want = i % 4 == 3 ? (a == 255 ? 255 : 0)
                       : a == 255 ? v
                       : range == 0 ? ((v * 2 * a / 255) + 1) / 2
                                    : (((v * 2 - 32) * a / 255) + 33) / 2;
      if (out[i] != want && ++bad)
        ADD_FAILURE() << "range " << range << ", alpha " << a << ", byte " << i % 4 << " of " << v << ": "
                      << int(out[i]) << ", not " << want;
    }
  }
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
  int64_t rateNumerator, rateDenominator;
  const char* ffRate;  // as the movie's time scale and frame duration give it
  int frames;
  int repeat;
  int channelType;
  int channels;
  int matrixRange;  // the range the frames are made and judged in
  // The registry's value when it is not that range (-1: the range itself).
  int registryValue = -1;
};

// The frames the host renders for these exports (the numbers as
// alpha_reference.py has them): made for 4:2:2, each row one colour numbered
// by the frame, the alpha a ramp across the row, so the chroma changes only
// slowly along a line. For matrix range 1 the colours keep to video levels.
void paintRamp(prhost::Picture* p, PrTicks t, PrTicks frameTime, int matrixRange) {
  const int64_t n = t / frameTime;
  auto level = [matrixRange](int64_t v) { return uint8_t(matrixRange == 0 ? v : 16 + v * 219 / 255); };
  for (int y = 0; y < p->height; ++y) {
    uint8_t* row = p->data.data() + size_t(y) * size_t(p->rowBytes);
    const uint8_t b = level((y + 7 * n) % 256), g = level((2 * y + 50 + 11 * n) % 256),
                  r = level((255 - y % 256 + 5 * n) % 256);
    for (int x = 0; x < p->width; ++x) {
      row[4 * x + 0] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = uint8_t(x * 255 / (p->width - 1));
    }
  }
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// FFmpeg's decode of the movie's frames, as RGB24 by the matrix the packer
// takes for the width (BT.601 up to 720 pixels, BT.709 above), studio levels
// in the movie for both ranges (range 1 frames hold video-level RGB), against
// the python reference of the host's frames composited over black: within 2
// in every component of every pixel.
void expectPicturesOf(const std::string& path, const MovieCase& c, const std::vector<int64_t>& numbers) {
  const std::string decoded = path + ".rgb", reference = path + ".reference.rgb";
  const std::string matrix = c.width <= 720 ? "bt601" : "bt709";
  const std::string decode = "ffmpeg -v error -y -i '" + path + "' -vf 'scale=in_color_matrix=" + matrix +
                             ":in_range=tv:out_range=pc:flags=accurate_rnd+full_chroma_int+bitexact" +
                             ",format=rgb24' -f rawvideo '" + decoded + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
  std::string make = "python3 '" + std::string(TFEXPORT_TESTS) + "/alpha_reference.py' " +
                     std::to_string(c.width) + " " + std::to_string(c.height) + " " +
                     std::to_string(c.matrixRange) + " '" + reference + "'";
  for (int64_t n : numbers) make += " " + std::to_string(n);
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::vector<uint8_t> got = readFile(decoded), expect = readFile(reference);
  const size_t frameBytes = size_t(c.width) * size_t(c.height) * 3;
  ASSERT_EQ(expect.size(), frameBytes * numbers.size());
  ASSERT_EQ(got.size(), expect.size()) << "frames decoded: " << got.size() / frameBytes;
  for (size_t f = 0; f < numbers.size(); ++f) {
    int worst = 0;
    size_t at = 0;
    for (size_t i = f * frameBytes; i < (f + 1) * frameBytes; ++i) {
      const int d = std::abs(int(got[i]) - int(expect[i]));
      if (d > worst) worst = d, at = i - f * frameBytes;
    }
    EXPECT_LE(worst, 2) << "movie frame " << f << " (host frame " << numbers[f] << "): off by " << worst
                        << " at x " << (at / 3) % size_t(c.width) << ", y " << at / 3 / size_t(c.width)
                        << ", component " << at % 3;
  }
}

// Each stereo pair's track, decoded, against the host's samples: 16 bits at
// full scale (within one step), every sample of the range, in order. A mono
// source fills both channels of its one pair.
void expectSoundOf(const std::string& path, const MovieCase& c, int64_t first, int64_t samples) {
  for (int pair = 0; pair < (c.channels + 1) / 2; ++pair) {
    const int inPair = 2;
    const std::string pcm = path + ".a" + std::to_string(pair) + ".pcm";
    const std::string decode = "ffmpeg -v error -y -i '" + path + "' -map 0:a:" + std::to_string(pair) +
                               " -f s16le -acodec pcm_s16le '" + pcm + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
    const std::vector<uint8_t> bytes = readFile(pcm);
    ASSERT_EQ(bytes.size(), size_t(samples) * size_t(inPair) * 2) << "pair " << pair;
    int bad = 0;
    for (int64_t s = 0; s < samples && bad < 5; ++s)
      for (int k = 0; k < inPair; ++k) {
        const int channel = std::min(2 * pair + k, c.channels - 1);
        const int64_t period = 100 + 10 * channel, index = first + s;
        const float v = float((index % period + period) % period) / float(period) * 1.6f - 0.8f;
        int16_t got;
        memcpy(&got, bytes.data() + (size_t(s) * size_t(inPair) + size_t(k)) * 2, 2);
        if (std::abs(int(got) - int(std::lround(v * 32767.0))) > 1 && ++bad)
          ADD_FAILURE() << "channel " << channel << " sample " << s << ": " << got << ", the host's " << v;
      }
  }
}

struct MatrixRange {
  explicit MatrixRange(int range) { set(range); }
  ~MatrixRange() { set(0); }
  static void set(int range) {
    RegistryRoot registry;
    ASSERT_TRUE(registry.open("Software\\Tarnfell\\Premiere Pro\\CS4", HKEY_CURRENT_USER));
    registry.setInt("RGBMatrixRange", range);
  }
};

bool haveTools() {
  return std::system(
             "command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1 && "
             "command -v python3 >/dev/null 2>&1") == 0;
}

// Movies of the card's sizes and rates: ffprobe reads v210 at the size and
// rate with the range's frames; each frame decodes to the host's frame over
// black; the sound holds the source's channels and exactly the range's
// samples. One case a test: the large pictures take long under a sanitizer.
class TFExportMovieCase : public ::testing::TestWithParam<MovieCase> {};

TEST_P(TFExportMovieCase, SizeRateFramesPicturesAndSound) {
  if (!haveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is not installed";
  const MovieCase& c = GetParam();
  const std::string folder = testing_support::ScratchRoot() + "/TFExportMovies";
  std::filesystem::create_directories(folder);
  MatrixRange range(c.registryValue >= 0 ? c.registryValue : c.matrixRange);
  const PrTicks perSecond = prhost::kTicksPerSecond;
  const PrTicks frameTime = perSecond * c.rateDenominator / c.rateNumerator;
  prhost::Options options;
  options.exportPath = "C:" + folder + "/" + c.name + ".mov";
  options.sourceWidth = c.width;
  options.sourceHeight = c.height;
  options.sourceFrameRate = double(c.rateNumerator) / double(c.rateDenominator);
  options.sourceChannelType = c.channelType;
  options.repeatCount = c.repeat;
  options.paintRenderedFrame = [frameTime, c](prhost::Picture* p, PrTicks t) {
    paintRamp(p, t, frameTime, c.matrixRange);
  };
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
  // The range: whole frames from frame 3.
  const PrTicks start = 3 * frameTime, end = start + c.frames * frameTime;
  EXPECT_EQ(x.driver->Export(start, end), 0);
  EXPECT_EQ(x.driver->Instance(export_EndInstance), 0);
  const std::string path = folder + "/" + c.name + ".mov";
  EXPECT_EQ(probe(path, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames"),
            std::string("v210\n") + std::to_string(c.width) + "\n" + std::to_string(c.height) + "\n" +
                c.ffRate + "\n" + std::to_string(c.frames) + "\n");
  std::vector<int64_t> numbers;
  for (int f = 0; f < c.frames; ++f) numbers.push_back(3 + f / c.repeat * c.repeat);
  expectPicturesOf(path, c, numbers);
  const int64_t samples = (end - start) * 48000 / perSecond;
  // Stereo pairs, each a track of its own.
  for (int pair = 0; pair < (c.channels + 1) / 2; ++pair) {
    const std::string audio =
        probe(path, ("a:" + std::to_string(pair)).c_str(), "codec_name,sample_rate,channels,duration_ts");
    EXPECT_EQ(audio, "pcm_s16le\n48000\n2\n" +
                         std::to_string(samples) + "\n")
        << audio << " pair " << pair;
  }
  expectSoundOf(path, c, start * 48000 / perSecond, samples);
  for (const std::string& problem : x.host.Problems()) ADD_FAILURE() << problem;
}

void PrintTo(const MovieCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    CardSizesAndRates, TFExportMovieCase,
    ::testing::Values(MovieCase{"ntsc", 720, 486, 30000, 1001, "2997/100", 6, 1, 3, 6, 0},
                      MovieCase{"pal", 720, 576, 25, 1, "25/1", 8, 1, 2, 2, 0},
                      MovieCase{"pal_video_levels", 720, 576, 25, 1, "25/1", 4, 1, 2, 2, 1},
                      // A registry value that names no range: the default range.
                      MovieCase{"pal_unknown_range", 720, 576, 25, 1, "25/1", 4, 1, 2, 2, 0, 7},
                      // One host channel: a pair of equal channels.
                      MovieCase{"pal_mono", 720, 576, 25, 1, "25/1", 4, 1, 1, 1, 0},
                      MovieCase{"hd720_2398", 1280, 720, 24000, 1001, "24000/1001", 4, 1, 2, 2, 0},
                      MovieCase{"hd720_5994", 1280, 720, 60000, 1001, "2997/50", 6, 1, 2, 2, 0},
                      MovieCase{"hd1080_2398", 1920, 1080, 24000, 1001, "24000/1001", 4, 1, 2, 2, 0},
                      MovieCase{"hd1080_25", 1920, 1080, 25, 1, "25/1", 4, 1, 3, 6, 0},
                      MovieCase{"hd1080_2997_video_levels", 1920, 1080, 30000, 1001, "2997/100", 4, 1, 2, 2,
                                1},
                      MovieCase{"film2k_15", 2048, 1556, 15, 1, "15/1", 3, 1, 2, 2, 0},
                      // Each rendered frame stands for 3.
                      MovieCase{"repeat", 720, 576, 25, 1, "25/1", 9, 3, 2, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The user cancels halfway: the frames rendered so far and their sound stay
// in a movie that FFmpeg reads whole.
TEST(TFExportMovies, ACancelledExportLeavesAMovieOfTheFramesSoFar) {
  if (!haveTools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/TFExportCancel";
  std::filesystem::create_directories(folder);
  const MovieCase c{"cancelled", 720, 576, 25, 1, "25/1", 10, 1, 2, 2, 0};
  const PrTicks frameTime = prhost::kTicksPerSecond / 25;
  prhost::Options options;
  options.exportPath = "C:" + folder + "/cancelled.mov";
  options.sourceWidth = c.width;
  options.sourceHeight = c.height;
  options.cancelAtFraction = 0.5;
  options.paintRenderedFrame = [frameTime](prhost::Picture* p, PrTicks t) { paintRamp(p, t, frameTime, 0); };
  Loaded x{options};
  ASSERT_NE(x.driver, nullptr);
  PrExportInfoRecord info{};
  ASSERT_EQ(x.driver->Startup(&info), 0);
  ASSERT_EQ(x.driver->Instance(export_BeginInstance), 0);
  ASSERT_EQ(x.driver->Instance(export_GenerateDefaultParams), 0);
  EXPECT_EQ(x.driver->Export(0, c.frames * frameTime), 0);
  EXPECT_EQ(x.driver->Instance(export_EndInstance), 0);
  const std::string path = folder + "/cancelled.mov";
  const std::string check = "ffmpeg -v error -i '" + path + "' -map 0 -f null - 2>'" + path + ".log'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_TRUE(readFile(path + ".log").empty()) << "FFmpeg complains about the movie";
  EXPECT_EQ(probe(path, "v:0", "codec_name,nb_read_frames"), "v210\n5\n");
  EXPECT_EQ(probe(path, "a:0", "duration_ts"), "9600\n");  // five frames' samples
  expectPicturesOf(path, c, {0, 1, 2, 3, 4});
  expectSoundOf(path, c, 0, 9600);
  for (const std::string& problem : x.host.Problems()) ADD_FAILURE() << problem;
}

// What the movie cannot take answers 99, leaves no file and leaves the
// instance usable: a size without a card mode.
TEST(TFExportMovies, WhatTheMovieCannotTakeFails) {
  const std::string folder = testing_support::ScratchRoot() + "/TFExportFails";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    int width, height;
    double rate;
    int channelType;
  } cases[] = {{"square", 1000, 1000, 25.0, 2}};
  for (const Case& c : cases) {
    prhost::Options options;
    options.exportPath = "C:" + folder + "/" + c.name + ".mov";
    options.sourceWidth = c.width;
    options.sourceHeight = c.height;
    options.sourceFrameRate = c.rate;
    options.sourceChannelType = c.channelType;
    Loaded x{options};
    ASSERT_NE(x.driver, nullptr);
    PrExportInfoRecord info{};
    ASSERT_EQ(x.driver->Startup(&info), 0);
    ASSERT_EQ(x.driver->Instance(export_BeginInstance), 0);
    ASSERT_EQ(x.driver->Instance(export_GenerateDefaultParams), 0);
    EXPECT_EQ(x.driver->Export(0, prhost::kTicksPerSecond), export_ErrFailed) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + c.name + ".mov")) << c.name;
    EXPECT_EQ(x.driver->Instance(export_EndInstance), 0);
    for (const std::string& problem : x.host.Problems()) ADD_FAILURE() << problem;
  }
}

}  // namespace
