// Deck control, the deck connection, and applying changed settings.
#include <afxwin.h>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "AudioView.h"
#include "BinWindow.h"
#include "CardAccess.h"
#include "Clip.h"
#include "ClipPaths.h"
#include "DeckController.h"
#include "DeckObserver.h"
#include "DeckState.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "RegestryContainer.h"
#include "SettingsSheet.h"
#include "Settings.h"
#include "SkinControls.h"
#include "Status.h"
#include "AudioWorker.h"

// Turns deck buttons, edit switches and changed settings into deck commands, and keeps the card,
// the active clip and the windows in step with them. Edit presets make a round trip: the word goes
// to the deck, the observer polls it, and the switches are then set from the deck state. Changed
// settings meet in applySettings, which compares the live record with a copy taken before the
// change, so a caller must copy first and store second. The member engineStopped carries the need
// for a restart from the code that stopped the card to the code that starts it again.
bool makeClipFileNames(const std::string& folder, int foldersMode, const std::string& pattern,
                       const std::string& name, int fileFormat, INT32& counter, std::string& clipFile,
                       std::string& videoFile, std::string& audioFile);

// Outside print mode 1 the word is 0x0020, the same one OnAssemble sends. In mode 1 the base is
// 0x0040, video adds 0x0010, and a channel pair adds two neighbouring bits from bit 8 up. Video
// with pair 1/2 gives 0x0040 + 0x0010 + 0x0300 = 0x0350.
WORD CArvennaApp::editPresetWord(const Settings& s) {
  if (s.PrintMode != 1) return 0x0020;
  WORD word = 0x0040;
  if (s.PutVideo) word |= 0x0010;
  if (s.Pair12) word |= 0x0300;
  if (s.Pair34) word |= 0x0C00;
  if (s.Pair56) word |= 0x3000;
  if (s.Pair78) word |= 0xC000;
  return word;
}

void CArvennaApp::OnDeckPlay() {
  if (deck != nullptr) deck->play();
}

// A running process is ended before the deck gets its stop, and the current mode is entered again
// so that the engine and the capture target are set up afresh. While the application is closing
// that rebuild is left out. The deck is told to stop whether or not a process was running.
void CArvennaApp::OnDeckStop() {
  if (busy.load()) {
    stopProcess();
    if (m_pMainWnd != nullptr) ::KillTimer(m_pMainWnd->GetSafeHwnd(), TIMER_PROCESS);
    if (!closing) {
      if (Status::instance().operatingMode == 1)
        OnCaptureMode();
      else
        OnPlaybackMode();
    }
  }
  if (deck != nullptr) deck->stop();
}

void CArvennaApp::OnDeckFastForward() {
  if (deck != nullptr) deck->fastForward();
}

void CArvennaApp::OnDeckRewind() {
  if (deck != nullptr) deck->rewind();
}

// The reel name goes with the tape, so it is cleared even when there is no deck controller.
void CArvennaApp::OnDeckEject() {
  if (deck != nullptr) deck->eject();
  Status::instance().setReel("");
}

void CArvennaApp::OnDeckStandBy() {
  if (deck == nullptr || deckState == nullptr) return;
  // A toggle of what the deck reports: standby goes on when the deck is out
  // of it and off when the deck is in it. The controller switches standby on
  // when its argument is false, so the deck's own state is that argument.
  const bool standby = (deckState->snapshot().statusByte(1) & 0x80) != 0;
  deck->standby(standby);
}

// The poll comes after the preset is sent, so that the deck state repainted by postUpdate can
// reflect the new preset.
void CArvennaApp::OnAssemble() {
  Settings::instance().PrintMode = 2;
  if (deck != nullptr) deck->setEditPreset(0x0020);
  if (observer != nullptr) observer->pollEditPreset();
  if (deckState != nullptr) deckState->postUpdate();
}

void CArvennaApp::OnInsert() {
  Settings::instance().PrintMode = 1;
  applyEditPreset();
}

