// Reading ahead for the importer: a small cache of converted frames per open
// file and the worker that fills it with the frame after the one the host
// last asked for.
#pragma once

#include <ActiveWorker.h>
#include <GlobalUtils.h>
#include <TFFileAdapters.h>
#include <TaskQueue.h>

#include <cstdint>
#include <list>
#include <atomic>
#include <map>
#include <vector>

// Bytes of every cache frame and of the read buffer.
constexpr uint32_t kImportFrameBytes = 0xC29000;

// Target kinds of a delivered frame.
constexpr int kTargetV210 = 3;
constexpr int kTargetBGRA = 6;

class GlobalCache : public GlobalUtils::GlobalObject {
 public:
  class FrameInfo : public TaskQueue::Task {
   public:
    // Whoever a frame belongs to (a prefetcher); identity only.
    class Owner {
     public:
      virtual ~Owner() = default;
    };

    FrameInfo() : TaskQueue::Task(-1) {}
    ~FrameInfo() override = default;
    virtual void copyFrom(const FrameInfo& other);
    virtual void copyData(const FrameInfo& other);
    virtual FrameInfo* clone() const;

    Owner* owner = nullptr;  // null while free
    int32_t frameNumber = -1;
    EventLock frameLock;  // held by whoever fills or reads the frame's data
  };

  struct Key {
    const FrameInfo::Owner* owner;
    int32_t frameNumber;
    bool operator<(const Key& other) const {
      if (owner != other.owner) return owner < other.owner;
      return frameNumber < other.frameNumber;
    }
  };

  GlobalCache();
  ~GlobalCache() override;

  // The frame of that key with its frame lock taken, or null.
  virtual FrameInfo* find(const Key& key);
  // Whether the map holds the key (the frame is not locked).
  virtual bool contains(const Key& key);
  // A new empty frame, or null when its memory cannot be had.
  virtual FrameInfo* createFrame() = 0;

  void preallocate();
  // A frame for new data, its lock taken and its owner set: a free one, else
  // the oldest inserted one; null when there is none.
  FrameInfo* acquire(FrameInfo::Owner* owner);
  // Enters a frame holding data under its key (a frame already there under
  // the same key goes back to the free queue).
  void insert(FrameInfo* frame);
  // A frame back to the free queue, its lock released.
  void release(FrameInfo* frame);
  // Every frame of `owner` back to the free queue; then every free frame is
  // destroyed.
  void releaseOwner(FrameInfo::Owner* owner);
  // Every frame of `owner` back to the free queue (the free frames stay).
  void returnOwner(FrameInfo::Owner* owner);

  int frameCount() const { return m_frameCount; }
  // Frames that exist (free, scheduled or holding data).
  int framesMade() const { return m_made; }

 private:
  void releaseLocked(FrameInfo* frame);
  void returnOwnerLocked(FrameInfo::Owner* owner);

  int m_made = 0;

  int m_frameCount = 5;
  TaskQueue m_free;
  std::list<FrameInfo*> m_used;  // oldest first
  std::map<Key, FrameInfo*> m_map;
  EventLock m_lock;
};

class ImportCache : public GlobalCache {
 public:
  class ImportFrameInfo : public GlobalCache::FrameInfo {
   public:
    explicit ImportFrameInfo(void* buffer_) : buffer(static_cast<uint8_t*>(buffer_)) {}
    ~ImportFrameInfo() override;
    void copyFrom(const FrameInfo& other) override;
    void copyData(const FrameInfo& other) override;
    FrameInfo* clone() const override;

    uint8_t* buffer;  // kImportFrameBytes, VirtualAlloc'ed (null in a clone)
    uint32_t dataOffset = 0;
    uint32_t dataSize = 0;
  };

  FrameInfo* createFrame() override;
};

class ImportPrefetcher : public ActiveWorker, public GlobalCache::FrameInfo::Owner {
 public:
  ImportPrefetcher();
  ~ImportPrefetcher() override;

  // The file to read (both stay the importer's) and the colour matrix of the
  // v210 conversion.
  void setSource(CTarnFormatAdapter* adapter, const TFFA_FileInfo* fileInfo, int matrixRange);
  // Fills `destination` with the frame converted to `kind`; false when the
  // frame could not be read (the destination is then not filled).
  bool getFrame(int32_t frameNumber, int kind, void* destination);
  // Stops the worker, gives back every scheduled and cached frame, frees the
  // cache's free frames and forgets the adapter.
  void reset();

  // The lock every use of the source adapter runs under (the importer's own
  // seeks and audio reads take it too).
  void lockSource() { m_readLock.lock(); }
  void unlockSource() { m_readLock.unlock(); }

  bool isIdle() override { return true; }
  void workCycle() override;

  ImportCache* cache() { return m_cache; }
  int scheduledCount() const { return m_schedule.size(); }

 private:
  class Schedule : public TaskQueue {};

  bool readFrame(ImportCache::ImportFrameInfo* frame);
  bool readInto(int32_t frameNumber, uint8_t* target, uint32_t* size);
  void scheduleAhead(int32_t delivered);
  void startWorker();
  void returnScheduled();
  void eraseScheduled(int32_t frameNumber);  // under the frame-being-read lock
  void forgetScheduled(int32_t frameNumber);

  Schedule m_schedule;
  HANDLE m_scheduledEvent;  // set at each push onto the schedule
  EventLock m_workerLock;
  EventLock m_mainLock;
  EventLock m_readingLock;
  int32_t m_reading = -1;
  std::vector<int32_t> m_scheduled;  // numbers in the schedule, under the same lock
  CTarnFormatAdapter* m_adapter = nullptr;
  const TFFA_FileInfo* m_fileInfo = nullptr;
  int m_matrixRange = 0;
  uint8_t* m_readBuffer = nullptr;
  EventLock m_readLock;
  std::atomic<int> m_targetKind{kTargetBGRA};
  ImportCache* m_cache = nullptr;
};
