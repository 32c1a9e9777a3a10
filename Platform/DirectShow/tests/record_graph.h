// The DV record graph as the DV recorder builds it, and the helpers its
// tests share: pins found free by direction, filters made by class.
#pragma once

#include <gtest/gtest.h>
#include <tarn/ds_test_sources.h>
#include <vmr9.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace dsrecord {

namespace media = tarn::ds::test_media;

// Builds a DirectShow graph for tests and runs it. RGB32 frames pass through a colour converter
// into a smart tee. One branch goes through the DV encoder, joins the tone at the DV mux, is split
// again and ends in the AVI mux and its file; the other goes through a second converter to the
// preview renderer. The constructor does all the wiring, so a test only calls RunToEnd or
// RunThenStop, then lets the object go before it reads the file with the ffmpeg helpers.
inline bool HaveFfmpeg() {
  return std::system("ffmpeg -version > /dev/null 2>&1 && ffprobe -version > /dev/null 2>&1") == 0;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size.
inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Collects standard output only and drops the exit status; a command that cannot be started gives
// an empty string.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}
// Widens char by char without decoding, so the path has to be ASCII.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// T has to be the interface that iid names, since the cast hides a mismatch. A failure is recorded
// by EXPECT_EQ but does not stop the caller, and the reference returned is the caller's to
// release.
template <class T>
T* Create(const CLSID& clsid, const IID& iid) {
  T* p = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&p)), S_OK);
  return p;
}

// The recorder's findPin: the first pin of the direction not yet connected.
inline IPin* FindFreePin(IBaseFilter* filter, PIN_DIRECTION dir) {
  IEnumPins* e = nullptr;
  filter->EnumPins(&e);
  IPin* pin = nullptr;
  ULONG got = 0;
  IPin* found = nullptr;
  while (!found && e->Next(1, &pin, &got) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    IPin* peer = nullptr;
    // ConnectedTo is asked only of pins in the wanted direction; any result but S_OK means the pin
    // is free. The match leaves through continue, which skips the Release below, so the caller
    // gets that reference. With no free pin the result is null.
    if (d == dir && pin->ConnectedTo(&peer) != S_OK) {
      found = pin;
      continue;
    }
    if (peer) peer->Release();
    pin->Release();
  }
  e->Release();
  return found;
}
inline HRESULT ConnectFree(IBaseFilter* from, IBaseFilter* to) {
  IPin* out = FindFreePin(from, PINDIR_OUTPUT);
  IPin* in = FindFreePin(to, PINDIR_INPUT);
  // The null media type leaves the choice to the two pins. Both references can go afterwards,
  // because connected pins hold each other.
  HRESULT hr = out && in ? out->Connect(in, nullptr) : E_FAIL;
  if (out) out->Release();
  if (in) in->Release();
  return hr;
}

inline LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }
inline HWND MakeWindow(int width, int height) {
  // The static initializer registers the class once per process, even when two threads build
  // graphs at once; a second registration under the same name would fail.
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = reinterpret_cast<LPCWSTR>(u"DsPreview");
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, reinterpret_cast<LPCWSTR>(u"DsPreview"), reinterpret_cast<LPCWSTR>(u"Preview"),
                         WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr, nullptr,
                         nullptr);
}

// The period is in units of 100 ns: 333667 is 1001/30000 s and 400000 is 1/25 s. The line count
// also tells the two standards apart in SamplesForFrames.
struct Format {
  const char* name;
  LONG lines;
  REFERENCE_TIME period;
  const char* rate;  // as ffprobe writes it
  int video_format;  // IDVEnc
};
inline const Format kNtsc{"ntsc", 480, 333667, "30000/1001", DVENCODERVIDEOFORMAT_NTSC};
inline const Format kPal{"pal", 576, 400000, "25/1", DVENCODERVIDEOFORMAT_PAL};

inline int64_t SamplesForFrames(const Format& f, int frames) {
  // At 48 kHz a 30000/1001 frame lasts 1601.6 samples, so five frames share 8008: 1600 + 4 * 1602.
  // Thirty NTSC frames give 48048 samples, thirty PAL frames 57600.
  static const int k525[5] = {1600, 1602, 1602, 1602, 1602};
  int64_t n = 0;
  for (int i = 0; i < frames; ++i) n += f.lines == 576 ? 1920 : k525[i % 5];
  return n;
}