void CArvennaApp::OnEditSwitch(UINT id) {
  Settings& s = Settings::instance();
  // The table is indexed by the distance from ID_EDIT_VIDEO, so the five command ids must stay
  // consecutive and in this order. The range check below has to come before the lookup.
  bool* switches[5] = {&s.PutVideo, &s.Pair12, &s.Pair34, &s.Pair56, &s.Pair78};
  if (id < ID_EDIT_VIDEO || id > ID_EDIT_CH78) return;
  bool& sw = *switches[id - ID_EDIT_VIDEO];
  sw = !sw;
  applyEditPreset();
}

// The switches are treated as a request: after the poll they are overwritten with what the deck
// state holds, so a track the deck did not take shows as off again. In other print modes the
// switches keep their values for the next insert.
void CArvennaApp::applyEditPreset() {
  Settings& s = Settings::instance();
  if (deck != nullptr) deck->setEditPreset(editPresetWord(s));
  if (observer != nullptr) observer->pollEditPreset();
  if (s.PrintMode == 1 && deckState != nullptr) {
    const DWORD w = deckState->snapshot().editPreset;
    s.PutVideo = (w & 0x0010) != 0;
    // A pair counts as on when both of its bits are set. With 0x0150 video is on, but pair 1/2 is
    // off, because 0x0150 & 0x0300 is 0x0100.
    s.Pair12 = (w & 0x0300) == 0x0300;
    s.Pair34 = (w & 0x0C00) == 0x0C00;
    s.Pair56 = (w & 0x3000) == 0x3000;
    s.Pair78 = (w & 0xC000) == 0xC000;
  }
  if (deckState != nullptr) deckState->postUpdate();
}

void CArvennaApp::OnGotoTimecode() {
  if (deckWnd == nullptr || deck == nullptr) return;
  if (deckWnd->timeCodeField().GetSafeHwnd() != nullptr) deckWnd->timeCodeField().SetFocus();
  deck->cueUp(deckWnd->timeCodeField().getTimeCode());
}

void CArvennaApp::OnGotoIn() {
  if (recorderWnd != nullptr && deck != nullptr) deck->cueUp(recorderWnd->inField().getTimeCode());
}

void CArvennaApp::OnGotoOut() {
  if (recorderWnd != nullptr && deck != nullptr) deck->cueUp(recorderWnd->outField().getTimeCode());
}

// The mark is taken from the deck state snapshot; no query goes to the deck here.
void CArvennaApp::OnMarkIn() {
  if (recorderWnd != nullptr && deckState != nullptr)
    recorderWnd->inField().setTimeCode(deckState->snapshot().timecode, true);
}

void CArvennaApp::OnMarkOut() {
  if (recorderWnd != nullptr && deckState != nullptr)
    recorderWnd->outField().setTimeCode(deckState->snapshot().timecode, true);
}

// The observer is started after the port has opened, since it has nothing to poll before that.
// STATUS_DECK_CONNECTED follows the outcome and is what reconnectDeck and applySettings test.
bool CArvennaApp::connectDeck() {
  Settings& settings = Settings::instance();
  Status& status = Status::instance();
  if (deck == nullptr) return false;
  if (deck->open(settings.DeckPort.c_str(), settings.DeviceId)) {
    if (observer != nullptr) observer->startEvoke();
    status.flags |= STATUS_DECK_CONNECTED;
    return true;
  }
  status.flags &= ~DWORD(STATUS_DECK_CONNECTED);
  return false;
}

// A timer callback has no object of its own, so the application is fetched here. A tick that
// arrives during shutdown must not open the port again.
void CALLBACK CArvennaApp::reconnectDeck(HWND, UINT, UINT_PTR, DWORD) {
  CArvennaApp* app = theArvennaApp();
  if (app == nullptr || app->closing) return;
  if ((Status::instance().flags & STATUS_DECK_CONNECTED) == 0) app->connectDeck();
  app->updateControls();
}

