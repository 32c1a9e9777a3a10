// The video source on the real stack of both card families (core library,
// kernel layer, driver, simulated card), on the layer's virtual clock: a
// graph of source, sample grabber and null renderer captures the card's SDI
// A input; the frames delivered are the input's frames in order, byte for
// byte in every offered layout, timed from the source's card clock, with the
// tape timecode the card stored for each frame.
#include <amvideo.h>
#include <dvdmedia.h>
#include <edevdefs.h>
#include <gtest/gtest.h>
#include <qedit.h>
#include <tarn/debug_sink.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "LibraryState.h"
#include "Settings.h"
#include "VideoSource.h"
#include "stack_support.h"
#include "workbench/Bench.h"

namespace {

using namespace stack_test;

const CLSID kSourceC1ChA = TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb");

// One delivered sample.
struct Grabbed {
  REFERENCE_TIME start = 0, stop = 0;
  LONGLONG mediaStart = 0;
  std::vector<uint8_t> bytes;
};

class Grabber : public ISampleGrabberCB {
 public:
  explicit Grabber(size_t keepBytes) : m_keep(keepBytes) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? static_cast<ISampleGrabberCB*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    if (m_stall && m_stall(Count())) return S_OK;
    Grabbed g;
    sample->GetTime(&g.start, &g.stop);
    LONGLONG mediaStop = 0;
    sample->GetMediaTime(&g.mediaStart, &mediaStop);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const size_t n = std::min(m_keep, size_t(sample->GetActualDataLength()));
    g.bytes.assign(data, data + n);
    std::lock_guard<std::mutex> hold(m_lock);
    m_samples.push_back(std::move(g));
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
  std::vector<Grabbed> Samples() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_samples;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_samples.size();
  }
  // Called with the number of samples kept before each sample; a consumer
  // that stalls waits inside it (on the layer's clock). Set before Run.
  void SetStall(std::function<bool(size_t kept)> stall) { m_stall = std::move(stall); }

 private:
  std::function<bool(size_t)> m_stall;
  size_t m_keep;
  std::mutex m_lock;
  std::vector<Grabbed> m_samples;
};

// A capture graph: the video source of card 1 channel A into a sample
// grabber and a null renderer, on the source's card clock.
struct CaptureGraph {
  CTFVideoSource* source = nullptr;
  IGraphBuilder* graph = nullptr;
  IBaseFilter* grabberFilter = nullptr;
  IBaseFilter* sink = nullptr;
  IMediaControl* control = nullptr;
  Grabber callback;
  HRESULT created = E_FAIL;

  explicit CaptureGraph(size_t keepBytes) : callback(keepBytes) {
    source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &created, 1, 1, kSourceC1ChA);
    source->NonDelegatingAddRef();
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    grabberFilter = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    sink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
    graph->AddFilter(static_cast<IBaseFilter*>(source), reinterpret_cast<LPCWSTR>(u"source"));
    graph->AddFilter(grabberFilter, reinterpret_cast<LPCWSTR>(u"grabber"));
    graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
    ISampleGrabber* grabber = nullptr;
    grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
    grabber->SetCallback(&callback, 0);
    grabber->Release();
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  }
  IAMStreamConfig* Config() {
    IPin* out = PinOf(static_cast<IBaseFilter*>(source), PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    out->Release();
    return config;
  }
  HRESULT Connect() {
    HRESULT hr = graph_test::Connect(graph, static_cast<IBaseFilter*>(source), grabberFilter);
    if (hr != S_OK) return hr;
    hr = graph_test::Connect(graph, grabberFilter, sink);
    if (hr != S_OK) return hr;
    // The frames go down as they come (a grab, not a presentation): the
    // renderer keeps no sample back for its time.
    IMediaFilter* timing = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    hr = timing->SetSyncSource(nullptr);
    timing->Release();
    return hr;
  }
  // Runs until `count` samples came (bounded by the layer's time).
  void RunFor(size_t count, int layerMs = 20000) {
    control->Run();
    const int64_t until = tarn::clock::Now() + int64_t(layerMs) * 1'000'000;
    while (callback.Count() < count && tarn::clock::Now() < until) LayerSleep(20);
  }
  ~CaptureGraph() {
    if (control) {
      control->Stop();
      control->Release();
    }
    if (graph) graph->Release();
    if (grabberFilter) grabberFilter->Release();
    if (sink) sink->Release();
    if (source) source->NonDelegatingRelease();
  }
};

class StackCapture : public FiltersOnBench, public ::testing::WithParamInterface<const char*> {
 protected:
  StackCapture() : FiltersOnBench(GetParam()) {}
};

// The stream capabilities' type of `subtype` in format kind `formatType`
// (null when not offered).
AM_MEDIA_TYPE* OfferedType(IAMStreamConfig* config, const GUID& subtype, const GUID& formatType) {
  int count = 0, size = 0;
  if (config->GetNumberOfCapabilities(&count, &size) != S_OK) return nullptr;
  for (int i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    if (config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)) != S_OK) continue;
    if (type->subtype == subtype && type->formattype == formatType) return type;
    DeleteMediaType(type);
  }
  return nullptr;
}

int MemoryFormatOf(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_V210) return MEM_FMT_V210;
  if (subtype == MEDIASUBTYPE_YUY2) return MEM_FMT_LS8;
  if (subtype == MEDIASUBTYPE_UYVY) return MEM_FMT_2VUY;
  return MEM_FMT_ARGB_PC;
}

// One line of the input's test picture as the card writes it into its
// memory: "TFIN", the frame number, the line number and the input, then the
// frame number's low byte (bridge-chip family) or a byte ramp (newest
// family); the bridge-chip family's VBI lines are blank lines that start
// "TFVB" and their line number.
std::vector<uint8_t> TestPictureLine(bool newest, uint32_t bytes, bool vbi, uint32_t frame, uint32_t line,
                                     uint32_t input) {
  std::vector<uint8_t> out(bytes, 0);
  if (newest) {
    for (uint32_t k = 0; k < bytes; ++k) out[k] = uint8_t(k);
  } else if (!vbi) {
    std::fill(out.begin(), out.end(), uint8_t(frame));
  }
  const uint32_t head[4] = {vbi ? 0x42564654u : 0x4E494654u, vbi ? line : frame, line, input};
  std::memcpy(out.data(), head, std::min<size_t>(vbi ? 8 : 16, bytes));
  return out;
}

struct LayoutCase {
  const char* name;
  RECT rect;
  bool vbi;
};

