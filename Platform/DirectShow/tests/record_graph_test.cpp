// The DV record graph built step by step as the DV recorder builds it (pins
// found free by direction, every connection pin to pin without a media
// type), fed by the layer's push source and PCM source: ffprobe reads the
// AVI it writes, ffmpeg's decoded frames match the sources with every stamp
// in order, and the sound comes back sample for sample; without the audio
// source there is no audio stream. A full disk while recording ends the
// run with EC_ERRORABORT; record graphs run and stop from two threads.
#include "record_graph.h"

#include <gtest/gtest.h>
#include <tarn/avi_segment.h>
#include <tarn/disk_space.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch.h"

using namespace dsrecord;

namespace {

class RecordGraphTest : public ::testing::TestWithParam<std::tuple<Format, bool, uint64_t>> {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override {
    tarn::ds::SetAviSegmentLimit(0);
    CoUninitialize();
  }
};

TEST_P(RecordGraphTest, WritesADvAviThatFfmpegReadsBack) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const Format& f = std::get<0>(GetParam());
  bool audio = std::get<1>(GetParam());
  uint64_t segment = std::get<2>(GetParam());
  tarn::ds::SetAviSegmentLimit(segment);
  const int frames = 30;
  std::string dir = testing_support::ScratchRoot();
  std::string path = dir + "/record_" + f.name + (audio ? "_av" : "_v") + (segment ? "_seg" : "") + ".avi";
  {
    RecordGraph g(f, path, audio, frames);
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
  }
  std::vector<uint8_t> file = ReadAll(path);
  ASSERT_GT(file.size(), 4096u);
  // The AVI 1.0 compatibility index and the OpenDML indexes are there; a
  // small segment size splits the file into AVIX segments.
  auto count = [&](const char* tag) {
    int n = 0;
    for (auto at = file.begin(); (at = std::search(at, file.end(), tag, tag + 4)) != file.end(); ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("idx1"), 1);
  EXPECT_GE(count("indx"), 1);
  EXPECT_GE(count("ix00"), 1);
  if (segment)
    EXPECT_GE(count("AVIX"), 3);
  else
    EXPECT_EQ(count("AVIX"), 0);

  std::string probe = Capture(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,sample_rate,channels "
      "-of default=nw=1 '" +
      path + "'");
  EXPECT_NE(probe.find("codec_name=dvvideo"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=720"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(f.lines)), std::string::npos) << probe;
  EXPECT_NE(probe.find(std::string("r_frame_rate=") + f.rate), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames)), std::string::npos) << probe;
  if (audio) {
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  } else {
    EXPECT_EQ(probe.find("codec_type=audio"), std::string::npos) << probe;
  }

  // Every decoded frame near its source picture, its stamp in order.
  std::string rgb = dir + "/decoded.rgb";
  ASSERT_EQ(
      std::system(
          ("ffmpeg -v error -y -i '" + path + "' -map 0:v -f rawvideo -pix_fmt rgb24 '" + rgb + "'").c_str()),
      0);
  std::vector<uint8_t> pictures = ReadAll(rgb);
  size_t frame_bytes = size_t(720) * size_t(f.lines) * 3;
  ASSERT_EQ(pictures.size(), frame_bytes * frames);
  for (int n = 0; n < frames; ++n) {
    const uint8_t* got = pictures.data() + frame_bytes * size_t(n);
    EXPECT_EQ(media::ReadStamp(got, 720), n) << "frame " << n;
    double err = 0;
    for (int y = 0; y < f.lines; ++y) {
      for (int x = 0; x < 720; ++x) {
        uint8_t bgr[3];
        media::PixelOf(uint64_t(n), x, y, 720, f.lines, bgr);
        const uint8_t* p = got + (size_t(y) * 720 + size_t(x)) * 3;  // R, G, B
        for (int c = 0; c < 3; ++c) {
          double d = double(p[c]) - double(bgr[2 - c]);
          err += d * d;
        }
      }
    }
    double mse = err / (720.0 * f.lines * 3);
    double psnr = 10 * std::log10(255.0 * 255.0 / (mse > 1e-9 ? mse : 1e-9));
    EXPECT_GT(psnr, 30.0) << "frame " << n;
  }
  if (audio) {
    std::string pcm = dir + "/decoded.pcm";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + path + "' -map 0:a -f s16le '" + pcm + "'").c_str()),
              0);
    std::vector<uint8_t> sound = ReadAll(pcm);
    int64_t samples = SamplesForFrames(f, frames);
    ASSERT_EQ(int64_t(sound.size()), samples * 4);
    const auto* s = reinterpret_cast<const int16_t*>(sound.data());
    int64_t wrong = 0;
    for (int64_t i = 0; i < samples; ++i) {
      if (s[2 * i] != media::ToneSample(i, 0) || s[2 * i + 1] != media::ToneSample(i, 1)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordGraphTest,
                         ::testing::Combine(::testing::Values(kNtsc, kPal), ::testing::Bool(),
                                            ::testing::Values(uint64_t(0), uint64_t(1) << 20)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WithAudio" : "WithoutAudio") +
                                  (std::get<2>(info.param) ? "InSegmentsOf1MB" : "");
                         });

}  // namespace

