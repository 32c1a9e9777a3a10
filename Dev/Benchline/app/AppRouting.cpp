// Command routing: the message map, the update rule, the control states, the
// queued script commands, the error display, the timers and the
// application's events.
#include <afxwin.h>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "BinWindow.h"
#include "CardAccess.h"
#include "Clip.h"
#include "CmdManager.h"
#include "DeckProcess.h"
#include "DeckState.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "MainWnd.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "SkinControls.h"
#include "Status.h"
#include "TimeCode.h"
#include "TrimWnd.h"

// Commands enter through OnCmdMsg, which keeps track of those sent by a script, and this map then
// carries them to their handlers. Whether a command is enabled follows the buttons: updateControls
// works out their state from deck, card, mode and preview, and OnUpdateCommand reads it back for
// menus and keys. Events raised on other threads are posted as commands, so that their work is
// done on the window thread. Handlers report failures through the shared error log, which
// showErrorLog displays and empties.
BEGIN_MESSAGE_MAP(CArvennaApp, CWinApp)
ON_COMMAND(ID_DECK_PLAY, OnDeckPlay)
ON_COMMAND(ID_DECK_STOP, OnDeckStop)
ON_COMMAND(ID_DECK_FF, OnDeckFastForward)
ON_COMMAND(ID_DECK_REW, OnDeckRewind)
ON_COMMAND(ID_DECK_EJECT, OnDeckEject)
ON_COMMAND(ID_DECK_STANDBY, OnDeckStandBy)
ON_COMMAND(ID_APP_EXIT, OnExit)
ON_COMMAND(ID_EDIT_ASSEMBLE, OnAssemble)
ON_COMMAND(ID_EDIT_INSERT, OnInsert)
ON_COMMAND_RANGE(ID_EDIT_VIDEO, ID_EDIT_CH78, OnEditSwitch)
ON_COMMAND(ID_GOTO_TIMECODE, OnGotoTimecode)
ON_COMMAND(ID_MARK_IN, OnMarkIn)
ON_COMMAND(ID_MARK_OUT, OnMarkOut)
ON_COMMAND(ID_PREVIEW_PLAY, OnPlay)
ON_COMMAND(ID_PREVIEW_STOP, OnStop)
ON_COMMAND(ID_PLAY_OR_STOP, OnPlayOrStop)
ON_COMMAND(ID_CAPTURE_NOW_CMD, OnCaptureNow)
ON_COMMAND(ID_GRAB, OnGrab)
ON_COMMAND(ID_TRIM, OnTrim)
ON_COMMAND(ID_LINK_AUDIO_VIDEO, OnLinkAudioVideo)
ON_COMMAND(ID_SPLIT_CLIP, OnSplitClip)
ON_COMMAND(ID_STEP_FORWARD, OnStepForward)
ON_COMMAND(ID_STEP_BACK, OnStepBack)
ON_COMMAND_RANGE(ID_TRACK_CH12, ID_TRACK_VIDEO, OnTrack)
ON_COMMAND(ID_MODE_PLAYBACK, OnPlaybackMode)
ON_COMMAND(ID_MODE_CAPTURE, OnCaptureMode)
ON_COMMAND(ID_MASTER_SETTINGS, OnMasterSettings)
ON_COMMAND(ID_WIDE_SCREEN_CMD, OnWideScreen)
ON_COMMAND(ID_CAPTURE_CLIP, OnCaptureClip)
ON_COMMAND(ID_PRINT_CLIPS, OnPrintClips)
ON_COMMAND(ID_LOG_CLIP, OnLogClip)
ON_COMMAND(ID_GOTO_IN, OnGotoIn)
ON_COMMAND(ID_GOTO_OUT, OnGotoOut)
ON_COMMAND(ID_BATCH_CAPTURE, OnBatchCapture)
ON_COMMAND(ID_LOOP_PLAY, OnLoopPlay)
ON_COMMAND(ID_DESTROY_MAIN, OnDestroyMainWindow)
ON_COMMAND(ID_COMMAND_LINE, OnCommandLine)
ON_COMMAND(ID_SHOW_IN_PREVIEW, OnShowInPreview)
ON_COMMAND(ID_DELETE_CLIPS, OnDeleteClips)
ON_COMMAND(ID_UNLINK_MEDIA, OnUnlinkMedia)
ON_COMMAND(ID_LINK_MEDIA, OnLinkMedia)
ON_COMMAND(ID_ALERT_DROP_FRAME, OnDropFrame)
ON_COMMAND(ID_ARM_PLAY_END, OnArmPlayEndTimer)
ON_COMMAND(ID_NEW_PROJECT, OnNewProject)
ON_COMMAND(ID_SAVE_PROJECT, OnSaveProject)
ON_COMMAND(ID_OPEN_PROJECT, OnOpenProject)
ON_COMMAND(ID_OPEN_LIST, OnOpenList)
ON_COMMAND(ID_CLEAR_LIST, OnClearList)
ON_COMMAND_RANGE(ID_SORT_FIRST, ID_SORT_LAST, OnSortList)
ON_COMMAND(ID_UPDATE_OUT_POINT, OnUpdateOutPoint)
ON_COMMAND(ID_SELECT_ALL, OnSelectAll)
ON_COMMAND(ID_SELECT_OFFLINE, OnSelectOffline)
ON_COMMAND(ID_STOP_ENGINE, OnStopEngine)
ON_COMMAND(ID_ALERT_TIMECODE, OnTimecodeBreak)
ON_COMMAND(ID_ALERT_DISK, OnDiskTooSlow)
ON_COMMAND(ID_ALERT_SIGNAL, OnSignalUnstable)
ON_COMMAND(ID_PLAY_LIST_INDEX, OnPlayListIndex)
ON_COMMAND(ID_ACTIVATE_BIN, OnActivateBin)
ON_COMMAND(ID_ACTIVATE_PLAYLIST, OnActivatePlaylist)
ON_COMMAND(ID_IN_CHANGED, OnInChanged)
ON_COMMAND(ID_OUT_CHANGED, OnOutChanged)
ON_COMMAND(ID_SHOW_ERRORS, OnShowErrors)
ON_COMMAND(ID_EXECUTE_COMMAND, OnExecuteCommand)
ON_COMMAND(ID_BATCH_FOCUS_ENTRY, OnBatchFocusEntry)
ON_UPDATE_COMMAND_UI_RANGE(32768, 36864, OnUpdateCommand)
END_MESSAGE_MAP()

