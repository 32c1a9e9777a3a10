// A V210 QuickTime timeline played out through TFPlayback on the real driver
// stack (the bench's card running freely at its field rate): 1080 lines on
// the newest family, 576 on the bridge family, whose frame slots hold
// standard-definition frames only. Against
// the same frames read with the file adapters and written to the card with
// the device library's playback calls on one thread, in the same run. The
// card takes a frame per frame time either way, so the figure is the
// process's CPU time per frame: x_loomset3 = ours / the direct loop's (goal:
// at most 1.25). The module's range is timed after a first range of
// kWarmUp frames in the same activation, which starts its threads and
// first touches its twenty frame buffers (some 250 MB): costs of the
// activation, not of each frame, which a range of 100 frames would carry as
// much as its frames.
#include <Loomset3.h>
#include <TFFileAdapters.h>
#include <benchmark/benchmark.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "FrameFormats.h"
#include "VideoModes.h"
#include "workbench/Bench.h"

namespace {

constexpr int kFrames = 100, kWarmUp = 30;

double cpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

bool bootBench(const char* bench) {
  std::string error;
  return prhost::BootBenchText(bench, &error,
                               std::filesystem::temp_directory_path().string() + "/tfplayback-bench-" +
                                   std::to_string(getpid()));
}

// TFPlayback in pprohost: CPU seconds for the range's frames.
double throughThePlugin(const std::string& movie, int width, int height) {
  prhost::Options options;
  options.realTime = true;
  options.maxFrames = 4 * kFrames;
  prhost::Host host(options);
  std::string error;
  if (!host.SetTimelines("timeline 1 width=" + std::to_string(width) + " height=" + std::to_string(height) +
                             " rate=25/1\nclip 0 " + std::to_string(kFrames) +
                             " media=\"C:" + movie + "\"\n",
                         &error))
    return -1;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
  if (!plugin) return -1;
  prhost::PlaybackDriver play(host, *plugin);
  if (play.Startup() != 0 || play.Open(1) != 0) return -1;
  play.Call(playmod_VideoSequenceHasChanged, play.player(), 0);
  play.SetDisp();
  if (play.Activate(true) != 0) return -1;
  const PrTicks f = play.ticksPerFrame();
  play.PlayRange(0, (kWarmUp - 1) * f, 0);
  const double t0 = cpuSeconds();
  play.PlayRange(0, (kFrames - 1) * f, 0);
  const double spent = cpuSeconds() - t0;
  play.Activate(false);
  play.Close();
  play.Shutdown();
  return spent;
}

bool setProperty(CLoomset4* device, unsigned id, uint32_t value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return device->SetCardProperty(id, &v) == 0;
}

// The same frames read and written to the card on one thread.
double directly(const std::string& movie, int width, int height) {
  CLoomset4* device = LoomsetFactory4();
  int cards = 0;
  if (device == nullptr || device->device_enumerate(&cards) != 0 || cards < 1 || device->device_attach(1, 0) != 0)
    return -1;
  std::u16string wide(movie.begin(), movie.end());
  CTarnFormatAdapter* adapter = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), true);
  auto* buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0xC29000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  double spent = -1;
  if (adapter != nullptr && buffer != nullptr) {
    device->video_playback_stop(0, 1);
    setProperty(device, VIDEO_OUTPUT_FORMAT, uint32_t(modeFor(width, height, 25.0, -1, -1, 1)));
    setProperty(device, VIDEO_UPDATE_FORMAT, 1);
    setProperty(device, VIDEO_MEMORY_FORMAT, 3);
    unsigned engine = 1, on = 1;
    device->set_video_engine(&engine);
    device->video_playback_flush();
    device->set_output_video(&on);
    const double t0 = cpuSeconds();
    bool started = false;
    for (int k = 0; k < kFrames; ++k) {
      TFFA_VideoFrameInfo request(buffer, 0);
      if (adapter->Seek(k, -1) == 0 || adapter->ReadVideoFrame(request) == 0) break;
      void* address = nullptr;
      unsigned id = 0, underruns = 0, fields = 0;
      // No free card buffer: the card must play to free one (started now
      // when the card holds fewer buffers than the start depth).
      int waits = 0;
      while (device->video_playback_allocate(&address, &id, &underruns) != 0 && waits++ < 500) {
        if (!started) {
          device->video_playback_start(0, 0);
          started = true;
        }
        device->wait_output_video_synch(1, &fields);
      }
      if (waits > 500) break;
      device->system_buffer_write_ex(buffer + request.dataOffset, frameBytes(3, width, height), nullptr, id, 0);
      unsigned unique = 0;
      device->video_playback_present(&unique, id, 1, 0, 0);
      if (!started && k >= 9) {
        device->video_playback_start(0, 0);
        started = true;
      }
    }
    // Until the card has played what is queued.
    for (int wait = 0; wait < 40 * kFrames; ++wait) {
      VARIANT queued{};
      if (device->QueryCardProperty(CARD_PROPERTY_FRAMES_QUEUED, &queued) != 0 || queued.ulVal == 0) break;
      unsigned fields = 0;
      device->wait_output_video_synch(1, &fields);
    }
    spent = cpuSeconds() - t0;
    device->video_playback_stop(0, 1);
  }
  if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);
  if (adapter != nullptr) {
    adapter->CloseRead();
    DeleteFormatAdapter(adapter);
  }
  device->device_detach();
  LoomsetDestroy(device);
  return spent;
}

void BM_TimelineAgainstLoomset3(benchmark::State& state, const char* bench, int width, int height) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const std::string folder = std::filesystem::temp_directory_path().string() + "/tfplayback-bench-media-" +
                             std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::string movie = folder + "/timeline.mov";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":rate=25 -frames:v " +
                           std::to_string(kFrames) + " -c:v v210 '" + movie + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0 || !bootBench(bench)) {
    state.SkipWithError("no movie or no bench");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = throughThePlugin(movie, width, height);
    theirs = directly(movie, width, height);
    state.SetIterationTime(ours / kFrames);
  }
  prhost::ShutdownBench();
  std::filesystem::remove_all(folder);
  if (ours <= 0 || theirs <= 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["cpu_us/frame"] = ours / kFrames * 1e6;
  state.counters["direct_cpu_us/frame"] = theirs / kFrames * 1e6;
  state.counters["x_loomset3"] = ours / theirs;
}
BENCHMARK_CAPTURE(BM_TimelineAgainstLoomset3, bridge_576, "card bridge 0x210 sdia=576i50\n", 720, 576)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TimelineAgainstLoomset3, quill_1080, "card quill 9 sdia=1080i50\n", 1920, 1080)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
