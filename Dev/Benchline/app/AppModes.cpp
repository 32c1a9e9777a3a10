// Operating modes, the active clip, preview play and its end, stepping, and
// the IN/OUT fields.
#include <afxwin.h>

#include <cstdio>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "BinWindow.h"
#include "CardAccess.h"
#include "Clip.h"
#include "ClipPaths.h"
#include "DeckController.h"
#include "DeckObserver.h"
#include "DeckProcess.h"
#include "DeckState.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "SkinControls.h"
#include "SliderListeners.h"
#include "Status.h"
#include "TrimWnd.h"
#include "AudioWorker.h"

// Moves the application between capture (operatingMode 1) and playback (operatingMode 2), and
// handles the active clip, preview play and trimming. A mode change stops the engine, replaces the
// active clip, restarts the audio worker and then starts the engine. A clip reaches the screen
// through checkClipForPreview, which sets the card format and tries the files, and
// loadPreviewClip, which starts the engine and attaches the feeder. Both put the clip into
// previewList, which OnPlay hands on through the feeder. In previewState bit 1 means playing and
// bit 2 stopped; OnPlay, OnStop and playEnd steer by it and by loopPlay.
bool checkProjectFolder(const std::string& folder);
bool makeClipFileNames(const std::string& folder, int foldersMode, const std::string& pattern,
                       const std::string& name, int fileFormat, INT32& counter, std::string& clipFile,
                       std::string& videoFile, std::string& audioFile);

namespace {

// Sharing both read and write lets a file that is still being written count as existing, provided
// its writer allows readers.
bool fileOpens(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  CloseHandle(f);
  return true;
}

}  // namespace

// The counter belongs to the caller and moves on with each try, so after success it already stands
// past the number used. With folder D:\P, pattern "clip" and counter 7, mode 0 puts everything at
// D:\P\clip7. Mode 1 moves the media to D:\P\clip7\clip7, and mode 2 moves the clip file there
// too. All three names must be free.
bool makeClipFileNames(const std::string& folder, int foldersMode, const std::string& pattern,
                       const std::string& name, int fileFormat, INT32& counter, std::string& clipFile,
                       std::string& videoFile, std::string& audioFile) {
  std::string base = folder;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  // Bounded: a folder where every name is taken gives up after as many
  // tries as a counter can count in a day of captures.
  for (int tries = 0; tries < 100000; ++tries) {
    const std::string baseName = pattern + std::to_string(counter) + name;
    ++counter;
    std::string clipBase = base + baseName;
    std::string mediaBase = clipBase;
    if (foldersMode != 0) {
      mediaBase = clipBase + "\\" + baseName;
      if (foldersMode == 2) clipBase = mediaBase;
    }
    makeMediaFileNames(clipBase, mediaBase, fileFormat, clipFile, videoFile, audioFile);
    if (!fileOpens(clipFile) && !fileOpens(videoFile) && !fileOpens(audioFile)) return true;
  }
  return false;
}

