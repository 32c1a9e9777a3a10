// The record chain on 720 x 576 RGB32 frames: push source -> colour space
// converter -> DV encoder -> DV mux (with 48 kHz stereo from the PCM
// source) -> null renderer, no graph clock, against FFmpeg converting
// (swscale) and encoding (its DV encoder) the same frames directly in the
// same run. The subject reports "ratio": its time over the reference's
// (the goal is 1.3 or less), and "cpu_ratio": the processor time of all
// its threads over the reference's, which a loaded machine changes less.
#include <benchmark/benchmark.h>
#include <streams.h>
#include <tarn/ds_test_sources.h>
#include <time.h>

#include <chrono>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

// Times two ways of turning 100 generated pictures into DV and compares them. The FFmpeg benchmark
// is registered first, and its Report call leaves wall and processor time per iteration in two
// globals; the chain's Report divides by them. The chain is assembled anew for each iteration with
// the timer paused, using small helpers that add filters, find free pins and join them, and its
// own stopwatch covers only running the graph until completion.
constexpr int kFrames = 100, kWidth = 720, kHeight = 576;
double g_reference_ns = 0, g_reference_cpu_ns = 0;

// Processor time of every thread of the process.
double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Averages over iterations, each of which handles 100 frames, so the per-iteration figure is also
// the per-100-frames one. With no earlier reference run g_reference_ns is still 0 and the ratios
// are left out.
void Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed, double cpu_ns,
            bool reference) {
  double n = double(state.iterations() ? state.iterations() : 1);
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / n;
  double cpu = cpu_ns / n;
  state.counters["ms_per_100_frames"] = ns / 1e6;
  state.counters["cpu_ms_per_100_frames"] = cpu / 1e6;
  if (reference) {
    g_reference_ns = ns;
    g_reference_cpu_ns = cpu;
  } else if (g_reference_ns > 0) {
    state.counters["ratio"] = ns / g_reference_ns;
    state.counters["cpu_ratio"] = cpu / g_reference_cpu_ns;
  }
}

void BM_FfmpegConvertAndEncode(benchmark::State& state) {
  std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
  tarn::ds::test_media::DrawRgb32(0, kWidth, kHeight, picture.data());
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
  std::chrono::steady_clock::duration total{};
  double cpu = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = ProcessCpuNs();
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame, 32);
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    for (int n = 0; n < kFrames; ++n) {
      tarn::ds::test_media::StampRgb32(uint64_t(n), kWidth, kHeight, picture.data());
      // The picture is stored bottom row first, so scaling starts at the last row, 575 * 2880 =
      // 1,656,000 bytes in, and steps back 2880 bytes per row to give FFmpeg a top-down image.
      const uint8_t* planes[1] = {picture.data() + size_t(kHeight - 1) * kWidth * 4};
      int strides[1] = {-kWidth * 4};
      // The encoder may still hold a reference to the previous frame's buffers; in that case this
      // gives the frame its own copy before sws_scale overwrites it.
      av_frame_make_writable(frame);
      sws_scale(sws, planes, strides, 0, kHeight, frame->data, frame->linesize);
      frame->pts = n;
      avcodec_send_frame(ctx, frame);
      avcodec_receive_packet(ctx, packet);
      benchmark::DoNotOptimize(packet->data);
      av_packet_unref(packet);
    }
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    total += std::chrono::steady_clock::now() - start;
    cpu += ProcessCpuNs() - cpu_start;
  }
  Report(state, total, cpu, true);
}