// Every offered subtype in both format kinds, and a table of capture
// rectangles, capture the card's test picture byte for byte: the rectangle's
// left edge taken to whole pixel groups, rows padded with zeros past the
// captured line, the VBI lines before the picture.
TEST_P(StackCapture, EveryLayoutAndRectangleCapturesTheTestPictureByteForByte) {
  const bool newest = quill != nullptr;
  const LayoutCase rects[] = {
      {"whole frame", RECT{0, 0, 0, 0}, false},
      {"group-aligned left", RECT{96, 10, 496, 210}, false},
      {"unaligned left", RECT{100, 11, 500, 211}, false},
      {"left edge only", RECT{0, 300, 360, 576}, false},
      {"at the right edge", RECT{600, 0, 720, 100}, false},
      {"VBI on", RECT{0, 0, 0, 0}, true},
  };
  const GUID subtypes[] = {MEDIASUBTYPE_V210, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_UYVY, MEDIASUBTYPE_RGB32,
                           MEDIASUBTYPE_ARGB32};
  int captured = 0;
  for (const LayoutCase& c : rects) {
    for (const GUID& subtype : subtypes) {
      for (const GUID* kind : {&FORMAT_VideoInfo, &FORMAT_VideoInfo2}) {
        // Both format kinds of the whole frame; the rectangles in one, in
        // the layouts packed in pixel groups.
        if (*kind == FORMAT_VideoInfo2 && (c.rect.right != 0 || c.vbi)) continue;
        if (c.rect.right != 0 && tfGroupPixels(MemoryFormatOf(subtype)) == 1) continue;
        SCOPED_TRACE(std::string(c.name) + ", subtype " + std::to_string(subtype.Data1) +
                     (*kind == FORMAT_VideoInfo2 ? ", VIDEOINFOHEADER2" : ", VIDEOINFOHEADER"));
        CaptureGraph g(SIZE_MAX);
        ASSERT_EQ(g.created, S_OK);
        if (!newest) {
          // The bridge-chip card's input channel takes SDI A.
          VARIANT sdiA{};
          sdiA.vt = VT_UI4;
          sdiA.ulVal = 202;
          ASSERT_EQ(g.source->SetCardProperty(43, &sdiA), S_OK);
          ASSERT_EQ(g.source->SetVideoMode(0), S_OK);
        }
        ASSERT_EQ(g.source->SetGenerateRGB(TRUE), S_OK);
        BOOL vbiSupported = FALSE, vbiOn = FALSE;
        g.source->GetVBICapture(&vbiSupported, &vbiOn);
        if (c.vbi && !vbiSupported) continue;
        if (c.vbi) {
          ASSERT_EQ(g.source->SetVBICapture(TRUE), S_OK);
        }
        ASSERT_EQ(g.source->SetCaptureRect(&c.rect), S_OK);
        IAMStreamConfig* config = g.Config();
        AM_MEDIA_TYPE* type = OfferedType(config, subtype, *kind);
        if (!type) {
          config->Release();
          continue;
        }
        ASSERT_EQ(config->SetFormat(type), S_OK);
        const BITMAPINFOHEADER& bmi = *kind == FORMAT_VideoInfo
                                          ? reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader
                                          : reinterpret_cast<VIDEOINFOHEADER2*>(type->pbFormat)->bmiHeader;
        const int width = int(bmi.biWidth), rows = std::abs(int(bmi.biHeight));
        const uint32_t imageBytes = bmi.biSizeImage;
        DeleteMediaType(type);
        config->Release();
        // What the rectangle should give.
        const int format = MemoryFormatOf(subtype);
        const int group = tfGroupPixels(format);
        const bool whole = c.rect.right == 0;
        const int left = whole ? 0 : int(c.rect.left) / group * group;
        const int top = whole ? 0 : int(c.rect.top);
        const int vbiRows = c.vbi ? 32 : 0;
        EXPECT_EQ(width, whole ? 720 : int(c.rect.right) - left);
        EXPECT_EQ(rows, whole ? 576 + vbiRows : int(c.rect.bottom - c.rect.top));
        const uint32_t lineBytes = tfLineBytes(format, 720);
        const uint32_t rowBytes = tfLineBytes(format, width);
        ASSERT_EQ(imageBytes, rowBytes * uint32_t(rows));
        if (subtype == MEDIASUBTYPE_V210) {
          EXPECT_EQ(rowBytes % 128, 0u) << "V210 rows are whole blocks";
        }

        ASSERT_EQ(g.Connect(), S_OK);
        g.RunFor(3);
        g.control->Stop();
        const std::vector<Grabbed> samples = g.callback.Samples();
        ASSERT_GE(samples.size(), 3u);
        const uint32_t leftBytes = tfRunBytes(format, left);
        for (size_t i = 0; i < samples.size(); ++i) {
          SCOPED_TRACE("sample " + std::to_string(i));
          const std::vector<uint8_t>& bytes = samples[i].bytes;
          ASSERT_EQ(bytes.size(), size_t(imageBytes));
          // The frame and input the card wrote: from the first picture
          // row's head when the rectangle keeps it, else its filling.
          const uint8_t* first = bytes.data() + size_t(vbiRows) * rowBytes;
          uint32_t frame = first[0], input = 0;
          if (left == 0) {
            uint32_t head[4];
            std::memcpy(head, first, sizeof head);
            ASSERT_EQ(head[0], 0x4E494654u) << "a picture line's head";
            frame = head[1];
            input = head[3];
          }
          for (int r = 0; r < rows; ++r) {
            const bool vbiRow = r < vbiRows;
            const uint32_t line = vbiRow ? uint32_t(r) : uint32_t(top + r - vbiRows);
            const std::vector<uint8_t> source = TestPictureLine(newest, lineBytes, vbiRow, frame, line, input);
            std::vector<uint8_t> want(rowBytes, 0);
            for (uint32_t k = 0; k < rowBytes && leftBytes + k < lineBytes; ++k) want[k] = source[leftBytes + k];
            if (std::memcmp(bytes.data() + size_t(r) * rowBytes, want.data(), rowBytes) != 0) {
              const uint8_t* got = bytes.data() + size_t(r) * rowBytes;
              uint32_t k = 0;
              while (got[k] == want[k]) ++k;
              ADD_FAILURE() << "row " << r << " differs from the test picture's line " << line << " at byte " << k
                            << ": " << int(got[k]) << " for " << int(want[k]);
              break;
            }
          }
        }
        ++captured;
      }
    }
  }
  // Both format kinds of V210 and RGB at least, and the rectangles.
  EXPECT_GE(captured, 4 + 4);
  EXPECT_EQ(Clock().PaceLapses(), 0u) << "the capture's threads kept the card's time waiting";
}

// The input frame number the card wrote into a captured line (test frames
// start every line with "TFIN", the frame number, the line, the input).
bool TestFrameOfLine(const uint8_t* line, uint32_t* frame) {
  uint32_t head[4];
  std::memcpy(head, line, sizeof head);
  if (head[0] != 0x4E494654u) return false;
  *frame = head[1];
  return true;
}

// A bridge-chip card whose inputs carry no signal: its input raises no
// interrupts, so neither the card clock nor the capture may wait for one
// without end. The mode change (which sets the clock up anew), the
// connection, a run and a stop all return.
class QuietInput : public FiltersOnBench {
 protected:
  QuietInput() : FiltersOnBench("card bridge 0x210\n") {}
};

TEST_F(QuietInput, AGraphOnAnInputWithoutSignalConnectsRunsAndStops) {
  CaptureGraph g(64);
  ASSERT_EQ(g.created, S_OK);
  VARIANT sdiA{};
  sdiA.vt = VT_UI4;
  sdiA.ulVal = 202;
  ASSERT_EQ(g.source->SetCardProperty(43, &sdiA), S_OK);
  for (int mode : {0, 1, 0}) ASSERT_EQ(g.source->SetVideoMode(mode), S_OK) << "mode " << mode;
  ASSERT_EQ(g.Connect(), S_OK);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(g.control->Run(), S_OK);
    LayerSleep(120);
    ASSERT_EQ(g.control->Pause(), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    LayerSleep(120);
    ASSERT_EQ(g.control->Stop(), S_OK);
  }
}

// A bridge-chip card with a signal on SDI A, the source's channel on it.
class BridgeInput : public FiltersOnBench {
 protected:
  BridgeInput() : FiltersOnBench("card bridge 0x210 sdia=576i50\n") {}
  static void OnSdiA(CTFVideoSource* source) {
    VARIANT sdiA{};
    sdiA.vt = VT_UI4;
    sdiA.ulVal = 202;
    ASSERT_EQ(source->SetCardProperty(43, &sdiA), S_OK);
    ASSERT_EQ(source->SetVideoMode(0), S_OK);
  }
};

// The whole-frame V210 type the pin offers first.
AM_MEDIA_TYPE* FirstOfferedType(IAMStreamConfig* config) {
  AM_MEDIA_TYPE* type = nullptr;
  VIDEO_STREAM_CONFIG_CAPS caps{};
  if (config->GetStreamCaps(0, &type, reinterpret_cast<BYTE*>(&caps)) != S_OK) return nullptr;
  return type;
}

