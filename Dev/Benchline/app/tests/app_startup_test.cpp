// Start-up and Exit of the application object: OLE that cannot start, the
// card's LTC as time-code source with no deck answering, and Exit taking the
// application down in its order with the card left single link, unscaled
// and unflipped.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BinWindow.h"
#include "Clip.h"
#include "CmdManager.h"
#include "DeckWnd.h"
#include "RecorderWnd.h"
#include "app_on_card.h"

namespace {

using app_test::AppOnCard;
using app_test::CardSetup;

// OLE cannot start on a thread whose apartment is already multithreaded: the
// box of string 100 and false; nothing further is built.
TEST(StartUp, WithoutOleTheBoxIsShownAndTheApplicationDoesNotRun) {
  std::vector<std::string> boxes;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    boxes.push_back(b.text);
    return IDOK;
  });
  BOOL started = TRUE;
  bool windows = true, deck = true;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      CArvennaApp app;
      started = app.InitInstance();
      windows = app.m_pMainWnd != nullptr;
      deck = app.deck != nullptr;
      // What start-up made before OLE stays for the program's end; the test
      // ends it here as the process would.
      if (app.manager != nullptr) app.manager->stop(true);
      delete app.executor;
      app.executor = nullptr;
      delete app.manager;
      app.manager = nullptr;
    }
    CoUninitialize();
  }).join();
  tarn::ui::SetModalResponder(nullptr);
  EXPECT_FALSE(started);
  EXPECT_EQ(boxes, std::vector<std::string>{"Cannot initialize OLE."});
  EXPECT_FALSE(windows);
  EXPECT_FALSE(deck);
}

// The registry names the card's LTC cable as the time-code source and no deck
// answers: the deck observer polls all the same (the LTC comes from the card),
// while the deck stays unconnected.
class AppWithLtcCable : public AppOnCard {
 public:
  static void SetUpTestSuite() {
    CardSetup setup;
    setup.started = [](tarn::VirtualCardBench&, tarn::VirtualCard&) {
      RegestryContainer registry("Software\\Tarnfell\\Arvenna");
      registry.setInt("TimeCodeSource", 4);
    };
    setup.stopping = [] {
      RegestryContainer registry("Software\\Tarnfell\\Arvenna");
      registry.setInt("TimeCodeSource", 3);
    };
    AppOnCard::SetUpTestSuite(setup);
  }
};

TEST_F(AppWithLtcCable, TheObserverPollsWithoutADeck) {
  EXPECT_EQ(Settings::instance().TimeCodeSource, 4) << "the newest family's card keeps the LTC cable";
  EXPECT_EQ(Status::instance().flags & STATUS_DECK_CONNECTED, 0u);
  ASSERT_NE(app().observer, nullptr);
  EXPECT_TRUE(app().observer->started());
  app().updateControls();
  EXPECT_FALSE(app().isCommandEnabled(ID_DECK_PLAY)) << "no deck: no transport";
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// An attribute whose end is the clip's: it notes what was still standing
// when the clip went.
struct DeathNote : AttribContainer::Attrib {
  explicit DeathNote(std::function<void()> onDelete) : Attrib(0x7E57), note(std::move(onDelete)) {}
  ~DeathNote() override { note(); }
  std::function<void()> note;
};

class AppExit : public AppOnCard {
 protected:
  // The card's calls so far.
  static size_t calls() { return bench().Calls().size(); }
  static inline std::vector<std::string> s_events;
  static inline size_t s_binClosedAt = 0;
  static inline WNDPROC s_binProc = nullptr;
  static LRESULT CALLBACK binProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_DESTROY) {
      s_events.push_back("bin window closed");
      s_binClosedAt = calls();
    }
    return ::CallWindowProcA(s_binProc, w, m, wp, lp);
  }
};