BOOL CArvennaApp::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) {
  // A null pHandlerInfo means the message is really being delivered; otherwise MFC is only asking
  // whether a handler exists. This id has no map entry and is consumed here, its sole effect being
  // a refresh of the controls.
  if (nID == ID_DECK_STATE_SHOWN && pHandlerInfo == nullptr) {
    if (nCode == int(CN_COMMAND)) updateControls();
    return TRUE;
  }
  // MFC runs an update pass before it delivers a posted menu command and drops the command if it
  // is disabled. No CN_COMMAND would follow in that case, so the executor has to be told here or
  // it would go on waiting.
  if (nCode == int(CN_UPDATE_COMMAND_UI) && pHandlerInfo == nullptr) {
    const BOOL handled = CWinApp::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
    // A script's command found disabled is dropped here: it is no longer
    // pending.
    if (executor != nullptr && executor->pendingCommand() == nID && !isCommandEnabled(nID))
      executor->commandDispatched(nID);
    return handled;
  }
  const bool scripted = nCode == int(CN_COMMAND) && pHandlerInfo == nullptr && executor != nullptr &&
                        executor->pendingCommand() == nID;
  // Handlers can run a modal message loop and come back into this method. Restoring the earlier
  // id, rather than zero, keeps the outer script command marked until its own handler returns.
  const UINT outer = m_scriptedCommand;
  if (scripted) m_scriptedCommand = nID;
  const BOOL handled = CWinApp::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
  if (scripted) m_scriptedCommand = outer;
  // Reported after the handler has returned, because showErrorLog compares the pending command
  // with m_scriptedCommand while the handler runs. It is called for unscripted commands too.
  if (nCode == int(CN_COMMAND) && pHandlerInfo == nullptr && executor != nullptr) executor->commandDispatched(nID);
  return handled;
}