// Calls in the wrong state, bad arguments and null pointers are refused
// with their codes and change nothing: the graph then captures whole
// frames as before.
TEST_F(BridgeInput, MisuseIsRefusedWithItsCode) {
  CaptureGraph g(16);
  ASSERT_EQ(g.created, S_OK);
  OnSdiA(g.source);
  CTFVideoSource* s = g.source;
  IAMStreamConfig* config = g.Config();
  ASSERT_NE(config, nullptr);
  AM_MEDIA_TYPE* offered = FirstOfferedType(config);
  ASSERT_NE(offered, nullptr);
  // Types the pin does not deliver: another major type, a subtype it does not
  // offer, a size other than the frame's.
  AM_MEDIA_TYPE audio = *offered;
  audio.majortype = MEDIATYPE_Audio;
  AM_MEDIA_TYPE rgb24 = *offered;
  rgb24.subtype = MEDIASUBTYPE_RGB24;
  std::vector<BYTE> narrowFormat(offered->pbFormat, offered->pbFormat + offered->cbFormat);
  reinterpret_cast<VIDEOINFOHEADER*>(narrowFormat.data())->bmiHeader.biWidth = 700;
  AM_MEDIA_TYPE narrow = *offered;
  narrow.pbFormat = narrowFormat.data();
  AM_MEDIA_TYPE noFormat = *offered;
  noFormat.cbFormat = 0;
  noFormat.pbFormat = nullptr;
  const RECT inside{8, 8, 100, 100}, negativeLeft{-6, 0, 100, 100}, negativeTop{0, -2, 100, 100},
      tooWide{0, 0, 722, 100}, tooTall{0, 0, 100, 577}, reversed{100, 0, 50, 100}, flat{0, 10, 100, 10};
  VARIANT value{};
  value.vt = VT_UI4;
  LONGLONG frame = 0;
  DWORD tc = 0;
  long mode = 0;
  int size = 0;
  BOOL on = FALSE;
  RECT rect{};
  AM_MEDIA_TYPE* got = nullptr;
  VIDEO_STREAM_CONFIG_CAPS caps{};
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT want;
  };
  const Case stopped[] = {
      {"SetFormat of an audio type", [&] { return config->SetFormat(&audio); }, VFW_E_INVALIDMEDIATYPE},
      {"SetFormat of a subtype not offered", [&] { return config->SetFormat(&rgb24); }, VFW_E_INVALIDMEDIATYPE},
      {"SetFormat of another width", [&] { return config->SetFormat(&narrow); }, VFW_E_INVALIDMEDIATYPE},
      {"SetFormat without a format block", [&] { return config->SetFormat(&noFormat); }, VFW_E_INVALIDMEDIATYPE},
      {"SetCardProperty of the input channel", [&] { return s->SetCardProperty(45, &value); }, S_FALSE},
      {"SetCaptureRect with a negative left", [&] { return s->SetCaptureRect(&negativeLeft); }, E_INVALIDARG},
      {"SetCaptureRect with a negative top", [&] { return s->SetCaptureRect(&negativeTop); }, E_INVALIDARG},
      {"SetCaptureRect past the right edge", [&] { return s->SetCaptureRect(&tooWide); }, E_INVALIDARG},
      {"SetCaptureRect past the bottom", [&] { return s->SetCaptureRect(&tooTall); }, E_INVALIDARG},
      {"SetCaptureRect reversed", [&] { return s->SetCaptureRect(&reversed); }, E_INVALIDARG},
      {"SetCaptureRect without rows", [&] { return s->SetCaptureRect(&flat); }, E_INVALIDARG},
      {"GetVideoMode(null)", [&] { return s->GetVideoMode(nullptr); }, E_POINTER},
      {"GetCaptureRect(null)", [&] { return s->GetCaptureRect(nullptr, &on); }, E_POINTER},
      {"GetVBICapture(null)", [&] { return s->GetVBICapture(nullptr, &on); }, E_POINTER},
      {"GetGenerateRGB(null)", [&] { return s->GetGenerateRGB(&on, nullptr); }, E_POINTER},
      {"GetDurationLimit(null)", [&] { return s->GetDurationLimit(nullptr); }, E_POINTER},
      {"SetCardProperty(null)", [&] { return s->SetCardProperty(43, nullptr); }, E_POINTER},
      {"QueryCardProperty(null)", [&] { return s->QueryCardProperty(43, nullptr); }, E_POINTER},
      {"GetTimeCode(null)", [&] { return s->GetTimeCode(&frame, nullptr, 0, &tc, 0, &tc, 0); }, E_POINTER},
      {"get_Mode(null)", [&] { return s->get_Mode(nullptr); }, E_POINTER},
      {"GetTimecode(null)", [&] { return s->GetTimecode(nullptr); }, E_POINTER},
      {"GetFormat(null)", [&] { return config->GetFormat(nullptr); }, E_POINTER},
      {"GetNumberOfCapabilities(null)", [&] { return config->GetNumberOfCapabilities(nullptr, &size); }, E_POINTER},
      {"GetStreamCaps(null type)", [&] { return config->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&caps)); },
       E_POINTER},
      {"GetStreamCaps(null caps)", [&] { return config->GetStreamCaps(0, &got, nullptr); }, E_POINTER},
      {"no deck: put_Mode", [&] { return s->put_Mode(4296); }, S_FALSE},
      {"no deck: get_Mode", [&] { return s->get_Mode(&mode); }, S_FALSE},
      {"no deck: SetInOutPoints", [&] { return s->SetInOutPoints(0x10000000, 0x10000010, TRUE, TRUE); }, S_FALSE},
      {"the bridge-chip family has no deck", [&] { return s->OpenDeckControl(0); }, S_FALSE},
  };
  for (const Case& c : stopped) EXPECT_EQ(c.call(), c.want) << c.what;
  // Nothing stuck: the offered type is still the whole frame.
  ASSERT_EQ(config->GetFormat(&got), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(got->pbFormat)->bmiHeader.biWidth, 720);
  EXPECT_EQ(std::abs(reinterpret_cast<VIDEOINFOHEADER*>(got->pbFormat)->bmiHeader.biHeight), 576);
  DeleteMediaType(got);
  ASSERT_EQ(s->GetCaptureRect(&rect, &on), S_OK);
  EXPECT_TRUE(rect.left == 0 && rect.top == 0 && rect.right == 0 && rect.bottom == 0);

  // While the graph streams, the calls that change the capture's geometry.
  ASSERT_EQ(g.Connect(), S_OK);
  g.RunFor(2);
  const Case streaming[] = {
      {"SetVideoMode", [&] { return s->SetVideoMode(1); }, VFW_E_WRONG_STATE},
      {"SetCaptureRect", [&] { return s->SetCaptureRect(&inside); }, VFW_E_WRONG_STATE},
      {"SetFormat", [&] { return config->SetFormat(offered); }, VFW_E_WRONG_STATE},
      {"SetDurationLimit", [&] { return s->SetDurationLimit(10, nullptr); }, S_FALSE},
  };
  for (const Case& c : streaming) EXPECT_EQ(c.call(), c.want) << c.what << " while running";
  BOOL vbiSupported = FALSE;
  ASSERT_EQ(s->GetVBICapture(&vbiSupported, &on), S_OK);
  if (vbiSupported) {
    EXPECT_EQ(s->SetVBICapture(TRUE), VFW_E_WRONG_STATE);
  }
  ASSERT_EQ(g.control->Pause(), S_OK);
  for (const Case& c : streaming) EXPECT_EQ(c.call(), c.want) << c.what << " while paused";
  g.control->Stop();
  const std::vector<Grabbed> samples = g.callback.Samples();
  ASSERT_GE(samples.size(), 2u);
  int mode0 = -1;
  EXPECT_EQ(s->GetVideoMode(&mode0), S_OK);
  EXPECT_EQ(mode0, 0);
  DeleteMediaType(offered);
  config->Release();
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

