#include <afxwin.h>
#include <gtest/gtest.h>

#include <vector>

#include "MainWnd.h"
#include "ui_fixture.h"

namespace {

// Records the commands the frame routes to the application.
class RecordingApp : public CWinApp {
 public:
  std::vector<UINT> commands;
  BOOL OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* info) override {
    if (code == CN_COMMAND && info == nullptr) {
      commands.push_back(id);
      return TRUE;
    }
    return CWinApp::OnCmdMsg(id, code, extra, info);
  }
};

class MainWndTest : public ::testing::Test {
 protected:
  void SetUp() override { tarn::clock::UseVirtual(); }
  void TearDown() override {
    if (app.m_pMainWnd != nullptr && ::IsWindow(app.m_pMainWnd->GetSafeHwnd()))
      app.m_pMainWnd->DestroyWindow();
    app.m_pMainWnd = nullptr;
    tarn::ui::PumpUntilIdle();
    // The main window's end quits the thread's loop; the next test's pumping
    // must not stop there.
    MSG quit;
    while (::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    tarn::clock::UseReal();
  }
  RecordingApp app;
};

TEST_F(MainWndTest, TheFrameHasAFixedClientAreaOfTheThreePanels) {
  CMainWnd* main = CMainWnd::createMain();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(AfxGetMainWnd(), main);
  RECT client, window;
  main->GetClientRect(&client);
  main->GetWindowRect(&window);
  EXPECT_EQ(client.right - client.left, 1279);
  EXPECT_EQ(client.bottom - client.top, 930);
  EXPECT_EQ(window.left, 0);
  EXPECT_EQ(window.top, 0);
  DWORD style = main->GetStyle();
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "cannot be maximised";
  EXPECT_FALSE(style & WS_THICKFRAME) << "cannot be resized";
  EXPECT_TRUE(main->GetExStyle() & WS_EX_APPWINDOW);
  EXPECT_NE(main->m_hAccelTable, nullptr);
}

TEST_F(MainWndTest, AcceleratorsRouteTheirCommandsToTheApplication) {
  CMainWnd* main = CMainWnd::createMain();
  ASSERT_NE(main, nullptr);
  main->SetFocus();
  tarn::ui::PumpUntilIdle();
  struct Case {
    std::initializer_list<int> keys;
    UINT command;
  } cases[] = {
      {{'I'}, 32816},
      {{'O'}, 32817},
      {{VK_SPACE}, 32820},
      {{VK_DELETE}, 33288},
      {{VK_SHIFT, VK_DELETE}, 57635},
      {{VK_CONTROL, 'I'}, 32824},
      {{VK_CONTROL, VK_RETURN}, 32821},
      {{VK_CONTROL, '7'}, 32837},
      {{VK_SHIFT, VK_F6}, 57681},
      {{VK_MENU, VK_BACK}, 57643},
  };
  for (const Case& c : cases) {
    app.commands.clear();
    tarn::ui::PressKeys(c.keys);
    tarn::ui::PumpUntilIdle([&](MSG& m) { return main->PreTranslateMessage(&m); });
    EXPECT_EQ(app.commands, std::vector<UINT>{c.command}) << c.command;
  }
}

TEST_F(MainWndTest, ClosingRunsTheExitCommandFirst) {
  CMainWnd* main = CMainWnd::createMain();
  ASSERT_NE(main, nullptr);
  HWND hwnd = main->GetSafeHwnd();
  main->PostMessage(WM_CLOSE);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(app.commands, std::vector<UINT>{ID_APP_EXIT_COMMAND});
  EXPECT_FALSE(::IsWindow(hwnd));
  app.m_pMainWnd = nullptr;
}

TEST(NoTranslateWindowsTest, HoldsEachWindowOnceAndIgnoresNull) {
  CWnd a, b;
  NoTranslateWindows::add(nullptr);
  EXPECT_FALSE(NoTranslateWindows::contains(nullptr));
  NoTranslateWindows::add(&a);
  NoTranslateWindows::add(&a);
  EXPECT_TRUE(NoTranslateWindows::contains(&a));
  EXPECT_FALSE(NoTranslateWindows::contains(&b));
  NoTranslateWindows::remove(&a);
  EXPECT_FALSE(NoTranslateWindows::contains(&a)) << "added twice, held once";
}

}  // namespace
