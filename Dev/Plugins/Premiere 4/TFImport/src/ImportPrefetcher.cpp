/*
 * Delivers converted frames to the host and has a worker read the frame after the one delivered. A
 * request is answered from the cache, or read on the calling thread on a miss, and then the next
 * number is queued for workCycle. Frames circle between a free queue, the schedule and the map of
 * filled frames. Where locks nest, m_mainLock comes first, then m_workerLock, with the cache,
 * reading and source locks inside. A source must be set before frames can be had, and reset
 * belongs before a change of file.
 */
#include "ImportPrefetcher.h"

#include <DebugLog.h>
#include <FrameFormats.h>
#include <MediaFileMap.h>

#include <algorithm>
#include <cstring>
#include <vector>

// ---- GlobalCache ----

void GlobalCache::FrameInfo::copyFrom(const FrameInfo& other) {
  owner = other.owner;
  frameNumber = other.frameNumber;
}

void GlobalCache::FrameInfo::copyData(const FrameInfo&) {}

GlobalCache::FrameInfo* GlobalCache::FrameInfo::clone() const {
  auto* copy = new FrameInfo();
  copy->copyFrom(*this);
  return copy;
}

GlobalCache::GlobalCache() { m_free.init(m_frameCount); }

GlobalCache::~GlobalCache() {
  // Whatever is still here belongs to nobody any more.
  for (FrameInfo* frame : m_used) delete frame;
  m_used.clear();
  m_map.clear();
  while (TaskQueue::Task* task = m_free.pop(0)) delete task;
}

// Tops the cache up to m_frameCount: with 5 wanted and 3 made it builds 2. It calls createFrame,
// which is pure virtual in GlobalCache, so it cannot run from that constructor. A frame whose
// memory cannot be had is skipped, and the cache works with fewer.
void GlobalCache::preallocate() {
  m_lock.lock();
  const int missing = m_frameCount - m_made;
  m_lock.unlock();
  if (missing <= 0) return;
  for (int i = 0; i < missing; ++i) {
    FrameInfo* frame = createFrame();
    if (frame == nullptr) continue;
    if (!m_free.push(frame, 0)) {
      delete frame;
      continue;
    }
    m_lock.lock();
    ++m_made;
    m_lock.unlock();
  }
}

GlobalCache::FrameInfo* GlobalCache::find(const Key& key) {
  m_lock.lock();
  auto it = m_map.find(key);
  FrameInfo* frame = it == m_map.end() ? nullptr : it->second;
  // Taken while m_lock is still held, so that acquire cannot give the frame to new data between
  // the lookup and the lock. The caller has to unlock it.
  if (frame) frame->frameLock.lock();
  m_lock.unlock();
  return frame;
}

bool GlobalCache::contains(const Key& key) {
  m_lock.lock();
  const bool found = m_map.count(key) != 0;
  m_lock.unlock();
  return found;
}

GlobalCache::FrameInfo* GlobalCache::acquire(FrameInfo::Owner* owner) {
  auto* frame = static_cast<FrameInfo*>(m_free.pop(0));
  if (frame == nullptr) {
    m_lock.lock();
    if (!m_used.empty()) {
      frame = m_used.front();
      m_used.pop_front();
      m_map.erase(Key{frame->owner, frame->frameNumber});
    }
    m_lock.unlock();
  }
  if (frame == nullptr) return nullptr;
  // Waits until a reader of the evicted frame is done. The lock may be released on another thread:
  // scheduleAhead takes it on the host's thread and workCycle releases it on the worker.
  frame->frameLock.lock();
  frame->owner = owner;
  return frame;
}

void GlobalCache::insert(FrameInfo* frame) {
  m_lock.lock();
  const Key key{frame->owner, frame->frameNumber};
  auto it = m_map.find(key);
  if (it != m_map.end() && it->second != frame) {
    FrameInfo* old = it->second;
    old->frameLock.lock();
    m_map.erase(it);
    releaseLocked(old);
  }
  m_map[key] = frame;
  m_used.push_back(frame);
  m_lock.unlock();
}

// Needs m_lock and the frame's own lock held. Owner and lock are given up before the push, because
// from then on acquire may hand the frame to another thread, whose owner would be overwritten.
void GlobalCache::releaseLocked(FrameInfo* frame) {
  m_used.remove(frame);
  frame->owner = nullptr;
  frame->frameLock.unlock();
  if (!m_free.push(frame, 0)) {
    // Never more frames than places; a frame that finds none is dropped.
    delete frame;
    --m_made;
  }
}