// Exit with an unsaved bin while a capture-now process runs on a card left
// flipped: the process is stopped (by the deck's stop) and the save question
// comes with the windows open and the card as it was; the windows close, then
// the card is put back; the clips go last, once every object that could reach
// them is gone.
// The suite's own Exit then finds nothing more to do.
TEST_F(AppExit, TearsDownInOrderAndLeavesTheCardSingleLinkUnscaledAndUnflipped) {
  Project* project = Status::instance().newProject();
  project->folder = "D:\\exit\\";
  project->name = "exit.xml";
  std::filesystem::create_directories(s_root + "/exit");
  // A clip in the bin, unsaved.
  auto* binClip = new Clip;
  binClip->status |= Clip::STATUS_OFFLINE;
  app().binList.addClip(binClip);
  project->modified = true;

  command(ID_MODE_CAPTURE);
  ASSERT_EQ(Status::instance().operatingMode, 1) << (boxes().empty() ? "" : boxes().front());
  Clip* target = Status::instance().activeClip;
  ASSERT_NE(target, nullptr);
  ASSERT_NE(app().sideList.findClip(target), nullptr) << "the capture target is the side list's";
  // Dual link (the key output carries the second link), flipped.
  Settings::instance().SingleLink = false;
  ASSERT_TRUE(Status::instance().applySettings(Settings::instance()));
  ASSERT_TRUE(Status::instance().setFlip(true));
  ASSERT_EQ(card().Property(VERTICAL_FLIP, 0), 1u);
  ASSERT_EQ(card().Property(OUTPUT_KEY_ON, 0), 1u);
  command(ID_CAPTURE_NOW_CMD);
  ASSERT_TRUE(app().busy.load()) << "capture now runs";
  ASSERT_EQ(Status::instance().previewState, 4);

  HWND binHwnd = app().binWnd->GetSafeHwnd();
  HWND recorderHwnd = app().recorderWnd->GetSafeHwnd();
  s_binProc = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(binHwnd, GWLP_WNDPROC, LONG_PTR(&AppExit::binProc)));
  onBox() = [&](const tarn::ui::ModalBox& b) {
    s_events.push_back("save question");
    EXPECT_EQ(b.caption, "Project is not saved!");
    EXPECT_EQ(card().Property(VERTICAL_FLIP, 0), 1u) << "asked before the card is put back";
    EXPECT_TRUE(::IsWindow(binHwnd) && ::IsWindow(recorderHwnd)) << "asked with the windows open";
    return IDNO;
  };
  int deleted = 0;
  auto note = [&](const char* which) {
    return [&, which] {
      ++deleted;
      s_events.push_back(which);
      EXPECT_EQ(app().deck, nullptr) << "deck objects gone before the clips";
      EXPECT_EQ(app().observer, nullptr);
      EXPECT_EQ(app().feeder, nullptr) << "the feeder that reads clips is gone";
      EXPECT_EQ(app().recorderWnd, nullptr);
      EXPECT_EQ(app().binWnd, nullptr);
      EXPECT_EQ(app().runningProcess, nullptr) << "the process that writes the target is gone";
      EXPECT_EQ(app().manager, nullptr);
    };
  };
  binClip->addAttrib(new DeathNote(note("bin clip deleted")));
  target->addAttrib(new DeathNote(note("capture target deleted")));
  const size_t before = calls();

  app().OnExit();
  tarn::ui::PumpUntilIdle();  // what was posted meanwhile reaches no deleted window

  EXPECT_EQ(s_events, (std::vector<std::string>{"save question", "bin window closed", "capture target deleted",
                                                 "bin clip deleted"}));
  EXPECT_EQ(deleted, 2) << "each clip deleted once";
  EXPECT_FALSE(::IsWindow(recorderHwnd));
  const std::vector<tarn::VirtualCardCall> all = bench().Calls();
  size_t captureStop = SIZE_MAX, unflip = SIZE_MAX;
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i].op == "video_capture_stop" && captureStop == SIZE_MAX) captureStop = i;
    if (all[i].op == "set_vertical_flip" && all[i].args.size() == 2 && all[i].args[1] == 0 && i >= s_binClosedAt)
      unflip = i;
  }
  ASSERT_NE(captureStop, SIZE_MAX) << "the capture was stopped";
  EXPECT_LT(captureStop, s_binClosedAt) << "the process stops before the windows close";
  ASSERT_NE(unflip, SIZE_MAX) << "flip switched off after the windows closed";
  EXPECT_EQ(card().Property(VERTICAL_FLIP, 0), 0u);
  EXPECT_EQ(card().Property(OUTPUT_KEY_ON, 0), 0u) << "single link again";
  size_t single = SIZE_MAX;
  for (size_t i = s_binClosedAt; i < all.size() && single == SIZE_MAX; ++i)
    if (all[i].op == "set_key_output_mode" && all[i].args.size() == 1 && all[i].args[0] == 0) single = i;
  EXPECT_NE(single, SIZE_MAX) << "the key output left after the windows closed";
  EXPECT_TRUE(Settings::instance().SingleLink);
  EXPECT_FALSE(Status::instance().scaling());
  EXPECT_EQ(app().binList.count(), 0u);
  EXPECT_EQ(app().sideList.count(), 0u);
  MSG quit;
  EXPECT_TRUE(::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) << "the message loop is told to end";
}

}  // namespace