size_t LinesWith(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A consumer that stalls for ten frames: the frames captured meanwhile are
// recycled undelivered, each reported once to the drop sink with its ".sr"
// line; the frames delivered afterwards go on in the card's order, with
// media times that leave no gap (no interrupt was missed: no ".sv").
TEST_F(BridgeInput, FramesRecycledForAStalledConsumerAreEachReportedOnce) {
  CaptureGraph g(16);
  ASSERT_EQ(g.created, S_OK);
  OnSdiA(g.source);
  CountingDropSink sink;
  ASSERT_EQ(g.source->SetDropFrameEvent(&sink), S_OK);
  std::atomic<bool> stalled{false};
  g.callback.SetStall([&stalled](size_t kept) {
    if (kept != 3 || stalled.exchange(true)) return false;
    Sleep(400);  // ten frames of the layer's time
    return false;
  });
  ASSERT_EQ(g.Connect(), S_OK);
  tarn::debug::Capture lines;
  g.RunFor(12);
  g.control->Stop();
  const std::vector<Grabbed> samples = g.callback.Samples();
  ASSERT_GE(samples.size(), 12u);
  uint32_t skipped = 0, previous = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    uint32_t frame = 0;
    ASSERT_TRUE(TestFrameOfLine(samples[i].bytes.data(), &frame));
    EXPECT_EQ(samples[i].mediaStart, samples[0].mediaStart + LONGLONG(i)) << "the numbering runs on";
    if (i > 0) {
      ASSERT_GT(frame, previous) << "in the card's order";
      skipped += frame - previous - 1;
    }
    previous = frame;
  }
  const std::string text = lines.Text();
  EXPECT_GE(skipped, 4u) << "the stall outlasted the capture's ring";
  EXPECT_EQ(uint32_t(sink.drops.load()), skipped) << text;
  EXPECT_EQ(LinesWith(text, ".sr frame"), size_t(skipped)) << text;
  EXPECT_EQ(LinesWith(text, ".sv"), 0u) << text;
  g.source->SetDropFrameEvent(nullptr);
}

// A limit of N frames delivers exactly N, then nothing and no end of stream
// while the graph runs on; the next run starts without one.
TEST_F(BridgeInput, ALimitOfNFramesDeliversN) {
  CaptureGraph g(16);
  ASSERT_EQ(g.created, S_OK);
  OnSdiA(g.source);
  ASSERT_EQ(g.source->SetDurationLimit(5, nullptr), S_OK);
  ULONGLONG limit = 0;
  ASSERT_EQ(g.source->GetDurationLimit(&limit), S_OK);
  EXPECT_EQ(limit, 5u);
  ASSERT_EQ(g.Connect(), S_OK);
  IMediaEvent* events = nullptr;
  g.graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  ASSERT_NE(events, nullptr);
  g.RunFor(6, 600);  // 15 frames' time
  EXPECT_EQ(g.callback.Count(), 5u);
  long code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    EXPECT_NE(code, EC_COMPLETE) << "no end of stream at the limit";
    events->FreeEventParams(code, p1, p2);
  }
  events->Release();
  g.control->Stop();
  ASSERT_EQ(g.source->GetDurationLimit(&limit), S_OK);
  EXPECT_EQ(limit, 0u) << "the limit is the one run's";
  g.RunFor(11, 2000);
  EXPECT_GE(g.callback.Count(), 11u);
}

// A stored capture rectangle (a per-user registry value) that does not fit
// the frame means the whole frame: the offered type and every delivered
// sample are the whole frame, and nothing is read outside the captured
// frame (ASan).
TEST_F(BridgeInput, AStoredRectangleThatDoesNotFitMeansTheWholeFrame) {
  const RECT stored[] = {{-16, 0, 100, 100}, {0, -4, 100, 100}, {0, 0, 800, 100},
                         {0, 0, 100, 600}, {200, 0, 100, 100}, {0, 0, 0x7FFFFFFF, 0x7FFFFFFF}};
  const uint32_t wholeBytes = tfLineBytes(MEM_FMT_V210, 720) * 576;
  for (const RECT& r : stored) {
    SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                 std::to_string(r.bottom));
    CaptureGraph g(SIZE_MAX);
    ASSERT_EQ(g.created, S_OK);
    {
      TFSettingsKey key;
      ASSERT_TRUE(key.open(g.source->settingsPath()));
      key.writeInt("CaptureRect left", int(r.left));
      key.writeInt("CaptureRect top", int(r.top));
      key.writeInt("CaptureRect right", int(r.right));
      key.writeInt("CaptureRect bottom", int(r.bottom));
    }
    ASSERT_EQ(g.source->LoadSettings(0), S_OK);
    OnSdiA(g.source);
    IAMStreamConfig* config = g.Config();
    AM_MEDIA_TYPE* type = OfferedType(config, MEDIASUBTYPE_V210, FORMAT_VideoInfo);
    ASSERT_NE(type, nullptr);
    const BITMAPINFOHEADER& bmi = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader;
    EXPECT_EQ(bmi.biWidth, 720);
    EXPECT_EQ(std::abs(bmi.biHeight), 576);
    EXPECT_EQ(bmi.biSizeImage, wholeBytes);
    EXPECT_EQ(config->SetFormat(type), S_OK);
    DeleteMediaType(type);
    config->Release();
    ASSERT_EQ(g.Connect(), S_OK);
    g.RunFor(2);
    g.control->Stop();
    const std::vector<Grabbed> samples = g.callback.Samples();
    ASSERT_GE(samples.size(), 2u);
    for (const Grabbed& sample : samples) {
      ASSERT_EQ(sample.bytes.size(), size_t(wholeBytes));
      uint32_t frame = 0;
      EXPECT_TRUE(TestFrameOfLine(sample.bytes.data(), &frame)) << "the frame's first line";
    }
  }
  TFSettingsKey key;
  ASSERT_TRUE(key.open(tfSettingsPath("Capture Video", 1, 'A')));
  for (const char* edge : {"CaptureRect left", "CaptureRect top", "CaptureRect right", "CaptureRect bottom"})
    key.writeInt(edge, 0);
}

// The newest family, its deck on port 0 playing a tape of known frames into
// SDI A: every frame names the next tape position, the times count frames
// from 1.2 s on the source's clock, and each frame's timecode is the one
// the card stored with it.
class QuillTape : public FiltersOnBench {
 protected:
  QuillTape()
      : FiltersOnBench("card quill 9 sdia=576i50 timecode.sdia=23:59:58:10 tcrate.sdia=25\n"
                       "vtr card0:0 rate=25 tape=00:59:00:00-01:10:00:00 start=01:00:00:00\n") {}
};

