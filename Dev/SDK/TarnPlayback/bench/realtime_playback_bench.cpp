// Real-time playback of 1080i V210 at 59.94 fields/s from a QuickTime file,
// with the process held to two cores: the card's clock runs at the mode's
// frame period in real time while the clip reader and the playback thread
// feed it.
//
//   RealTime1080i5994: counters "underruns" (the card ran dry; should be 0),
//     "read_ms" (mean time the reader spent reading one frame from the file),
//     "period_ms" (the frame period, the reference) and "ratio" = read_ms /
//     period_ms (below 1: the reader keeps up).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TFFileAdapters.h"
#include "TarnPlayback.h"
#include "VirtualCard.h"

namespace {

constexpr int kMode = VID_FMT_1080I_5994;
constexpr int kFrames = 30;
constexpr int kLoops = 3;  // the clip is listed this many times

// Passes every read through to the file's adapter and times the frame reads.
class TimedAdapter : public CTarnFormatAdapter {
 public:
  explicit TimedAdapter(CTarnFormatAdapter* inner) : m_inner(inner) {}
  int Seek(INT64 frame, INT64 sample) override { return m_inner->Seek(frame, sample); }
  int GetFrameBufferSize() override { return m_inner->GetFrameBufferSize(); }
  int GetAudioFormat(int* bits, int* rate, int* channels) override {
    return m_inner->GetAudioFormat(bits, rate, channels);
  }
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override {
    return m_inner->ReadAudioSamples(unused, buffer, offset, count);
  }
  int ReadVideoFrame(Info& frame) override {
    const auto start = std::chrono::steady_clock::now();
    const int result = m_inner->ReadVideoFrame(frame);
    m_nanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    ++m_reads;
    return result;
  }
  double MeanMs() const { return m_reads ? double(m_nanoseconds) / m_reads / 1e6 : 0.0; }

 private:
  CTarnFormatAdapter* m_inner;
  std::atomic<int64_t> m_nanoseconds{0};
  std::atomic<int64_t> m_reads{0};
};

std::string WriteMovie(DWORD& frameBytes) {
  const char* base = std::getenv("TMPDIR");
  const std::string path = std::string(base && *base ? base : "/tmp") + "/tarnplayback_bench.mov";
  CTarnFormatAdapter* writer = CreateFormatAdapter(TFFA_TYPE_QUICKTIME);
  writer->SetFileName(path.c_str());
  TFFA_QuickTimeInfo info;
  info.hasVideo = 1;
  info.video_mode = kMode;
  info.memory_format = MEM_FMT_V210;
  info.hasAudio = 1;
  info.bitsPerSample = 16;
  info.sampleRate = 48000;
  info.channels = 2;
  if (writer->SetFileInfo(info) != 1 || writer->OpenWrite(0) != 1) {
    DeleteFormatAdapter(writer);
    return {};
  }
  frameBytes = DWORD(writer->GetFrameSize());
  std::vector<uint8_t> storage(size_t(info.frameHeaderRoom) + frameBytes + 8192);
  uint8_t* buffer =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 4095) & ~uintptr_t(4095));
  std::vector<int16_t> audio(1602 * 2, 0);
  for (int f = 0; f < kFrames; ++f) {
    std::memset(buffer + info.frameHeaderRoom, f, frameBytes);
    TFFA_VideoFrameInfo request(buffer, info.frameHeaderRoom);
    writer->WriteVideoFrame(request);
    writer->WriteAudioSamples(0, audio.data(), 0, f % 2 == 1 ? 1601 : 1602);
  }
  writer->CloseWrite(0);
  DeleteFormatAdapter(writer);
  return path;
}

void RealTime1080i5994(benchmark::State& state) {
  // Two cores for the whole process; threads made from here on inherit them.
  SetThreadAffinityMask(GetCurrentThread(), 0x3);
  DWORD frameBytes = 0;
  const std::string path = WriteMovie(frameBytes);
  if (path.empty()) {
    state.SkipWithError("could not write the movie");
    return;
  }
  const double periodMs = 1001.0 / 30.0;
  for (auto _ : state) {
    tarn::VirtualCardBench bench;
    tarn::VirtualCard card = bench.AddCard(25);
    auto factory = bench.Install();
    TarnPlaybackHandle handle = TarnPlaybackCreate();
    TarnPlaybackConfig(handle, 1, 0, kMode, MEM_FMT_V210, UPD_FMT_FRAME);
    CTarnFormatAdapter* file = CreateFormatAdapter(TFFA_TYPE_QUICKTIME);
    file->SetFileName(path.c_str());
    file->OpenRead(0);
    TimedAdapter timed(file);
    ReaderClip clip{};
    clip.videoAdapter = &timed;
    clip.videoBytes = frameBytes;
    clip.videoMode = kMode;
    clip.memoryFormat = MEM_FMT_V210;
    clip.endFrame = kFrames;
    clip.audioAdapter = &timed;
    clip.audioChannelMask = 0x3;
    TarnPlaybackReaderClear(handle);
    for (int i = 0; i < kLoops; ++i) TarnPlaybackReaderAdd(handle, &clip);
    TarnPlaybackReaderStart(handle);
    TarnPlaybackStart(handle, 0);

    // The card's clock, a frame per period of real time; the first frames
    // prime the output before it counts underruns.
    std::atomic<bool> stop{false};
    std::thread clock([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        next += std::chrono::microseconds(int64_t(periodMs * 1000));
        std::this_thread::sleep_until(next);
        bench.StepFrames(1);
      }
    });
    const size_t total = size_t(kFrames) * kLoops;
    // Underruns up to the last frame: once the list is out the card runs dry.
    while (card.Displayed(0).size() < total - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const unsigned underruns = card.Underruns(0);
    while (card.Displayed(0).size() < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TarnPlaybackStop(handle);
    TarnPlaybackReaderStop(handle);
    stop = true;
    clock.join();
    bench.SetAutoStep(true);
    TarnPlaybackReaderClear(handle);
    TarnPlaybackDestroy(handle);
    DeleteFormatAdapter(file);

    state.counters["underruns"] = underruns;
    state.counters["read_ms"] = timed.MeanMs();
    state.counters["period_ms"] = periodMs;
    state.counters["ratio"] = timed.MeanMs() / periodMs;
  }
  std::remove(path.c_str());
}
BENCHMARK(RealTime1080i5994)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
