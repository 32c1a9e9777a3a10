// The deck-process framework and the transfer algorithms.
#include "DeckProcess.h"

#include "AppLog.h"
#include "CardAccess.h"
#include "Clip.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FileUtils.h"
#include "Settings.h"

// VTRProcess

VTRProcess::VTRProcess()
    : m_startedEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_stopEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

// The call is qualified because a destructor no longer dispatches to derived overrides. It waits
// without limit so that the thread has ended before the event handles it uses are closed.
VTRProcess::~VTRProcess() {
  VTRProcess::stop(INFINITE);
  CloseHandle(m_startedEvent);
  CloseHandle(m_stopEvent);
}

// Failure is the starting assumption, and a context lifts it to ready. A null record also clears
// the context of an earlier init.
bool VTRProcess::init(InitInfo* info) {
  setState(STATE_FAILED);
  m_context = info != nullptr ? info->context : nullptr;
  if (m_context != nullptr) setState(STATE_READY);
  return state() == STATE_READY;
}

DWORD WINAPI VTRProcess::threadProc(void* self) {
  auto* process = static_cast<VTRProcess*>(self);
  process->setState(STATE_RUNNING);
  // Signalled after the state is set: start() returns on this event and promises its caller that
  // the process has reached STATE_RUNNING.
  SetEvent(process->m_startedEvent);
  process->run();
  // The exchange takes effect only if run() left the state at STATE_RUNNING, so a verdict such as
  // STATE_DONE or STATE_FAILED that run() set itself is kept.
  INT32 running = STATE_RUNNING;
  process->m_state.compare_exchange_strong(running, STATE_NO_VERDICT);
  return 0;
}

bool VTRProcess::start(bool synchronous, int) {
  m_stop.store(false);
  if (synchronous) {
    setState(STATE_RUNNING);
    const bool result = run();
    INT32 running = STATE_RUNNING;
    m_state.compare_exchange_strong(running, STATE_NO_VERDICT);
    // The result of run() and the state are separate answers: a run can return true and still end
    // in STATE_NO_VERDICT.
    return result;
  }
  m_thread = CreateThread(nullptr, 0, &VTRProcess::threadProc, this, 0, &m_threadId);
  if (m_thread == nullptr) {
    // Nothing will ever signal the start: fail at once.
    setState(STATE_FAILED);
    return false;
  }
  WaitForSingleObject(m_startedEvent, INFINITE);
  return true;
}

bool VTRProcess::stop(DWORD milliseconds) {
  // A thread waiting for its own end would never wake, so this call returns before it even sets
  // the stop flag.
  if (m_thread != nullptr && GetCurrentThreadId() == m_threadId) return false;
  // The flag serves code that polls stopRequested(), the event wakes code sleeping in waitStop().
  // Both are set before the thread check, so a process running synchronously on another thread is
  // told as well.
  m_stop.store(true);
  SetEvent(m_stopEvent);
  if (m_thread == nullptr) return false;
  if (WaitForSingleObject(m_thread, milliseconds) != WAIT_OBJECT_0) return false;  // still running: kept
  CloseHandle(m_thread);
  m_thread = nullptr;
  m_threadId = 0;
  return true;
}

// Sets no verdict, so a process that keeps this run() ends in STATE_NO_VERDICT, which runChild()
// counts as not done.
bool VTRProcess::run() { return true; }

// The event resets itself when a wait succeeds, so one stop ends one wait; stopRequested() stays
// true until the next start.
bool VTRProcess::waitStop(DWORD milliseconds) {
  return WaitForSingleObject(m_stopEvent, milliseconds) == WAIT_OBJECT_0;
}

// VTRParentProcess

bool VTRParentProcess::stop(DWORD milliseconds) {
  {
    // A child runs on this process's thread: its stop only asks and returns
    // (false, having no thread to wait for); waiting for this process's
    // thread waits for the child too.
    std::lock_guard<std::mutex> lock(m_childLock);
    if (m_child != nullptr) m_child->stop(milliseconds);
  }
  // Called after the child's lock is released: runChild() needs that lock to clear m_child, so
  // holding it through this wait would keep the thread from ending.
  return VTRProcess::stop(milliseconds);
}

