// Audio and video graphs run, paused and stopped again and again while
// another thread calls the filters' interfaces: for the sanitizer builds (races, leaks) as
// much as for the answers.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <qedit.h>

#include <atomic>
#include <memory>
#include <thread>

#include "AudioRenderer.h"
#include "AudioSource.h"
#include "EmbAudioRenderer.h"
#include "LibraryState.h"
#include "graph_support.h"
#include "virtual_cards_support.h"
#include "VideoRenderer.h"

namespace {

using graph_test::Connect;
using graph_test::Create;
using graph_test::PinOf;

// Stresses the filters by changing a graph's state on the test thread while a second thread keeps
// calling the filter's interface. Each test creates a filter, joins it to a source or sink in the
// fixture's graph and hands Cycle a function that makes the calls. The filter is created with the
// test's own reference, which keeps it valid for the second thread whatever the graph does.
// Teardown goes the other way: stop, remove from the graph, release, and only then the virtual
// cards.
class AudioCycles : public graph_test::FiltersOnVirtualCards {
 protected:
  void SetUp() override {
    // The base fixture goes first on the way up and last on the way down, so the cards are there
    // for as long as the graph exists.
    FiltersOnVirtualCards::SetUp();
    Install(13);
    bench.SetAutoStep(true);
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  }
  void TearDown() override {
    control->Stop();
    control->Release();
    graph->Release();
    FiltersOnVirtualCards::TearDown();
  }
  // Run, pause, run, stop, `rounds` times, while `poke` runs on another
  // thread.
  void Cycle(int rounds, std::function<void()> poke) {
    // Atomic because both threads use it; with a plain bool the loop below would itself be a data
    // race.
    std::atomic<bool> done{false};
    std::thread other([&] {
      while (!done) poke();
    });
    for (int i = 0; i < rounds; ++i) {
      // These are EXPECT and not ASSERT on purpose of control flow: an ASSERT would return from
      // here with the thread still joinable, and its destructor would end the process. S_FALSE,
      // which the graph gives for a change still under way, counts as a failure too.
      EXPECT_EQ(control->Run(), S_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(control->Pause(), S_OK);
      // Running again from Paused and stopping straight from Running covers changes that a plain
      // run, pause, stop would miss.
      EXPECT_EQ(control->Run(), S_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(control->Stop(), S_OK);
    }
    // poke refers to the caller's locals, so the thread must have ended before this returns.
    done = true;
    other.join();
  }
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
};

TEST_F(AudioCycles, TheSourceRunsPausesAndStopsAgainAndAgain) {
  // Starts as a failure, so a constructor that never writes its result is caught by the assertion
  // below.
  HRESULT hr = E_UNEXPECTED;
  auto* source = new CTFAudioSource(TEXT("Tarnfell Capture Audio C1ChA"), nullptr, &hr, 1, 1,
                                    TARN_GUID("7ce8375e-e9a3-4ddb-90e4-144cb735b32c"));
  // The object starts with a count of 0; without this reference the graph's release on removal
  // would destroy it while the test still holds the pointer.
  source->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  IBaseFilter* sink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
  IBaseFilter* filter = static_cast<IBaseFilter*>(source);
  graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"source"));
  graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
  ASSERT_EQ(Connect(graph, filter, sink), S_OK);
  // Only getters are called here, so this races reads of the filter's state against the graph's
  // changes. The short sleep leaves the other threads room to run.
  Cycle(8, [&] {
    int value = 0;
    ULONGLONG limit = 0;
    BOOL on = FALSE;
    source->GetChannelMask(0, &value);
    source->GetDurationLimit(&limit);
    source->GetPlayThrough(&on);
    source->GetDevice(&value, nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  control->Stop();
  // Removing the filters drops the graph's references, so the releases below can be the last ones,
  // while the cards are still installed.
  graph->RemoveFilter(filter);
  graph->RemoveFilter(sink);
  sink->Release();
  source->NonDelegatingRelease();
}

TEST_F(AudioCycles, TheRendererRunsPausesAndStopsAgainAndAgain) {
  HRESULT hr = E_UNEXPECTED;
  auto* renderer =
      new CTFAudioRenderer(TEXT("Tarnfell Render Audio C1ChA"), nullptr, &hr, 1, 1, CLSID_TFAudioRenderer);
  renderer->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  IBaseFilter* tone = Create<IBaseFilter>(CLSID_TestToneSource, IID_IBaseFilter);
  ASSERT_NE(tone, nullptr);
  IBaseFilter* filter = static_cast<IBaseFilter*>(renderer);
  graph->AddFilter(tone, reinterpret_cast<LPCWSTR>(u"tone"));
  graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"renderer"));
  ASSERT_EQ(Connect(graph, tone, filter), S_OK);
  // Unlike the capture test this also writes a setting, so the renderer's use of the flag meets a
  // write from another thread. Writing FALSE each time keeps the timing behaviour the same from
  // call to call.
  Cycle(8, [&] {
    BOOL on = FALSE;
    int card = 0;
    renderer->GetWaitStartSampleTime(&on);
    renderer->GetUseAVSync(&on);
    renderer->GetDevice(&card, nullptr);
    renderer->SetWaitStartSampleTime(FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  control->Stop();
  graph->RemoveFilter(filter);
  graph->RemoveFilter(tone);
  tone->Release();
  renderer->NonDelegatingRelease();
}

// The embedded-audio renderer on channel B: its render thread, the encoder's
// thread and the card's HANC queue while the graph changes state and another
// thread reads the filter's settings.
TEST_F(AudioCycles, TheEmbeddedRendererRunsPausesAndStopsAgainAndAgain) {
  HRESULT hr = E_UNEXPECTED;
  // The channel argument is 2 here, where the other tests pass 1.
  auto* renderer = new CTFEmbAudioRenderer(TEXT("Tarnfell Render EmbAudio C1ChB"), nullptr, &hr, 1, 2,
                                           TARN_GUID("3a9b5d79-b933-4216-8262-5fdbf99868fe"));
  renderer->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  IBaseFilter* tone = Create<IBaseFilter>(CLSID_TestToneSource, IID_IBaseFilter);
  ASSERT_NE(tone, nullptr);
  IBaseFilter* filter = static_cast<IBaseFilter*>(renderer);
  graph->AddFilter(tone, reinterpret_cast<LPCWSTR>(u"tone"));
  graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"renderer"));
  ASSERT_EQ(Connect(graph, tone, filter), S_OK);
  // QueryCardProperty adds a request for a card property to the filter's own getters, so card
  // access from this thread overlaps with the renderer's.
  Cycle(8, [&] {
    BOOL on = FALSE;
    int card = 0;
    VARIANT v{};
    v.vt = VT_UI4;
    renderer->GetWaitStartSampleTime(&on);
    renderer->GetUseAVSync(&on);
    renderer->GetDevice(&card, nullptr);
    renderer->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &v);
    renderer->SetWaitStartSampleTime(FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  control->Stop();
  graph->RemoveFilter(filter);
  graph->RemoveFilter(tone);
  tone->Release();
  renderer->NonDelegatingRelease();
}

// V210 frames from the test source into the renderer (its own allocator)
// while another thread moves the picture and reads the counters.
TEST_F(AudioCycles, TheVideoRendererRunsPausesAndStopsWhilePositionsChange) {
  HRESULT hr = E_UNEXPECTED;
  auto* renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                        TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
  renderer->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  // The mode is set before the graph connects, so the renderer already has its raster when the
  // V210 type is proposed.
  ASSERT_EQ(renderer->SetVideoMode(0), S_OK);
  IBaseFilter* frames = Create<IBaseFilter>(CLSID_TestPushSource, IID_IBaseFilter);
  ASSERT_NE(frames, nullptr);
  IPin* out = PinOf(frames, PINDIR_OUTPUT);
  IAMStreamConfig* config = nullptr;
  out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
  out->Release();
  // GetFormat allocates the type. It is edited in place, handed back through SetFormat and then
  // freed with DeleteMediaType.
  AM_MEDIA_TYPE* type = nullptr;
  ASSERT_EQ(config->GetFormat(&type), S_OK);
  type->subtype = MEDIASUBTYPE_V210;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
  vih->bmiHeader.biWidth = 704;
  vih->bmiHeader.biHeight = 576;
  // The format is named twice in a media type, as the subtype and as the FOURCC in the bitmap
  // header. Data1 of the subtype is that FOURCC, so the two agree.
  vih->bmiHeader.biCompression = MEDIASUBTYPE_V210.Data1;
  ASSERT_EQ(config->SetFormat(type), S_OK);
  DeleteMediaType(type);
  config->Release();
  IBaseFilter* filter = static_cast<IBaseFilter*>(renderer);
  graph->AddFilter(frames, reinterpret_cast<LPCWSTR>(u"frames"));
  graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"renderer"));
  ASSERT_EQ(Connect(graph, frames, filter), S_OK);
  // Outlives Cycle and is touched only by the second thread while it runs, so it needs no atomic.
  int turn = 0;
  Cycle(8, [&] {
    LONGLONG shown = 0;
    BOOL a = FALSE, b = FALSE;
    int x = 0, y = 0;
    ++turn;
    // Walks through nine combinations and repeats: turn 1 gives (false, 1, 0), turn 3 gives (true,
    // 0, 1), turn 9 gives (true, 0, 0) and turn 10 is the same as turn 1. The first argument is
    // true exactly when the second is 0.
    renderer->SetPosition(turn % 3 == 0, turn % 3, (turn / 3) % 3);
    renderer->GetPosition(&a, &x, &y);
    renderer->GetShownFrames(&shown);
    renderer->GetKeyOutput(&a, &b);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  control->Stop();
  graph->RemoveFilter(filter);
  graph->RemoveFilter(frames);
  frames->Release();
  renderer->NonDelegatingRelease();
}

}  // namespace
