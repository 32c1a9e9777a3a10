// A card that leaves the bus while a graph uses it, on the real stack of
// both card families on the layer's virtual clock: play-out (a file into the
// video, audio or embedded-audio renderer) and capture (the video or
// embedded-audio source into a null renderer), the card removed while the
// graph runs or while it is paused. Stop returns, the graph tells the
// application that the device is lost, and the filter goes away; a mode
// change on a card that has gone fails and returns. Below the filters, the
// device library's pending waits end and its later requests fail.
#include <amvideo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>

#include "LibraryState.h"
#include "AudioRenderer.h"
#include "EmbAudioRenderer.h"
#include "EmbAudioSource.h"
#include "VideoRenderer.h"
#include "VideoSource.h"
#include "stack_support.h"

namespace {

using namespace stack_test;
using stack::ReturnsWithin;

// The card's filter a graph uses: video play-out and capture, analog audio
// play-out, embedded-audio play-out and capture.
enum class Kind { VideoOut, VideoIn, AudioOut, EmbAudioOut, EmbAudioIn };

struct RemovalCase {
  const char* name;
  const char* bench;
  Kind kind;
  bool paused;  // removed while paused, else while running
};

class CardRemoval : public FiltersOnBench, public ::testing::WithParamInterface<RemovalCase> {
 protected:
  CardRemoval() : FiltersOnBench(GetParam().bench) {}
  // The card leaves the bus: it answers nothing any more, and its stack is
  // told, as the bus driver tells it.
  void RemoveCard() { ASSERT_TRUE(Booted()->SurpriseRemoveCard(0)); }
};

// Whether the graph posted an event telling the device's loss (or an abort
// for it) within `layerMs`.
bool DeviceLossPosted(IMediaEvent* events, int layerMs, std::string* seen) {
  const int64_t until = tarn::clock::Now() + int64_t(layerMs) * 1'000'000;
  for (;;) {
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      *seen += std::to_string(code) + " ";
      events->FreeEventParams(code, p1, p2);
      if (code == EC_DEVICE_LOST || code == EC_ERRORABORT) return true;
    }
    if (tarn::clock::Now() >= until) return false;
    LayerSleep(10);
  }
}

