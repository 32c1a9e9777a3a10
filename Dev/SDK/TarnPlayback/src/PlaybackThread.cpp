// The playback thread: sends the play queue's records to the card at the pace
// of the output frame interrupt and of its own completions, and keeps the
// status word that tells a slow feed from a dropped frame.
#include <tarn/clock.h>

#include "SdkLog.h"
#include "StateLockGuard.h"
#include "TarnPlaybackEngine.h"

namespace {

// The no-frames indicator clears after this many plays with a record at hand.
constexpr int kNoFramesClearAfter = 20;
// More than this many waiting records with no free one means the output stalls.
constexpr int kStallQueueDepth = 7;
// Starved attempts in a row before the stall is reported.
constexpr int kStarvedAttempts = 2;
// Below this many waiting records a played frame nobody looked at is reused.
constexpr int kReusePlayedBelow = 3;
// Frames played before a card underrun counts against the feed, when no start
// field count was given.
constexpr uint32_t kUnderrunGraceFrames = 4;
// Without an output interrupt to wait on (a sync wait that could not start,
// or one that failed at once), the thread looks again after this long: a card
// that ends every wait with an error must not keep a time-critical thread
// spinning on a processor.
constexpr DWORD kNoSyncPollMs = 40;

}  // namespace

DWORD WINAPI CTarnPlayback::ThreadEntry(LPVOID self) {
  static_cast<CTarnPlayback*>(self)->PlaybackThread();
  return 0;
}

bool CTarnPlayback::ArmSyncWait() {
  m_syncInfo = VideoSyncWaitInfo{1, 0, 0xFFFFFFFFu, 0};
  m_syncIssuedAt = GetTickCount();
  m_syncArmed = tarn_wait_video_sync_async(m_pDevice, &m_syncOverlapped, &m_syncInfo) == 0;
  if (!m_syncArmed) {
    m_syncRetryAt = m_syncIssuedAt + kNoSyncPollMs;
    CheckCardGone();
  }
  return m_syncArmed;
}

void CTarnPlayback::CheckCardGone() {
  if (m_cardGone) return;
  VARIANT mode{};
  if (m_pDevice->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &mode) == 0) return;
  m_cardGone = true;
  logPrint("PlaybackThread: the card is gone, %u frames played\n", m_framesPlayed.load());
  m_status = TARNPLAYBACK_STATUS_DROPPED;
}

void CTarnPlayback::PlaybackThread() {
  // On the layer's paced clock the card's time waits for this thread's work
  // of each interrupt, as it waits for the driver's: a busy host delays the
  // output instead of running it dry. On the real clock nothing changes.
  tarn::clock::KeepPace pace;
  ResetEvent(m_syncOverlapped.hEvent);
  ArmSyncWait();
  const uint64_t startField = m_startFieldCount;
  m_pPlayDevice->Start(static_cast<DWORD>(startField), static_cast<DWORD>(startField >> 32));

  HANDLE waitSet[4] = {m_hStopEvent, m_hFramePlayedEvent, m_syncOverlapped.hEvent,
                       m_playQueue.HasDataHandle()};
  DWORD count = 3;
  bool stopRequested = false;
  for (;;) {
    // Without a sync wait there is no interrupt to wake on: the thread looks
    // again at the retry time (as if a wait had timed out), whatever else
    // woke it meanwhile.
    DWORD which = WAIT_TIMEOUT;
    const int32_t untilRetry = int32_t(m_syncRetryAt - GetTickCount());
    if (m_syncArmed || untilRetry > 0)
      which = WaitForMultipleObjects(count, waitSet, FALSE, m_syncArmed ? INFINITE : DWORD(untilRetry));
    if (which == WAIT_OBJECT_0) {
      ResetEvent(m_hStopEvent);
      logPrint("PlaybackThread: get stop event, stopping...\n");
      stopRequested = true;
    } else if (which == WAIT_OBJECT_0 + 1) {
      ResetEvent(m_hFramePlayedEvent);
      if (!stopRequested) count = PlayNext() ? 3 : 4;
    } else if (which == WAIT_OBJECT_0 + 2 || which == WAIT_TIMEOUT) {
      bool failedAtOnce = false;
      if (which == WAIT_OBJECT_0 + 2) {
        ResetEvent(m_syncOverlapped.hEvent);
        DWORD bytes = 0;
        const BOOL ok = GetOverlappedResult(m_pDevice->m_hDevice, &m_syncOverlapped, &bytes, TRUE);
        m_syncArmed = false;
        failedAtOnce = !ok && GetTickCount() - m_syncIssuedAt < kNoSyncPollMs;
        // The interrupt's field count tells when the card has reached the
        // start field and its output runs.
        if (ok && !m_outputStarted && int32_t(m_syncInfo.field_count - uint32_t(startField)) >= 0)
          m_outputStarted = true;
      }
      if (failedAtOnce) {
        m_syncRetryAt = m_syncIssuedAt + kNoSyncPollMs;  // the next wait after the pause
        CheckCardGone();
      } else if (!stopRequested) {
        ArmSyncWait();
        if (!m_busy) {
          count = PlayNext() ? 3 : 4;
        } else {
          count = 3;
        }
      } else {
        m_syncRetryAt = GetTickCount() + kNoSyncPollMs;
      }
    } else if (which == WAIT_OBJECT_0 + 3) {
      count = !m_busy && !PlayNext() ? 4 : 3;
    } else {
      Sleep(1);
    }
    if (stopRequested && !m_busy) {
      logPrint("PlaybackThread: no more AV writing, stopped\n");
      m_pPlayDevice->Stop();
      return;
    }
  }
}

