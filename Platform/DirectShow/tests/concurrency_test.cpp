// State changes and flushes from two threads while a source streams, and an
// allocator decommitted under a thread blocked for a buffer. Run under the
// thread and address sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "test_filters.h"

using namespace dstest;

namespace {

TEST(Concurrency, DecommitReleasesABlockedGetBuffer) {
  HRESULT hr = S_OK;
  auto* alloc = new CMemAllocator(TEXT("test"), nullptr, &hr);
  // The object starts with no references. This takes the one that the last line of the test gives
  // back, where the count must reach zero.
  alloc->NonDelegatingAddRef();
  IMemAllocator* a = alloc;
  // One buffer of 256 bytes, alignment 1, no prefix. With a single buffer, the first GetBuffer
  // empties the allocator and the next has to wait.
  ALLOCATOR_PROPERTIES want{1, 256, 1, 0}, got{};
  ASSERT_EQ(a->SetProperties(&want, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);

  std::atomic<bool> returned{false};
  HRESULT blocked = S_OK;
  // A marker that is not null, so the null check further down shows that the failed GetBuffer
  // wrote the pointer.
  IMediaSample* second = reinterpret_cast<IMediaSample*>(1);
  std::thread waiter([&] {
    blocked = a->GetBuffer(&second, nullptr, nullptr, 0);
    returned = true;
  });
  // Gives the waiter time to block. A slow thread start cannot fail the next check, since the flag
  // is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned) << "waits while every buffer is out";
  ASSERT_EQ(a->Decommit(), S_OK);
  // The join also orders memory: blocked and second are plain variables written by the waiter, so
  // they are read after it.
  waiter.join();
  EXPECT_EQ(blocked, VFW_E_NOT_COMMITTED);
  EXPECT_EQ(second, nullptr);
  held->Release();  // the last buffer back: the decommit completes

  // A waiter woken by a returned buffer gets that buffer.
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  IMediaSample* handed = nullptr;
  // The result is not kept; a non-null pointer after the join stands for success.
  std::thread second_waiter([&] { a->GetBuffer(&handed, nullptr, nullptr, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  held->Release();
  second_waiter.join();
  ASSERT_NE(handed, nullptr);
  handed->Release();
  a->Decommit();
  EXPECT_EQ(alloc->NonDelegatingRelease(), 0u) << "no sample keeps the allocator";
}

TEST(Concurrency, StateChangesAndFlushesFromTwoThreadsWhileStreaming) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             reinterpret_cast<void**>(&graph)),
            S_OK);
  IBaseFilter* filters[3] = {};
  const CLSID* classes[3] = {&CLSID_TestPushSource, &CLSID_SampleGrabber, &CLSID_NullRenderer};
  const char16_t* names[3] = {u"Source", u"Grabber", u"Renderer"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(CoCreateInstance(*classes[i], nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&filters[i])),
              S_OK);
    ASSERT_EQ(graph->AddFilter(filters[i], names[i]), S_OK);
  }
  IPin *out = nullptr, *grab_in = nullptr, *grab_out = nullptr, *render_in = nullptr;
  filters[0]->FindPin(u"Capture", &out);
  filters[1]->FindPin(u"Input", &grab_in);
  filters[1]->FindPin(u"Output", &grab_out);
  filters[2]->FindPin(u"In", &render_in);
  ASSERT_EQ(graph->Connect(out, grab_in), S_OK);
  ASSERT_EQ(graph->Connect(grab_out, render_in), S_OK);
  IMediaFilter* whole = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&whole));
  ASSERT_EQ(whole->SetSyncSource(nullptr), S_OK);  // no clock: the source streams as fast as it can
  whole->Release();
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    // Fixed seeds here and below repeat the same delays and choices on each run; how the two
    // threads interleave still varies.
    std::mt19937 rng(7);
    // The flag is tested between pairs, so a BeginFlush is followed by its EndFlush even when the
    // test is ending.
    while (!done) {
      grab_in->BeginFlush();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      grab_in->EndFlush();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
  std::mt19937 rng(11);
  for (int i = 0; i < 150; ++i) {
    switch (rng() % 3) {
      case 0:
        // Run and Pause may return S_FALSE while the change is still under way, so success is
        // enough; Stop has to give S_OK.
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        break;
      case 1:
        EXPECT_TRUE(SUCCEEDED(control->Pause()));
        break;
      default:
        EXPECT_EQ(control->Stop(), S_OK);
        break;
    }
    // From 0 to 499 microseconds, short enough for a new change to arrive while the last one is
    // still settling.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
  }
  done = true;
  // The flusher uses grab_in, so it has to be gone before the pins are released.
  flusher.join();
  EXPECT_EQ(control->Stop(), S_OK);
  // No filter state has the value -1, so the check for State_Stopped, which is 0, also shows that
  // GetState wrote it.
  OAFilterState state = -1;
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);

  // Pins and control go first, then the graph, which holds its own references on the filters. Only
  // then can each filter's last release return zero.
  for (IPin* p : {out, grab_in, grab_out, render_in}) p->Release();
  control->Release();
  EXPECT_EQ(graph->Release(), 0u);
  for (IBaseFilter* f : filters) EXPECT_EQ(f->Release(), 0u) << "every reference given back";
  CoUninitialize();
}

}  // namespace
