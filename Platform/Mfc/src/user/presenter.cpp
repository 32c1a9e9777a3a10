// The presenter's side in the window layer: the driver that shows the
// windows (see presenter.h), started with the first window surface when
// DISPLAY is set, and the dirty rectangle of each window surface, copied for
// the driver by the thread that drew while one runs.
#include "presenter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "tarn/ui_test.h"
#include "user_internal.h"

namespace tarn::ui {

namespace {

// Headless: nothing is shown, nothing to wait for.
class Headless : public PresenterDriver {
 public:
  bool Start(const char*) override { return false; }
  bool Running() override { return false; }
  void Stop() override {}
  void Flush() override {}
  unsigned long WindowOf(HWND) override { return 0; }
};

std::atomic<bool> g_active{false};
std::atomic<bool> g_started{false};
// The X11 driver from the moment it is being started (it stays the driver
// after its server went, until StopPresenter); headless otherwise.
PresenterDriver& Driver() {
  static Headless* headless = new Headless;  // lives for the process
  if (g_active.load()) return X11Presenter();
  return *headless;
}

}  // namespace

bool PresenterActive() { return g_active.load(std::memory_order_relaxed); }

void Surface::MarkDirty(RECT r, bool copy) {
  r.left = std::max<LONG>(0, r.left), r.top = std::max<LONG>(0, r.top);
  r.right = std::min<LONG>(width, r.right), r.bottom = std::min<LONG>(height, r.bottom);
  if (r.right <= r.left || r.bottom <= r.top) return;
  std::lock_guard<std::mutex> g(dirty_lock);
  if (dirty.right <= dirty.left) {
    dirty = r;
  } else {
    dirty.left = std::min(dirty.left, r.left), dirty.top = std::min(dirty.top, r.top);
    dirty.right = std::max(dirty.right, r.right), dirty.bottom = std::max(dirty.bottom, r.bottom);
  }
  if (!copy || !PresenterActive()) return;
  if (shown.size() != size_t(width) * size_t(height)) {
    shown.assign(size_t(width) * size_t(height), 0);
    r = RECT{0, 0, width, height};
  }
  cairo_surface_flush(s);
  for (int y = r.top; y < r.bottom; ++y)
    std::copy(Row(y) + r.left, Row(y) + r.right,
              shown.begin() + ptrdiff_t(size_t(y) * size_t(width) + size_t(r.left)));
}

RECT Surface::TakeDirty(std::vector<uint32_t>* pixels) {
  std::lock_guard<std::mutex> g(dirty_lock);
  RECT r = dirty;
  dirty = RECT{};
  pixels->clear();
  if (r.right <= r.left || shown.size() != size_t(width) * size_t(height)) return RECT{};
  for (int y = r.top; y < r.bottom; ++y) {
    auto row = shown.begin() + ptrdiff_t(size_t(y) * size_t(width));
    pixels->insert(pixels->end(), row + r.left, row + r.right);
  }
  return r;
}

void StartPresenterIfDisplay() {
  std::atomic<bool>& started = g_started;
  if (started.load(std::memory_order_relaxed)) return;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  g_active = true;  // surfaces keep copies from now on
  if (X11Presenter().Start(display))
    started = true;
  else
    g_active = false;
}

bool PresenterRunning() { return Driver().Running(); }
void StopPresenter() {
  X11Presenter().Stop();
  g_active = false;
  g_started = false;
}
void FlushPresenter() { Driver().Flush(); }
unsigned long PresenterWindow(HWND hwnd) { return Driver().WindowOf(hwnd); }

}  // namespace tarn::ui
