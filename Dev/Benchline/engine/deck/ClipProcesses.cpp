// The single-clip deck processes: capture under deck control, edit to tape,
// preview play-out and immediate capture.
#include "AppLog.h"
#include "CardAccess.h"
#include "Clip.h"
#include "DeckProcess.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FileUtils.h"
#include "Settings.h"

// GetClip

INT32 captureVerdict(const CaptureInfo& info, std::string* error) {
  error->clear();
  if (info.dropCause == DROP_WRITE_FAILED) {
    *error = "GetClip failed (cannot write file).";
    return VTRProcess::STATE_FAILED;
  }
  return info.framesWritten == 0 ? VTRProcess::STATE_FAILED : VTRProcess::STATE_DONE;
}

GetClip::~GetClip() {
  // The run uses the algorithm: stop before it goes.
  VTRProcess::stop(INFINITE);
  delete dynamic_cast<Algorithm*>(m_algorithm);
}

bool GetClip::init(InitInfo* info) {
  auto* record = dynamic_cast<ClipProcessInfo*>(info);
  if (record == nullptr) return false;
  m_timeCodeMode = record->timeCodeMode;
  m_captureOffset = record->captureOffset;
  m_preroll = record->preroll;
  m_algorithm = dynamic_cast<GetClipAlgorithm*>(record->algorithm);
  return VTRProcess::init(info);
}

bool GetClip::run() {
  if (stopRequested() || m_algorithm == nullptr) {
    setState(STATE_FAILED);
    return false;
  }
  if (!m_algorithm->prepare() || !m_algorithm->record()) {
    setState(STATE_FAILED);
    return false;
  }
  for (;;) {
    if (waitStop(100)) {
      // The user's stop: what was written stays and the capture is done,
      // also when it came before the first frame (the caller judges the
      // clip by what was written).
      m_algorithm->stopRecord();
      resetStopEvent();
      setState(STATE_DONE);
      return true;
    }
    bool preroll = false, writing = false, finished = false;
    m_algorithm->progress(&preroll, &writing, &finished);
    if (finished || (!preroll && !writing)) break;
  }
  m_algorithm->checkErrors();
  // A writer that ended without a frame (a failed preroll) or on a refused
  // write did not capture the clip.
  INT32 verdict = STATE_DONE;
  CaptureInfo info{};
  if (m_algorithm->captured(&info)) {
    std::string error;
    verdict = captureVerdict(info, &error);
    if (!error.empty()) ErrorLog::instance().add(error);
  }
  setState(verdict);
  return verdict == STATE_DONE;
}

// PutClip

bool PutClip::init(InitInfo* info) {
  auto* record = dynamic_cast<ClipProcessInfo*>(info);
  if (record == nullptr) return false;
  m_in = record->in;
  m_out = record->out;
  m_timeCodeMode = record->timeCodeMode;
  m_printOffset = record->printOffset;
  m_preroll = record->preroll;
  m_card = record->card;
  m_feeder = record->feeder;
  m_deck = record->deck;
  return true;
}

