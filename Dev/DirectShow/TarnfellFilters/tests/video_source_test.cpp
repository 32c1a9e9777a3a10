// The video source's arithmetic: tape timecode steps (drop frame, midnight),
// line bytes of each layout (V210 by the card's group rule) and the
// interlace flags of each mode's scan; and, on an in-memory card whose field
// clock the test steps, an input interrupt the capture misses.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <qedit.h>
#include <tarn/debug_sink.h>

#include <atomic>
#include <string>

#include "LibraryState.h"
#include "VideoSource.h"
#include "graph_support.h"

namespace {

TFTapeTime At(int h, int m, int s, int f) {
  TFTapeTime t;
  t.hours = h;
  t.minutes = m;
  t.seconds = s;
  t.frames = f;
  return t;
}

TEST(TapeTime, FramesAddInTheTapesCounting) {
  struct Case {
    const char* name;
    TFTapeTime from;
    int frames, rate;
    bool dropFrame;
    uint32_t want;  // packed
  };
  const Case cases[] = {
      {"within a second", At(1, 0, 0, 10), 2, 25, false, 0x0100000C},
      {"into the next second", At(1, 0, 0, 24), 2, 25, false, 0x01000101},
      {"midnight at 25", At(23, 59, 59, 24), 2, 25, false, 0x00000001},
      {"midnight at 30 drop frame", At(23, 59, 59, 29), 2, 30, true, 0x00000001},
      {"a drop-frame minute skips ;00 and ;01", At(0, 0, 59, 28), 2, 30, true, 0x00010002},
      {"the same minute without drop frame", At(0, 0, 59, 28), 2, 30, false, 0x00010000},
      {"every tenth minute keeps ;00", At(0, 9, 59, 29), 1, 30, true, 0x000A0000},
      {"counting back over a drop-frame minute", At(0, 1, 0, 2), -1, 30, true, 0x00003B1D},
      {"drop frame at 60", At(0, 0, 59, 58), 2, 60, true, 0x00010004},
      {"drop frame only at 30 and 60", At(0, 0, 59, 23), 2, 24, true, 0x00010001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tfPackTapeTime(tfStepTapeTime(c.from, c.frames, c.rate, c.dropFrame)), c.want);
  }
}

TEST(TapeTime, CardWordsAndBcdWordsReadAsPackedBinary) {
  // Digits one a byte: frames 1,2, seconds 3,4... of 23:45:34:12.
  const uint32_t low = 0x03040102u, high = 0x02030405u;
  EXPECT_EQ(tfPackTapeTime(tfTapeTimeOfWords(low, high)), 0x172D220Cu);
  EXPECT_EQ(tfPackedOfBcd(0x23453412u), 0x172D220Cu);
}

TEST(CaptureLayout, LineBytesAndInterlaceFlags) {
  EXPECT_EQ(tfLineBytes(MEM_FMT_V210, 1280), 3456u) << "720p V210 lines are 3456 bytes";
  EXPECT_EQ(tfLineBytes(MEM_FMT_V210, 720), 1920u);
  EXPECT_EQ(tfLineBytes(MEM_FMT_V210, 1920), 5120u);
  EXPECT_EQ(tfLineBytes(MEM_FMT_2VUY, 720), 1440u);
  EXPECT_EQ(tfLineBytes(MEM_FMT_ARGB_PC, 720), 2880u);
  EXPECT_EQ(tfRunBytes(MEM_FMT_V210, 96), 256u);
  const struct {
    int mode;
    DWORD flags;
  } scans[] = {{0, 5}, {1, 1}, {8, 5}, {9, 5}, {10, 5}, {2, 0}, {16, 0}, {4, 0}, {11, 0}, {6, 0}};
  for (const auto& s : scans) EXPECT_EQ(tfInterlaceFlags(s.mode), s.flags) << "mode " << s.mode;
}

class CountingDropSink : public TFDispatchNotImpl<ITFDropFrameEvent> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OnFrameDropped() override {
    ++drops;
    return S_OK;
  }
  std::atomic<int> drops{0};
};

class CountingGrabber : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? static_cast<ISampleGrabberCB*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample*) override {
    ++count;
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
  std::atomic<int> count{0};
};

