// The video renderer on a virtual card: the work cycle's timing table on a
// test clock, frame placement (grid cells, offsets, pixel groups, VBI lines)
// against a placement the test computes, the allocator's buffers and page
// locks, short samples, the media-type table and misuse of the interfaces;
// the worker's pace on a card whose sync waits fail.
#include <VirtualCard.h>
#include <amvideo.h>
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/debug_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "LibraryState.h"
#include "VideoRenderer.h"

namespace {

const CLSID kClsid = TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699");

// The renderer with the graph's stream time in the test's hands.
class TimedRenderer : public CTFVideoRenderer {
 public:
  TimedRenderer(HRESULT* hr, int card = 1, int channel = 1)
      : CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, hr, card, channel, kClsid) {}
  HRESULT StreamTime(REFERENCE_TIME& now) override {
    now = m_now;
    return S_OK;
  }
  std::atomic<REFERENCE_TIME> m_now{0};
};

CMediaType VideoType(const GUID& subtype, int width, int height, bool info2 = false) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  if (info2) {
    VIDEOINFOHEADER2 vih{};
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  } else {
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  }
  return mt;
}

class VideoRendererTest : public ::testing::Test {
 protected:
  void Start(unsigned cardType, int mode) {
    m_card = m_bench.AddCard(cardType);
    m_installed = m_bench.Install();
    m_bench.SetAutoStep(true);
    g_tfLibrary.factory = &LoomsetFactory4;
    HRESULT hr = E_UNEXPECTED;
    m_renderer = new TimedRenderer(&hr);
    m_renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(m_renderer->SetVideoMode(mode), S_OK);
  }
  void TearDown() override {
    if (m_sample) m_sample->Release();
    if (m_allocator) {
      m_allocator->Decommit();
      m_allocator->Release();
    }
    if (m_renderer) m_renderer->NonDelegatingRelease();
    g_tfLibrary.factory = nullptr;
  }
  // Takes the type as the pin would, and a sample from the renderer's own
  // allocator.
  void Connect(const CMediaType& mt) {
    ASSERT_EQ(m_renderer->CheckMediaType(&mt), S_OK);
    ASSERT_EQ(m_renderer->SetMediaType(&mt), S_OK);
    m_renderer->setupPosition();
    IPin* pin = m_renderer->GetPin(0);
    IMemInputPin* input = nullptr;
    pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    ASSERT_EQ(input->GetAllocator(&m_allocator), S_OK);
    input->Release();
    ALLOCATOR_PROPERTIES request{1, 100, 1, 0}, actual{};
    ASSERT_EQ(m_allocator->SetProperties(&request, &actual), S_OK);
    EXPECT_EQ(actual.cBuffers, 4);
    EXPECT_EQ(actual.cbBuffer, long(m_renderer->frameBufferSize()));
    EXPECT_EQ(actual.cbAlign, 16);
    ASSERT_EQ(m_allocator->Commit(), S_OK);
    ASSERT_EQ(m_allocator->GetBuffer(&m_sample, nullptr, nullptr, 0), S_OK);
    m_sample->SetActualDataLength(m_sample->GetSize());
  }
  // Sends the sample with a start that the renderer moves to `start`.
  HRESULT Send(REFERENCE_TIME start, bool times = true) {
    if (times) {
      REFERENCE_TIME s = start - CTFVideoRenderer::kShift, e = s + 400000;
      m_sample->SetTime(&s, &e);
    } else {
      m_sample->SetTime(nullptr, nullptr);
    }
    return m_renderer->DoRenderSample(m_sample);
  }
  BYTE* Data() {
    BYTE* data = nullptr;
    m_sample->GetPointer(&data);
    return data;
  }

  tarn::VirtualCardBench m_bench;
  tarn::VirtualCard m_card{tarn::VirtualCard(m_bench.Card(0))};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_installed;
  TimedRenderer* m_renderer = nullptr;
  IMemAllocator* m_allocator = nullptr;
  IMediaSample* m_sample = nullptr;
};

using Cycle = CTFVideoRenderer::Cycle;

