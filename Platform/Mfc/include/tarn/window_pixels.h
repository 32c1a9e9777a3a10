// The pixels behind a window, for layers that draw past GDI (DirectDraw's
// primary surface): the top-level window's 32-bit surface and the parts of a
// window's client area that show, in screen coordinates.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace tarn::ui {

struct WindowPixels {
  uint8_t* bits = nullptr;  // 0x00RRGGBB pixels, rows top to bottom
  int pitch = 0;            // bytes from one row to the next
  int width = 0;
  int height = 0;
  POINT origin{0, 0};         // screen position of pixel (0, 0)
  std::vector<RECT> visible;  // screen rectangles of the client area that show
};

// Calls `draw` under the window layer's lock with the pixels of the top-level
// window that holds `hwnd` and the visible parts of `hwnd`'s client area: its
// ancestors' client areas clip it, and siblings (of it and of its ancestors)
// above it in the z-order are cut out. False for a window that is gone or not
// visible (draw is not called).
bool WithWindowPixels(HWND hwnd, const std::function<void(const WindowPixels&)>& draw);

}  // namespace tarn::ui