// Tests the folder by creating a file in it and deleting it again. The counter is local, so the
// test uses up no clip number, and the name was found free just before, so CREATE_ALWAYS does not
// hit an existing file.
bool checkProjectFolder(const std::string& folder) {
  if (folder.empty()) return false;
  INT32 counter = 0;
  std::string clipFile, video, audio;
  if (!makeClipFileNames(folder, 0, "tempfile", "", 3, counter, clipFile, video, audio)) return false;
  HANDLE f = CreateFileA(clipFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  CloseHandle(f);
  DeleteFileA(clipFile.c_str());
  return true;
}

// The worker is stopped before its sample size and channel mask change, since both are in use
// while it runs. The converter is then given the worker as its meter, so levels reach it once the
// engine starts.
void CArvennaApp::restartAudioWorker() {
  if (audioWorker == nullptr) return;
  audioWorker->stop(true);
  audioWorker->setSampleSize(2);
  audioWorker->setChannelMask(Settings::instance().ChannelMask);
  audioWorker->start();
  if (CardAp2DX* card = cardAccess()) {
    if (DDConverter* converter = card->converter()) {
      converter->card = card;
      converter->meter = audioWorker;
    }
  }
}

// The feeder is closed first so that it supplies no more frames while the card goes down.
void CArvennaApp::stopEngine() {
  if (feeder != nullptr) feeder->close();
  if (CardAp2DX* card = cardAccess()) {
    card->stopEngine();
    card->stopTransfer();
  }
}

// Leaves a note in engineStopped, which applySettings and OnMasterSettings read to know that they
// have to start the engine again.
void CArvennaApp::OnStopEngine() {
  stopEngine();
  engineStopped = true;
}

void CArvennaApp::dropCaptureTargets() {
  // A capture target that never entered the bin is the application's alone.
  std::vector<Clip*> targets;
  // The clip pointers are gathered before sideList is cleared, because clearing it drops the
  // entries that lead to them.
  for (size_t i = 0; i < sideList.count(); ++i) targets.push_back(sideList.at(i)->clip);
  Status& status = Status::instance();
  // The active clip must be let go before the deletes below, or Status would still point to a
  // deleted clip.
  for (Clip* c : targets)
    if (status.activeClip == c) clearActiveClip();
  sideList.clear();
  for (Clip* c : targets)
    if (binList.findClip(c) == nullptr && playList.findClip(c) == nullptr) delete c;
}

// The engine goes down first because the steps that follow replace the active clip and the audio
// worker. An offline clip cannot be played, so it is dropped and the engine runs with a cleared
// screen; a clip with media is checked and loaded again.
void CArvennaApp::OnPlaybackMode() {
  stopEngine();
  dropCaptureTargets();
  clearBinSelection();
  Status& status = Status::instance();
  status.operatingMode = 2;
  Settings& settings = Settings::instance();
  settings.updateChannelMask();
  restartAudioWorker();
  if (status.activeClip == nullptr || status.activeClip->isOffline()) {
    clearActiveClip();
    if (CardAp2DX* card = cardAccess()) {
      if (card->converter() != nullptr) card->converter()->clearScreen();
      card->startEngine(status.operatingMode);
    }
  } else if (checkClipForPreview(status.activeEntry)) {
    loadPreviewClip(status.activeEntry);
  }
  if (deck != nullptr) deck->autoMode(true);
  // Capture mode sends a preset of 0, so the word that matches the settings has to be sent again
  // here.
  if (deck != nullptr) deck->setEditPreset(editPresetWord(settings));
  if (observer != nullptr) observer->pollEditPreset();
  if (CFrameSlider* s = slider()) s->setFlag(true);
  if (sliderControl != nullptr) sliderControl->setEnabled(true);
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  updateControls();
}

// Creates an offline clip with fresh file names and the times of the IN and OUT fields, which then
// serves as the active clip. It goes into sideList and not into the bin, which is why
// dropCaptureTargets can later tell that it has to be deleted.
void CArvennaApp::captureModeTarget() {
  Status& status = Status::instance();
  Settings& settings = Settings::instance();
  Project* project = status.project();
  std::string clipFile, video, audio;
  makeClipFileNames(project != nullptr ? project->folder : std::string(), settings.CreateFoldersMode,
                    settings.NamePattern, "", settings.FileFormat, settings.NextClipNumber, clipFile, video, audio);
  TimeCode in, out;
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) {
    in.fromWord(recorderWnd->inField().getTimeCode());
    out.fromWord(recorderWnd->outField().getTimeCode());
  }
  Clip* clip = makeClip(clipFile, video, audio, in, out);
  clip->status |= Clip::STATUS_OFFLINE;
  settings.CaptureFolder = clip->videoPath.folder;
  settings.CaptureFileName = clip->videoPath.name;
  ClipList::ClipInfo* entry = sideList.addClip(clip);
  status.setActiveClip(entry);
  clampClipTracks();
}

