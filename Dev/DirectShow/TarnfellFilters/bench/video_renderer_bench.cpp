// The video renderer's work per 1080-line V210 frame on the real stack (the
// core library, the kernel layer, the bridge-chip driver and its simulated
// card, running freely): the transfer of a whole frame into a card buffer,
// as DoRenderSample makes it, against a memcpy of the same bytes in the same
// run. The subject reports "ratio": its time over the reference's (the goal
// is 1.5 or less), in the calling thread's CPU time; "wall_ratio" adds the
// time the simulated card's bus takes to move the bytes.
#include <Loomset3.h>
#include <benchmark/benchmark.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LibraryState.h"
#include "VideoRenderer.h"
#include "workbench/Bench.h"

namespace {

constexpr int kMode = 8;  // 1080i50
double g_reference_ns = 0, g_reference_wall_ns = 0;

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

bool BootBench(const char* bench) {
  tarn::kernel::SetSystemRoot(std::filesystem::temp_directory_path().string() + "/tarnfell-bench-" +
                              std::to_string(getpid()));
  tarnhw::BenchDescription d;
  std::string error;
  if (!tarnhw::ParseBench(bench, &d, &error)) return false;
  tarnhw::InstallBenchForBoot(d);
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return false;
  const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
  tarn::kernel::RegisterBootDriverLibrary("TarnDriverMT", folder + "/libTarnDriverMT.so");
  tarn::kernel::EnableBoot();
  return true;
}

void ShutdownBench() {
  tarn::kernel::ShutdownBoot();
  tarn::kernel::SetBootBench({});
  tarn::kernel::Stop();
}

void Report(benchmark::State& state, double cpuNs, double wallNs, bool reference) {
  state.counters["us_per_frame"] = cpuNs / 1e3;
  state.counters["wall_us_per_frame"] = wallNs / 1e3;
  if (reference) {
    g_reference_ns = cpuNs;
    g_reference_wall_ns = wallNs;
  } else if (g_reference_ns > 0) {
    state.counters["ratio"] = cpuNs / g_reference_ns;
    state.counters["wall_ratio"] = wallNs / g_reference_wall_ns;
  }
}

uint32_t FrameBytes() { return uint32_t(LoomsetBytesForGroupPixels(MEM_FMT_V210, 1920)) * 1080u; }

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(FrameBytes(), 0x40), to(FrameBytes());
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCpuNs();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    cpu += ThreadCpuNs() - c0;
    wall += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, cpu / double(state.iterations()), wall / double(state.iterations()), true);
}

void BM_RendererTransfer(benchmark::State& state) {
  if (!BootBench("card bridge 0x210 output=1080i50\n")) {
    state.SkipWithError("the bench did not boot");
    return;
  }
  g_tfLibrary.factory = &LoomsetFactory4;
  HRESULT hr = E_UNEXPECTED;
  auto* renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                        TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
  renderer->NonDelegatingAddRef();
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_V210);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biWidth = 1920;
  vih.bmiHeader.biHeight = 1080;
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  if (hr != S_OK || renderer->SetVideoMode(kMode) != S_OK || renderer->CheckMediaType(&mt) != S_OK ||
      renderer->SetMediaType(&mt) != S_OK) {
    state.SkipWithError("the renderer did not take 1080i50 V210");
  } else {
    renderer->setupPosition();
    std::vector<uint8_t> frame(renderer->frameBufferSize(), 0x40);
    double cpu = 0, wall = 0;
    int id = 0;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = ThreadCpuNs();
      renderer->copyFrameToCard(frame.data(), uint32_t(frame.size()), renderer->startIndex() + id);
      cpu += ThreadCpuNs() - c0;
      wall += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
      id = (id + 1) % 4;
    }
    Report(state, cpu / double(state.iterations()), wall / double(state.iterations()), false);
  }
  renderer->NonDelegatingRelease();
  g_tfLibrary.factory = nullptr;
  ShutdownBench();
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RendererTransfer)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
