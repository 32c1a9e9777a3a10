// The video renderer on the real stack of both card families (core library,
// kernel layer, driver, simulated card): an AVI the test writes (UYVY and
// V210 at 576i and 486i, V210 at 1080i50 and 720p50), each frame's first
// bytes the number of the frame, plays through the system's file source into
// the renderer with the graph on the renderer's card clock; the card's on-air
// log shows every frame once, in order, each for a whole frame, and Stop puts
// black on air. A frame with VBI lines goes on air byte for byte.
#include <amvideo.h>
#include <gtest/gtest.h>
#include <tarn/debug_sink.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryState.h"
#include "VideoRenderer.h"
#include "bridge/BridgeCard.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

struct Raster {
  const char* fourcc;
  const GUID* subtype;
  int mode, width, height;
  uint32_t frameBytes;
};

// One field of output channel A: its frame's first four bytes, and whether
// the picture was on.
struct AirField {
  uint32_t stamp;
  bool video;
};

class StackVideo : public stack_test::FiltersOnBench, public ::testing::WithParamInterface<const char*> {
 protected:
  StackVideo() : FiltersOnBench(GetParam()) {}
  // From here on every field output channel A shows is kept, as it goes out
  // (the card's own log holds its latest fields only, and its field numbers
  // start again at a change of mode).
  void WatchAir() {
    {
      std::lock_guard l(airLock_);
      air_.clear();
    }
    auto keep = [this](const std::vector<uint8_t>& head) {
      uint32_t stamp = 0;
      if (head.size() >= 4) std::memcpy(&stamp, head.data(), 4);
      std::lock_guard l(airLock_);
      air_.push_back({stamp, !head.empty()});
    };
    if (card)
      card->SetOnAirHeadWatcher(4, keep);
    else
      quill->SetOnAirHeadWatcher(4, keep);
  }
  // Stops watching; the fields shown since WatchAir, oldest first.
  std::vector<AirField> Air() {
    if (card)
      card->SetOnAirHeadWatcher(0, nullptr);
    else
      quill->SetOnAirHeadWatcher(0, nullptr);
    std::lock_guard l(airLock_);
    return air_;
  }
  void PlayEach(const std::vector<Raster>& cases);

 private:
  std::mutex airLock_;
  std::vector<AirField> air_;
};

