// Deck processes: starting one, the process monitor that winds it up, the
// stop, the commands that start them, and the transfer alerts.
#include <afxwin.h>

#include <fstream>
#include <sstream>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "BinWindow.h"
#include "BitmapCache.h"
#include "CardAccess.h"
#include "Clip.h"
#include "DeckController.h"
#include "DeckProcess.h"
#include "DeckState.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"

namespace {

// Runs one deck operation at a time on behalf of the application. A command fills in an info
// structure, initialises a process object with it and passes the object to startProcess, which
// sets busy and starts a timer. finishProcess acts once the process has left its running state: it
// calls stopProcess to tear the process down, then files the results in the bin. stopProcess can
// also be called directly, as alert does, and then does its own clean-up. Both read the shared
// static record, which holds the clip list and algorithm context that a running process may still
// point into.
enum class Kind { Other, CaptureNow, GetClip, BatchGet, BatchPut };

// Tells processes apart by run-time type, so it needs a live object: callers must ask before the
// process is deleted. A null pointer or a type not listed, such as PreviewClip, gives Other, for
// which the end handling has no special step.
Kind kindOf(VTRProcess* p) {
  if (dynamic_cast<CaptureNow*>(p) != nullptr) return Kind::CaptureNow;
  if (dynamic_cast<GetClip*>(p) != nullptr) return Kind::GetClip;
  if (dynamic_cast<BatchGetClip*>(p) != nullptr) return Kind::BatchGet;
  if (dynamic_cast<BatchPutClip*>(p) != nullptr) return Kind::BatchPut;
  return Kind::Other;
}

// What the running process works on, kept by the application for the end.
struct ProcessRecord {
  // A single clip capture keeps its one entry here too, and a batch play-out the entries it plays.
  // The batch processes get a pointer to this list, so it must not be cleared while one runs.
  ClipList clips;  // a batch capture's targets
  // Owned here but used by the process through a raw pointer, so it is reset only after the
  // process has been deleted.
  std::unique_ptr<AlgorithmContext> context;
  // When set, stopping a CaptureNow leaves the deck as it is; stopProcess ignores it for the other
  // kinds. Both commands that start a CaptureNow set it to false first.
  bool keepDeck = false;
  int progress = 0;
};

// One static record is enough because startProcess refuses a second process while busy. It also
// keeps the address of progress valid for as long as a batch writes to it.
ProcessRecord& processRecord() {
  static ProcessRecord record;
  return record;
}

}  // namespace

// The process must already have been initialised. Once it is accepted, the application holds it in
// runningProcess and stopProcess deletes it.
void CArvennaApp::startProcess(VTRProcess* process) {
  if (busy.load() || process == nullptr) return;
  busy = true;
  // Each new process gets its drop-frame alert back; alert sets this flag after showing one.
  alertSuppressed = false;
  if (dynamic_cast<PreviewClip*>(process) == nullptr) updateControls();
  // Set before start, so that the process can already be found through runningProcess when it
  // begins to work.
  runningProcess = process;
  process->start(false);
  // Ticks every 500 ms until finishProcess kills it. Setting a timer with the same window and id
  // again replaces the old one, so starts do not pile timers up.
  if (m_pMainWnd != nullptr) ::SetTimer(m_pMainWnd->GetSafeHwnd(), TIMER_PROCESS, 500, &CArvennaApp::timerProc);
}

