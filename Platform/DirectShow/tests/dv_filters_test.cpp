// The DV filters and the colour space converter on their own: DV Mux into
// DV Splitter gives back the encoder's video blocks byte for byte and the
// sound sample for sample; bad DV frames into the splitter are skipped
// while good ones around them go through; the converter's pixels equal
// swscale's on the same frames.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "record_graph.h"
#include "test_filters.h"
#include "testing/scratch.h"

extern "C" {
#include <libswscale/swscale.h>
}

using namespace dsrecord;

namespace {

// Keeps a copy of every buffer a sample grabber passes.
class Collector : public ISampleGrabberCB {
 public:
  // Hands out the pointer without counting it, in line with the fixed reference counts below.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The collector is a member of its Tap and lives as long as that does. The counts are constants,
  // so no Release from the grabber can delete it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
  // Called on a streaming thread. The bytes are copied because the grabber's buffer can be reused
  // after the call returns, and the lock lets a test look at the list while the graph still runs.
  STDMETHODIMP BufferCB(double, BYTE* data, long length) override {
    std::lock_guard<std::mutex> hold(lock);
    buffers.emplace_back(data, data + length);
    return S_OK;
  }
  std::mutex lock;
  std::vector<std::vector<uint8_t>> buffers;
};

// A grabber (with the collector) feeding a null renderer, added to a graph.
struct Tap {
  // The tap owns one reference to each of its two filters. The sink stays null without
  // `with_sink`, and ConnectSink is then not to be called.
  IBaseFilter* grabber = nullptr;
  IBaseFilter* sink = nullptr;
  Collector collector;
  // Without `with_sink` the grabber's output is left for the test to connect.
  Tap(IGraphBuilder* graph, const char16_t* name, bool with_sink = true,
      const AM_MEDIA_TYPE* only = nullptr) {
    grabber = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    graph->AddFilter(grabber, reinterpret_cast<LPCWSTR>(name));
    ISampleGrabber* sg = nullptr;
    grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
    // The 1 selects BufferCB, which gets the bytes; 0 would select SampleCB, which stores nothing
    // here.
    sg->SetCallback(&collector, 1);
    // Has to come before the grabber's input is connected, because it limits the types that
    // connection may use.
    if (only) sg->SetMediaType(only);
    sg->Release();
    if (!with_sink) return;
    sink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
    graph->AddFilter(sink, nullptr);
  }
  // Connects the grabber's output to its null renderer, once its input is.
  HRESULT ConnectSink() { return ConnectFree(grabber, sink); }
  ~Tap() {
    // The graph may outlive this tap and the grabber with it: take the
    // collector back from the grabber before the collector goes.
    ISampleGrabber* sg = nullptr;
    grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
    sg->SetCallback(nullptr, 1);
    sg->Release();
    grabber->Release();
    if (sink) sink->Release();
  }
};

// A filter graph without a clock, plus one reference to each filter made through Add. Tests
// declare it after any filter object of their own, so that it is destroyed first.
struct Graph {
  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  std::vector<IBaseFilter*> filters;
  Graph() {
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    // With no clock the renderers do not wait for sample times, so a run takes as long as the work
    // and not as long as the stream.
    mf->SetSyncSource(nullptr);
    mf->Release();
  }
  ~Graph() {
    for (IBaseFilter* f : filters) f->Release();
    graph->Release();
  }
  // The returned pointer is borrowed: the destructor gives the reference back, so callers must not
  // release it.
  IBaseFilter* Add(const CLSID& clsid) {
    IBaseFilter* f = Create<IBaseFilter>(clsid, IID_IBaseFilter);
    graph->AddFilter(f, nullptr);
    filters.push_back(f);
    return f;
  }
  // Called before the source is connected, while its output is still a free pin. The limit counts
  // video frames for the push source and sound samples for the tone source.
  void Limit(IBaseFilter* source, LONGLONG frames) {
    IPin* out = FindFreePin(source, PINDIR_OUTPUT);
    ITestSourceLimit* limit = nullptr;
    out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
    limit->SetFrameLimit(frames);
    limit->Release();
    out->Release();
  }
  // Edits the copy that GetFormat allocates and sets it back, so fields not named here keep the
  // pin's own values. The period is in units of 100 ns: 333667 is 33.3667 ms, about 29.97 frames a
  // second.
  void Format(IBaseFilter* source, LONG width, LONG lines, REFERENCE_TIME period) {
    IPin* out = FindFreePin(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    AM_MEDIA_TYPE* mt = nullptr;
    config->GetFormat(&mt);
    mt->subtype = MEDIASUBTYPE_RGB32;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = lines;
    vih->AvgTimePerFrame = period;
    EXPECT_EQ(config->SetFormat(mt), S_OK);
    // Frees both the structure and its format block, which belong to the caller after GetFormat.
    DeleteMediaType(mt);
    config->Release();
    out->Release();
  }
  // Runs the graph until it completes or aborts and returns that event's code, or 0 when no event
  // comes in time. The graph is stopped on return, so tests can read the collectors without their
  // locks.
  long RunToEnd() {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    control->Run();
    long code = 0;
    LONG_PTR p1, p2;
    // The 30 seconds count for one wait, not for the whole run; a timeout is a failure code and
    // ends the loop.
    while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 30000))) {
      if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
      // Forgets an event of another kind, so that its code is not returned if the next wait times
      // out.
      code = 0;
    }
    control->Stop();
    events->Release();
    control->Release();
    return code;
  }
};