// One frame F = 400,000 at 25 fps: exactly now - F is dropped, now - F + 1
// shown; now + F waits an output sync and is shown once it is due; samples
// without times or with both 0 are shown at once whatever the clock says.
TEST_F(VideoRendererTest, WorkCycleDropsShowsOrWaitsByOneFrame) {
  tarn::debug::Capture debug;
  Start(13, 0);
  Connect(VideoType(MEDIASUBTYPE_V210, 720, 576));
  m_renderer->startWithoutWorker();
  m_renderer->setShowFirstFrame(false);
  const REFERENCE_TIME now = 100000000, F = 400000;
  m_renderer->m_now = now;
  const struct {
    const char* what;
    REFERENCE_TIME start;
    bool times;
    Cycle cycle;
  } cases[] = {
      {"exactly one frame late", now - F, true, Cycle::Dropped},
      {"one unit less late", now - F + 1, true, Cycle::Shown},
      {"due within the frame", now + F - 1, true, Cycle::Shown},
      {"one frame early", now + F, true, Cycle::Early},
      {"no times", 0, false, Cycle::Shown},
      {"both times zero", CTFVideoRenderer::kShift, true, Cycle::Shown},
  };
  int shown = 0;
  for (const auto& c : cases) {
    if (c.times && c.start == CTFVideoRenderer::kShift) {
      REFERENCE_TIME zero = 0;
      m_sample->SetTime(&zero, &zero);
      ASSERT_EQ(m_renderer->DoRenderSample(m_sample), S_OK);
    } else {
      ASSERT_EQ(Send(c.start, c.times), S_OK) << c.what;
    }
    EXPECT_EQ(m_renderer->workCycle(), c.cycle) << c.what;
    if (c.cycle == Cycle::Shown) ++shown;
    if (c.cycle == Cycle::Early) {
      m_renderer->m_now = now + 1;  // a sync later it is due
      EXPECT_EQ(m_renderer->workCycle(), Cycle::Shown) << c.what;
      ++shown;
      m_renderer->m_now = now;
    }
    EXPECT_EQ(m_renderer->workCycle(), Cycle::Empty) << c.what;
  }
  LONGLONG frames = -1;
  EXPECT_EQ(m_renderer->GetShownFrames(&frames), S_OK);
  EXPECT_EQ(frames, shown);
  size_t droppedLines = 0;
  for (const std::string& line : debug.Writes())
    if (line.find("VideoRender: dropped frame") != std::string::npos) ++droppedLines;
  EXPECT_EQ(droppedLines, 1u) << "the late frame's debug line";
  EXPECT_EQ(m_renderer->GetShownFrames(nullptr), S_OK);
  // Every buffer is back but the one on air.
  EXPECT_EQ(m_renderer->freeBuffers(), 3);
  // The first sample while paused is shown at once, late or not.
  m_renderer->setShowFirstFrame(true);
  ASSERT_EQ(Send(now - 10 * F), S_OK);
  EXPECT_EQ(m_renderer->workCycle(), Cycle::Shown);
  // What went on air: render_buffer_update with the card buffer ids.
  auto updates = m_bench.Calls("render_buffer_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_LT(updates.back().args[0], 4);
}

// A sample shorter than its frame is not read past: skipped, its card
// buffer returned.
TEST_F(VideoRendererTest, AShortSampleIsSkipped) {
  Start(13, 0);
  Connect(VideoType(MEDIASUBTYPE_V210, 720, 576));
  m_renderer->startWithoutWorker();
  m_bench.ClearCalls();
  m_sample->SetActualDataLength(m_sample->GetSize() / 2);
  EXPECT_EQ(Send(1000000), S_OK);
  EXPECT_TRUE(m_bench.Calls("system_buffer_write_ex").empty());
  EXPECT_EQ(m_renderer->freeBuffers(), 4);
  EXPECT_EQ(m_renderer->readyBuffers(), 0);
}

struct PlacementCase {
  const char* what;
  int sW, sH, tW, tH;
  bool offset;
  int x, y;
  bool rgb, vbi;
  int group;
  TFPlacement expect;
};

TEST(VideoPlacement, GridCellsOffsetsAndPixelGroups) {
  const PlacementCase cases[] = {
      {"480 rows in 486, middle row: 2 rows down", 720, 480, 720, 486, false, 1, 1, false, false, 2,
       {0, 0, 0, 2, true}},
      {"right column, 16 narrower, 4:2:2", 1904, 1080, 1920, 1080, false, 2, 1, false, false, 2,
       {0, 0, 16, 0, false}},
      {"right column, 16 narrower, V210 groups of 6", 1904, 1080, 1920, 1080, false, 2, 1, false, false, 6,
       {0, 0, 12, 0, false}},
      {"centre, 16 narrower, V210", 1904, 1080, 1920, 1080, false, 1, 0, false, false, 6, {0, 0, 6, 0, false}},
      {"offset -10: columns skipped", 720, 486, 720, 486, true, -10, 0, false, false, 2, {10, 0, 0, 0, true}},
      {"offset -10, V210", 720, 486, 720, 486, true, -10, 0, false, false, 6, {6, 0, 0, 0, true}},
      {"offset beyond the raster", 720, 486, 720, 486, true, 900, 0, false, false, 2, {0, 0, 720, 0, true}},
      {"offset odd pixel, 4:2:2", 704, 480, 720, 486, true, 3, 5, false, false, 2, {0, 0, 2, 5, false}},
      {"negative vertical offset", 720, 576, 720, 576, true, 0, -20, false, false, 2, {0, 20, 0, 0, true}},
      {"RGB top row lands at the bottom", 640, 480, 720, 576, false, 0, 0, true, false, 1, {0, 0, 0, 96, false}},
      {"RGB bottom row lands at the top", 640, 480, 720, 576, false, 0, 2, true, false, 1, {0, 0, 0, 0, false}},
      {"VBI frames always at row 0", 720, 608, 720, 576, false, 1, 2, false, true, 6, {0, 0, 0, 0, true}},
      {"larger source, right: columns skipped", 1920, 1080, 1280, 720, false, 2, 2, false, false, 6,
       {636, 360, 0, 0, false}},
  };
  for (const auto& c : cases) {
    const TFPlacement p = tfSetupPosition(c.sW, c.sH, c.tW, c.tH, c.offset, c.x, c.y, c.rgb, c.vbi, c.group);
    EXPECT_EQ(p.srcX, c.expect.srcX) << c.what;
    EXPECT_EQ(p.srcY, c.expect.srcY) << c.what;
    EXPECT_EQ(p.dstX, c.expect.dstX) << c.what;
    EXPECT_EQ(p.dstY, c.expect.dstY) << c.what;
    EXPECT_EQ(p.widthsEqual, c.expect.widthsEqual) << c.what;
  }
}

TEST(VideoPlacement, LineBytesFollowTheCardsGroups) {
  const TFVideoLayout v210 = TFVideoLayout::of(MEM_FMT_V210);
  EXPECT_EQ(v210.lineBytes(1280), 3456u);
  EXPECT_EQ(v210.lineBytes(1920), 5120u);
  EXPECT_EQ(v210.lineBytes(720), 1920u);
  EXPECT_EQ(v210.runBytes(12), 32u);
  EXPECT_EQ(TFVideoLayout::of(MEM_FMT_LS8).lineBytes(720), 1440u);
  EXPECT_EQ(TFVideoLayout::of(MEM_FMT_ARGB_PC).lineBytes(720), 2880u);
}

// A smaller frame on the bridge-chip card goes line by line into the card's
// buffer: the card memory holds the test's own placement over black, in
// each subtype's black (10-bit luma 64 and chroma 512 in V210, 8-bit 16 and
// 128 in the 4:2:2 byte orders).
struct BlackCase {
  const char* name;
  const GUID* subtype;
  int memoryFormat;
  uint8_t black[8];
};

class VideoRendererPlacement : public VideoRendererTest, public ::testing::WithParamInterface<BlackCase> {};

TEST_P(VideoRendererPlacement, APlacedFrameLandsWhereTheTestPutsIt) {
  const BlackCase& c = GetParam();
  Start(13, 1);
  const int sW = 696, sH = 480, tW = 720, tH = 486;
  ASSERT_EQ(m_renderer->SetPosition(FALSE, 1, 1), S_OK);
  Connect(VideoType(*c.subtype, sW, sH));
  const TFVideoLayout l = TFVideoLayout::of(c.memoryFormat);
  const uint32_t srcLine = l.lineBytes(sW), dstLine = l.lineBytes(tW);
  BYTE* data = Data();
  for (uint32_t i = 0; i < srcLine * uint32_t(sH); ++i) data[i] = BYTE(i * 7 + i / srcLine);
  m_renderer->startWithoutWorker();
  ASSERT_EQ(Send(0, false), S_OK);
  const TFPlacement p = m_renderer->placement();
  EXPECT_EQ(p.dstX, 12) << "centred in whole groups";
  EXPECT_EQ(p.dstX % l.group, 0);
  EXPECT_EQ(p.dstY, 2);
  std::vector<uint8_t> card = m_card.BufferBytes(0);
  ASSERT_GE(card.size(), size_t(dstLine) * tH);
  const uint32_t run = l.runBytes(std::min(sW, tW - p.dstX) / l.group * l.group);
  for (int r = 0; r < sH; ++r) {
    const uint8_t* want = data + size_t(srcLine) * r;
    const uint8_t* got = card.data() + size_t(dstLine) * (r + p.dstY) + l.runBytes(p.dstX);
    ASSERT_EQ(std::memcmp(want, got, run), 0) << "row " << r;
  }
  // The rows above and the columns left of the picture are black.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(card[size_t(i)], c.black[i % 8]) << "row 0, byte " << i;
  const size_t left = size_t(dstLine) * size_t(p.dstY + 10);
  for (uint32_t i = 0; i < l.runBytes(p.dstX); ++i)
    EXPECT_EQ(card[left + i], c.black[i % 8]) << "row " << p.dstY + 10 << ", byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Subtypes, VideoRendererPlacement,
    ::testing::Values(BlackCase{"V210", &MEDIASUBTYPE_V210, MEM_FMT_V210, {0x00, 0x02, 0x01, 0x20, 0x40, 0x00, 0x08, 0x04}},
                      BlackCase{"UYVY", &MEDIASUBTYPE_UYVY, MEM_FMT_2VUY, {0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10}}),
    [](const ::testing::TestParamInfo<BlackCase>& info) { return std::string(info.param.name); });

// A 576-line frame with its 32 VBI lines goes in two transfers as the
// bridge-chip driver reads their ids: the picture with the plain id after
// the card's 32 VBI lines, the VBI lines with type 6 at the frame's start
// (a picture sent with type 2 to offset 0 lands on the VBI lines).
TEST_F(VideoRendererTest, FullFramesAndFramesWithVbiLines) {
  Start(13, 0);
  Connect(VideoType(MEDIASUBTYPE_V210, 720, 576 + 32));
  EXPECT_TRUE(m_renderer->frameIncludesVbi());
  m_renderer->startWithoutWorker();
  m_bench.ClearCalls();
  BYTE* data = Data();
  const size_t bytes = size_t(1920) * (576 + 32);
  for (size_t i = 0; i < bytes; ++i) data[i] = BYTE(i * 13 + i / 1920);
  ASSERT_EQ(Send(0, false), S_OK);
  // The card's buffer: the VBI lines, then the picture, as in the sample.
  std::vector<uint8_t> card = m_card.BufferBytes(0);
  ASSERT_GE(card.size(), bytes);
  EXPECT_EQ(std::memcmp(card.data(), data, bytes), 0);
  auto writes = m_bench.Calls("system_buffer_write_ex");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].args[0], 1920 * 576);
  EXPECT_EQ(writes[0].args[1], 0);
  EXPECT_EQ(writes[0].args[2], 1920 * 32);
  EXPECT_EQ(writes[1].args[0], 1920 * 32);
  EXPECT_EQ(writes[1].args[1], 0x6000);
  EXPECT_EQ(writes[1].args[2], 0);
  // One row more than raster and VBI lines: refused.
  CMediaType tall = VideoType(MEDIASUBTYPE_V210, 720, 576 + 33);
  EXPECT_EQ(m_renderer->CheckMediaType(&tall), S_FALSE);
}

