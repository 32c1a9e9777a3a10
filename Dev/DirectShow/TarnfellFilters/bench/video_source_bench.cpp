// The video capture pin's copy of a captured 1080-line V210 frame into the
// delivered sample (tfCopyCaptureRect, as FillBuffer makes it): the whole
// frame in one block, and a sub-rectangle (a group-aligned half of each line
// over half the rows) row by row; each against a memcpy of the same number
// of bytes in the same run. The subject reports "ratio": its time over the
// reference's (the goal is 1.2 or less).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <vector>

#include "VideoSource.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

TFCopyGeometry Whole() {
  TFCopyGeometry g;
  g.width = kWidth;
  g.rows = kHeight;
  g.fullWidth = true;
  g.sourceLineBytes = g.rowBytes = g.sourceRowBytes = tfLineBytes(MEM_FMT_V210, kWidth);
  return g;
}

// Left 480 (whole six-pixel groups), 960 wide; rows 270 to 810.
TFCopyGeometry Part() {
  TFCopyGeometry g;
  g.width = 960;
  g.rows = 540;
  g.fullWidth = false;
  g.sourceLineBytes = tfLineBytes(MEM_FMT_V210, kWidth);
  g.offset = g.sourceLineBytes * 270 + tfRunBytes(MEM_FMT_V210, 480);
  g.rowBytes = g.sourceRowBytes = tfLineBytes(MEM_FMT_V210, 960);
  return g;
}

struct Buffers {
  std::vector<BYTE> frame, out;
  explicit Buffers(const TFCopyGeometry& g)
      : frame(size_t(tfLineBytes(MEM_FMT_V210, kWidth)) * kHeight, 0x5A), out(g.imageBytes(), 0) {}
};

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// CPU time per frame of the last reference run, by geometry.
double g_referenceNs[2] = {0, 0};

// The reference (a memcpy of the rectangle's bytes in one block) or the
// subject (the pin's copy) over geometry `which` (0 whole, 1 part); the
// subject reports its ratio to the reference run before it.
void Run(benchmark::State& state, int which, bool subject) {
  const TFCopyGeometry g = which == 0 ? Whole() : Part();
  Buffers b(g);
  const double start = ThreadCpuNs();
  for (auto _ : state) {
    if (subject)
      tfCopyCaptureRect(g, b.frame.data(), uint32_t(b.frame.size()), b.out.data());
    else
      std::memcpy(b.out.data(), b.frame.data() + g.offset, g.imageBytes());
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  const double ns = (ThreadCpuNs() - start) / double(state.iterations());
  state.counters["us_per_frame"] = ns / 1e3;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g.imageBytes()));
  if (!subject)
    g_referenceNs[which] = ns;
  else if (g_referenceNs[which] > 0)
    state.counters["ratio"] = ns / g_referenceNs[which];
}

void BM_MemcpyWholeFrame(benchmark::State& state) { Run(state, 0, false); }
void BM_CopyWholeFrame(benchmark::State& state) { Run(state, 0, true); }
void BM_MemcpySubRectangle(benchmark::State& state) { Run(state, 1, false); }
void BM_CopySubRectangle(benchmark::State& state) { Run(state, 1, true); }

BENCHMARK(BM_MemcpyWholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyWholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpySubRectangle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopySubRectangle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
