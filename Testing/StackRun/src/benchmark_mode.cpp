/*
 * Captures video from a card into one raw file in real time, plays that file back out to the card,
 * and counts the frames lost in each half. RunBenchmark drives both halves through a single
 * RawFrameFile: the capture engine writes to it, then the playback reader takes video and audio
 * from it. The object carries the frame count and the sound across, so recording must have ended
 * before it is rewound and read. Meter brackets each half and Report sets its cost against the
 * frame period. Drops in either half make the result false, but play-out still runs on whatever
 * was captured.
 */
#include "benchmark_mode.h"

#include <Loomset3.h>
#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <TarnPlayback.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "card/VideoModes.h"
#include "stack.h"

namespace stackrun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The file adapters have no 1080p59.94 row, so the benchmark writes its
// frames with this plain one: V210 frames back to back in one file through
// the Win32 file calls, the audio kept beside it in memory. It reads them
// back the way the clip reader asks.
class RawFrameFile : public CTarnFormatAdapter {
 public:
  RawFrameFile(std::string path, int frameBytes) : m_path(std::move(path)), m_frameBytes(frameBytes) {}
  ~RawFrameFile() override {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  }
  // Unbuffered, as the adapters write big frames: the engines' buffers are
  // page-aligned and a 1080-line V210 frame is a whole number of sectors.
  bool Create() {
    // Unbuffered access needs file offsets, lengths and buffer addresses aligned to the sector
    // size. A 1920x1080 V210 frame is 5120 x 1080 = 5529600 bytes, exactly 1350 blocks of 4096. A
    // frame size that is not a multiple of 4096 falls back to buffered access.
    const DWORD unbuffered = m_frameBytes % 4096 == 0 ? FILE_FLAG_NO_BUFFERING : 0;
    // Opened for both reading and writing because the same handle serves the play-out afterwards.
    // An existing file is emptied.
    m_file = CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, unbuffered,
                         nullptr);
    return m_file != INVALID_HANDLE_VALUE;
  }
  // Writes at the handle's current position, so frames land back to back only while nothing moves
  // that position during recording. A short write is a failure and is not counted, which keeps
  // `m_frames` to whole frames.
  int WriteVideoFrame(Info& info) override {
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(info);
    DWORD done = 0;
    if (!WriteFile(m_file, static_cast<BYTE*>(frame.buffer) + frame.dataOffset, DWORD(m_frameBytes), &done,
                   nullptr) ||
        done != DWORD(m_frameBytes))
      return 0;
    ++m_frames;
    return 1;
  }
  int WriteAudioSamples(int, void* buffer, int, int count) override {
    const int16_t* s = static_cast<const int16_t*>(buffer);
    // `count` is in stereo pairs, so 800 of them append 1600 values.
    m_audio.insert(m_audio.end(), s, s + 2 * count);
    return 1;
  }
  // A negative argument leaves that position as it is, so picture and sound can be moved
  // separately.
  int Seek(INT64 frame, INT64 sample) override {
    if (frame >= 0) m_readFrame = frame;
    if (sample >= 0) m_readSample = size_t(sample);
    return 1;
  }
  int GetFrameBufferSize() override { return m_frameBytes; }
  int GetFrameSize() override { return m_frameBytes; }
  int GetFrameCount() override { return m_frames; }
  int GetAudioFormat(int* bits, int* rate, int* channels) override {
    *bits = 16;
    *rate = 48000;
    *channels = 2;
    return 1;
  }
  // Seeks explicitly for each frame, so it does not matter where writing left the handle. The
  // position advances only after a full read; a failed call leaves it on the same frame.
  int ReadVideoFrame(Info& info) override {
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(info);
    if (m_readFrame >= m_frames) return 0;
    LARGE_INTEGER at;
    // The product is 64-bit because it soon outgrows 32 bits: frame 1000 of 5529600 bytes starts
    // at 5529600000.
    at.QuadPart = LONGLONG(m_readFrame) * m_frameBytes;
    DWORD done = 0;
    if (!SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) ||
        !ReadFile(m_file, frame.buffer, DWORD(m_frameBytes), &done, nullptr) || done != DWORD(m_frameBytes))
      return 0;
    frame.dataOffset = 0;
    ++m_readFrame;
    return 1;
  }
  // Returns how many pairs it could supply, which may be fewer than asked. With 1000 pairs stored
  // and the position at 900, a request for 800 copies 100 pairs (400 bytes) and the next one
  // returns 0.
  int ReadAudioSamples(int, void* buffer, int, int count) override {
    const size_t n =
        std::min(size_t(count), (m_audio.size() / 2 > m_readSample) ? m_audio.size() / 2 - m_readSample : 0);
    std::memcpy(buffer, m_audio.data() + 2 * m_readSample, n * 4);
    m_readSample += n;
    return int(n);
  }

 private:
  std::string m_path;
  int m_frameBytes;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  int m_frames = 0;
  INT64 m_readFrame = 0;
  // Counted in stereo pairs, not in single values of `m_audio`.
  size_t m_readSample = 0;
  std::vector<int16_t> m_audio;
};

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

