// The DV recorder's preview graph into a test window: the renderer set up
// in the recorder's order (windowless, one stream, preferences, clipping
// window, border colour) shows the converted picture in the window's
// client area; after a resize and SetVideoPosition the picture fills the
// new client area, and the border colour shows around a smaller picture.
// The audio source plays into the sound renderer's sink.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/ds_audio_sink.h>
#include <tarn/ui_test.h>

#include <chrono>
#include <thread>

#include "record_graph.h"

using namespace dsrecord;

namespace {

// Builds and connects the whole graph in the constructor, so a test only has to place the picture,
// call RunToEnd and look at the window. It holds one counted reference to the graph, to each
// filter and to the windowless control, and the destructor gives them back.
class PreviewGraph {
 public:
  explicit PreviewGraph(const Format& f, HWND window) {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IMediaFilter* mf = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    // Without a reference clock the renderers do not wait for the sample times, so the run takes
    // no longer than the work itself.
    mf->SetSyncSource(nullptr);
    mf->Release();
    vmr = Add(CLSID_VideoMixingRenderer9, u"Video Renderer");
    source = Add(CLSID_TestPushSource, u"Tarn Video Source");
    IPin* out = FindFreePin(source, PINDIR_OUTPUT);
    IAMStreamConfig* config = nullptr;
    out->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    // GetFormat allocates the type. It is edited in place, handed back through SetFormat and then
    // freed here. This happens before the source is connected, so that the connection is made with
    // the new size and frame period.
    AM_MEDIA_TYPE* mt = nullptr;
    config->GetFormat(&mt);
    mt->subtype = MEDIASUBTYPE_RGB32;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = 720;
    vih->bmiHeader.biHeight = f.lines;
    vih->AvgTimePerFrame = f.period;
    EXPECT_EQ(config->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    config->Release();
    ITestSourceLimit* limit = nullptr;
    out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
    limit->SetFrameLimit(1);  // one picture stays in the window
    limit->Release();
    out->Release();
    converter = Add(CLSID_Colour, u"RGB 32 to 24 Converter #1");
    EXPECT_EQ(ConnectFree(source, converter), S_OK);
    // attachRenderer
    IVMRFilterConfig9* vmr_config = nullptr;
    vmr->QueryInterface(IID_IVMRFilterConfig9, reinterpret_cast<void**>(&vmr_config));
    // The VMR accepts a rendering mode only while its inputs are unconnected, and offers
    // IVMRWindowlessControl9 only once it is windowless. So the mode comes first, then the control
    // interface, and the converter is connected last.
    EXPECT_EQ(vmr_config->SetRenderingMode(VMR9Mode_Windowless), S_OK);
    EXPECT_EQ(vmr_config->SetNumberOfStreams(1), S_OK);
    EXPECT_EQ(vmr_config->SetRenderingPrefs(1), S_OK);
    vmr_config->Release();
    EXPECT_EQ(vmr->QueryInterface(IID_IVMRWindowlessControl9, reinterpret_cast<void**>(&control)), S_OK);
    EXPECT_EQ(control->SetVideoClippingWindow(window), S_OK);
    EXPECT_EQ(control->SetBorderColor(0), S_OK);
    EXPECT_EQ(ConnectFree(converter, vmr), S_OK);
    // The audio source into the sound renderer.
    tone = Add(CLSID_TestToneSource, u"Tarn Audio Source");
    IPin* tone_out = FindFreePin(tone, PINDIR_OUTPUT);
    tone_out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
    // 4800 sample frames are a tenth of a second at 48 frames per millisecond; the test later
    // counts exactly these in the sink.
    limit->SetFrameLimit(4800);
    limit->Release();
    tone_out->Release();
    sound = Add(CLSID_DSoundRender, u"Audio Renderer");
    EXPECT_EQ(ConnectFree(tone, sound), S_OK);
  }
  // The graph holds its own references to the filters, so they stay alive through the loop until
  // the graph goes as well.
  ~PreviewGraph() {
    control->Release();
    for (IBaseFilter* f : {vmr, source, converter, tone, sound}) f->Release();
    graph->Release();
  }
  // The reference made by Create passes to the caller, while AddFilter makes the graph take
  // another. Every filter added here therefore needs its own Release.
  IBaseFilter* Add(const CLSID& clsid, const char16_t* name) {
    IBaseFilter* f = Create<IBaseFilter>(clsid, IID_IBaseFilter);
    EXPECT_EQ(graph->AddFilter(f, reinterpret_cast<LPCWSTR>(name)), S_OK);
    return f;
  }
  // Returns EC_COMPLETE or EC_ERRORABORT, or 0 when no further event comes within the 20 second
  // wait. The graph is stopped in each case.
  long RunToEnd() {
    IMediaControl* mc = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    EXPECT_TRUE(SUCCEEDED(mc->Run()));
    long code = 0;
    LONG_PTR p1, p2;
    while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 20000))) {
      // By default the graph reports EC_COMPLETE only after every renderer has finished, so it
      // covers both the picture and the sound.
      if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
      // Forgets an event of another kind, so that a wait which then times out does not return it
      // as the result.
      code = 0;
    }
    mc->Stop();
    events->Release();
    mc->Release();
    return code;
  }

  IGraphBuilder* graph = nullptr;
  IBaseFilter *vmr = nullptr, *source = nullptr, *converter = nullptr, *tone = nullptr, *sound = nullptr;
  IVMRWindowlessControl9* control = nullptr;
};