bool VTRParentProcess::runChild(VTRProcess* child, InitInfo* info) {
  InitInfo plain;
  plain.context = context();
  if (!child->init(info != nullptr ? info : &plain)) return false;
  {
    std::lock_guard<std::mutex> lock(m_childLock);
    m_child = child;
  }
  // The result is ignored because the child's state decides: a child that answers true without
  // reaching STATE_DONE still counts as failed.
  child->start(true);
  {
    std::lock_guard<std::mutex> lock(m_childLock);
    m_child = nullptr;
  }
  return child->state() == STATE_DONE;
}

// AlgorithmContext

AlgorithmContext::AlgorithmContext(const AlgorithmContext& other)
    : card(other.card), worker(other.worker), feeder(other.feeder), entry(other.entry), list(new ClipList) {
  // The copy gets a list object of its own, while card, worker, feeder and entry remain shared
  // pointers. A source without a list yields an empty one.
  if (other.list) list->append(*other.list);
}

// GetClipAlgorithmImpl

namespace {

// The text is passed as an argument, not as the format, so a percent sign in it prints as it
// stands.
void failWith(const char* text) {
  logPrint("%s\n", text);
  ErrorLog::instance().add(text);
}

// Opens a media file of the clip for writing, making its folders first.
RefPtr<FileMapFile> openForWriting(Clip* clip, const FilePath& path, int fileFormat) {
  createFolders(path.folder);
  return FileMap::instance().open(path.full(), fileFormat, FILE_MODE_WRITE, clip);
}

}  // namespace

GetClipAlgorithmImpl::~GetClipAlgorithmImpl() = default;

// A null context fails silently; the other failures go through failWith(). m_started stays false
// until prepare() has started the engine.
bool GetClipAlgorithmImpl::start(AlgorithmContext* context) {
  m_started = false;
  if (context == nullptr) return false;
  m_card = context->card;
  m_worker = context->worker;
  m_feeder = context->feeder;
  if (m_card == nullptr || context->entry == nullptr || context->entry->clip == nullptr ||
      m_worker == nullptr) {
    // Dropping the entry makes a later record() refuse instead of using the clip of an earlier
    // start.
    m_entry.reset();
    failWith("GetClip: failed (no card, no worker, no deck state or no clip).");
    return false;
  }
  m_entry = context->entry;
  Clip* clip = m_entry->clip;
  const bool video = clip->hasVideo(), audio = clip->hasAudioPairs();
  if (!video && !audio) {
    failWith("Invalid Channel Selection");
    return false;
  }
  // The out point is exclusive: at 25 frames a second, 00:00:10:00 to 00:00:14:00 is 350 - 250 =
  // 100 frames.
  m_frames = clip->outPoint.toFrames(clip->timeCodeMode) - clip->inPoint.toFrames(clip->timeCodeMode);
  createFolders(clip->clipPath.folder);
  bool opened = true;
  if (video) {
    // The current directory belongs to the whole process, so relative paths used on other threads
    // resolve against this folder too.
    SetCurrentDirectoryA(clip->clipPath.folder.c_str());
    clip->videoFile = openForWriting(clip, clip->videoPath, clip->fileFormat);
    opened = bool(clip->videoFile);
    // An interleaved clip keeps picture and sound in one file, so both references name it and
    // record() passes the same adapter twice.
    if (clip->isInterleaved()) clip->audioFile = clip->videoFile;
  }
  if (opened && audio && !clip->isInterleaved()) {
    clip->audioFile = openForWriting(clip, clip->audioPath, FILE_FORMAT_WAVE);
    opened = bool(clip->audioFile);
  }
  const Settings s = settingsSnapshot();
  // A selected track whose file cannot be opened fails the capture: the
  // picture or sound asked for would be lost.
  if (!opened ||
      !FileMap::instance().prepareWrite(clip, s.PreCreate, m_frames, s.AudioUseExt, s.AudoUseBWF, 0, 0)) {
    clip->audioFile.reset();
    clip->videoFile.reset();
    failWith("GetClip failed (cannot open file).");
    return false;
  }
  return true;
}

