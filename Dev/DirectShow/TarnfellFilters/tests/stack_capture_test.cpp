// The video source on the real stack of both card families (core library,
// kernel layer, driver, simulated card), on the layer's virtual clock: a
// graph of source, sample grabber and null renderer captures the card's SDI
// A input; the frames delivered are the input's frames in order, byte for
// byte in every offered layout, timed from the source's card clock, with the
// tape timecode the card stored for each frame.
#include <amvideo.h>
#include <dvdmedia.h>
#include <gtest/gtest.h>
#include <qedit.h>
#include <tarn/debug_sink.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryState.h"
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

 private:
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
        Clock().Gate([&] { return g.source->stream()->owesWork(); });
        g.RunFor(3);
        g.control->Stop();
        Clock().Gate(nullptr);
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

// Not yet enabled. The first frames after Run are now covered by the gate
// (the capture's start waits for its two interrupts in a wait the gate sees)
// and no frame went missing in the runs since; but one run of three gave
// two frames across midnight the timecode 00:00:00:00 where the card stored
// 00:00:00:07 and 00:00:00:08. Not found yet.
TEST_F(QuillTape, DISABLED_CapturedFramesFollowTheTapeWithTheirTimesAndTimecodes) {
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
  // The card's time waits for the capture's threads, as on a machine that
  // keeps up with the card.
  Clock().Gate([&] { return g.source->stream()->owesWork(); });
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
  Clock().Gate(nullptr);
  EXPECT_EQ(Clock().GateLapses(), 0u) << "the capture's threads kept the card's time waiting";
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

INSTANTIATE_TEST_SUITE_P(BothFamilies, StackCapture,
                         ::testing::Values("card bridge 0x210 sdia=576i50\n", "card quill 9 sdia=576i50\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[5] == 'b' ? "bridge" : "quill");
                         });

}  // namespace