// The record graph of the DV recorder, with the push source standing in for
// the card's video source and the PCM source for its audio source.
class RecordGraph {
 public:
  // The order of the connections matters, because ConnectFree takes whichever pin is still free at
  // that moment. Failed expectations do not end the constructor.
  RecordGraph(const Format& f, const std::string& path, bool audio, int frames) {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    // Without a reference clock nothing waits for sample times, so the graph runs as fast as its
    // filters can.
    EXPECT_EQ(mf->SetSyncSource(nullptr), S_OK);
    mf->Release();
    // Source chain.
    vmr = Add(CLSID_VideoMixingRenderer9, u"Video Renderer");
    source = Add(CLSID_TestPushSource, u"Tarn Video Source");
    IPin* out = FindFreePin(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    AM_MEDIA_TYPE* mt = nullptr;
    // GetFormat hands over an allocated media type, which is edited, set and then freed here. This
    // comes before the source is connected, so that the connection is made with this size and
    // rate.
    config->GetFormat(&mt);
    mt->subtype = MEDIASUBTYPE_RGB32;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = 720;
    vih->bmiHeader.biHeight = f.lines;
    vih->AvgTimePerFrame = f.period;
    EXPECT_EQ(config->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    config->Release();
    ITestSourceLimit* limit = nullptr;
    out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
    limit->SetFrameLimit(frames);
    limit->Release();
    out->Release();
    converter1 = Add(CLSID_Colour, u"RGB 32 to 24 Converter #1");
    EXPECT_EQ(ConnectFree(source, converter1), S_OK);
    // Record graph.
    tee = Add(CLSID_SmartTee, u"Smart Tee");
    EXPECT_EQ(ConnectFree(converter1, tee), S_OK);
    encoder = Add(CLSID_DVVideoEnc, u"DV Encoder");
    // The encoder takes the tee's first free output; converter2 later gets the next one.
    EXPECT_EQ(ConnectFree(tee, encoder), S_OK);
    IDVEnc* dvenc = nullptr;
    encoder->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dvenc));
    // The resolution constant stands for the full frame in both standards; video_format decides
    // between 480 and 576 lines.
    EXPECT_EQ(dvenc->put_IFormatResolution(f.video_format, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480,
                                           0, nullptr),
              S_OK);
    dvenc->Release();
    IAMVideoCompression* compression = nullptr;
    encoder->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&compression));
    EXPECT_EQ(compression->put_Quality(1.0), S_OK);
    compression->Release();
    dvmux = Add(CLSID_DVMux, u"DV Mux");
    EXPECT_EQ(ConnectFree(encoder, dvmux), S_OK);
    tone = Add(CLSID_TestToneSource, u"Tarn Audio Source");
    EXPECT_EQ(ConnectFree(tone, dvmux), S_OK);
    IPin* tone_out = FindFreePin(tone, PINDIR_OUTPUT);
    // The tone's output was connected just above, so the search for a free pin finds none and the
    // first pin is taken from the enumerator instead.
    if (!tone_out) {
      IEnumPins* e = nullptr;
      tone->EnumPins(&e);
      ULONG got = 0;
      e->Next(1, &tone_out, &got);
      e->Release();
    }
    tone_out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
    limit->SetFrameLimit(SamplesForFrames(f, frames));
    limit->Release();
    tone_out->Release();
    splitter = Add(CLSID_DVSplitter, u"DV Splitter");
    EXPECT_EQ(ConnectFree(dvmux, splitter), S_OK);
    ICaptureGraphBuilder2* builder =
        Create<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
    EXPECT_EQ(builder->SetFiltergraph(graph), S_OK);
    std::u16string wide = Wide(path);
    // This call adds the AVI mux and a file writer to the graph and connects them. It returns a
    // reference to the mux, which the destructor releases.
    EXPECT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_Avi, reinterpret_cast<LPCOLESTR>(wide.c_str()),
                                         &avimux, nullptr),
              S_OK);
    builder->Release();
    // Two calls for the splitter's two outputs, picture and sound. The AVI mux offers a fresh
    // input once its last one is connected, which the second call relies on.
    EXPECT_EQ(ConnectFree(splitter, avimux), S_OK);
    EXPECT_EQ(ConnectFree(splitter, avimux), S_OK);
    IConfigAviMux* avi_config = nullptr;
    avimux->QueryInterface(IID_IConfigAviMux, reinterpret_cast<void**>(&avi_config));
    EXPECT_EQ(avi_config->SetOutputCompatibilityIndex(TRUE), S_OK);
    avi_config->Release();
    IConfigInterleaving* interleave = nullptr;
    avimux->QueryInterface(IID_IConfigInterleaving, reinterpret_cast<void**>(&interleave));
    EXPECT_EQ(interleave->put_Mode(INTERLEAVE_NONE), S_OK);
    interleave->Release();
    converter2 = Add(CLSID_Colour, u"RGB 32 to 24 Converter #2");
    EXPECT_EQ(ConnectFree(tee, converter2), S_OK);
    if (!audio) {
      // Removing the filter breaks its connection to the DV mux. The reference in tone stays valid
      // for the destructor.
      EXPECT_EQ(graph->RemoveFilter(tone), S_OK);
    }
    // The renderer in the preview window.
    window = MakeWindow(400, 300);
    IVMRFilterConfig9* vmr_config = nullptr;
    vmr->QueryInterface(IID_IVMRFilterConfig9, reinterpret_cast<void**>(&vmr_config));
    // Windowless mode has to be set before the renderer's input is connected, and the windowless
    // control interface depends on it. That is why the preview branch is connected last.
    EXPECT_EQ(vmr_config->SetRenderingMode(VMR9Mode_Windowless), S_OK);
    EXPECT_EQ(vmr_config->SetNumberOfStreams(1), S_OK);
    EXPECT_EQ(vmr_config->SetRenderingPrefs(1), S_OK);
    vmr_config->Release();
    IVMRWindowlessControl9* control = nullptr;
    EXPECT_EQ(vmr->QueryInterface(IID_IVMRWindowlessControl9, reinterpret_cast<void**>(&control)), S_OK);
    EXPECT_EQ(control->SetVideoClippingWindow(window), S_OK);
    EXPECT_EQ(control->SetBorderColor(0), S_OK);
    control->Release();
    EXPECT_EQ(ConnectFree(converter2, vmr), S_OK);
  }
  ~RecordGraph() {
    // Each filter pointer holds one reference of its own besides the graph's. The window goes
    // last, since the renderer draws into it until the graph is gone.
    for (IBaseFilter* f : {vmr, source, converter1, tee, encoder, dvmux, tone, splitter, avimux, converter2})
      if (f) f->Release();
    if (graph) graph->Release();
    if (window) DestroyWindow(window);
  }

  // Runs to completion; the event that ended it.
  long RunToEnd(long timeout_ms = 60000, LONG_PTR* param = nullptr) {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // The timeout applies to each wait, not to the whole run, so a graph that keeps sending other
    // events can run longer than timeout_ms.
    while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, timeout_ms))) {
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
        if (param) *param = p1;
        break;
      }
      // Clears an event that does not end the run, so a wait that then times out returns 0 and not
      // a stale code.
      code = 0;
    }
    control->Stop();
    events->Release();
    control->Release();
    return code;
  }

  // Runs until `enough` says so (asked every 10 ms, for at most 20 s) and
  // stops the graph, as the recorder ends a capture.
  void RunThenStop(const std::function<bool()>& enough) {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    // Running out of tries is not reported as a failure; the caller has to check the result
    // itself.
    for (int i = 0; i < 2000 && !enough(); ++i) Sleep(10);
    EXPECT_EQ(control->Stop(), S_OK);
    control->Release();
  }

  // Leaves two references, the graph's and the one returned, which the destructor releases.
  IBaseFilter* Add(const CLSID& clsid, const char16_t* name) {
    IBaseFilter* f = Create<IBaseFilter>(clsid, IID_IBaseFilter);
    EXPECT_EQ(graph->AddFilter(f, reinterpret_cast<LPCWSTR>(name)), S_OK);
    return f;
  }

  IGraphBuilder* graph = nullptr;
  IBaseFilter *vmr = nullptr, *source = nullptr, *converter1 = nullptr, *tee = nullptr, *encoder = nullptr,
              *dvmux = nullptr, *tone = nullptr, *splitter = nullptr, *avimux = nullptr,
              *converter2 = nullptr;
  HWND window = nullptr;
};

}  // namespace dsrecord