// Once kept off: a run gave two frames just past midnight the timecode
// 00:00:00:00 where the card stored 00:00:00:07 and 00:00:00:08. They were
// the first two frames after Run: the channel's HANC input, which fills the
// timecode store, starts with the capture, so the pin read them before any
// entry was stored and had only zero words to count from (a slow set-up had
// moved the card's timecode past midnight by then; the records read here
// are usually later frames'). The pin now waits for the store's first entry
// and counts from it; HostTapeCapture checks the first frames' records.
TEST_F(QuillTape, CapturedFramesFollowTheTapeWithTheirTimesAndTimecodes) {
  constexpr int kFrames = 40;
  const uint32_t line = tfLineBytes(MEM_FMT_V210, 720);
  CaptureGraph g(2 * line);
  ASSERT_EQ(g.created, S_OK);
  ASSERT_EQ(g.source->OpenDeckControl(0), S_OK);
  ASSERT_EQ(g.source->OpenDeckControl(0), S_FALSE) << "one deck at a time";
  // A fixed V210 format, then the graph.
  IAMStreamConfig* config = g.Config();
  int count = 0, size = 0;
  ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(size, 128);
  AM_MEDIA_TYPE* chosen = nullptr;
  for (int i = 0; i < count && !chosen; ++i) {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
    if (type->subtype == MEDIASUBTYPE_V210 && type->formattype == FORMAT_VideoInfo)
      chosen = type;
    else
      DeleteMediaType(type);
  }
  ASSERT_NE(chosen, nullptr);
  ASSERT_EQ(config->SetFormat(chosen), S_OK);
  DeleteMediaType(chosen);
  config->Release();
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.source->put_Mode(4296), S_OK);  // play
  LayerSleep(200);
  g.RunFor(kFrames);
  // The timecode records of the first frames, as an application reads them.
  std::vector<std::pair<LONGLONG, DWORD>> codes;
  for (;;) {
    LONGLONG frame = 0;
    DWORD tc = 0, tc2 = 0, tc4 = 0;
    if (g.source->GetTimeCode(&frame, &tc, 0, &tc2, 0, &tc4, 0) != S_OK) break;
    codes.push_back({frame, tc});
  }
  g.control->Stop();
  EXPECT_EQ(Clock().PaceLapses(), 0u) << "the capture's threads kept the card's time waiting";
  const std::vector<Grabbed> samples = g.callback.Samples();
  ASSERT_GE(samples.size(), size_t(kFrames));
  // Tape positions: each the next.
  uint32_t firstPosition = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(tarnhw::ReadBenchTapeFrame(samples[i].bytes.data(), samples[i].bytes.size(), &position, &timecode));
    if (i == 0) firstPosition = position;

    EXPECT_EQ(position, firstPosition + uint32_t(i)) << "skipped or repeated";
    // Times: frame n from 1.2 s at 25 frames a second.
    const LONGLONG n = samples[i].mediaStart;
    EXPECT_EQ(n, samples[0].mediaStart + LONGLONG(i));
    EXPECT_EQ(samples[i].start, n * 400000 + 1200000);
    EXPECT_EQ(samples[i].stop, (n + 1) * 400000 + 1200000);
  }
  // Timecodes: the one the card stored with the frame's input frame (the
  // second line's test frame number), across midnight.
  const std::vector<tarnhw::QuillInputFrame> inputs = quill->InputFrames();
  ASSERT_FALSE(codes.empty());
  size_t checked = 0;
  for (const Grabbed& s : samples) {
    uint32_t inputFrame = 0;
    ASSERT_TRUE(TestFrameOfLine(s.bytes.data() + line, &inputFrame));
    for (const auto& [frame, packed] : codes) {
      if (frame != s.mediaStart) continue;
      for (const tarnhw::QuillInputFrame& f : inputs) {
        if (f.input != 0 || uint32_t(f.frame) != inputFrame) continue;
        EXPECT_EQ(packed, tfPackedOfBcd(f.timecode)) << "frame " << frame;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// What a host program does with the library: registers it, finds an input
// by its name among the system device enumerator's video inputs and binds
// it.
class HostLibrary {
 public:
  HostLibrary() {
    m_module = LoadLibraryA("TarnfellFilters.dll");
    if (m_module) m_unregister = Entry("DllUnregisterServer");
    m_registered = m_module && Entry("DllRegisterServer") && Entry("DllRegisterServer")() == S_OK;
  }
  ~HostLibrary() {
    if (m_unregister) m_unregister();
    if (m_module) FreeLibrary(m_module);
  }
  bool registered() const { return m_registered; }
  // The video input of that friendly name, bound, or null.
  IBaseFilter* BindVideoInput(const std::u16string& wanted) {
    return graph_test::BindDevice(CLSID_VideoInputDeviceCategory, wanted);
  }

 private:
  using Call = HRESULT(STDAPICALLTYPE*)();
  Call Entry(const char* name) { return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(m_module, name))); }
  HMODULE m_module = nullptr;
  Call m_unregister = nullptr;
  bool m_registered = false;
};

template <class I>
I* Query(IUnknown* object, const IID& iid) {
  I* out = nullptr;
  object->QueryInterface(iid, reinterpret_cast<void**>(&out));
  return out;
}

// A newest-family card whose deck on port 0 plays a tape of known frames
// into SDI A, at 25 frames and at 29.97 drop frame; the card's RP188
// timecode is set a few frames before a midnight or a minute that drops
// labels just before the capture runs.
struct HostTapeBench {
  const char* name;
  const char* bench;
  int videoMode;
  uint32_t timecodeAtRun;  // BCD
  LONGLONG rateNumerator, rateDenominator;
};

class HostTapeCapture : public FiltersOnBench, public ::testing::WithParamInterface<HostTapeBench> {
 protected:
  HostTapeCapture() : FiltersOnBench(GetParam().bench) {}
};

// A host program's capture through the device enumerator: each frame's stamp
// names the next tape position, none skipped or repeated; its times are
// frameToReferenceTime(n) + 1,200,000 on the source's card clock; and
// GetTimeCode gives every delivered frame, the first ones after Run
// included, the timecode the card stored with it, across midnight and across
// a minute whose first labels drop.
TEST_P(HostTapeCapture, FramesFollowTheTapeWithTheirTimesAndStoredTimecodes) {
  const HostTapeBench& b = GetParam();
  constexpr size_t kFrames = 30;
  HostLibrary host;
  ASSERT_TRUE(host.registered());
  IBaseFilter* source = host.BindVideoInput(u"Tarnfell Video Input C1ChA");
  ASSERT_NE(source, nullptr);
  ITFVideoSourceControl* video = Query<ITFVideoSourceControl>(source, IID_ITFVideoSourceControl);
  ITFStreamControl* stream = Query<ITFStreamControl>(source, IID_ITFStreamControl);
  IAMExtTransport* transport = Query<IAMExtTransport>(source, IID_IAMExtTransport);
  ASSERT_TRUE(video && stream && transport);
  ASSERT_EQ(video->SetVideoMode(b.videoMode), S_OK);
  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  IBaseFilter* grabberFilter = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
  IBaseFilter* sink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
  ASSERT_EQ(graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"Tarnfell Video Input C1ChA")), S_OK);
  graph->AddFilter(grabberFilter, reinterpret_cast<LPCWSTR>(u"grabber"));
  graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
  // A fixed V210 format.
  const uint32_t line = tfLineBytes(MEM_FMT_V210, 720);
  {
    IPin* out = PinOf(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = Query<IAMStreamConfig>(out, IID_IAMStreamConfig);
    out->Release();
    ASSERT_NE(config, nullptr);
    AM_MEDIA_TYPE* type = OfferedType(config, MEDIASUBTYPE_V210, FORMAT_VideoInfo);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(config->SetFormat(type), S_OK);
    DeleteMediaType(type);
    config->Release();
  }
  Grabber callback(2 * line);
  ISampleGrabber* grabber = Query<ISampleGrabber>(grabberFilter, IID_ISampleGrabber);
  grabber->SetCallback(&callback, 0);
  grabber->Release();
  ASSERT_EQ(graph_test::Connect(graph, source, grabberFilter), S_OK);
  ASSERT_EQ(graph_test::Connect(graph, grabberFilter, sink), S_OK);
  IMediaFilter* timing = Query<IMediaFilter>(graph, IID_IMediaFilter);
  timing->SetSyncSource(nullptr);  // a grab: the renderer holds nothing back
  timing->Release();
  // The deck plays.
  ASSERT_EQ(stream->OpenDeckControl(0), S_OK);
  ASSERT_EQ(transport->put_Mode(ED_MODE_PLAY), S_OK);
  LayerSleep(200);  // its servo locks
  tarnhw::InputSignal signal = quill->Signal(0);
  signal.timecode = b.timecodeAtRun;
  quill->SetInputSignal(0, signal);
  // Run; the timecode records are read as they come (the list keeps 21).
  std::map<LONGLONG, DWORD> codes;
  auto readCodes = [&] {
    LONGLONG frame = 0;
    DWORD tc = 0, tc2 = 0, tc4 = 0;
    while (stream->GetTimeCode(&frame, &tc, 0, &tc2, 0, &tc4, 0) == S_OK) codes[frame] = tc;
  };
  IMediaControl* control = Query<IMediaControl>(graph, IID_IMediaControl);
  ASSERT_EQ(SUCCEEDED(control->Run()), true);
  const int64_t until = tarn::clock::Now() + 20'000'000'000;
  while (callback.Count() < kFrames && tarn::clock::Now() < until) {
    LayerSleep(20);
    readCodes();
  }
  control->Stop();
  readCodes();
  EXPECT_EQ(Clock().PaceLapses(), 0u) << "the capture's threads kept the card's time waiting";
  const std::vector<Grabbed> samples = callback.Samples();
  ASSERT_GE(samples.size(), kFrames);
  const std::vector<tarnhw::QuillInputFrame> inputs = quill->InputFrames();
  std::set<uint32_t> hoursAndMinutes;
  const double fps = double(b.rateNumerator) / double(b.rateDenominator);
  uint32_t firstPosition = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    const Grabbed& s = samples[i];
    // The tape position: the next one.
    uint32_t position = 0, tapeTimecode = 0;
    ASSERT_TRUE(tarnhw::ReadBenchTapeFrame(s.bytes.data(), s.bytes.size(), &position, &tapeTimecode));
    if (i == 0) firstPosition = position;
    EXPECT_EQ(position, firstPosition + uint32_t(i)) << "skipped or repeated";
    // The times: frame n from 120 ms on the card's clock.
    const LONGLONG n = s.mediaStart;
    EXPECT_EQ(n, samples[0].mediaStart + LONGLONG(i));
    EXPECT_EQ(s.start, frameToReferenceTime(b.rateNumerator, b.rateDenominator, fps, n) + 1200000);
    EXPECT_EQ(s.stop, frameToReferenceTime(b.rateNumerator, b.rateDenominator, fps, n + 1) + 1200000);
    // The timecode: the one the card stored with the frame's input frame
    // (the second line's test frame number).
    uint32_t inputFrame = 0;
    ASSERT_TRUE(TestFrameOfLine(s.bytes.data() + line, &inputFrame));
    const auto code = codes.find(n);
    ASSERT_NE(code, codes.end()) << "no timecode record for frame " << n;
    bool stored = false;
    for (const tarnhw::QuillInputFrame& f : inputs) {
      if (f.input != 0 || uint32_t(f.frame) != inputFrame) continue;
      stored = true;
      EXPECT_EQ(code->second, tfPackedOfBcd(f.timecode)) << std::hex << "frame " << n << ": the card stored "
                                                         << f.timecode;
    }
    EXPECT_TRUE(stored) << "input frame " << inputFrame;
    hoursAndMinutes.insert(code->second >> 16);
  }
  EXPECT_EQ(hoursAndMinutes.size(), 2u) << "the capture crossed midnight or the minute";
  control->Release();
  EXPECT_EQ(stream->CloseDeckControl(), S_OK);
  stream->Release();
  transport->Release();
  video->Release();
  graph->Release();
  grabberFilter->Release();
  sink->Release();
  source->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, HostTapeCapture,
    ::testing::Values(
        HostTapeBench{"midnight_25", "card quill 9 sdia=576i50 tcrate.sdia=25\n"
                      "vtr card0:0 rate=25 tape=00:59:00:00-01:10:00:00 start=01:00:00:00\n",
                      0, 0x23595915, 25, 1},
        HostTapeBench{"drop_minute_2997", "card quill 9 sdia=486i59.94 tcrate.sdia=30 tcdrop.sdia=1\n"
                      "vtr card0:0 rate=30 drop=1 tape=00:59:00;00-01:10:00;00 start=01:00:00;00\n",
                      1, 0x00005915, 30000, 1001}),
    [](const ::testing::TestParamInfo<HostTapeBench>& info) { return std::string(info.param.name); });

