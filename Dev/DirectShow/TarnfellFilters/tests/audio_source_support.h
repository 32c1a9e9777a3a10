// What the tests of both audio sources share: a source made on a bench of
// one in-memory card, on demand a graph of source, sample grabber and null
// renderer without a clock, and every sample the grabber passes with its
// times.
#pragma once

#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <qedit.h>
#include <streams.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "graph_support.h"
#include "virtual_cards_support.h"

namespace audio_test {

// Every sample the grabber passes, with its times.
class Collector : public ISampleGrabberCB {
 public:
  struct Got {
    REFERENCE_TIME start, end;
    LONGLONG mediaStart, mediaEnd;
    std::vector<int16_t> samples;
  };
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_ISampleGrabberCB) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<ISampleGrabberCB*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    Got got{};
    sample->GetTime(&got.start, &got.end);
    sample->GetMediaTime(&got.mediaStart, &got.mediaEnd);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long n = sample->GetActualDataLength() / 2;
    got.samples.assign(reinterpret_cast<int16_t*>(data), reinterpret_cast<int16_t*>(data) + n);
    std::lock_guard<std::mutex> hold(m_lock);
    m_all.push_back(std::move(got));
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
  std::vector<Got> Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::move(m_all);
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_all.size();
  }

 private:
  std::mutex m_lock;
  std::vector<Got> m_all;
};

// Real time, bounded: until the condition holds.
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 10000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

// `Source` made as the class factory makes it: (name, outer, result, card,
// channel, class id).
template <class Source>
class SourceGraph : public graph_test::FiltersOnVirtualCards {
 protected:
  void TearDown() override {
    if (graph) Control(&IMediaControl::Stop);
    if (grabber) {
      ISampleGrabber* sg = nullptr;
      grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
      sg->SetCallback(nullptr, 0);
      sg->Release();
      grabber->Release();
    }
    if (sink) sink->Release();
    if (graph) graph->Release();
    if (source) source->NonDelegatingRelease();
    FiltersOnVirtualCards::TearDown();
  }
  // The source on card `card` of a bench of one card as `config` describes;
  // answers what its construction answered.
  HRESULT MakeSource(const tarn::VirtualCardConfig& config, LPCTSTR name, REFCLSID clsid, int card = 1,
                     int channel = 1) {
    bench.AddCard(config);
    installed = bench.Install();
    HRESULT hr = E_UNEXPECTED;
    source = new Source(name, nullptr, &hr, card, channel, clsid);
    source->NonDelegatingAddRef();
    return hr;
  }
  // source -> grabber -> null renderer, no graph clock.
  void Graph() {
    graph = graph_test::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    mf->SetSyncSource(nullptr);
    mf->Release();
    grabber = graph_test::Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    sink = graph_test::Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
    ISampleGrabber* sg = nullptr;
    grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
    sg->SetCallback(&collector, 0);
    sg->Release();
    IBaseFilter* filter = static_cast<IBaseFilter*>(source);
    ASSERT_EQ(graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"source")), S_OK);
    ASSERT_EQ(graph->AddFilter(grabber, reinterpret_cast<LPCWSTR>(u"grabber")), S_OK);
    ASSERT_EQ(graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink")), S_OK);
    ASSERT_EQ(graph_test::Connect(graph, filter, grabber), S_OK);
    ASSERT_EQ(graph_test::Connect(graph, grabber, sink), S_OK);
  }
  HRESULT Control(HRESULT (IMediaControl::*what)()) {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    HRESULT hr = (control->*what)();
    control->Release();
    return hr;
  }

  Source* source = nullptr;
  IGraphBuilder* graph = nullptr;
  IBaseFilter* grabber = nullptr;
  IBaseFilter* sink = nullptr;
  Collector collector;
};

}  // namespace audio_test