// Expected colour at client point (x, y) of a picture stretched over `dst`.
uint32_t PictureAt(const RECT& dst, int lines, int x, int y) {
  // Scales the offset inside dst to picture pixels, rounding down. For dst {100, 80, 400, 300} and
  // 576 lines, point (250, 190) gives 150 * 720 / 300 = 360 and 110 * 576 / 220 = 288, the middle
  // of the picture.
  int px = int(int64_t(x - dst.left) * 720 / (dst.right - dst.left));
  int py = int(int64_t(y - dst.top) * lines / (dst.bottom - dst.top));
  uint8_t bgr[3];
  media::PixelOf(0, px, py, 720, lines, bgr);
  // Packs the blue, green, red bytes with red on top, the layout in which the captured image gives
  // its pixels.
  return uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
}
// Compares the channels one by one, so that a difference in one cannot carry into the next. A
// difference equal to the tolerance still passes, and the top byte is ignored.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

TEST(PreviewGraphTest, ThePictureFollowsTheWindowAndTheBorderColourShowsAroundIt) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HWND window = MakeWindow(400, 300);
  RECT client{};
  GetClientRect(window, &client);
  // Empties the sink of sound left by earlier tests, because the size check at the end expects
  // this run's bytes alone.
  tarn::ds::audio_sink::Take();
  {
    // The inner block ends the graph, and with it every COM reference, before the window is
    // destroyed and COM is shut down.
    PreviewGraph g(kPal, window);
    // The recorder's WM_SIZE: the video over the whole client rectangle.
    EXPECT_EQ(g.control->SetVideoPosition(nullptr, &client), S_OK);
    ASSERT_EQ(g.RunToEnd(), EC_COMPLETE);
    tarn::ui::PumpUntilIdle();
    tarn::ui::Image shot = tarn::ui::CaptureClient(window);
    std::string message;
    EXPECT_TRUE(tarn::ui::MatchesReference(
        shot, std::string(TARN_DS_TEST_DATA) + "/screenshots/preview_pal.png", 0, &message))
        << message;

    // Resized: the picture fills the new client area.
    SetWindowPos(window, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER);
    // 640 by 480 is the size of the whole window, frame included, so the client rectangle is read
    // again.
    GetClientRect(window, &client);
    EXPECT_EQ(g.control->SetVideoPosition(nullptr, &client), S_OK);
    // RunToEnd has already stopped the graph, so from here on the renderer must redraw the picture
    // it kept; no new frame arrives.
    tarn::ui::PumpUntilIdle();
    shot = tarn::ui::CaptureClient(window);
    ASSERT_EQ(shot.width, client.right);
    ASSERT_EQ(shot.height, client.bottom);
    // Two pixels in from each corner, and the centre: a picture still at its old size would miss
    // the far corners.
    for (POINT p : {POINT{2, 2}, POINT{client.right - 3, 2}, POINT{2, client.bottom - 3},
                    POINT{client.right - 3, client.bottom - 3}, POINT{client.right / 2, client.bottom / 2}}) {
      EXPECT_TRUE(Near(shot.At(p.x, p.y), PictureAt(client, 576, p.x, p.y), 24))
          << p.x << "," << p.y << ": " << std::hex << shot.At(p.x, p.y);
    }

    // A smaller picture: the border colour around it.
    EXPECT_EQ(g.control->SetBorderColor(RGB(200, 30, 40)), S_OK);
    RECT smaller{100, 80, 400, 300};
    EXPECT_EQ(g.control->SetVideoPosition(nullptr, &smaller), S_OK);
    RECT src{}, dst{};
    EXPECT_EQ(g.control->GetVideoPosition(&src, &dst), S_OK);
    // The source rectangle stays in picture pixels, 720 by 576, however small the picture is
    // shown.
    EXPECT_EQ(src.right, 720);
    EXPECT_EQ(src.bottom, 576);
    EXPECT_EQ(dst.left, 100);
    shot = tarn::ui::CaptureClient(window);
    // Right and bottom edges are exclusive, so x = 400 and y = 300 are the first border pixels
    // past the picture, as x = 99 and y = 79 are the last before it. RGB(200, 30, 40) reads back
    // as 0xC81E28, and the border, being a flat fill, is compared exactly.
    for (POINT p : {POINT{50, 50}, POINT{99, 200}, POINT{400, 200}, POINT{250, 79}, POINT{250, 300},
                    POINT{client.right - 1, client.bottom - 1}})
      EXPECT_EQ(shot.At(p.x, p.y), 0xC81E28u) << p.x << "," << p.y;
    EXPECT_TRUE(Near(shot.At(250, 190), PictureAt(smaller, 576, 250, 190), 24))
        << std::hex << shot.At(250, 190) << " " << PictureAt(smaller, 576, 250, 190);
    EXPECT_EQ(g.control->DisplayModeChanged(), S_OK);
  }
  // The sound renderer played the whole tone.
  std::vector<uint8_t> played = tarn::ds::audio_sink::Take();
  // Each frame is two 16-bit channels, 4 bytes, so 4800 frames make 19200 bytes.
  ASSERT_EQ(played.size(), 4800u * 4);
  const auto* s = reinterpret_cast<const int16_t*>(played.data());
  for (int i = 0; i < 4800; ++i) {
    ASSERT_EQ(s[2 * i], media::ToneSample(i, 0)) << i;
    ASSERT_EQ(s[2 * i + 1], media::ToneSample(i, 1)) << i;
  }
  DestroyWindow(window);
  CoUninitialize();
}

