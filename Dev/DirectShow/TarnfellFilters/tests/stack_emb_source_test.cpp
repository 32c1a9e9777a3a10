// The embedded-audio source on the real stack (core library, kernel layer,
// bridge-chip driver, simulated card), on the layer's virtual clock: the
// samples the card's SDI A input carries as embedded audio come out of the
// source's pin into a sample grabber at 16 bits, every one of them in order,
// a frame's worth a sample; a duration limit delivers exactly its samples;
// the newest family's cards refuse the source.
#include <gtest/gtest.h>
#include <qedit.h>

#include <mutex>
#include <string>
#include <vector>

#include "EmbAudioSource.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

const CLSID kEmbSourceC1ChA = TARN_GUID("c57e7d4e-c3f4-4bf0-9538-6653490dc36a");

// The 24-bit sample SDI A's embedded channel `channel` carries at sample
// `index`: its top 16 bits count up by one a sample, each channel 0x1000
// apart, with low bits the embedding drops.
uint32_t KnownSample(int channel, uint64_t index) {
  return (uint32_t(index + uint64_t(channel) * 0x1000) & 0xFFFF) << 8 | 0x5A;
}

struct Delivered {
  REFERENCE_TIME start = 0, stop = 0;
  std::vector<int16_t> samples;
};

class Collector : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? static_cast<ISampleGrabberCB*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    Delivered d;
    sample->GetTime(&d.start, &d.stop);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long n = sample->GetActualDataLength() / 2;
    d.samples.assign(reinterpret_cast<int16_t*>(data), reinterpret_cast<int16_t*>(data) + n);
    std::lock_guard<std::mutex> hold(m_lock);
    m_all.push_back(std::move(d));
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
  std::vector<Delivered> All() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_all;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_all.size();
  }

 private:
  std::mutex m_lock;
  std::vector<Delivered> m_all;
};

// The embedded source of card 1 channel A into a sample grabber and a null
// renderer, without a graph clock (a grab, not a presentation).
struct EmbGraph {
  CTFEmbAudioSource* source = nullptr;
  IGraphBuilder* graph = nullptr;
  IBaseFilter* grabberFilter = nullptr;
  IBaseFilter* sink = nullptr;
  IMediaControl* control = nullptr;
  Collector collector;
  HRESULT created = E_FAIL;

