// The user-interface thread's work for one preview frame: the recorder
// window's "Frame" message (its position, the slider and the time-code
// text) and the repaint of the preview child, whose paint copies the screen
// buffer to the screen. The reference is a memcpy of the preview rectangle
// (400 x 320 pixels of 32 bits) in the same run.
// Reported: x_memcpy = frame work / memcpy time, and of_60hz = frame work as
// a share of a 60 Hz frame period (16.67 ms; goal: well below 1).
#include <afxwin.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "BitmapCache.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "MainWnd.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"
#include "UIGlobals.h"
#include "tarn/ui_test.h"

namespace {

double nsPerRun(const std::function<void()>& fn, int runs) {
  fn();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void BM_PreviewFrame(benchmark::State& state) {
  buildFormatTables({0, 1, 2, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
  Settings::instance().TimeCodeMode = 3;
  Status::instance().operatingMode = 2;
  tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDOK; });
  CWinApp app;
  CWnd host;
  host.CreateEx(0, AfxRegisterWndClass(0), "Host", WS_POPUP | WS_VISIBLE, 0, 0, 1280, 930, nullptr, nullptr);
  app.m_pMainWnd = &host;
  {
    auto recorder = std::make_unique<CRecorderWnd>();
    recorder->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, &host, 1002);
    recorder->setVideoMode(0, 3);
    recorder->slider()->setRange(100000, 0, 1);
    tarn::ui::PumpUntilIdle();
    if (recorder->screenSurfaces().empty()) return state.SkipWithError("no screen surfaces");
    RECT preview;
    recorder->previewChild()->GetClientRect(&preview);
    const size_t bytes = size_t(preview.right) * size_t(preview.bottom) * 4;
    std::vector<BYTE> from(bytes, 0x40), to(bytes);

    const UINT frameMessage = UIGlobals::instance().frameMessage();
    CWnd* child = recorder->previewChild();
    WPARAM position = 0;
    auto frame = [&] {
      recorder->SendMessage(frameMessage, position++ % 100000, 0);
      child->Invalidate(FALSE);
      child->UpdateWindow();
    };
    auto reference = [&] { std::memcpy(to.data(), from.data(), bytes); };
    double frameNs = 0, refNs = 0;
    for (auto _ : state) {
      frameNs = nsPerRun(frame, 50);
      refNs = nsPerRun(reference, 50);
      benchmark::DoNotOptimize(to.data());
    }
    state.counters["x_memcpy"] = refNs > 0 ? frameNs / refNs : 0;
    state.counters["of_60hz"] = frameNs / (1e9 / 60.0);
    state.counters["us_frame"] = frameNs / 1e3;
    state.counters["us_memcpy"] = refNs / 1e3;
  }
  host.DestroyWindow();
  tarn::ui::PumpUntilIdle();
  app.m_pMainWnd = nullptr;
}
BENCHMARK(BM_PreviewFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