class DvFilters : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { CoUninitialize(); }
};

// The video DIF blocks (section type 4) of a frame.
std::vector<uint8_t> VideoBlocks(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> out;
  // A DIF block is 80 bytes and the top three bits of its first byte are the section type: 0x96
  // shifted right by 5 is 4, video. An incomplete block at the end is left out.
  for (size_t at = 0; at + 80 <= frame.size(); at += 80)
    if ((frame[at] >> 5) == 4) out.insert(out.end(), frame.begin() + long(at), frame.begin() + long(at + 80));
  return out;
}

TEST_F(DvFilters, MuxIntoSplitterGivesBackTheVideoBlocksAndTheSound) {
  for (const Format& f : {kNtsc, kPal}) {
    SCOPED_TRACE(f.name);
    const int frames = 12;
    Graph g;
    IBaseFilter* source = g.Add(CLSID_TestPushSource);
    g.Format(source, 720, f.lines, f.period);
    g.Limit(source, frames);
    IBaseFilter* converter = g.Add(CLSID_Colour);
    IBaseFilter* encoder = g.Add(CLSID_DVVideoEnc);
    IDVEnc* dvenc = nullptr;
    encoder->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dvenc));
    EXPECT_EQ(dvenc->put_IFormatResolution(f.video_format, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480,
                                           0, nullptr),
              S_OK);
    dvenc->Release();
    // This tap sits in the line between encoder and mux, so it records the very bytes the mux is
    // given. Its output goes to the mux and needs no sink.
    Tap encoded(g.graph, u"Encoded", false);
    IBaseFilter* mux = g.Add(CLSID_DVMux);
    IBaseFilter* tone = g.Add(CLSID_TestToneSource);
    // The tone's length is worked out from the frame count, so sound and picture cover the same
    // time.
    g.Limit(tone, SamplesForFrames(f, frames));
    IBaseFilter* splitter = g.Add(CLSID_DVSplitter);
    Tap video(g.graph, u"Video");
    Tap sound(g.graph, u"Sound");
    ASSERT_EQ(ConnectFree(source, converter), S_OK);
    ASSERT_EQ(ConnectFree(converter, encoder), S_OK);
    ASSERT_EQ(ConnectFree(encoder, encoded.grabber), S_OK);
    ASSERT_EQ(ConnectFree(encoded.grabber, mux), S_OK);
    ASSERT_EQ(ConnectFree(tone, mux), S_OK);
    ASSERT_EQ(ConnectFree(mux, splitter), S_OK);
    ASSERT_EQ(ConnectFree(splitter, video.grabber), S_OK);
    ASSERT_EQ(ConnectFree(splitter, sound.grabber), S_OK);
    ASSERT_EQ(video.ConnectSink(), S_OK);
    ASSERT_EQ(sound.ConnectSink(), S_OK);

    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
    ASSERT_EQ(encoded.collector.buffers.size(), size_t(frames));
    ASSERT_EQ(video.collector.buffers.size(), size_t(frames));
    for (int n = 0; n < frames; ++n) {
      // Whole frames are compared by size alone and the video blocks by content, because the mux
      // puts the sound into other blocks of the frame.
      EXPECT_EQ(video.collector.buffers[size_t(n)].size(), encoded.collector.buffers[size_t(n)].size());
      EXPECT_TRUE(VideoBlocks(video.collector.buffers[size_t(n)]) ==
                  VideoBlocks(encoded.collector.buffers[size_t(n)]))
          << "frame " << n;
    }
    // The pieces are joined first, so the test does not depend on how the splitter cuts the sound
    // into buffers.
    std::vector<uint8_t> pcm;
    for (const auto& b : sound.collector.buffers) pcm.insert(pcm.end(), b.begin(), b.end());
    int64_t samples = SamplesForFrames(f, frames);
    // Four bytes a sample: two channels of 16 bits, left and right in turn.
    ASSERT_EQ(int64_t(pcm.size()), samples * 4);
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    // Differences are counted and checked once, so a shifted stream gives one failure and not
    // thousands.
    int64_t wrong = 0;
    for (int64_t i = 0; i < samples; ++i)
      if (s[2 * i] != media::ToneSample(i, 0) || s[2 * i + 1] != media::ToneSample(i, 1)) ++wrong;
    EXPECT_EQ(wrong, 0);
  }
}