// Writes the clip's description to its clip path. The text is built in memory first, so a clip
// that fails to save leaves the file on disk untouched; CREATE_ALWAYS would have emptied it.
// Returns false for an empty path or any failed step.
bool CArvennaApp::writeClipRecord(Clip* clip) {
  const std::string path = clip->clipPath.full();
  if (path.empty()) return false;
  std::ostringstream text;
  {
    // The inner scope destroys the container before text.str() is read, so anything it still
    // writes on destruction is included.
    TextFileContainer container(text);
    if (!clip->save(container)) return false;
  }
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string bytes = text.str();
  DWORD written = 0;
  // WriteFile can succeed with fewer bytes than asked for, so the count is compared as well.
  const bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

// Turns a captured clip into a usable one: clears the offline mark, swaps the capture's files for
// ones opened for reading, writes the description and makes sure the bin holds the clip. A
// description that cannot be written does not stop the rest; only the project's modified mark is
// then not set here.
void CArvennaApp::finishClip(Clip* clip) {
  clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
  // The clip lets go of its files from the capture before the time code is set and the media is
  // opened again for reading.
  clip->videoFile.reset();
  clip->audioFile.reset();
  if (clip->fileFormat == FILE_FORMAT_QT || clip->fileFormat == FILE_FORMAT_QT_LS10)
    FileMap::setQuickTimeTimecode(clip);
  if (clip->hasVideo()) clip->videoFile = FileMap::instance().open(clip->videoPath.full(), clip->fileFormat, FILE_MODE_READ, clip);
  // Interleaved media keeps sound and picture in one file, so both members share a single open
  // file. Otherwise the sound is a separate wave file.
  if (clip->isInterleaved())
    clip->audioFile = clip->videoFile;
  else if (clip->hasAudioPairs())
    clip->audioFile = FileMap::instance().open(clip->audioPath.full(), FILE_FORMAT_WAVE, FILE_MODE_READ, clip);
  if (writeClipRecord(clip)) setProjectModified();
  // A clip already in the bin, as in a batch capture, only has its length recalculated; adding it
  // again is left for clips the bin lacks.
  if (ClipList::ClipInfo* entry = binList.findClip(clip))
    entry->calcLength();
  else
    binList.addClip(clip);
}

// Tears down the running process, whether it ended by itself or is being cut short. With
// m_finishingProcess set it leaves the record and the batch results to finishProcess; without it,
// it handles both here. Does nothing when no process is running.
void CArvennaApp::stopProcess() {
  VTRProcess* process = runningProcess;
  if (process == nullptr) return;
  // Taken now because the type cannot be asked for once the process is deleted below.
  const Kind kind = kindOf(process);
  ProcessRecord& record = processRecord();
  const bool stopDeck = !(kind == Kind::CaptureNow && record.keepDeck);
  // The process is stopped before it is deleted, and busy falls only after both, so no new process
  // can be started in between.
  process->stop(INFINITE);
  delete process;
  runningProcess = nullptr;
  busy = false;
  // A batch's entries are made active on this thread as it focuses them:
  // the last one is active before its end is handled, whether or not the
  // posted focus has come yet.
  OnBatchFocusEntry();
  if (stopDeck && deck != nullptr) deck->stop();
  if (feeder != nullptr) feeder->close();
  Status& status = Status::instance();
  switch (kind) {
    case Kind::CaptureNow:
      status.previewState = 2;
      break;
    case Kind::GetClip:
      // This runs even after a successful capture: the clip is marked offline here, and
      // finishClip, called from finishProcess, clears the mark again. Only a cut-short or failed
      // capture stays offline.
      if (status.activeClip != nullptr) {
        status.activeClip->status |= Clip::STATUS_OFFLINE;
        status.activeClip->thumbnailId = noMediaPicture;
      }
      break;
    case Kind::BatchGet:
      // Clips a stop leaves behind: the captured ones are finished, the
      // rest stay without media. The process monitor finishes them itself
      // after a normal end.
      if (!m_finishingProcess) {
        for (size_t i = 0; i < record.clips.count(); ++i) {
          Clip* clip = record.clips.at(i)->clip;
          if (clip->isOffline()) {
            clip->thumbnailId = noMediaPicture;
          } else {
            finishClip(clip);
            setClipPicture(clip);
          }
        }
        if (binWnd != nullptr) binWnd->binView().Invalidate();
      }
      break;
    default:
      break;
  }
  if (status.activeClip != nullptr) {
    Clip* clip = status.activeClip;
    // Files left in write mode belong to the capture that just ended and are released; a file
    // opened for reading is kept.
    if (clip->videoFile && clip->videoFile->mode == FILE_MODE_WRITE) clip->videoFile.reset();
    if (clip->audioFile && clip->audioFile->mode == FILE_MODE_WRITE) clip->audioFile.reset();
  }
  // During a normal end finishProcess still needs the clip list after this call and clears both
  // itself.
  if (!m_finishingProcess) {
    record.clips.clear();
    record.context.reset();
  }
  updateControls();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// Handles the end of a process that stopped running by itself. Only STATE_DONE counts as success;
// any other state except running is treated as a failure. It returns at once while the process
// still runs or when there is none, so it can be called repeatedly.
void CArvennaApp::finishProcess() {
  if (!busy.load() || runningProcess == nullptr || runningProcess->state() == VTRProcess::STATE_RUNNING) return;
  const bool success = runningProcess->state() == VTRProcess::STATE_DONE;
  if (m_pMainWnd != nullptr) ::KillTimer(m_pMainWnd->GetSafeHwnd(), TIMER_PROCESS);
  // Read before stopProcess, which deletes the process and clears runningProcess.
  const Kind kind = kindOf(runningProcess);
  // Tells stopProcess to keep the record, so the batch clips can be finished below exactly once.
  m_finishingProcess = true;
  stopProcess();
  m_finishingProcess = false;
  ProcessRecord& record = processRecord();
  Status& status = Status::instance();
  switch (kind) {
    case Kind::GetClip: {
      Clip* clip = status.activeClip;
      if (clip != nullptr && success) {
        finishClip(clip);
        setClipPicture(clip);
        // The clip is now in the bin through finishClip, so it leaves the side list.
        sideList.removeClip(clip);
        setProjectModified();
        if (binWnd != nullptr) binWnd->setBinList(&binList);
        OnCaptureMode();
      } else if (clip != nullptr) {
        clip->status |= Clip::STATUS_OFFLINE;
        clip->thumbnailId = noMediaPicture;
      }
      break;
    }
    case Kind::BatchPut:
      if (CFrameSlider* s = slider()) s->setFlag(true);
      break;
    case Kind::BatchGet:
      // Every clip the batch captured whole is finished (its time-code
      // track, its description file) whatever happened to a later one.
      for (size_t i = 0; i < record.clips.count(); ++i) {
        Clip* clip = record.clips.at(i)->clip;
        if (!clip->isOffline()) {
          finishClip(clip);
          setClipPicture(clip);
        } else {
          clip->thumbnailId = noMediaPicture;
        }
      }
      if (binWnd != nullptr) binWnd->setBinList(&binList);
      OnCaptureMode();
      break;
    // Does not go through finishClip, because a live capture's out point is only known once the
    // finished media has been measured, and the description must be written after that.
    case Kind::CaptureNow: {
      Clip* clip = status.activeClip;
      if (clip != nullptr && success) {
        clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
        clip->videoFile.reset();
        clip->audioFile.reset();
        FileMap::setQuickTimeTimecode(clip);
        if (clip->hasVideo()) {
          clip->videoFile =
              FileMap::instance().open(clip->videoPath.full(), clip->fileFormat, FILE_MODE_READ, clip);
          // Without readable video there is no length to take, so the clip is not added to the
          // bin. Leaving the switch here is fine for previewState, which stopProcess has already
          // set to 2.
          if (!clip->videoFile) {
            OnCaptureMode();
            break;
          }
        }
        if (clip->isInterleaved())
          clip->audioFile = clip->videoFile;
        else if (clip->hasAudioPairs())
          clip->audioFile = FileMap::instance().open(clip->audioPath.full(), FILE_FORMAT_WAVE, FILE_MODE_READ, clip);
        setClipPicture(clip);
        int length = 0;
        if (clip->videoFile) {
          length = clip->videoFile->frameCount;
        } else {
          int samples = 0, channels = 0;
          INT64 reference = 0;
          if (readWaveFileInfo(clip->audioPath.full(), samples, channels, reference)) {
            double scale = 1000, fps = 25;
            getVideoModeRate(clip->videoMode >= 0 ? clip->videoMode : Settings::instance().VideoMode, scale, fps);
            // Converts samples to frames, rounding to the nearest. With the starting values of
            // scale 1000 and fps 25, 96000 samples give 96000 / 48 = 2000, times 25 / 1000 = 50
            // frames. If the wave file cannot be read, length stays 0.
            length = int(double(samples) / 48.0 * fps / scale + 0.5);
          }
        }
        // The out point is the in point plus the measured length: in at frame 100 with 50 frames
        // gives out at 150.
        clip->outPoint.fromFrames(unsigned(clip->inPoint.toFrames(clip->timeCodeMode) + length), clip->timeCodeMode);
        writeClipRecord(clip);
        binList.addClip(clip);
        sideList.removeClip(clip);
        setProjectModified();
        if (binWnd != nullptr) binWnd->setBinList(&binList);
        OnCaptureMode();
      } else if (clip != nullptr) {
        clip->status |= Clip::STATUS_OFFLINE;
        clip->thumbnailId = noMediaPicture;
      }
      status.previewState = 2;
      break;
    }
    default:
      break;
  }
  record.clips.clear();
  record.context.reset();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// Captures the active clip between its in and out points. Every refusal is collected in the error
// log, which is shown at the end. An empty range is refused too: in and out both at frame 100 fail
// the check.
void CArvennaApp::OnCaptureClip() {
  ErrorLog& errors = ErrorLog::instance();
  errors.clear();
  Status& status = Status::instance();
  Settings& settings = Settings::instance();
  Clip* clip = status.activeClip;
  if (busy.load()) {
    if (clip == nullptr) errors.add("Active clip is not selected.");
    errors.add("Some process is still running.");
  } else if (clip == nullptr) {
    errors.add("Active clip is not selected.");
  } else if (clip->inPoint.toFrames(settings.TimeCodeMode) >= clip->outPoint.toFrames(settings.TimeCodeMode)) {
    errors.add("Incorrect IN and OUT points.");
  } else {
    ProcessRecord& record = processRecord();
    record.clips.clear();
    // The context below points at this entry, so it has to stay in the record until the process is
    // gone.
    ClipList::ClipInfo* entry = record.clips.addClip(clip);
    status.setActiveClip(entry);
    clip->exportIn = clip->inPoint;
    clip->exportOut = clip->outPoint;
    clip->timeCodeMode = settings.TimeCodeMode;
    record.context.reset(new AlgorithmContext);
    record.context->card = cardAccess();
    record.context->worker = deckState;
    record.context->entry = entry;
    auto* algorithm = new GetClipAlgorithmImpl;
    ClipProcessInfo info;
    info.context = deck;
    info.in = clip->inPoint;
    info.out = clip->outPoint;
    info.timeCodeMode = settings.TimeCodeMode;
    info.algorithm = algorithm;
    info.captureOffset = settings.CaptureOffset;
    info.preroll = settings.Preroll;
    auto* process = new GetClip;
    const bool started = algorithm->start(record.context.get());
    if (started && process->init(&info)) {
      // The mark is cleared for the run; stopProcess sets it again, and only a successful end
      // removes it for good.
      clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
      // The slider covers the clip's length, not its tape position: in at 100 and out at 350 give
      // a range of 250.
      if (CFrameSlider* s = slider())
        s->setRange(clip->outPoint.toFrames(settings.TimeCodeMode) - clip->inPoint.toFrames(settings.TimeCodeMode),
                    0, 1);
      startProcess(process);
    } else {
      settings.CaptureFolder.clear();
      settings.CaptureFileName.clear();
      if (!started) delete algorithm;  // else the process took it
      delete process;
      errors.add("Cannot start GetClip.");
    }
  }
  showErrorLog();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// Plays clips out to the deck: the whole play list when its view is active, otherwise the selected
// bin entries. One selected clip without media refuses the whole batch, and an empty list starts
// nothing.
void CArvennaApp::OnPrintClips() {
  Status& status = Status::instance();
  status.operatingMode = 2;
  ProcessRecord& record = processRecord();
  record.clips.clear();
  bool wholeList = false;
  bool refuse = false;
  if (playListViewActive()) {
    for (size_t i = 0; i < playList.count(); ++i) record.clips.add(playList.at(i));
    // The play list's own in point goes along with its entries; a selection from the bin has none
    // to pass.
    record.clips.inPoint = playList.inPoint;
    wholeList = true;
  } else {
    for (size_t i = 0; i < binList.count(); ++i) {
      ClipList::ClipInfo* entry = binList.at(i);
      if ((entry->flags & ENTRY_SELECTED) == 0) continue;
      if (entry->clip->isOffline()) {
        logPrint("File %s is empty\n", entry->clip->videoPath.full().c_str());
        refuse = true;
        break;
      }
      record.clips.add(entry);
    }
  }
  if (!refuse && record.clips.count() != 0) {
    record.context.reset(new AlgorithmContext);
    record.context->card = cardAccess();
    record.context->worker = deckState;
    record.context->feeder = feeder;
    BatchPutClip::BatchInfo info;
    info.context = deck;
    info.algorithmContext = record.context.get();
    info.list = &record.clips;
    info.progress = &record.progress;
    info.notifyWindow = recorderWnd != nullptr ? recorderWnd->GetSafeHwnd() : nullptr;
    info.wholeList = wholeList;
    // The card plays the list out: its access object runs in playback with
    // the feeder attached before the edit starts.
    if (CardAp2DX* card = cardAccess()) {
      stopEngine();
      card->startEngine(CardAp2DX::MODE_PLAYBACK);
      card->attachFeeder(feeder);
    }
    auto* process = new BatchPutClip;
    process->addListener(this);
    if (process->init(&info))
      startProcess(process);
    else
      delete process;
  }
  // A started batch reads the list through info.list, so it is cleared only when nothing is
  // running.
  if (!busy.load()) record.clips.clear();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// Enters the active clip in the bin without capturing it. It is marked offline, which is the state
// OnBatchCapture requires of the clips it takes. Works only in operating mode 1.
void CArvennaApp::OnLogClip() {
  Status& status = Status::instance();
  Clip* clip = status.activeClip;
  if (clip == nullptr || status.operatingMode != 1) return;
  // Both handlers run before the points are compared, so the check sees the points as they leave
  // them.
  OnInChanged();
  OnOutChanged();
  Settings& settings = Settings::instance();
  if (clip->inPoint.toFrames(settings.TimeCodeMode) < clip->outPoint.toFrames(settings.TimeCodeMode)) {
    clip->status |= Clip::STATUS_OFFLINE;
    clip->thumbnailId = noMediaPicture;
    clip->timeCodeMode = settings.TimeCodeMode;
    clip->trackMask = DWORD(settings.Tracks);
    ClipList::ClipInfo* entry = binList.addClip(clip);
    status.setActiveClip(entry);
    status.setReel(clip->reel);
    sideList.removeClip(clip);
    if (binWnd != nullptr) binWnd->binView().Invalidate();
    setProjectModified();
    OnCaptureMode();
    if (deckState != nullptr) deckState->postUpdate();
    if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  } else {
    ErrorLog::instance().add("Incorrect IN and OUT points.");
  }
  showErrorLog();
}

// Captures the selected bin entries in one run, the counterpart of OnPrintClips: here each
// selected clip must still be offline, and one that already has media refuses the whole batch, so
// existing media is not captured over.
void CArvennaApp::OnBatchCapture() {
  Status& status = Status::instance();
  status.operatingMode = 1;
  ProcessRecord& record = processRecord();
  record.clips.clear();
  bool refuse = false;
  for (size_t i = 0; i < binList.count(); ++i) {
    ClipList::ClipInfo* entry = binList.at(i);
    if ((entry->flags & ENTRY_SELECTED) == 0) continue;
    if (!entry->clip->isOffline()) {
      logPrint("File %s is not empty\n", entry->clip->videoPath.full().c_str());
      refuse = true;
      break;
    }
    record.clips.add(entry);
  }
  if (!refuse) {
    record.context.reset(new AlgorithmContext);
    record.context->card = cardAccess();
    record.context->worker = deckState;
    record.context->feeder = feeder;
    BatchGetClip::BatchInfo info;
    info.context = deck;
    info.algorithmContext = record.context.get();
    info.list = &record.clips;
    info.progress = &record.progress;
    info.notifyWindow = recorderWnd != nullptr ? recorderWnd->GetSafeHwnd() : nullptr;
    auto* process = new BatchGetClip;
    process->addListener(this);
    if (process->init(&info))
      startProcess(process);
    else
      delete process;
  }
  if (!busy.load()) record.clips.clear();
  showErrorLog();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// Starts recording the active clip at once, with no in and out range to check. The slider range is
// therefore 0, and finishProcess works out the out point from what was recorded.
void CArvennaApp::OnCaptureNow() {
  Status& status = Status::instance();
  Clip* clip = status.activeClip;
  if (busy.load() || clip == nullptr) return;
  if (feeder != nullptr) feeder->close();
  CaptureNow::CaptureNowInfo info;
  info.context = deck;
  info.card = cardAccess();
  // The feeder is passed only when there is picture to capture; a sound-only capture runs without
  // it.
  info.feeder = clip->hasVideo() ? feeder : nullptr;
  info.third = deckState;
  info.clip = clip;
  info.singleFrame = false;
  processRecord().keepDeck = false;
  auto* process = new CaptureNow;
  if (process->init(&info)) {
    clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
    status.previewState = 4;
    if (CFrameSlider* s = slider()) s->setRange(0, 0, 1);
    startProcess(process);
  } else {
    // Only the low nine bits of the mask count as tracks for this message: a mask of 0x200 reports
    // no tracks, 0x201 reports a failed start.
    ErrorLog::instance().add((clip->trackMask & 0x1FF) == 0 ? "No tracks selected for Capture" : "Cannot start capture");
    delete process;
  }
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  showErrorLog();
}

std::string CArvennaApp::grabFileName(const std::string& name) {
  const size_t at = name.find("??????.");
  if (at == std::string::npos) return name;
  // The whole run of the sequence mask and the dot after it.
  size_t first = at;
  while (first > 0 && name[first - 1] == '?') --first;
  const size_t dot = name.find('.', at);
  if (first == 0) return name;  // nothing but the mask before the extension
  // After a dot the mask goes with the dot behind it; after anything else
  // the extension keeps its dot.
  if (name[first - 1] == '.') return name.substr(0, first) + name.substr(dot + 1);
  return name.substr(0, first) + name.substr(dot);
}

// Captures a single frame using the same process as OnCaptureNow, so its end goes through the same
// CaptureNow branch of finishProcess.
void CArvennaApp::OnGrab() {
  Status& status = Status::instance();
  Clip* clip = status.activeClip;
  if (busy.load() || clip == nullptr) return;
  if (feeder != nullptr) feeder->close();
  CaptureNow::CaptureNowInfo info;
  info.context = deck;
  info.card = cardAccess();
  info.feeder = feeder;
  info.third = deckState;
  info.clip = clip;
  info.singleFrame = true;
  // Looked up once, on the first grab that gets this far, and kept until the program ends. Only
  // the variable's presence matters, not its value.
  static const bool noMask = getEnvVar("TF_NOMASK_ONGRAB") != nullptr;
  if (noMask) clip->videoPath.name = grabFileName(clip->videoPath.name);
  // The clip becomes picture only, with no sound path, before init receives it.
  clip->trackMask = Clip::TRACK_VIDEO;
  clip->audioPath = FilePath();
  processRecord().keepDeck = false;
  auto* process = new CaptureNow;
  if (process->init(&info)) {
    clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
    status.previewState = 4;
    if (CFrameSlider* s = slider()) s->setRange(0, 0, 1);
    startProcess(process);
  } else {
    delete process;
  }
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
}

// Reports a transfer fault: stops what is running, tells the user and, except for time-code
// errors, restarts the card's engine. Alerts are ignored while the frame slider holds the mouse
// capture.
void CArvennaApp::alert(UINT id) {
  CFrameSlider* s = slider();
  const bool dragging = s != nullptr && s->GetSafeHwnd() != nullptr && ::GetCapture() == s->GetSafeHwnd();
  if (dragging) return;
  const bool timecode = id == ID_ALERT_TIMECODE;
  // After one drop-frame alert, further ones are ignored until startProcess clears the flag.
  // Time-code alerts are not held back by it.
  if (!timecode && alertSuppressed) return;
  Status& status = Status::instance();
  status.setTitle(timecode ? "Warning: Timecode error, please wait..." : "Error: drop frame, please wait...");
  HCURSOR cursor = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  if (busy.load()) {
    // Called without m_finishingProcess, so stopProcess itself finishes the clips a batch has
    // already captured and clears the record.
    stopProcess();
    if (status.operatingMode == 1)
      OnCaptureMode();
    else
      OnPlaybackMode();
    // Also stops a deck that stopProcess left running because of keepDeck.
    if (deck != nullptr) deck->stop();
  } else {
    OnStop();
  }
  SetCursor(cursor);
  const char* text = id == ID_ALERT_DISK     ? "Drop frame!\nDisk too slow."
                     : id == ID_ALERT_SIGNAL ? "Drop frame!\nVideo signal is not stable."
                     : timecode              ? "Timecode Discontinue!"
                                             : "Drop frame!";
  // MessageBoxA returns only when the user closes it, so the engine restart and the clearing of
  // the title wait for that.
  MessageBoxA(deckWnd != nullptr ? deckWnd->GetSafeHwnd() : nullptr, text, timecode ? "Warning" : "Error", MB_OK);
  if (!timecode) {
    if (CardAp2DX* card = cardAccess()) card->restartEngine();
    alertSuppressed = true;
  }
  status.setTitle("");
}
