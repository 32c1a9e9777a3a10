// The order filters change state in, GetState while a renderer waits for its
// first sample, completion events, and reference clocks on the stepped clock.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <thread>

#include "graph_fixture.h"
#include "test_filters.h"

using namespace dstest;

namespace {

constexpr int64_t kMs = tarn::clock::kNsPerMs;

// True once the handle is signalled (polled in real time: the layer's own
// timed waits would stand still in virtual time).
bool SignaledSoon(HANDLE h) {
  for (int i = 0; i < 2000; ++i) {
    // A zero wait asks without blocking. For an auto-reset event a successful wait also takes the
    // signal, so a true answer can't be had twice from one SetEvent.
    if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Calls f up to 2000 times with 1 ms between, in real time. f may be called many times, so it must
// tolerate that or gather its results across calls.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Graph : public GraphTest {
 protected:
  void TearDown() override {
    ReleaseGraph();
    for (TestFilter* f : owned) {
      // The graph has been released by now, so a count of 1 shows that nothing took a reference to
      // the filter without giving it back.
      EXPECT_EQ(f->Refs(), 1);
      f->Release();
    }
    EndCom();
  }
  // The fixture keeps the creating reference in owned and drops it in TearDown; tests must not
  // release the result. A source is given one type to propose, so that Connect has something to
  // agree on.
  TestFilter* Add(TestFilter::Kind kind, const char* label, const char16_t* name) {
    auto* f = new TestFilter(kind, label, &log);
    if (kind == TestFilter::Source) f->Out()->proposals = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY)};
    owned.push_back(f);
    EXPECT_EQ(graph->AddFilter(f->AsFilter(), name), S_OK);
    return f;
  }
  // Unlike Add, this passes the reference to the caller, and the test has to release the filter
  // itself.
  IBaseFilter* Create(REFCLSID clsid, const char16_t* name) {
    IBaseFilter* f = nullptr;
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
        S_OK);
    EXPECT_EQ(graph->AddFilter(f, name), S_OK);
    return f;
  }
  // Returns a borrowed pointer, valid while the filter lives. The id must name a pin the filter
  // has, since the result is used without a check.
  static IPin* PinOf(IBaseFilter* f, const char16_t* id) {
    IPin* pin = nullptr;
    f->FindPin(id, &pin);
    pin->Release();  // the filter keeps its pins
    return pin;
  }

  StateLog log;
  std::vector<TestFilter*> owned;
};

TEST_F(Graph, FiltersChangeStateDownstreamFirst) {
  TestFilter* source = Add(TestFilter::Source, "source", u"Source");
  TestFilter* sink = Add(TestFilter::Sink, "sink", u"Sink");
  ASSERT_EQ(graph->Connect(source->Pin(), sink->Pin()), S_OK);

  struct Step {
    HRESULT (IMediaControl::*call)();
    std::vector<std::string> seen;
    OAFilterState state;
  };
  // The rows are one sequence, each starting from the state the row before left. Run from stopped
  // takes every filter through Pause first, and so does Stop from running, while Stop from paused
  // goes there directly. Within each change the sink comes before the source, so that it is ready
  // before data can reach it.
  const Step steps[] = {
      {&IMediaControl::Pause, {"sink:Pause", "source:Pause"}, State_Paused},
      {&IMediaControl::Run, {"sink:Run", "source:Run"}, State_Running},
      {&IMediaControl::Pause, {"sink:Pause", "source:Pause"}, State_Paused},
      {&IMediaControl::Stop, {"sink:Stop", "source:Stop"}, State_Stopped},
      {&IMediaControl::Run, {"sink:Pause", "source:Pause", "sink:Run", "source:Run"}, State_Running},
      {&IMediaControl::Stop, {"sink:Pause", "source:Pause", "sink:Stop", "source:Stop"}, State_Stopped},
  };
  for (const Step& step : steps) {
    // Cleared on each step, so the comparison covers the calls of this step alone.
    log.entries.clear();
    EXPECT_EQ((control->*step.call)(), S_OK);
    EXPECT_EQ(log.entries, step.seen);
    // Not a valid state, so a GetState that leaves it unwritten fails the comparison below.
    OAFilterState state = -1;
    EXPECT_EQ(control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, step.state);
  }
}