TEST_P(CardRemoval, StopReturnsAndTheLossIsReported) {
  const RemovalCase& c = GetParam();
  const bool out = c.kind == Kind::VideoOut || c.kind == Kind::AudioOut || c.kind == Kind::EmbAudioOut;
  if (c.kind != Kind::VideoOut && c.kind != Kind::VideoIn && std::system("sox --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "sox is not installed";
  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  ASSERT_NE(graph, nullptr);
  IBaseFilter* upstream = nullptr;
  IBaseFilter* downstream = nullptr;
  CUnknown* filter = nullptr;  // the card's filter, one reference ours
  IReferenceClock* clock = nullptr;
  HRESULT hr = E_UNEXPECTED;
  if (out) {
    std::string path = Scratch("removal.avi");
    if (c.kind == Kind::VideoOut)
      WriteAvi(path, "UYVY", 720, 576, 1440 * 576, 250);
    else
      ASSERT_TRUE(MakeNoiseWave(path = Scratch("removal.wav"), 2, 16, 10.0));
    upstream = Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    IFileSourceFilter* file = nullptr;
    upstream->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    file->Release();
    if (c.kind == Kind::VideoOut) {
      auto* renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                            TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
      filter = renderer;
      downstream = renderer;
      renderer->NonDelegatingAddRef();
      ASSERT_EQ(hr, S_OK);
      ASSERT_EQ(renderer->SetVideoMode(0), S_OK);
      renderer->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    } else if (c.kind == Kind::AudioOut) {
      auto* renderer =
          new CTFAudioRenderer(TEXT("Tarnfell Render Audio C1ChA"), nullptr, &hr, 1, 1, CLSID_TFAudioRenderer);
      filter = renderer;
      downstream = renderer;
      renderer->NonDelegatingAddRef();
      ASSERT_EQ(hr, S_OK);
    } else {
      auto* renderer = new CTFEmbAudioRenderer(TEXT("Tarnfell Render EmbAudio C1ChB"), nullptr, &hr, 1, 2,
                                               TARN_GUID("3a9b5d79-b933-4216-8262-5fdbf99868fe"));
      filter = renderer;
      downstream = renderer;
      renderer->NonDelegatingAddRef();
      ASSERT_EQ(hr, S_OK);
    }
  } else {
    if (c.kind == Kind::VideoIn) {
      auto* source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1,
                                        TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb"));
      filter = source;
      upstream = source;
      source->NonDelegatingAddRef();
      ASSERT_EQ(hr, S_OK);
      if (card) {  // the bridge-chip card's input channel takes SDI A
        VARIANT sdiA{};
        sdiA.vt = VT_UI4;
        sdiA.ulVal = 202;
        ASSERT_EQ(source->SetCardProperty(43, &sdiA), S_OK);
        ASSERT_EQ(source->SetVideoMode(0), S_OK);
      }
    } else {
      auto* source = new CTFEmbAudioSource(TEXT("Tarnfell Capture Audio C1ChA"), nullptr, &hr, 1, 1,
                                           TARN_GUID("c57e7d4e-c3f4-4bf0-9538-6653490dc36a"));
      filter = source;
      upstream = source;
      source->NonDelegatingAddRef();
      ASSERT_EQ(hr, S_OK);
    }
    downstream = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
  }
  graph->AddFilter(upstream, reinterpret_cast<LPCWSTR>(u"upstream"));
  graph->AddFilter(downstream, reinterpret_cast<LPCWSTR>(u"downstream"));
  ASSERT_EQ(Connect(graph, upstream, downstream), S_OK);
  IMediaFilter* timing = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
  // Play-out on the card's clock; capture as it comes.
  if (clock || !out) {
    ASSERT_EQ(timing->SetSyncSource(clock), S_OK);
  }
  if (clock) clock->Release();
  timing->Release();
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  IMediaEvent* events = nullptr;
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));

  ASSERT_TRUE(SUCCEEDED(control->Run()));
  LayerSleep(400);
  if (c.paused) {
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    LayerSleep(100);
  }
  RemoveCard();
  LayerSleep(200);
  std::string seen;
  EXPECT_TRUE(DeviceLossPosted(events, 2000, &seen)) << "events: " << seen;
  ReturnsWithin(5000, [control] { control->Stop(); }, "Stop");

  events->Release();
  control->Release();
  graph->Release();
  (out ? upstream : downstream)->Release();
  ReturnsWithin(5000, [filter] { filter->NonDelegatingRelease(); }, "the filter's release");
}

// A mode change on a card that has gone (the black fill and the waits of
// the configuration find no card) returns with a failure, and the filters
// go away.
class ModeAfterRemoval : public FiltersOnBench, public ::testing::WithParamInterface<const char*> {
 protected:
  ModeAfterRemoval() : FiltersOnBench(GetParam()) {}
  // The renderer and the source of the first card's channel A, each held
  // once (the test releases them).
  void MakeFilters(CTFVideoRenderer** renderer, CTFVideoSource** source) {
    HRESULT hr = E_UNEXPECTED;
    *renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                     TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
    (*renderer)->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    *source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1,
                                 TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb"));
    (*source)->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
  }
};

TEST_P(ModeAfterRemoval, SetVideoModeFailsAndReturns) {
  CTFVideoRenderer* renderer = nullptr;
  CTFVideoSource* source = nullptr;
  ASSERT_NO_FATAL_FAILURE(MakeFilters(&renderer, &source));
  ASSERT_EQ(renderer->SetVideoMode(1), S_OK);
  ASSERT_EQ(source->SetVideoMode(1), S_OK);
  ASSERT_TRUE(Booted()->SurpriseRemoveCard(0));
  HRESULT rendered = S_OK, captured = S_OK;
  ReturnsWithin(5000, [&] { rendered = renderer->SetVideoMode(0); }, "the renderer's SetVideoMode");
  ReturnsWithin(5000, [&] { captured = source->SetVideoMode(0); }, "the source's SetVideoMode");
  EXPECT_TRUE(FAILED(rendered));
  EXPECT_TRUE(FAILED(captured));
  ReturnsWithin(5000, [&] {
    renderer->NonDelegatingRelease();
    source->NonDelegatingRelease();
  }, "the filters' release");
}