bool PutClip::run() {
  // Nothing is sent to the deck unless the card plays out: an edit without
  // material would record the card's output over the tape.
  if (m_deck == nullptr || m_card == nullptr || m_card->mode() != CardAp2DX::MODE_PLAYBACK) {
    setState(STATE_FAILED);
    return false;
  }
  TimeCode second;
  second.fromString("00:00:01:00");
  const int fps = second.toFrames(m_timeCodeMode);
  const int in = m_in.toFrames(m_timeCodeMode), out = m_out.toFrames(m_timeCodeMode);
  if (!startPrerollAndAutoEdit_TarnSonyRS(m_deck, DWORD(in), DWORD(out), DWORD(fps * m_preroll))) {
    setState(STATE_FAILED);
    return false;
  }
  if (!stopRequested()) {
    m_card->stopEngine();
    m_card->stopTransfer();
    if (!m_card->attachFeeder(m_feeder)) {
      stopPrerollAndAutoEdit_TarnSonyRS(m_deck);
      setState(STATE_FAILED);
      return false;
    }
  }
  int editState = 0;
  DWORD startField = 0;
  for (;;) {
    if (stopRequested()) {
      stopPrerollAndAutoEdit_TarnSonyRS(m_deck);
      setState(STATE_DONE);
      return true;
    }
    waitSomeFrames_TarnSonyRS(m_deck, 1);
    checkPrerollAndAutoEdit_TarnSonyRS(m_deck, &editState, &startField);
    // Once the start field is known the play-out is started at it, also when
    // this thread (held off by a busy host) first looks after the deck has
    // passed IN: the start below then finds the field passed and calls the
    // edit off with its cause, instead of leaving the deck recording.
    if (editState >= 3 && editState <= 5 && startField != 0) break;
    if (editState < 0 || editState > 3) {
      // The edit ended without a start (the deck never reached its preroll
      // point or never played): nothing may go on recording.
      stopPrerollAndAutoEdit_TarnSonyRS(m_deck);
      setState(STATE_FAILED);
      return false;
    }
  }
  // The play-out starts on the field where the deck passes IN, or not at
  // all: started late, every frame would land on tape a place behind its
  // own. The edit is called off then, and the print ends failed with why.
  const int started = m_card->startReader(startField + 2 * DWORD(m_printOffset));
  if (started != 0) {
    stopPrerollAndAutoEdit_TarnSonyRS(m_deck);
    m_card->stopTransfer();
    ErrorLog::instance().add(started == TARNPLAYBACK_START_PASSED
                                 ? "Print to tape failed: the deck passed IN before the play-out could start."
                                 : "Print to tape failed: the play-out did not start.");
    setState(STATE_FAILED);
    return false;
  }
  bool failed = false, reported = false;
  for (;;) {
    if (stopRequested()) {
      stopPrerollAndAutoEdit_TarnSonyRS(m_deck);
      break;
    }
    waitSomeFrames_TarnSonyRS(m_deck, 1);
    checkPrerollAndAutoEdit_TarnSonyRS(m_deck, &editState, &startField);
    if (editState == 3) continue;
    if (editState == 4) {
      if (!reported) reported = m_card->checkErrors();
      continue;
    }
    if (editState != 5) failed = true;
    break;
  }
  // An edit that failed because the card stopped playing (a card that left
  // the bus also takes the deck's port with it) tells the user why, as a
  // failure while the deck was past IN would.
  if (failed && !reported) m_card->checkErrors();
  m_card->stopTransfer();
  // The edit is over: its thread is ended and its state reset, so that the
  // next edit on this deck handle does not read this one's verdict.
  stopPrerollAndAutoEdit_TarnSonyRS(m_deck);
  setState(failed ? STATE_FAILED : STATE_DONE);
  return !failed;
}

// PreviewClip

bool PreviewClip::init(InitInfo* info) {
  auto* record = dynamic_cast<ClipProcessInfo*>(info);
  if (record == nullptr) return false;
  m_timeCodeMode = record->timeCodeMode;
  m_card = record->card;
  m_feeder = record->feeder;
  m_deck = record->deck;
  m_low = record->startPositionLow;
  m_high = record->startPositionHigh;
  m_skip = record->clipsToSkip;
  m_noErrorCheck = record->noErrorCheck;
  return true;
}

bool PreviewClip::run() {
  if (m_card == nullptr) {
    setState(STATE_FAILED);
    return false;
  }
  m_card->attachFeeder(m_feeder);
  if (m_feeder != nullptr) m_feeder->setStartFrame(m_low, m_high, m_skip);
  m_card->startReader(0);
  if (m_feeder != nullptr) m_feeder->resumeReader();
  bool reported = false;
  for (;;) {
    // A frame: the card's sync through the deck handle, or 40 ms without one.
    if (m_deck != nullptr)
      waitSomeFrames_TarnSonyRS(m_deck, 1);
    else
      Sleep(40);
    ++m_frames;
    bool running = false, active = false;
    m_card->getPlaybackState(&running, &active);
    if (!m_noErrorCheck && !reported) reported = m_card->checkErrors();
    if (stopRequested() || (!running && !active)) break;
  }
  setState(STATE_DONE);
  return true;
}

