/*
 * An auto-reset event, set at first, serves as the lock; locking twice on one thread blocks.
 */
#include "EventLock.h"

EventLock::EventLock() : m_event(CreateEventW(nullptr, FALSE, TRUE, nullptr)) {}

EventLock::~EventLock() {
  if (m_event != nullptr) CloseHandle(m_event);
}

void EventLock::lock() { WaitForSingleObject(m_event, INFINITE); }

void EventLock::unlock() { SetEvent(m_event); }