// Without an attached card there is nothing to capture from, so the call ends in playback mode.
// Otherwise a project folder that accepts files is required; if the user declines a new project,
// the engine is still started, but mode and active clip stay as they were.
void CArvennaApp::OnCaptureMode() {
  Status& status = Status::instance();
  if ((status.flags & STATUS_CARD_ATTACHED) == 0) {
    ErrorLog::instance().add("Cannot attach to Tarnfell card, check Master settings.");
    OnPlaybackMode();
    showErrorLog();
    return;
  }
  if (status.previewState & 1) OnStop();
  stopEngine();
  previewList.clear();
  if (deck != nullptr) {
    deck->autoMode(false);
    deck->setEditPreset(0);
  }
  bool makeTarget = true;
  // Asks again after each new project until a file can be created in its folder or the user says
  // no.
  while (!checkProjectFolder(status.project() != nullptr ? status.project()->folder : std::string())) {
    HWND owner = deckWnd != nullptr ? deckWnd->GetSafeHwnd() : nullptr;
    if (MessageBoxA(owner, "Would you like to create new project?", "Cannot create files in project folder!",
                    MB_YESNO) != IDYES) {
      makeTarget = false;
      break;
    }
    if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->SetFocus();
    OnNewProject();
    // Creating a project may have set the engine going again; it must be down for the format
    // change below.
    if (CardAp2DX* card = cardAccess()) card->stopEngine();
  }
  Settings& settings = Settings::instance();
  if (makeTarget) {
    // Old targets go before the new one is made, since dropping them empties sideList, where the
    // new target will be kept.
    dropCaptureTargets();
    captureModeTarget();
    status.operatingMode = 1;
    status.previewState = 2;
    status.offlineEntry = false;
    clearBinSelection();
  }
  if (CFrameSlider* s = slider()) {
    s->setFlag(false);
    s->setRange(1, 0, 1);
  }
  setCardFormat(settings.MemoryFormat, settings.Scaling, settings.Flip);
  settings.updateChannelMask();
  restartAudioWorker();
  if (CardAp2DX* card = cardAccess()) card->startEngine(status.operatingMode);
  if (deckState != nullptr) deckState->postUpdate();
  if (observer != nullptr) observer->pollEditPreset();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  updateControls();
  showErrorLog();
}

// Play is stopped and the feeder closed while the entry is still the active one; Status lets go of
// it last, so the steps before can still rely on it.
void CArvennaApp::clearActiveClip() {
  Status& status = Status::instance();
  if (status.activeEntry == nullptr) return;
  if (status.previewState & 1) OnStop();
  if (feeder != nullptr) feeder->close();
  if (CFrameSlider* s = slider()) s->setFlag(false);
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->showTimeCode(-1, 0);
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  status.setActiveClip(nullptr);
}

bool CArvennaApp::setCardFormat(int memoryFormat, bool scaling, bool flip) {
  Status& status = Status::instance();
  // The three steps are chained: once one is refused, the later ones are not tried. The window and
  // the card below then take the memory format that Status holds, which need not be the one asked
  // for.
  const bool ok = status.setMemoryFormat(memoryFormat, true) && status.setScaling(scaling) && status.setFlip(flip);
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr)
    recorderWnd->setVideoMode(Settings::instance().VideoMode, status.memoryFormat);
  if (CardAp2DX* card = cardAccess()) {
    if (card->converter() != nullptr) card->converter()->flipped = flip;
    card->changeMemFormat(status.memoryFormat);
  }
  return ok;
}

// Removes audio pairs that cannot be carried. The limit is the channel count in Status, lowered to
// the embedded channels of the format when a clip has both video and audio and interleaving is on.
// With 4 channels a mask of 0x1F shrinks to 0x07; the video bit stays.
void CArvennaApp::clampClipTracks() {
  Status& status = Status::instance();
  Clip* clip = status.activeClip;
  if (clip == nullptr) return;
  int n = status.audioChannels;
  if (clip->hasVideo() && clip->hasAudioPairs() && Settings::instance().AudioInterleaved) {
    if (const CaptureFormatInfo* f = findCaptureFormat(clip->fileFormat))
      if (f->embeddedAudioChannels < n) n = f->embeddedAudioChannels;
  }
  // A pair is kept when the limit covers both of its channels, so an odd limit is rounded down.
  DWORD mask = clip->trackMask & 0x1;
  if (n >= 2) mask |= clip->trackMask & 0x2;
  if (n >= 4) mask |= clip->trackMask & 0x4;
  if (n >= 6) mask |= clip->trackMask & 0x8;
  if (n >= 8) mask |= clip->trackMask & 0x10;
  clip->trackMask = mask;
}