void StackVideo::PlayEach(const std::vector<Raster>& cases) {
  constexpr int kFrames = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fourcc << " " << c.width << "x" << c.height << " mode " << c.mode);
    const std::string path = testing_support::ScratchRoot() + "/frames_" + c.fourcc + "_" +
                             std::to_string(c.height) + ".avi";
    // The movie runs at the output's rate.
    const TFVideoModeRow rate = tfVideoModeRow(c.mode);
    WriteAvi(path, c.fourcc, c.width, c.height, c.frameBytes, kFrames, uint32_t(rate.numerator),
             uint32_t(rate.denominator));

    IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IBaseFilter* source = Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    ASSERT_NE(source, nullptr);
    IFileSourceFilter* file = nullptr;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    file->Release();
    HRESULT hr = E_UNEXPECTED;
    auto* renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                          TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(renderer->SetVideoMode(c.mode), S_OK);
    IBaseFilter* sink = static_cast<IBaseFilter*>(renderer);
    graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"file"));
    graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"renderer"));
    IPin* out = PinOf(source, PINDIR_OUTPUT);
    IPin* in = PinOf(sink, PINDIR_INPUT);
    const HRESULT connected = graph->ConnectDirect(out, in, nullptr);
    out->Release();
    in->Release();
    if (connected != S_OK) {
      CMediaType probe;
      renderer->NonDelegatingRelease();
      graph->Release();
      source->Release();
      ADD_FAILURE() << "not connected: 0x" << std::hex << connected;
      continue;
    }
    EXPECT_EQ(renderer->SetVideoMode(c.mode == 0 ? 1 : 0), VFW_E_WRONG_STATE) << "connected, even stopped";
    IReferenceClock* clock = nullptr;
    renderer->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    IMediaFilter* timing = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    ASSERT_EQ(timing->SetSyncSource(clock), S_OK);
    timing->Release();
    clock->Release();

    WatchAir();
    // The card's time waits for the render path's threads (they keep the
    // paced clock's pace), as on a machine that keeps up with the card.
    const size_t lapsesBefore = Clock().PaceLapses();
    tarn::debug::Capture debug;
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    long code = 0;
    for (int i = 0; i < 200 && code != EC_COMPLETE; ++i) events->WaitForCompletion(100, &code);
    EXPECT_EQ(code, EC_COMPLETE);
    // The frames queued at the end go on air at their times.
    for (int i = 0; i < 100 && renderer->readyBuffers() > 0; ++i) LayerSleep(40);
    LayerSleep(200);
    LONGLONG shown = 0;
    renderer->GetShownFrames(&shown);
    control->Stop();
    LayerSleep(100);
    events->Release();
    control->Release();

    const std::vector<AirField> air = Air();
    const size_t lapses = Clock().PaceLapses() - lapsesBefore;
    const std::string lapseReports = Clock().PaceLapseReports(lapsesBefore);
    graph->Release();
    source->Release();
    renderer->NonDelegatingRelease();

    // Each frame's stamp once, in order, for whole frames (two fields).
    std::vector<uint32_t> stamps;
    std::vector<int> fields;
    for (const AirField& f : air) {
      if (!f.video) continue;
      const uint32_t stamp = f.stamp;
      if ((stamp & 0xFFFF0000) != kStamp) continue;
      if (stamps.empty() || stamps.back() != stamp) {
        stamps.push_back(stamp);
        fields.push_back(0);
      }
      ++fields.back();
    }
    // A frame the streaming thread brought too late (a busy machine) is
    // dropped with its debug line; every other one is on air once, in order.
    size_t dropped = 0;
    for (const std::string& line : debug.Writes())
      if (line.find("VideoRender: dropped frame") != std::string::npos) ++dropped;
    // Pace lapses (a step let pass after a thread of the render path kept
    // the card's time waiting for 2 s of real time) are named with what went
    // on air, and there are none.
    std::string seen = "lapses " + std::to_string(lapses) + ": ";
    for (size_t i = 0; i < stamps.size(); ++i)
      seen += std::to_string(stamps[i] - kStamp) + "x" + std::to_string(fields[i]) + " ";
    EXPECT_EQ(lapses, 0u) << seen << "\n" << lapseReports;
    EXPECT_EQ(stamps.size() + dropped, size_t(kFrames)) << seen;
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << seen;
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.back(), kStamp + uint32_t(kFrames - 1)) << seen;
    const bool interlaced = c.mode != 16;
    if (interlaced) {
      for (size_t i = 0; i + 1 < stamps.size(); ++i) EXPECT_EQ(fields[i] % 2, 0) << seen;
    }
    EXPECT_EQ(shown, LONGLONG(stamps.size()));
    // Stop puts black on air.
    ASSERT_FALSE(air.empty());
    EXPECT_TRUE(!air.back().video || (air.back().stamp & 0xFFFF0000) != kStamp) << "black after Stop";
  }
}

TEST_P(StackVideo, AnAviPlaysOutEveryFrameOnceInOrder) {
  PlayEach({{"UYVY", &MEDIASUBTYPE_UYVY, 0, 720, 576, 1440 * 576},
            {"v210", &MEDIASUBTYPE_V210, 0, 720, 576, 1920 * 576}});
}

// The worker wakes on a frame sync and flips at once; the card's time waits
// for it (and for the stream filling free buffers), so a late wake on a busy
// machine no longer puts a frame up inside a frame.
TEST_P(StackVideo, NtscRastersPlayOutEveryFrameOnceInOrder) {
  PlayEach({{"UYVY", &MEDIASUBTYPE_UYVY, 1, 720, 486, 1440 * 486},
            {"v210", &MEDIASUBTYPE_V210, 1, 720, 486, 1920 * 486}});
}

