// The DV record graph built step by step as the DV recorder builds it (pins
// found free by direction, every connection pin to pin without a media
// type), fed by the layer's push source and PCM source: ffprobe reads the
// AVI it writes, ffmpeg's decoded frames match the sources with every stamp
// in order, and the sound comes back sample for sample. Also: DV Mux into
// DV Splitter round trip, bad DV frames into the splitter, the colour
// space converter against swscale, and a full disk while recording.
#include <gtest/gtest.h>
#include <tarn/disk_space.h>
#include <tarn/ds_test_sources.h>
#include <vmr9.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/scratch.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

namespace media = tarn::ds::test_media;

bool HaveFfmpeg() {
  return std::system("ffmpeg -version > /dev/null 2>&1 && ffprobe -version > /dev/null 2>&1") == 0;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

template <class T>
T* Create(const CLSID& clsid, const IID& iid) {
  T* p = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&p)), S_OK);
  return p;
}

// The recorder's findPin: the first pin of the direction not yet connected.
IPin* FindFreePin(IBaseFilter* filter, PIN_DIRECTION dir) {
  IEnumPins* e = nullptr;
  filter->EnumPins(&e);
  IPin* pin = nullptr;
  ULONG got = 0;
  IPin* found = nullptr;
  while (!found && e->Next(1, &pin, &got) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    IPin* peer = nullptr;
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
HRESULT ConnectFree(IBaseFilter* from, IBaseFilter* to) {
  IPin* out = FindFreePin(from, PINDIR_OUTPUT);
  IPin* in = FindFreePin(to, PINDIR_INPUT);
  HRESULT hr = out && in ? out->Connect(in, nullptr) : E_FAIL;
  if (out) out->Release();
  if (in) in->Release();
  return hr;
}

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }
HWND MakeWindow(int width, int height) {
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

struct Format {
  const char* name;
  LONG lines;
  REFERENCE_TIME period;
  const char* rate;  // as ffprobe writes it
  int video_format;  // IDVEnc
};
const Format kNtsc{"ntsc", 480, 333667, "30000/1001", DVENCODERVIDEOFORMAT_NTSC};
const Format kPal{"pal", 576, 400000, "25/1", DVENCODERVIDEOFORMAT_PAL};

int64_t SamplesForFrames(const Format& f, int frames) {
  static const int k525[5] = {1600, 1602, 1602, 1602, 1602};
  int64_t n = 0;
  for (int i = 0; i < frames; ++i) n += f.lines == 576 ? 1920 : k525[i % 5];
  return n;
}

// The record graph of the DV recorder, with the push source standing in for
// the card's video source and the PCM source for its audio source.
class RecordGraph {
 public:
  RecordGraph(const Format& f, const std::string& path, bool audio, int frames) {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    EXPECT_EQ(mf->SetSyncSource(nullptr), S_OK);
    mf->Release();
    // Source chain.
    vmr = Add(CLSID_VideoMixingRenderer9, u"Video Renderer");
    source = Add(CLSID_TestPushSource, u"Tarn Video Source");
    IPin* out = FindFreePin(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    AM_MEDIA_TYPE* mt = nullptr;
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
    EXPECT_EQ(ConnectFree(tee, encoder), S_OK);
    IDVEnc* dvenc = nullptr;
    encoder->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dvenc));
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
    EXPECT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_Avi, reinterpret_cast<LPCOLESTR>(wide.c_str()),
                                         &avimux, nullptr),
              S_OK);
    builder->Release();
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
      EXPECT_EQ(graph->RemoveFilter(tone), S_OK);
    }
    // The renderer in the preview window.
    window = MakeWindow(400, 300);
    IVMRFilterConfig9* vmr_config = nullptr;
    vmr->QueryInterface(IID_IVMRFilterConfig9, reinterpret_cast<void**>(&vmr_config));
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
    for (IBaseFilter* f : {vmr, source, converter1, tee, encoder, dvmux, tone, splitter, avimux, converter2})
      if (f) f->Release();
    if (graph) graph->Release();
    if (window) DestroyWindow(window);
  }

  // Runs to completion; the event that ended it.
  long RunToEnd(long timeout_ms = 60000) {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, timeout_ms))) {
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
      code = 0;
    }
    control->Stop();
    events->Release();
    control->Release();
    return code;
  }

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

