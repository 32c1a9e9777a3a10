// The application's control states on an in-memory card: the enable rule as
// a table over the deck's status byte, the connection, the card, the mode,
// the transport, a running process, the active clip and the print switches;
// a disabled command arriving by post, accelerator or script does nothing;
// keys typed into a time-code field stay there.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>

#include "AppLog.h"
#include "BinWindow.h"
#include "CardAccess.h"
#include "RegestryContainer.h"
#include "Clip.h"
#include "CmdManager.h"
#include "DeckPorts.h"
#include "DeckWnd.h"
#include "RecorderWnd.h"
#include "SettingsSheet.h"
#include "TimeCodeEdit.h"
#include "app_on_card.h"

namespace {

using app_test::AppOnCard;

class AppControls : public AppOnCard {
 protected:
  void SetUp() override {
    AppOnCard::SetUp();
    saved.assign(Settings::instance());
    savedFlags = Status::instance().flags;
  }
  void TearDown() override {
    Status& status = Status::instance();
    app().busy = false;
    status.flags = savedFlags;
    status.operatingMode = 2;
    status.previewState = 2;
    status.setActiveClip(nullptr);
    Settings::instance().assign(saved);
    deckReports(0);
    app().updateControls();
    AppOnCard::TearDown();
  }
  // The Master Settings sheet a dialog responder was called for.
  static CMasterSettings* sheetOf(const tarn::ui::ModalBox& box) {
    auto* sheet = dynamic_cast<CMasterSettings*>(CWnd::FromHandlePermanent(box.window));
    EXPECT_NE(sheet, nullptr);
    return sheet;
  }
  Settings saved;
  DWORD savedFlags = 0;
};

TEST_F(AppControls, TheApplicationStartsInPlaybackModeOnTheCardWithItsWindows) {
  Status& status = Status::instance();
  EXPECT_NE(status.flags & STATUS_CARD_ATTACHED, 0u);
  EXPECT_EQ(status.flags & STATUS_DECK_CONNECTED, 0u) << "no deck answers on COM1";
  EXPECT_EQ(status.operatingMode, 2);
  EXPECT_EQ(status.previewState, 2);
  ASSERT_NE(app().recorderWnd, nullptr);
  EXPECT_NE(app().recorderWnd->GetSafeHwnd(), nullptr);
  EXPECT_NE(app().deckWnd->GetSafeHwnd(), nullptr);
  EXPECT_NE(app().binWnd->GetSafeHwnd(), nullptr);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// One row: the state, then the commands enabled and disabled in it.
struct EnableCase {
  const char* what;
  BYTE status0;       // the deck's first status byte
  bool connected;     // a deck answers
  bool busy;          // a deck process runs
  int mode;           // 1 capture, 2 playback
  int preview;        // 1 playing, 2 stopped, 4 capturing
  bool activeClip;    // an active clip (without media in capture mode)
  int printMode;      // 1 insert, 2 assemble
  bool putVideo;      // the print's video switch (no audio pairs)
  std::set<UINT> on;
  std::set<UINT> off;
};

TEST_F(AppControls, TheEnableRuleOverDeckStatusConnectionModeTransportProcessAndClip) {
  const UINT play = 32769, stop = 32770, eject = 32773, assemble = 32778, insertVideo = 32780, ch78 = 32784,
             gotoTc = 32785, pbMode = 32864, capMode = 32865, openList = 32824, newProject = 33292,
             captureClip = 32912, print = 32913, logClip = 32914, trim = 32915, gotoIn = 32916, batch = 32918,
             loop = 32919, grab = 32920, settings = 32866, previewPlay = 32818, previewStop = 32819,
             captureNow = 32821, link = 32832, split = 32833;
  const EnableCase cases[] = {
      {"idle in playback, deck in remote", 0x00, true, false, 2, 2, false, 2, true,
       {play, stop, eject, assemble, gotoTc, pbMode, capMode, openList, newProject, print, gotoIn, settings,
        previewPlay, link, split},
       {insertVideo, ch78, captureClip, logClip, trim, batch, loop, grab, previewStop, captureNow}},
      {"deck in local", 0x01, true, false, 2, 2, false, 2, true,
       {stop, pbMode, settings},
       {play, eject, assemble, gotoTc, print, gotoIn}},
      {"no tape in the deck", 0x20, true, false, 2, 2, false, 2, true,
       {eject, assemble, print},
       {play, stop, gotoTc, gotoIn}},
      {"no deck", 0x00, false, false, 2, 2, false, 2, true,
       {pbMode, settings, previewPlay},
       {play, stop, eject, assemble, gotoTc, print, gotoIn}},
      {"insert: the switches", 0x00, true, false, 2, 2, false, 1, true,
       {insertVideo, ch78, print}, {}},
      {"insert with no track switched", 0x00, true, false, 2, 2, false, 1, false,
       {insertVideo}, {print}},
      {"assemble prints without switches", 0x00, true, false, 2, 2, false, 2, false,
       {print}, {insertVideo}},
      {"a process runs", 0x00, true, true, 2, 2, false, 2, true,
       {stop},
       {play, eject, assemble, gotoTc, pbMode, capMode, print, settings, previewPlay, link, split, trim}},
      {"playing", 0x00, true, false, 2, 1, true, 2, true,
       {previewStop, trim},
       {previewPlay, settings, openList, newProject, loop}},
      {"stopped with a clip", 0x00, true, false, 2, 2, true, 2, true,
       {previewPlay, loop, trim, settings}, {previewStop}},
      {"capture mode with a target", 0x00, true, false, 1, 2, true, 2, true,
       {captureClip, logClip, batch, grab, captureNow, openList, newProject},
       {print, assemble, previewPlay, trim, loop}},
      {"capture mode without an active clip", 0x00, true, false, 1, 2, false, 2, true,
       {batch, grab, captureNow},
       {captureClip, logClip}},
      {"capture mode, deck in local", 0x01, true, false, 1, 2, true, 2, true,
       {grab, captureNow},
       {captureClip, logClip, batch}},
      {"capture mode, no deck", 0x00, false, false, 1, 2, true, 2, true,
       {grab, captureNow},
       {captureClip, logClip, batch}},
  };
  Clip target;
  target.status |= Clip::STATUS_OFFLINE;
  target.trackMask = Clip::TRACK_VIDEO;
  ClipList list;
  ClipList::ClipInfo* entry = list.addClip(&target);
  Status& status = Status::instance();
  for (const EnableCase& c : cases) {
    SCOPED_TRACE(c.what);
    deckReports(c.status0);
    status.flags = c.connected ? status.flags | STATUS_DECK_CONNECTED : status.flags & ~DWORD(STATUS_DECK_CONNECTED);
    app().busy = c.busy;
    status.operatingMode = c.mode;
    status.previewState = c.preview;
    status.offlineEntry = false;
    status.setActiveClip(c.activeClip ? entry : nullptr);
    Settings& s = Settings::instance();
    s.PrintMode = c.printMode;
    s.PutVideo = c.putVideo;
    s.Pair12 = s.Pair34 = s.Pair56 = s.Pair78 = false;
    app().updateControls();
    for (UINT id : c.on) EXPECT_TRUE(app().isCommandEnabled(id)) << id;
    for (UINT id : c.off) EXPECT_FALSE(app().isCommandEnabled(id)) << id;
  }
  status.setActiveClip(nullptr);
  list.clear();
}

// A disabled command is not run whichever way it comes: the deck's eject
// with no deck, Master Settings while a process runs.
TEST_F(AppControls, ADisabledCommandDoesNothingByPostAcceleratorOrScript) {
  Status& status = Status::instance();
  status.flags &= ~DWORD(STATUS_DECK_CONNECTED);
  app().busy = true;
  app().updateControls();
  ASSERT_FALSE(app().isCommandEnabled(ID_MASTER_SETTINGS));
  int dialogs = 0;
  onDialog() = [&](const tarn::ui::ModalBox&) {
    ++dialogs;
    return IDCANCEL;
  };
  // Posted, as another window or the card access object would.
  app().m_pMainWnd->PostMessage(WM_COMMAND, ID_MASTER_SETTINGS, 0);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(dialogs, 0);
  // By the loop-play accelerator... the loop is a playback command: Ctrl+G
  // grabs in capture mode only.
  status.operatingMode = 2;
  app().busy = false;
  app().updateControls();
  ASSERT_FALSE(app().isCommandEnabled(ID_GRAB));
  const int before = int(status.previewState);
  ::SetFocus(app().m_pMainWnd->GetSafeHwnd());
  tarn::ui::PressKeys({VK_CONTROL, 'G'});
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(int(status.previewState), before) << "no grab started";
  EXPECT_FALSE(app().busy.load());
  // From a script: refused with false and a command-log line.
  ASSERT_FALSE(app().isCommandEnabled(ID_CAPTURE_CLIP));
  ArvCommand capture(CommandTable::instance().find("CaptureClip"));
  ASSERT_NE(capture.info, nullptr);
  EXPECT_FALSE(app().executor->execute(&capture));
  EXPECT_EQ(app().executor->pendingCommand(), 0u);
  EXPECT_FALSE(app().busy.load());
}

// A window command a script posts stays pending, and the application
// counts busy, until the window thread has dispatched it: the script's next
// command waits for it. A command refused as disabled is never pending.
TEST_F(AppControls, AScriptsPostedCommandCountsBusyUntilDispatched) {
  struct Case {
    const char* command;
    bool posted;
  } cases[] = {{"ActivateBin", true}, {"ActivatePlaylist", true}, {"CaptureClip", false}};
  CmdWinImpl& executor = *app().executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tarn::ui::PumpUntilIdle();
    ASSERT_FALSE(executor.isBusy()) << "idle before";
    ArvCommand command(CommandTable::instance().find(c.command));
    ASSERT_NE(command.info, nullptr);
    EXPECT_EQ(executor.execute(&command), c.posted);
    EXPECT_EQ(executor.pendingCommand(), c.posted ? command.info->windowCommand : 0u);
    EXPECT_EQ(executor.isBusy(), c.posted) << "before the window thread ran it";
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(executor.pendingCommand(), 0u);
    EXPECT_FALSE(executor.isBusy()) << "once dispatched";
  }
  app().OnActivateBin();
}

// The run-next-command message with nothing queued runs nothing and leaves
// one line saying so.
TEST_F(AppControls, RunningAnEmptyQueueRunsNothingAndSaysSo) {
  ASSERT_TRUE(openCommandLog("D:\\controls-cmdlog.txt"));
  const Clip* active = Status::instance().activeClip;
  app().m_pMainWnd->PostMessage(WM_COMMAND, ID_EXECUTE_COMMAND, 0);
  tarn::ui::PumpUntilIdle();
  closeCommandLog();
  EXPECT_EQ(engine_test::readFile(s_root + "/controls-cmdlog.txt"), "no command queued\n");
  EXPECT_FALSE(app().executor->isBusy());
  EXPECT_FALSE(app().commandInWork);
  EXPECT_EQ(Status::instance().activeClip, active);
}

// The four transfer alerts as the card posts them: each shows its own box;
// after a drop-frame alert the next ones stay silent until a transfer starts
// again (the flag a start clears), while a time-code break is always shown.
TEST_F(AppControls, TheTransferAlertsShowTheirBoxesAndOneDropIsShownOnce) {
  struct Step {
    UINT id;
    bool fresh;       // a transfer started since the last alert
    const char* box;  // null: none
  } steps[] = {
      {ID_ALERT_TIMECODE, true, "Warning: Timecode Discontinue!"},
      {ID_ALERT_DISK, true, "Error: Drop frame!\nDisk too slow."},
      {ID_ALERT_SIGNAL, false, nullptr},
      {ID_ALERT_DROP_FRAME, false, nullptr},
      {ID_ALERT_TIMECODE, false, "Warning: Timecode Discontinue!"},
      {ID_ALERT_SIGNAL, true, "Error: Drop frame!\nVideo signal is not stable."},
      {ID_ALERT_DROP_FRAME, true, "Error: Drop frame!"},
  };
  const bool suppressed = app().alertSuppressed;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    if (step.fresh) app().alertSuppressed = false;
    boxes().clear();
    app().m_pMainWnd->PostMessage(WM_COMMAND, step.id, 0);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(boxes(), step.box != nullptr ? std::vector<std::string>{step.box} : std::vector<std::string>{});
    EXPECT_FALSE(app().busy.load());
  }
  app().alertSuppressed = suppressed;
}

