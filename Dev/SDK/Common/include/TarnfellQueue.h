// Thread-safe first-in, first-out queues of record pointers, and the small
// Win32 wrappers they are built from. The engines move their frame records
// between threads through these queues; a queue never owns, copies or frees the
// records it carries.
#pragma once

#include <windows.h>

#include <deque>
#include <mutex>

// An unnamed Win32 mutex, created unowned.
class CTarnMutex {
 public:
  CTarnMutex();
  virtual ~CTarnMutex();
  CTarnMutex(const CTarnMutex&) = delete;
  CTarnMutex& operator=(const CTarnMutex&) = delete;

  void Lock();
  int Unlock();
  HANDLE Handle() const { return m_hMutex; }

 private:
  HANDLE m_hMutex;
};

// An unnamed Win32 event.
class CTarnSignal {
 public:
  CTarnSignal(bool manualReset, bool initialState);
  virtual ~CTarnSignal();
  CTarnSignal(const CTarnSignal&) = delete;
  CTarnSignal& operator=(const CTarnSignal&) = delete;

  int Set();                       // 0 when there is no event, else 1
  int Reset();                     // 1
  DWORD Wait(DWORD milliseconds);  // WAIT_OBJECT_0 or WAIT_TIMEOUT
  HANDLE Handle() const { return m_hEvent; }

 protected:
  HANDLE m_hEvent;
};

// The engines' state lock: an auto-reset event created signalled. Not
// recursive; any thread may unlock.
class CTarnStateLock {
 public:
  CTarnStateLock();
  ~CTarnStateLock();
  CTarnStateLock(const CTarnStateLock&) = delete;
  CTarnStateLock& operator=(const CTarnStateLock&) = delete;

  void Lock();
  void Unlock();
  HANDLE Handle() const { return m_hEvent; }

 private:
  HANDLE m_hEvent;
};

// The has-data signal is set exactly while the queue holds records and the
// empty signal exactly while it holds none; Clear alone leaves both as they
// were, and the next Push or Pop puts them right. The records are guarded by
// a process-local lock, held only for the few steps below and never across a
// wait: only the two signals are handles other threads sleep on.
template <class T>
class CTarnfellQueue {
 public:
  CTarnfellQueue() : m_pEmpty(new CTarnSignal(true, true)), m_pHasData(new CTarnSignal(true, false)) {}

  virtual ~CTarnfellQueue() {
    delete m_pEmpty;
    delete m_pHasData;
  }

  CTarnfellQueue(const CTarnfellQueue&) = delete;
  CTarnfellQueue& operator=(const CTarnfellQueue&) = delete;

  void Push(T* record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A queue that already held records has its signals right (nothing but
    // Clear empties it without Pop putting them right, and Clear empties it).
    const bool wasEmpty = m_queue.empty();
    m_queue.push_back(record);
    if (wasEmpty) {
      m_pEmpty->Reset();
      m_pHasData->Set();
    }
  }

  // The oldest record, or null when none arrives within a millisecond. The
  // wait sleeps on the has-data event, so a thread looping on Pop stays idle.
  T* Pop() {
    if (m_pHasData->Wait(1) != WAIT_OBJECT_0) {
      return nullptr;
    }
    T* record = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_queue.empty()) {
      record = m_queue.front();
      m_queue.pop_front();
    }
    if (m_queue.empty()) {
      m_pEmpty->Set();
      m_pHasData->Reset();
    }
    return record;
  }

  // The oldest record for which `wanted` holds, taken out of the queue; null
  // when none does. The test runs under the queue's mutex: it must be short.
  template <class Pred>
  T* PopFirstWhere(Pred wanted) {
    T* record = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (wanted(*it)) {
        record = *it;
        m_queue.erase(it);
        break;
      }
    }
    if (m_queue.empty()) {
      m_pEmpty->Set();
      m_pHasData->Reset();
    }
    return record;
  }

  int GetSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_queue.size());
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
  }

  // For owners that sleep until a record arrives (WaitForSingleObject or
  // WaitForMultipleObjects on it); the queue keeps ownership of the handles.
  HANDLE HasDataHandle() const { return m_pHasData->Handle(); }
  HANDLE EmptyHandle() const { return m_pEmpty->Handle(); }

 private:
  std::mutex m_mutex;
  std::deque<T*> m_queue;  // under m_mutex
  CTarnSignal* m_pEmpty;
  CTarnSignal* m_pHasData;
};