TEST_F(Graph, AFiltersFalseFromPauseOrRunIsPassedOn) {
  TestFilter* source = Add(TestFilter::Source, "source", u"Source");
  TestFilter* sink = Add(TestFilter::Sink, "sink", u"Sink");
  ASSERT_EQ(graph->Connect(source->Pin(), sink->Pin()), S_OK);
  source->pause_answer = S_FALSE;
  EXPECT_EQ(control->Pause(), S_FALSE);
  OAFilterState state = -1;
  EXPECT_EQ(control->GetState(0, &state), S_OK) << "the graph does not wait on that filter";
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(control->Stop(), S_OK);
  // Run from stopped pauses the filters on the way, so the source's S_FALSE comes back through Run
  // too, although its own run reports no such thing.
  EXPECT_EQ(control->Run(), S_FALSE);
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Running);
}

TEST_F(Graph, GetStateWhileARendererWaitsForItsFirstSample) {
  tarn::clock::UseVirtual();
  TestFilter* source = Add(TestFilter::Source, "source", u"Source");
  IBaseFilter* renderer = Create(CLSID_NullRenderer, u"Renderer");
  ASSERT_EQ(graph->Connect(source->Pin(), PinOf(renderer, u"In")), S_OK);
  ASSERT_EQ(control->Pause(), S_OK);

  OAFilterState state = -1;
  // A time-out of 0 asks without waiting: the renderer has no sample yet, so the pause is still
  // under way, though the state is already given as paused.
  EXPECT_EQ(control->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(state, State_Paused);
  HRESULT waited = S_OK;
  // The wait of 100 ms runs in virtual time and would block this thread for good, so another
  // thread asks while this one moves the clock.
  std::thread asker([&] { waited = control->GetState(100, &state); });
  // Time may advance only once the asker is asleep. Advanced earlier, the clock would have moved
  // before the time-out began, and the join would never return.
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(100 * kMs);
  asker.join();
  EXPECT_EQ(waited, VFW_S_STATE_INTERMEDIATE) << "still waiting after its time-out";

  // The first sample completes the pause; the renderer holds it until Run.
  IMediaSample* sample = nullptr;
  ASSERT_EQ(source->Out()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME start = 0, stop = 400000;
  sample->SetTime(&start, &stop);
  // Atomic because it is read below while the other thread may still write it. delivery can be a
  // plain variable, as it is read after the join.
  std::atomic<bool> delivered{false};
  HRESULT delivery = E_FAIL;
  std::thread streaming([&] {
    delivery = source->Out()->Deliver(sample);
    delivered = true;
  });
  // S_OK replaces the intermediate answer once the sample has reached the renderer, which happens
  // on the other thread at a moment this one can't know.
  EXPECT_TRUE(Eventually([&] { return control->GetState(0, &state) == S_OK; }));
  EXPECT_FALSE(delivered) << "held while paused";
  ASSERT_EQ(control->Run(), S_OK);
  // Returns only if Run made the renderer let go of the sample.
  streaming.join();
  EXPECT_EQ(delivery, S_OK);
  sample->Release();
  control->Stop();
  // Create handed this reference to the test; the graph holds its own.
  renderer->Release();
}

TEST_F(Graph, CompleteOnceEveryRendererHasEnded) {
  TestFilter* source1 = Add(TestFilter::Source, "source1", u"Source 1");
  TestFilter* sink1 = Add(TestFilter::Sink, "sink1", u"Sink 1");
  TestFilter* source2 = Add(TestFilter::Source, "source2", u"Source 2");
  TestFilter* sink2 = Add(TestFilter::Sink, "sink2", u"Sink 2");
  ASSERT_EQ(graph->Connect(source1->Pin(), sink1->Pin()), S_OK);
  ASSERT_EQ(graph->Connect(source2->Pin(), sink2->Pin()), S_OK);
  ASSERT_EQ(control->Run(), S_OK);

  long code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  source1->Out()->DeliverEndOfStream();
  // With a time-out of 0, E_ABORT means that the queue is empty: the end of one stream must not
  // show up as an event by itself.
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "one renderer is still playing";
  long done = -1;
  EXPECT_EQ(events->WaitForCompletion(0, &done), E_ABORT);

  sink1->NotifyEvent(EC_USER + 7, 11, 22);  // a filter's own event passes through
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_USER + 7);
  EXPECT_EQ(p1, 11);
  EXPECT_EQ(p2, 22);
  EXPECT_EQ(events->FreeEventParams(code, p1, p2), S_OK);

  // The second and last stream ends here, and only now may EC_COMPLETE appear.
  source2->Out()->DeliverEndOfStream();
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "one EC_COMPLETE for the graph";
  // EC_COMPLETE has already been taken from the queue, so completion must be remembered apart from
  // it.
  EXPECT_EQ(events->WaitForCompletion(0, &done), S_OK);
  EXPECT_EQ(done, EC_COMPLETE);

  OAEVENT handle = 0;
  // The handle belongs to the graph, so the test does not close it. It is signalled while events
  // are queued, which the two waits below check on an empty queue and after one more event.
  ASSERT_EQ(events->GetEventHandle(&handle), S_OK);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), WAIT_TIMEOUT) << "queue empty";
  sink2->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), WAIT_OBJECT_0);
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  // E_FAIL is a negative HRESULT and is widened to LONG_PTR with its sign, so the comparison holds
  // for 64-bit parameters too.
  EXPECT_EQ(p1, E_FAIL);
}