void GlobalCache::release(FrameInfo* frame) {
  if (frame == nullptr) return;
  m_lock.lock();
  auto it = m_map.find(Key{frame->owner, frame->frameNumber});
  // A scheduled frame is not in the map yet, and another frame may stand under its key, so the
  // entry goes only if it points at this frame.
  if (it != m_map.end() && it->second == frame) m_map.erase(it);
  releaseLocked(frame);
  m_lock.unlock();
}

void GlobalCache::returnOwnerLocked(FrameInfo::Owner* owner) {
  for (auto it = m_map.begin(); it != m_map.end();) {
    if (it->first.owner == owner) {
      FrameInfo* frame = it->second;
      it = m_map.erase(it);
      frame->frameLock.lock();
      releaseLocked(frame);
    } else {
      ++it;
    }
  }
}

void GlobalCache::returnOwner(FrameInfo::Owner* owner) {
  m_lock.lock();
  returnOwnerLocked(owner);
  m_lock.unlock();
}

void GlobalCache::releaseOwner(FrameInfo::Owner* owner) {
  m_lock.lock();
  returnOwnerLocked(owner);
  // Counting down with each deletion lets the next preallocate build the frames anew.
  while (TaskQueue::Task* task = m_free.pop(0)) {
    delete task;
    --m_made;
  }
  m_lock.unlock();
}

// ---- ImportCache ----

ImportCache::ImportFrameInfo::~ImportFrameInfo() {
  if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
}

void ImportCache::ImportFrameInfo::copyFrom(const FrameInfo& other) {
  FrameInfo::copyFrom(other);
  if (auto* o = dynamic_cast<const ImportFrameInfo*>(&other)) dataSize = o->dataSize;
}

void ImportCache::ImportFrameInfo::copyData(const FrameInfo& other) {
  auto* o = dynamic_cast<const ImportFrameInfo*>(&other);
  if (o == nullptr || buffer == nullptr || o->buffer == nullptr) return;
  // A source that does not fit gives 0 bytes, not a shortened copy. With an offset of 4096 up to
  // 12,746,752 bytes pass.
  const uint32_t size = o->dataSize <= kImportFrameBytes - o->dataOffset ? o->dataSize : 0;
  memmove(buffer, o->buffer + o->dataOffset, size);
  dataOffset = 0;
  dataSize = size;
}

GlobalCache::FrameInfo* ImportCache::ImportFrameInfo::clone() const {
  auto* copy = new ImportFrameInfo(nullptr);
  copy->copyFrom(*this);
  return copy;
}

GlobalCache::FrameInfo* ImportCache::createFrame() {
  void* block = VirtualAlloc(nullptr, kImportFrameBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (block == nullptr) return nullptr;
  return new ImportFrameInfo(block);
}

// ---- ImportPrefetcher ----

ImportPrefetcher::ImportPrefetcher() : m_scheduledEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  m_readBuffer = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kImportFrameBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  m_cache = new ImportCache();
  m_cache->preallocate();
  m_schedule.init(m_cache->frameCount());
}

ImportPrefetcher::~ImportPrefetcher() {
  reset();
  m_readLock.lock();
  if (m_readBuffer) VirtualFree(m_readBuffer, 0, MEM_RELEASE);
  m_readBuffer = nullptr;
  m_readLock.unlock();
  m_cache->releaseOwner(this);
  delete m_cache;
  m_cache = nullptr;
  CloseHandle(m_scheduledEvent);
}

// Cached frames are keyed by owner and number, not by file, so without a reset in between the old
// source's frames would be delivered as the new one's.
void ImportPrefetcher::setSource(CTarnFormatAdapter* adapter, const TFFA_FileInfo* fileInfo, int matrixRange) {
  m_mainLock.lock();
  m_readLock.lock();
  m_adapter = adapter;
  m_fileInfo = fileInfo;
  m_matrixRange = matrixRange;
  m_readLock.unlock();
  // A reset gave the cache's frames back; a new source gets them again.
  m_cache->preallocate();
  m_mainLock.unlock();
}