// The card leaves while mode changes are under way on the renderer and the
// source (each one's black fill, waits and mode writes): every change
// returns, and one fails once the card is gone.
TEST_P(ModeAfterRemoval, SetVideoModeUnderWayReturnsAndFails) {
  CTFVideoRenderer* renderer = nullptr;
  CTFVideoSource* source = nullptr;
  ASSERT_NO_FATAL_FAILURE(MakeFilters(&renderer, &source));
  std::atomic<int> renderedChanges{0}, capturedChanges{0};
  std::atomic<bool> renderedFailed{false}, capturedFailed{false};
  // Each switches between two modes until a change fails.
  const auto changeUntilFailed = [](auto* filter, std::atomic<int>* changes, std::atomic<bool>* failed) {
    for (int mode = 0; !FAILED(filter->SetVideoMode(mode)); mode ^= 1) ++*changes;
    *failed = true;
  };
  std::thread rendering([&] { changeUntilFailed(renderer, &renderedChanges, &renderedFailed); });
  std::thread capturing([&] { changeUntilFailed(source, &capturedChanges, &capturedFailed); });
  while (renderedChanges < 2 || capturedChanges < 2) LayerSleep(5);
  ASSERT_TRUE(Booted()->SurpriseRemoveCard(0));
  const int64_t until = tarn::clock::Now() + int64_t(5000) * 1'000'000;
  while (!(renderedFailed && capturedFailed) && tarn::clock::Now() < until) LayerSleep(10);
  if (!(renderedFailed && capturedFailed)) {
    std::fprintf(stderr, "a mode change under way did not return: ending the test process\n");
    std::_Exit(1);
  }
  rendering.join();
  capturing.join();
  ReturnsWithin(5000, [&] {
    renderer->NonDelegatingRelease();
    source->NonDelegatingRelease();
  }, "the filters' release");
}

// The device library on a card that leaves the bus: a sync wait pending on
// the output and one on the input end with an error, and later waits,
// transfers and property reads fail at once.
class DeviceLibraryRemoval : public FiltersOnBench, public ::testing::WithParamInterface<const char*> {
 protected:
  DeviceLibraryRemoval() : FiltersOnBench(GetParam()) {}
};

