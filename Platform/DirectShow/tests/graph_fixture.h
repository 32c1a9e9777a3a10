// A test's filter graph: COM started on the test's thread and a graph
// manager with its control and event interfaces. At the end the graph is
// stopped and let go, the layer's clock is real again and COM ends, however
// the test ended. A fixture that adds filters calls SetUp first
// (ASSERT_NO_FATAL_FAILURE) and, in its TearDown, ReleaseGraph before it
// judges or lets go of its filters, then EndCom.
#pragma once

#include <gtest/gtest.h>
#include <streams.h>
#include <tarn/clock.h>

namespace dstest {

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  }
  void TearDown() override {
    ReleaseGraph();
    EndCom();
  }

  // The graph's Stop at the end; a fixture may watch that it returns.
  virtual HRESULT StopGraph() { return control->Stop(); }

  // Stops the graph and lets it go, and with it its references to the filters.
  void ReleaseGraph() {
    if (control) StopGraph();
    if (events) events->Release();
    if (control) control->Release();
    if (graph) graph->Release();
    events = nullptr;
    control = nullptr;
    graph = nullptr;
  }
  void EndCom() {
    if (tarn::clock::IsVirtual()) tarn::clock::UseReal();
    CoUninitialize();
  }

  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
};

}  // namespace dstest
