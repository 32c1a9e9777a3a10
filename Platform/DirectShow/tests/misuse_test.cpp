// Calls made at the wrong time or with the wrong objects: each answers its
// code and changes nothing.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <thread>

#include "graph_fixture.h"
#include "test_filters.h"

using namespace dstest;

namespace {

// Makes calls that a filter graph, its pins or an allocator must refuse, and checks after the
// refusal that connections, names and reference counts are as they were. The fixture puts one
// source and one sink in a graph, unconnected, and each test connects them as it needs. After a
// test it lets the graph go and then expects one reference on each filter, so a call that leaks a
// reference fails there even if its return code was right. The allocator tests need no graph and
// work on a CMemAllocator directly.
class GraphFixture : public GraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GraphTest::SetUp());
    source = new TestFilter(TestFilter::Source, "source");
    sink = new TestFilter(TestFilter::Sink, "sink");
    source->Out()->proposals = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY)};
    ASSERT_EQ(graph->AddFilter(source->AsFilter(), u"Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink->AsFilter(), u"Sink"), S_OK);
  }
  void TearDown() override {
    ReleaseGraph();
    // Null when SetUp stopped before making the filters. The counts are expected and not asserted,
    // so a wrong one still lets the rest of the clean-up run.
    if (source) {
      EXPECT_EQ(source->Refs(), 1) << "the graph let go of every reference";
      source->Release();
    }
    if (sink) {
      EXPECT_EQ(sink->Refs(), 1);
      sink->Release();
    }
    EndCom();
  }
  // A null to asks whether the pin is unconnected. The peer's reference is given back before the
  // comparison, which looks at the address alone.
  bool Connected(IPin* pin, IPin* to) {
    IPin* peer = nullptr;
    if (pin->ConnectedTo(&peer) != S_OK) return to == nullptr;
    peer->Release();
    return peer == to;
  }

  TestFilter* source = nullptr;
  TestFilter* sink = nullptr;
};

TEST_F(GraphFixture, ConnectingAConnectedPinAgain) {
  auto* second = new TestFilter(TestFilter::Sink, "second");
  ASSERT_EQ(graph->AddFilter(second->AsFilter(), u"Second"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(source->Pin(), sink->Pin(), nullptr), S_OK);
  EXPECT_EQ(graph->ConnectDirect(source->Pin(), second->Pin(), nullptr), VFW_E_ALREADY_CONNECTED);
  // Here the call starts at the free pin, so the refusal has to come from the state of the pin it
  // is given.
  EXPECT_EQ(second->Pin()->Connect(source->Pin(), nullptr), VFW_E_ALREADY_CONNECTED) << "from the other side";
  EXPECT_TRUE(Connected(source->Pin(), sink->Pin()));
  EXPECT_TRUE(Connected(second->Pin(), nullptr));
  // TearDown knows just source and sink, so a test that adds another filter must take it out and
  // release it itself.
  ASSERT_EQ(graph->RemoveFilter(second->AsFilter()), S_OK);
  second->Release();
}

TEST_F(GraphFixture, ConnectingTwoOutputs) {
  auto* other = new TestFilter(TestFilter::Source, "other");
  other->Out()->proposals = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY)};
  ASSERT_EQ(graph->AddFilter(other->AsFilter(), u"Other"), S_OK);
  EXPECT_EQ(graph->Connect(source->Pin(), other->Pin()), VFW_E_INVALID_DIRECTION);
  // Neither side may be left thinking it is connected after the refusal.
  EXPECT_TRUE(Connected(source->Pin(), nullptr));
  EXPECT_TRUE(Connected(other->Pin(), nullptr));
  ASSERT_EQ(graph->RemoveFilter(other->AsFilter()), S_OK);
  other->Release();
}

TEST_F(GraphFixture, ConnectingAFilterNotInTheGraph) {
  auto* outsider = new TestFilter(TestFilter::Sink, "outsider");
  EXPECT_EQ(graph->ConnectDirect(source->Pin(), outsider->Pin(), nullptr), VFW_E_NOT_IN_GRAPH);
  EXPECT_EQ(graph->Connect(source->Pin(), outsider->Pin()), VFW_E_NOT_IN_GRAPH);
  EXPECT_EQ(graph->Disconnect(outsider->Pin()), VFW_E_NOT_IN_GRAPH);
  // An unknown filter gets a different code here than an unknown pin gets from the calls above.
  EXPECT_EQ(graph->RemoveFilter(outsider->AsFilter()), VFW_E_NOT_FOUND);
  EXPECT_TRUE(Connected(source->Pin(), nullptr));
  // The refused calls must not have kept a reference; one is the test's own.
  EXPECT_EQ(outsider->Refs(), 1);
  outsider->Release();
}