namespace {

// A folder with room for a few frames: the writer's failure reaches the
// graph as EC_ERRORABORT with the disk-full code, the run ends and the
// file holds what was written before.
TEST(RecordGraphFailure, AFullDiskEndsTheRecordingWithErrorAbort) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string dir = testing_support::ScratchRoot() + "/full";
  std::filesystem::create_directories(dir);
  tarn::disk_space::LimitFolder(dir, 600000);  // about four PAL frames
  {
    RecordGraph g(kPal, dir + "/record.avi", true, 50);
    LONG_PTR param = 0;
    EXPECT_EQ(g.RunToEnd(20000, &param), EC_ERRORABORT);
    EXPECT_EQ(HRESULT(param), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    // The writer has closed the file while its graph is still there.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      EXPECT_EQ(target.filename().string().find("record.avi"), std::string::npos) << target;
    }
  }
  tarn::disk_space::ClearFolder(dir);
  EXPECT_LE(std::filesystem::file_size(dir + "/record.avi"), 600000u);
  CoUninitialize();
}

// A file that cannot be made (its folder is missing) ends the run the same
// way, with the reason.
TEST(RecordGraphFailure, AFileThatCannotBeMadeEndsTheRecordingWithErrorAbort) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    RecordGraph g(kNtsc, testing_support::ScratchRoot() + "/no such folder/record.avi", true, 10);
    LONG_PTR param = 0;
    EXPECT_EQ(g.RunToEnd(20000, &param), EC_ERRORABORT);
    EXPECT_EQ(HRESULT(param), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  CoUninitialize();
}

// The recorder ends a capture by stopping the graph: the file is finished
// there, with as many frames as its header and index say.
TEST(RecordGraphStop, StoppingTheGraphLeavesAFinishedFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string path = testing_support::ScratchRoot() + "/stopped.avi";
  {
    RecordGraph g(kNtsc, path, true, 0);
    // A few frames into the file (each chunk is written as it comes).
    g.RunThenStop([&] {
      std::error_code ec;
      return std::filesystem::file_size(path, ec) > 32768 + 5 * 120000 && !ec;
    });
  }
  std::string probe = Capture(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=codec_name,nb_frames,nb_read_frames -of default=nw=1 '" +
      path + "'");
  EXPECT_NE(probe.find("codec_name=dvvideo"), std::string::npos) << probe;
  auto value = [&](const std::string& key) {
    size_t at = probe.find(key + "=");
    return at == std::string::npos ? -1L : std::atol(probe.c_str() + at + key.size() + 1);
  };
  EXPECT_GT(value("nb_read_frames"), 0) << probe;
  EXPECT_EQ(value("nb_read_frames"), value("nb_frames")) << probe;
  CoUninitialize();
}

// Two threads each build, run and stop record graphs in turn (for the
// thread sanitizer): every run ends complete with its file whole.
TEST(RecordGraphThreads, RecordGraphsRunAndStopFromTwoThreads) {
  std::string dir = testing_support::ScratchRoot();
  auto work = [&](int id) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int round = 0; round < 3; ++round) {
      std::string path = dir + "/thread" + std::to_string(id) + "_" + std::to_string(round) + ".avi";
      RecordGraph g(round % 2 ? kNtsc : kPal, path, round != 1, 6);
      EXPECT_EQ(g.RunToEnd(), EC_COMPLETE) << path;
      EXPECT_GT(ReadAll(path).size(), 6u * 120000u) << path;
    }
    CoUninitialize();
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
}

}  // namespace
