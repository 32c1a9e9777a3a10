// A capture and a play-out on one card of the newest family at once, on the
// real stack in virtual time: the video source captures SDI A while the
// video renderer plays an AVI out of channel A. Both number their card
// buffers from 0, and the driver keeps each channel's frame store apart, so
// neither touches the other's frames: every captured frame is the input's
// test picture line for line, and every played frame goes on air once, in
// order, with no input line among them.
#include <amvideo.h>
#include <gtest/gtest.h>
#include <qedit.h>
#include <tarn/debug_sink.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryState.h"
#include "VideoRenderer.h"
#include "VideoSource.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

constexpr uint32_t kLineBytes = 1920;  // V210, 720 pixels
constexpr int kLines = 576;
constexpr uint32_t kInputHead = 0x4E494654;  // "TFIN": a line of the input's test picture

// Each captured frame checked against the input's test picture as it comes:
// every line "TFIN", the frame number, the line number and the input, then
// the newest family's byte ramp.
class PictureCheck : public ISampleGrabberCB {
 public:
  struct Frame {
    uint32_t number;
    int wrongLine;  // -1 when every line is the test picture's
  };
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? static_cast<ISampleGrabberCB*>(this)
                                                                  : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    Frame f{0, 0};
    if (sample->GetActualDataLength() == long(kLineBytes) * kLines) {
      uint32_t head[4];
      std::memcpy(head, data, sizeof head);
      f.number = head[1];
      f.wrongLine = -1;
      std::vector<uint8_t> want(kLineBytes);
      for (uint32_t k = 0; k < kLineBytes; ++k) want[k] = uint8_t(k);
      for (int line = 0; line < kLines && f.wrongLine < 0; ++line) {
        const uint32_t lineHead[4] = {kInputHead, f.number, uint32_t(line), head[3]};
        std::memcpy(want.data(), lineHead, sizeof lineHead);
        if (std::memcmp(data + size_t(line) * kLineBytes, want.data(), kLineBytes) != 0) f.wrongLine = line;
      }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_frames.push_back(f);
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_frames;
  }

 private:
  std::mutex m_lock;
  std::vector<Frame> m_frames;
};

class SharedQuillCard : public FiltersOnBench {
 protected:
  SharedQuillCard() : FiltersOnBench("card quill 9 sdia=576i50\n") {}
  void TearDown() override {
    if (quill) quill->SetOnAirHeadWatcher(0, nullptr);
    if (captureControl) captureControl->Stop();
    if (playControl) playControl->Stop();
    for (IUnknown* u : std::initializer_list<IUnknown*>{captureControl, playControl, playEvents, capture,
                                                        grabberFilter, nullSink, play, file})
      if (u) u->Release();
    if (renderer) renderer->NonDelegatingRelease();
    if (source) source->NonDelegatingRelease();
    FiltersOnBench::TearDown();
  }

  // The capture graph: the source of card 1 channel A, V210 whole frames,
  // into the checking grabber, frames going down as they come.
  void MakeCapture() {
    HRESULT hr = E_UNEXPECTED;
    source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1,
                                TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb"));
    source->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    capture = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    grabberFilter = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    nullSink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
    capture->AddFilter(static_cast<IBaseFilter*>(source), reinterpret_cast<LPCWSTR>(u"source"));
    capture->AddFilter(grabberFilter, reinterpret_cast<LPCWSTR>(u"grabber"));
    capture->AddFilter(nullSink, reinterpret_cast<LPCWSTR>(u"sink"));
    ISampleGrabber* grabber = nullptr;
    grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
    grabber->SetCallback(&check, 0);
    grabber->Release();
    IPin* out = PinOf(static_cast<IBaseFilter*>(source), PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    out->Release();
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    for (int i = 0; i < count && !type; ++i) {
      VIDEO_STREAM_CONFIG_CAPS caps{};
      ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
      if (type->subtype != MEDIASUBTYPE_V210 || type->formattype != FORMAT_VideoInfo) {
        DeleteMediaType(type);
        type = nullptr;
      }
    }
    ASSERT_NE(type, nullptr) << "V210 offered";
    EXPECT_EQ(config->SetFormat(type), S_OK);
    DeleteMediaType(type);
    config->Release();
    ASSERT_EQ(Connect(capture, static_cast<IBaseFilter*>(source), grabberFilter), S_OK);
    ASSERT_EQ(Connect(capture, grabberFilter, nullSink), S_OK);
    IMediaFilter* timing = nullptr;
    capture->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    EXPECT_EQ(timing->SetSyncSource(nullptr), S_OK);
    timing->Release();
    capture->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&captureControl));
  }

  // The play-out graph: the AVI into the renderer of card 1 channel A, on
  // the renderer's card clock.
  void MakePlay(const std::string& path) {
    play = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    file = Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    ASSERT_NE(file, nullptr);
    IFileSourceFilter* load = nullptr;
    file->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&load));
    const std::u16string wide(path.begin(), path.end());
    EXPECT_EQ(load->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    load->Release();
    HRESULT hr = E_UNEXPECTED;
    renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                    TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(renderer->SetVideoMode(0), S_OK);
    play->AddFilter(file, reinterpret_cast<LPCWSTR>(u"file"));
    play->AddFilter(static_cast<IBaseFilter*>(renderer), reinterpret_cast<LPCWSTR>(u"renderer"));
    ASSERT_EQ(Connect(play, file, static_cast<IBaseFilter*>(renderer)), S_OK);
    IReferenceClock* clock = nullptr;
    renderer->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    IMediaFilter* timing = nullptr;
    play->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    EXPECT_EQ(timing->SetSyncSource(clock), S_OK);
    timing->Release();
    clock->Release();
    play->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&playControl));
    play->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&playEvents));
  }

  // Every field output channel A shows from here on: its first four bytes.
  void WatchAir() {
    quill->SetOnAirHeadWatcher(4, [this](const std::vector<uint8_t>& head) {
      uint32_t stamp = 0;
      if (head.size() >= 4) std::memcpy(&stamp, head.data(), 4);
      std::lock_guard<std::mutex> l(airLock);
      air.push_back(stamp);
    });
  }

  CTFVideoSource* source = nullptr;
  IGraphBuilder* capture = nullptr;
  IBaseFilter* grabberFilter = nullptr;
  IBaseFilter* nullSink = nullptr;
  IMediaControl* captureControl = nullptr;
  PictureCheck check;
  IGraphBuilder* play = nullptr;
  IBaseFilter* file = nullptr;
  CTFVideoRenderer* renderer = nullptr;
  IMediaControl* playControl = nullptr;
  IMediaEvent* playEvents = nullptr;
  std::mutex airLock;
  std::vector<uint32_t> air;
};