// A renderer left unconnected in the graph gets no stream to end: the
// graph's completion waits only for the connected ones.
TEST_F(Graph, AnUnconnectedRendererIsNotWaitedFor) {
  TestFilter* source = Add(TestFilter::Source, "source", u"Source");
  TestFilter* sink = Add(TestFilter::Sink, "sink", u"Sink");
  // In the graph but connected to nothing, so no end of stream can ever reach it.
  Add(TestFilter::Sink, "idle", u"Idle sink");
  ASSERT_EQ(graph->Connect(source->Pin(), sink->Pin()), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  source->Out()->DeliverEndOfStream();
  long code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  long done = -1;
  EXPECT_EQ(events->WaitForCompletion(0, &done), S_OK);
  EXPECT_EQ(done, EC_COMPLETE);
  EXPECT_EQ(control->Stop(), S_OK);
}

TEST_F(Graph, ClockIsARenderersElseAnyFiltersElseTheSystemClock) {
  TestFilter* source = Add(TestFilter::Source, "source", u"Source");
  TestFilter* sink = Add(TestFilter::Sink, "sink", u"Sink");
  ASSERT_EQ(graph->Connect(source->Pin(), sink->Pin()), S_OK);
  IMediaFilter* whole = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&whole));
  IReferenceClock* clock = nullptr;
  // The graph was given no clock, so it has to pick one by the time it leaves the stopped state.
  ASSERT_EQ(control->Pause(), S_OK);
  ASSERT_EQ(whole->GetSyncSource(&clock), S_OK);
  ASSERT_NE(clock, nullptr) << "no filter has a clock: the system clock";
  IReferenceClock* given = nullptr;
  source->GetSyncSource(&given);
  EXPECT_EQ(given, clock) << "every filter is given the graph's clock";
  // GetSyncSource adds a reference for the caller each time, so given and clock are released
  // separately even though they are the same object.
  given->Release();
  clock->Release();
  EXPECT_EQ(whole->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);
  ASSERT_EQ(control->Stop(), S_OK);

  // Setting no clock is a choice of its own and differs from never having set one: the Run that
  // follows must not fall back to the system clock.
  ASSERT_EQ(whole->SetSyncSource(nullptr), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_EQ(whole->GetSyncSource(&clock), S_OK);
  EXPECT_EQ(clock, nullptr) << "SetSyncSource(NULL): the graph runs without a clock";
  sink->GetSyncSource(&given);
  EXPECT_EQ(given, nullptr);
  ASSERT_EQ(control->Stop(), S_OK);
  whole->Release();
}

// A clock whose private time the test sets.
class SteppedClock : public CBaseReferenceClock {
 public:
  SteppedClock() : CBaseReferenceClock(TEXT("stepped"), nullptr, nullptr) {}
  // now is atomic because the base class has a thread of its own that may read the time while the
  // test sets it.
  REFERENCE_TIME GetPrivateTime() override { return now.load(); }
  std::atomic<REFERENCE_TIME> now{0};
};

TEST(ReferenceClock, GetTimeNeverRunsBackwards) {
  auto* clock = new SteppedClock;
  // A CUnknown starts with a count of zero, so the test takes the first reference; the matching
  // release at the end deletes the object.
  clock->NonDelegatingAddRef();
  struct Step {
    REFERENCE_TIME private_time;
    REFERENCE_TIME got;
    HRESULT hr;
  };
  // The third row matters: private time is back at 1000, equal to the last time given out, and
  // that still counts as no progress, hence S_FALSE. Only 1500 moves the clock on again.
  const Step steps[] = {{1000, 1000, S_OK}, {500, 1000, S_FALSE}, {1000, 1000, S_FALSE}, {1500, 1500, S_OK}};
  for (const Step& s : steps) {
    clock->now = s.private_time;
    REFERENCE_TIME t = 0;
    EXPECT_EQ(clock->GetTime(&t), s.hr) << s.private_time;
    EXPECT_EQ(t, s.got) << s.private_time;
  }
  clock->NonDelegatingRelease();
}

