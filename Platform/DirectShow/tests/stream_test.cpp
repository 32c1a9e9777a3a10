// The push source through the sample grabber into the null renderer, in
// virtual time: every frame in order at its time, and the grabber's modes.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "graph_fixture.h"
#include "test_filters.h"

using namespace dstest;

namespace {

constexpr int64_t kMs = tarn::clock::kNsPerMs;
constexpr REFERENCE_TIME kPeriod = 400000;  // 25 frames a second

// Polls in real time up to 5000 times, 1 ms apart, as virtual time stands still unless a test
// moves it.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Records what each callback is handed.
class Recorder : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants and free nothing: a recorder lives on the stack of its test. A test
  // must therefore take it out of the grabber with SetCallback(nullptr, 0) before it goes out of
  // scope.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double time, IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    Add(time, data, start, stop);
    return S_OK;
  }
  STDMETHODIMP BufferCB(double time, BYTE* data, long) override {
    // This callback gets no sample and so no times; -1 marks both as absent.
    Add(time, data, -1, -1);
    return S_OK;
  }
  struct Frame {
    uint64_t stamp;
    double time;
    REFERENCE_TIME start, stop;
  };
  // Returns a copy, so a test can go through the frames while the streaming thread may still add
  // to the original.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> hold(lock);
    return frames;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return frames.size();
  }

 private:
  void Add(double time, const BYTE* data, REFERENCE_TIME start, REFERENCE_TIME stop) {
    uint64_t stamp = 0;
    // Reads the number PushStream put into the first eight bytes, so a frame must be at least that
    // long; the smallest used here has 64 bytes.
    std::memcpy(&stamp, data, 8);
    std::lock_guard<std::mutex> hold(lock);
    frames.push_back({stamp, time, start, stop});
  }
  std::mutex lock;
  std::vector<Frame> frames;
};

class Stream : public GraphTest {
 protected:
  void SetUp() override {
    // Comes before the base SetUp, so the graph and the filters are made with virtual time already
    // in force.
    tarn::clock::UseVirtual(5'000'000'000);
    ASSERT_NO_FATAL_FAILURE(GraphTest::SetUp());
    source = Create(CLSID_TestPushSource, u"Source");
    grabber_filter = Create(CLSID_SampleGrabber, u"Grabber");
    renderer = Create(CLSID_NullRenderer, u"Renderer");
    grabber_filter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
  }
  void TearDown() override {
    ReleaseGraph();
    if (grabber) grabber->Release();
    for (IBaseFilter* f : {source, grabber_filter, renderer})
      if (f) f->Release();
    EndCom();
  }
  IBaseFilter* Create(REFCLSID clsid, const char16_t* name) {
    IBaseFilter* f = nullptr;
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
        S_OK);
    EXPECT_EQ(graph->AddFilter(f, name), S_OK);
    return f;
  }
  // Borrowed like the filter's own pins; null if there is no pin with that id.
  static IPin* PinOf(IBaseFilter* f, const char16_t* id) {
    IPin* pin = nullptr;
    f->FindPin(id, &pin);
    if (pin) pin->Release();
    return pin;
  }
  // Edits the current format and hands it back, leaving biSizeImage as it was, because the source
  // works the sizes out again. Has to come before ConnectAll: a connected pin refuses a new
  // format.
  void SetFormat(const GUID& sub, LONG width, LONG height) {
    IAMStreamConfig* config = nullptr;
    ASSERT_EQ(
        PinOf(source, u"Capture")->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)),
        S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(config->GetFormat(&mt), S_OK);
    mt->subtype = sub;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->AvgTimePerFrame = kPeriod;
    ASSERT_EQ(config->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    config->Release();
  }
  void ConnectAll() {
    ASSERT_EQ(graph->Connect(PinOf(source, u"Capture"), PinOf(grabber_filter, u"Input")), S_OK);
    ASSERT_EQ(graph->Connect(PinOf(grabber_filter, u"Output"), PinOf(renderer, u"In")), S_OK);
  }
  // Steps the clock one frame period at a time until `count` frames came.
  void StepUntil(Recorder& recorder, size_t count) {
    // Frame 0 is due as the graph runs.
    ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 1; }));
    while (recorder.Count() < count) {
      size_t before = recorder.Count();
      // The wait for the next frame must be in place before time moves, or the step could pass
      // before anyone waits for it.
      ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
      // From units of 100 ns to nanoseconds: 400000 * 100 = 40000000 ns, one period of 40 ms,
      // which makes exactly one more frame due.
      tarn::clock::Advance(kPeriod * 100);
      ASSERT_TRUE(Eventually([&] { return recorder.Count() > before; })) << "frame " << before;
    }
  }

  IBaseFilter* source = nullptr;
  IBaseFilter* grabber_filter = nullptr;
  IBaseFilter* renderer = nullptr;
  ISampleGrabber* grabber = nullptr;
};