// CaptureNow

CaptureNow::CaptureNow()
    : m_abort(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_finish(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

CaptureNow::~CaptureNow() {
  VTRProcess::stop(INFINITE);
  CloseHandle(m_abort);
  CloseHandle(m_finish);
}

bool CaptureNow::init(InitInfo* info) {
  auto* record = dynamic_cast<CaptureNowInfo*>(info);
  if (record == nullptr) return false;
  if (record->card == nullptr || record->clip == nullptr || record->feeder == nullptr ||
      record->third == nullptr) {
    logPrint("CaptureNow failed (no card, no worker, no clip).\n");
    return false;
  }
  m_card = record->card;
  m_feeder = record->feeder;
  m_third = record->third;
  m_clip = record->clip;
  const bool audio = m_clip->hasAudioPairs();
  if (!m_clip->hasVideo()) {
    logPrint("Invalid Channel Selection (Please select video)\n");
    ErrorLog::instance().add("Invalid Channel Selection (Please select video)");
    return false;
  }
  const Settings& s = Settings::instance();
  m_clip->trackMask = DWORD(s.Tracks);
  m_singleFrame = record->singleFrame;
  createFolders(m_clip->clipPath.folder);
  SetCurrentDirectoryA(m_clip->clipPath.folder.c_str());
  auto openOne = [this](const FilePath& path, int format) {
    createFolders(path.folder);
    RefPtr<FileMapFile> file = FileMap::instance().open(path.full(), format, FILE_MODE_WRITE, m_clip);
    if (!file) {
      ErrorLog::instance().add("Could not open " + path.full() + " for writing.");
      if (FileMap::instance().get(path.full())) ErrorLog::instance().add("File already exists.");
    }
    return file;
  };
  m_clip->videoFile = openOne(m_clip->videoPath, m_clip->fileFormat);
  // Without the picture there is nothing to capture.
  if (!m_clip->videoFile) return false;
  if (m_clip->isInterleaved()) {
    m_clip->audioFile = m_clip->videoFile;
  } else if (audio) {
    m_clip->audioFile = openOne(m_clip->audioPath, FILE_FORMAT_WAVE);
    if (!m_clip->audioFile) {
      m_clip->videoFile.reset();
      return false;
    }
  }
  if (!FileMap::instance().prepareWrite(m_clip, false, 0, s.AudioUseExt, s.AudoUseBWF, 0, 0)) {
    logPrint("GetClip failed (cannot open file).\n");
    ErrorLog::instance().add("GetClip failed (cannot open file).");
    m_clip->audioFile.reset();
    m_clip->videoFile.reset();
    return false;
  }
  return VTRProcess::init(info);
}

bool CaptureNow::stop(DWORD milliseconds) {
  SetEvent(m_abort);
  return VTRProcess::stop(milliseconds);
}

bool CaptureNow::finish() {
  SetEvent(m_finish);
  return true;
}

bool CaptureNow::run() {
  if (m_card == nullptr) return false;
  m_card->stopEngine();
  m_card->startEngine(CardAp2DX::MODE_CAPTURE);
  m_card->attachFeeder(m_feeder);
  Sleep(10);
  m_card->crashRecord(m_clip, m_singleFrame);
  for (;;) {
    HANDLE events[2] = {m_abort, m_finish};
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, 100);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1) {
      ResetEvent(m_abort);
      ResetEvent(m_finish);
      setState(STATE_DONE);
      break;
    }
    const CaptureInfo info = m_card->captureInfo();
    if (info.writerFinished == 0) continue;
    if (m_singleFrame) {
      ResetEvent(m_abort);
      ResetEvent(m_finish);
      setState(STATE_DONE);
    } else {
      setState(STATE_FAILED);
    }
    break;
  }
  Sleep(10);
  m_card->stopRecord(m_clip);
  if (appLogOpen()) logPrint(" listenLast %d \n", int(GetTickCount()));
  m_card->stopEngine();
  if (m_feeder != nullptr) m_feeder->close();
  return state() == STATE_DONE;
}
