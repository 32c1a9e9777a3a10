// A host window standing in for the main window (its client coordinates are
// the skin coordinates) that records the commands the controls send, on the
// window layer's virtual clock, with the skin pictures loaded.
#pragma once

#include <afxwin.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "BitmapCache.h"
#include "tarn/clock.h"
#include "tarn/ui_test.h"

namespace arv_ui_test {

class HostWnd : public CWnd {
 public:
  std::vector<std::pair<WPARAM, LPARAM>> commands;
  BOOL OnCommand(WPARAM w, LPARAM l) override {
    commands.emplace_back(w, l);
    return TRUE;
  }
  // The background is the normal skin picture, as the panels show it.
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
    if (msg == WM_ERASEBKGND) return 1;
    if (msg != WM_PAINT) return CWnd::WindowProc(msg, w, l);
    CPaintDC dc(this);
    const RECT& r = dc.m_ps.rcPaint;
    if (BitmapCache::Entry* e = BitmapCache::instance().get(174))
      dc.BitBlt(r.left, r.top, r.right - r.left, r.bottom - r.top, e->dc, r.left, r.top, SRCCOPY);
    return 0;
  }
};

class UiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::clock::UseVirtual();
    tarn::ui::SetModalResponder(nullptr);
    ASSERT_TRUE(host.CreateEx(0, AfxRegisterWndClass(0), "Host", WS_POPUP | WS_VISIBLE, 0, 0, 1280, 930,
                              nullptr, nullptr));
    if (BitmapCache::instance().referenceDC() == nullptr) {
      CClientDC dc(&host);
      BitmapCache::instance().setReferenceDC(&dc);
    }
  }
  void TearDown() override {
    if (host.GetSafeHwnd() != nullptr) host.DestroyWindow();
    tarn::ui::PumpUntilIdle();
    tarn::clock::UseReal();
  }
  static COLORREF skinPixel(UINT picture, int x, int y) {
    BitmapCache::Entry* e = BitmapCache::instance().get(picture);
    return e != nullptr ? ::GetPixel(e->dc->GetSafeHdc(), x, y) : CLR_INVALID;
  }
  static std::string reference(const std::string& name) {
    return std::string(ARV_UI_SCREENSHOTS) + "/" + name;
  }

  HostWnd host;
};

inline uint32_t Rgb(COLORREF c) {
  return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}

}  // namespace arv_ui_test
