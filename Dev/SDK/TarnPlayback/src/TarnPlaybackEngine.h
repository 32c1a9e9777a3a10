// The playback handle: the output frame pool and its queues, configuration,
// the playback thread and the clip reader it carries.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Loomset3.h"
#include "PlaybackDevice.h"
#include "TarnPlayback.h"
#include "TarnfellQueue.h"

class PlaybackReader;

enum PlaybackState : int {
  PLAYBACK_RUNNING = 0,
  PLAYBACK_STOPPING = 1,
  PLAYBACK_STOPPED = 2,
  PLAYBACK_SINGLE_FRAME = 3,
};
const char* PlaybackStateName(int state);

// Overlapped records for waits on the output interrupt: the reader's, one per
// TarnPlaybackWaitAFrame type 1 to 4, and one shared by its other types.
constexpr int kReaderWait = 0;
constexpr int kOtherWait = 5;
constexpr int kWaitRecords = 6;

class CTarnPlayback {
 public:
  CTarnPlayback();
  ~CTarnPlayback();
  CTarnPlayback(const CTarnPlayback&) = delete;
  CTarnPlayback& operator=(const CTarnPlayback&) = delete;

  int Config(int card, int outputChannel, int videoMode, int memoryFormat, int updateFormat);
  void GetVideoInfo(int* videoMode, int* linePixels, int* lines);
  void GetVideoPlaybackInfo(PlaybackInfo* info);
  int Start(int startFieldCount);
  int Stop();
  int GetAVFrame(av_play_buffer* frame);
  bool GetFreeAVBuffer(av_play_buffer** frame);
  bool PutPlayAVBuffer(av_play_buffer* frame);
  bool ReturnFreeAVBuffer(av_play_buffer* frame);
  void WaitAFrame(int type);
  void LeaveSingleFrame();

  // For the clip reader.
  PlaybackReader* Reader() const { return m_pReader; }
  bool HasDevice() const { return m_pDevice != nullptr; }
  int State() const { return m_state.load(); }
  int PlayQueueSize() { return m_playQueue.GetSize(); }
  // One output interrupt on the reader's wait record (40 ms without a card).
  void WaitForReader();
  // Hands a filled record over: back to the free queue while stopping, else
  // into the play queue, played at once unless the thread runs.
  void QueueFrame(av_play_buffer* frame);
  // Stops continuous output and starts the device for frames played one at a
  // time on the caller's thread.
  void EnterSingleFrame();
  bool IsPoolRecord(const av_play_buffer* frame) const;
  // Once output has started, locks each record's video up to `bytes` (a
  // frame's end): the records stay locked as far as frames reach into them.
  void LockVideo(DWORD bytes);

 private:
  static DWORD WINAPI ThreadEntry(LPVOID self);
  void PlaybackThread();
  bool PlayNext();
  void WriteAVToCard();
  bool Playable(const av_play_buffer* frame) const;
  int Release();
  void LockBuffers();
  bool ArmSyncWait();
  // A sync wait could not start or failed at once: when the card no longer
  // answers (it left the bus) the output has stalled for good, and the
  // status says so once.
  void CheckCardGone();
  void ClearDoneFlags();

  // Device.
  CFifoModePlaybackDevice* m_pPlayDevice;
  CLoomset4* m_pDevice;
  int m_cardCount = -1;
  std::atomic<bool> m_attached{false};  // read by the reader thread too
  int m_cardType = 0;

  // Configuration.
  int m_videoMode = VID_INVALID;
  int m_memoryFormat = 10;
  int m_updateFormat = 4;
  int m_frameBytes = 0;

  // Pool.
  av_play_buffer m_records[TARNPLAYBACK_POOL_RECORDS]{};
  std::atomic<bool> m_buffersLocked{false};  // by the first start
  std::mutex m_lockGuard;                     // over growing the locked size
  std::atomic<DWORD> m_lockedVideoBytes{0};   // of each record's video
  CTarnfellQueue<av_play_buffer> m_freeQueue;
  CTarnfellQueue<av_play_buffer> m_playQueue;
  CTarnfellQueue<av_play_buffer> m_playedQueue;
  av_play_buffer* m_heldOut = nullptr;  // GetAVFrame's caller's, in no queue

  // Output state.
  std::atomic<int> m_state{PLAYBACK_STOPPED};
  HANDLE m_hThread = nullptr;
  CTarnStateLock m_stateLock;
  CTarnStateLock m_playLock;
  HANDLE m_hStopEvent;
  HANDLE m_hFramePlayedEvent;
  OVERLAPPED m_syncOverlapped{};
  VideoSyncWaitInfo m_syncInfo{};
  bool m_syncArmed = false;
  DWORD m_syncIssuedAt = 0;  // tick count when the last sync wait was issued
  DWORD m_syncRetryAt = 0;   // tick count for the next, while none is armed
  av_play_buffer* m_playing = nullptr;
  bool m_videoDone = false;
  bool m_audioDone = false;
  std::atomic<bool> m_busy{false};
  std::atomic<uint32_t> m_framesPlayed{0};
  std::atomic<uint32_t> m_status{TARNPLAYBACK_STATUS_NONE};
  bool m_noFrames = false;
  int m_noFramesCount = 0;
  std::atomic<uint64_t> m_startFieldCount{0};
  // Whether the card's output has reached the start field (always, without
  // one): until then the card takes no frames and a full queue is the preroll.
  std::atomic<bool> m_outputStarted{true};
  bool m_cardGone = false;  // the playback thread's own
  std::atomic<int> m_starvedCount{0};
  std::atomic<bool> m_starved{false};
  OVERLAPPED m_waitRecords[kWaitRecords]{};

  PlaybackReader* m_pReader;
};
