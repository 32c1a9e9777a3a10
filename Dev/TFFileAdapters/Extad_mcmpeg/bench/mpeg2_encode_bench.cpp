// MPEG-2 encoding of 1080-line frames through the external adapter (loaded by
// the adapter library as type 8) against ffmpeg's command-line encoder coding
// the same frames with the same settings (4:2:2 profile, 50 Mb/s, groups of
// 12 with 2 B pictures, closed, intra VLC tables, 10-bit DC, elementary
// stream), in the same run. Reports frames per second of each and their
// ratio. The folder is TFFA_BENCH_DIR, or /var/tmp.
#include <benchmark/benchmark.h>
#include <codec/settings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TFFileAdapters.h"
#include "VideoModeTable.h"
#include "bench_support.h"

namespace {

// The mode number reaches both the preset request and the adapter's record. SetFileInfo compares
// the mode's table size with the preset's, so the two must agree with each other and with the
// picture size below.
constexpr int kMode = 8;  // 1080i 25
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 60;
// The 60 coded frames are 12 pictures gone through five times. One picture takes 1920 * 1080 * 2 =
// 4,147,200 bytes, so about 50 MB stay in memory instead of about 249 MB.
constexpr int kDistinctFrames = 12;

// Moving bars over a gradient, with some fine detail: work for the encoder
// that resembles pictures more than flat fields do.
std::vector<std::vector<uint8_t>> makeFrames() {
  std::vector<std::vector<uint8_t>> frames(kDistinctFrames);
  uint32_t noise = 12345;
  for (int f = 0; f < kDistinctFrames; ++f) {
    auto& p = frames[size_t(f)];
    p.resize(size_t(kWidth) * kHeight * 2);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; x += 2) {
        // A fixed seed and wrapping unsigned arithmetic give the same pixels in each run, so
        // results can be compared between runs.
        noise = noise * 1664525u + 1013904223u;
        // The bars are 160 pixels wide and move left by 24 pixels a picture. Frame 11 is shifted
        // by 264; going back to frame 0 equals a shift of 320, so that one step is 56 pixels
        // instead of 24.
        const int bar = ((x + f * 24) / 160) % 2;
        // The largest sum is 40 + 119 + 60 + 7 = 226, and the second pixel adds 3 for 229, so
        // neither value wraps in a byte.
        const int luma = 40 + (x * 120) / kWidth + bar * 60 + int((noise >> 28) & 7);
        uint8_t* px = &p[(size_t(y) * kWidth + size_t(x)) * 2];
        px[0] = uint8_t(96 + (y * 64) / kHeight);  // Cb
        px[1] = uint8_t(luma);
        px[2] = uint8_t(160 - (x * 64) / kWidth);  // Cr
        px[3] = uint8_t(luma + 3);
      }
    }
  }
  return frames;
}

// Null means that no preset could be made. A failed Init still returns the preset, without a
// settings block, so the caller has to check GetSettings as well.
Preset* elementaryPreset() {
  Preset* preset = CreateFormatAdapterPreset(TFFA_TYPE_MC);
  if (preset == nullptr) return nullptr;
  PresetInit request;
  request.hasVideo = 1;
  request.video_mode = kMode;
  if (!preset->Init(request)) return preset;
  // Init chooses a program stream. Changing it here makes the adapter write the video straight to
  // the file, without a multiplexer, as ffmpeg does with its raw video output.
  static_cast<CodecMpegSettings*>(preset->GetSettings())->mux.streamType = CODEC_STREAM_ELEMENTARY;
  return preset;
}