// Sets the card format and tries to open the files, reporting failures in the error log, but
// leaves the engine stopped. loadPreviewClip has to follow before a picture can appear.
bool CArvennaApp::checkClipForPreview(ClipList::ClipInfo* entry) {
  if (entry == nullptr || entry->clip == nullptr) return false;
  stopEngine();
  Clip* clip = entry->clip;
  Settings& settings = Settings::instance();
  const bool scaling = settings.ForceScaling ? settings.ForceScalingVal : (clip->flags & Clip::FLAG_SCALING) != 0;
  bool result = true;
  if (!setCardFormat(clip->memoryFormat, scaling, (clip->flags & Clip::FLAG_FLIP) != 0)) {
    // A card that left the bus refuses every format: the file is not the
    // cause, and the drop that ended the process was shown already.
    if (!Status::instance().cardLost()) ErrorLog::instance().add("File format is not supported");
    result = false;
  }
  // The preview list holds just this entry, starting at 0, so a longer list left by play list
  // playback is forgotten.
  previewList.clear();
  entry->setStartPosition(0);
  previewList.add(entry);
  if (result) {
    if (clip->hasVideo()) {
      if (feeder == nullptr || !feeder->setPlayList(&previewList)) {
        ErrorLog::instance().add("Cannot open video file(s)");
        result = false;
      }
    } else {
      // A clip without video has nothing for the feeder to open, so audio pairs alone decide
      // whether it can be previewed.
      result = clip->hasAudioPairs();
    }
  }
  showErrorLog();
  return result;
}

// Repeats the format and feeder steps itself, because it closes the feeder on entry. The result is
// true only for a clip with video; an audio clip returns false although the engine has been
// started for it.
bool CArvennaApp::loadPreviewClip(ClipList::ClipInfo* entry) {
  if (entry == nullptr || entry->clip == nullptr) return false;
  Clip* clip = entry->clip;
  CardAp2DX* card = cardAccess();
  if (card != nullptr) {
    card->stopEngine();
    card->stopTransfer();
  }
  if (feeder != nullptr) feeder->close();
  Settings& settings = Settings::instance();
  const bool scaling = settings.ForceScaling ? settings.ForceScalingVal : (clip->flags & Clip::FLAG_SCALING) != 0;
  bool r = setCardFormat(clip->memoryFormat, scaling, (clip->flags & Clip::FLAG_FLIP) != 0);
  previewList.clear();
  entry->setStartPosition(0);
  previewList.add(entry);
  if (clip->hasVideo() && r) r = feeder != nullptr && feeder->setPlayList(&previewList);
  if (!r) return false;
  Status& status = Status::instance();
  if (clip->hasVideo()) {
    settings.CaptureFolder = clip->videoPath.folder;
    settings.CaptureFileName = clip->videoPath.name;
    if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr)
      recorderWnd->setVideoMode(settings.VideoMode, clip->memoryFormat);
    if (card != nullptr) {
      // The format is set before the engine starts, and the feeder is attached to the running
      // engine. Frame 0 is read last, when the slider and the card both know the feeder.
      card->changeMemFormat(clip->memoryFormat);
      card->startEngine(status.operatingMode);
      card->attachFeeder(feeder);
    }
    if (sliderControl != nullptr) sliderControl->setTarget(feeder);
    if (feeder != nullptr) feeder->readAFrame(0, 0);
  } else if (clip->hasAudioPairs()) {
    // With no picture to step through, the slider must not keep pointing at the feeder of an
    // earlier clip.
    if (sliderControl != nullptr) sliderControl->setTarget(nullptr);
    if (card != nullptr) card->startEngine(status.operatingMode);
  }
  return clip->hasVideo();
}

