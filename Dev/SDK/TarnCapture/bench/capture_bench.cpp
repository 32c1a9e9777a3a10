// Capture of 1080i V210 at 59.94 fields/s into a QuickTime file against a
// card whose field clock runs in real time, with the process held to two
// cores: the disk write time of a frame against the frame period (the
// reference), the headroom left, and whether any frame was dropped.
//
// The card steps one field every 1001/60000 s, so a frame (two fields) comes
// every 1001/30000 s. Capture runs for a second before the clip starts, as an
// application shows its input before it records: the first use of the
// engine's frame buffers and of the card's own buffers pays for memory that
// was never touched, which is not a cost of recording.
//
// Counters: "frames" written, "clips_with_drops" (should be 0) and the last
// "drop_cause"; "write_ms_per_frame" (mean) against "frame_period_ms";
// "write_to_period_ratio" (below 1 keeps up); "headroom_ms" = period - the
// 99th percentile write; "write_ms_max" shows the rare stall of a shared
// disk, which the engine's ten frame records and the card's eight buffers
// absorb while it lasts less than about eighteen frame periods; "late_fields"
// counts fields the clock stepped more than a field late (the machine, not
// the engine, was behind then).
#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <VirtualCard.h>
#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMode = VID_FMT_1080I_5994;
constexpr double kFieldSeconds = 1001.0 / 60000.0;
constexpr double kFrameSeconds = 2 * kFieldSeconds;
constexpr int kWarmUpFields = 60;

// Times each frame the QuickTime adapter writes.
class TimedAdapter : public CTarnFormatAdapter {
 public:
  explicit TimedAdapter(CTarnFormatAdapter* inner) : m_inner(inner) {}
  int WriteVideoFrame(Info& frame) override {
    const auto start = Clock::now();
    const int result = m_inner->WriteVideoFrame(frame);
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    nanos.fetch_add(ns);
    times.push_back(ns);  // one writer thread; read after it stopped
    frames.fetch_add(1);
    return result;
  }
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override {
    return m_inner->WriteAudioSamples(unused, buffer, offset, count);
  }
  std::atomic<long long> nanos{0};
  std::atomic<long long> frames{0};
  std::vector<long long> times;

 private:
  CTarnFormatAdapter* m_inner;
};

void BM_Capture1080i5994IntoQuickTime(benchmark::State& state) {
  // Two cores for the whole process; threads made from here on inherit them.
  SetThreadAffinityMask(GetCurrentThread(), 0x3);
  const int clipFrames = int(state.range(0));
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("tarncapture_bench_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  double writeSeconds = 0, maxWrite = 0, p99Write = 0, drops = 0, written = 0, lastCause = 0, lateFields = 0;
  for (auto _ : state) {
    tarn::VirtualCardBench bench;
    tarn::VirtualCardConfig config;
    config.card_type = 25;
    config.capture_buffers = 8;
    config.input_mode[0] = kMode;
    tarn::VirtualCard card = bench.AddCard(config);
    auto installed = bench.Install();
    std::atomic<bool> run{true};
    std::atomic<int> late{0};
    // The card's field clock, in real time.
    std::thread clock([&] {
      const auto field = std::chrono::nanoseconds(static_cast<long long>(kFieldSeconds * 1e9));
      auto next = Clock::now();
      while (run.load()) {
        next += field;
        std::this_thread::sleep_until(next);
        if (Clock::now() - next > field) late.fetch_add(1);
        bench.StepFields(1);
      }
    });
    TarnCaptureHandle h = TarnCaptureCreate();
    TarnCaptureConfig(h, 1, 2, kMode, MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, 0x3, 0, -1, nullptr);
    TarnCaptureStart(h, 1);
    const uint32_t started = card.FieldCount(2);
    while (card.FieldCount(2) < started + kWarmUpFields)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int lateBefore = late.load();

    CTarnFormatAdapter* qt = CreateFormatAdapter("QuickTime");
    qt->SetFileName((folder + "/bench.mov").c_str());
    TFFA_QuickTimeInfo info;
    info.hasVideo = 1;
    info.video_mode = kMode;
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
    lateFields += late.load() - lateBefore;
    TarnCaptureStop(h);
    TarnCaptureGetVideoCaptureInfo(h, &status);
    drops += status.dropCause != 0 ? 1 : 0;
    lastCause = status.dropCause;
    written += double(timed.frames.load());
    writeSeconds += double(timed.nanos.load()) / 1e9;
    if (!timed.times.empty()) {
      std::sort(timed.times.begin(), timed.times.end());
      maxWrite = std::max(maxWrite, double(timed.times.back()) / 1e9);
      p99Write = std::max(p99Write, double(timed.times[timed.times.size() * 99 / 100]) / 1e9);
    }
    TarnCaptureDestroy(h);
    qt->CloseWrite(0);
    DeleteFormatAdapter(qt);
    run.store(false);
    clock.join();
    bench.ReleaseWaiters();
  }
  std::filesystem::remove_all(folder);
  const double perFrame = written > 0 ? writeSeconds / written : 0;
  state.counters["frames"] = written;
  state.counters["clips_with_drops"] = drops;
  state.counters["drop_cause"] = lastCause;
  state.counters["write_ms_per_frame"] = perFrame * 1000;
  state.counters["write_ms_p99"] = p99Write * 1000;
  state.counters["write_ms_max"] = maxWrite * 1000;
  state.counters["frame_period_ms"] = kFrameSeconds * 1000;
  state.counters["write_to_period_ratio"] = perFrame / kFrameSeconds;
  state.counters["headroom_ms"] = (kFrameSeconds - p99Write) * 1000;
  state.counters["late_fields"] = lateFields;
}
BENCHMARK(BM_Capture1080i5994IntoQuickTime)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