// Frames the splitter must refuse, each made from a good PAL frame.
struct BadFrame {
  // `make` returns a changed copy and leaves the good frame alone, so the same frame serves every
  // entry.
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& good)> make;
};

// The seed is fixed by the caller, so the bytes are the same in each run.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(random());
  return out;
}

// A PAL frame has 12 sequences of 150 blocks of 80 bytes, 144000 bytes in all; an NTSC frame has
// 10, so 120000. The first four entries have a wrong length. The other four have the right one and
// can be told only by what the blocks say.
const BadFrame kBadFrames[] = {
    {"truncated",
     [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 100000); }},
    {"one byte long",
     [](const std::vector<uint8_t>& g) {
       auto f = g;
       f.push_back(0);
       return f;
     }},
    {"the other system's size",
     [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 120000); }},
    {"empty", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }},
    {"a video block where audio belongs",
     [](const std::vector<uint8_t>& g) {
       auto f = g;
       // Sequence 3, block 6, at byte (450 + 6) * 80 = 36480, is an audio block. The new first
       // byte gives section type 4, video.
       f[(3 * 150 + 6) * 80] = 0x96;
       return f;
     }},
    {"a block of another sequence",
     [](const std::vector<uint8_t>& g) {
       auto f = g;
       // The upper four bits of a block's second byte hold its sequence number. Block 40 of
       // sequence 5 now claims sequence 7, and its lower four bits are kept.
       f[(5 * 150 + 40) * 80 + 1] = uint8_t((f[(5 * 150 + 40) * 80 + 1] & 0x0F) | (7 << 4));
       return f;
     }},
    {"a header naming 525 lines",
     [](const std::vector<uint8_t>& g) {
       auto f = g;
       // The top bit of this header byte is set for 625 lines and clear for 525. Clearing it makes
       // the header disagree with the frame's length.
       f[3] &= 0x7F;
       return f;
     }},
    {"random bytes", [](const std::vector<uint8_t>&) { return Noise(144000, 7); }},
};

class SplitterInput : public DvFilters {
 protected:
  // A good PAL DV stream with sound, from ffmpeg.
  static std::vector<uint8_t> GoodFrames(int frames) {
    std::string path = testing_support::ScratchRoot() + "/good.dv";
    // At 25 frames a second a frame lasts 0.04 s, so 3 frames ask for 0.12 s.
    std::string seconds = std::to_string(frames * 0.04);
    std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25:duration=" + seconds +
                       " -f lavfi -i sine=sample_rate=48000:duration=" + seconds +
                       " -ac 2 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -f dv '" + path + "'";
    // An empty result stands for a failed run; the caller's size check turns it into a test
    // failure.
    if (std::system(make.c_str()) != 0) return {};
    return ReadAll(path);
  }
};

