// The card side of playback: the abstract output device and the FIFO-mode
// implementation the engine uses.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "Loomset3.h"
#include "TarnPlayback.h"

// Results of PlayFrame and PlayAudio.
enum PlaybackDeviceResult : int {
  PLAYDEV_DONE = 0,
  PLAYDEV_NO_DEVICE = 1,
  PLAYDEV_NO_CARD_BUFFER = 2,
  PLAYDEV_NO_AUDIO_ROOM = 3,
  PLAYDEV_DMA_FAILED = 4,      // the card buffer was released; nothing was queued
  PLAYDEV_PRESENT_FAILED = 5,  // the card buffer was released; nothing was queued
  PLAYDEV_STOPPING = 8,
  PLAYDEV_DONE_UNDERRUN = 9,  // queued, and the card ran dry since the previous frame
};
const char* PlaybackDeviceResultName(int result);

class CPlaybackDevice {
 public:
  virtual ~CPlaybackDevice() = default;
  virtual int Start(DWORD startFieldLow, DWORD startFieldHigh) = 0;
  virtual int Stop() = 0;
  virtual int PlayFrame(av_play_buffer* frame) = 0;
  virtual int PlayAudio(av_play_buffer* frame) = 0;
  virtual bool Configure(int outputChannel, int videoMode, int updateFormat, int memoryFormat, int value) = 0;
  virtual void WaitSync(OVERLAPPED* overlapped) = 0;
  virtual DWORD WaitOutputSync() = 0;
};

// Bytes of a 2K full-aperture frame, and what is left out of it when sent.
constexpr DWORD FULL_APERTURE_FRAME_BYTES = 12746752;
constexpr DWORD FULL_APERTURE_SKIP_BYTES = 1949696;

class CFifoModePlaybackDevice : public CPlaybackDevice {
 public:
  CFifoModePlaybackDevice();
  ~CFifoModePlaybackDevice() override;
  CFifoModePlaybackDevice(const CFifoModePlaybackDevice&) = delete;
  CFifoModePlaybackDevice& operator=(const CFifoModePlaybackDevice&) = delete;

  bool Attach(int card);
  void Detach();
  CLoomset4* Device() const { return m_pDevice; }

  int Start(DWORD startFieldLow, DWORD startFieldHigh) override;
  int Stop() override;
  int PlayFrame(av_play_buffer* frame) override;
  int PlayAudio(av_play_buffer* frame) override;
  bool Configure(int outputChannel, int videoMode, int updateFormat, int memoryFormat, int value) override;
  void WaitSync(OVERLAPPED* overlapped) override;
  DWORD WaitOutputSync() override;

 private:
  bool SetProperty(unsigned id, DWORD value);
  // Resets the card's audio output once before the first audio of a run.
  void OpenAudioOutput();

  CLoomset4* m_pDevice;
  bool m_attached = false;
  int m_cardType = 0;
  std::atomic<bool> m_stopping{false};
  OVERLAPPED m_overlapped{};
  VideoSyncWaitInfo m_waitSyncInfo{};
  DWORD m_lastUnderrun = 0;
  // The audio output was reset and nothing since has thrown its ring away:
  // samples written from here on play with their frames.
  std::mutex m_audioLock;
  bool m_audioOpen = false;
};