// Makes an entry active and switches to the mode that suits it: playback for a clip with media,
// capture for an offline one. The mode change comes before setActiveClip, since both mode methods
// put a clip of their own in place or clear the current one.
void CArvennaApp::activateClip(ClipList::ClipInfo* entry) {
  if (entry == nullptr || entry->clip == nullptr) return;
  entry->addRef(1);  // the stops below may drop the list's hold on it
  HCURSOR cursor = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  OnStop();
  Status& status = Status::instance();
  // Trim mode is left first, because it works on a copy of the old active entry and has to write
  // its markers back to that entry.
  if (status.trimMode) OnTrim();
  Clip* clip = entry->clip;
  if (!clip->videoFile) clip->status |= Clip::STATUS_OFFLINE;
  CBinView* view = binWnd != nullptr ? binWnd->currentView() : nullptr;
  // The row is remembered because the mode changes clear the bin selection; it is selected again
  // afterwards.
  const int row = view != nullptr ? view->getCurrentRow() : -1;
  const bool media = !clip->isOffline();
  if (status.operatingMode == 1 && media) OnPlaybackMode();
  if (status.operatingMode == 2 && !media) OnCaptureMode();
  if (view != nullptr && row >= 0) view->selectRow(row, true);
  status.setActiveClip(entry);
  Settings& settings = Settings::instance();
  settings.CaptureFolder = clip->videoPath.folder;
  settings.CaptureFileName = clip->videoPath.name;
  if (!media) {
    if (CFrameSlider* s = slider()) s->setFlag(false);
    // Set after the mode change, since OnCaptureMode resets it. It marks an offline entry the user
    // picked, as opposed to a target made by captureModeTarget.
    status.offlineEntry = true;
  } else {
    status.operatingMode = 2;
    checkClipForPreview(entry);
    if (deck != nullptr) deck->setEditPreset(editPresetWord(settings));
    if (CFrameSlider* s = slider()) {
      s->setRange(clip->hasVideo() ? entry->length : entry->audioLength, 0, 1);
      s->setFlag(true);
    }
    loadPreviewClip(entry);
  }
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  if (binWnd != nullptr && binWnd->GetSafeHwnd() != nullptr) binWnd->Invalidate();
  SetCursor(cursor);
  // Gives back the hold taken at the top; entry must not be used after this.
  entry->release(1);
  updateControls();
}

// Acts on the first selected entry and ignores the rest. Asking for the offline entry that is
// already active leaves it and returns to capture mode with a new target.
void CArvennaApp::OnShowInPreview() {
  ClipList& list = activeList();
  for (size_t i = 0; i < list.count(); ++i) {
    ClipList::ClipInfo* entry = list.at(i);
    if ((entry->flags & ENTRY_SELECTED) == 0) continue;
    if (Status::instance().offlineEntry && entry == Status::instance().activeEntry)
      OnCaptureMode();
    else
      activateClip(entry);
    break;
  }
  showErrorLog();
}

void CArvennaApp::OnPlayListIndex() {
  CardAp2DX* card = cardAccess();
  if (card == nullptr) return;
  const int index = card->getPlayClipIndex();
  ClipList& list = activeList();
  // The index comes from the card and the list may have changed since, so it is checked against
  // both ends.
  if (index >= 0 && size_t(index) < list.count()) Status::instance().setActiveClip(list.at(size_t(index)));
}