bool CTarnPlayback::Playable(const av_play_buffer* frame) const {
  if (!frame->pVideoBuffer) return false;
  if (frame->audioChannelMask != 0 && !frame->pAudioBuffer) return false;
  // A record that points past its own buffers is never sent.
  if (static_cast<uint64_t>(frame->videoOffset) + frame->videoBytes > TARNPLAYBACK_VIDEO_BUFFER_BYTES)
    return false;
  if (frame->audioSamples > TARNPLAYBACK_AUDIO_SAMPLES) return false;
  return true;
}

bool CTarnPlayback::PlayNext() {
  m_playLock.Lock();
  bool popped = false;
  if (!m_playing) {
    m_playing = m_playQueue.Pop();
    popped = m_playing != nullptr;
  }
  if (popped && !Playable(m_playing)) {
    m_freeQueue.Push(m_playing);
    m_playing = nullptr;
  }
  if (!m_playing) {
    m_noFrames = true;
    m_noFramesCount = 0;
  } else if (m_noFrames && ++m_noFramesCount > kNoFramesClearAfter) {
    m_noFrames = false;
  }
  bool handed = false;
  if (m_playing) {
    m_busy = true;
    WriteAVToCard();
    handed = true;
  }
  m_playLock.Unlock();
  return handed;
}

void CTarnPlayback::WriteAVToCard() {
  ResetEvent(m_hFramePlayedEvent);
  if (!m_playing) {
    logPrint("[%s] No AV to play.\n", "CTarnPlayback::WriteAVToCard");
    m_busy = false;
    return;
  }
  av_play_buffer* frame = m_playing;
  if (!m_videoDone) {
    if (frame->videoBytes == 0) {
      m_videoDone = true;
    } else {
      const int result = m_pPlayDevice->PlayFrame(frame);
      if (result == PLAYDEV_DONE || result == PLAYDEV_DONE_UNDERRUN) {
        const uint32_t played = ++m_framesPlayed;
        m_videoDone = true;
        if (result == PLAYDEV_DONE_UNDERRUN && (m_startFieldCount > 0 || played > kUnderrunGraceFrames))
          m_status = m_noFrames ? TARNPLAYBACK_STATUS_FEED_TOO_SLOW : TARNPLAYBACK_STATUS_DROPPED;
      } else if (result == PLAYDEV_DMA_FAILED || result == PLAYDEV_PRESENT_FAILED) {
        logPrint("CTarnPlayback::WriteAVToCard, frame %u not sent (%s), retried at the next interrupt\n",
                 frame->framePosition, PlaybackDeviceResultName(result));
      }
    }
  }
  if (!m_audioDone) {
    if (frame->audioSamples == 0) {
      m_audioDone = true;
    } else if (m_pPlayDevice->PlayAudio(frame) == PLAYDEV_DONE) {
      m_audioDone = true;
    }
  }
  if (m_videoDone && m_audioDone) {
    m_playedQueue.Push(frame);
    m_playing = nullptr;
    m_videoDone = m_audioDone = false;
    SetEvent(m_hFramePlayedEvent);
  }
  m_busy = false;
}

bool CTarnPlayback::GetFreeAVBuffer(av_play_buffer** frame) {
  if (!frame) return false;
  *frame = nullptr;
  if (!m_attached) return false;
  // Before the card's output reaches the start field it takes no frames: a
  // reader kept waiting then is the preroll filling the queue, not a feed
  // starved, and counts toward no stall.
  if (m_framesPlayed == 0 || !m_outputStarted) {
    m_starvedCount = 0;
    m_starved = false;
  }
  if (m_state == PLAYBACK_STOPPING) {
    m_starvedCount = 0;
    m_starved = false;
    return false;
  }
  av_play_buffer* record = m_freeQueue.Pop();
  if (!record) {
    if (m_playQueue.GetSize() < kReusePlayedBelow) {
      record = m_playedQueue.Pop();
    } else if (m_playedQueue.GetSize() > kStallQueueDepth) {
      return false;
    }
  }
  if (record) {
    if (m_starvedCount > kStarvedAttempts) m_starved = true;
    m_starvedCount = 0;
    *frame = record;
    return true;
  }
  if (m_playQueue.GetSize() > kStallQueueDepth && m_framesPlayed > 0) {
    const int starved = ++m_starvedCount;
    if (starved > kStarvedAttempts && (m_startFieldCount == 0 || m_starved))
      m_status = TARNPLAYBACK_STATUS_DROPPED;
  }
  return false;
}

void CTarnPlayback::LeaveSingleFrame() {
  if (m_state != PLAYBACK_SINGLE_FRAME) return;
  m_pPlayDevice->Stop();
  m_state = PLAYBACK_STOPPED;
}

void CTarnPlayback::EnterSingleFrame() {
  if (!m_pDevice) return;
  Stop();
  LockBuffers();
  m_state = PLAYBACK_SINGLE_FRAME;
  m_pPlayDevice->Start(0, 0);
}
