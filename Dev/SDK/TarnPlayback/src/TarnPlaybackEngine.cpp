// The playback handle's lifecycle: creation, configuration, start and stop,
// and the record exchange with the caller.
#include "TarnPlaybackEngine.h"

#include "PlaybackReader.h"
#include "SdkLog.h"
#include "StateLockGuard.h"

#include <algorithm>

const char* PlaybackStateName(int state) {
  switch (state) {
    case PLAYBACK_RUNNING:
      return "PLAYBACK_RUNNING";
    case PLAYBACK_STOPPING:
      return "PLAYBACK_STOPPING";
    case PLAYBACK_STOPPED:
      return "PLAYBACK_STOPPED";
    case PLAYBACK_SINGLE_FRAME:
      return "PLAYBACK_SINGLE_FRAME";
    default:
      return "UNKNOWN";
  }
}

namespace {

// Stop's drain gives up when the play queue has not moved for this many
// output interrupts in a row.
constexpr int kDrainUnchangedWaits = 11;
// Stop reminds a thread that has not ended of the stop event this often.
constexpr DWORD kStopReminderMs = 5000;

}  // namespace

CTarnPlayback::CTarnPlayback()
    : m_pPlayDevice(new CFifoModePlaybackDevice),
      m_pDevice(LoomsetFactory4()),
      m_hStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hFramePlayedEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_pReader(nullptr) {
  m_syncOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (OVERLAPPED& record : m_waitRecords) record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_pDevice) {
    int count = 0;
    m_cardCount = m_pDevice->device_enumerate(&count) == 0 ? count : -1;
  }
  startSdkLog(u"\\TarnCaptureLog.txt");
  for (DWORD i = 0; i < TARNPLAYBACK_POOL_RECORDS; ++i) {
    av_play_buffer& record = m_records[i];
    record.pVideoBuffer = static_cast<BYTE*>(
        VirtualAlloc(nullptr, TARNPLAYBACK_VIDEO_BUFFER_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    record.pAudioBuffer = static_cast<BYTE*>(
        VirtualAlloc(nullptr, TARNPLAYBACK_AUDIO_BUFFER_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    record.bufferId = TARNPLAYBACK_FIRST_BUFFER_ID + i;
  }
  m_pReader = new PlaybackReader(this);
}

CTarnPlayback::~CTarnPlayback() {
  // A reader still running would read into records about to be freed.
  m_pReader->Stop();
  Release();
  if (m_pDevice) LoomsetDestroy(m_pDevice);
  m_pDevice = nullptr;
  for (av_play_buffer& record : m_records) {
    if (record.pVideoBuffer) {
      if (m_lockedVideoBytes.load() != 0) VirtualUnlock(record.pVideoBuffer, m_lockedVideoBytes.load());
      VirtualFree(record.pVideoBuffer, 0, MEM_RELEASE);
    }
    if (record.pAudioBuffer) {
      if (m_buffersLocked.load()) VirtualUnlock(record.pAudioBuffer, TARNPLAYBACK_AUDIO_BUFFER_BYTES);
      VirtualFree(record.pAudioBuffer, 0, MEM_RELEASE);
    }
  }
  delete m_pPlayDevice;
  delete m_pReader;
  CloseHandle(m_hStopEvent);
  CloseHandle(m_hFramePlayedEvent);
  CloseHandle(m_syncOverlapped.hEvent);
  for (OVERLAPPED& record : m_waitRecords) CloseHandle(record.hEvent);
}

bool CTarnPlayback::IsPoolRecord(const av_play_buffer* frame) const {
  for (const av_play_buffer& record : m_records)
    if (frame == &record) return true;
  return false;
}

int CTarnPlayback::Release() {
  // A reader still running (a stop only pauses it) would hand a record it
  // holds to the pool rebuilt below, where it would then stand twice: it
  // ends first.
  m_pReader->Stop();
  if (m_state == PLAYBACK_RUNNING) Stop();
  LeaveSingleFrame();
  m_freeQueue.Clear();
  m_playQueue.Clear();
  m_playedQueue.Clear();
  m_playLock.Lock();
  m_playing = nullptr;
  m_videoDone = m_audioDone = false;
  m_playLock.Unlock();
  int result = -1;
  StateLockGuard lock(m_stateLock);
  if (m_attached) {
    m_pDevice->device_detach();
    m_attached = false;
    result = 0;
  }
  return result;
}

int CTarnPlayback::Config(int card, int outputChannel, int videoMode, int memoryFormat, int updateFormat) {
  Release();
  if (!m_pDevice || m_cardCount < 0 || card < 1 || card > m_cardCount) return -1;
  if (LoomsetFrameBytes(videoMode, memoryFormat, updateFormat) <= 0) return -1;

  StateLockGuard lock(m_stateLock);
  const int attached = m_pDevice->device_attach(card, 0);
  if (attached != 0) {
    m_attached = false;
    return attached;
  }
  VARIANT identify{};
  identify.vt = VT_UI4;
  identify.ulVal = CLIENT_IDENTIFY_VALUE;
  m_pDevice->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
  if (m_pPlayDevice->Device()) m_pPlayDevice->Device()->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
  m_cardType = m_pDevice->has_video_cardtype(0);
  if (!m_pPlayDevice->Attach(card)) {
    m_pDevice->device_detach();
    return -1;
  }
  m_attached = true;
  m_pPlayDevice->Configure(outputChannel, videoMode, updateFormat, memoryFormat, 1);
  m_videoMode = videoMode;
  m_memoryFormat = memoryFormat;
  m_updateFormat = updateFormat;
  m_frameBytes = LoomsetFrameBytes(videoMode, memoryFormat, updateFormat);
  lock.Unlock();

  StateLockGuard poolLock(m_stateLock);
  for (DWORD i = 0; i < TARNPLAYBACK_POOL_RECORDS; ++i) {
    av_play_buffer& record = m_records[i];
    record.bufferId = TARNPLAYBACK_FIRST_BUFFER_ID + i;
    record.videoBytes = static_cast<DWORD>(m_frameBytes);
    record.audioSamples = TARNPLAYBACK_AUDIO_SAMPLES;
    record.audioSampleBytes = 2;
    record.videoOffset = 0;
    // The record held out joins the pool at its caller's next GetAVFrame.
    if (&record != m_heldOut) m_freeQueue.Push(&record);
  }
  poolLock.Unlock();
  LockVideo(DWORD(m_frameBytes));  // a larger mode after output started
  return 0;
}

void CTarnPlayback::GetVideoInfo(int* videoMode, int* linePixels, int* lines) {
  if (videoMode) *videoMode = m_videoMode;
  if (linePixels) *linePixels = LoomsetLinePixels(m_videoMode);
  if (lines) *lines = LoomsetFrameLines(m_videoMode, m_updateFormat);
}

void CTarnPlayback::GetVideoPlaybackInfo(PlaybackInfo* info) {
  if (!info) return;
  info->running = m_state == PLAYBACK_RUNNING ? 1 : 0;
  info->status = m_status;
  m_pReader->FillInfo(info);
}

void CTarnPlayback::ClearDoneFlags() {
  // A record already half sent keeps its flags, so that only its missing part
  // goes to the card: clearing them would show its video twice.
  m_playLock.Lock();
  if (!m_playing) m_videoDone = m_audioDone = false;
  m_playLock.Unlock();
}

// The records are locked when output first starts, not when the handle is
// made: a program that makes its engines at start-up holds no locked memory
// until it plays. Of each record's video only what the mode's frames fill is
// locked, more as frames reach further (a file's header room): a standard-
// definition frame is a tenth of the record. Locking is best effort: a
// process over its locked-memory limit still plays.
void CTarnPlayback::LockBuffers() {
  {
    std::lock_guard<std::mutex> hold(m_lockGuard);
    if (!m_buffersLocked.load()) {
      for (av_play_buffer& record : m_records)
        if (record.pAudioBuffer) VirtualLock(record.pAudioBuffer, TARNPLAYBACK_AUDIO_BUFFER_BYTES);
      m_buffersLocked.store(true);
    }
  }
  LockVideo(m_frameBytes > 0 ? DWORD(m_frameBytes) : 0);
}

void CTarnPlayback::LockVideo(DWORD bytes) {
  bytes = std::min(bytes, TARNPLAYBACK_VIDEO_BUFFER_BYTES);
  if (!m_buffersLocked.load() || bytes <= m_lockedVideoBytes.load()) return;
  std::lock_guard<std::mutex> hold(m_lockGuard);
  if (bytes <= m_lockedVideoBytes.load()) return;
  for (av_play_buffer& record : m_records)
    if (record.pVideoBuffer) VirtualLock(record.pVideoBuffer, bytes);
  m_lockedVideoBytes.store(bytes);
}

int CTarnPlayback::Start(int startFieldCount) {
  if (!m_pDevice || !m_attached) return -1;
  LockBuffers();
  {
    // A running engine is left as it is: its count and status stand.
    StateLockGuard running(m_stateLock);
    if (m_hThread) return -1;
  }
  // A start field the card's output has reached already (a host held off
  // the processor past the deck's start point) would put the first frame on
  // air fields after it, and every frame of the edit a place late on tape:
  // the start is refused instead (nothing changes), and the caller ends the edit on it.
  if (startFieldCount != 0) {
    unsigned now = 0;
    if (m_pDevice->get_output_video_synch_count(&now) == 0 &&
        int32_t(now - static_cast<uint32_t>(startFieldCount)) >= 0) {
      logPrint("CTarnPlayback::Start, the start field %u has passed (the output is at field %u)\n",
               static_cast<unsigned>(startFieldCount), now);
      return TARNPLAYBACK_START_PASSED;
    }
  }
  LeaveSingleFrame();

  StateLockGuard lock(m_stateLock);
  if (m_hThread) return -1;
  m_startFieldCount = static_cast<uint32_t>(startFieldCount);
  m_outputStarted = startFieldCount == 0;
  m_playLock.Lock();
  m_status = TARNPLAYBACK_STATUS_NONE;
  m_framesPlayed = 0;
  m_playLock.Unlock();
  m_cardGone = false;
  m_state = PLAYBACK_RUNNING;
  m_busy = false;
  ClearDoneFlags();
  ResetEvent(m_hStopEvent);
  m_hThread = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
  if (!m_hThread) {
    m_state = PLAYBACK_STOPPED;
    return -1;
  }
  // The playback thread keeps the card's output queue full (best effort).
  SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
  return 0;
}

int CTarnPlayback::Stop() {
  if (!m_pDevice || !m_attached) return -1;
  m_pReader->PauseForStop();

  m_stateLock.Lock();
  if (m_state == PLAYBACK_RUNNING) {
    m_state = PLAYBACK_STOPPING;
    OVERLAPPED drain{};
    drain.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int unchanged = 0;
    int size = m_playQueue.GetSize();
    while (size > 0 && unchanged < kDrainUnchangedWaits) {
      m_pPlayDevice->WaitSync(&drain);
      const int now = m_playQueue.GetSize();
      unchanged = now == size ? unchanged + 1 : 0;
      size = now;
    }
    CloseHandle(drain.hEvent);
    SetEvent(m_hStopEvent);
    HANDLE thread = m_hThread;
    m_stateLock.Unlock();
    if (thread) {
      while (WaitForSingleObject(thread, kStopReminderMs) == WAIT_TIMEOUT) {
        m_stateLock.Lock();
        SetEvent(m_hStopEvent);
        m_stateLock.Unlock();
      }
      CloseHandle(thread);
    }
    m_stateLock.Lock();
    m_hThread = nullptr;
    m_state = PLAYBACK_STOPPED;
    m_stateLock.Unlock();
  } else if (m_state == PLAYBACK_STOPPING && m_hThread) {
    m_stateLock.Unlock();
    logPrint("CTarnPlayback::Stop, PLAYBACK_STOPPING\n");
    // The first Stop owns the thread handle; this one waits for it to finish.
    while (m_state == PLAYBACK_STOPPING) Sleep(5);
  } else {
    m_stateLock.Unlock();
  }

  // A record handed out by GetAVFrame stays its caller's (a preview may
  // still be reading its picture): it comes back at the caller's next call.
  ClearDoneFlags();
  return 0;
}

int CTarnPlayback::GetAVFrame(av_play_buffer* frame) {
  if (!m_pDevice || !m_attached) return -1;
  StateLockGuard lock(m_stateLock);
  // The record handed out last is the caller's until now: only this call
  // gives it back to the pool, whatever stopped or started meanwhile.
  if (m_heldOut) m_freeQueue.Push(m_heldOut);
  m_heldOut = nullptr;
  if (m_state == PLAYBACK_STOPPED) return 1;
  av_play_buffer* played = m_playedQueue.Pop();
  if (!played) return 1;
  if (frame) *frame = *played;
  m_heldOut = played;
  return 0;
}

bool CTarnPlayback::PutPlayAVBuffer(av_play_buffer* frame) {
  if (!frame || !IsPoolRecord(frame)) return false;
  if (!m_attached) return false;
  QueueFrame(frame);
  return true;
}

void CTarnPlayback::QueueFrame(av_play_buffer* frame) {
  if (m_state == PLAYBACK_STOPPING) {
    StateLockGuard lock(m_stateLock);
    m_freeQueue.Push(frame);
    return;
  }
  m_playQueue.Push(frame);
  if (m_state != PLAYBACK_RUNNING) PlayNext();
}

bool CTarnPlayback::ReturnFreeAVBuffer(av_play_buffer* frame) {
  if (!frame || !IsPoolRecord(frame)) return false;
  StateLockGuard lock(m_stateLock);
  m_freeQueue.Push(frame);
  return true;
}

void CTarnPlayback::WaitAFrame(int type) {
  const int index = type >= 1 && type <= 4 ? type : kOtherWait;
  m_pPlayDevice->WaitSync(m_pDevice ? &m_waitRecords[index] : nullptr);
}

void CTarnPlayback::WaitForReader() {
  m_pPlayDevice->WaitSync(m_pDevice ? &m_waitRecords[kReaderWait] : nullptr);
}
