// The SDI output engine: a worker that moves one frame a turn from the ready
// queue into a card playback buffer, presents it, writes the frame's audio
// and hands the frame on to the preview. The engine part sets the card up
// (mode, matrix range, memory format, output channel), owns the frame pool,
// answers the position actually on air, and stops, flushes and restarts the
// card's playback FIFO.
#pragma once

#include <ActiveWorker.h>
#include <Loomset3.h>
#include <TaskQueue.h>
#include <premiere/suites.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "DeviceSelector.h"
#include "FrameBuffer.h"
#include "OutputFrames.h"
#include "Preview.h"
#include "Reader.h"
#include "ResourceManager.h"
#include "TimelinePace.h"

// The card and its frame pool.
class SDIEngine {
 public:
  SDIEngine();
  virtual ~SDIEngine();

  CLoomset4* device() const { return m_device; }
  int cardNumber() const { return m_cardNumber; }
  int cardType() const { return m_cardType; }
  int videoMode() const { return m_videoMode; }
  ResourceManager& pool() { return m_pool; }
  PreviewPlayback* preview() const { return m_preview.get(); }

 protected:
  // Opens the card when no device exists: the only card, or the process's
  // choice among several. False (logged) when it cannot be attached.
  bool openCard();
  void closeCard();

  CLoomset4* m_device = nullptr;
  std::unique_ptr<PreviewPlayback> m_preview;
  int m_cardNumber = 0;
  int m_cardType = 33;
  int m_videoMode = 32;
  int m_memoryFormat = 6;
  int m_width = 0, m_height = 0;
  ResourceManager m_pool;

 public:
  // What the card choice among several cards asks (dialog 102 in a module).
  CardChooser chooser;
};

class SDIOut : public KeepsTimelinePace<ActiveWorker>, public SDIEngine {
 public:
  static constexpr int kVideoResources = 20;
  static constexpr int kMaxChannels = 16;

  explicit SDIOut(SharedFrameBuffer* scaleBuffer = nullptr);
  ~SDIOut() override;

  // Mode, memory format and matrix range; the matrix range is remembered for
  // the card. With a card: its playback stopped, mode and matrix range set
  // (the matrix range call's result); without: 1 when the mode has no row.
  int Init(int videoMode, int memoryFormat, uint32_t matrixRange);
  // Builds the pool, opens the card, sets it up for playback. 0 on success.
  int activateSDI();
  // Frees the pool (the reader gives back the host pictures its frames hold).
  void deactivate(Reader* reader = nullptr);
  // Stops the show: the frame number that was on air when a sequence was
  // showing (-1 none shown), 0 when idle. Leaves the output idle.
  int64_t stopAndReset();
  // The player's stop: the card stopped and flushed, the position rewound by
  // the frames still queued on the card.
  void halt();
  // Show mode 1 (a sequence of `frames`, 0 for a loop) or 2 (single frames).
  void show(int mode, uint32_t frames);
  void audioStart(bool on, int32_t value);
  void audioStop();
  void setAudio(const PrPlaymodAudioSuite* suite, int32_t playerId);
  void getState(int* mode, int64_t* frame);
  void previewFrame(VideoRes* res);
  void setSpeed(float speed);
  uint32_t queuedFrames();
  void safeAreas(const int32_t words[6]);
  int audioChannels();
  void setStartFieldCount(uint32_t fieldCount) { m_startFieldCount = fieldCount; }
  // One card sync (the output engine's wait).
  void syncWait();

  void workCycle() override;

  int showMode() const { return m_showMode.load(); }
  uint32_t channelMask() const { return m_channelMask; }
  OutputBufferCounts bufferCounts() const { return {m_initialBuffers, m_maxBuffers}; }
  int outputWidth() const { return m_outWidth; }
  int outputHeight() const { return m_outHeight; }
  bool nonNormalSpeed() const { return m_nonNormalSpeed.load(); }

 private:
  int64_t resetUnlocked();
  bool setProperty(unsigned id, uint32_t value);
  void recomputeReported();
  void startShowWhenDue(bool frameThisTurn);
  void writeAudio();
  void returnShownFrames();

  SharedFrameBuffer* m_scale;
  // Both set by the host's thread (start of play, a new position) and read
  // by the worker for each frame's audio.
  std::atomic<const PrPlaymodAudioSuite*> m_audioSuite{nullptr};
  std::atomic<int32_t> m_playerId{0};
  int m_channels = 2;
  uint32_t m_channelMask = 0x3;
  int m_samples = 0;
  int32_t m_audioValue = 0;
  int64_t m_audioFrames = 0;
  std::vector<std::vector<float>> m_sampleBuffers;  // 16 channels, then 16 more
  std::vector<int16_t> m_interleave;
  std::atomic<bool> m_startPending{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_showMode{0};
  EventLock m_lock;
  int m_initialBuffers = 10;
  int m_buffersToStart = 10;
  uint32_t m_framesToShow = 0;
  int m_outWidth = 0, m_outHeight = 0;
  uint32_t m_matrixRange = 0;
  std::atomic<uint32_t> m_startFieldCount{0};
  std::atomic<bool> m_nonNormalSpeed{false};
  int m_maxBuffers = 50;
  OVERLAPPED m_syncOverlapped{};
  VideoSyncWaitInfo m_syncInfo{};
  std::atomic<int64_t> m_lastPresented{-1};
  std::atomic<int64_t> m_reported{-1};
  std::atomic<int64_t> m_presentedCount{0};
  std::atomic<int64_t> m_reportedCount{0};
};