// Expects the new values in Settings::instance() already and the old ones in previous.
// engineStopped may be true on entry, when OnStopEngine ran earlier; the restart below then
// happens even if none of the compared fields differ.
void CArvennaApp::applySettings(const Settings& previous) {
  Settings& s = Settings::instance();
  Status& status = Status::instance();
  if (s.VideoMode != previous.VideoMode || s.MemoryFormat != previous.MemoryFormat ||
      s.FileFormat != previous.FileFormat || s.SingleLink != previous.SingleLink ||
      s.DeviceId != previous.DeviceId || s.Tracks != previous.Tracks ||
      s.CaptureTimecodeSource != previous.CaptureTimecodeSource) {
    stopEngine();
    engineStopped = true;
  }
  // Also entered with an unchanged port when the deck is not connected, which makes applying
  // settings a retry. The observer is stopped before the port is closed so that it does not poll a
  // closed connection.
  if (s.DeckPort != previous.DeckPort || (status.flags & STATUS_DECK_CONNECTED) == 0) {
    if (observer != nullptr) observer->stopEvoke();
    if ((status.flags & STATUS_DECK_CONNECTED) != 0 && deck != nullptr) {
      deck->stop();
      deck->close();
    }
    if (!connectDeck() && (s.UIFlags & UI_IGNORE_VTR_ERRORS) == 0)
      ErrorLog::instance().add("Cannot connect to a VTR");
    if ((status.flags & STATUS_DECK_CONNECTED) != 0) {
      DeckStatus deckStatus;
      // Bit 0 of the first status byte is read as the sign that the deck is not under remote
      // control; a failed status query gives the same message.
      if (!deck->getStatus(&deckStatus) || (reinterpret_cast<const BYTE*>(&deckStatus)[0] & 0x01) != 0)
        ErrorLog::instance().add("VTR device is not in REMOTE mode");
    }
    updateControls();
  }
  if (s.TimeCodeSource != previous.TimeCodeSource && deck != nullptr) deck->setTimecodeSource(s.TimeCodeSource);
  // Timecode source 4 needs the observer running, even when the connection attempt above has
  // failed and so has not started it.
  if (s.TimeCodeSource == 4 && observer != nullptr && !observer->started()) observer->startEvoke();
  if (s.Tracks != previous.Tracks) updateControls();
  const bool applied = status.applySettings(s);
  s.loadActivePreset();
  CardAp2DX* card = cardAccess();
  if (engineStopped) {
    if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr)
      recorderWnd->setVideoMode(s.VideoMode, s.MemoryFormat);
    if (card != nullptr) card->start(s.VideoMode, s.MemoryFormat);
    // When the card refuses the settings, the engine comes back in playback mode with a cleared
    // screen instead of resuming a capture setup that does not fit.
    if (!applied) status.operatingMode = 2;
    if ((!applied || status.operatingMode == 2) && card != nullptr && card->converter() != nullptr)
      card->converter()->clearScreen();
    if (card != nullptr) card->startEngine(status.operatingMode);
    engineStopped = false;
    if (audioWorker != nullptr) {
      audioWorker->setSampleSize(2);
      audioWorker->setChannelMask(s.ChannelMask);
    }
    Clip* clip = status.activeClip;
    // An offline clip has no media yet, so it can take over the new format. A clip with media
    // keeps its own and is loaded again further down.
    if (clip != nullptr && clip->isOffline()) {
      clip->timeCodeMode = s.TimeCodeMode;
      clip->videoMode = s.VideoMode;
      clip->memoryFormat = s.MemoryFormat;
      if (const VideoModeInfo* mode = findVideoMode(s.VideoMode)) {
        clip->frameWidth = mode->width;
        clip->frameHeight = mode->height;
      }
      clip->flags = (clip->flags & ~DWORD(Clip::FLAG_SCALING | Clip::FLAG_FLIP)) |
                    (s.Scaling ? DWORD(Clip::FLAG_SCALING) : DWORD(0)) | (s.Flip ? DWORD(Clip::FLAG_FLIP) : DWORD(0));
      clip->trackMask &= ~DWORD(s.Tracks);
      if (status.flags & STATUS_CARD_AUDIO) clip->trackMask |= DWORD(s.Tracks);
      // The file names depend on the format, so a new format needs new names. The counter is
      // passed by reference, which uses up a clip number; if no free name is found, the old paths
      // stay.
      if (clip->fileFormat != s.FileFormat) {
        clip->fileFormat = s.FileFormat;
        std::string clipFile, video, audio;
        Project* project = status.project();
        if (makeClipFileNames(project != nullptr ? project->folder : std::string(), s.CreateFoldersMode,
                              s.NamePattern, "", s.FileFormat, s.NextClipNumber, clipFile, video, audio)) {
          clip->clipPath.set(clipFile);
          clip->videoPath.set(video);
          clip->audioPath.set(audio);
        }
      }
    } else if (clip != nullptr) {
      // stopEngine closed the feeder, so the clip has to be checked and put into the preview list
      // again before frames can be shown.
      checkClipForPreview(status.activeEntry);
      loadPreviewClip(status.activeEntry);
      if (CFrameSlider* sl = slider()) sl->setFlag(true);
    }
    if (binWnd != nullptr && binWnd->GetSafeHwnd() != nullptr) binWnd->Invalidate();
  }
  Clip* clip = status.activeClip;
  if (applied && clip != nullptr && clip->isOffline()) {
    clip->timeCodeMode = s.TimeCodeMode;
    clip->flags = (clip->flags & ~DWORD(Clip::FLAG_SCALING)) | (s.Scaling ? DWORD(Clip::FLAG_SCALING) : DWORD(0));
    clip->transferCharacteristic = s.TransferCharacteristics;
    clip->trackMask = DWORD(s.Tracks);
    // The interleave flag is changed before buildPaths runs, so the paths are rebuilt from the
    // clip's new state.
    if (s.AudioInterleaved != previous.AudioInterleaved) {
      if (s.AudioInterleaved)
        clip->flags |= Clip::FLAG_INTERLEAVED;
      else
        clip->flags &= ~DWORD(Clip::FLAG_INTERLEAVED);
      clip->buildPaths(clip->clipPath.name);
    }
    clampClipTracks();
  }
  if (clip != nullptr) {
    // Forced scaling overrides the clip's own flag in both directions: ForceScalingVal may also
    // switch scaling off for a clip that asks for it.
    const bool scaling = s.ForceScaling ? s.ForceScalingVal : (clip->flags & Clip::FLAG_SCALING) != 0;
    setCardFormat(clip->memoryFormat, scaling, (clip->flags & Clip::FLAG_FLIP) != 0);
  } else {
    setCardFormat(s.MemoryFormat, s.Scaling, s.Flip);
  }
  if (s.TimeCodeMode != previous.TimeCodeMode && recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) {
    // Each field goes to frames and back in the new mode. A timecode that survives unchanged is
    // left alone; one that does not exist in the new mode, such as 00:01:00:00 in drop-frame
    // counting, is replaced by what the conversion yields.
    for (CTimeCodeEdit* field : {&recorderWnd->inField(), &recorderWnd->outField()}) {
      TimeCode t, u;
      t.fromWord(field->getTimeCode());
      u.fromFrames(unsigned(t.toFrames(s.TimeCodeMode)), s.TimeCodeMode);
      if (u != t) field->setTimeCode(u.toWord(), true);
    }
    if (deckWnd != nullptr) deckWnd->updateFrameLimit();
    recorderWnd->updateTimeCodeLimits();
  }
  // Setting the slider to the position it already has makes the current frame go through the new
  // table.
  if (!(s.PreviewLUT == previous.PreviewLUT))
    if (CFrameSlider* sl = slider()) sl->setPosition(sl->position(), true, true, true);
  if (deckWnd != nullptr && deckWnd->meters() != nullptr) {
    // A track bit stands for a channel pair, while the meters want a bit per channel. Tracks 0x07
    // (video and the first two pairs) becomes 0x0F; the video bit adds nothing.
    int channels = 0;
    if (s.Tracks & 0x02) channels |= 0x03;
    if (s.Tracks & 0x04) channels |= 0x0C;
    if (s.Tracks & 0x08) channels |= 0x30;
    if (s.Tracks & 0x10) channels |= 0xC0;
    deckWnd->meters()->showChannelMask(UINT(channels));
  }
}