BOOL CArvennaApp::PreTranslateMessage(MSG* msg) {
  // Windows on this list receive their keys untouched; otherwise accelerators would swallow what
  // is typed into them.
  if (NoTranslateWindows::contains(CWnd::GetFocus())) return FALSE;
  // Accelerators send their command synchronously, so a handler started by a key runs while this
  // flag is set and can tell the key from a click.
  keyboard = true;
  const BOOL result = CWinApp::PreTranslateMessage(msg);
  keyboard = false;
  return result;
}

void CArvennaApp::OnUpdateCommand(CCmdUI* cmdUI) {
  const UINT id = cmdUI->m_nID;
  switch (id) {
    case ID_SHOW_IN_PREVIEW: {
      CBinView* view = binWnd != nullptr ? binWnd->currentView() : nullptr;
      // Enabled for no selection or one clip; two or more disable it.
      cmdUI->Enable(view == nullptr || view->menuSelectionCount() < 2);
      return;
    }
    // These do not depend on a button's state and stay enabled even while a process is busy.
    case ID_SORT_FIRST:
    case ID_SORT_FIRST + 1:
    case ID_SORT_FIRST + 2:
    case ID_SELECT_ALL:
    case ID_SELECT_OFFLINE:
      cmdUI->Enable(TRUE);
      return;
    default:
      cmdUI->Enable(isCommandEnabled(id));
  }
}

// Answers from the buttons recorded in controlMap. An id without a button, or with one that is not
// a ControlMix, counts as enabled, so a command is refused only where a control says so.
bool CArvennaApp::isCommandEnabled(UINT id) {
  auto it = controlMap.find(id);
  if (it == controlMap.end()) return true;
  auto* mix = dynamic_cast<ControlMix*>(it->second);
  return mix == nullptr || mix->enabled();
}

// A window or control that does not exist is passed over, so updateControls can run with some
// windows missing. The control is redrawn only when its state changes.
void CArvennaApp::setControlEnabled(CWnd* window, UINT id, bool enabled) {
  if (window == nullptr || window->GetSafeHwnd() == nullptr) return;
  CWnd* child = window->GetDlgItem(int(id));
  if (child == nullptr) return;
  if (auto* mix = dynamic_cast<ControlMix*>(child)) {
    if (mix->enabled() != enabled) {
      mix->setFlag(enabled);
      child->Invalidate();
    }
  }
  // The map is filled up to the end of the first refresh and not after it. It holds plain pointers
  // that it does not own, so a control created later, or replaced, is not picked up here.
  if (!m_firstRefreshDone) controlMap[id] = child;
}