// A standard-definition input on a bridge-chip card, whose test picture
// fills each line with its frame number's low byte.
class DvRecord : public FiltersOnBench {
 protected:
  DvRecord() : FiltersOnBench("card bridge 0x210 sdia=576i50\n") {}
};

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A host's DV record graph: the source's RGB output through the colour space
// converter and the DV encoder into the AVI mux, with a duration limit. The
// file is DV at the input's size and rate holding exactly the limit's
// frames, consecutive frames of the card's input as ffmpeg decodes them; at
// the limit the source stops delivering but sends no end of stream, so the
// graph never completes.
TEST_F(DvRecord, TheSourceRecordsDvUpToItsLimitWithoutAnEndOfStream) {
  if (std::system("ffmpeg -version > /dev/null 2>&1 && ffprobe -version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  constexpr int kLimit = 20;
  const std::string path = Scratch("dv_record.avi");
  std::remove(path.c_str());
  HostLibrary host;
  ASSERT_TRUE(host.registered());
  IBaseFilter* source = host.BindVideoInput(u"Tarnfell Video Input C1ChA");
  ASSERT_NE(source, nullptr);
  ITFVideoSourceControl* video = Query<ITFVideoSourceControl>(source, IID_ITFVideoSourceControl);
  ITFPropertiesControl* properties = Query<ITFPropertiesControl>(source, IID_ITFPropertiesControl);
  ASSERT_TRUE(video && properties);
  VARIANT sdiA{};
  sdiA.vt = VT_UI4;
  sdiA.ulVal = 202;  // the input channel takes SDI A
  ASSERT_EQ(properties->SetCardProperty(43, &sdiA), S_OK);
  properties->Release();
  ASSERT_EQ(video->SetVideoMode(0), S_OK);
  ASSERT_EQ(video->SetGenerateRGB(TRUE), S_OK);
  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  ASSERT_EQ(graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"Tarnfell Video Input C1ChA")), S_OK);
  // The source's RGB type (this family's is ARGB32), fixed.
  {
    IPin* out = PinOf(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = Query<IAMStreamConfig>(out, IID_IAMStreamConfig);
    out->Release();
    ASSERT_NE(config, nullptr);
    AM_MEDIA_TYPE* type = OfferedType(config, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo);
    if (!type) type = OfferedType(config, MEDIASUBTYPE_ARGB32, FORMAT_VideoInfo);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(config->SetFormat(type), S_OK);
    DeleteMediaType(type);
    config->Release();
  }
  // A sample grabber taps the source's frames (their first line) on the way
  // to the converter.
  IBaseFilter* tap = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
  Grabber tapped(720 * 4);
  ISampleGrabber* grabber = Query<ISampleGrabber>(tap, IID_ISampleGrabber);
  grabber->SetCallback(&tapped, 0);
  grabber->Release();
  graph->AddFilter(tap, reinterpret_cast<LPCWSTR>(u"tap"));
  IBaseFilter* converter = Create<IBaseFilter>(CLSID_Colour, IID_IBaseFilter);
  IBaseFilter* encoder = Create<IBaseFilter>(CLSID_DVVideoEnc, IID_IBaseFilter);
  ASSERT_TRUE(converter && encoder);
  graph->AddFilter(converter, reinterpret_cast<LPCWSTR>(u"Colour Space Converter"));
  graph->AddFilter(encoder, reinterpret_cast<LPCWSTR>(u"DV Encoder"));
  IDVEnc* dv = Query<IDVEnc>(encoder, IID_IDVEnc);
  ASSERT_EQ(dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480,
                                      0, nullptr),
            S_OK);
  dv->Release();
  ASSERT_EQ(graph_test::Connect(graph, source, tap), S_OK);
  ASSERT_EQ(graph_test::Connect(graph, tap, converter), S_OK);
  ASSERT_EQ(graph_test::Connect(graph, converter, encoder), S_OK);
  ICaptureGraphBuilder2* builder = Create<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
  ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
  const std::u16string widePath(path.begin(), path.end());
  IBaseFilter* mux = nullptr;
  ASSERT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_Avi, reinterpret_cast<LPCOLESTR>(widePath.c_str()), &mux,
                                       nullptr),
            S_OK);
  builder->Release();
  ASSERT_EQ(graph_test::Connect(graph, encoder, mux), S_OK);
  ULONGLONG samples = 0;
  ASSERT_EQ(video->SetDurationLimit(kLimit, &samples), S_OK);
  EXPECT_EQ(samples, ULONGLONG(kLimit) * 1920);
  // Run for twice the limit's time: the graph never completes.
  IMediaControl* control = Query<IMediaControl>(graph, IID_IMediaControl);
  IMediaEvent* events = Query<IMediaEvent>(graph, IID_IMediaEvent);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  long code = 0;
  EXPECT_EQ(events->WaitForCompletion(2 * kLimit * 40 + 400, &code), E_ABORT) << "completed with " << code;
  std::vector<long> seen;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    seen.push_back(code);
    events->FreeEventParams(code, p1, p2);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), long(EC_COMPLETE)), 0) << "no end of stream at the limit";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), long(EC_ERRORABORT)), 0);
  control->Stop();
  control->Release();
  events->Release();
  mux->Release();
  encoder->Release();
  converter->Release();
  tap->Release();
  video->Release();
  graph->Release();
  source->Release();
  // DV at the input's size and rate, exactly the limit's frames.
  const std::string probe =
      Output("ffprobe -v error -count_frames -select_streams v -show_entries "
             "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" + path + "'");
  EXPECT_NE(probe.find("codec_name=dvvideo"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=720"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=576"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=25/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(kLimit)), std::string::npos) << probe;
  // Each decoded frame's picture is one grey, its input frame number's low
  // byte: consecutive frames.
  const std::string grey = Scratch("dv_record.grey");
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt gray '" + grey + "'").c_str()), 0);
  std::ifstream in(grey, std::ios::binary);
  const std::vector<uint8_t> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kFrameBytes = 720 * 576;
  ASSERT_EQ(pixels.size(), kFrameBytes * kLimit);
  std::vector<double> levels;
  for (int f = 0; f < kLimit; ++f) {
    double sum = 0;
    int count = 0;
    for (int y = 200; y < 400; ++y)
      for (int x = 200; x < 520; ++x, ++count) sum += pixels[size_t(f) * kFrameBytes + size_t(y) * 720 + size_t(x)];
    levels.push_back(sum / count);
  }
  // The source delivered the limit's frames, consecutive input frames (each
  // line starts with the frame's number and is filled with its low byte).
  const std::vector<Grabbed> frames = tapped.Samples();
  ASSERT_EQ(frames.size(), size_t(kLimit));
  std::vector<uint32_t> numbers;
  for (const Grabbed& g : frames) {
    uint32_t number = 0;
    ASSERT_TRUE(TestFrameOfLine(g.bytes.data(), &number));
    EXPECT_EQ(g.bytes[100], uint8_t(number));
    numbers.push_back(number);
  }
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[0] + i) << "skipped or repeated";
  // The file holds those frames in that order: each decoded grey is its
  // frame's byte, within the rounding of DV's studio range (which maps 256
  // levels onto 220 and back).
  for (int f = 0; f < kLimit; ++f) {
    const double moved = levels[size_t(f)] - levels[0];
    const double expected = double(uint8_t(numbers[size_t(f)] - numbers[0]));
    EXPECT_NEAR(std::fmod(moved - expected + 384.0, 256.0), 128.0, 1.5)
        << "frame " << f << ": grey " << levels[size_t(f)] << " from " << levels[0];
  }
}

