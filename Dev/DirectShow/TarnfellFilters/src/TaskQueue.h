// A bounded first-in-first-out queue of work items that hands buffers
// between threads. Producers wait for a free place and consumers for an item,
// each with a time-out in milliseconds (INFINITE waits without limit, 0 does
// not wait); an abort signal releases a waiting consumer. The queue never
// creates or deletes its items.
//
// Built once here and linked by the filters and the host plug-ins alike.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>

// Holds an auto-reset event (created signalled) as a lock: taking it waits
// for the event without limit, releasing it sets the event again.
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

class TaskQueue {
 public:
  // Base of every queued item.
  class Task {
   public:
    explicit Task(int tag = 0) : m_tag(tag) {}
    virtual ~Task() = default;
    int tag() const { return m_tag; }

   private:
    int m_tag;
  };

  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // (Re)creates both counts for `capacity` places and clears the abort flag.
  // Call it on an empty queue.
  void init(int capacity);
  void closeHandles();

  // Waits up to `timeout` ms for a free place; false when none came. The
  // number of queued non-null tasks after the push goes to `count` when given.
  bool push(Task* task, int* count, DWORD timeout);
  bool push(Task* task, DWORD timeout) { return push(task, nullptr, timeout); }

  // Waits up to `timeout` ms (0 while the abort flag is set) for an item or
  // the abort signal; an available item wins. Null on time-out, abort or a
  // failed wait. The number of queued non-null tasks after the pop goes to
  // `count` when given.
  Task* pop(DWORD timeout, int* count = nullptr);

  Task* front();
  // May be stale by the time it is used.
  int size() const { return m_size.load(std::memory_order_relaxed); }
  int capacity() const { return int(m_capacity); }
  // Empties the list (items not deleted), returns both counts to empty and
  // all free, clears the abort flag.
  void clear();
  // On: releases one waiting pop and makes later pops non-blocking; off
  // resets the signal.
  void setAbort(bool on);

 private:
  HANDLE m_items = nullptr;
  HANDLE m_freePlaces = nullptr;
  HANDLE m_abortEvent = nullptr;
  DWORD m_capacity = 0;
  int m_nonNullCount = 0;
  std::deque<Task*> m_tasks;
  std::atomic<int> m_size{0};  // m_tasks.size(), readable without the lock
  EventLock m_lock;
  std::atomic<bool> m_abort{false};
};