// Takes its state into local flags once and then applies one condition per control, so a single
// pass works from one deck snapshot. A new control needs its line here if its command is to be
// disabled at times.
void CArvennaApp::updateControls() {
  Status& status = Status::instance();
  Settings& settings = Settings::instance();
  DeckState::Snapshot deckSnap;
  if (deckState != nullptr) deckSnap = deckState->snapshot();
  const BYTE s0 = deckSnap.statusByte(0);
  // Both flags are true when their bit is clear. A status byte of 0x20 gives R true and T false,
  // 0x01 the reverse, and 0x21 makes both false.
  const bool R = (s0 & 0x01) == 0;
  const bool T = (s0 & 0x20) == 0;
  const bool C = (status.flags & STATUS_DECK_CONNECTED) != 0;
  const bool A = (status.flags & STATUS_CARD_ATTACHED) != 0;
  const bool B = busy.load();
  const bool I = !B && C;
  const bool X = I && A;
  const bool Cap = status.operatingMode == 1;
  const bool Pb = status.operatingMode == 2;
  // The preview state is a set of bits, so more than one of these can hold: a value of 5 means
  // playing and capturing together.
  const bool Stopped = (status.previewState & 2) != 0;
  const bool Playing = (status.previewState & 1) != 0;
  const bool Capturing = (status.previewState & 4) != 0;
  const bool Active = status.activeClip != nullptr;
  const bool Ins = settings.PrintMode == 1;
  if (binWnd != nullptr) {
    binWnd->binView().setBusy(B);
    binWnd->playListView().setBusy(B);
  }
  CWnd* d = deckWnd;
  CWnd* r = recorderWnd;
  for (UINT id : {32769u, 32771u, 32772u}) setControlEnabled(d, id, R && I && T);
  // Tests C instead of I, so this control stays usable while a process is busy.
  setControlEnabled(d, 32770, C && T);
  setControlEnabled(d, 32773, R && I);
  for (UINT id : {32778u, 32779u}) setControlEnabled(d, id, R && I && Pb);
  for (UINT id = 32780; id <= 32784; ++id) setControlEnabled(d, id, Ins && R && I && Pb);
  setControlEnabled(d, 32785, R && I && T);
  for (UINT id : {32864u, 32865u}) setControlEnabled(r, id, !B);
  // In playback mode these depend on the preview being stopped and not on the busy flag; in other
  // modes it is the other way round.
  for (UINT id : {32824u, 33292u, 33293u, 33294u}) setControlEnabled(r, id, Pb ? Stopped : !B);
  setControlEnabled(r, 32912, R && X && Cap && Active);
  // Besides the deck and card conditions, at least one track must be switched on, unless PrintMode
  // is 2.
  setControlEnabled(r, 32913,
                    R && X && Pb &&
                        (settings.PutVideo || settings.Pair12 || settings.Pair34 || settings.Pair56 ||
                         settings.Pair78 || settings.PrintMode == 2));
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr)
    recorderWnd->outField().setEditable(Active && Pb && !status.trimMode);
  // Active comes first because it guards the null activeClip in the call that follows.
  const bool target = Active && status.activeClip->isOffline() && !status.offlineEntry;
  setControlEnabled(r, 32914, R && X && Cap && target);
  setControlEnabled(r, 32915, !B && Pb && Active);
  setControlEnabled(r, 32918, R && X && Cap);
  setControlEnabled(r, 32920, !B && Cap);
  for (UINT id : {32916u, 32917u}) setControlEnabled(r, id, R && I && T);
  setControlEnabled(r, 32866, !B && Stopped);
  for (UINT id : {32818u, 32822u, 32823u}) setControlEnabled(r, id, !B && Pb && Stopped);
  setControlEnabled(r, 32919, !B && Pb && Stopped && Active);
  const bool captureNowRunning = B && dynamic_cast<CaptureNow*>(runningProcess) != nullptr;
  // There are three separate reasons to enable this control: a running CaptureNow that is
  // capturing, playback in progress, or loop play, which is enough by itself.
  setControlEnabled(r, 32819, (captureNowRunning && Cap && Capturing) || (!B && Pb && Playing) || loopPlay);
  setControlEnabled(r, 32821, !B && Cap && Stopped);
  for (UINT id : {32832u, 32833u}) setControlEnabled(r, id, !B);
  setControlEnabled(r, 32838, !B && Cap && !settings.AudioInterleaved);
  const CaptureFormatInfo* format = findCaptureFormat(settings.FileFormat);
  int channels = status.audioChannels;
  // Interleaved audio is limited by what the file format can embed, and the result is then capped
  // at the card's channels. With 8 embedded and 4 on the card the limit is 4, so the buttons for 2
  // and 4 channels are enabled and those for 6 and 8 are not.
  int limit = settings.AudioInterleaved && format != nullptr ? format->embeddedAudioChannels : channels;
  if (limit > channels) limit = channels;
  const bool fixedLayout = format != nullptr && settings.AudioInterleaved && (format->flags & CF_FLAG_ENCODER_AUDIO) != 0;
  const int needed[4] = {2, 4, 6, 8};
  for (int k = 0; k < 4; ++k) setControlEnabled(r, 32834 + k, !B && Cap && !fixedLayout && limit >= needed[k]);
  const int mode = status.getCardVideoMode();
  const bool wide = mode == 0 || mode == 1 || mode == 14 || mode == 15 || (mode >= 19 && mode <= 22);
  setControlEnabled(r, 32867, wide);
  // Once nothing is running, the three buttons that may have been left checked by a process are
  // released.
  if (!B && recorderWnd != nullptr)
    for (UINT id : {32912u, 32913u, 32918u})
      if (CBMPButton* b = recorderWnd->button(id)) b->setChecked(false);
  // The IN and OUT fields.
  ClipList::ClipInfo* entry = status.activeEntry;
  // The fields take their values from the first case that fits: trim markers, an offline clip's
  // own points, the play list, then the export points.
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr && entry != nullptr &&
      entry->clip != nullptr) {
    Clip* clip = entry->clip;
    TimeCode in, out;
    if (status.trimMode && recorderWnd->trim() != nullptr) {
      // Trim markers count from the start of the clip, so its in point is added: with an in point
      // at frame 1000, a marker at 25 is shown as frame 1025.
      const INT64 base = clip->inPoint.toFrames(clip->timeCodeMode);
      in.fromFrames(unsigned(base) + recorderWnd->trim()->getMarker(1), clip->timeCodeMode);
      out.fromFrames(unsigned(base) + recorderWnd->trim()->getMarker(2), clip->timeCodeMode);
    } else if (clip->isOffline()) {
      in = clip->inPoint;
      out = clip->outPoint;
    } else if (Pb && playListViewActive()) {
      in = playList.inPoint;
      // The play list has no stored end; it is the start plus the total length in frames, so 100
      // and 250 give 350.
      out.fromFrames(unsigned(in.toFrames(settings.TimeCodeMode) + playListTotal), settings.TimeCodeMode);
    } else {
      in = clip->exportIn;
      out = clip->exportOut;
    }
    recorderWnd->inField().setTimeCode(in.toWord(), false);
    recorderWnd->outField().setTimeCode(out.toWord(), false);
  }
  m_firstRefreshDone = true;
}