// A newest-family card whose SDI A carries the card's own timecode from
// 01:00:00:00 at 25 frames, its deck on port 0.
class QuillInOut : public FiltersOnBench {
 protected:
  QuillInOut()
      : FiltersOnBench("card quill 9 sdia=576i50 timecode.sdia=01:00:00:00 tcrate.sdia=25\n"
                       "vtr card0:0 rate=25\n") {}
};

TFTapeTime TapeTimeOfPacked(uint32_t packed) {
  return TFTapeTime{int(packed >> 24), int((packed >> 16) & 0xFF), int((packed >> 8) & 0xFF), int(packed & 0xFF)};
}
int BcdOf(const TFTapeTime& t) {
  auto two = [](int v) { return (v / 10) << 4 | v % 10; };
  return two(t.hours) << 24 | two(t.minutes) << 16 | two(t.seconds) << 8 | two(t.frames);
}

// The in and out points against the frames' timecodes, in each arming: the
// frames in a window around the points are delivered exactly as the points
// say, with one EC_STREAM_CONTROL_STOPPED where the cut ends (its
// "__LATE!__" form with an in point of 0), none where the out frame is
// delivered with an in point set (the points stay armed then).
TEST_F(QuillInOut, FramesBetweenTheInAndOutPointsAreDeliveredAndTheCutIsReported) {
  struct Case {
    const char* what;
    bool inPoint;  // an in point 15 frames ahead (else 0)
    BOOL deliverOut;
    // Of the frames at offsets from the out point (from 5 before the in
    // point, or 10 before the out point without one, to 6 past the out
    // point): delivered?
    std::function<bool(int fromOut)> delivered;
    int events;
    bool late;
  };
  constexpr int kLength = 6;  // out point - in point
  const Case cases[] = {
      {"in and out, out frame withheld", true, FALSE, [](int o) { return (o >= -kLength && o < 0) || o > 0; }, 1,
       false},
      {"in and out, out frame delivered", true, TRUE, [](int o) { return o >= -kLength && o <= 0; }, 0, false},
      {"out only, out frame delivered", false, TRUE, [](int o) { return o != 1; }, 1, true},
      {"out only, out frame withheld", false, FALSE, [](int o) { return o != 0; }, 1, false},
  };
  // One capture; each case arms the points anew.
  CaptureGraph g(16);
  ASSERT_EQ(g.created, S_OK);
  ASSERT_EQ(g.source->OpenDeckControl(0), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  IMediaEvent* events = nullptr;
  g.graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  ASSERT_NE(events, nullptr);
  std::mutex codesLock;
  std::map<LONGLONG, uint32_t> codes;  // media time -> packed timecode
  auto drain = [&] {
    std::lock_guard<std::mutex> hold(codesLock);
    LONGLONG frame = 0;
    DWORD tc = 0, tc2 = 0, tc4 = 0;
    while (g.source->GetTimeCode(&frame, &tc, 0, &tc2, 0, &tc4, 0) == S_OK) codes[frame] = tc;
  };
  // The source keeps only the last 21 records, each queued before its frame
  // goes down: read as each frame arrives, none is lost however late the
  // host runs this test's own thread.
  g.callback.SetStall([&](size_t) {
    drain();
    return false;
  });
  const LONG_PTR filter = LONG_PTR(static_cast<IBaseFilter*>(g.source));
  g.RunFor(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drain();
    // The card's latest input frame: every frame still on its way is older
    // (a delivered frame's timecode may be older still, when the last case
    // withheld frames).
    uint32_t latest = 0;
    for (const tarnhw::QuillInputFrame& f : quill->InputFrames())
      if (f.input == 0) latest = f.timecode;
    ASSERT_NE(latest, 0u);
    const TFTapeTime now = TapeTimeOfPacked(tfPackedOfBcd(latest));
    const int lead = 15;
    const TFTapeTime in = c.inPoint ? tfStepTapeTime(now, lead, 25, false) : TFTapeTime{};
    const TFTapeTime out = tfStepTapeTime(now, lead + (c.inPoint ? kLength : 0), 25, false);
    tarn::debug::Capture lines;
    const size_t armedAt = g.callback.Count();
    ASSERT_EQ(g.source->SetInOutPoints(c.inPoint ? BcdOf(in) : 0, BcdOf(out), TRUE, c.deliverOut), S_OK);
    // Until 8 frames past the out point have gone by.
    const TFTapeTime end = tfStepTapeTime(out, 8, 25, false);
    const auto passed = [&] {
      for (const tarnhw::QuillInputFrame& f : quill->InputFrames())
        if (f.input == 0 && tfPackedOfBcd(f.timecode) >= tfPackTapeTime(end)) return true;
      return false;
    };
    for (int i = 0; i < 300 && !passed(); ++i) {
      drain();
      LayerSleep(20);
    }
    LayerSleep(200);  // the frames in flight
    // The frames delivered so far, then the records: each frame's record is
    // queued before the frame goes down, so every frame taken here has its
    // record read below, however late this thread runs (frames keep coming).
    const std::vector<Grabbed> samples = g.callback.Samples();
    drain();
    int stops = 0;
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      if (code == EC_STREAM_CONTROL_STOPPED) {
        ++stops;
        EXPECT_EQ(p1, filter);
      }
      events->FreeEventParams(code, p1, p2);
    }
    // Which frames of the window came.
    std::set<uint32_t> came;
    {
      std::lock_guard<std::mutex> hold(codesLock);
      for (size_t i = armedAt; i < samples.size(); ++i) {
        auto it = codes.find(samples[i].mediaStart);
        ASSERT_NE(it, codes.end()) << "a timecode record for every delivered frame";
        came.insert(it->second);
      }
    }
    const int first = c.inPoint ? -kLength - 5 : -10;
    for (int o = first; o <= 6; ++o) {
      const uint32_t t = tfPackTapeTime(tfStepTapeTime(out, o, 25, false));
      EXPECT_EQ(came.count(t) != 0, c.delivered(o)) << "the frame " << o << " from the out point";
    }
    const std::string text = lines.Text();
    EXPECT_EQ(stops, c.events) << text;
    EXPECT_EQ(LinesWith(text, "EC_STREAM_CONTROL_STOPPED"), size_t(c.events)) << text;
    EXPECT_EQ(LinesWith(text, "__LATE!__"), c.late ? 1u : 0u) << text;
    // Disarmed for the next case.
    ASSERT_EQ(g.source->SetInOutPoints(0, 0, FALSE, FALSE), S_OK);
  }
  g.control->Stop();
  events->Release();
}

