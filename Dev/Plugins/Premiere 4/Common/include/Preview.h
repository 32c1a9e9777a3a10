// The host's monitor window mirrors what the card plays: a worker that waits
// for the card's video syncs, unpacks each frame into a 32-bit bitmap and
// draws it into the host's window with a view rectangle and two safe-area
// frames. PreviewPlayback is the playback module's preview: it follows the
// output engine frame by frame, draws through the host's scopes when asked,
// and paints the real-time indicator.
#pragma once

#include <ActiveWorker.h>
#include <Loomset3.h>
#include <TaskQueue.h>
#include <premiere/suites.h>
#include <vfw.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ResourceManager.h"
#include "TimelinePace.h"

class Preview : public ActiveWorker {
 public:
  Preview();
  ~Preview() override;

  // The queue of frames to draw, the set they return to, and the card whose
  // syncs pace the drawing (opened here).
  void setOutput(TaskQueue* queue, ResourceManager::ResourceSet* set, int card);
  // Opens the card for sync waits: the attach result, or the card number when
  // no attach was tried.
  int openCard(int card);
  void open(int card) override { openCard(card); }
  void close() override;
  // The next frame sync of the card's input side; without an attached card a
  // 30 ms sleep. The field count, 0 when the wait failed.
  int waitForSync() override;

  // The host's thread sets where and how the picture is shown while the
  // worker converts and draws: each reads a copy (shown()).
  void setDisplay(const PrDisplayRecord& record);
  void setView(const PrFloatRect& view);
  void setSafeAreas(const int32_t words[6]);
  // Asks the worker to stop without waiting for it.
  void requestStop() { m_stopAsked = true; }

  // Unpacks a frame into the bitmap, at the size the display shows it.
  virtual void convertFrame(const VideoRes* res);
  virtual void draw();
  // Draws one frame at once (no playback running).
  void previewDirect(const VideoRes* res);

  bool enabled() const { return m_enabled; }
  // The bitmap: 32-bit pixels, rows bottom-up.
  const VideoRes& bitmap() const { return m_bitmap; }
  bool cardAttached() const { return m_attached; }

 protected:
  // Where the picture is shown: the display record, the view rectangle and
  // the safe-area words.
  struct Shown {
    PrDisplayRecord display{};
    PrFloatRect view{0.0f, 0.0f, 1.0f, 1.0f};
    int32_t safeAreas[6] = {};
  };
  Shown shown() const;
  void drawBitmap(HDC dc, const Shown& shown);
  // Source pixels per shown pixel for a picture of width x lines: the
  // largest whole number that leaves the view at least the display's size;
  // 1 without a display.
  int shownStep(int width, int lines, const Shown& shown) const;
  bool stopAsked() const { return m_stopAsked.load(); }
  void clearStopAsked() { m_stopAsked = false; }

  TaskQueue* m_queue = nullptr;
  ResourceManager::ResourceSet* m_set = nullptr;
  CLoomset4* m_device = nullptr;
  bool m_attached = false;
  VideoRes m_bitmap;
  // Held only to copy m_shown in or out: never while converting or drawing.
  mutable std::mutex m_shownLock;
  Shown m_shown;
  HBRUSH m_white;
  HBRUSH m_black;
  HDRAWDIB m_drawDib;
  bool m_colourMatrix = false;
  bool m_enabled = false;
  VideoSyncWaitInfo m_sync{};
  OVERLAPPED m_overlapped{};
  bool m_syncPending = false;  // a sync request the card has not completed
  std::atomic<bool> m_stopAsked{false};
};

// The real-time indicator's state over one playback run.
class RealTimeIndicator {
 public:
  void restart() { m_frames = 0; }
  // Paints the two squares for a frame whose card underrun count is
  // `underruns` into a bottom-up 32-bit bitmap.
  void paint(uint32_t* pixels, int width, int lines, uint32_t underruns);
  bool latched() const { return m_latched; }

 private:
  uint32_t m_previous = 0;
  bool m_latched = false;
  uint32_t m_frames = 0;
};

class PreviewPlayback : public KeepsTimelinePace<Preview> {
 public:
  PreviewPlayback() = default;
  ~PreviewPlayback() override;

  // The host's standard record, the player id and the prefs (null: keep).
  void setup(const PrStandardParms* stdParms, int32_t playerId, const void* prefs);
  void setPrefs(const void* prefs);
  void setDisplayType(const void* record);
  void setPlaying(bool playing) { m_playing = playing; }
  void setTarget(int64_t counter) {
    m_target = counter;
    m_stopping = false;
  }
  void markStopping() { m_stopping = true; }

  void start() override;
  void stop(bool waitIdle) override;
  bool isIdle() override { return true; }
  void workCycle() override;
  void convertFrame(const VideoRes* res) override;
  void draw() override;

  const RealTimeIndicator& indicator() const { return m_indicator; }
  int32_t displayType() {
    std::lock_guard<std::mutex> hold(m_displayLock);
    return m_displayType;
  }

 private:
  void releaseSuite();
  // True when no display shows the frame: it is not unpacked, only counted
  // by the real-time indicator.
  bool takeUnshown(const VideoRes* res);

  PrBasicSuite* m_basic = nullptr;
  int32_t m_playerId = 0;
  const PrScopeRenderSuite* m_scope = nullptr;
  // The display type and the bitmap, which the host's thread (display type,
  // still frames, updates) and the worker (each frame) convert and draw.
  std::mutex m_displayLock;
  uint8_t m_displayTypeRecord[116] = {};
  int32_t m_displayType = 0;
  std::atomic<bool> m_playing{false};
  uint32_t m_prefs[7] = {0x12345678, 0, 0, 0, 1, 1, 1};
  RealTimeIndicator m_indicator;
  std::atomic<int64_t> m_target{0};
  std::atomic<bool> m_stopping{true};
};