size_t LinesWith(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An input frame interrupt the capture worker never sees (the card's field
// clock runs two frames on while it is between its waits): the next wait
// returns a field count a frame beyond the expected one, reported once to
// the drop sink and once with the ".sv" line; the frames before and after
// it raise nothing.
TEST(VideoSourceOnVirtualCard, AMissedInterruptIsReportedOnceWithItsSvLine) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_tfLibrary.factory = &LoomsetFactory4;
  {
    tarn::VirtualCardBench bench;
    tarn::VirtualCardConfig config;
    config.card_type = 13;
    config.input_mode[0] = config.input_mode[1] = 0;
    bench.AddCard(config);
    auto installed = bench.Install();
    HRESULT hr = E_UNEXPECTED;
    auto* source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1,
                                      TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb"));
    source->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(source->SetVideoMode(0), S_OK);
    CountingDropSink drops;
    ASSERT_EQ(source->SetDropFrameEvent(&drops), S_OK);
    IGraphBuilder* graph = graph_test::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IBaseFilter* grabber = graph_test::Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    IBaseFilter* sink = graph_test::Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
    CountingGrabber frames;
    ISampleGrabber* sg = nullptr;
    grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
    sg->SetCallback(&frames, 0);
    sg->Release();
    IBaseFilter* filter = static_cast<IBaseFilter*>(source);
    graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"source"));
    graph->AddFilter(grabber, reinterpret_cast<LPCWSTR>(u"grabber"));
    graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
    ASSERT_EQ(graph_test::Connect(graph, filter, grabber), S_OK);
    ASSERT_EQ(graph_test::Connect(graph, grabber, sink), S_OK);
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    mf->SetSyncSource(nullptr);
    mf->Release();
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    tarn::debug::Capture lines;
    ASSERT_EQ(control->Run(), S_OK);
    // A frame at a time while the capture worker and the clock wait for it,
    // each once the frames read so far went down (a consumer that keeps up:
    // nothing is recycled); once, two frames.
    const auto delivered = [&] {
      return size_t(frames.count.load()) >= bench.Calls("system_buffer_read_ex").size();
    };
    for (int i = 0; i < 16; ++i) {
      for (int wait = 0; wait < 5000 && !delivered(); ++wait) Sleep(1);
      ASSERT_TRUE(bench.WaitUntilWaiting(2)) << "frame " << i;
      bench.StepFrames(i == 8 ? 2 : 1);
    }
    for (int wait = 0; wait < 5000 && !delivered(); ++wait) Sleep(1);
    // Judged over the frames stepped. Once released the card answers no wait,
    // and the worker stands in a frame's time of the host's clock for each:
    // it goes on reading frames no field brought, which the graph may leave
    // undelivered while it stops (recycled, each reported as a drop; seen
    // beside a busy host as three more drops, the frames after the last step).
    const int dropped = drops.drops.load();
    const std::string text = lines.Text();
    bench.ReleaseWaiters();
    control->Stop();
    EXPECT_GE(frames.count.load(), 10) << text;
    EXPECT_EQ(dropped, 1) << text;
    EXPECT_EQ(LinesWith(text, "ID11001100: .sv is Frame "), 1u) << text;
    source->SetDropFrameEvent(nullptr);
    control->Release();
    graph->Release();
    grabber->Release();
    sink->Release();
    source->NonDelegatingRelease();
  }
  g_tfLibrary.factory = nullptr;
  CoUninitialize();
}

// A card that captures 4:2:2 only as UYVY (type 16 lists no YUY2 layout):
// the pin offers UYVY and refuses YUY2 wherever a type is proposed, so no
// frame goes out under a label it does not carry. Setting a mode up clears
// the input's flip (card property 42) and leaves the output's (property 10,
// the renderer's) alone.
TEST(VideoSourceOnVirtualCard, OnlyOfferedLayoutsAndTheInputsFlip) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_tfLibrary.factory = &LoomsetFactory4;
  {
    tarn::VirtualCardBench bench;
    tarn::VirtualCardConfig config;
    config.card_type = 16;
    config.input_mode[0] = config.input_mode[1] = 1;
    tarn::VirtualCard card = bench.AddCard(config);
    auto installed = bench.Install();
    HRESULT hr = E_UNEXPECTED;
    auto* source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1,
                                      TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb"));
    source->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    VARIANT on{};
    on.vt = VT_UI4;
    on.ulVal = 1;
    ASSERT_EQ(source->SetCardProperty(VERTICAL_FLIP, &on), S_OK);
    ASSERT_EQ(source->SetCardProperty(CARD_PROPERTY_SETTINGS_APPLY, &on), S_OK);
    ASSERT_EQ(source->videoMode(), 1) << "the input's mode";
    ASSERT_EQ(source->SetVideoMode(0), S_OK);
    EXPECT_TRUE(card.HasProperty(CARD_PROPERTY_SETTINGS_APPLY, 0));
    EXPECT_EQ(card.Property(CARD_PROPERTY_SETTINGS_APPLY, 0), 0u) << "the input's flip";
    EXPECT_EQ(card.Property(VERTICAL_FLIP, 0), 1u) << "the output's flip";

    CVideoStream* pin = source->stream();
    CMediaType uyvy;
    bool offered = false;
    for (int i = 0; pin->GetMediaType(i, &uyvy) == S_OK; ++i) {
      EXPECT_NE(*uyvy.Subtype(), MEDIASUBTYPE_YUY2) << "type " << i;
      if (*uyvy.Subtype() == MEDIASUBTYPE_UYVY && *uyvy.FormatType() == FORMAT_VideoInfo) {
        offered = true;
        break;
      }
    }
    ASSERT_TRUE(offered);
    CMediaType yuy2(uyvy);
    yuy2.SetSubtype(&MEDIASUBTYPE_YUY2);
    EXPECT_NE(pin->CheckMediaType(&yuy2), S_OK);
    EXPECT_TRUE(FAILED(pin->SetMediaType(&yuy2)));
    EXPECT_EQ(pin->SetFormat(&yuy2), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(pin->CheckMediaType(&uyvy), S_OK);
    EXPECT_EQ(pin->SetFormat(&uyvy), S_OK);
    source->NonDelegatingRelease();
  }
  g_tfLibrary.factory = nullptr;
  CoUninitialize();
}

}  // namespace
