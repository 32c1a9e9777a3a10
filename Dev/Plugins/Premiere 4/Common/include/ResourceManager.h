// The pool of pre-allocated frame and sample resources the plug-ins' workers
// pass between them. A resource set guards its resources with one event per
// resource (signalled while free), a use count each and an abort event that
// wakes every waiter.
#pragma once

#include <TaskQueue.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class VideoRes;
class AudioRes;

class ResourceManager {
 public:
  class Res {
   public:
    virtual ~Res() = default;
    int index = -1;  // in its resource set; -1 until a set numbers it
  };

  class ResourceSet {
   public:
    ResourceSet() = default;
    ~ResourceSet() { freeAll(); }
    ResourceSet(const ResourceSet&) = delete;
    ResourceSet& operator=(const ResourceSet&) = delete;

    // Numbers the resources 0..n-1, every one free.
    void assign(const std::vector<Res*>& resources);
    // Takes a free resource with `count` uses; null on abort or after the
    // time-out (no wait while the set is aborted).
    Res* waitFree(DWORD timeoutMs, LONG count);
    // Adds uses to a resource in use; false for a free or foreign one.
    bool addUse(Res* res, LONG n);
    // Gives back uses; the resource is free again when its count reaches
    // exactly 0. Resources of no set or another set are ignored. Answers false.
    bool release(Res* res, LONG n);
    // Frees every resource in use and clears the abort.
    void resetAll();
    void setAbort(bool on);
    void freeAll();

    size_t size() const { return m_resources.size(); }
    LONG useCount(const Res* res) const;

   private:
    bool belongs(const Res* res) const;

    std::vector<Res*> m_resources;  // not owned
    std::vector<HANDLE> m_events;   // one per resource, then the abort event
    std::vector<std::unique_ptr<EventLock>> m_locks;
    std::vector<LONG> m_counts;
    std::atomic<bool> m_abort{false};
  };

  // The pool itself: the queues frames travel through and the resources.
  ResourceManager() = default;
  ~ResourceManager() { freeBuffers(); }
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Frees what there is, then makes up to `count` video resources of
  // `frameBytes` each (and as many audio resources of 12000 sample frames of
  // `audioFrameBytes`, when that is not 0); a buffer that cannot be had ends
  // the building. Numbers both sets and sizes the queues (ready: video and
  // audio made; shown: video made). False when it ended early.
  bool initBuffers(size_t frameBytes, int count, size_t audioFrameBytes = 0);
  void freeBuffers();

  TaskQueue& readyQueue() { return m_ready; }
  TaskQueue& shownQueue() { return m_shown; }
  ResourceSet& videoSet() { return m_videoSet; }
  ResourceSet& audioSet() { return m_audioSet; }
  size_t videoCount() const { return m_video.size(); }
  VideoRes* video(size_t i) const { return m_video[i].get(); }

 private:
  TaskQueue m_ready;
  TaskQueue m_shown;
  std::vector<std::unique_ptr<VideoRes>> m_video;
  ResourceSet m_videoSet;
  std::vector<std::unique_ptr<AudioRes>> m_audio;
  ResourceSet m_audioSet;
};

// One frame on its way from the reader to the card and the preview. The
// frame lies in the host's picture (host-rendered) or in the own buffer.
class VideoRes : public ResourceManager::Res, public TaskQueue::Task {
 public:
  static constexpr int kTag = 1;
  VideoRes() : TaskQueue::Task(kTag) {}
  ~VideoRes() override;
  VideoRes(const VideoRes&) = delete;
  VideoRes& operator=(const VideoRes&) = delete;

  // Commits the own buffer; false when the memory cannot be had.
  bool allocate(size_t bytes);
  // The first pixel: the host's data or the own buffer, plus the data offset.
  const uint8_t* pixels() const;
  bool hostRendered() const { return fromHost; }
  // Bytes the frame's own data holds from its first pixel.
  size_t availableBytes() const;

  void* hostData = nullptr;    // the host picture's pixels (null: own buffer)
  void* hostPixels = nullptr;  // the host picture's handle
  size_t hostBytes = 0;        // bytes of the host picture from hostData
  size_t dataBytes = 0;        // bytes of the frame's data from the data's start
  bool fromHost = false;       // a host picture (rendered or handed in), not a file frame
  uint8_t* buffer = nullptr;   // own frame buffer
  bool ownsBuffer = true;      // false: a buffer lent by its owner
  size_t bufferBytes = 0;
  int64_t frameNumber = 0;  // time / ticks per frame
  int64_t presented = 0;    // stamped by the output engine
  int width = 0;
  int lines = 0;
  int reduction = 1;  // the preview divides the size by it
  int memoryFormat = 10;
  bool format6 = false;  // the memory format is 6 (32-bit)
  int resourceNumber = -1;
  int rowBytes = 0;
  uint32_t underruns = 0;   // the card's count when the frame went into a card buffer
  uint32_t dataOffset = 0;  // bytes from the data to the first pixel
};

// Samples travelling with the frames.
class AudioRes : public ResourceManager::Res, public TaskQueue::Task {
 public:
  static constexpr int kTag = 0;
  static constexpr uint32_t kSampleFrames = 12000;
  AudioRes() : TaskQueue::Task(kTag) {}
  ~AudioRes() override;
  AudioRes(const AudioRes&) = delete;
  AudioRes& operator=(const AudioRes&) = delete;
  bool allocate(size_t bytes);

  uint8_t* samples = nullptr;
  size_t bytes = 0;
  uint32_t capacity = kSampleFrames;
  int resourceNumber = -1;
};
