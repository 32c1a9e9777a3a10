// One 525-line frame of 16 channels of 16-bit samples (1602 sample frames)
// into the HANC word stream: the embedded-audio encoder, fed as the renderer
// feeds it (blocks of 960 and the rest), against TarnHancUtils'
// encode_hanc_frame on the same samples in the same run. The subject reports
// "ratio": its time over the reference's (the goal is 1.3 or less).
#include <TarnHancUtils.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "EmbAudioEncoder.h"

namespace {

constexpr uint32_t kChannels = 16;
constexpr uint32_t kFrames = 1602;
double g_reference_ns = 0;

std::vector<int16_t> Samples() {
  std::mt19937 random(11);
  std::vector<int16_t> out(size_t(kFrames) * kChannels);
  for (int16_t& s : out) s = int16_t(random() & 0xFFFF);
  return out;
}

void Report(benchmark::State& state, double ns, bool reference) {
  state.counters["us_per_frame"] = ns / 1e3;
  if (reference)
    g_reference_ns = ns;
  else if (g_reference_ns > 0)
    state.counters["ratio"] = ns / g_reference_ns;
}

// The reference's time per frame, measured with the same clock as the subject.
void BM_Reference(benchmark::State& state) {
  const std::vector<int16_t> samples = Samples();
  std::vector<uint32_t> out(EmbAudioEncoder::kBufferWords);
  HancEncodeDescriptor desc{};
  desc.video_standard = HANC_STANDARD_525;
  desc.output = out.data();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    encode_hanc_frame(&desc, samples.data(), kChannels, kFrames, HANC_FLAG_16BIT, 0x3C);
    total += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, total / double(state.iterations()), true);
}

void BM_Encoder(benchmark::State& state) {
  const std::vector<int16_t> samples = Samples();
  EmbAudioEncoder encoder(1, nullptr);  // its thread hands the buffers straight back
  encoder.Init(1, 1);
  double total = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t at = 0;
    while (at < kFrames) {
      const uint32_t n = std::min<uint32_t>(960, kFrames - at);
      at += encoder.Encode(samples.data() + size_t(at) * kChannels, n, kChannels, HANC_FLAG_16BIT, 0x3C);
    }
    total += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    ++frames;
  }
  encoder.Stop();
  Report(state, total / double(frames ? frames : 1), false);
}

BENCHMARK(BM_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encoder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
