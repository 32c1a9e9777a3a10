// A push source's stream whose thread fails to start: the failure comes back
// from Pause, and the stream is left as it was, with no thread to wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "graph_fixture.h"
#include "test_filters.h"

using namespace dstest;

namespace {

// A stream whose thread start answers `start_answer`. Started, it delivers
// one sample and ends the stream.
class StartStream : public CSourceStream {
 public:
  StartStream(HRESULT* phr, CSource* filter) : CSourceStream(TEXT("Start stream"), phr, filter, u"Out") {}

  HRESULT GetMediaType(CMediaType* mt) override {
    *mt = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    ALLOCATOR_PROPERTIES want{2, 64, 1, 0}, got{};
    return alloc->SetProperties(&want, &got);
  }
  HRESULT OnThreadCreate() override {
    ++starts;
    m_filled = 0;
    return start_answer;
  }
  HRESULT OnThreadDestroy() override {
    ++ends;
    return S_OK;
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    if (m_filled++ > 0) return S_FALSE;
    sample->SetActualDataLength(8);
    return S_OK;
  }
  bool HasThread() { return ThreadExists() != FALSE; }

  std::atomic<HRESULT> start_answer{S_OK};
  std::atomic<int> starts{0};
  std::atomic<int> ends{0};

 private:
  int m_filled = 0;
};

class StartSource : public CSource {
 public:
  StartSource() : CSource(TEXT("Start source"), nullptr, GUID_NULL) {
    HRESULT hr = S_OK;
    m_stream = new StartStream(&hr, this);
    NonDelegatingAddRef();  // the test's reference
  }
  IBaseFilter* AsFilter() { return static_cast<IBaseFilter*>(this); }
  StartStream* Stream() { return m_stream; }

 private:
  StartStream* m_stream;
};

// Runs a call that must return. One that is still waiting after twenty
// seconds has hung for good: the run ends there, naming it, rather than at
// the test's time-out.
template <class F>
HRESULT Returns(const char* what, F call) {
  std::atomic<bool> done{false};
  std::thread watch([&] {
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    std::fprintf(stderr, "%s never returned\n", what);
    std::abort();
  });
  HRESULT hr = call();
  done = true;
  watch.join();
  return hr;
}

class FailedStart : public GraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GraphTest::SetUp());
    source = new StartSource;
    sink = new TestFilter(TestFilter::Sink, "sink");
    ASSERT_EQ(graph->AddFilter(source->AsFilter(), u"Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink->AsFilter(), u"Sink"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(source->Stream(), sink->Pin(), nullptr), S_OK);
    source->Stream()->start_answer = kRefused;
  }
  void TearDown() override {
    ReleaseGraph();
    if (source) source->Release();
    if (sink) sink->Release();
    EndCom();
  }
  HRESULT StopGraph() override {
    return Returns("the graph's Stop", [&] { return control->Stop(); });
  }

  static constexpr HRESULT kRefused = E_ACCESSDENIED;
  StartSource* source = nullptr;
  TestFilter* sink = nullptr;
};

TEST_F(FailedStart, PauseReportsItAndTheStreamKeepsNoThread) {
  StartStream* stream = source->Stream();
  EXPECT_EQ(Returns("the graph's Pause", [&] { return control->Pause(); }), kRefused);
  EXPECT_EQ(stream->starts.load(), 1);
  EXPECT_EQ(stream->ends.load(), 1) << "the thread let go of what it had started";
  EXPECT_FALSE(stream->HasThread()) << "the ended thread's handle was let go";
  EXPECT_EQ(Returns("the graph's Stop", [&] { return control->Stop(); }), S_OK);

  // The stream's own Inactive has no thread to wait for, so a filter that
  // deactivates its pins itself gets them back.
  EXPECT_EQ(Returns("the stream's Inactive", [&] { return stream->Inactive(); }), S_OK);

  // Each Pause starts a thread afresh and reports its start's failure.
  EXPECT_EQ(Returns("the second Pause", [&] { return control->Pause(); }), kRefused);
  EXPECT_EQ(stream->starts.load(), 2);
  EXPECT_EQ(Returns("the second Stop", [&] { return control->Stop(); }), S_OK);
}

TEST_F(FailedStart, AStartThatSucceedsLaterRunsTheStream) {
  StartStream* stream = source->Stream();
  ASSERT_EQ(Returns("the graph's Pause", [&] { return control->Pause(); }), kRefused);
  ASSERT_EQ(Returns("the graph's Stop", [&] { return control->Stop(); }), S_OK);

  stream->start_answer = S_OK;
  ASSERT_EQ(Returns("the graph's Run", [&] { return control->Run(); }), S_OK);
  EXPECT_TRUE(stream->HasThread());
  for (int i = 0; i < 2000 && sink->In()->received == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sink->In()->received.load(), 1) << "the sample the started stream delivered";
  EXPECT_EQ(Returns("the graph's Stop", [&] { return control->Stop(); }), S_OK);
  EXPECT_FALSE(stream->HasThread());
  EXPECT_EQ(stream->starts.load(), 2);
  EXPECT_EQ(stream->ends.load(), 2);
}

}  // namespace