TEST_P(DeviceLibraryRemoval, PendingWaitsEndAndLaterRequestsFail) {
  CLoomset4* input = LoomsetFactory4();
  ASSERT_EQ(input->device_attach(1, 0), 0);
  VARIANT channel{};
  channel.vt = VT_UI4;
  channel.ulVal = VIDEO_CHANNEL_INPUT_A;
  ASSERT_EQ(input->SetCardProperty(VIDEO_INPUT_CHANNEL, &channel), 0);
  if (card) {  // the bridge-chip card's input channel takes SDI A
    VARIANT sdiA{};
    sdiA.vt = VT_UI4;
    sdiA.ulVal = 202;
    ASSERT_EQ(input->SetCardProperty(CARD_PROPERTY_ANALOG_INPUT, &sdiA), 0);
  }
  // Each waits frame after frame until a wait fails.
  std::atomic<int> outputWaits{0}, inputWaits{0};
  const auto waitUntilFailed = [](std::function<int()> wait, std::atomic<int>* waits) {
    while (wait() == 0) ++*waits;
  };
  unsigned outputFields = 0, inputFields = 0;
  std::atomic<bool> outputEnded{false}, inputEnded{false};
  std::thread output([&] {
    waitUntilFailed([&] { return own->wait_output_video_synch(UPD_FMT_FRAME, &outputFields); }, &outputWaits);
    outputEnded = true;
  });
  std::thread inputThread([&] {
    waitUntilFailed([&] { return input->wait_input_video_synch(UPD_FMT_FRAME, &inputFields); }, &inputWaits);
    inputEnded = true;
  });
  LayerSleep(200);
  EXPECT_GT(outputWaits.load(), 0);
  EXPECT_GT(inputWaits.load(), 0);
  ASSERT_TRUE(Booted()->SurpriseRemoveCard(0));
  const int64_t until = tarn::clock::Now() + int64_t(5000) * 1'000'000;
  while (!(outputEnded && inputEnded) && tarn::clock::Now() < until) LayerSleep(10);
  if (!(outputEnded && inputEnded)) {
    std::fprintf(stderr, "a sync wait did not end: ending the test process\n");
    std::_Exit(1);
  }
  output.join();
  inputThread.join();
  std::vector<uint8_t> frame(1440 * 576, 0x10);
  EXPECT_NE(own->system_buffer_write_ex(frame.data(), unsigned(frame.size()), nullptr, 0, 0), int(frame.size()));
  EXPECT_NE(input->system_buffer_read_ex(frame.data(), unsigned(frame.size()), nullptr, 16, 0), int(frame.size()));
  unsigned fields = 0;
  EXPECT_NE(own->wait_output_video_synch(UPD_FMT_FRAME, &fields), 0);
  VARIANT mode{};
  mode.vt = VT_UI4;
  EXPECT_NE(own->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &mode), 0);
  input->device_detach();
  LoomsetDestroy(input);
}

constexpr const char* kBridge = "card bridge 0x210 sdia=576i50\n";
constexpr const char* kQuill = "card quill 9 sdia=576i50\n";

constexpr const char* kBridgeEmbedded = "card bridge 0x210 sdia=576i50 embedded.sdia=2\n";

// Both families for video; the bridge-chip card for sound (the newest
// family's cards take no embedded-audio source).
INSTANTIATE_TEST_SUITE_P(
    BothFamilies, CardRemoval,
    ::testing::Values(RemovalCase{"BridgeVideoOutRunning", kBridge, Kind::VideoOut, false},
                      RemovalCase{"BridgeVideoOutPaused", kBridge, Kind::VideoOut, true},
                      RemovalCase{"BridgeVideoInRunning", kBridge, Kind::VideoIn, false},
                      RemovalCase{"BridgeVideoInPaused", kBridge, Kind::VideoIn, true},
                      RemovalCase{"BridgeAudioOutRunning", kBridge, Kind::AudioOut, false},
                      RemovalCase{"BridgeAudioOutPaused", kBridge, Kind::AudioOut, true},
                      RemovalCase{"BridgeEmbAudioOutRunning", kBridge, Kind::EmbAudioOut, false},
                      RemovalCase{"BridgeEmbAudioOutPaused", kBridge, Kind::EmbAudioOut, true},
                      RemovalCase{"BridgeEmbAudioInRunning", kBridgeEmbedded, Kind::EmbAudioIn, false},
                      RemovalCase{"BridgeEmbAudioInPaused", kBridgeEmbedded, Kind::EmbAudioIn, true},
                      RemovalCase{"NewestVideoOutRunning", kQuill, Kind::VideoOut, false},
                      RemovalCase{"NewestVideoOutPaused", kQuill, Kind::VideoOut, true},
                      RemovalCase{"NewestVideoInRunning", kQuill, Kind::VideoIn, false},
                      RemovalCase{"NewestVideoInPaused", kQuill, Kind::VideoIn, true}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(BridgeChip, ModeAfterRemoval, ::testing::Values(kBridge));
INSTANTIATE_TEST_SUITE_P(Newest, ModeAfterRemoval, ::testing::Values(kQuill));

INSTANTIATE_TEST_SUITE_P(BridgeChip, DeviceLibraryRemoval, ::testing::Values(kBridge));
INSTANTIATE_TEST_SUITE_P(Newest, DeviceLibraryRemoval, ::testing::Values(kQuill));

}  // namespace