// V210 at 1080i50, and at 720p50 in lines of 3456 bytes.
TEST_P(StackVideo, HighDefinitionRastersPlayOutEveryFrameOnceInOrder) {
  PlayEach({{"v210", &MEDIASUBTYPE_V210, 8, 1920, 1080, 5120 * 1080},
            {"v210", &MEDIASUBTYPE_V210, 16, 1280, 720, 3456 * 720}});  // lines of 3456 bytes
}

// A V210 frame of 576 picture lines with its 32 VBI lines, on the
// bridge-chip card through its driver: the buffer on air holds the VBI lines
// and then the picture, byte for byte as the sample carried them (the card
// sends the VBI lines from the start of the frame).
TEST_P(StackVideo, APictureWithVbiLinesGoesOnAirByteForByte) {
  if (!card) GTEST_SKIP() << "the newest family's cards carry no VBI lines";
  HRESULT hr = E_UNEXPECTED;
  auto* renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1,
                                        TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699"));
  renderer->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(renderer->SetVideoMode(0), S_OK);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_V210);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biWidth = 720;
  vih.bmiHeader.biHeight = 576 + 32;
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  ASSERT_EQ(renderer->CheckMediaType(&mt), S_OK);
  ASSERT_EQ(renderer->SetMediaType(&mt), S_OK);
  ASSERT_TRUE(renderer->frameIncludesVbi());
  renderer->setupPosition();
  IMemInputPin* input = nullptr;
  renderer->GetPin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
  IMemAllocator* allocator = nullptr;
  ASSERT_EQ(input->GetAllocator(&allocator), S_OK);
  input->Release();
  ALLOCATOR_PROPERTIES request{1, 100, 1, 0}, actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  const size_t bytes = size_t(1920) * (576 + 32);
  ASSERT_GE(size_t(sample->GetSize()), bytes);
  sample->SetActualDataLength(long(bytes));
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // Each line its own bytes, VBI lines and picture alike.
  for (size_t i = 0; i < bytes; ++i) data[i] = BYTE(i * 13 + i / 1920);
  sample->SetTime(nullptr, nullptr);  // shown at the next cycle

  renderer->startWithoutWorker();
  ASSERT_EQ(renderer->DoRenderSample(sample), S_OK);
  ASSERT_EQ(renderer->workCycle(), CTFVideoRenderer::Cycle::Shown);  // returns a frame sync later
  Clock().Hold();
  uint32_t address = 0;
  bool on = false;
  for (const tarnhw::OnAirField& f : card->OnAir())
    if (f.channel == 0) address = f.address, on = f.videoOn;
  std::vector<uint8_t> air(bytes);
  {
    std::lock_guard l(card->Lock());
    ASSERT_TRUE(card->Memory().Read(address, air.data(), air.size()));
  }
  Clock().Release();
  EXPECT_TRUE(on);
  size_t wrongLines = 0, first = SIZE_MAX;
  for (size_t line = 0; line < 576 + 32; ++line)
    if (std::memcmp(air.data() + line * 1920, data + line * 1920, 1920) != 0) {
      ++wrongLines;
      first = std::min(first, line);
    }
  EXPECT_EQ(wrongLines, 0u) << "first wrong line " << first << " (0-31 VBI, 32 on the picture)";

  sample->Release();
  allocator->Decommit();
  allocator->Release();
  renderer->NonDelegatingRelease();
}

INSTANTIATE_TEST_SUITE_P(BridgeChip, StackVideo, ::testing::Values("card bridge 0x210 sdia=576i50\n"));
INSTANTIATE_TEST_SUITE_P(Newest, StackVideo, ::testing::Values("card quill 9 sdia=576i50\n"));

}  // namespace
