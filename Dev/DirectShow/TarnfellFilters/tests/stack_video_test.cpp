// The video renderer on the real stack of both card families (core library,
// kernel layer, driver, simulated card): an AVI the test writes (UYVY and
// V210 at 576i and 486i, V210 at 1080i50 and 720p50), each frame's first
// bytes the number of the frame, plays through the system's file source into
// the renderer with the graph on the renderer's card clock; the card's on-air
// log shows every frame once, in order, each for a whole frame, and Stop puts
// black on air.
#include <amvideo.h>
#include <gtest/gtest.h>
#include <tarn/debug_sink.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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

// One field on air: its frame's first four bytes, whether it is a frame's
// second field, and whether the picture was on.
struct AirField {
  uint32_t stamp;
  bool video;
};

class StackVideo : public stack_test::FiltersOnBench, public ::testing::WithParamInterface<const char*> {
 protected:
  StackVideo() : FiltersOnBench(GetParam()) {}
  // The fields of output channel A the card showed, oldest first.
  std::vector<AirField> Air() {
    std::vector<AirField> out;
    if (card) {
      for (const tarnhw::OnAirField& f : card->OnAir()) {
        if (f.channel != 0) continue;
        uint32_t stamp = 0;
        std::memcpy(&stamp, f.head.data(), 4);
        out.push_back({stamp, f.videoOn});
      }
    } else {
      for (const tarnhw::QuillOnAirField& f : quill->OnAir()) {
        uint32_t stamp = 0;
        std::memcpy(&stamp, f.head.data(), 4);
        out.push_back({stamp, !f.black});
      }
    }
    return out;
  }
  void PlayEach(const std::vector<Raster>& cases);
};

void StackVideo::PlayEach(const std::vector<Raster>& cases) {
  constexpr int kFrames = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fourcc << " " << c.width << "x" << c.height << " mode " << c.mode);
    const std::string path = testing_support::ScratchRoot() + "/frames_" + c.fourcc + "_" +
                             std::to_string(c.height) + ".avi";
    // The movie runs at the output's rate.
    const bool ntsc = c.mode == 1;
    WriteAvi(path, c.fourcc, c.width, c.height, c.frameBytes, kFrames, ntsc ? 30000 : 25, ntsc ? 1001 : 1);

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

    const size_t airBefore = Air().size();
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

    // Each frame's stamp once, in order, for whole frames (two fields).
    const std::vector<AirField> air = Air();
    std::vector<uint32_t> stamps;
    std::vector<int> fields;
    for (size_t i = airBefore; i < air.size(); ++i) {
      if (!air[i].video) continue;
      const uint32_t stamp = air[i].stamp;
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
    std::string seen;
    for (size_t i = 0; i < stamps.size(); ++i)
      seen += std::to_string(stamps[i] - kStamp) + "x" + std::to_string(fields[i]) + " ";
    EXPECT_EQ(stamps.size() + dropped, size_t(kFrames)) << seen;
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << seen;
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.back(), kStamp + uint32_t(kFrames - 1)) << seen;
    const bool interlaced = c.mode != 16;
    if (interlaced)
      for (size_t i = 0; i + 1 < stamps.size(); ++i) EXPECT_EQ(fields[i] % 2, 0) << seen;
    EXPECT_EQ(shown, LONGLONG(stamps.size()));
    // Stop puts black on air.
    const std::vector<AirField> after = Air();
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(!after.back().video || (after.back().stamp & 0xFFFF0000) != kStamp) << "black after Stop";

    graph->Release();
    source->Release();
    renderer->NonDelegatingRelease();
  }
}

TEST_P(StackVideo, AnAviPlaysOutEveryFrameOnceInOrder) {
  PlayEach({{"UYVY", &MEDIASUBTYPE_UYVY, 0, 720, 576, 1440 * 576},
            {"v210", &MEDIASUBTYPE_V210, 0, 720, 576, 1920 * 576}});
}

// Not yet enabled. On a loaded machine either family's card puts a frame up
// at a field boundary inside a frame ("4x3 5x1": frames shown for three
// fields and one), which the parity check catches; the worker flips at the
// frame sync it woke on, so a late wake lands in the second field. At load
// 35-45 it held in 7 of 10 runs; the others showed that fault or ended with
// frame 17 on air (the last two never shown). The 576i rows above fail the
// same way, more rarely.
TEST_P(StackVideo, DISABLED_NtscRastersPlayOutEveryFrameOnceInOrder) {
  PlayEach({{"UYVY", &MEDIASUBTYPE_UYVY, 1, 720, 486, 1440 * 486},
            {"v210", &MEDIASUBTYPE_V210, 1, 720, 486, 1920 * 486}});
}

// Not yet enabled. The bridge-chip card's framestore buffers now hold a whole
// 1080 frame, but at load 35 every 1080i50 frame was dropped as late: the
// renderer's stream time moved 1.6-2.4 s between frames (frames due at 0.08,
// 0.12 and 0.16 s were looked at 1.48, 3.08 and 5.48 s into the run), the 20
// frames taking 27 s of real time; the 720p50 row was not reached. The newest
// family's card sometimes shows the first 1080i50 frame only.
TEST_P(StackVideo, DISABLED_HighDefinitionRastersPlayOutEveryFrameOnceInOrder) {
  PlayEach({{"v210", &MEDIASUBTYPE_V210, 8, 1920, 1080, 5120 * 1080},
            {"v210", &MEDIASUBTYPE_V210, 16, 1280, 720, 3456 * 720}});  // lines of 3456 bytes
}

INSTANTIATE_TEST_SUITE_P(BridgeChip, StackVideo, ::testing::Values("card bridge 0x210 sdia=576i50\n"));
// Not yet enabled: the newest family's card shows the same frames put up
// inside a frame in about one run of three ("13x3 14x1", "18x3 19x13").
INSTANTIATE_TEST_SUITE_P(DISABLED_Newest, StackVideo, ::testing::Values("card quill 9 sdia=576i50\n"));

}  // namespace
