/*
 * Exercises the main frame, the NoTranslateWindows set and the start-up layout of the three
 * panels, using real windows on a virtual clock. The fixture's application object records the
 * commands routed to it, so a test posts keys or messages, pumps until the queue is idle and then
 * compares the recorded list. The frame comes from CMainWnd::createMain and the fixture's teardown
 * ends it. The layout test also changes the process-wide Settings and Status, so it puts them back
 * itself.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "BinWindow.h"
#include "Clip.h"
#include "ClipList.h"
#include "DeckObserver.h"
#include "DeckWnd.h"
#include "FormatTables.h"
#include "MainWnd.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"
#include "ui_fixture.h"

namespace {

// Records the commands the frame routes to the application.
class RecordingApp : public CWinApp {
 public:
  std::vector<UINT> commands;
  BOOL OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* info) override {
    // A non-null info means MFC is only asking which handler would run, so nothing is recorded
    // then. Returning TRUE ends the routing, so no real handler of the application runs.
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
    // A test may already have closed the frame, so the handle is checked before the window is
    // destroyed.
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
    // The arrays behind these lists live as long as the cases array they initialise; a Case copied
    // out of it would be left with dangling keys.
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
    // This pump is not MFC's own loop, so the frame must be offered the messages by hand for its
    // accelerators to turn keys into commands.
    tarn::ui::PumpUntilIdle([&](MSG& m) { return main->PreTranslateMessage(&m); });
    // Comparing the whole list also catches a key combination that fires twice or fires the plain
    // key's command too, such as 33288 beside 57635 for Shift+Delete.
    EXPECT_EQ(app.commands, std::vector<UINT>{c.command}) << c.command;
  }
}

TEST_F(MainWndTest, ClosingRunsTheExitCommandFirst) {
  CMainWnd* main = CMainWnd::createMain();
  ASSERT_NE(main, nullptr);
  // The handle is kept because the frame object may be gone once its window is destroyed.
  HWND hwnd = main->GetSafeHwnd();
  main->PostMessage(WM_CLOSE);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(app.commands, std::vector<UINT>{ID_APP_EXIT_COMMAND});
  // The recorder swallowed the exit command without acting on it, so the window's end does not
  // depend on a handler for that command.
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
  // One removal must undo both additions. It also leaves no pointer to these stack objects in the
  // static set.
  NoTranslateWindows::remove(&a);
  EXPECT_FALSE(NoTranslateWindows::contains(&a)) << "added twice, held once";
}

}  // namespace

namespace {

TEST_F(MainWndTest, AfterStartUpTheThreePanelsTileTheWindow) {
  buildFormatTables({0, 1, 2, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
  Settings saved(Settings::instance());
  Settings::instance().VideoMode = 0;
  Settings::instance().TimeCodeMode = TC_MODE_25;
  Status::instance().operatingMode = 2;
  Status::instance().previewState = 2;
  tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDOK; });
  CMainWnd* main = CMainWnd::createMain();
  ASSERT_NE(main, nullptr);

  // The application's start-up: the three panels, its lists and the first
  // video mode.
  auto bin = std::make_unique<CBinWindow>();
  ASSERT_TRUE(bin->Create(nullptr, "BinWindow", WS_CHILD | WS_VISIBLE, BIN_WINDOW_RECT, main, 1003));
  auto recorder = std::make_unique<CRecorderWnd>();
  ASSERT_TRUE(
      recorder->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, main, 1002));
  auto deck = std::make_unique<CDeckWnd>();
  ASSERT_TRUE(deck->Create(nullptr, "DeckWindow", WS_CHILD | WS_VISIBLE, DECK_WINDOW_RECT, main, 1000));
  // The vector owns the clips while the lists are given raw pointers, so it is declared before
  // them and destroyed after them.
  std::vector<std::unique_ptr<Clip>> clips;
  ClipList binList, playList;
  for (const char* name : {"take1", "take2", "voice"}) {
    auto clip = std::make_unique<Clip>();
    clip->clipPath.name = name;
    clip->videoPath.name = std::string(name) + ".mov";
    clip->audioPath.name = std::string(name) + ".wav";
    clip->videoMode = 0;
    clip->timeCodeMode = TC_MODE_25;
    clip->trackMask = 0x3;
    clip->inPoint.fromWord(0x10000000);
    clip->outPoint.fromWord(0x10000200);
    binList.addClip(clip.get());
    clips.push_back(std::move(clip));
  }
  playList.addClip(clips[0].get());
  bin->setBinList(&binList);
  bin->setPlayList(&playList);
  Status::instance().setActiveClip(binList.at(0));
  recorder->setVideoMode(0, 3);
  recorder->postUpdate();
  DeckState state;
  deck->attachDeckState(&state);
  tarn::ui::PumpUntilIdle();

  // Each panel where the layout puts it.
  for (CWnd* w :
       {static_cast<CWnd*>(bin.get()), static_cast<CWnd*>(recorder.get()), static_cast<CWnd*>(deck.get())}) {
    RECT r;
    w->GetWindowRect(&r);
    // GetWindowRect gives screen coordinates; the layout rectangles are relative to the frame's
    // client area.
    main->ScreenToClient(&r);
    RECT expected = w == bin.get()        ? BIN_WINDOW_RECT
                    : w == recorder.get() ? RECORDER_WINDOW_RECT
                                          : DECK_WINDOW_RECT;
    EXPECT_TRUE(::EqualRect(&r, &expected)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
  // This only marks the frame and its children as dirty; the pump that follows does the painting
  // before the capture.
  main->RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_ERASE);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureClient(*main),
                                         std::string(ARV_UI_SCREENSHOTS) + "/main_window.png", 2));

  Status::instance().setActiveClip(nullptr);
  Status::instance().operatingMode = 0;
  Status::instance().previewState = 0;
  // The panels go before the function ends because the lists and the deck state they were given
  // are declared later and would otherwise be destroyed first.
  deck.reset();
  recorder.reset();
  bin.reset();
  Settings::instance().assign(saved);
  tarn::ui::SetModalResponder(nullptr);
}

}  // namespace