void CArvennaApp::OnMasterSettings() {
  Settings previous(Settings::instance());
  ErrorLog::instance().clear();
  // Cleared before the sheet opens, so that afterwards it tells whether the engine was stopped
  // while the sheet was up.
  engineStopped = false;
  CMasterSettings sheet("Master Settings", m_pMainWnd, UINT(CMasterSettings::rememberedPage()));
  // The sheet edits a copy: deck processes read the one record on their own
  // threads, so it changes only on OK, as a whole and under their lock.
  Settings edited(Settings::instance());
  edited.NextClipNumber = Settings::instance().NextClipNumber;
  sheet.setSettings(&edited);
  if (sheet.DoModal() == IDOK) {
    // applySettings reads the live record, so the edited copy must be stored before it runs.
    // Saving comes last and so includes what applySettings changed, such as an advanced clip
    // number.
    storeSettings(edited);
    applySettings(previous);
    RegestryContainer registry("Software\\Tarnfell\\Arvenna");
    Settings::instance().save(registry, 0xFFFF);
  } else {
    // The settings are as the sheet found them; the card and the preview
    // path are brought back to them.
    const bool cardChanged = edited.DeviceId != previous.DeviceId;
    Status& status = Status::instance();
    // A different device in the edited copy calls for a full close and init; otherwise setting the
    // old values again is enough.
    if (cardChanged) {
      status.close();
      status.init(Settings::instance());
    } else {
      status.applySettings(Settings::instance());
    }
    // After Cancel a stopped engine is brought back in playback mode, whichever mode it was in
    // before.
    if (engineStopped) {
      const Settings& s = Settings::instance();
      if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr)
        recorderWnd->setVideoMode(s.VideoMode, s.MemoryFormat);
      if (CardAp2DX* card = cardAccess()) {
        card->start(s.VideoMode, s.MemoryFormat);
        status.operatingMode = 2;
        if (card->converter() != nullptr) card->converter()->clearScreen();
        card->startEngine(status.operatingMode);
      }
      engineStopped = false;
    }
  }
  showErrorLog();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// The copy is taken before the bit changes, so applySettings sees Tracks differ and restarts the