// Good frames between bad ones: each bad frame is skipped, each good one
// gives a video frame and its sound; frames whose DIF structure is right
// but whose contents are noise reach FFmpeg and are read without harm.
TEST_F(SplitterInput, BadFramesAreSkippedAndGoodOnesGoThrough) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  std::vector<uint8_t> stream = GoodFrames(3);
  ASSERT_EQ(stream.size(), 3u * 144000u);
  // The first frame is the model for all that follows, both the bad frames and the noisy ones.
  std::vector<uint8_t> good(stream.begin(), stream.begin() + 144000);

  dstest::TestFilter source(dstest::TestFilter::Source, "dv");  // outlives the graph
  Graph g;
  CMediaType interleaved;
  interleaved.SetType(&MEDIATYPE_Interleaved);
  interleaved.SetSubtype(&MEDIASUBTYPE_dvsd);
  interleaved.SetFormatType(&FORMAT_DvInfo);
  auto* info = reinterpret_cast<DVINFO*>(interleaved.AllocFormatBuffer(sizeof(DVINFO)));
  *info = DVINFO{0x002000C0u, 0xC0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00200000u, 0, {0, 0}};
  source.Out()->proposals = {interleaved};
  // Must hold the longest frame sent, the one of 144001 bytes, because `send` copies without
  // comparing sizes.
  source.Out()->buffer_bytes = 200000;
  g.graph->AddFilter(source.AsFilter(), nullptr);
  IBaseFilter* splitter = g.Add(CLSID_DVSplitter);
  Tap video(g.graph, u"Video");
  Tap sound(g.graph, u"Sound");
  ASSERT_EQ(ConnectFree(source.AsFilter(), splitter), S_OK);
  ASSERT_EQ(ConnectFree(splitter, video.grabber), S_OK);
  ASSERT_EQ(ConnectFree(splitter, sound.grabber), S_OK);
  ASSERT_EQ(video.ConnectSink(), S_OK);
  ASSERT_EQ(sound.ConnectSink(), S_OK);

  IMediaControl* control = nullptr;
  g.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // ASSERT_EQ needs a function that returns nothing, and when it fails it leaves just this lambda,
  // not the test.
  auto send = [&](const std::vector<uint8_t>& bytes) {
    IMediaSample* sample = nullptr;
    ASSERT_EQ(source.Out()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    sample->SetActualDataLength(long(bytes.size()));
    // Bad frames are expected to return S_OK too: skipping one must not look like an error to the
    // source, which would end the stream.
    EXPECT_EQ(source.Out()->Deliver(sample), S_OK);
    sample->Release();
  };
  int good_sent = 0;
  for (const BadFrame& bad : kBadFrames) {
    SCOPED_TRACE(bad.name);
    send(bad.make(good));
    // A good frame straight after each bad one shows that the splitter carries nothing over from
    // the frame it refused.
    send(good);
    ++good_sent;
  }
  // Right structure, noise inside: FFmpeg reads it without harm.
  std::mt19937 random(11);
  for (int i = 0; i < 50; ++i) {
    auto f = good;
    // Noise starts at byte 3 of each block, which leaves the three ID bytes and so the structure
    // whole. About one in eight of the other 77 bytes is replaced.
    for (size_t at = 0; at < f.size(); at += 80)
      for (size_t b = 3; b < 80; ++b)
        if (random() % 8 == 0) f[at + b] = uint8_t(random());
    f[3] |= 0x80;  // still a 625-line header
    send(f);
  }
  control->Stop();
  control->Release();
  // Noisy frames count as video as well: 8 good frames, one for each bad one, and 50 noisy ones
  // make 58.
  EXPECT_EQ(video.collector.buffers.size(), size_t(good_sent) + 50);
  size_t good_seen = 0;
  // A byte for byte match separates the good frames from the noisy ones, whose changed bytes must
  // come through changed.
  for (const auto& b : video.collector.buffers) good_seen += b == good;
  EXPECT_EQ(good_seen, size_t(good_sent));
  // A lower bound, because the noise may also hit the sound, and this test does not fix how many
  // noisy frames still give some.
  EXPECT_GE(sound.collector.buffers.size(), size_t(good_sent));
}

// The converter's pixels against swscale's BGRA to BGR24 on the same frames,
// into each output type it offers.
TEST_F(DvFilters, ColourConverterMatchesSwscale) {
  struct Case {
    const char* name;
    const GUID* subtype;
    int bytes;
  };
  for (const Case& c : {Case{"RGB24", &MEDIASUBTYPE_RGB24, 3}, Case{"RGB32", &MEDIASUBTYPE_RGB32, 4}}) {
    SCOPED_TRACE(c.name);
    const int width = 720, height = 480, frames = 3;
    Graph g;
    IBaseFilter* source = g.Add(CLSID_TestPushSource);
    g.Format(source, width, height, 333667);
    g.Limit(source, frames);
    IBaseFilter* converter = g.Add(CLSID_Colour);
    AM_MEDIA_TYPE only{};
    only.majortype = MEDIATYPE_Video;
    only.subtype = *c.subtype;
    // The grabber accepts this one subtype, which makes the converter choose the output type under
    // test.
    Tap out(g.graph, u"Out", true, &only);
    ASSERT_EQ(ConnectFree(source, converter), S_OK);
    ASSERT_EQ(ConnectFree(converter, out.grabber), S_OK);
    ASSERT_EQ(out.ConnectSink(), S_OK);
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
    ASSERT_EQ(out.collector.buffers.size(), size_t(frames));

    // swscale names formats by byte order, and RGB32 lies in memory as B, G, R and a fourth byte,
    // hence BGRA and BGR24. Both sizes are equal, so nothing is scaled and pixels are just
    // repacked.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGR24,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    std::vector<uint8_t> in(size_t(width) * height * 4), want(size_t(width) * height * 3);
    for (int n = 0; n < frames; ++n) {
      // Draws frame n again as the input for swscale. The comparison rests on the source having
      // drawn the same picture for the same number.
      media::DrawRgb32(uint64_t(n), width, height, in.data());
      const uint8_t* src[1] = {in.data()};
      int src_stride[1] = {width * 4};
      uint8_t* dst[1] = {want.data()};
      int dst_stride[1] = {width * 3};
      sws_scale(sws, src, src_stride, 0, height, dst, dst_stride);
      const std::vector<uint8_t>& got = out.collector.buffers[size_t(n)];
      // Rows must be packed without padding: 720 * 480 * 3 is 1036800 bytes for RGB24, and 1382400
      // for RGB32.
      ASSERT_EQ(got.size(), size_t(width) * height * size_t(c.bytes));
      size_t differ = 0, alpha = 0;
      for (size_t p = 0; p < size_t(width) * height; ++p) {
        // One BGR24 reference serves both cases, since the colour bytes come first in either
        // layout. For RGB32, pixel 10 is read at byte 40 of the output and byte 30 of the
        // reference.
        differ += std::memcmp(&got[p * size_t(c.bytes)], &want[p * 3], 3) != 0;
        if (c.bytes == 4) alpha += got[p * 4 + 3] != in[p * 4 + 3];  // the fourth byte is kept
      }
      EXPECT_EQ(differ, 0u) << "frame " << n;
      EXPECT_EQ(alpha, 0u) << "frame " << n;
    }
    sws_freeContext(sws);
  }
}