// Measures from its construction, so where it is declared decides what is included. Reading does
// not reset it.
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
  // No frames gives a cost of zero instead of a division by zero. As an example, 1.2 s over 600
  // frames is 2 ms each; against a 16.68 ms period that prints as 12% of one core and 94% headroom
  // of two.
  const double perFrameMs = frames ? cost.cpuSeconds * 1000 / frames : 0;
  std::printf(
      "  %-8s %u frames in %.2f s: CPU %.2f ms a frame against a %.2f ms period (%.0f%% of one core, "
      "headroom %.0f%% of two); clock ticks late %llu; drops %u\n",
      what, frames, cost.wallSeconds, perFrameMs, periodMs, 100 * perFrameMs / periodMs,
      100 * (1 - perFrameMs / (2 * periodMs)), static_cast<unsigned long long>(late), drops);
  // Flushed so the figures appear at once even when the output is a pipe.
  std::fflush(stdout);
}

}  // namespace

bool RunBenchmark(const BenchmarkSettings& settings) {
  const int kMode = settings.mode;
  // The mode must be one the timing table knows, since the result is dereferenced straight away.
  const tarnhw::VideoTiming& timing = *tarnhw::FindVideoTiming(kMode);
  const double periodMs = 1000.0 * timing.rateDen / timing.rateNum;
  FamilyBench bench;
  bench.family = "quill";
  bench.card.family = "quill";
  bench.card.cardCode = 9;
  bench.card.outputMode = kMode;
  bench.card.inputs[0].mode = kMode;
  bench.card.inputs[0].embeddedChannels = 8;
  bench.deck.config.rate = 30;
  std::string error;
  std::unique_ptr<Stack> stack = settings.realStack ? MakeRealStack(bench, &error) : MakeVirtualStack(bench);
  std::printf("== benchmark: %s V210, %s in real time, %u frames\n", timing.name,
              settings.realStack ? "the newest-family card through its driver" : "VirtualCard clock",
              settings.frames);
  if (!stack || !stack->Open(1.0, &error)) {
    std::printf("  cannot start: %s\n", error.c_str());
    return false;
  }
  // The process id keeps two benchmarks running at once out of each other's files.
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("stackrun-bench-" + std::to_string(GetCurrentProcessId())))
          .string();
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/bench.v210";
  bool ok = true;

  RawFrameFile file(path, LoomsetFrameBytes(kMode, MEM_FMT_V210, UPD_FMT_FRAME));
  if (!file.Create()) {
    std::printf("  cannot create %s\n", path.c_str());
    stack->Close();
    return false;
  }
  TarnCaptureHandle capture = TarnCaptureCreate();
  uint32_t written = 0, dropCause = 0;
  // The stack's late-tick count is running, so each half subtracts its own starting value.
  const uint64_t lateBefore = stack->LateTicks();
  if (TarnCaptureConfig(capture, stack->CardNumber(), 2, kMode, MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, 0x3, 0,
                        -1, nullptr) != 0 ||
      TarnCaptureStart(capture, 0) != 0) {
    std::printf("  the capture engine refused the input\n");
    ok = false;
  } else {
    // A second of capture without writing first: buffers touched, audio running.
    std::this_thread::sleep_for(1s);
    // Started after the warm-up second, so that second is not charged to the recorded frames.
    Meter meter;
    if (TarnCaptureCrashRecordTFF(capture, &file, 0, &file, false) != 0) {
      std::printf("  the capture engine refused the crash record\n");
      ok = false;
    }
    CaptureInfo ci{};
    while (ok) {
      TarnCaptureGetVideoCaptureInfo(capture, &ci);
      // The writer can also finish by itself before the wanted count, so both conditions end the
      // wait.
      if (ci.framesWritten >= settings.frames || ci.writerFinished) break;
      std::this_thread::sleep_for(2ms);
    }
    TarnCaptureStopRecord(capture);
    // Stopping does not mean the writer is done. This waits up to 500 x 10 ms = 5 s for it, so the
    // count read below is final.
    for (int i = 0; i < 500; ++i) {
      TarnCaptureGetVideoCaptureInfo(capture, &ci);
      if (ci.writerFinished) break;
      std::this_thread::sleep_for(10ms);
    }
    const Cost cost = meter.Read();
    written = ci.framesWritten;
    dropCause = ci.dropCause;
    // Drops are the frames missing from the number asked for: 590 written of 600 gives 10.
    // Recording may run past the target before it is stopped, and the min keeps the unsigned
    // subtraction from wrapping.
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

  // Play the file back out.
  if (written > 0) {
    RawFrameFile* reader = &file;
    file.Seek(0, 0);
    {
      TarnPlaybackHandle playback = TarnPlaybackCreate();
      TarnPlaybackConfig(playback, stack->CardNumber(), 0, kMode, MEM_FMT_V210, UPD_FMT_FRAME);
      ReaderClip clip{};
      clip.videoAdapter = reader;
      clip.videoBytes = DWORD(reader->GetFrameSize());
      clip.videoMode = kMode;
      clip.memoryFormat = MEM_FMT_V210;
      // Plays everything the file holds, which can be more than `settings.frames`.
      clip.endFrame = DWORD(reader->GetFrameCount());
      clip.audioAdapter = reader;
      clip.audioChannelMask = 0x3;
      // Entries already in the on-air list are excluded by counting from here.
      const size_t before = stack->OnAir().size();
      const uint64_t late = stack->LateTicks();
      TarnPlaybackReaderAdd(playback, &clip);
      TarnPlaybackReaderStart(playback);
      std::this_thread::sleep_for(200ms);  // the reader's first frames
      Meter meter;
      TarnPlaybackStart(playback, 0);
      PlaybackInfo pi{};
      // Twice the clip's length plus five seconds: 600 frames at 16.683 ms allow about 25 s. A
      // stalled play-out therefore ends as missing frames, not as a hang.
      const auto deadline =
          Clock::now() + std::chrono::milliseconds(int64_t(clip.endFrame * periodMs * 2 + 5000));
      while (Clock::now() < deadline) {
        TarnPlaybackGetVideoPlaybackInfo(playback, &pi);
        if (stack->OnAir().size() - before >= clip.endFrame) break;
        std::this_thread::sleep_for(20ms);
      }
      const Cost cost = meter.Read();
      TarnPlaybackGetVideoPlaybackInfo(playback, &pi);
      // A frame that went out later than a frame after the one before is a
      // frame the card had to hold: the feed was late. A frame's step in
      // the card's field count is the least step seen (cards count a
      // progressive frame as one field or as two).
      const auto air = stack->OnAir();
      // The card repeats the last frame once the clip has gone out.
      const uint32_t onAir = uint32_t(std::min<size_t>(air.size() - before, clip.endFrame));
      // Starts with the frames that never went out; the loop below adds the late ones.
      uint32_t drops = clip.endFrame - std::min(onAir, clip.endFrame);
      const size_t end = std::min(air.size(), before + clip.endFrame);
      uint64_t step = ~0ull;
      // With fields 10, 12, 14, 18, 20 the least step is 2. Only 18 fails to follow its
      // predecessor by 2, so one drop is counted and frame 3 is listed.
      for (size_t i = before + 1; i < end; ++i) step = std::min(step, air[i].field - air[i - 1].field);
      std::string lateAt;
      for (size_t i = before + 1; i < end; ++i)
        if (air[i].field != air[i - 1].field + step) {
          ++drops;
          // Only the list in the message is cut short; the count goes on.
          if (lateAt.size() < 60) lateAt += " " + std::to_string(i - before);
        }
      Report("play-out", cost, onAir, periodMs, stack->LateTicks() - late, drops);
      if (drops) {
        std::printf("  play-out: %u of %u frames on air, %u late (frames%s; engine status %u)\n", onAir,
                    clip.endFrame, drops, lateAt.c_str(), pi.status);
        ok = false;
      }
      // `clip` and the file must outlive the reader that uses them, so playback and reader are
      // stopped before this scope ends.
      TarnPlaybackStop(playback);
      TarnPlaybackReaderStop(playback);
      TarnPlaybackDestroy(playback);
    }
  }
  stack->Close();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::printf("benchmark: %s\n", ok ? "no drops" : "DROPS or failures (see above)");
  return ok;
}

}  // namespace stackrun