// The order matters: stopEngine() picks the engine by the current mode, which startEngine()
// overwrites. Starting first could leave the previous engine running.
bool GetClipAlgorithmImpl::prepare() {
  m_card->stopEngine();
  m_card->startEngine(CardAp2DX::MODE_CAPTURE);
  m_started = true;
  return true;
}

bool GetClipAlgorithmImpl::record() {
  if (!m_entry) return false;
  Clip* clip = m_entry->clip;
  const Settings s = settingsSnapshot();
  // A track without a file is passed as a null adapter; the offset is the room the file's info
  // reserves for a frame header, or 0 without one.
  CTarnFormatAdapter* video = clip->videoFile ? clip->videoFile->adapter : nullptr;
  const int offset =
      clip->videoFile && clip->videoFile->info != nullptr ? clip->videoFile->info->frameHeaderRoom : 0;
  CTarnFormatAdapter* audio = clip->audioFile ? clip->audioFile->adapter : nullptr;
  return TarnCaptureGetClipTFF(m_card->captureHandle(), clip->inPoint.toWord(), clip->outPoint.toWord(),
                               s.Preroll, s.CaptureOffset, video, offset, audio) == 0;
}

void GetClipAlgorithmImpl::progress(bool* preroll, bool* writing, bool* finished) {
  const CaptureInfo info = m_card->captureInfo();
  *preroll = info.prerollAndPlayStarted != 0;
  *writing = info.writing != 0;
  *finished = info.writerFinished != 0;
}

// Without a clip, the card neither waits for the writer to end nor overwrites the in and out
// points.
void GetClipAlgorithmImpl::stopRecord() { m_card->stopRecord(nullptr); }

// A drop cause takes precedence, so a timecode break in the same capture is posted only when
// nothing was dropped.
void GetClipAlgorithmImpl::checkErrors() {
  const CaptureInfo info = m_card->captureInfo();
  if (info.dropCause != 0)
    m_card->postError(int(info.dropCause));
  else if (info.timecodeBreak)
    m_card->postTimecodeBreak();
}

bool GetClipAlgorithmImpl::captured(CaptureInfo* info) {
  if (m_card == nullptr) return false;
  *info = m_card->captureInfo();
  return true;
}

// PutClipAlgorithmImpl

bool PutClipAlgorithmImpl::init(AlgorithmContext* context) {
  m_list.clear();
  if (context != nullptr) {
    m_card = context->card;
    m_worker = context->worker;
    m_entry = context->entry;
    m_feeder = context->feeder;
  }
  // A non-empty list wins over the single entry; an entry alone becomes a list of one, so the
  // later steps deal with lists only.
  const bool haveList = context != nullptr && context->list && context->list->count() != 0;
  if (context == nullptr || m_card == nullptr || m_worker == nullptr || (!m_entry && !haveList)) {
    m_entry.reset();
    ErrorLog::instance().add("PutClip: failed (no card, no worker, no deck state or no clip).");
    return false;
  }
  if (haveList)
    m_list.append(*context->list);
  else
    m_list.add(m_entry.get());
  // The first clip decides whether the feeder is needed: if it has picture or sound, a missing
  // feeder or a refused play list fails the init.
  Clip* first = m_list.at(0)->clip;
  if (first != nullptr && (first->hasVideo() || first->hasAudioPairs())) {
    if (m_feeder == nullptr || !m_feeder->setPlayList(&m_list)) {
      ErrorLog::instance().add("PutClip: cannot open file.");
      return false;
    }
  }
  logPrint("PutClip: init %s\n", first != nullptr ? first->videoPath.name.c_str() : "");
  m_total = 0;
  for (size_t i = 0; i < m_list.count(); ++i) m_total += m_list.at(i)->length;
  return true;
}

// The engine is started before the feeder is attached because attachFeeder() does nothing unless
// the card is in playback mode.
bool PutClipAlgorithmImpl::prepare() {
  m_card->stopEngine();
  m_card->startEngine(CardAp2DX::MODE_PLAYBACK);
  m_card->attachFeeder(m_feeder);
  m_started = true;
  return true;
}

// A fixed pause of about 10 ms for a polling caller; it does not look at the play-out.
bool PutClipAlgorithmImpl::wait() {
  Sleep(10);
  return true;
}