// The deck on the newest-family card's port 0, at 25 frames and at 29.97
// drop frame; a second card of the family beside it.
struct DeckBench {
  const char* name;
  const char* bench;
  int videoMode;
  WORD frameRate;  // of GetTimecode
};

class DeckControl : public FiltersOnBench, public ::testing::WithParamInterface<DeckBench> {
 protected:
  DeckControl() : FiltersOnBench(GetParam().bench) {}
};

// Each transport mode reaches the simulated deck as its 9-pin command, once,
// and moves the tape as that mode does; get_Mode reads the mode back from
// the deck's status; a cue to the in point is sent once, a second asks
// S_FALSE; GetTimecode names the tape's rate; one deck at a time, and none
// for a filter of the second card.
TEST_P(DeckControl, ModesCueAndTimecodeReachTheDeck) {
  const DeckBench& b = GetParam();
  CaptureGraph g(16);
  ASSERT_EQ(g.created, S_OK);
  CTFVideoSource* s = g.source;
  ASSERT_EQ(s->SetVideoMode(b.videoMode), S_OK);
  tarnhw::VtrModel& deck = Booted()->Vtr(0);
  long mode = 0;
  EXPECT_EQ(s->put_Mode(4296), S_FALSE) << "no deck opened yet";
  ASSERT_EQ(s->OpenDeckControl(0), S_OK);
  EXPECT_EQ(s->OpenDeckControl(0), S_FALSE) << "one deck at a time";
  struct Case {
    const char* what;
    long mode;
    uint8_t cmd1, cmd2;      // what the deck receives
    tarnhw::VtrMode motion;  // the tape's motion then
    int direction;           // of the tape position over a while: +1 play speed, +2 faster, -2 back, 0 still
    long reads;              // get_Mode; 0: S_FALSE (no mode of its own)
  };
  const Case cases[] = {
      {"play", 4296, 0x20, 0x01, tarnhw::VtrMode::Play, 1, 4296},
      {"freeze", 4298, 0x21, 0x11, tarnhw::VtrMode::Jog, 0, 0},
      {"thaw", 4299, 0x20, 0x01, tarnhw::VtrMode::Play, 1, 4296},
      {"fast forward", 4300, 0x20, 0x10, tarnhw::VtrMode::FastForward, 2, 4300},
      {"rewind", 4301, 0x20, 0x20, tarnhw::VtrMode::Rewind, -2, 4301},
      {"stop", 4297, 0x20, 0x00, tarnhw::VtrMode::Stop, 0, 4297},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = deck.CountOf(c.cmd1, c.cmd2);
    ASSERT_EQ(s->put_Mode(c.mode), S_OK);
    EXPECT_EQ(deck.CountOf(c.cmd1, c.cmd2), before + 1);
    EXPECT_EQ(deck.Mode(), c.motion);
    LayerSleep(120);  // the deck settles (play locks its servo)
    // The tape's motion over 200 ms of the card's time (five or six frames),
    // read with the clock held at both ends: the clock does not wait for this
    // thread, so a reading after a sleep that a busy host ended late would
    // count the frames played meanwhile too.
    Clock().Hold();
    const int64_t since = tarn::clock::Now();
    const uint32_t from = deck.Position();
    Clock().HoldWhen([since] { return tarn::clock::Now() - since >= 200'000'000; });
    const bool held = Clock().WaitHeld(std::chrono::seconds(30));
    const int64_t moved = int64_t(deck.Position()) - int64_t(from);
    Clock().Release();
    ASSERT_TRUE(held) << "the card's time stood still";
    switch (c.direction) {
      case 0: EXPECT_EQ(moved, 0); break;
      case 1: EXPECT_NEAR(double(moved), b.videoMode == 1 ? 6.0 : 5.0, 1.0); break;
      case 2: EXPECT_GT(moved, 20); break;
      case -2: EXPECT_LT(moved, -20); break;
    }
    if (c.reads != 0) {
      EXPECT_EQ(s->get_Mode(&mode), S_OK);
      EXPECT_EQ(mode, c.reads);
    } else {
      EXPECT_EQ(s->get_Mode(&mode), S_FALSE);
    }
  }
  // The handle's poll goes on sensing the deck's status and time meanwhile;
  // every other message is counted (the deck counts both under one lock, so
  // a count read twice alike is whole).
  auto others = [&deck] {
    for (;;) {
      const uint32_t all = deck.MessagesReceived();
      const uint32_t senses = deck.CountOf(0x61, 0x20) + deck.CountOf(0x61, 0x0C);
      if (deck.MessagesReceived() == all) return all - senses;
    }
  };
  const uint32_t messages = others();
  EXPECT_EQ(s->put_Mode(4242), S_FALSE) << "not a transport mode";
  // The cue: to the in point once; again only after a new in point.
  long value = 0;
  EXPECT_EQ(s->SetEditProperty(0, 4776, 4777), S_FALSE) << "no in point yet";
  ASSERT_EQ(s->SetEditProperty(0, 4764, 0x01000210), S_OK);
  ASSERT_EQ(s->GetEditProperty(0, 4764, &value), S_OK);
  EXPECT_EQ(value, 0x01000210);
  const uint32_t cues = deck.CountOf(0x24, 0x31);
  EXPECT_EQ(s->SetEditProperty(0, 4776, 4777), S_OK);
  EXPECT_EQ(s->SetEditProperty(0, 4776, 4777), S_FALSE) << "the cue is sent once";
  EXPECT_EQ(deck.CountOf(0x24, 0x31), cues + 1);
  EXPECT_EQ(s->SetEditProperty(0, 1234, 0), E_NOTIMPL);
  EXPECT_EQ(others(), messages + 1) << "only the cue went out";
  // The timecode as a reader of it sees it: the tape's rate.
  TIMECODE_SAMPLE sample{};
  ASSERT_EQ(s->GetTimecode(&sample), S_OK);
  EXPECT_EQ(sample.timecode.wFrameRate, b.frameRate);
  EXPECT_EQ(s->CloseDeckControl(), S_OK);
  EXPECT_EQ(s->CloseDeckControl(), S_FALSE);
  EXPECT_EQ(s->put_Mode(4296), S_FALSE) << "closed";
  // A filter of the second card has no deck.
  HRESULT created = E_FAIL;
  auto* second = new CTFVideoSource(TEXT("Tarnfell Capture Video C2ChA"), nullptr, &created, 2, 1, kSourceC1ChA);
  second->NonDelegatingAddRef();
  ASSERT_EQ(created, S_OK);
  EXPECT_EQ(second->OpenDeckControl(0), S_FALSE);
  second->NonDelegatingRelease();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DeckControl,
    ::testing::Values(
        DeckBench{"pal", "card quill 9 sdia=576i50\ncard quill 9\n"
                  "vtr card0:0 rate=25 tape=00:59:00:00-01:10:00:00 start=01:00:00:00\n", 0, 4504},
        DeckBench{"ntsc_drop", "card quill 9 sdia=486i59.94\ncard quill 9\n"
                  "vtr card0:0 rate=30 drop=1 tape=00:59:00:00-01:10:00:00 start=01:00:00:00\n", 1, 4503}),
    [](const ::testing::TestParamInfo<DeckBench>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(BothFamilies, StackCapture,
                         ::testing::Values("card bridge 0x210 sdia=576i50\n", "card quill 9 sdia=576i50\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[5] == 'b' ? "bridge" : "quill");
                         });

}  // namespace
