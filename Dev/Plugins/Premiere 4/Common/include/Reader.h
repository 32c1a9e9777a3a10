// The reader: the worker that produces the player's frames in timeline
// order. For each frame time it reads the frame straight from its media file
// or asks the host to render it, fills a pooled video resource with it and
// queues it for the output engine.
#pragma once

#include <ActiveWorker.h>
#include <TaskQueue.h>
#include <premiere/playmod.h>

#include <atomic>
#include <cstdint>

#include "MediaFileMap.h"
#include "ResourceManager.h"
#include "SegmentList.h"
#include "TimelinePace.h"

class Reader : public KeepsTimelinePace<ActiveWorker> {
 public:
  struct Setup {
    TaskQueue* ready;
    ResourceManager::ResourceSet* videoSet;
    const PrStandardParms* stdParms;
    int32_t playerId;
    int quality;  // 0 Low, 1 Medium, 2 High
    PrFrameRate rate;
    int32_t width;
    int32_t height;
    int32_t hint0;
    int32_t hint1;
  };

  Reader();
  ~Reader() override;

  // Stores the set-up and takes the render and picture suites; false when
  // the host gives no frame duration.
  bool init(const Setup& setup);
  void bind(SegmentList* segments, FileMap* files);

  void setPos(int64_t time);
  void preroll(const PrPlayPrerollRecord& record);
  void setSpeed(float speed);
  int64_t position();
  int64_t ticksPerFrame() const { return m_ticksPerFrame; }

  // Returns the queued frames, then starts the worker.
  void start() override;
  // Stops the worker (waiting), returns the queued frames, back to normal speed.
  void stop(bool waitIdle) override;
  // Asks the worker to end without waiting for it (the end of the range).
  void requestEnd() { m_ended = true; }
  bool running() const { return hasThread(); }

  // One frame at the current position, queued for the output.
  void readNow();
  // A host picture in a free resource, queued; false when none was free.
  bool putFrame(PrPixelsHandle pixels);
  // The frame at the current position into `into` (or a free resource);
  // null when no resource was free or the read failed.
  VideoRes* readFrame(VideoRes* into);
  // Gives back the host picture a resource holds.
  void dropHostPicture(VideoRes* res) { disposeHostPicture(res); }

  void workCycle() override;

 private:
  bool hostRenderAt(int64_t time);
  bool renderInto(VideoRes* res, bool prefetch);
  bool fileInto(VideoRes* res);
  bool readFileFrame(FileMap::FileInfo* file, int64_t frame, VideoRes* res);
  bool readOne(bool prefetch);
  void advance();
  void describeHostPicture(VideoRes* res, PrPixelsHandle pixels);
  void disposeHostPicture(VideoRes* res);
  void returnQueued();
  void setPosLocked(int64_t time);
  void releaseSuites();

  const PrPlaymodRenderSuite* m_render = nullptr;
  const PrPPixSuite* m_ppix = nullptr;
  PrBasicSuite* m_basic = nullptr;
  EventLock m_lock;
  TaskQueue* m_ready = nullptr;
  ResourceManager::ResourceSet* m_videoSet = nullptr;
  int m_quality = 1;
  PrPlayPrerollRecord m_preroll{};
  int64_t m_ticksPerFrame = 0;
  bool m_hostRender = true;
  PrRect m_rect{};
  int32_t m_playerId = 0;
  int64_t m_time = -1;
  int64_t m_prefetchTime = -1;
  bool m_run = false;
  bool m_prefetchPending = false;
  int32_t m_hint0 = 0, m_hint1 = 0;
  uint32_t m_formats[2];
  int32_t m_width = 0, m_height = 0;
  SegmentList* m_segments = nullptr;
  FileMap* m_files = nullptr;
  float m_speed = 1.0f;
  bool m_nonNormalSpeed = false;
  std::atomic<bool> m_ended{false};
};
