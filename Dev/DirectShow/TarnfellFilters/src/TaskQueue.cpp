#include "TaskQueue.h"

#include <mutex>

EventLock::EventLock() : m_event(CreateEventW(nullptr, FALSE, TRUE, nullptr)) {}

EventLock::~EventLock() {
  if (m_event) CloseHandle(m_event);
}

void EventLock::lock() { WaitForSingleObject(m_event, INFINITE); }

void EventLock::unlock() { SetEvent(m_event); }

TaskQueue::TaskQueue() : m_abortEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

TaskQueue::~TaskQueue() {
  closeHandles();
  if (m_abortEvent) CloseHandle(m_abortEvent);
}

void TaskQueue::init(int capacity) {
  if (capacity < 0) capacity = 0;
  m_capacity = DWORD(capacity);
  closeHandles();
  // A semaphore needs a maximum of at least one; a queue of no places still
  // refuses every push, as its free count starts at 0.
  LONG maximum = capacity > 0 ? capacity : 1;
  m_items = CreateSemaphoreW(nullptr, 0, maximum, nullptr);
  m_freePlaces = CreateSemaphoreW(nullptr, capacity, maximum, nullptr);
  m_abort = false;
}

void TaskQueue::closeHandles() {
  if (m_items) CloseHandle(m_items);
  if (m_freePlaces) CloseHandle(m_freePlaces);
  m_items = nullptr;
  m_freePlaces = nullptr;
}

bool TaskQueue::push(Task* task, int* count, DWORD timeout) {
  if (!m_freePlaces || WaitForSingleObject(m_freePlaces, timeout) != WAIT_OBJECT_0) return false;
  {
    std::lock_guard<EventLock> hold(m_lock);
    if (task) ++m_nonNullCount;
    if (count) *count = m_nonNullCount;
    m_tasks.push_back(task);
    m_size.store(int(m_tasks.size()), std::memory_order_relaxed);
  }
  ReleaseSemaphore(m_items, 1, nullptr);
  return true;
}

TaskQueue::Task* TaskQueue::pop(DWORD timeout, int* count) {
  if (!m_items) return nullptr;
  // The item count comes first, so an available item wins over the abort.
  HANDLE waits[2] = {m_items, m_abortEvent};
  DWORD got = WaitForMultipleObjects(2, waits, FALSE, m_abort ? 0 : timeout);
  if (got != WAIT_OBJECT_0) return nullptr;
  Task* task;
  {
    std::lock_guard<EventLock> hold(m_lock);
    // A clear() running beside this pop may have emptied the list after the
    // count was taken; it restores the counts itself.
    if (m_tasks.empty()) return nullptr;
    task = m_tasks.front();
    m_tasks.pop_front();
    m_size.store(int(m_tasks.size()), std::memory_order_relaxed);
    if (task) --m_nonNullCount;
    if (count) *count = m_nonNullCount;
  }
  ReleaseSemaphore(m_freePlaces, 1, nullptr);
  return task;
}

TaskQueue::Task* TaskQueue::front() {
  std::lock_guard<EventLock> hold(m_lock);
  return m_tasks.empty() ? nullptr : m_tasks.front();
}

void TaskQueue::clear() {
  {
    std::lock_guard<EventLock> hold(m_lock);
    m_tasks.clear();
    m_size.store(0, std::memory_order_relaxed);
    m_nonNullCount = 0;
  }
  for (DWORD i = 0; i < m_capacity; ++i) {
    if (m_items) WaitForSingleObject(m_items, 0);
    // Beyond the maximum this fails and changes nothing.
    if (m_freePlaces) ReleaseSemaphore(m_freePlaces, 1, nullptr);
  }
  m_abort = false;
}

void TaskQueue::setAbort(bool on) {
  m_abort = on;
  if (on)
    SetEvent(m_abortEvent);
  else
    ResetEvent(m_abortEvent);
}