  EmbGraph() {
    source = new CTFEmbAudioSource(TEXT("Tarnfell Capture EmbAudio C1ChA"), nullptr, &created, 1, 1,
                                   kEmbSourceC1ChA);
    source->NonDelegatingAddRef();
  }
  HRESULT Connect() {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    grabberFilter = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    sink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
    graph->AddFilter(static_cast<IBaseFilter*>(source), reinterpret_cast<LPCWSTR>(u"source"));
    graph->AddFilter(grabberFilter, reinterpret_cast<LPCWSTR>(u"grabber"));
    graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
    ISampleGrabber* grabber = nullptr;
    grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
    grabber->SetCallback(&collector, 0);
    grabber->Release();
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    HRESULT hr = graph_test::Connect(graph, static_cast<IBaseFilter*>(source), grabberFilter);
    if (hr != S_OK) return hr;
    hr = graph_test::Connect(graph, grabberFilter, sink);
    if (hr != S_OK) return hr;
    IMediaFilter* timing = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    hr = timing->SetSyncSource(nullptr);
    timing->Release();
    return hr;
  }
  // Runs until `count` samples came (bounded by the layer's time).
  void RunFor(size_t count, int layerMs = 10000) {
    control->Run();
    const int64_t until = tarn::clock::Now() + int64_t(layerMs) * 1'000'000;
    while (collector.Count() < count && tarn::clock::Now() < until) LayerSleep(20);
  }
  ~EmbGraph() {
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

struct EmbBench {
  const char* name;
  const char* bench;
  bool ntsc;
};

class StackEmbSource : public FiltersOnBench, public ::testing::WithParamInterface<EmbBench> {
 protected:
  StackEmbSource() : FiltersOnBench(GetParam().bench) {}
};

// Channels 1, 2 and 4 of SDI A's eight: every sample in order, none lost or
// repeated, at 16 bits; 1920 a frame at 625 lines, 1602 or 1601 at 525 (five
// frames 8008); times count from 120 ms by the samples delivered.
TEST_P(StackEmbSource, SdiAsEmbeddedSamplesComeOutInOrderAFrameASample) {
  ASSERT_NE(card, nullptr);
  card->SetAudioSampleSource([](int source, int channel, uint64_t index) {
    return source == 2 ? KnownSample(channel, index) : 0u;
  });
  EmbGraph g;
  ASSERT_EQ(g.created, S_OK);
  const int channels[] = {0, 1, 3};
  ASSERT_EQ(g.source->SetChannelMask(0, 0xB), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  g.RunFor(12);
  g.control->Stop();
  const std::vector<Delivered> got = g.collector.All();
  ASSERT_GE(got.size(), 12u);
  std::vector<size_t> counts;
  REFERENCE_TIME position = 0;
  int16_t next = 0;
  bool first = true;
  size_t wrong = 0;
  for (const Delivered& d : got) {
    ASSERT_EQ(d.samples.size() % 3, 0u);
    const size_t n = d.samples.size() / 3;
    counts.push_back(n);
    EXPECT_EQ(d.start, position * 10000 / 48 + 1200000);
    EXPECT_EQ(d.stop, (position + REFERENCE_TIME(n)) * 10000 / 48 + 1200000);
    position += REFERENCE_TIME(n);
    for (size_t f = 0; f < n; ++f) {
      if (first) next = d.samples[0];
      first = false;
      for (int k = 0; k < 3; ++k)
        if (d.samples[f * 3 + size_t(k)] != int16_t(uint16_t(next + channels[k] * 0x1000))) ++wrong;
      next = int16_t(uint16_t(next + 1));
    }
  }
  EXPECT_EQ(wrong, 0u) << "samples lost, repeated or changed";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (GetParam().ntsc) {
      EXPECT_TRUE(counts[i] == 1601 || counts[i] == 1602) << "frame " << i << ": " << counts[i];
      if (i + 5 <= counts.size() && i > 0) {
        size_t five = 0;
        for (size_t k = i; k < i + 5; ++k) five += counts[k];
        EXPECT_EQ(five, 8008u) << "frames " << i << " to " << i + 4;
      }
    } else {
      EXPECT_EQ(counts[i], 1920u) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Standards, StackEmbSource,
                         ::testing::Values(EmbBench{"pal", "card bridge 0x210 sdia=576i50 embedded.sdia=8\n", false},
                                           EmbBench{"ntsc", "card bridge 0x210 sdia=486i59.94 embedded.sdia=8\n",
                                                    true}),
                         [](const ::testing::TestParamInfo<EmbBench>& info) { return std::string(info.param.name); });

class EmbSourcePal : public FiltersOnBench {
 protected:
  EmbSourcePal() : FiltersOnBench("card bridge 0x210 sdia=576i50 embedded.sdia=2\n") {}
};

// A limit below one frame's samples delivers exactly that many, in the
// first sample, and nothing after it.
TEST_F(EmbSourcePal, ALimitOf600Delivers600) {
  EmbGraph g;
  ASSERT_EQ(g.created, S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.source->SetDurationLimit(600), S_OK);
  g.RunFor(1);
  LayerSleep(400);
  g.control->Stop();
  const std::vector<Delivered> got = g.collector.All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 600u * 2);
  EXPECT_EQ(got[0].stop, 600 * 10000 / 48 + 1200000);
}

class EmbSourceNewest : public FiltersOnBench {
 protected:
  EmbSourceNewest() : FiltersOnBench("card quill 9 sdia=576i50\n") {}
};

TEST_F(EmbSourceNewest, TheNewestFamilyRefusesTheSource) {
  HRESULT hr = E_UNEXPECTED;
  auto* source =
      new CTFEmbAudioSource(TEXT("Tarnfell Capture EmbAudio C1ChA"), nullptr, &hr, 1, 1, kEmbSourceC1ChA);
  source->NonDelegatingAddRef();
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(source->GetPinCount(), 0);
  source->NonDelegatingRelease();
}

}  // namespace