TEST_F(VideoRendererTest, V210At720pTransfersLinesOf3456Bytes) {
  Start(25, 16);
  Connect(VideoType(MEDIASUBTYPE_V210, 1280, 720));
  m_renderer->startWithoutWorker();
  m_bench.ClearCalls();
  ASSERT_EQ(Send(0, false), S_OK);
  auto writes = m_bench.Calls("system_buffer_write_ex");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].args[0], 3456 * 720);
  EXPECT_EQ(m_renderer->frameBufferSize(), 3456u * 720u);
}

// The newest family takes a placed frame in one transfer with the source's
// rows and line length as card properties 50 and 49.
TEST_F(VideoRendererTest, TheNewestFamilyTakesAPlacedFrameInOneTransfer) {
  Start(25, 16);
  ASSERT_EQ(m_renderer->SetPosition(TRUE, 0, -100), S_OK);
  Connect(VideoType(MEDIASUBTYPE_V210, 1248, 700));
  m_renderer->startWithoutWorker();
  m_bench.ClearCalls();
  ASSERT_EQ(Send(0, false), S_OK);
  auto writes = m_bench.Calls("system_buffer_write_ex");
  ASSERT_EQ(writes.size(), 1u);
  const uint32_t srcLine = TFVideoLayout::of(MEM_FMT_V210).lineBytes(1248);
  EXPECT_EQ(writes[0].args[0], int64_t(srcLine) * 600) << "the rows after the 100 skipped, within the sample";
  EXPECT_EQ(writes[0].args[2], 0);
  EXPECT_EQ(m_card.Property(CARD_PROPERTY_OUTPUT_LINES, 0), 600u);
  EXPECT_EQ(m_card.Property(CARD_PROPERTY_OUTPUT_LINE_BYTES, 0), srcLine);
}