// The sound renderer plays each block at its time on the graph clock: on
// the layer's virtual clock, no more has been played than is due, and all
// of it by the end.
TEST(SoundRendererTest, PlaysAtThePaceOfTheGraphClock) {
  constexpr int64_t kMs = tarn::clock::kNsPerMs;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Switched before the graph is created, so that nothing in it starts on real time. This graph
  // keeps its default clock, unlike PreviewGraph, because the waiting is what is tested.
  tarn::clock::UseVirtual(5'000'000'000);
  tarn::ds::audio_sink::Take();
  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  IBaseFilter* tone = Create<IBaseFilter>(CLSID_TestToneSource, IID_IBaseFilter);
  IBaseFilter* sound = Create<IBaseFilter>(CLSID_DSoundRender, IID_IBaseFilter);
  graph->AddFilter(tone, reinterpret_cast<LPCWSTR>(u"Tarn Audio Source"));
  graph->AddFilter(sound, reinterpret_cast<LPCWSTR>(u"Audio Renderer"));
  IPin* out = FindFreePin(tone, PINDIR_OUTPUT);
  ITestSourceLimit* limit = nullptr;
  out->QueryInterface(IID_ITestSourceLimit, reinterpret_cast<void**>(&limit));
  limit->SetFrameLimit(9600);  // 200 ms in blocks of 10 ms
  limit->Release();
  out->Release();
  ASSERT_EQ(ConnectFree(tone, sound), S_OK);
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  std::vector<uint8_t> played;
  int64_t elapsed_ms = 0;
  long code = 0;
  // Each pass handles one event or moves the clock by 5 ms. The 400 passes cap the run at 2
  // seconds of virtual time for 200 ms of sound, so a stalled graph ends the loop and fails below.
  for (int i = 0; i < 400 && code != EC_COMPLETE; ++i) {
    LONG_PTR p1, p2;
    if (events->GetEvent(&code, &p1, &p2, 0) == S_OK) continue;
    // Take hands over what was played since the last call. The bound that follows allows two
    // blocks of 1920 bytes more than the full 10 ms steps elapsed: at 45 ms that is 4 + 2 = 6
    // blocks, 11520 bytes.
    std::vector<uint8_t> more = tarn::ds::audio_sink::Take();
    played.insert(played.end(), more.begin(), more.end());
    // Blocks due by now (the run may start a little after the clock's now).
    EXPECT_LE(played.size(), size_t(elapsed_ms / 10 + 2) * 480 * 4) << "at " << elapsed_ms << " ms";
    // Time moves only while some thread is asleep on the virtual clock; otherwise it could run
    // ahead of a renderer that is still busy.
    if (!tarn::clock::WaitForSleepers(1, std::chrono::milliseconds(100))) continue;
    tarn::clock::Advance(5 * kMs);
    elapsed_ms += 5;
    // A real pause, so that the threads woken by the step can play their block before the next
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(code, EC_COMPLETE);
  control->Stop();
  // The pass that received EC_COMPLETE skipped its Take, so the last blocks are still in the sink.
  std::vector<uint8_t> more = tarn::ds::audio_sink::Take();
  played.insert(played.end(), more.begin(), more.end());
  // The 200 ms are 20 blocks, and the last one is due at 190 ms; an earlier end would mean that
  // the renderer had not waited.
  EXPECT_GE(elapsed_ms, 190);
  ASSERT_EQ(played.size(), 9600u * 4);
  const auto* s = reinterpret_cast<const int16_t*>(played.data());
  for (int i = 0; i < 9600; ++i) ASSERT_EQ(s[2 * i], media::ToneSample(i, 0)) << i;
  events->Release();
  control->Release();
  tone->Release();
  sound->Release();
  graph->Release();
  // Only after the graph is gone, so none of its threads is left on the virtual clock; later tests
  // run on real time again.
  tarn::clock::UseReal();
  CoUninitialize();
}

}  // namespace
