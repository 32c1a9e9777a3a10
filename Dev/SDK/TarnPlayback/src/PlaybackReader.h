// The clip reader of a playback handle: reads a list of clips through file
// adapters, frame by frame, into the engine's free output records.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>

#include "TarnPlayback.h"
#include "TarnfellQueue.h"

class CTarnPlayback;

class PlaybackReader {
 public:
  explicit PlaybackReader(CTarnPlayback* engine);
  ~PlaybackReader();
  PlaybackReader(const PlaybackReader&) = delete;
  PlaybackReader& operator=(const PlaybackReader&) = delete;

  void Add(const ReaderClip* clip);
  void Clear();
  bool Start();
  void Stop();
  void Pause();
  void Resume();
  void SetStartFrame(int64_t position, int clipsToSkip);
  void ReadAFrame(int64_t position);

  // The engine's Stop asks an active reader to pause first.
  void PauseForStop();
  void FillInfo(PlaybackInfo* info);

 private:
  static DWORD WINAPI ThreadEntry(LPVOID self);
  void ReaderThread();
  void StopThread();
  void Seek();
  bool ReadFrame(av_play_buffer* frame, uint32_t audioFrameCounter);
  void Refill();
  void WaitInterrupt();
  static uint32_t ClipFrames(const ReaderClip* clip) { return clip->endFrame - clip->startFrame; }

  HANDLE m_hThread = nullptr;
  std::deque<ReaderClip*> m_pending;
  std::deque<ReaderClip*> m_done;
  CTarnPlayback* m_pEngine;
  std::atomic<bool> m_active{false};
  std::atomic<bool> m_stopRequest{false};
  std::atomic<bool> m_pauseRequest{false};
  std::atomic<uint32_t> m_clipsDone{0};
  std::atomic<int64_t> m_position{0};
  // Whether a caller placed the position (SetStartFrame, a single-frame
  // read) since the last run ended: a run that ended by itself leaves the
  // position at its last clip's end, which is no place in the next list.
  std::atomic<bool> m_positionPlaced{false};
  std::atomic<ReaderClip*> m_current{nullptr};
  CTarnStateLock m_lock;
};