// In both orders: the capture made and running before the play-out starts,
// and made (its ring filled with black, its mode set) while the play-out
// runs.
class SharedQuillCardOrder : public SharedQuillCard, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedQuillCardOrder, ACaptureAndAPlayOutLeaveEachOthersBuffersAlone) {
  ASSERT_NE(quill, nullptr);
  const bool captureFirst = GetParam();
  constexpr int kPlayed = 40;
  constexpr size_t kCaptured = 40;
  const std::string path = Scratch("shared_card_v210_576.avi");
  WriteAvi(path, "v210", 720, kLines, kLineBytes * kLines, kPlayed);

  tarn::debug::Capture debug;
  if (captureFirst) {
    MakeCapture();
    ASSERT_EQ(captureControl->Run(), S_OK);
  }
  MakePlay(path);
  WatchAir();
  ASSERT_TRUE(SUCCEEDED(playControl->Run()));
  if (!captureFirst) {
    LayerSleep(300);
    MakeCapture();
    ASSERT_EQ(captureControl->Run(), S_OK);
  }
  long code = 0;
  for (int i = 0; i < 200 && code != EC_COMPLETE; ++i) playEvents->WaitForCompletion(100, &code);
  EXPECT_EQ(code, EC_COMPLETE);
  for (int i = 0; i < 100 && renderer->readyBuffers() > 0; ++i) LayerSleep(40);
  for (int i = 0; i < 100 && check.Frames().size() < kCaptured; ++i) LayerSleep(40);
  LayerSleep(200);
  playControl->Stop();
  captureControl->Stop();
  quill->SetOnAirHeadWatcher(0, nullptr);

  // The capture: consecutive input frames, each the test picture throughout.
  const std::vector<PictureCheck::Frame> frames = check.Frames();
  ASSERT_GE(frames.size(), kCaptured);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("captured frame " + std::to_string(i));
    EXPECT_EQ(frames[i].wrongLine, -1)
        << "a line not of the input (played frames start 0x5AFE and fill 0x10)";
    if (i > 0) {
      EXPECT_EQ(frames[i].number, frames[i - 1].number + 1) << "skipped or repeated";
    }
  }

  // The play-out: each stamp once, in order, none of the input's lines nor
  // the ring's black (a frame the stream brought too late is dropped with
  // its debug line).
  std::vector<uint32_t> stamps;
  std::string seen;
  size_t foreign = 0;
  {
    std::lock_guard<std::mutex> l(airLock);
    bool started = false;
    for (uint32_t head : air) {
      char text[16];
      std::snprintf(text, sizeof text, "%x ", head);
      seen += text;
      if ((head & 0xFFFF0000) == kStamp) {
        started = true;
        if (stamps.empty() || stamps.back() != head) stamps.push_back(head);
      } else if (head == kInputHead || (started && stamps.back() != kStamp + uint32_t(kPlayed - 1))) {
        ++foreign;  // before the last frame, nothing but frames
      }
    }
  }
  size_t dropped = 0;
  for (const std::string& line : debug.Writes())
    if (line.find("VideoRender: dropped frame") != std::string::npos) ++dropped;
  EXPECT_EQ(foreign, 0u) << "fields on air not of the play-out: " << seen;
  EXPECT_EQ(stamps.size() + dropped, size_t(kPlayed)) << seen;
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << seen;
  ASSERT_FALSE(stamps.empty());
  EXPECT_EQ(stamps.back(), kStamp + uint32_t(kPlayed - 1)) << seen;
  EXPECT_EQ(Clock().PaceLapses(), 0u) << "the graphs' threads kept the card's time waiting";
}

INSTANTIATE_TEST_SUITE_P(Orders, SharedQuillCardOrder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("CaptureFirst") : std::string("PlayOutFirst");
                         });

}  // namespace