bool encodeThroughAdapter(const std::vector<std::vector<uint8_t>>& frames, Preset* preset,
                          const std::string& path) {
  // A new adapter is made for each run, so its set-up, its opening and its closing all count in
  // the measured time.
  CTarnFormatAdapter* adapter = CreateFormatAdapter(TFFA_TYPE_MC);
  if (adapter == nullptr) return false;
  adapter->SetFileName(path.c_str());
  TFFA_MCMP2FileInfo record;
  record.hasVideo = 1;
  record.video_mode = kMode;
  record.memory_format = 8;
  record.preset = preset;
  bool ok = adapter->SetFileInfo(record) == 1 && adapter->OpenWrite(0) == 1;
  for (int i = 0; ok && i < kFrames; ++i) {
    TFFA_VideoFrameInfo frame(const_cast<uint8_t*>(frames[size_t(i % kDistinctFrames)].data()), 0);
    ok = adapter->WriteVideoFrame(frame) == 1;
  }
  // CloseWrite stands on the left of the && so that it runs even after a failed frame. It also
  // finishes the stream, which belongs in the measured time.
  ok = adapter->CloseWrite(0) == 1 && ok;
  DeleteFormatAdapter(adapter);
  return ok;
}

void BM_Mpeg2Encode1080_AdapterVsFfmpeg(benchmark::State& state) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg not installed");
    return;
  }
  InitExternalAdapters();
  const auto frames = makeFrames();
  const std::string folder = tffa_bench::benchFolder();
  const std::string raw = folder + "/tfmcmpeg_bench.uyvy";
  {
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    if (f == nullptr) {
      state.SkipWithError("cannot write the bench folder");
      return;
    }
    // This file is for ffmpeg, which reads its input from disk. The adapter gets the same frames
    // from memory.
    for (int i = 0; i < kFrames; ++i)
      std::fwrite(frames[size_t(i % kDistinctFrames)].data(), 1, frames[0].size(), f);
    std::fclose(f);
  }
  Preset* preset = elementaryPreset();
  if (preset == nullptr || preset->GetSettings() == nullptr) {
    state.SkipWithError("the MPEG-2 adapter did not load");
    return;
  }
  const std::string ours = folder + "/tfmcmpeg_bench_adapter.m2v";
  const std::string theirs = folder + "/tfmcmpeg_bench_ffmpeg.m2v";
  // The very high scene-cut threshold keeps ffmpeg from starting extra groups where the bars jump,
  // so its groups stay at 12 pictures. The quotes let the folder's path contain spaces.
  const std::string command =
      "ffmpeg -v error -y -f rawvideo -pix_fmt uyvy422 -s 1920x1080 -r 25 -i '" + raw +
      "' -c:v mpeg2video -pix_fmt yuv422p -profile:v 0 -b:v 50M -g 12 -bf 2 -flags +cgop "
      "-sc_threshold 1000000000 -intra_vlc 1 -dc 2 -f mpeg2video '" +
      theirs + "'";
  std::vector<double> adapterMs, ffmpegMs;
  // Both encoders run in one iteration, so the library's own time is their sum. The separate
  // figures come from the two vectors.
  for (auto _ : state) {
    auto t = tffa_bench::Clock::now();
    if (!encodeThroughAdapter(frames, preset, ours)) {
      state.SkipWithError("adapter encode failed");
      break;
    }
    adapterMs.push_back(tffa_bench::msSince(t));
    t = tffa_bench::Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg encode failed");
      break;
    }
    ffmpegMs.push_back(tffa_bench::msSince(t));
  }
  DeleteFormatAdapterPreset(preset);
  // The floor guards against dividing by zero. A mean of 2000 ms would give 60 * 1000 / 2000 = 30
  // frames per second.
  const double adapterFps = kFrames * 1000.0 / std::max(1e-9, tffa_bench::mean(adapterMs));
  const double ffmpegFps = kFrames * 1000.0 / std::max(1e-9, tffa_bench::mean(ffmpegMs));
  state.counters["adapter_fps"] = adapterFps;
  state.counters["ffmpeg_fps"] = ffmpegFps;
  // A ratio above 1 means that the adapter was the faster one.
  state.counters["ratio_fps"] = ffmpegFps > 0 ? adapterFps / ffmpegFps : 0;
  std::remove(raw.c_str());
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
}
BENCHMARK(BM_Mpeg2Encode1080_AdapterVsFfmpeg)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
