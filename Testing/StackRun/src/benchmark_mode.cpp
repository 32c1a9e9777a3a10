#include "benchmark_mode.h"

#include <Loomset3.h>
#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <TarnPlayback.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "card/VideoModes.h"
#include "stack.h"

namespace stackrun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMode = VID_FMT_1080P_5994;

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

class Meter {
 public:
  Meter() : m_wall(Clock::now()), m_cpu(std::clock()) {}
  Cost Read() const {
    return Cost{std::chrono::duration<double>(Clock::now() - m_wall).count(),
                double(std::clock() - m_cpu) / CLOCKS_PER_SEC};
  }

 private:
  Clock::time_point m_wall;
  std::clock_t m_cpu;
};

void Report(const char* what, const Cost& cost, uint32_t frames, double periodMs, uint64_t late,
            uint32_t drops) {
  const double perFrameMs = frames ? cost.cpuSeconds * 1000 / frames : 0;
  std::printf(
      "  %-8s %u frames in %.2f s: CPU %.2f ms a frame against a %.2f ms period (%.0f%% of one core, "
      "headroom %.0f%% of two); clock ticks late %llu; drops %u\n",
      what, frames, cost.wallSeconds, perFrameMs, periodMs, 100 * perFrameMs / periodMs,
      100 * (1 - perFrameMs / (2 * periodMs)), static_cast<unsigned long long>(late), drops);
  std::fflush(stdout);
}

}  // namespace

bool RunBenchmark(const BenchmarkSettings& settings) {
  const tarnhw::VideoTiming& timing = *tarnhw::FindVideoTiming(kMode);
  const double periodMs = 1000.0 * timing.rateDen / timing.rateNum;
  FamilyBench bench;
  bench.family = "quill";
  bench.card.inputs[0].mode = kMode;
  bench.deck.config.rate = 60;
  std::unique_ptr<Stack> stack = MakeVirtualStack(bench);
  std::string error;
  std::printf("== benchmark: 1080p59.94 V210, VirtualCard clock in real time, %u frames\n", settings.frames);
  if (!stack->Open(1.0, &error)) {
    std::printf("  cannot start: %s\n", error.c_str());
    return false;
  }
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("stackrun-bench-" + std::to_string(GetCurrentProcessId())))
          .string();
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/bench.avi";
  bool ok = true;

  // Capture into AVI (the QuickTime writer does not take 1080p59.94).
  CTarnFormatAdapter* writer = CreateFormatAdapter(TFFA_TYPE_AVI);
  TFFA_AVIFileInfo info;
  info.hasVideo = 1;
  info.video_mode = kMode;
  info.memory_format = MEM_FMT_V210;
  info.hasAudio = 1;
  info.bitsPerSample = 16;
  info.sampleRate = 48000;
  info.channels = 2;
  if (!writer || writer->SetFileName(path.c_str()) != 1 || writer->SetFileInfo(info) != 1 ||
      writer->OpenWrite(0) != 1) {
    std::printf("  the AVI writer refused 1080p59.94 V210\n");
    if (writer) DeleteFormatAdapter(writer);
    stack->Close();
    return false;
  }
  TarnCaptureHandle capture = TarnCaptureCreate();
  uint32_t written = 0, dropCause = 0;
  const uint64_t lateBefore = stack->LateTicks();
  if (TarnCaptureConfig(capture, stack->CardNumber(), 2, kMode, MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, 0x3, 0,
                        -1, nullptr) != 0 ||
      TarnCaptureStart(capture, 0) != 0) {
    std::printf("  the capture engine refused the input\n");
    ok = false;
  } else {
    Meter meter;
    if (TarnCaptureCrashRecordTFF(capture, writer, info.frameHeaderRoom, writer, false) != 0) {
      std::printf("  the capture engine refused the crash record\n");
      ok = false;
    }
    CaptureInfo ci{};
    while (ok) {
      TarnCaptureGetVideoCaptureInfo(capture, &ci);
      if (ci.framesWritten >= settings.frames || ci.writerFinished) break;
      std::this_thread::sleep_for(2ms);
    }
    TarnCaptureStopRecord(capture);
    for (int i = 0; i < 500; ++i) {
      TarnCaptureGetVideoCaptureInfo(capture, &ci);
      if (ci.writerFinished) break;
      std::this_thread::sleep_for(10ms);
    }
    const Cost cost = meter.Read();
    written = ci.framesWritten;
    dropCause = ci.dropCause;
    const uint32_t drops = dropCause != DROP_NONE || written < settings.frames
                               ? settings.frames - std::min(written, settings.frames)
                               : 0;
    Report("capture", cost, written, periodMs, stack->LateTicks() - lateBefore, drops);
    if (drops) {
      std::printf("  capture ended after %u frames, drop cause %u\n", written, dropCause);
      ok = false;
    }
  }
  TarnCaptureStop(capture);
  TarnCaptureDestroy(capture);
  writer->CloseWrite(0);
  DeleteFormatAdapter(writer);

  // Play the file back out.
  if (written > 0) {
    CTarnFormatAdapter* reader = CreateFormatAdapter(TFFA_TYPE_AVI);
    if (!reader || reader->SetFileName(path.c_str()) != 1 || reader->OpenRead(0) != 1) {
      std::printf("  the AVI reader cannot read the capture back\n");
      ok = false;
    } else {
      TarnPlaybackHandle playback = TarnPlaybackCreate();
      TarnPlaybackConfig(playback, stack->CardNumber(), 0, kMode, MEM_FMT_V210, UPD_FMT_FRAME);
      ReaderClip clip{};
      clip.videoAdapter = reader;
      clip.videoBytes = DWORD(reader->GetFrameSize());
      clip.videoMode = kMode;
      clip.memoryFormat = MEM_FMT_V210;
      clip.endFrame = DWORD(reader->GetFrameCount());
      clip.audioAdapter = reader;
      clip.audioChannelMask = 0x3;
      const size_t before = stack->OnAir().size();
      const uint64_t late = stack->LateTicks();
      TarnPlaybackReaderAdd(playback, &clip);
      TarnPlaybackReaderStart(playback);
      std::this_thread::sleep_for(200ms);  // the reader's first frames
      Meter meter;
      TarnPlaybackStart(playback, 0);
      PlaybackInfo pi{};
      const auto deadline =
          Clock::now() + std::chrono::milliseconds(int64_t(clip.endFrame * periodMs * 2 + 5000));
      while (Clock::now() < deadline) {
        TarnPlaybackGetVideoPlaybackInfo(playback, &pi);
        if (stack->OnAir().size() - before >= clip.endFrame && !pi.readerActive) break;
        std::this_thread::sleep_for(5ms);
      }
      const Cost cost = meter.Read();
      TarnPlaybackGetVideoPlaybackInfo(playback, &pi);
      const uint32_t onAir = uint32_t(stack->OnAir().size() - before);
      const uint32_t drops =
          (pi.status != TARNPLAYBACK_STATUS_NONE ? 1 : 0) + (clip.endFrame - std::min(onAir, clip.endFrame));
      Report("play-out", cost, onAir, periodMs, stack->LateTicks() - late, drops);
      if (drops) {
        std::printf("  play-out status %u, %u of %u frames on air\n", pi.status, onAir, clip.endFrame);
        ok = false;
      }
      TarnPlaybackStop(playback);
      TarnPlaybackReaderStop(playback);
      TarnPlaybackDestroy(playback);
    }
    if (reader) DeleteFormatAdapter(reader);
  }
  stack->Close();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::printf("benchmark: %s\n", ok ? "no drops" : "DROPS or failures (see above)");
  return ok;
}

}  // namespace stackrun