// The capture-track switches in capture mode: Ctrl+1, 3, 5 and 7 toggle the
// audio pairs 1/2 to 7/8 (track masks 2, 4, 8, 16) and their button; the
// video button (mask 1) toggles by a click. Each switch changes its track
// alone and the card's channel mask follows (pair n: channels 2n-1, 2n).
TEST_F(AppControls, TheCaptureTrackSwitchesToggleTheirOwnTrackAndChannels) {
  Status& status = Status::instance();
  Settings& s = Settings::instance();
  s.AudioInterleaved = false;
  status.operatingMode = 1;
  // A capture target as the active clip: its tracks are what the buttons
  // show and what the switches change beside the settings.
  Clip target;
  target.status |= Clip::STATUS_OFFLINE;
  target.trackMask = DWORD(s.Tracks);
  ClipList list;
  status.setActiveClip(list.addClip(&target));
  app().updateControls();
  app().recorderWnd->postUpdate();
  tarn::ui::PumpUntilIdle();
  struct Case {
    UINT id;
    int key;  // 0: the button is clicked
    int bit;
  } cases[] = {{ID_TRACK_CH12, '1', 2},      {ID_TRACK_CH12 + 1, '3', 4}, {ID_TRACK_CH12 + 2, '5', 8},
               {ID_TRACK_CH78, '7', 16},     {ID_TRACK_VIDEO, 0, 1},      {ID_TRACK_CH12, '1', 2}};
  auto loop = [](MSG& m) { return app().PreTranslateMessage(&m) != FALSE; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (!app().isCommandEnabled(c.id)) {
      ADD_FAILURE() << "disabled; audio channels " << status.audioChannels;
      continue;
    }
    const int before = s.Tracks;
    CBMPButton* button = app().recorderWnd->button(c.id);
    ASSERT_NE(button, nullptr);
    if (c.key != 0) {
      ::SetFocus(app().m_pMainWnd->GetSafeHwnd());
      tarn::ui::PressKeys({VK_CONTROL, c.key});
    } else {
      CRect r;
      button->GetClientRect(&r);
      tarn::ui::Click(button->GetSafeHwnd(), r.Width() / 2, r.Height() / 2);
    }
    tarn::ui::PumpUntilIdle(loop);
    EXPECT_EQ(s.Tracks, before ^ c.bit);
    EXPECT_EQ(button->isChecked(), (s.Tracks & c.bit) != 0);
    DWORD channels = 0;
    for (int pair = 1; pair <= 8; ++pair)
      if (s.Tracks & (1 << pair)) channels |= DWORD(3) << (2 * pair - 2);
    EXPECT_EQ(DWORD(s.ChannelMask), channels);
    EXPECT_EQ(target.trackMask, DWORD(s.Tracks));
  }
  status.setActiveClip(nullptr);
  list.clear();
  // The switches applied the settings in capture mode: the card goes back
  // to playback for the tests after this one.
  app().OnPlaybackMode();
  tarn::ui::PumpUntilIdle();
}

