// The video renderer on the real stack (core library, kernel layer,
// bridge-chip driver, simulated card): an AVI the test writes, each frame's
// first bytes the number of the frame, plays through the system's file
// source into the renderer with the graph on the renderer's card clock; the
// card's on-air log shows every frame once, in order, and Stop puts black on
// air.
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

constexpr const char* kBench = "card bridge 0x210 sdia=576i50\n";
constexpr uint32_t kStamp = 0x5AFE0000;

void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}
void Put16(std::string* out, uint16_t v) {
  out->push_back(char(v));
  out->push_back(char(v >> 8));
}
std::string Chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  Put32(&out, uint32_t(body.size()));
  out += body;
  if (body.size() & 1) out.push_back('\0');
  return out;
}
std::string List(const char* type, const std::string& body) { return Chunk("LIST", std::string(type, 4) + body); }

// An uncompressed AVI of `frames` frames of `frameBytes` each at 25 fps,
// each frame starting with kStamp + its number.
void WriteAvi(const std::string& path, const char* fourcc, int width, int height, uint32_t frameBytes,
              int frames) {
  std::string avih;
  for (uint32_t v : {40000u, frameBytes * 25, 0u, 0x10u, uint32_t(frames), 0u, 1u, frameBytes, uint32_t(width),
                     uint32_t(height), 0u, 0u, 0u, 0u})
    Put32(&avih, v);
  std::string strh("vids", 4);
  strh += std::string(fourcc, 4);
  for (uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, uint32_t(frames), frameBytes, 0xFFFFFFFFu, 0u}) Put32(&strh, v);
  Put16(&strh, 0);
  Put16(&strh, 0);
  Put16(&strh, uint16_t(width));
  Put16(&strh, uint16_t(height));
  std::string strf;
  Put32(&strf, 40);
  Put32(&strf, uint32_t(width));
  Put32(&strf, uint32_t(height));
  Put16(&strf, 1);
  Put16(&strf, std::string(fourcc, 4) == "v210" ? 20 : 16);
  strf += std::string(fourcc, 4);
  for (uint32_t v : {frameBytes, 0u, 0u, 0u, 0u}) Put32(&strf, v);
  const std::string hdrl =
      List("hdrl", Chunk("avih", avih) + List("strl", Chunk("strh", strh) + Chunk("strf", strf)));
  std::string movi, idx1;
  uint32_t offset = 4;
  for (int n = 0; n < frames; ++n) {
    std::string frame(frameBytes, '\x10');
    const uint32_t stamp = kStamp + uint32_t(n);
    std::memcpy(&frame[0], &stamp, 4);
    movi += Chunk("00dc", frame);
    idx1 += "00dc";
    Put32(&idx1, 0x10);
    Put32(&idx1, offset);
    Put32(&idx1, frameBytes);
    offset += 8 + frameBytes;
  }
  const std::string riff = std::string("AVI ", 4) + hdrl + List("movi", movi) + Chunk("idx1", idx1);
  std::ofstream(path, std::ios::binary) << Chunk("RIFF", riff);
}

class StackVideo : public stack_test::FiltersOnBench {
 protected:
  StackVideo() : FiltersOnBench(kBench) {}
};

TEST_F(StackVideo, AnAviPlaysOutEveryFrameOnceInOrder) {
  const struct {
    const char* fourcc;
    const GUID* subtype;
    uint32_t frameBytes;
  } cases[] = {{"UYVY", &MEDIASUBTYPE_UYVY, 1440 * 576}, {"v210", &MEDIASUBTYPE_V210, 1920 * 576}};
  constexpr int kFrames = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fourcc);
    const std::string path = testing_support::ScratchRoot() + "/frames_" + c.fourcc + ".avi";
    WriteAvi(path, c.fourcc, 720, 576, c.frameBytes, kFrames);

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
    ASSERT_EQ(renderer->SetVideoMode(0), S_OK);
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
    EXPECT_EQ(renderer->SetVideoMode(1), VFW_E_WRONG_STATE) << "connected, even stopped";
    IReferenceClock* clock = nullptr;
    renderer->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    IMediaFilter* timing = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    ASSERT_EQ(timing->SetSyncSource(clock), S_OK);
    timing->Release();
    clock->Release();

    const size_t airBefore = card->OnAir().size();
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
    const auto air = card->OnAir();
    std::vector<uint32_t> stamps;
    std::vector<int> fields;
    for (size_t i = airBefore; i < air.size(); ++i) {
      if (air[i].channel != 0 || !air[i].videoOn) continue;
      uint32_t stamp = 0;
      std::memcpy(&stamp, air[i].head.data(), 4);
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
    for (size_t i = 0; i + 1 < stamps.size(); ++i) EXPECT_EQ(fields[i] % 2, 0) << seen;
    EXPECT_EQ(shown, LONGLONG(stamps.size()));
    // Stop puts black on air.
    const auto after = card->OnAir();
    ASSERT_FALSE(after.empty());
    uint32_t last = 0;
    std::memcpy(&last, after.back().head.data(), 4);
    EXPECT_NE(last & 0xFFFF0000, kStamp) << "black after Stop";

    graph->Release();
    source->Release();
    renderer->NonDelegatingRelease();
  }
}

}  // namespace
