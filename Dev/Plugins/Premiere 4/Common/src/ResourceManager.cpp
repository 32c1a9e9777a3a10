/*
 * Owns the picture and sound buffers and hands them out by use count. Each ResourceSet pairs every
 * resource with an event that is signalled while the resource is free. waitFree takes one with a
 * number of uses, addUse adds more, and the release that brings the count to 0 makes it free
 * again. ResourceManager allocates the buffers, fills the two sets and sizes the queues to match.
 */
#include "ResourceManager.h"

#include "DebugLog.h"

void ResourceManager::ResourceSet::assign(const std::vector<Res*>& resources) {
  freeAll();
  m_resources = resources;
  for (size_t i = 0; i < m_resources.size(); ++i) {
    m_resources[i]->index = int(i);
    // Auto-reset and signalled at first: the resource starts free, and a successful wait claims it
    // for one thread alone.
    m_events.push_back(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    m_locks.push_back(std::make_unique<EventLock>());
    m_counts.push_back(0);
  }
  // The abort event comes last, so an event's position equals its resource's index.
  // WaitForMultipleObjects takes at most 64 handles, which leaves room for 63 resources.
  m_events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_abort = false;
}

ResourceManager::Res* ResourceManager::ResourceSet::waitFree(DWORD timeoutMs, LONG count) {
  if (m_events.empty()) return nullptr;
  // The lowest signalled index wins, so a free resource is still handed out during an abort.
  const DWORD result =
      WaitForMultipleObjects(DWORD(m_events.size()), m_events.data(), FALSE, m_abort ? 0 : timeoutMs);
  const DWORD index = result - WAIT_OBJECT_0;
  if (index >= m_resources.size()) return nullptr;  // the abort, a time-out or a failed wait
  m_locks[index]->lock();
  m_counts[index] = count;
  m_locks[index]->unlock();
  return m_resources[index];
}

bool ResourceManager::ResourceSet::belongs(const Res* res) const {
  // The unsigned cast turns a negative index into a huge one, which then fails the range test.
  return res != nullptr && unsigned(res->index) < m_resources.size() &&
         m_resources[size_t(res->index)] == res;
}

bool ResourceManager::ResourceSet::addUse(Res* res, LONG n) {
  if (!belongs(res)) return false;
  const size_t i = size_t(res->index);
  m_locks[i]->lock();
  // A free resource gets no extra uses; it has to be claimed through waitFree first.
  const bool inUse = m_counts[i] >= 1;
  if (inUse) m_counts[i] += n;
  m_locks[i]->unlock();
  return inUse;
}

bool ResourceManager::ResourceSet::release(Res* res, LONG n) {
  if (!belongs(res)) return false;
  const size_t i = size_t(res->index);
  m_locks[i]->lock();
  m_counts[i] -= n;
  // Taken with 2 uses, a resource becomes free at the second single release, or at once when both
  // are released together.
  if (m_counts[i] == 0) SetEvent(m_events[i]);
  m_locks[i]->unlock();
  return false;
}

void ResourceManager::ResourceSet::resetAll() {
  for (size_t i = 0; i < m_resources.size(); ++i) {
    m_locks[i]->lock();
    // Resources that are already free are skipped, as their events need no new signal.
    if (m_counts[i] != 0) {
      m_counts[i] = 0;
      SetEvent(m_events[i]);
    }
    m_locks[i]->unlock();
  }
  setAbort(false);
}

void ResourceManager::ResourceSet::setAbort(bool on) {
  // The flag makes later waits return without delay, while the event wakes those already waiting.
  m_abort = on;
  if (m_events.empty()) return;
  if (on)
    SetEvent(m_events.back());
  else
    ResetEvent(m_events.back());
}

// Closes the events but does not delete the resources, which ResourceManager owns.
void ResourceManager::ResourceSet::freeAll() {
  for (HANDLE event : m_events) CloseHandle(event);
  m_events.clear();
  m_locks.clear();
  m_counts.clear();
  m_resources.clear();
}

LONG ResourceManager::ResourceSet::useCount(const Res* res) const {
  if (!belongs(res)) return 0;
  const size_t i = size_t(res->index);
  m_locks[i]->lock();
  const LONG count = m_counts[i];
  m_locks[i]->unlock();
  return count;
}

bool ResourceManager::initBuffers(size_t frameBytes, int count, size_t audioFrameBytes) {
  freeBuffers();
  int attempts = 0;
  bool complete = true;
  for (; attempts < count; ++attempts) {
    auto video = std::make_unique<VideoRes>();
    if (!video->allocate(frameBytes)) {
      // Buffers from earlier rounds are kept and put into service, and the result tells the caller
      // that fewer than count exist. If the sound buffer fails, the picture buffer of that round
      // is dropped too.
      complete = false;
      break;
    }
    video->resourceNumber = attempts;
    std::unique_ptr<AudioRes> audio;
    if (audioFrameBytes != 0) {
      audio = std::make_unique<AudioRes>();
      if (!audio->allocate(size_t(AudioRes::kSampleFrames) * audioFrameBytes)) {
        complete = false;
        break;
      }
      audio->resourceNumber = attempts;
    }
    m_video.push_back(std::move(video));
    if (audio) m_audio.push_back(std::move(audio));
  }
  std::vector<Res*> videos, audios;
  for (auto& v : m_video) videos.push_back(v.get());
  for (auto& a : m_audio) audios.push_back(a.get());
  m_videoSet.assign(videos);
  m_audioSet.assign(audios);
  m_ready.clear();
  m_shown.clear();
  // Sized so that all picture and sound resources can be queued at once.
  m_ready.init(int(m_video.size() + m_audio.size()));
  m_shown.init(int(m_video.size()));
  if (!complete) logPrint("SDIEngine::initBuffers Error allocated=%d buffers\n", attempts);
  logPrint("SDIEngine::initBuffers allocated %d buffers\n", attempts);
  return complete;
}

void ResourceManager::freeBuffers() {
  // The queues and sets hold plain pointers, so they are emptied before the vectors delete the
  // objects.
  m_ready.clear();
  m_shown.clear();
  m_videoSet.freeAll();
  m_audioSet.freeAll();
  m_video.clear();
  m_audio.clear();
}

VideoRes::~VideoRes() {
  if (buffer != nullptr && ownsBuffer) VirtualFree(buffer, 0, MEM_RELEASE);
}

bool VideoRes::allocate(size_t bytes) {
  if (buffer != nullptr && ownsBuffer) VirtualFree(buffer, 0, MEM_RELEASE);
  ownsBuffer = true;
  buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  bufferBytes = buffer != nullptr ? bytes : 0;
  return buffer != nullptr;
}

const uint8_t* VideoRes::pixels() const {
  // A host picture takes precedence over the resource's own buffer.
  const uint8_t* base = hostData != nullptr ? static_cast<const uint8_t*>(hostData) : buffer;
  return base != nullptr ? base + dataOffset : nullptr;
}

// Avoids unsigned wrap-around: dataBytes 0 with an offset of 128 gives 0, not a huge size.
size_t VideoRes::availableBytes() const { return dataBytes > dataOffset ? dataBytes - dataOffset : 0; }

AudioRes::~AudioRes() {
  if (samples != nullptr) VirtualFree(samples, 0, MEM_RELEASE);
}

bool AudioRes::allocate(size_t size) {
  samples = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  bytes = samples != nullptr ? size : 0;
  return samples != nullptr;
}