// Wide screen (Ctrl+W) on the card's signal: the preview widens and comes
// back to its width, the setting following each press.
TEST_F(AppControls, WideScreenWidensThePreviewAndBack) {
  auto width = [] {
    RECT r;
    app().recorderWnd->previewChild()->GetWindowRect(&r);
    return r.right - r.left;
  };
  Settings& s = Settings::instance();
  app().updateControls();
  ASSERT_TRUE(app().isCommandEnabled(ID_WIDE_SCREEN_CMD)) << "the card's mode offers it";
  const bool before = s.WideScreen;
  const int first = width();
  auto loop = [](MSG& m) { return app().PreTranslateMessage(&m) != FALSE; };
  ::SetFocus(app().m_pMainWnd->GetSafeHwnd());
  tarn::ui::PressKeys({VK_CONTROL, 'W'});
  tarn::ui::PumpUntilIdle(loop);
  EXPECT_NE(s.WideScreen, before);
  if (before)
    EXPECT_LT(width(), first);
  else
    EXPECT_GT(width(), first);
  ::SetFocus(app().m_pMainWnd->GetSafeHwnd());
  tarn::ui::PressKeys({VK_CONTROL, 'W'});
  tarn::ui::PumpUntilIdle(loop);
  EXPECT_EQ(s.WideScreen, before);
  EXPECT_EQ(width(), first);
}

