// A video source and an embedded-audio source of one bridge-chip card in one
// graph, on the real stack and the layer's virtual clock: the graph goes
// through Run, Pause and Stop again and again while two other threads call
// the sources' control interfaces. Every state change and every call
// returns (the sanitizer builds run it for races).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "EmbAudioSource.h"
#include "LibraryState.h"
#include "VideoSource.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

class CycledSources : public FiltersOnBench {
 protected:
  CycledSources() : FiltersOnBench("card bridge 0x210 sdia=576i50 embedded.sdia=2\n") {}
};

TEST_F(CycledSources, StateChangesAndInterfaceCallsFromOtherThreadsAllReturn) {
  HRESULT hr = E_UNEXPECTED;
  auto* video = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1,
                                   TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb"));
  video->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  VARIANT sdiA{};
  sdiA.vt = VT_UI4;
  sdiA.ulVal = 202;
  ASSERT_EQ(video->SetCardProperty(43, &sdiA), S_OK);
  ASSERT_EQ(video->SetVideoMode(0), S_OK);
  auto* audio = new CTFEmbAudioSource(TEXT("Tarnfell Capture Audio C1ChA"), nullptr, &hr, 1, 1,
                                      TARN_GUID("c57e7d4e-c3f4-4bf0-9538-6653490dc36a"));
  audio->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);

  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  IBaseFilter* videoSink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
  IBaseFilter* audioSink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
  graph->AddFilter(static_cast<IBaseFilter*>(video), reinterpret_cast<LPCWSTR>(u"video"));
  graph->AddFilter(static_cast<IBaseFilter*>(audio), reinterpret_cast<LPCWSTR>(u"audio"));
  graph->AddFilter(videoSink, reinterpret_cast<LPCWSTR>(u"video sink"));
  graph->AddFilter(audioSink, reinterpret_cast<LPCWSTR>(u"audio sink"));
  ASSERT_EQ(Connect(graph, static_cast<IBaseFilter*>(video), videoSink), S_OK);
  ASSERT_EQ(Connect(graph, static_cast<IBaseFilter*>(audio), audioSink), S_OK);
  IMediaFilter* timing = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
  ASSERT_EQ(timing->SetSyncSource(nullptr), S_OK);
  timing->Release();
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));

  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  // One thread asks the video source, one the audio source; the changes they
  // ask for are refused while streaming and taken while stopped.
  callers.emplace_back([&] {
    while (!done) {
      int mode = 0;
      RECT rect{};
      BOOL on = FALSE, supported = FALSE;
      ULONGLONG frames = 0;
      video->GetVideoMode(&mode);
      video->GetCaptureRect(&rect, &on);
      video->GetGenerateRGB(&supported, &on);
      video->GetVBICapture(&supported, &on);
      video->GetDurationLimit(&frames);
      const RECT whole{0, 0, 0, 0};
      video->SetCaptureRect(&whole);
      ++calls;
      LayerSleep(5);
    }
  });
  callers.emplace_back([&] {
    while (!done) {
      int pairs = 0, most = 0, source = 0, mask = 0;
      ULONGLONG samples = 0;
      audio->GetChannelPairs(&pairs, &most);
      audio->GetInputSource(&source);
      audio->GetChannelMask(0, &mask);
      audio->GetDurationLimit(&samples);
      audio->SetDurationLimit(0);
      ++calls;
      LayerSleep(5);
    }
  });
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    LayerSleep(120);
    EXPECT_TRUE(SUCCEEDED(control->Pause()));
    LayerSleep(60);
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    LayerSleep(80);
    EXPECT_TRUE(SUCCEEDED(control->Stop()));
    LayerSleep(20);
  }
  done = true;
  for (std::thread& t : callers) t.join();
  EXPECT_GT(calls.load(), 8);

  control->Release();
  graph->Release();
  videoSink->Release();
  audioSink->Release();
  audio->NonDelegatingRelease();
  video->NonDelegatingRelease();
}

}  // namespace
