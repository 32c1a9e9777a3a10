// What the MPEG-2 adapter hands the codec layer and how it guards its calls.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace tfmc {

// The allocator look-up every codec create call takes: the C run time's
// allocation and release functions.
inline void* codecAllocator(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&std::malloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&std::free);
  return nullptr;
}

// Holds an auto-reset event (created signalled) for one scope.
class EventLock {
 public:
  explicit EventLock(HANDLE event) : m_event(event) { WaitForSingleObject(m_event, INFINITE); }
  ~EventLock() { SetEvent(m_event); }
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

 private:
  HANDLE m_event;
};

// Output streams: the file's buffer and the multiplexer's input streams.
constexpr uint32_t kFileStreamBuffer = 64 * 1024;
constexpr uint32_t kVideoMemoryStream = 2 * 1024 * 1024;
constexpr uint32_t kAudioMemoryStream = 1024 * 1024;

}  // namespace tfmc
