// The video renderer's work per 1080-line V210 frame on the real stack (the
// core library, the kernel layer, the bridge-chip driver and its simulated
// card, running freely): the transfer of a whole frame into a card buffer,
// as DoRenderSample makes it, against a memcpy of the same bytes, the two
// alternating in each iteration so both see the same load. "ratio" is the
// subject's time over the reference's (the goal is 1.5 or less) in the
// process's CPU time, so the copy the simulated card's bus makes on its own
// thread counts as the renderer's, as the memcpy's copy counts as the
// reference's; "wall_ratio" is the same in wall time.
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

double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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
    std::vector<uint8_t> frame(renderer->frameBufferSize(), 0x40), copy(frame.size());
    using Clock = std::chrono::steady_clock;
    double cpu = 0, wall = 0, refCpu = 0, refWall = 0;
    int id = 0;
    for (auto _ : state) {
      auto t0 = Clock::now();
      double c0 = ProcessCpuNs();
      renderer->copyFrameToCard(frame.data(), uint32_t(frame.size()), renderer->startIndex() + id);
      double c1 = ProcessCpuNs();
      auto t1 = Clock::now();
      cpu += c1 - c0;
      wall += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      std::memcpy(copy.data(), frame.data(), copy.size());
      benchmark::DoNotOptimize(copy.data());
      refCpu += ProcessCpuNs() - c1;
      refWall += double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t1).count());
      id = (id + 1) % 4;
    }
    const double n = double(state.iterations());
    state.counters["us_per_frame"] = cpu / n / 1e3;
    state.counters["wall_us_per_frame"] = wall / n / 1e3;
    state.counters["memcpy_us_per_frame"] = refCpu / n / 1e3;
    state.counters["memcpy_wall_us_per_frame"] = refWall / n / 1e3;
    if (refCpu > 0) state.counters["ratio"] = cpu / refCpu;
    if (refWall > 0) state.counters["wall_ratio"] = wall / refWall;
  }
  renderer->NonDelegatingRelease();
  g_tfLibrary.factory = nullptr;
  ShutdownBench();
}

BENCHMARK(BM_RendererTransfer)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