TEST_F(VideoRendererTest, MediaTypesTheCardCanShow) {
  Start(13, 0);
  struct {
    const char* what;
    CMediaType type;
    HRESULT answer;
  } cases[] = {
      {"V210 576", VideoType(MEDIASUBTYPE_V210, 720, 576), S_OK},
      {"V210 VideoInfo2", VideoType(MEDIASUBTYPE_V210, 720, 576, true), S_OK},
      {"smaller", VideoType(MEDIASUBTYPE_V210, 352, 288), S_OK},
      {"wider than the raster", VideoType(MEDIASUBTYPE_V210, 722, 576), S_FALSE},
      {"taller than raster and VBI", VideoType(MEDIASUBTYPE_V210, 720, 609), S_FALSE},
      {"zero height", VideoType(MEDIASUBTYPE_V210, 720, 0), S_FALSE},
      {"not a picture subtype", VideoType(MEDIASUBTYPE_PCM, 720, 576), S_FALSE},
  };
  for (auto& c : cases) EXPECT_EQ(m_renderer->CheckMediaType(&c.type), c.answer) << c.what;
  CMediaType shortFormat = VideoType(MEDIASUBTYPE_V210, 720, 576);
  BYTE head[40];
  std::memcpy(head, shortFormat.Format(), sizeof head);
  shortFormat.SetFormat(head, sizeof head);
  EXPECT_EQ(m_renderer->CheckMediaType(&shortFormat), S_FALSE) << "a format block too short";
  CMediaType audio = VideoType(MEDIASUBTYPE_V210, 720, 576);
  audio.SetType(&MEDIATYPE_Audio);
  EXPECT_EQ(m_renderer->CheckMediaType(&audio), S_FALSE);
  // RGB only while it is accepted.
  BOOL supported = FALSE, on = FALSE;
  m_renderer->GetAcceptRGB(&supported, &on);
  if (supported) {
    const GUID rgb = MEDIASUBTYPE_ARGB32;
    CMediaType type = VideoType(rgb, 720, 576);
    EXPECT_EQ(m_renderer->CheckMediaType(&type), S_OK);
    m_renderer->SetAcceptRGB(FALSE);
    EXPECT_EQ(m_renderer->CheckMediaType(&type), S_FALSE);
  }
}

