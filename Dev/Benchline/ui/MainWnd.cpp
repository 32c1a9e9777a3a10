/*
 * Builds the application's top-level frame around three fixed child rectangles and holds a
 * process-wide set of window pointers that is filled, asked and emptied through static functions.
 * Closing the frame sends the exit command synchronously, so its handler has finished before the
 * base class goes on with the close.
 */
#include "MainWnd.h"

BEGIN_MESSAGE_MAP(CMainWnd, CFrameWnd)
ON_WM_CLOSE()
END_MESSAGE_MAP()

CMainWnd* CMainWnd::createMain() {
  RECT client;
  ::UnionRect(&client, &BIN_WINDOW_RECT, &RECORDER_WINDOW_RECT);
  ::UnionRect(&client, &client, &DECK_WINDOW_RECT);
  // AdjustWindowRect grows the rectangle outwards, which makes left and top negative; the shift
  // afterwards brings that corner back to 0, 0 without changing the size.
  RECT frame = client;
  ::AdjustWindowRect(&frame, WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE);
  ::OffsetRect(&frame, -frame.left, -frame.top);

  HICON icon = ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_APPLICATION_ICON));
  LPCSTR cls = AfxRegisterWndClass(CS_HREDRAW | CS_VREDRAW, nullptr, nullptr, icon);
  auto* wnd = new CMainWnd;
  // The frame deletes itself when its window goes; a failed creation does not.
  if (!wnd->Create(cls, "", WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX, frame, nullptr, nullptr,
                   WS_EX_APPWINDOW)) {
    delete wnd;
    return nullptr;
  }
  wnd->ShowWindow(SW_SHOW);
  wnd->UpdateWindow();
  wnd->LoadAccelTable(MAKEINTRESOURCEA(IDR_MAINFRAME_ACCEL));
  if (CWinApp* app = AfxGetApp()) app->m_pMainWnd = wnd;
  return wnd;
}

void CMainWnd::OnClose() {
  // The application's Exit command runs before the window goes.
  SendMessage(WM_COMMAND, ID_APP_EXIT_COMMAND, 0);
  CFrameWnd::OnClose();
}

std::set<CWnd*>& NoTranslateWindows::windows() {
  static std::set<CWnd*> set;
  return set;
}

void NoTranslateWindows::add(CWnd* wnd) {
  if (wnd != nullptr) windows().insert(wnd);
}

bool NoTranslateWindows::contains(CWnd* wnd) { return wnd != nullptr && windows().count(wnd) != 0; }

// Entries are bare pointers compared by address, so a window has to be taken out before it is
// destroyed, or a later one at the same address would match.
void NoTranslateWindows::remove(CWnd* wnd) { windows().erase(wnd); }
