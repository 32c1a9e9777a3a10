// A recording window class and a fixture on the layer's virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/clock.h"
#include "tarn/ui_test.h"

namespace ui_test {

// One message as it reached a window. The window is kept by its text, not its handle, so expected
// lists can be written as pairs such as {"a", WM_CREATE}.
struct Event {
  std::string window;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
};

// Every window of the class records the messages it gets, by window text.
struct Recorder {
  std::mutex m;
  std::vector<Event> events;
  // An entry replaces DefWindowProcA for its message in every window of the class; a handler that
  // still wants the default must call it itself.
  std::map<UINT, std::function<LRESULT(HWND, WPARAM, LPARAM)>> handlers;
  void Clear() {
    std::lock_guard<std::mutex> g(m);
    events.clear();
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> g(m);
    return std::move(events);
  }
};
inline Recorder& Rec() {
  static Recorder r;
  return r;
}

inline LRESULT CALLBACK RecordingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // GetWindowTextA below fetches the text with these messages, so going on with them here would
  // enter this procedure again without end.
  if (msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH) return DefWindowProcA(h, msg, w, l);
  char buf[64] = {};
  // The text is not set yet during creation, so the name is taken from the creation arguments.
  if (msg == WM_NCCREATE || msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(l);
    snprintf(buf, sizeof buf, "%s", cs->lpszName ? cs->lpszName : "");
  } else {
    GetWindowTextA(h, buf, sizeof buf);
  }
  std::function<LRESULT(HWND, WPARAM, LPARAM)> handler;
  if (msg != WM_GETTEXT && msg != WM_GETTEXTLENGTH) {
    std::lock_guard<std::mutex> g(Rec().m);
    Rec().events.push_back({buf, msg, w, l});
    auto it = Rec().handlers.find(msg);
    if (it != Rec().handlers.end()) handler = it->second;
  }
  // The handler is a copy called after the lock is released: one that moves the focus sends
  // messages that come back here and take the same mutex.
  if (handler) return handler(h, w, l);
  return DefWindowProcA(h, msg, w, l);
}

inline const char* kClass = "UiTestRecorder";

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::clock::UseVirtual();
    // A class name can be registered only once in a process, so later tests reuse the first
    // result.
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.style = CS_DBLCLKS;
      wc.lpfnWndProc = RecordingProc;
      wc.lpszClassName = kClass;
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
      return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    Rec().Clear();
    Rec().handlers.clear();
    tarn::ui::ResetUnexpectedModalCount();
    tarn::ui::SetModalResponder(nullptr);
  }
  void TearDown() override {
    // IsWindow passes over windows the test destroyed itself and the null that a failed creation
    // left here.
    for (HWND h : created_)
      if (IsWindow(h)) DestroyWindow(h);
    tarn::ui::PumpUntilIdle();
    Rec().handlers.clear();
    tarn::ui::SetModalResponder(nullptr);
    EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 0) << "a message box nobody expected opened";
    tarn::clock::UseReal();
  }
  HWND Top(const char* name, int x, int y, int w, int h, DWORD style = WS_POPUP | WS_VISIBLE) {
    HWND hwnd = CreateWindowExA(0, kClass, name, style, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    created_.push_back(hwnd);
    return hwnd;
  }
  HWND Child(HWND parent, const char* name, int id, int x, int y, int w, int h,
             DWORD style = WS_CHILD | WS_VISIBLE) {
    // A child's menu argument carries its id, the one GetDlgItem looks for. Children are not kept
    // in created_, since they go with their parent.
    return CreateWindowExA(0, kClass, name, style, x, y, w, h, parent, reinterpret_cast<HMENU>(intptr_t(id)),
                           nullptr, nullptr);
  }
  std::vector<HWND> created_;
};

// Keeps the events of the listed messages only.
inline std::vector<std::pair<std::string, UINT>> Only(const std::vector<Event>& events,
                                                      std::initializer_list<UINT> msgs) {
  std::vector<std::pair<std::string, UINT>> out;
  for (auto& e : events)
    for (UINT m : msgs)
      if (e.msg == m) out.push_back({e.window, e.msg});
  return out;
}

}  // namespace ui_test