// Prepares the preview list, the start frame and a record for the playing process, then starts it.
// Loop play comes through here again from playEnd and so skips OnStop, which would end the loop.
void CArvennaApp::OnPlay() {
  Status& status = Status::instance();
  if ((status.previewState & 2) == 0 && !loopPlay) OnStop();
  int index = 0;
  CFrameSlider* s = slider();
  if (playListViewActive() && !status.trimMode) {
    previewList.clear();
    if (status.activeEntry != nullptr) {
      index = playList.indexOf(status.activeEntry);
      if (index < 0) index = 0;  // an entry outside the play list starts it from the top
      else if (s != nullptr && s->count() > 0 && s->position() >= s->count() - 1) {
        ++index;
        if (size_t(index) >= playList.count()) {
          index = 0;
          if (playList.count() != 0) status.setActiveClip(playList.at(0));
        }
      }
    }
    for (size_t i = 0; i < playList.count(); ++i) previewList.add(playList.at(i));
    if (feeder != nullptr) {
      feeder->close();
      feeder->setPlayList(&previewList);
    }
  }
  // Trim points may have changed since the entries were added, so their lengths are worked out
  // again before they are played.
  for (size_t i = 0; i < previewList.count(); ++i) previewList.at(i)->calcLength();
  if (feeder == nullptr || !feeder->loaded()) return;
  if (sliderControl != nullptr) sliderControl->setEnabled(false);
  INT64 start = s != nullptr ? s->position() : 0;
  // Starting on the last frame would end at once, so play begins at frame 0 instead.
  if (s != nullptr && s->count() > 0 && start >= s->count() - 1) start = 0;
  if (status.activeEntry != nullptr) status.activeEntry->setStartPosition(start);
  status.previewState = 1;
  updateControls();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  if (GetAsyncKeyState(VK_SHIFT) != 0) status.setTitle("Buffering...");
  // Waits while Shift is held or a command is pending, for at most 10 * 200 ms = 2 seconds, which
  // gives the feeder time to read ahead.
  for (int i = 0; i < 10 && (GetAsyncKeyState(VK_SHIFT) != 0 || commandIssued.load()); ++i) Sleep(200);
  status.setTitle("");
  commandIssued = false;
  alertSuppressed = !Settings::instance().PreviewDropWarn;
  ClipProcessInfo record;
  record.context = deck;
  record.card = cardAccess();
  record.feeder = feeder;
  record.deck = deck != nullptr ? deck->handle() : nullptr;
  // The 64-bit start frame travels as two 32-bit halves: frame 4294967301 is low 5 and high 1. The
  // cast to unsigned keeps the shift well defined.
  record.startPositionLow = DWORD(UINT64(start));
  record.startPositionHigh = DWORD(UINT64(start) >> 32);
  record.clipsToSkip = index;
  record.noErrorCheck = alertSuppressed ? 1 : 0;
  if (previewProcess != nullptr) {
    // In a loop the same process object is waited for and initialised again; a single play gets a
    // new object.
    if (loopPlay) {
      previewProcess->stop(INFINITE);
    } else {
      delete previewProcess;
      previewProcess = nullptr;
    }
    // The last play ran to its end (Stop restarts the engine and forgets the
    // process): the engine still counts that play's frames, so the output
    // that ran dry since would be taken for a feed too slow at the first
    // frame of this play. It starts afresh, as after Stop.
    if (CardAp2DX* card = cardAccess()) card->restartEngine();
  }
  if (previewProcess == nullptr) previewProcess = new PreviewClip;
  // A process whose init failed is deleted at once, so previewProcess does not keep one that
  // cannot run.
  if (previewProcess->init(&record)) {
    previewProcess->start(false);
  } else {
    delete previewProcess;
    previewProcess = nullptr;
    logPrint("Can not start Preview Play Clip\n");
  }
  showErrorLog();
}

void CArvennaApp::OnLoopPlay() {
  loopPlay = true;
  if (recorderWnd != nullptr)
    if (CBMPButton* b = recorderWnd->button(ID_LOOP_PLAY)) b->setChecked(true);
  OnPlay();
}

// One key serves both modes: when stopped it plays or captures, and in all other cases it stops.
void CArvennaApp::OnPlayOrStop() {
  Status& status = Status::instance();
  const bool stopped = (status.previewState & 2) != 0;
  if (status.operatingMode == 2 && stopped)
    OnPlay();
  else if (status.operatingMode == 1 && stopped)
    OnCaptureNow();
  else
    OnStop();
}

// A running CaptureNow is asked to finish and nothing else is touched here, so the capture can
// close in its own way. Otherwise the engine is restarted, play is marked as ended and the process
// is deleted.
void CArvennaApp::OnStop() {
  if (busy.load() && runningProcess != nullptr) {
    if (auto* now = dynamic_cast<CaptureNow*>(runningProcess)) {
      now->finish();
      return;
    }
  }
  // loopPlay has to be cleared before playEnd is called, because playEnd would otherwise start the
  // next round.
  if (loopPlay) {
    loopPlay = false;
    if (recorderWnd != nullptr)
      if (CBMPButton* b = recorderWnd->button(ID_LOOP_PLAY)) b->setChecked(false);
  } else {
    alertSuppressed = true;
  }
  if (CardAp2DX* card = cardAccess()) card->restartEngine();
  if (busy.load()) OnArmPlayEndTimer();
  playEnd();
  if (sliderControl != nullptr) sliderControl->setEnabled(true);
  if (previewProcess != nullptr) {
    delete previewProcess;
    previewProcess = nullptr;
  }
}