// The smart tee: while the preview output's renderer holds its sample, the
// capture output still gets every frame; preview samples carry no times.
TEST_F(DvFilters, SmartTeePreviewNeverHoldsUpCapture) {
  const int frames = 20;
  dstest::TestFilter preview(dstest::TestFilter::Sink, "preview");  // outlives the graph
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int previewed = 0;
  HRESULT preview_time = S_OK;
  // Blocks the thread that delivers the preview sample until the test sets `release`. It uses the
  // locals above by reference, so they are declared before the graph and outlive it.
  preview.In()->on_receive = [&](IMediaSample* sample) {
    REFERENCE_TIME start, stop;
    std::unique_lock<std::mutex> hold(lock);
    preview_time = sample->GetTime(&start, &stop);
    ++previewed;
    changed.notify_all();
    // The wait gives up the lock, so the test can read the counters meanwhile. Once `release` is
    // set, later samples pass without blocking.
    changed.wait(hold, [&] { return release; });
  };
  Graph g;
  IBaseFilter* source = g.Add(CLSID_TestPushSource);
  g.Format(source, 720, 480, 333667);
  g.Limit(source, frames);
  IBaseFilter* tee = g.Add(CLSID_SmartTee);
  Tap capture(g.graph, u"Capture");
  g.graph->AddFilter(preview.AsFilter(), nullptr);
  ASSERT_EQ(ConnectFree(source, tee), S_OK);
  ASSERT_EQ(ConnectFree(tee, capture.grabber), S_OK);
  ASSERT_EQ(capture.ConnectSink(), S_OK);
  ASSERT_EQ(ConnectFree(tee, preview.AsFilter()), S_OK);
  IMediaControl* control = nullptr;
  g.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // Polls for up to 500 * 10 ms, about 5 seconds, and leaves early when all frames are in. Running
  // out of time is reported by the check after the loop.
  for (int i = 0; i < 500; ++i) {
    {
      // The graph is still running, so the list is read under the collector's lock.
      std::lock_guard<std::mutex> hold(capture.collector.lock);
      if (capture.collector.buffers.size() >= size_t(frames)) break;
    }
    Sleep(10);
  }
  {
    std::lock_guard<std::mutex> hold(capture.collector.lock);
    EXPECT_EQ(capture.collector.buffers.size(), size_t(frames))
        << "capture went on while the preview was held";
  }
  {
    // The preview's first copy reaches its renderer in the tee's own time.
    std::unique_lock<std::mutex> hold(lock);
    // The condition is tested before waiting, so a sample that came during the polling above is
    // not missed.
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return previewed > 0; });
    // Exactly one, because the callback is still held in its first call.
    EXPECT_EQ(previewed, 1);
    EXPECT_EQ(preview_time, VFW_E_SAMPLE_TIME_NOT_SET);
    // Has to happen before Stop, which could otherwise wait for a thread still held in the
    // callback.
    release = true;
    changed.notify_all();
  }
  control->Stop();
  control->Release();
}

}  // namespace