TEST_F(Stream, EveryFrameInOrderAtItsTime) {
  SetFormat(MEDIASUBTYPE_V210, 96, 4);
  CMediaType wanted = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_V210, GUID_NULL);
  ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
  ConnectAll();
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(grabber->GetConnectedMediaType(&connected), S_OK);
  EXPECT_EQ(connected.subtype, MEDIASUBTYPE_V210);
  // 96 pixels of V210 take two groups of 48 at 128 bytes, so 256 bytes a line, times 4 lines.
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biSizeImage, 256u * 4);
  // Frees the format block only, as the structure itself is on the stack.
  FreeMediaType(connected);

  Recorder recorder;
  ASSERT_EQ(grabber->SetCallback(&recorder, 0), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(Eventually([&] { return recorder.Count() == 1; })) << "frame 0 is due at once";
  StepUntil(recorder, 12);
  std::vector<Recorder::Frame> frames = recorder.Frames();
  // StepUntil stops at 12 or more, so an exact count shows that no step let a second frame
  // through.
  ASSERT_EQ(frames.size(), 12u) << "none ahead of its time";
  for (size_t n = 0; n < frames.size(); ++n) {
    EXPECT_EQ(frames[n].stamp, n);
    EXPECT_EQ(frames[n].start, REFERENCE_TIME(n) * kPeriod);
    EXPECT_EQ(frames[n].stop, REFERENCE_TIME(n + 1) * kPeriod);
    // The callback gets seconds: 400000 units of 100 ns are 0.04 s.
    EXPECT_DOUBLE_EQ(frames[n].time, double(n) * 0.04);
  }
  ASSERT_EQ(control->Stop(), S_OK);
  grabber->SetCallback(nullptr, 0);
}

TEST_F(Stream, BufferedSampleAndBufferCallback) {
  SetFormat(MEDIASUBTYPE_UYVY, 16, 2);
  ConnectAll();
  long size = 0;
  EXPECT_EQ(grabber->GetCurrentBuffer(&size, nullptr), VFW_E_WRONG_STATE) << "not buffering";
  ASSERT_EQ(grabber->SetBufferSamples(TRUE), S_OK);
  Recorder recorder;
  ASSERT_EQ(grabber->SetCallback(&recorder, 1), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  StepUntil(recorder, 3);
  ASSERT_EQ(control->Stop(), S_OK);
  // A null buffer asks for the size alone: 16 pixels * 2 bytes * 2 lines = 64.
  ASSERT_EQ(grabber->GetCurrentBuffer(&size, nullptr), S_OK);
  EXPECT_EQ(size, 64);
  // The buffer is handed over as longs; the extra element covers a size that does not divide
  // evenly.
  std::vector<long> copy(size_t(size) / sizeof(long) + 1);
  // 8 bytes are offered for 64, which must be refused and not cut short.
  long small = 8;
  EXPECT_EQ(grabber->GetCurrentBuffer(&small, copy.data()), E_OUTOFMEMORY);
  ASSERT_EQ(grabber->GetCurrentBuffer(&size, copy.data()), S_OK);
  uint64_t stamp = 0;
  std::memcpy(&stamp, copy.data(), 8);
  // Three frames came, numbered 0 to 2, and frame 3 was not due without another step of the clock.
  EXPECT_EQ(stamp, 2u) << "the last frame grabbed";
  for (const Recorder::Frame& f : recorder.Frames())
    EXPECT_EQ(f.start, -1) << "buffer callback has no sample";
  grabber->SetCallback(nullptr, 0);
}

TEST_F(Stream, OneShotGrabsOneFrameAndEndsTheStream) {
  SetFormat(MEDIASUBTYPE_YUY2, 16, 2);
  ConnectAll();
  Recorder recorder;
  grabber->SetCallback(&recorder, 0);
  ASSERT_EQ(grabber->SetOneShot(TRUE), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  long code = 0;
  ASSERT_TRUE(Eventually([&] {
    LONG_PTR p1, p2;
    return events->GetEvent(&code, &p1, &p2, 0) == S_OK;
  }));
  EXPECT_EQ(code, EC_COMPLETE);
  // Three more frame periods go by after completion, in which further frames fall due; the count
  // below must still be 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(kPeriod * 100);
  }
  ASSERT_EQ(control->Stop(), S_OK);
  EXPECT_EQ(recorder.Count(), 1u);
  grabber->SetCallback(nullptr, 0);
}

TEST_F(Stream, GrabberRefusesTypesOtherThanItsOwn) {
  SetFormat(MEDIASUBTYPE_UYVY, 16, 2);
  // The grabber is told to take V210 while the source offers UYVY, so the two pins have no type in
  // common.
  CMediaType wanted = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_V210, GUID_NULL);
  grabber->SetMediaType(&wanted);
  EXPECT_EQ(graph->Connect(PinOf(source, u"Capture"), PinOf(grabber_filter, u"Input")),
            VFW_E_NO_ACCEPTABLE_TYPES);
  AM_MEDIA_TYPE connected{};
  EXPECT_EQ(grabber->GetConnectedMediaType(&connected), VFW_E_NOT_CONNECTED);
}

}  // namespace