TEST_F(VideoRendererTest, InterfacesAnswerMisuseWithTheirCodes) {
  Start(13, 0);
  EXPECT_EQ(m_renderer->SetPosition(FALSE, 3, 0), E_FAIL);
  BOOL offset = TRUE;
  int x = 0, y = 0;
  m_renderer->GetPosition(&offset, &x, &y);
  EXPECT_EQ(offset, FALSE);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(m_renderer->GetPosition(nullptr, &x, &y), E_POINTER);
  EXPECT_EQ(m_renderer->GetKeyOutput(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(m_renderer->GetAcceptRGB(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(m_renderer->GetVideoMode(nullptr), E_POINTER);
  EXPECT_EQ(m_renderer->GetDevice(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(m_renderer->GetForceAllocator(nullptr), E_POINTER);
  EXPECT_EQ(m_renderer->QueryCardProperty(7, nullptr), E_POINTER);
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = 1;
  EXPECT_EQ(m_renderer->SetCardProperty(VIDEO_OUTPUT_CHANNEL, &v), S_FALSE);
  EXPECT_EQ(m_card.Property(VIDEO_OUTPUT_CHANNEL, 0), 0u) << "the channel selection stays";
  int value = -1;
  EXPECT_EQ(m_renderer->SetReservedValue(2), S_OK);
  EXPECT_EQ(m_renderer->SetReservedValue(32), S_OK);
  m_renderer->GetReservedValue(&value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(m_renderer->SetConnectorProperty(1, nullptr), TF_NOT_SUPPORTED);
}

// The allocator: page-locked buffers grow the working set and give it back
// when freed; a lock failing for the first or second buffer fails the
// commit, for the third the two made serve.
TEST_F(VideoRendererTest, AllocatorBuffersAndLockFailures) {
  Start(13, 0);
  CMediaType mt = VideoType(MEDIASUBTYPE_V210, 720, 576);
  ASSERT_EQ(m_renderer->CheckMediaType(&mt), S_OK);
  IPin* pin = m_renderer->GetPin(0);
  IMemInputPin* input = nullptr;
  pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
  ASSERT_EQ(input->GetAllocator(&m_allocator), S_OK);
  EXPECT_EQ(input->GetAllocator(nullptr), E_POINTER);
  input->Release();
  CVideoAllocator* own = m_renderer->allocator();
  const struct {
    int failAt;
    HRESULT commit;
    long buffers;
  } cases[] = {{-1, S_OK, 4}, {0, E_OUTOFMEMORY, 0}, {1, E_OUTOFMEMORY, 0}, {2, S_OK, 2}};
  for (const auto& c : cases) {
    ALLOCATOR_PROPERTIES request{9, 1 << 24, 64, 0}, actual{};
    ASSERT_EQ(m_allocator->SetProperties(&request, &actual), S_OK);
    own->failLockAt(c.failAt);
    EXPECT_EQ(m_allocator->Commit(), c.commit) << c.failAt;
    const LONGLONG expect = LONGLONG(c.buffers) * LONGLONG(m_renderer->frameBufferSize());
    EXPECT_EQ(own->workingSetBytes(), expect) << c.failAt;
    m_allocator->Decommit();
    own->freeBuffers();
    EXPECT_EQ(own->workingSetBytes(), 0) << c.failAt;
  }
}

// An upstream filter's own allocator: refused with VFW_E_NO_ALLOCATOR while
// the renderer forces its own, taken when not; then a sample of that
// allocator shorter than the frame is not read past (its buffer is exactly
// its length, so a read beyond it is an ASan report) and a whole one goes
// to the card.
TEST_F(VideoRendererTest, AForeignAllocatorOnlyWhenNotForcedAndItsShortSamplesNotReadPast) {
  Start(13, 0);
  CMediaType mt = VideoType(MEDIASUBTYPE_V210, 720, 576);
  ASSERT_EQ(m_renderer->CheckMediaType(&mt), S_OK);
  ASSERT_EQ(m_renderer->SetMediaType(&mt), S_OK);
  m_renderer->setupPosition();
  const LONG frameBytes = 1920 * 576;
  IMemInputPin* input = nullptr;
  m_renderer->GetPin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
  ASSERT_NE(input, nullptr);
  for (const LONG bytes : {LONG(frameBytes / 2), LONG(frameBytes)}) {
    SCOPED_TRACE(bytes == frameBytes ? "a whole frame" : "half a frame");
    HRESULT hr = S_OK;
    auto* foreign = new CMemAllocator(TEXT("upstream"), nullptr, &hr);
    foreign->NonDelegatingAddRef();
    IMemAllocator* allocator = foreign;
    ALLOCATOR_PROPERTIES request{1, bytes, 1, 0}, actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    ASSERT_EQ(m_renderer->SetForceAllocator(TRUE), S_OK);
    EXPECT_EQ(input->NotifyAllocator(allocator, FALSE), VFW_E_NO_ALLOCATOR);
    ASSERT_EQ(m_renderer->SetForceAllocator(FALSE), S_OK);
    EXPECT_EQ(input->NotifyAllocator(allocator, FALSE), S_OK);
    m_renderer->startWithoutWorker();
    IMediaSample* sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(sample->GetSize(), bytes);
    sample->SetActualDataLength(bytes);
    sample->SetTime(nullptr, nullptr);
    m_bench.ClearCalls();
    EXPECT_EQ(m_renderer->DoRenderSample(sample), S_OK);
    if (bytes < frameBytes) {
      EXPECT_TRUE(m_bench.Calls("system_buffer_write_ex").empty()) << "a short sample is skipped";
      EXPECT_EQ(m_renderer->readyBuffers(), 0);
    } else {
      EXPECT_FALSE(m_bench.Calls("system_buffer_write_ex").empty());
      EXPECT_EQ(m_renderer->workCycle(), Cycle::Shown);
    }
    sample->Release();
    allocator->Decommit();
    foreign->NonDelegatingRelease();
  }
  input->Release();
}

// Stop puts the black buffer on air; in still mode the last frame stays.
TEST_F(VideoRendererTest, StopShowsBlackUnlessInStillMode) {
  Start(13, 0);
  Connect(VideoType(MEDIASUBTYPE_V210, 720, 576));
  for (const bool still : {false, true}) {
    SCOPED_TRACE(still ? "still mode" : "not in still mode");
    ASSERT_EQ(m_renderer->LoadStillImage(nullptr, still ? 0x10 : 0), S_OK);
    m_renderer->startWithoutWorker();
    ASSERT_EQ(Send(0, false), S_OK);
    ASSERT_EQ(m_renderer->workCycle(), Cycle::Shown);
    const auto shownUpdates = m_bench.Calls("render_buffer_update");
    ASSERT_FALSE(shownUpdates.empty());
    const int64_t frame = shownUpdates.back().args[0];
    ASSERT_NE(frame, m_renderer->blackBufferId());
    IBaseFilter* filter = m_renderer;
    ASSERT_EQ(filter->Stop(), S_OK);
    const auto updates = m_bench.Calls("render_buffer_update");
    EXPECT_EQ(updates.back().args[0], still ? frame : int64_t(m_renderer->blackBufferId()));
  }
  ASSERT_EQ(m_renderer->LoadStillImage(nullptr, 0), S_OK);
}

// A BMP file: header fields as given, then `pixelBytes` of pixels (row r's
// bytes all r & 0xFF), the file cut to `fileBytes` when that is not 0.
std::vector<uint8_t> WriteBmp(const std::string& path, const char* signature, int32_t width, int32_t height,
                              uint16_t bits, uint32_t offset, size_t pixelBytes, size_t fileBytes = 0) {
  std::vector<uint8_t> file(54, 0);
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) file[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  file[0] = uint8_t(signature[0]);
  file[1] = uint8_t(signature[1]);
  put(10, offset, 4);
  put(14, 40, 4);
  put(18, uint32_t(width), 4);
  put(22, uint32_t(height), 4);
  put(26, 1, 2);
  put(28, bits, 2);
  file.resize(offset, 0);
  std::vector<uint8_t> pixels(pixelBytes);
  for (size_t i = 0; i < pixelBytes; ++i) pixels[i] = uint8_t(i / 2160);
  file.insert(file.end(), pixels.begin(), pixels.end());
  put(2, uint32_t(file.size()), 4);
  if (fileBytes) file.resize(fileBytes);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
  return pixels;
}

std::string StillPath(const char* name) { return ::testing::TempDir() + "/tarnfell_still_" + name + ".bmp"; }

// A 720-pixel, 24-bit BMP of the output's lines (576 in mode 0, 486 in mode
// 1) shown at once goes into the pause buffer as BGR; anything else answers
// S_FALSE and leaves the output, its memory format and the pause buffer as
// they were, with nothing written past the buffer.
TEST_F(VideoRendererTest, StillPicturesOnlyOfTheOutputsSizeGoOnAir) {
  const struct {
    const char* what;
    int mode;
    const char* signature;
    int32_t width, height;
    uint16_t bits;
    uint32_t offset;
    size_t pixelBytes, fileBytes;
    HRESULT answer;
  } cases[] = {
      {"576 lines in mode 0", 0, "BM", 720, 576, 24, 54, 576 * 2160, 0, S_OK},
      {"486 lines in mode 1", 1, "BM", 720, 486, 24, 54, 486 * 2160, 0, S_OK},
      {"pixels after a longer header", 0, "BM", 720, 576, 24, 1078, 576 * 2160, 0, S_OK},
      {"480 lines in mode 1", 1, "BM", 720, 480, 24, 54, 480 * 2160, 0, S_FALSE},
      {"486 lines in mode 0", 0, "BM", 720, 486, 24, 54, 486 * 2160, 0, S_FALSE},
      {"8-bit", 0, "BM", 720, 576, 8, 54, 576 * 720, 0, S_FALSE},
      {"not BM", 0, "BX", 720, 576, 24, 54, 576 * 2160, 0, S_FALSE},
      {"640 wide", 0, "BM", 640, 576, 24, 54, 576 * 1920, 0, S_FALSE},
      {"negative height", 0, "BM", 720, -576, 24, 54, 576 * 2160, 0, S_FALSE},
      {"zero height", 0, "BM", 720, 0, 24, 54, 0, 0, S_FALSE},
      {"huge height", 0, "BM", 720, 0x7FFFFFFF, 24, 54, 2160, 0, S_FALSE},
      {"pixels past the end of file", 0, "BM", 720, 576, 24, 0x7FFFFFF0u, 0, 0, S_FALSE},
      {"file cut short", 0, "BM", 720, 576, 24, 54, 576 * 2160, 54 + 575 * 2160, S_FALSE},
  };
  Start(13, 0);
  ITFVideoRenderControl* control = m_renderer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(control->SetVideoMode(c.mode), S_OK);
    const std::string path = StillPath("case");
    std::vector<uint8_t> pixels;
    if (c.offset > 1 << 20) {
      WriteBmp(path, c.signature, c.width, c.height, c.bits, 54, 2160);
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      const uint32_t far = c.offset;
      f.seekp(10);
      f.write(reinterpret_cast<const char*>(&far), 4);
    } else {
      pixels = WriteBmp(path, c.signature, c.width, c.height, c.bits, c.offset, c.pixelBytes, c.fileBytes);
    }
    const unsigned pause = unsigned(m_renderer->pauseBufferId());
    const std::vector<uint8_t> before = m_card.BufferBytes(pause);
    const uint64_t formatBefore = m_card.Property(VIDEO_MEMORY_FORMAT, 0);
    EXPECT_EQ(m_renderer->LoadStillImage(path.c_str(), 1), c.answer);
    const std::vector<uint8_t> after = m_card.BufferBytes(pause);
    if (c.answer == S_OK) {
      ASSERT_GE(after.size(), pixels.size());
      EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), after.begin()));
      EXPECT_EQ(m_card.Property(VIDEO_MEMORY_FORMAT, 0), uint64_t(MEM_FMT_BGR));
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(m_card.Property(VIDEO_MEMORY_FORMAT, 0), formatBefore);
    }
    // The file was closed after the attempt: a Stop shows nothing more.
    EXPECT_EQ(m_renderer->showStillFile(), S_FALSE);
    std::remove(path.c_str());
  }
}

// Loaded without flag 1 the picture waits for the stream's end or a Stop; a
// missing file answers S_FALSE; a null path sets or clears still mode.
TEST_F(VideoRendererTest, AStillLoadedForLaterWaitsForTheStop) {
  Start(13, 0);
  const std::string path = StillPath("later");
  const std::vector<uint8_t> pixels = WriteBmp(path, "BM", 720, 576, 24, 54, 576 * 2160);
  const unsigned pause = unsigned(m_renderer->pauseBufferId());
  const std::vector<uint8_t> before = m_card.BufferBytes(pause);
  EXPECT_EQ(m_renderer->LoadStillImage(StillPath("missing").c_str(), 0), S_FALSE);
  EXPECT_EQ(m_renderer->LoadStillImage(path.c_str(), 0), S_OK);
  EXPECT_EQ(m_card.BufferBytes(pause), before);
  EXPECT_EQ(m_renderer->LoadStillImage(nullptr, 0x10), S_OK);
  EXPECT_EQ(m_renderer->LoadStillImage(path.c_str(), 0), S_OK);
  IBaseFilter* filter = m_renderer;
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(m_card.BufferBytes(pause), pixels);
  EXPECT_EQ(m_renderer->LoadStillImage(nullptr, 0), S_OK);
  std::remove(path.c_str());
}

// At the end of the stream an open still waits for the frames still
// queued: they go on air in their own format, then the memory format turns
// to the still's and the pause buffer goes up, with no frame after it.
TEST_F(VideoRendererTest, AStillAtTheEndOfTheStreamFollowsTheQueuedFrames) {
  Start(13, 0);
  Connect(VideoType(MEDIASUBTYPE_V210, 720, 576));
  const std::string path = StillPath("end");
  WriteBmp(path, "BM", 720, 576, 24, 54, 576 * 2160);
  ASSERT_EQ(m_renderer->LoadStillImage(path.c_str(), 0), S_OK);
  IBaseFilter* filter = m_renderer;
  ASSERT_EQ(filter->Pause(), S_OK);  // starts the worker
  ASSERT_EQ(filter->Run(0), S_OK);
  m_bench.ClearCalls();
  // Frames due one, two and three frames on; the stream's time moves a
  // quarter frame every few milliseconds from the end of the stream on.
  constexpr int kQueued = 3;
  constexpr REFERENCE_TIME F = 400000;
  m_renderer->m_now = 0;
  for (int i = 1; i <= kQueued; ++i) ASSERT_EQ(Send(i * F), S_OK);
  std::atomic<bool> ended{false};
  std::thread clock([&] {
    while (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (m_renderer->m_now < 8 * F) m_renderer->m_now += F / 4;
    }
  });
  EXPECT_EQ(m_renderer->EndOfStream(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything the worker would still show
  ended = true;
  clock.join();
  const std::vector<tarn::VirtualCardCall> calls = m_bench.Calls();
  EXPECT_EQ(filter->Stop(), S_OK);
  std::remove(path.c_str());
  const int pause = m_renderer->pauseBufferId();
  int framesBefore = 0;
  bool stillFormat = false, pauseShown = false;
  for (const tarn::VirtualCardCall& call : calls) {
    if (call.op == "SetCardProperty" && call.args.size() >= 2 && call.args[0] == VIDEO_MEMORY_FORMAT)
      stillFormat = call.args[1] == MEM_FMT_BGR;
    if (call.op != "render_buffer_update" || call.args.empty()) continue;
    const int id = int(call.args[0] & 0xFFF);
    if (id == pause) {
      pauseShown = stillFormat;
    } else if (id < 4) {
      EXPECT_FALSE(stillFormat) << "frame buffer " << id << " shown after the still's format";
      ++framesBefore;
    }
  }
  EXPECT_EQ(framesBefore, kQueued) << "the queued frames first";
  EXPECT_TRUE(pauseShown) << "then the still, in its format";
}

}  // namespace

// A card whose frame sync waits fail at once (no output running): the
// worker looks for work once a frame of the layer's time, not in a spin
// that takes a processor and holds up a paced clock.
TEST(VideoRendererWorker, WithoutASyncItWaitsAFrameBetweenLooks) {
  tarn::VirtualCardBench bench;
  bench.AddCard(13);
  auto installed = bench.Install();
  g_tfLibrary.factory = &LoomsetFactory4;
  tarn::clock::UseVirtual();
  HRESULT hr = E_UNEXPECTED;
  auto* renderer = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1, kClsid);
  renderer->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(renderer->SetVideoMode(0), S_OK);  // 25 frames a second
  bench.ReleaseWaiters();                      // every sync wait fails from here on
  ASSERT_EQ(renderer->Pause(), S_OK);          // starts the worker
  bench.ClearCalls();
  // Ten frames of the layer's time, a millisecond at a time, each step
  // given a millisecond of real time.
  for (int ms = 0; ms < 400; ++ms) {
    tarn::clock::Advance(tarn::clock::kNsPerMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t looks = 0;
  for (const auto& call : bench.Calls("wait_output_video_synch"))
    if (call.args[0] == UPD_FMT_FRAME) ++looks;  // the card clock waits for fields
  renderer->Stop();
  renderer->NonDelegatingRelease();
  tarn::clock::UseReal();
  g_tfLibrary.factory = nullptr;
  EXPECT_GE(looks, 2u) << "the worker looked at all";
  EXPECT_LE(looks, 12u) << "one look a frame";
}
