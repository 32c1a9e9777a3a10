// The framework's lock: one auto-reset event, created signalled. lock waits
// on it without limit, unlock sets it.
#pragma once

#include <windows.h>

class EventLock {
 public:
  EventLock();
  ~EventLock();
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

  void lock();
  void unlock();

 private:
  HANDLE m_event;
};
