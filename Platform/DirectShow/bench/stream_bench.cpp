// 1080 V210 1920x1080 frames through push source -> sample grabber -> null
// renderer (no graph clock, so as fast as they go), against the same frames
// handed from one thread to another through a bounded queue of four
// buffers in the same run. The subject reports "ratio": its time per 1080
// frames over the reference's (the goal is 1.5 or less).
#include <benchmark/benchmark.h>
#include <streams.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Times 1080 large frames passing between threads, first through a hand-written queue and then
// through a filter graph, and reports the second against the first. Both consumers read just an
// eight-byte stamp from the start of each frame. The queue benchmark stores its time in
// g_reference_ns, which Report later divides by, so it has to run first. In the graph benchmark
// the Counter object receives the samples and wakes the timing thread once the target is reached.
constexpr int kFrames = 1080;
// Rows are packed in blocks of 48 pixels and 128 bytes: (1920 + 47) / 48 = 40 blocks, which makes
// 5120 bytes a row and 5,529,600 bytes a frame.
constexpr long kFrameBytes = ((1920 + 47) / 48) * 128 * 1080;  // V210
double g_reference_ns = 0;

// The divisor falls back to 1 when no iteration ran, and the ratio is left out when there is no
// reference time yet.
void Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed, bool reference) {
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
              double(state.iterations() ? state.iterations() : 1);
  state.counters["ms_per_1080_frames"] = ns / 1e6;
  if (reference)
    g_reference_ns = ns;
  else if (g_reference_ns > 0)
    state.counters["ratio"] = ns / g_reference_ns;
}

// Producer stamps each frame's number into a free buffer and queues it; the
// consumer reads the stamp and gives the buffer back.
void BM_BoundedQueueOfFourBuffers(benchmark::State& state) {
  std::vector<std::vector<BYTE>> buffers(4, std::vector<BYTE>(size_t(kFrameBytes)));
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable changed;
    // A buffer is either in one of these two lists or held by one thread, so its bytes can be used
    // outside the lock. With all four queued, the producer waits.
    std::deque<BYTE*> free_list, full;
    for (auto& b : buffers) free_list.push_back(b.data());
    auto start = std::chrono::steady_clock::now();
    std::thread consumer([&] {
      uint64_t sum = 0;
      for (int n = 0; n < kFrames; ++n) {
        BYTE* frame;
        {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return !full.empty(); });
          frame = full.front();
          full.pop_front();
        }
        uint64_t stamp;
        std::memcpy(&stamp, frame, 8);
        sum += stamp;
        {
          std::lock_guard<std::mutex> hold(lock);
          free_list.push_back(frame);
        }
        // One condition variable serves both waits; each waiter rechecks its own list, so a wake
        // meant for the other side does no harm.
        changed.notify_all();
      }
      benchmark::DoNotOptimize(sum);
    });
    for (int n = 0; n < kFrames; ++n) {
      BYTE* frame;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !free_list.empty(); });
        frame = free_list.front();
        free_list.pop_front();
      }
      uint64_t stamp = uint64_t(n);
      std::memcpy(frame, &stamp, 8);
      {
        std::lock_guard<std::mutex> hold(lock);
        full.push_back(frame);
      }
      changed.notify_all();
    }
    // Joining inside the timed span counts the frames still queued when the producer finishes.
    consumer.join();
    total += std::chrono::steady_clock::now() - start;
  }
  Report(state, total, true);
}
BENCHMARK(BM_BoundedQueueOfFourBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts samples as the graph delivers them and lets the benchmark thread sleep until enough have
// come. It lives on the benchmark's stack, so AddRef and Release return fixed numbers and never
// delete it; the grabber must drop it before the function returns.
class Counter : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    uint64_t stamp;
    std::memcpy(&stamp, data, 8);
    sum += stamp;
    std::lock_guard<std::mutex> hold(lock);
    // More samples can arrive between the target and Stop, hence the test for at least rather than
    // equal.
    if (++count >= target) done.notify_all();
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
  // Returns at once if the target was already met, so starting the graph before calling this loses
  // no frames.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> hold(lock);
    target = n;
    done.wait(hold, [&] { return count >= target; });
  }
  // Call while the graph is stopped, or samples of the previous run would count towards the next.
  // The sum is left running across iterations.
  void Reset() {
    std::lock_guard<std::mutex> hold(lock);
    count = 0;
  }
  std::mutex lock;
  std::condition_variable done;
  int count = 0;
  int target = kFrames;
  uint64_t sum = 0;
};

void BM_PushSourceGrabberNullRenderer(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IGraphBuilder* graph = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                   reinterpret_cast<void**>(&graph));
  IBaseFilter *source = nullptr, *grabber_filter = nullptr, *renderer = nullptr;
  CoCreateInstance(CLSID_TestPushSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&source));
  CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&grabber_filter));
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&renderer));
  graph->AddFilter(source, u"Source");
  graph->AddFilter(grabber_filter, u"Grabber");
  graph->AddFilter(renderer, u"Renderer");
  IPin *out = nullptr, *grab_in = nullptr, *grab_out = nullptr, *render_in = nullptr;
  source->FindPin(u"Capture", &out);
  grabber_filter->FindPin(u"Input", &grab_in);
  grabber_filter->FindPin(u"Output", &grab_out);
  renderer->FindPin(u"In", &render_in);
  IAMStreamConfig* config = nullptr;
  out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
  AM_MEDIA_TYPE* mt = nullptr;
  config->GetFormat(&mt);
  mt->subtype = MEDIASUBTYPE_V210;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
  vih->bmiHeader.biWidth = 1920;
  vih->bmiHeader.biHeight = 1080;
  vih->AvgTimePerFrame = 400000;
  config->SetFormat(mt);
  DeleteMediaType(mt);
  config->Release();
  if (graph->Connect(out, grab_in) != S_OK || graph->Connect(grab_out, render_in) != S_OK) {
    state.SkipWithError("graph did not connect");
    return;
  }
  IMediaFilter* whole = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&whole));
  // Without a clock the renderer does not hold samples until their time stamps fall due.
  whole->SetSyncSource(nullptr);
  whole->Release();
  ISampleGrabber* grabber = nullptr;
  grabber_filter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
  Counter counter;
  // Mode 0 selects SampleCB, which gets the sample itself instead of a copy of its data.
  grabber->SetCallback(&counter, 0);
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));

  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    counter.Reset();
    auto start = std::chrono::steady_clock::now();
    control->Run();
    counter.WaitFor(kFrames);
    // Taken before Stop, so shutting the graph down is not part of the reported time.
    total += std::chrono::steady_clock::now() - start;
    control->Stop();
  }
  Report(state, total, false);
  grabber->SetCallback(nullptr, 0);
  grabber->Release();
  control->Release();
  for (IPin* p : {out, grab_in, grab_out, render_in}) p->Release();
  for (IBaseFilter* f : {source, grabber_filter, renderer}) f->Release();
  graph->Release();
  CoUninitialize();
}
BENCHMARK(BM_PushSourceGrabberNullRenderer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