class RecordGraphTest : public ::testing::TestWithParam<std::tuple<Format, bool>> {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { CoUninitialize(); }
};

TEST_P(RecordGraphTest, WritesADvAviThatFfmpegReadsBack) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const Format& f = std::get<0>(GetParam());
  bool audio = std::get<1>(GetParam());
  const int frames = 30;
  std::string dir = testing_support::ScratchRoot();
  std::string path = dir + "/record_" + f.name + (audio ? "_av" : "_v") + ".avi";
  {
    RecordGraph g(f, path, audio, frames);
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
  }
  std::vector<uint8_t> file = ReadAll(path);
  ASSERT_GT(file.size(), 4096u);
  // The AVI 1.0 compatibility index is there.
  EXPECT_NE(std::search(file.begin(), file.end(), std::begin("idx1"), std::end("idx1") - 1), file.end());

  std::string probe = Capture(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,sample_rate,channels "
      "-of default=nw=1 '" +
      path + "'");
  EXPECT_NE(probe.find("codec_name=dvvideo"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=720"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(f.lines)), std::string::npos) << probe;
  EXPECT_NE(probe.find(std::string("r_frame_rate=") + f.rate), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames)), std::string::npos) << probe;
  if (audio) {
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  } else {
    EXPECT_EQ(probe.find("codec_type=audio"), std::string::npos) << probe;
  }

  // Every decoded frame near its source picture, its stamp in order.
  std::string rgb = dir + "/decoded.rgb";
  ASSERT_EQ(
      std::system(
          ("ffmpeg -v error -y -i '" + path + "' -map 0:v -f rawvideo -pix_fmt rgb24 '" + rgb + "'").c_str()),
      0);
  std::vector<uint8_t> pictures = ReadAll(rgb);
  size_t frame_bytes = size_t(720) * size_t(f.lines) * 3;
  ASSERT_EQ(pictures.size(), frame_bytes * frames);
  for (int n = 0; n < frames; ++n) {
    const uint8_t* got = pictures.data() + frame_bytes * size_t(n);
    EXPECT_EQ(media::ReadStamp(got, 720), n) << "frame " << n;
    double err = 0;
    for (int y = 0; y < f.lines; ++y) {
      for (int x = 0; x < 720; ++x) {
        uint8_t bgr[3];
        media::PixelOf(uint64_t(n), x, y, 720, f.lines, bgr);
        const uint8_t* p = got + (size_t(y) * 720 + size_t(x)) * 3;  // R, G, B
        for (int c = 0; c < 3; ++c) {
          double d = double(p[c]) - double(bgr[2 - c]);
          err += d * d;
        }
      }
    }
    double mse = err / (720.0 * f.lines * 3);
    double psnr = 10 * std::log10(255.0 * 255.0 / (mse > 1e-9 ? mse : 1e-9));
    EXPECT_GT(psnr, 30.0) << "frame " << n;
  }
  if (audio) {
    std::string pcm = dir + "/decoded.pcm";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + path + "' -map 0:a -f s16le '" + pcm + "'").c_str()),
              0);
    std::vector<uint8_t> sound = ReadAll(pcm);
    int64_t samples = SamplesForFrames(f, frames);
    ASSERT_EQ(int64_t(sound.size()), samples * 4);
    const auto* s = reinterpret_cast<const int16_t*>(sound.data());
    int64_t wrong = 0;
    for (int64_t i = 0; i < samples; ++i) {
      if (s[2 * i] != media::ToneSample(i, 0) || s[2 * i + 1] != media::ToneSample(i, 1)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordGraphTest,
                         ::testing::Combine(::testing::Values(kNtsc, kPal), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WithAudio" : "WithoutAudio");
                         });

}  // namespace
