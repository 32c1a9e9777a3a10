// What the standard controls share: their state kept with the window,
// the notifications to the parent, the parent's colours and the plain
// drawing they use; and the window procedure of each control, which
// ControlProcFor() gives the window classes of their names.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "user_internal.h"

namespace tarn::ui::controls {

template <class T>
std::shared_ptr<T> StateOf(HWND h) {
  auto w = RefWindow(h);
  if (!w) return nullptr;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  if (!w->control) w->control = std::make_shared<T>();
  return std::static_pointer_cast<T>(w->control);
}

inline DWORD StyleOf(HWND h) { return DWORD(GetWindowLongW(h, GWL_STYLE)); }
inline int IdOf(HWND h) { return GetDlgCtrlID(h); }

inline void Notify(HWND h, int code) {
  HWND parent = GetParent(h);
  if (parent) SendMessageW(parent, WM_COMMAND, MAKEWPARAM(IdOf(h), code), reinterpret_cast<LPARAM>(h));
}

inline std::u16string TextOf(HWND h) {
  auto w = RefWindow(h);
  if (!w) return {};
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return w->text;
}

inline HFONT FontOf(HWND h) {
  HFONT f = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  return f ? f : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// The parent's brush and colours for the control (WM_CTLCOLOR*).
inline HBRUSH ParentColors(HWND h, HDC dc, UINT msg) {
  HWND parent = GetParent(h);
  HBRUSH b = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, msg, reinterpret_cast<WPARAM>(dc),
                                                            reinterpret_cast<LPARAM>(h)))
                    : nullptr;
  if (!b)
    b = reinterpret_cast<HBRUSH>(
        DefWindowProcW(h, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(h)));
  return b;
}

inline void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c) {
  HPEN pen = CreatePen(PS_SOLID, 1, c);
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  SelectObject(dc, old);
  DeleteObject(pen);
}

inline void Fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK UpDownProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace tarn::ui::controls