// Runs one queued command per message. takeFront hands over ownership, so the command is deleted
// here whether or not it succeeded.
void CArvennaApp::OnExecuteCommand() {
  ArvCommand* command = executor != nullptr ? executor->takeFront() : nullptr;
  if (command == nullptr) {
    cmdLogPrint("no command queued\n");
    return;
  }
  if (!executor->execute(command))
    cmdLogPrint("Error executing command: %s", command->info != nullptr ? command->info->name.c_str() : "");
  delete command;
}

void CArvennaApp::OnShowErrors() { showErrorLog(); }

// Shows the collected errors in one box, empties the log and returns true if there were any. The
// title is reset even when there is nothing to show, which callers that end with this method rely
// on.
bool CArvennaApp::showErrorLog() {
  ErrorLog& log = ErrorLog::instance();
  bool shown = false;
  if (log.hasErrors()) {
    std::list<std::string> lines;
    log.copyTo(lines);
    std::string text;
    for (const std::string& line : lines) {
      text += line;
      // Looks at the text gathered so far, so lines that already end in a newline do not get a
      // second one: "a" and "b\n" become "a\nb\n".
      if (text.empty() || text.back() != '\n') text += '\n';
    }
    // A script's command that failed is not done: its log says so.
    if (m_scriptedCommand != 0 && executor != nullptr && executor->pendingCommand() == m_scriptedCommand)
      executor->pendingCommandFailed(text);
    Status::instance().setTitle("Error");
    // The box blocks until it is closed, which is why a script's failure is passed to the executor
    // before it.
    MessageBoxA(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr, text.c_str(), "Error", MB_OK);
    log.clear();
    shown = true;
  }
  Status::instance().setTitle("");
  return shown;
}

// Arms a single 200 ms timer, in playback mode only. Further requests are ignored while it is
// pending, so a run of feeder events neither restarts it nor stacks up more timers.
void CArvennaApp::OnArmPlayEndTimer() {
  if (Status::instance().operatingMode != 2 || playEndTimerArmed || m_pMainWnd == nullptr) return;
  ::SetTimer(m_pMainWnd->GetSafeHwnd(), TIMER_PLAY_END, 200, &CArvennaApp::timerProc);
  playEndTimerArmed = true;
}

