// The exporter's three-thread pipeline (render, pack, write) on 1080 frames
// of 1080 lines, driven by pprohost, against the same work done one frame after
// another on one thread in the same run: the host renders the frame (a new
// BGRA picture filled by the host) and its audio, the alpha goes over black,
// the rows are packed into V210 bottom row first and the frame and its
// 16-bit samples are written through the file adapters' QuickTime writer.
// The figure is wall time: x_one_thread = pipeline / one thread (goal: at
// most 0.7 with two processors, e.g. under `taskset -c 2,3`). The export
// allocates its twenty buffer sets (340 MB) once and touches them first
// while it runs; over a range this long that is a small part of its time,
// as it is of a real export. Each movie (some 6 GB) is removed once timed.
#include <Pixpack.h>
#include <TFFileAdapters.h>
#include <benchmark/benchmark.h>
#include <prhost/drivers.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Export.h"
#include "VideoModes.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 1080;
constexpr int kChannels = 2;

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string scratchFolder() {
  const std::string folder =
      std::filesystem::temp_directory_path().string() + "/tfexport-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  return folder;
}

prhost::Options exportOptions(const std::string& path) {
  prhost::Options options;
  options.exportPath = "C:" + path;
  options.sourceWidth = kWidth;
  options.sourceHeight = kHeight;
  options.sourceFrameRate = 25.0;
  options.sourceChannelType = 2;
  return options;
}

// The exporter in pprohost: seconds for the range.
double throughTheExporter(const std::string& path) {
  prhost::Host host(exportOptions(path));
  std::string error;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Exporter, "TFExport.prm", &error);
  if (!plugin) return -1;
  prhost::ExportDriver driver(host, *plugin);
  PrExportInfoRecord info{};
  if (driver.Startup(&info) != 0 || driver.Instance(export_BeginInstance) != 0 ||
      driver.Instance(export_GenerateDefaultParams) != 0 || driver.Instance(export_FillValueLists) != 0)
    return -1;
  const PrTicks frameTime = prhost::kTicksPerSecond / 25;
  const double t0 = secondsNow();
  const PrResult result = driver.Export(0, kFrames * frameTime);
  const double spent = secondsNow() - t0;
  driver.Instance(export_EndInstance);
  return result == 0 ? spent : -1;
}

// The same frames and samples, one frame after another on this thread.
double oneFrameAfterAnother(const std::string& path) {
  prhost::Host host(exportOptions(path));
  CTarnFormatAdapter* adapter = CreateFormatAdapter("QuickTime");
  if (adapter == nullptr) return -1;
  const std::u16string wide(path.begin(), path.end());
  adapter->SetFileNameW(reinterpret_cast<const WCHAR*>(wide.c_str()));
  TFFA_QuickTimeInfo file;
  file.hasVideo = 1;
  file.frame_width = kWidth;
  file.frame_height = kHeight;
  file.video_mode = modeFor(kWidth, kHeight, 25.0, -1, -1, 0);
  file.memory_format = 3;
  file.expectedFrames = kFrames;
  file.hasAudio = 1;
  file.bitsPerSample = 16;
  file.sampleRate = 48000;
  file.channels = kChannels;
  file.samplesPerChunk = 65536;
  const uint32_t pitch = v210Pitch(kWidth);
  const size_t room = (size_t(pitch) * (kHeight + 32) + 0xFFFF) & ~size_t(0xFFFF);
  auto* v210 = static_cast<uint8_t*>(VirtualAlloc(nullptr, room, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
  std::vector<int16_t> audio;
  double spent = -1;
  if (v210 != nullptr && adapter->SetFileInfo(file) == 1 && adapter->OpenWrite(0) == 1) {
    const double t0 = secondsNow();
    bool ok = true;
    int64_t sample = 0;
    for (int k = 0; k < kFrames && ok; ++k) {
      const PrTicks t = PrTicks(k) * (prhost::kTicksPerSecond / 25);
      PrPixelsHandle picture = host.NewPicture(kWidth, kHeight, PrPixelFormat("bgra"));
      prhost::Picture* p = host.FindPicture(picture);
      host.FillFrame(p, t);
      for (int y = 0; y < kHeight; ++y)
        alphaOverBlack(p->data.data() + size_t(y) * size_t(p->rowBytes), bgra.data() + size_t(y) * kWidth * 4,
                       kWidth, 0);
      host.DisposePicture(picture);
      for (int r = 0; r < kHeight; ++r)
        CompressStripV210(reinterpret_cast<char*>(v210) + size_t(kHeight - 1 - r) * pitch,
                          bgra.data() + size_t(r) * kWidth * 4, 4, kWidth, 0, 2);
      const int samples = 48000 / 25;
      audio.resize(size_t(samples) * kChannels);
      for (int s = 0; s < samples; ++s)
        for (int c = 0; c < kChannels; ++c) {
          const float v = host.Sample(c, sample + s) * 32768.0f;
          audio[size_t(s) * kChannels + size_t(c)] =
              int16_t(v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : int(lrintf(v)));
        }
      sample += samples;
      TFFA_VideoFrameInfo frame(v210, 0);
      ok = adapter->WriteVideoFrame(frame) == 1 && adapter->WriteAudioSamples(0, audio.data(), 0, samples) == 1;
    }
    ok = adapter->CloseWrite(0) == 1 && ok;
    spent = ok ? secondsNow() - t0 : -1;
  }
  if (v210 != nullptr) VirtualFree(v210, 0, MEM_RELEASE);
  DeleteFormatAdapter(adapter);
  return spent;
}

void BM_ExportPipelineAgainstOneThread(benchmark::State& state) {
  const std::string folder = scratchFolder();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = throughTheExporter(folder + "/pipeline.mov");
    std::filesystem::remove(folder + "/pipeline.mov");
    theirs = oneFrameAfterAnother(folder + "/one-thread.mov");
    std::filesystem::remove(folder + "/one-thread.mov");
    state.SetIterationTime(ours > 0 ? ours / kFrames : 0);
  }
  std::filesystem::remove_all(folder);
  if (ours <= 0 || theirs <= 0) {
    state.SkipWithError("an export failed");
    return;
  }
  state.counters["ms/frame"] = ours / kFrames * 1e3;
  state.counters["one_thread_ms/frame"] = theirs / kFrames * 1e3;
  state.counters["x_one_thread"] = ours / theirs;
}
BENCHMARK(BM_ExportPipelineAgainstOneThread)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