TEST(ReferenceClock, AdvisesFireOnTheSteppedClock) {
  // The virtual clock counts in nanoseconds: 1000000000 ns are 10000000 units of 100 ns, the value
  // expected below.
  tarn::clock::UseVirtual(1'000'000'000);
  HRESULT hr = S_OK;
  CUnknown* object = CSystemClock::CreateInstance(nullptr, &hr);
  object->NonDelegatingAddRef();
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)), S_OK);
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  EXPECT_EQ(now, 10'000'000) << "the layer's clock in 100 ns units";

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 100, nullptr);
  DWORD_PTR once = 0, periodic = 0, cancelled = 0;
  // Due at now + 400000, which is 40 ms from here. The periodic advise starts at 10 ms and repeats
  // every 10 ms.
  ASSERT_EQ(clock->AdviseTime(now, 400000, reinterpret_cast<HEVENT>(event), &once), S_OK);
  ASSERT_EQ(clock->AdvisePeriodic(now + 100000, 100000, reinterpret_cast<HSEMAPHORE>(semaphore), &periodic),
            S_OK);
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Would be due at 20 ms, but is withdrawn before the clock moves. The second Unadvise gets
  // S_FALSE because the cookie is no longer known.
  ASSERT_EQ(clock->AdviseTime(now, 200000, reinterpret_cast<HEVENT>(other), &cancelled), S_OK);
  EXPECT_EQ(clock->Unadvise(cancelled), S_OK);
  EXPECT_EQ(clock->Unadvise(cancelled), S_FALSE);
  DWORD_PTR cookie = 0;
  // A one-shot without an event and a period of zero are both refused.
  EXPECT_EQ(clock->AdviseTime(now, 100, 0, &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdvisePeriodic(now, 0, reinterpret_cast<HSEMAPHORE>(semaphore), &cookie), E_INVALIDARG);

  // Counts the releases since the last call and uses them up, so each step sees just its own.
  auto releases = [&] {
    int n = 0;
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++n;
    return n;
  };
  struct Step {
    int64_t advance_ms;
    bool once_fired;
    int periodic_releases;
  };
  // 10 ms periods from 10 ms; the one-shot at 40 ms.
  const Step steps[] = {{9, false, 0}, {1, false, 1}, {29, false, 2}, {1, true, 1}, {30, false, 3}};
  for (const Step& s : steps) {
    // The clock's thread must be asleep on its next due time before time moves on.
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(s.advance_ms * kMs);
    if (s.periodic_releases > 0) {
      int got = 0;
      ASSERT_TRUE(Eventually([&] {
        // The releases may come in over several polls, and each poll uses up what it finds, so
        // they are added up. The check for equality afterwards catches one too many.
        got += releases();
        return got >= s.periodic_releases;
      }));
      EXPECT_EQ(got, s.periodic_releases);
    }
    if (s.once_fired) {
      // The wait takes the signal of the auto-reset event, so the next step can show that the
      // one-shot does not fire again.
      EXPECT_TRUE(SignaledSoon(event));
    } else {
      // Once the clock's thread sleeps again it has dealt with the advance, so finding nothing now
      // means that nothing fired and not that the test looked too soon.
      ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
      EXPECT_EQ(releases(), 0);
    }
  }
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT) << "an unadvised time never fires";
  EXPECT_EQ(clock->Unadvise(periodic), S_OK);
  // Five more periods pass without a release, since the periodic advise is withdrawn.
  tarn::clock::Advance(50 * kMs);
  EXPECT_EQ(releases(), 0);
  // Two references are held: the one from the query for IReferenceClock and the one taken at the
  // start.
  clock->Release();
  object->NonDelegatingRelease();
  CloseHandle(event);
  CloseHandle(other);
  CloseHandle(semaphore);
  // This test has no fixture to tidy up after it, so it puts real time back for whatever runs next
  // in the process.
  tarn::clock::UseReal();
}

}  // namespace