// The caller owns the returned reference and must release it; the graph keeps its own.
IBaseFilter* Add(IGraphBuilder* graph, const CLSID& clsid) {
  IBaseFilter* f = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  graph->AddFilter(f, nullptr);
  return f;
}
// Returns the first pin of the given direction that is not yet connected, with a reference the
// caller must release, or null when there is none. Skipping connected pins lets the encoder and
// then the tone source reach different inputs of the mux.
IPin* Pin(IBaseFilter* f, PIN_DIRECTION dir) {
  IEnumPins* e = nullptr;
  f->EnumPins(&e);
  IPin* pin = nullptr;
  ULONG got = 0;
  while (e->Next(1, &pin, &got) == S_OK) {
    PIN_DIRECTION d;
    IPin* peer = nullptr;
    pin->QueryDirection(&d);
    if (d == dir && pin->ConnectedTo(&peer) != S_OK) break;
    if (peer) peer->Release();
    pin->Release();
    pin = nullptr;
  }
  e->Release();
  return pin;
}
void Connect(IBaseFilter* a, IBaseFilter* b) {
  IPin* out = Pin(a, PINDIR_OUTPUT);
  IPin* in = Pin(b, PINDIR_INPUT);
  // The null media type leaves the two pins to agree on one, and a direct pin connection inserts
  // no extra filters between them.
  out->Connect(in, nullptr);
  out->Release();
  in->Release();
}
// Call this before the filter's output is connected, because Pin passes over connected pins and
// would return null here.
void Limit(IBaseFilter* f, LONGLONG n) {
  IPin* out = Pin(f, PINDIR_OUTPUT);
  ITestSourceLimit* limit = nullptr;
  out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
  limit->SetFrameLimit(n);
  limit->Release();
  out->Release();
}

void BM_RecordChain(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::chrono::steady_clock::duration total{};
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    IGraphBuilder* graph = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&graph));
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    mf->SetSyncSource(nullptr);
    mf->Release();
    IBaseFilter* source = Add(graph, CLSID_TestPushSource);
    IPin* out = Pin(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    AM_MEDIA_TYPE* mt = nullptr;
    config->GetFormat(&mt);
    mt->subtype = MEDIASUBTYPE_RGB32;
    reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biHeight = kHeight;
    config->SetFormat(mt);
    DeleteMediaType(mt);
    config->Release();
    out->Release();
    Limit(source, kFrames);
    IBaseFilter* converter = Add(graph, CLSID_Colour);
    IBaseFilter* encoder = Add(graph, CLSID_DVVideoEnc);
    IDVEnc* dvenc = nullptr;
    encoder->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dvenc));
    // With the PAL format this resolution value means full-size 720 x 576.
    dvenc->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480,
                                 0, nullptr);
    dvenc->Release();
    IBaseFilter* mux = Add(graph, CLSID_DVMux);
    IBaseFilter* tone = Add(graph, CLSID_TestToneSource);
    // At 25 frames a second and 48 kHz, a frame lasts 48000 / 25 = 1920 samples, so the sound ends
    // with the picture: 192,000 samples for 100 frames, or 4 seconds.
    Limit(tone, LONGLONG(kFrames) * 1920);
    IBaseFilter* sink = Add(graph, CLSID_NullRenderer);
    Connect(source, converter);
    Connect(converter, encoder);
    Connect(encoder, mux);
    Connect(tone, mux);
    Connect(mux, sink);
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    double cpu_start = ProcessCpuNs();
    control->Run();
    long code = 0;
    // Returns when the graph signals completion or after 60 seconds; on a timeout code is not
    // EC_COMPLETE, so the check below marks the run as failed.
    events->WaitForCompletion(60000, &code);
    total += std::chrono::steady_clock::now() - start;
    cpu += ProcessCpuNs() - cpu_start;
    state.PauseTiming();
    if (code != EC_COMPLETE) state.SkipWithError("the chain did not complete");
    control->Stop();
    events->Release();
    control->Release();
    for (IBaseFilter* f : {source, converter, encoder, mux, tone, sink}) f->Release();
    graph->Release();
    state.ResumeTiming();
  }
  Report(state, total, cpu, false);
  CoUninitialize();
}

// Benchmarks run in registration order, so the reference must stay first. Real time is used
// because the chain works on threads other than the one that waits.
BENCHMARK(BM_FfmpegConvertAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