void CArvennaApp::OnDestroyMainWindow() {
  if (m_pMainWnd != nullptr && m_pMainWnd->GetSafeHwnd() != nullptr) m_pMainWnd->DestroyWindow();
}

void CALLBACK CArvennaApp::timerProc(HWND window, UINT, UINT_PTR timerId, DWORD) {
  CArvennaApp* app = theArvennaApp();
  if (app == nullptr) return;
  if (timerId == TIMER_PROCESS) {
    app->finishProcess();
  } else if (timerId == TIMER_PLAY_END) {
    ::KillTimer(window, TIMER_PLAY_END);
    // The timer is stopped and the flag cleared before playEnd runs, so the timer can be armed
    // again from that moment on, even from within playEnd.
    app->playEndTimerArmed = false;
    app->playEnd();
  }
}

// May be called from the preview's or the batch's thread. Those two kinds of event only post a
// command here and leave the real work to the window thread; once closing is set, events are
// dropped.
void CArvennaApp::onEvent(Evoker::EventInfo* event) {
  if (closing || event == nullptr) return;
  CWnd* main = m_pMainWnd;
  switch (event->kind) {
    case EVENT_FEEDER:
      // From the preview's own thread: the window thread, which owns the
      // operating mode, arms the play end only in playback.
      if (main != nullptr) main->PostMessage(WM_COMMAND, ID_ARM_PLAY_END, 0);
      break;
    case EVENT_BATCH_FOCUS: {
      // From the batch's thread: the window thread makes the clip active.
      auto* focus = static_cast<BatchGetClip::FocusClip*>(event);
      if (focus->entry != nullptr && main != nullptr) {
        // The reference keeps the entry alive while it waits in the queue. OnBatchFocusEntry gives
        // it back.
        focus->entry->addRef(1);
        {
          std::lock_guard<std::mutex> lock(m_focusLock);
          m_focusEntries.push_back(focus->entry);
        }
        main->PostMessage(WM_COMMAND, ID_BATCH_FOCUS_ENTRY, 0);
      }
      break;
    }
    case EVENT_PLAYLIST_CHANGED:
      updatePlayListTimes();
      setProjectModified();
      break;
    case EVENT_BIN_REORDER:
      setProjectModified();
      break;
    case EVENT_BIN_DROP: {
      auto* drop = static_cast<CBinView::UIDropClipEvent*>(event);
      if (recorderWnd == nullptr || recorderWnd->GetSafeHwnd() == nullptr) break;
      RECT r;
      recorderWnd->GetWindowRect(&r);
      const POINT at{drop->x, drop->y};
      // Only a single clip dropped inside the recorder window is activated. GetWindowRect yields
      // screen coordinates, so the drop point has to be in them as well.
      if (drop->list != nullptr && drop->list->count() == 1 && PtInRect(&r, at)) activateClip(drop->list->at(0));
      break;
    }
    default:
      break;
  }
}

void CArvennaApp::OnBatchFocusEntry() {
  std::vector<ClipList::ClipInfo*> entries;
  {
    std::lock_guard<std::mutex> lock(m_focusLock);
    // Swapping empties the queue while the lock is held only briefly, so the batch thread is not
    // kept waiting by the redraws. If three entries were posted, the first message may handle all
    // three and the later ones find nothing.
    entries.swap(m_focusEntries);
  }
  for (ClipList::ClipInfo* entry : entries) {
    if (!closing) {
      // Read before setActiveClip replaces it, because both the old and the new row have to be
      // redrawn.
      ClipList::ClipInfo* previous = Status::instance().activeEntry;
      Status::instance().setActiveClip(entry);
      if (binWnd != nullptr) {
        if (previous != nullptr) binWnd->redrawClip(previous);
        binWnd->redrawClip(entry);
      }
    }
    // Released even when closing skips the activation; otherwise the reference taken in onEvent
    // would leak.
    entry->release(1);
  }
}