bool ImportPrefetcher::readInto(int32_t frameNumber, uint8_t* target, uint32_t* size) {
  *size = 0;
  bool ok = false;
  m_readLock.lock();
  const TFFA_FileInfo* info = m_fileInfo;
  // Sizes are tested before anything is read, since the read buffer and a cache frame both hold
  // 12,750,848 bytes. A 1920x1080 BGRA target takes 8,294,400 and passes; 4096x2160 would take
  // 35,389,440 and is refused. Seek and read share one hold of m_readLock because the importer
  // moves the same adapter.
  if (m_adapter != nullptr && info != nullptr && m_readBuffer != nullptr && frameNumber >= 0 &&
      framesFitBuffer(*info, kImportFrameBytes) &&
      frameBytes(m_targetKind, info->frame_width, info->frame_height) <= kImportFrameBytes &&
      (m_adapter->Seek(frameNumber, -1) & 1) != 0) {
    TFFA_VideoFrameInfo request(m_readBuffer, 0);
    if (m_adapter->ReadVideoFrame(request) != 0 && request.dataOffset >= 0 &&
        uint32_t(request.dataOffset) < kImportFrameBytes) {
      // The kind cannot change during the read: getFrame writes it under m_workerLock, which both
      // paths into readInto hold.
      const int kind = m_targetKind;
      const uint32_t bytes = frameBytes(kind, info->frame_width, info->frame_height);
      const uint32_t sourceBytes = frameBytes(info->memory_format, info->frame_width, info->frame_height);
      // The picture may begin beyond the buffer's start, and its end must still lie inside. The
      // sum is made in 64 bits so that it cannot wrap past the test.
      if (bytes != 0 && uint64_t(request.dataOffset) + sourceBytes <= kImportFrameBytes) {
        StripDesc strip{m_readBuffer + request.dataOffset,
                        target,
                        info->memory_format,
                        kind,
                        info->frame_width,
                        info->frame_height,
                        info->memory_format == 6,
                        m_matrixRange != 0};
        ok = unpackStrip(strip);
        if (ok) *size = bytes;
      }
    }
  }
  m_readLock.unlock();
  return ok;
}

bool ImportPrefetcher::readFrame(ImportCache::ImportFrameInfo* frame) {
  frame->dataOffset = 0;
  frame->dataSize = 0;
  if (frame->buffer == nullptr) return false;
  uint32_t size = 0;
  if (!readInto(frame->frameNumber, frame->buffer, &size)) return false;
  frame->dataSize = size;
  return true;
}

void ImportPrefetcher::startWorker() {
  if (!hasThread()) start();
}

bool ImportPrefetcher::getFrame(int32_t frameNumber, int kind, void* destination) {
  if (destination == nullptr) return false;
  m_mainLock.lock();
  if (m_fileInfo == nullptr) {
    m_mainLock.unlock();
    return false;
  }
  if (kind != m_targetKind) {
    // Frames converted for the other kind are of no use any more.
    m_workerLock.lock();
    // With m_workerLock held the worker is between frames, so one it was reading in the old kind
    // is already in the cache and goes with the rest.
    returnScheduled();
    m_cache->returnOwner(this);
    m_targetKind = kind;
    m_workerLock.unlock();
  }
  const GlobalCache::Key key{this, frameNumber};
  auto* found = static_cast<ImportCache::ImportFrameInfo*>(m_cache->find(key));
  if (found == nullptr) {
    m_workerLock.lock();
    // Looked up again because the worker may have finished this very frame while this thread
    // waited for m_workerLock.
    found = static_cast<ImportCache::ImportFrameInfo*>(m_cache->find(key));
    if (found != nullptr) {
      m_workerLock.unlock();
      startWorker();
    } else {
      // A scheduled entry of this frame is dropped: it is read here and now.
      const int scheduled = m_schedule.size();
      // Empties the schedule and puts the others back in order: from 7, 8 with 8 wanted, 7 stays
      // and the frame of 8 becomes free for acquire below. The worker cannot pop meanwhile, as it
      // needs m_workerLock.
      std::vector<GlobalCache::FrameInfo*> keep;
      for (int i = 0; i < scheduled; ++i) {
        auto* frame = static_cast<GlobalCache::FrameInfo*>(m_schedule.pop(0));
        if (frame == nullptr) break;
        if (frame->frameNumber == frameNumber) {
          forgetScheduled(frameNumber);
          m_cache->release(frame);
        } else
          keep.push_back(frame);
      }
      for (GlobalCache::FrameInfo* frame : keep) m_schedule.push(frame, 0);

      bool ok = false;
      auto* frame = static_cast<ImportCache::ImportFrameInfo*>(m_cache->acquire(this));
      if (frame != nullptr) {
        frame->frameNumber = frameNumber;
        if (!readFrame(frame)) {
          m_cache->release(frame);
          m_workerLock.unlock();
          m_mainLock.unlock();
          return false;
        }
        m_cache->insert(frame);
        // Delivered from the cache frame just filled (its lock still held).
        memcpy(destination, frame->buffer + frame->dataOffset, frame->dataSize);
        // Must come before scheduleAhead, whose acquire may evict this frame and would then wait
        // for a lock this same thread holds.
        frame->frameLock.unlock();
        ok = true;
      } else {
        uint32_t size = 0;
        ok = readInto(frameNumber, static_cast<uint8_t*>(destination), &size);
      }
      if (ok) scheduleAhead(frameNumber);
      m_workerLock.unlock();
      startWorker();
      m_mainLock.unlock();
      return ok;
    }
  }
  memcpy(destination, found->buffer + found->dataOffset, found->dataSize);
  found->frameLock.unlock();
  scheduleAhead(frameNumber);
  startWorker();
  m_mainLock.unlock();
  return true;
}