// Reached from OnStop with loopPlay already off, where it marks preview as stopped. With loopPlay
// still on, it starts the next round after half a second.
void CArvennaApp::playEnd() {
  if (loopPlay) {
    Sleep(500);
    OnPlay();
    return;
  }
  Status::instance().previewState = 2;
  if (sliderControl != nullptr) sliderControl->setEnabled(true);
  updateControls();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

void CArvennaApp::OnStepForward() {
  CFrameSlider* s = slider();
  if (s != nullptr && s->enabled()) s->setPosition(s->position() + s->step(), true, true, false);
}

void CArvennaApp::OnStepBack() {
  CFrameSlider* s = slider();
  if (s != nullptr && s->enabled()) s->setPosition(s->position() - s->step(), true, true, false);
}

void CArvennaApp::OnWideScreen() {
  Settings& settings = Settings::instance();
  settings.WideScreen = !settings.WideScreen;
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->resizePreview();
  if (Status::instance().operatingMode != 2) return;
  CFrameSlider* s = slider();
  if (Status::instance().activeClip != nullptr && s != nullptr) {
    // Putting the slider on the position it already has draws the current frame again in the new
    // shape.
    s->setPosition(s->position(), true, true, true);
  } else if (CardAp2DX* card = cardAccess()) {
    if (card->converter() != nullptr) card->converter()->clearScreen();
  }
}

// For an offline clip the field is the time to capture from, so it goes into the clip and into the
// time range with the entry's trimId, if there is one. A clip with media keeps its source times;
// the field then sets the export time, or the start of the play list when that is shown, and the
// out point is brought up to date.
void CArvennaApp::OnInChanged() {
  Status& status = Status::instance();
  ClipList::ClipInfo* entry = status.activeEntry;
  if (entry == nullptr || entry->clip == nullptr || recorderWnd == nullptr) return;
  Clip* clip = entry->clip;
  TimeCode t;
  t.fromWord(recorderWnd->inField().getTimeCode());
  if (clip->isOffline()) {
    clip->inPoint = t;
    if (auto* set = static_cast<Clip::TimeRangeSet*>(clip->findAttrib(Clip::kTimeRangeSetId)))
      if (auto* range = static_cast<Clip::TimeRange*>(set->findAttrib(INT32(entry->trimId)))) range->in = t;
  } else {
    if (playListViewActive())
      playList.inPoint = t;
    else
      clip->exportIn = t;
    OnUpdateOutPoint();
  }
  // An offline entry that is being shown is activated again so that the windows and the card
  // follow the changed time.
  if (status.offlineEntry) activateClip(entry);
}

void CArvennaApp::OnOutChanged() {
  Status& status = Status::instance();
  ClipList::ClipInfo* entry = status.activeEntry;
  if (entry == nullptr || entry->clip == nullptr || recorderWnd == nullptr) return;
  Clip* clip = entry->clip;
  TimeCode t;
  t.fromWord(recorderWnd->outField().getTimeCode());
  // Follows the same split as OnInChanged: an offline clip takes the new source out, with its time
  // range, and a clip with media takes it as export time.
  if (clip->isOffline()) {
    clip->outPoint = t;
    if (auto* set = static_cast<Clip::TimeRangeSet*>(clip->findAttrib(Clip::kTimeRangeSetId)))
      if (auto* range = static_cast<Clip::TimeRange*>(set->findAttrib(INT32(entry->trimId)))) range->out = t;
  } else {
    clip->exportOut = t;
  }
  if (status.offlineEntry) activateClip(entry);
}

namespace {

// 48 kHz samples of `frames` frames of the settings' video mode, truncated.
INT64 samplesOfFrames(INT64 frames) {
  // scale / fps is the length of a frame in milliseconds, and 48 samples make a millisecond. With
  // 1000 and 25 a frame lasts 40 ms, so 25 frames are 25 * 40 * 48 = 48000 samples.
  double scale = 1000, fps = 25;
  getVideoModeRate(Settings::instance().VideoMode, scale, fps);
  return fps > 0 ? INT64(double(frames) * scale / fps * 48.0) : 0;
}

}  // namespace

// Works as a toggle. On the way in, the active entry is parked in trimEntry and an untrimmed copy
// is shown, so the markers can move over the whole clip. On the way out, the markers become the
// entry's trim range and the entry is made active again. The slider is moved by the trim start
// both times, so the same picture stays in view.
void CArvennaApp::OnTrim() {
  Status& status = Status::instance();
  CTrimWnd* trim = recorderWnd != nullptr ? recorderWnd->trim() : nullptr;
  ClipList::ClipInfo* active = status.activeEntry;
  if (trim == nullptr || active == nullptr || active->clip == nullptr || status.activeClip != active->clip) return;
  Clip* clip = active->clip;
  CFrameSlider* s = slider();
  if (!status.trimMode) {
    const INT64 whole = clip->outPoint.toFrames(clip->timeCodeMode) - clip->inPoint.toFrames(clip->timeCodeMode);
    trim->setRange(whole, 1);
    auto* set = static_cast<Clip::TrimRangeSet*>(clip->findAttrib(Clip::kTrimRangeSetId));
    if (set == nullptr) {
      set = new Clip::TrimRangeSet;
      clip->addAttrib(set);
    }
    INT64 d = 0;
    if (auto* range = static_cast<Clip::TrimRange*>(set->findAttrib(INT32(active->trimId)))) {
      // The stored out is the frame after the last one, while the marker stands on the last frame;
      // hence the 1 taken off here and added back when leaving.
      trim->setInOut(range->in, range->out - 1);
      d = range->in;
      // The range is taken off the clip while trimming, so that calcLength on the copy below finds
      // no trim and gives the full length.
      set->removeAttrib(range->id);
    } else {
      trim->setInOut(0, whole > 0 ? whole - 1 : 0);
    }
    const INT64 p = s != nullptr ? s->position() : 0;
    // The copy covers the whole clip while the markers move.
    auto* copy = new ClipList::ClipInfo(*active);
    copy->calcLength();
    copy->addRef(1);
    // This hold keeps the original alive until trimming ends, as it is no longer the active entry;
    // the way out releases it.
    active->addRef(1);
    trimEntry = active;
    status.setActiveClip(copy);
    if (checkClipForPreview(copy)) loadPreviewClip(copy);
    // Gives up the hold of this method. The copy is still read below, so the code relies on the
    // active clip or the preview list to keep it.
    copy->release(1);
    Sleep(100);
    if (s != nullptr) {
      if (clip->hasVideo()) {
        s->setRange(copy->length, 0, 1);
        // The slider counted from the trim start and now counts from the clip start. With a range
        // beginning at 10, position 5 becomes 15.
        s->setPosition(p + d, true, true, false);
      } else {
        s->setRange(copy->audioLength, 0, 1);
        s->setPosition(p + samplesOfFrames(d), true, true, false);
      }
    }
    trim->setFlag(true);
    status.trimMode = true;
  } else {
    trim->setFlag(false);
    ClipList::ClipInfo* entry = trimEntry;
    INT64 position = s != nullptr ? s->position() : 0;
    if (entry != nullptr) {
      if (auto* set = static_cast<Clip::TrimRangeSet*>(clip->findAttrib(Clip::kTrimRangeSetId))) {
        auto* range = static_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId)));
        if (range == nullptr) {
          range = new Clip::TrimRange(INT32(entry->trimId));
          set->addAttrib(range);
        }
        // Markers at 10 and 49 are stored as 10 to 50, a length of 40 frames.
        range->in = INT32(trim->getMarker(CTrimWnd::IN_MARKER));
        range->out = INT32(trim->getMarker(CTrimWnd::OUT_MARKER) + 1);
        entry->calcLength();
        // Reverses the shift made on the way in: position 15 with a trim start of 10 becomes 5.
        // Audio clips count in samples, so their shift is converted. A position before the new
        // start is set to 0.
        position -= clip->hasVideo() ? range->in : samplesOfFrames(range->in);
        if (position < 0) position = 0;
      }
      // Status takes the entry over before the hold from the way in is released, so the entry
      // stays in use without a gap.
      status.setActiveClip(entry);
      entry->release(1);
      trimEntry = nullptr;
      if (checkClipForPreview(entry)) loadPreviewClip(entry);
      Sleep(100);
      if (s != nullptr) {
        s->setRange(clip->hasVideo() ? entry->length : entry->audioLength, 0, 1);
        s->setPosition(position, true, true, false);
      }
    }
    trim->setRange(0, 1);
    // The entry's length has changed, and with it the times of what follows in the play list.
    updatePlayListTimes();
    status.trimMode = false;
    if (CBMPButton* b = recorderWnd->button(ID_TRIM)) b->setChecked(false);
    recorderWnd->setHoldPosition(false);
  }
  if (recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  updateControls();
}