// Space typed into the recorder's IN field or the deck's time-code field
// edits there and never starts play.
TEST_F(AppControls, SpaceInATimeCodeFieldDoesNotStartPlay) {
  Status& status = Status::instance();
  ASSERT_EQ(status.previewState, 2);
  for (CWnd* field : {static_cast<CWnd*>(&app().recorderWnd->inField()), static_cast<CWnd*>(&app().recorderWnd->outField())}) {
    ASSERT_NE(field->GetSafeHwnd(), nullptr);
    HWND digits = ::GetWindow(field->GetSafeHwnd(), GW_CHILD);
    ::SetFocus(digits != nullptr ? digits : field->GetSafeHwnd());
    tarn::ui::PressKeys({VK_SPACE});
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(status.previewState, 2) << "Space did not reach the play accelerator";
  }
  // Elsewhere Space is the play-or-stop key.
  ::SetFocus(app().binWnd->GetSafeHwnd());
  tarn::ui::PressKeys({VK_SPACE});
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(status.previewState, 2) << "without a clip, play has nothing to start";
}

// Master Settings: OK keeps what the pages hold and writes every setting to
// the registry; Cancel after a page changed a setting and stopped the engine
// puts the settings, the card and the preview back as they were and writes
// nothing.
TEST_F(AppControls, MasterSettingsOkWritesTheRegistryAndCancelRestoresSettingsCardAndPreview) {
  auto registryValue = [](const char* name) {
    RegestryContainer registry("Software\\Tarnfell\\Arvenna");
    registry.load();
    int value = -1;
    registry.getInt(name, value);
    return value;
  };
  Settings& s = Settings::instance();
  const int pattern = s.TimeCodeMode == 2 ? 1 : 2;
  const int before = s.TimeCodeMode;
  CardAp2DX* card = app().cardAccess();
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(card->mode(), CardAp2DX::MODE_PLAYBACK);
  struct Case {
    int answer;
    int timeCodeMode;  // the settings after the sheet
    int registry;      // what the registry holds after it
  } cases[] = {
      {IDCANCEL, before, registryValue("TimeCodeMode")},
      {IDOK, before, before},  // the page's own control commits its value
  };
  ASSERT_EQ(registryValue("TimeCodeMode"), -1) << "nothing written yet";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer == IDOK ? "OK" : "Cancel");
    int sheets = 0;
    onDialog() = [&](const tarn::ui::ModalBox& b) {
      ++sheets;
      // What a page does: edits the sheet's settings and stops the engine
      // (the sheet's OK then commits each page's controls).
      sheetOf(b)->general().settings()->TimeCodeMode = pattern;
      app().stopEngine();
      app().engineStopped = true;
      return c.answer;
    };
    command(ID_MASTER_SETTINGS);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(s.TimeCodeMode, c.timeCodeMode);
    EXPECT_EQ(registryValue("TimeCodeMode"), c.registry);
    EXPECT_FALSE(app().engineStopped);
    EXPECT_EQ(Status::instance().operatingMode, 2);
    EXPECT_EQ(card->mode(), CardAp2DX::MODE_PLAYBACK) << "the preview engine runs again";
    EXPECT_NE(Status::instance().flags & STATUS_CARD_ATTACHED, 0u);
  }
  RegestryContainer registry("Software\\Tarnfell\\Arvenna");
  registry.load();
  std::string port;
  EXPECT_TRUE(registry.getString("DeckPort", port));
  EXPECT_EQ(port, "COM250");
}

