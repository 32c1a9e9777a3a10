// Capture of 1080i V210 at 59.94 into a QuickTime file against a card whose
// frame clock runs in real time: the disk write time of a frame against the
// frame period (the reference), and whether any frame was dropped.
#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <VirtualCard.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Times each frame the QuickTime adapter writes.
class TimedAdapter : public CTarnFormatAdapter {
 public:
  explicit TimedAdapter(CTarnFormatAdapter* inner) : m_inner(inner) {}
  int WriteVideoFrame(Info& frame) override {
    const auto start = Clock::now();
    const int result = m_inner->WriteVideoFrame(frame);
    nanos.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    frames.fetch_add(1);
    return result;
  }
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override {
    return m_inner->WriteAudioSamples(unused, buffer, offset, count);
  }
  std::atomic<long long> nanos{0};
  std::atomic<long long> frames{0};

 private:
  CTarnFormatAdapter* m_inner;
};

void BM_Capture1080i5994IntoQuickTime(benchmark::State& state) {
  const int clipFrames = int(state.range(0));
  const double period = 1001.0 / 60000.0;
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("tarncapture_bench_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  double writeSeconds = 0, drops = 0, written = 0, lastCause = 0;
  for (auto _ : state) {
    tarn::VirtualCardBench bench;
    tarn::VirtualCardConfig config;
    config.card_type = 25;
    config.capture_buffers = 8;
    config.input_mode[0] = VID_FMT_1080I_5994;
    bench.AddCard(config);
    auto installed = bench.Install();
    std::atomic<bool> run{true};
    // The card's frame clock, in real time.
    std::thread clock([&] {
      auto next = Clock::now();
      while (run.load()) {
        next += std::chrono::nanoseconds(static_cast<long long>(period * 1e9));
        std::this_thread::sleep_until(next);
        bench.StepFrames(1);
      }
    });
    TarnCaptureHandle h = TarnCaptureCreate();
    TarnCaptureConfig(h, 1, 2, VID_FMT_1080I_5994, MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, 0x3, 0, -1, nullptr);
    TarnCaptureStart(h, 1);
    CTarnFormatAdapter* qt = CreateFormatAdapter("QuickTime");
    qt->SetFileName((folder + "/bench.mov").c_str());
    TFFA_QuickTimeInfo info;
    info.hasVideo = 1;
    info.video_mode = VID_FMT_1080I_5994;
    info.memory_format = MEM_FMT_V210;
    info.hasAudio = 1;
    info.bitsPerSample = 16;
    info.sampleRate = 48000;
    info.channels = 2;
    const bool open = qt->SetFileInfo(info) == 1 && qt->OpenWrite(0) == 1;
    if (!open) state.SkipWithError("the QuickTime file could not be opened");
    TimedAdapter timed(qt);
    if (open) TarnCaptureCrashRecordTFF(h, &timed, info.frameHeaderRoom, &timed, false);
    CaptureInfo status{};
    while (open) {
      TarnCaptureGetVideoCaptureInfo(h, &status);
      if (status.writerFinished || timed.frames.load() >= clipFrames) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    TarnCaptureStopRecord(h);
    TarnCaptureStop(h);
    TarnCaptureGetVideoCaptureInfo(h, &status);
    drops += status.dropCause != 0 ? 1 : 0;
    lastCause = status.dropCause;
    written += double(timed.frames.load());
    writeSeconds += double(timed.nanos.load()) / 1e9;
    TarnCaptureDestroy(h);
    qt->CloseWrite(0);
    DeleteFormatAdapter(qt);
    run.store(false);
    clock.join();
    bench.ReleaseWaiters();
  }
  std::filesystem::remove_all(folder);
  const double perFrame = written > 0 ? writeSeconds / written : 0;
  state.counters["write_ms_per_frame"] = perFrame * 1000;
  state.counters["frame_period_ms"] = period * 1000;
  state.counters["write_to_period_ratio"] = perFrame / period;
  state.counters["clips_with_drops"] = drops;
  state.counters["drop_cause"] = lastCause;
  state.counters["frames"] = written;
}
BENCHMARK(BM_Capture1080i5994IntoQuickTime)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