// Queues one frame, 8 after 7; INT32_MAX has no successor. The number is not compared with the
// file's length: when the read fails, workCycle gives the frame back.
void ImportPrefetcher::scheduleAhead(int32_t delivered) {
  if (delivered == INT32_MAX) return;
  const int32_t next = delivered + 1;
  // The schedule is only changed on this thread (under the main lock); the
  // worker only takes from it.
  m_readingLock.lock();
  const bool held = m_reading == next || std::find(m_scheduled.begin(), m_scheduled.end(), next) != m_scheduled.end();
  m_readingLock.unlock();
  // The cache is asked last because the worker inserts a frame before it clears m_reading; in the
  // other order a frame finished between the two checks would be scheduled twice.
  if (held || m_cache->contains(GlobalCache::Key{this, next})) return;
  GlobalCache::FrameInfo* frame = m_cache->acquire(this);
  if (frame == nullptr) {
    logPrint("%p Prefetcher::NO BUFFER!!!\n", static_cast<void*>(this));
    return;
  }
  frame->frameNumber = next;
  m_readingLock.lock();
  // Recorded before the push, since the worker may take the frame at once. A number added
  // afterwards would stay behind and keep that frame from being scheduled again.
  m_scheduled.push_back(next);
  m_readingLock.unlock();
  if (!m_schedule.push(frame, INFINITE)) {
    forgetScheduled(next);
    m_cache->release(frame);
    logPrint("Prefetcher::scheduleFrame failed!!!\n");
    return;
  }
  SetEvent(m_scheduledEvent);
}

void ImportPrefetcher::workCycle() {
  m_workerLock.lock();
  auto* frame = static_cast<ImportCache::ImportFrameInfo*>(m_schedule.pop(0));
  if (frame == nullptr) {
    // Nothing scheduled: wait for the next frame without holding the worker
    // lock, so that a host request that misses the cache never waits on it.
    m_workerLock.unlock();
    WaitForSingleObject(m_scheduledEvent, 10);
    return;
  }
  m_readingLock.lock();
  // Set in the same hold that erases the number, so scheduleAhead sees the frame either as
  // scheduled or as being read.
  m_reading = frame->frameNumber;
  eraseScheduled(frame->frameNumber);
  m_readingLock.unlock();
  const DWORD started = elapsedMilliseconds();
  if (readFrame(frame)) {
    m_cache->insert(frame);
    frame->frameLock.unlock();
  } else {
    m_cache->release(frame);
  }
  m_readingLock.lock();
  const int32_t number = m_reading;
  m_reading = -1;
  m_readingLock.unlock();
  logPrint("%p %u Prefetcher::finished: %u (reading %u)\n", static_cast<void*>(this), started, unsigned(number),
           elapsedMilliseconds() - started);
  m_workerLock.unlock();
  waitForStop(1);
}

// The caller holds m_workerLock or has stopped the worker. Each frame still has the lock acquire
// took, as release requires.
void ImportPrefetcher::returnScheduled() {
  while (auto* frame = static_cast<GlobalCache::FrameInfo*>(m_schedule.pop(0))) m_cache->release(frame);
  m_readingLock.lock();
  m_scheduled.clear();
  m_readingLock.unlock();
}

void ImportPrefetcher::eraseScheduled(int32_t frameNumber) {
  auto it = std::find(m_scheduled.begin(), m_scheduled.end(), frameNumber);
  if (it != m_scheduled.end()) m_scheduled.erase(it);
}

void ImportPrefetcher::forgetScheduled(int32_t frameNumber) {
  m_readingLock.lock();
  eraseScheduled(frameNumber);
  m_readingLock.unlock();
}

void ImportPrefetcher::reset() {
  m_mainLock.lock();
  // The worker takes no m_mainLock, so it can finish its cycle while this thread holds it. It has
  // to stop first because the schedule and cache are emptied below without m_workerLock.
  stop(true);
  returnScheduled();
  m_schedule.clear();
  m_cache->releaseOwner(this);
  m_readLock.lock();
  m_adapter = nullptr;
  m_fileInfo = nullptr;
  m_readLock.unlock();
  m_mainLock.unlock();
}