// The sheet's pages edit a copy: a deck process reading the settings on its
// own thread (a batch capture or print while the sheet is open) sees none of
// a page's changes while the sheet is open, each setting whole, and the
// changes all at once on OK; after Cancel the settings are as they were.
TEST_F(AppControls, MasterSettingsPagesEditACopyThatOnlyOkPutsIntoTheSettings) {
  Settings& s = Settings::instance();
  const std::vector<std::string> ports = DeckPortList();
  DeckPortList() = {"COM250", "COM251"};
  const std::string before = s.DeckPort;
  ASSERT_EQ(before, "COM250");
  const bool dropWarn = s.PreviewDropWarn;
  for (const int answer : {IDCANCEL, IDOK}) {
    SCOPED_TRACE(answer == IDOK ? "OK" : "Cancel");
    // The reader takes what a deck process takes, as fast as it can; the
    // counter carries no order between the threads.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> reads{0};
    std::set<std::string> seenPorts;
    std::set<bool> seenDropWarn;
    std::thread reader([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const Settings snapshot = settingsSnapshot();
        seenPorts.insert(snapshot.DeckPort);
        seenDropWarn.insert(snapshot.PreviewDropWarn);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
    int sheets = 0;
    bool liveWhileOpen = true;
    onDialog() = [&](const tarn::ui::ModalBox& b) {
      ++sheets;
      CMasterSettings* sheet = sheetOf(b);
      if (sheet == nullptr) return IDCANCEL;
      // The user picks the other port and turns the drop warning over.
      sheet->SetActivePage(2);
      const HWND combo = ::GetDlgItem(sheet->vtr().GetSafeHwnd(), 1018);
      ::SendMessageA(combo, CB_SETCURSEL, 0, 0);
      ::SetFocus(combo);
      tarn::ui::PressKeys({VK_DOWN});
      tarn::ui::PumpUntilIdle();
      sheet->SetActivePage(0);
      ::SendMessageA(::GetDlgItem(sheet->general().GetSafeHwnd(), 1029), BM_CLICK, 0, 0);
      tarn::ui::PumpUntilIdle();
      EXPECT_EQ(sheet->vtr().settings()->DeckPort, "COM251");
      EXPECT_NE(sheet->general().settings()->PreviewDropWarn, dropWarn);
      // Reads go on while the sheet stays open.
      const unsigned from = reads.load(std::memory_order_relaxed);
      for (int i = 0; i < 100000 && reads.load(std::memory_order_relaxed) < from + 3; ++i)
        std::this_thread::yield();
      liveWhileOpen = s.DeckPort == before && s.PreviewDropWarn == dropWarn;
      return answer;
    };
    command(ID_MASTER_SETTINGS);
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_EQ(sheets, 1);
    EXPECT_TRUE(liveWhileOpen) << "the settings changed while the sheet was open";
    const bool ok = answer == IDOK;
    EXPECT_EQ(s.DeckPort, ok ? "COM251" : before);
    EXPECT_EQ(s.PreviewDropWarn, ok ? !dropWarn : dropWarn);
    if (!ok) {
      EXPECT_EQ(seenPorts, std::set<std::string>{before}) << "a deck process saw a cancelled port";
      EXPECT_EQ(seenDropWarn, std::set<bool>{dropWarn});
    } else {
      for (const std::string& port : seenPorts) EXPECT_TRUE(port == before || port == "COM251") << port;
    }
  }
  DeckPortList() = ports;
  Settings previous(s);
  s.DeckPort = before;
  s.PreviewDropWarn = dropWarn;
  app().applySettings(previous);
  ErrorLog::instance().clear();
  boxes().clear();
}

// One setting changed at a time: which of the engine restart (the card's
// play-out stopped and started again), the deck reconnection, the card's
// scaling and the IN field's rewrite happen.
TEST_F(AppControls, ApplySettingsDoesWhatEachChangedFieldNeeds) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    bool restart, reconnect, rewrite;
  };
  const Case cases[] = {
      {"nothing", [](Settings&) {}, false, false, false},
      {"file format", [](Settings& s) { s.FileFormat = s.FileFormat == 2 ? 7 : 2; }, true, false, false},
      {"tracks", [](Settings& s) { s.Tracks ^= 0x04; }, true, false, false},
      {"capture time-code source", [](Settings& s) { s.CaptureTimecodeSource ^= 1; }, true, false, false},
      {"deck port", [](Settings& s) { s.DeckPort = "COM251"; }, false, true, false},
      {"time-code mode to drop frame", [](Settings& s) { s.TimeCodeMode = 2; }, false, false, true},
      {"scaling", [](Settings& s) { s.Scaling = !s.Scaling; }, false, false, false},
  };
  Status& status = Status::instance();
  Settings& s = Settings::instance();
  s.TimeCodeMode = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The deck counts as connected, so that only a port change reconnects.
    status.flags |= STATUS_DECK_CONNECTED;
    TimeCode in;
    in.fromString("01:01:00:00");  // no such label in drop frame
    app().recorderWnd->inField().setTimeCode(in.toWord(), false);
    Settings previous(s);
    c.change(s);
    bench().ClearCalls();
    ErrorLog::instance().clear();
    app().applySettings(previous);
    EXPECT_EQ(!bench().Calls("video_playback_stop").empty(), c.restart);
    std::list<std::string> lines;
    ErrorLog::instance().copyTo(lines);
    ErrorLog::instance().clear();
    EXPECT_EQ(lines.size() == 1 && lines.front() == "Cannot connect to a VTR", c.reconnect)
        << (lines.empty() ? "" : lines.front());
    EXPECT_EQ((status.flags & STATUS_DECK_CONNECTED) == 0, c.reconnect) << "nothing answers on the new port";
    TimeCode shown;
    shown.fromWord(app().recorderWnd->inField().getTimeCode());
    char text[32] = {};
    shown.toString(text, ':');
    // The label that does not exist in drop frame is counted through and
    // shown as the frame it counts to.
    EXPECT_EQ(std::string(text), c.rewrite ? "01:00:59:28" : "01:01:00:00");
    EXPECT_EQ(status.scaling(), s.Scaling) << "the card follows";
    EXPECT_EQ(app().cardAccess()->mode(), CardAp2DX::MODE_PLAYBACK) << "the preview runs";
    s.TimeCodeMode = 1;
    s.DeckPort = "COM250";
  }
}

}  // namespace