// engine with the new channel mask. The active clip is changed too and then clamped to what the
// card and the format can carry.
void CArvennaApp::toggleTrack(int bit, bool on) {
  Settings previous(Settings::instance());
  Settings& s = Settings::instance();
  if (on)
    s.Tracks |= bit;
  else
    s.Tracks &= ~bit;
  s.updateChannelMask();
  if (Clip* clip = Status::instance().activeClip) {
    if (on)
      clip->trackMask |= DWORD(bit);
    else
      clip->trackMask &= ~DWORD(bit);
    clampClipTracks();
  }
  applySettings(previous);
}

void CArvennaApp::OnTrack(UINT id) {
  if (recorderWnd == nullptr) return;
  CBMPButton* button = recorderWnd->button(id);
  if (button == nullptr) return;
  bool on;
  // A key press leaves the button as it was, so it is flipped here; after a click the button
  // already shows the new state.
  if (keyboard) {
    on = !button->isChecked();
    button->setChecked(on);
  } else {
    on = button->isChecked();
  }
  // Video is bit 1 and the pairs follow as 2, 4, 8 and 16, which needs consecutive ids from
  // ID_TRACK_CH12 on. The third pair gives 2 << 2 = 8.
  const int bit = id == ID_TRACK_VIDEO ? 1 : 2 << (id - ID_TRACK_CH12);
  toggleTrack(bit, on);
}