TEST_F(GraphFixture, RemovingOrDisconnectingWhileRunning) {
  ASSERT_EQ(graph->ConnectDirect(source->Pin(), sink->Pin(), nullptr), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  EXPECT_EQ(graph->RemoveFilter(sink->AsFilter()), VFW_E_NOT_STOPPED);
  EXPECT_EQ(graph->Disconnect(sink->Pin()), VFW_E_NOT_STOPPED);
  // Asked of the pin directly, so the pin must refuse by itself and not rely on the graph's check.
  EXPECT_EQ(source->Pin()->Disconnect(), VFW_E_NOT_STOPPED);
  auto* late = new TestFilter(TestFilter::Sink, "late");
  // Adding a filter to a running graph is allowed; connecting it is what has to wait for a stop.
  ASSERT_EQ(graph->AddFilter(late->AsFilter(), u"Late"), S_OK);
  EXPECT_EQ(graph->ConnectDirect(source->Pin(), late->Pin(), nullptr), VFW_E_NOT_STOPPED);
  IBaseFilter* found = nullptr;
  // The refused removal must have left the sink in the graph under its name.
  ASSERT_EQ(graph->FindFilterByName(u"Sink", &found), S_OK);
  EXPECT_EQ(found, sink->AsFilter());
  found->Release();
  EXPECT_TRUE(Connected(source->Pin(), sink->Pin()));
  ASSERT_EQ(control->Stop(), S_OK);
  EXPECT_EQ(graph->RemoveFilter(late->AsFilter()), S_OK);
  late->Release();
  EXPECT_EQ(graph->RemoveFilter(sink->AsFilter()), S_OK);
  EXPECT_TRUE(Connected(source->Pin(), nullptr)) << "removal disconnects both sides";
  // Puts the sink back, so the fixture's graph again holds both of its filters.
  ASSERT_EQ(graph->AddFilter(sink->AsFilter(), u"Sink"), S_OK);
}

TEST_F(GraphFixture, DuplicateNameIsMadeUnique) {
  auto* twin = new TestFilter(TestFilter::Sink, "twin");
  // A success code: the filter has joined the graph, but under a changed name.
  EXPECT_EQ(graph->AddFilter(twin->AsFilter(), u"Sink"), VFW_S_DUPLICATE_NAME);
  FILTER_INFO info{};
  ASSERT_EQ(twin->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Sink 0001");
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph));
  // QueryFilterInfo returns the graph with a reference for the caller to release.
  info.pGraph->Release();
  IBaseFilter* found = nullptr;
  ASSERT_EQ(graph->FindFilterByName(u"Sink", &found), S_OK);
  EXPECT_EQ(found, sink->AsFilter());
  found->Release();
  ASSERT_EQ(graph->FindFilterByName(u"Sink 0001", &found), S_OK);
  EXPECT_EQ(found, twin->AsFilter());
  found->Release();
  EXPECT_EQ(graph->FindFilterByName(u"Nobody", &found), VFW_E_NOT_FOUND);
  EXPECT_EQ(graph->AddFilter(twin->AsFilter(), u"Again"), E_INVALIDARG) << "a filter joins a graph once";

  IEnumFilters* all = nullptr;
  ASSERT_EQ(graph->EnumFilters(&all), S_OK);
  IBaseFilter* listed[4] = {};
  ULONG fetched = 0;
  // Four places for three filters, so the enumerator answers S_FALSE with a count of 3. A second
  // entry for the twin, from the refused call above, would make it 4.
  EXPECT_EQ(all->Next(4, listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) listed[i]->Release();
  all->Release();
  ASSERT_EQ(graph->RemoveFilter(twin->AsFilter()), S_OK);
  twin->Release();
}

TEST_F(GraphFixture, GetEventOnAnEmptyQueueWaitsItsTimeOut) {
  tarn::clock::UseVirtual();
  HRESULT hr = S_OK;
  long code = -1;
  std::thread waiter([&] {
    LONG_PTR p1, p2;
    hr = events->GetEvent(&code, &p1, &p2, 40);
  });
  // The waiter must be asleep before time moves, or its 40 ms would be counted from a later moment
  // and the steps below would fall short.
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  // 39 of the 40 ms pass, so the thread must still be asleep; the single millisecond after that
  // completes the time-out.
  tarn::clock::Advance(39 * tarn::clock::kNsPerMs);
  EXPECT_TRUE(tarn::clock::WaitForSleepers(1)) << "still waiting before its time-out";
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  // hr and code are written by the other thread, so they are read only after the join.
  waiter.join();
  EXPECT_EQ(hr, E_ABORT);
  // Started at -1, so 0 shows that a failed GetEvent resets the code.
  EXPECT_EQ(code, 0);
  long immediate = -1;
  LONG_PTR p1, p2;
  // A time-out of 0 returns at once. Nothing advances the clock here, so a call that waited on it
  // would hang.
  EXPECT_EQ(events->GetEvent(&immediate, &p1, &p2, 0), E_ABORT);
}

TEST(Allocator, GetBufferAfterDecommit) {
  HRESULT hr = S_OK;
  auto* alloc = new CMemAllocator(TEXT("test"), nullptr, &hr);
  // The count starts at zero, so this reference keeps the allocator alive until the matching
  // release at the end.
  alloc->NonDelegatingAddRef();
  IMemAllocator* a = alloc;
  // Two buffers of 100 bytes, alignment 1 and no prefix.
  ALLOCATOR_PROPERTIES want{2, 100, 1, 0}, got{};
  ASSERT_EQ(a->SetProperties(&want, &got), S_OK);
  IMediaSample* sample = nullptr;
  EXPECT_EQ(a->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED) << "not committed yet";
  ASSERT_EQ(a->Commit(), S_OK);
  EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);
  ASSERT_EQ(a->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(sample->GetSize(), 100);
  // Succeeds with a sample still out. No new buffers are given from here on, but the memory has to
  // stay until that sample comes back.
  ASSERT_EQ(a->Decommit(), S_OK);
  IMediaSample* more = nullptr;
  EXPECT_EQ(a->GetBuffer(&more, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(more, nullptr);
  EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_BUFFERS_OUTSTANDING) << "one sample is still out";
  sample->Release();
  // The last sample is back, so the decommit is complete and the properties may change again.
  EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
  // An alignment has to be a power of two, which 3 is not.
  ALLOCATOR_PROPERTIES odd{1, 10, 3, 0};
  EXPECT_EQ(a->SetProperties(&odd, &got), VFW_E_BADALIGN);
  alloc->NonDelegatingRelease();
}

TEST(Allocator, NoWaitWhenEveryBufferIsOutAndReuseAfterRelease) {
  HRESULT hr = S_OK;
  auto* alloc = new CMemAllocator(TEXT("test"), nullptr, &hr);
  alloc->NonDelegatingAddRef();
  IMemAllocator* a = alloc;
  ALLOCATOR_PROPERTIES want{1, 64, 16, 0}, got{};
  ASSERT_EQ(a->SetProperties(&want, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* first = nullptr;
  ASSERT_EQ(a->GetBuffer(&first, nullptr, nullptr, 0), S_OK);
  BYTE* data = nullptr;
  first->GetPointer(&data);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
  // Marks the sample with times and a discontinuity, so the checks after reuse have something that
  // must have been reset.
  REFERENCE_TIME start = 10, stop = 20;
  first->SetTime(&start, &stop);
  first->SetDiscontinuity(TRUE);
  IMediaSample* second = nullptr;
  // The one buffer is held by this same thread, so without AM_GBF_NOWAIT the call would wait for a
  // release that cannot come.
  EXPECT_EQ(a->GetBuffer(&second, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  first->Release();
  // There is a single buffer, so this is the one just released.
  ASSERT_EQ(a->GetBuffer(&second, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  EXPECT_EQ(second->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET) << "a reused buffer starts clean";
  EXPECT_EQ(second->IsDiscontinuity(), S_FALSE);
  // One byte more than the buffer's 64.
  EXPECT_EQ(second->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);
  second->Release();
  a->Decommit();
  alloc->NonDelegatingRelease();
}

}  // namespace
