// The whole application in the test's process: started as the program starts
// (both stages, its windows, the Master Settings defaults) on an in-memory
// card, once for a test suite, and let go with Exit at the suite's end. The
// card's engine threads keep real time. No deck answers; a test plays the
// deck's status reports into the deck state.
// Boxes go to `boxes` and answer OK unless a test answers them through
// `onBox`; dialogs are cancelled unless a test answers them through
// `onDialog`.
#pragma once

#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ArvennaApp.h"
#include "DeckObserver.h"
#include "DeckState.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "MainWnd.h"
#include "RegestryContainer.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "tarn/clock.h"
#include "tarn/ui_test.h"

namespace app_test {

// What a suite's bench differs in.
struct CardSetup {
  std::string deckPort = "COM250";  // no deck: a port nothing answers on
  tarn::VirtualCardConfig card;
  // Without auto-stepping the suite moves the clock from `started` (called
  // before the application starts) until `stopping` (after it exited).
  bool autoStep = true;
  std::function<void(tarn::VirtualCardBench&, tarn::VirtualCard&)> started;
  std::function<void()> stopping;
};

class AppOnCard : public ::testing::Test {
 public:
  static void SetUpTestSuite() { SetUpTestSuite(CardSetup()); }
  static void SetUpTestSuite(const CardSetup& setup) {
    s_setup = setup;
    s_root = engine_test::mapScratchDrive('D', "app_on_card");
    setenv("TARNFELL_REGISTRY", (s_root + "/registry").c_str(), 1);
    {
      RegestryContainer registry("Software\\Tarnfell\\Arvenna");
      registry.setString("DeckPort", setup.deckPort.c_str());
    }
    s_bench = new tarn::VirtualCardBench;
    s_card = new tarn::VirtualCard(s_bench->AddCard(setup.card));
    s_installed = s_bench->Install().release();
    s_bench->SetAutoStep(setup.autoStep);
    if (setup.started) setup.started(*s_bench, *s_card);
    tarn::ui::SetModalResponder(&AppOnCard::respond);
    s_app = new CArvennaApp;
    ASSERT_TRUE(s_app->InitInstance());
    tarn::ui::PumpUntilIdle();
    ASSERT_NE(s_app->binWnd, nullptr) << "the second stage ran";
  }
  static void TearDownTestSuite() {
    tarn::ui::SetModalResponder(&AppOnCard::respond);
    if (s_app != nullptr) {
      s_app->OnExit();
      MSG quit;
      while (::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      }
      if (s_app->m_pMainWnd != nullptr && ::IsWindow(s_app->m_pMainWnd->GetSafeHwnd()))
        s_app->m_pMainWnd->DestroyWindow();
      s_app->m_pMainWnd = nullptr;
      tarn::ui::PumpUntilIdle();
      while (::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      }
      delete s_app;
      s_app = nullptr;
    }
    Status::instance().close();
    if (s_setup.stopping) s_setup.stopping();
    s_setup = CardSetup();
    delete s_installed;
    s_installed = nullptr;
    delete s_card;
    s_card = nullptr;
    delete s_bench;
    s_bench = nullptr;
    tarn::ui::SetModalResponder(nullptr);
  }

 protected:
  void SetUp() override {
    boxes().clear();
    onDialog() = nullptr;
    onFile() = nullptr;
    onBox() = nullptr;
    tarn::ui::SetModalResponder(&AppOnCard::respond);
    ErrorLog::instance().clear();
  }
  void TearDown() override {
    onDialog() = nullptr;
    onFile() = nullptr;
    onBox() = nullptr;
  }

  static CArvennaApp& app() { return *s_app; }
  static tarn::VirtualCardBench& bench() { return *s_bench; }
  static tarn::VirtualCard& card() { return *s_card; }
  static std::vector<std::string>& boxes() {
    static std::vector<std::string> b;
    return b;
  }
  static std::function<int(const tarn::ui::ModalBox&)>& onDialog() {
    static std::function<int(const tarn::ui::ModalBox&)> f;
    return f;
  }
  static std::function<int(const tarn::ui::ModalBox&)>& onFile() {
    static std::function<int(const tarn::ui::ModalBox&)> f;
    return f;
  }
  // The answer to a message box (still listed in `boxes`); OK without it.
  static std::function<int(const tarn::ui::ModalBox&)>& onBox() {
    static std::function<int(const tarn::ui::ModalBox&)> f;
    return f;
  }
  // A command as the main window routes it, then what it posted.
  static void command(UINT id) {
    s_app->m_pMainWnd->SendMessage(WM_COMMAND, id, 0);
    tarn::ui::PumpUntilIdle();
  }
  // The deck's status block as the observer reports it.
  static void deckReports(BYTE s0, BYTE s1 = 0, BYTE s2 = 0, BYTE s3 = 0) {
    VTRObserver::StatusEvent e;
    e.status.status = DWORD(s0) | DWORD(s1) << 8 | DWORD(s2) << 16 | DWORD(s3) << 24;
    s_app->deckState->onEvent(&e);
    tarn::ui::PumpUntilIdle();
  }

  static std::string s_root;

 private:
  static int respond(const tarn::ui::ModalBox& b) {
    if (b.file) return onFile() ? onFile()(b) : IDCANCEL;
    if (b.window != nullptr) return onDialog() ? onDialog()(b) : IDCANCEL;
    boxes().push_back(b.caption + ": " + b.text);
    return onBox() ? onBox()(b) : IDOK;
  }

  static inline CardSetup s_setup;
  static inline CArvennaApp* s_app = nullptr;
  static inline tarn::VirtualCardBench* s_bench = nullptr;
  static inline tarn::VirtualCard* s_card = nullptr;
  static inline tarn::testing::ScopedDeviceFactory* s_installed = nullptr;
};

inline std::string AppOnCard::s_root;

}  // namespace app_test
