// Scoped holder of an engine lock (the auto-reset-event form), with an early
// release for code that must wait without it.
#pragma once

#include "TarnfellQueue.h"

class StateLockGuard {
 public:
  explicit StateLockGuard(CTarnStateLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~StateLockGuard() { Unlock(); }
  void Unlock() {
    if (m_held) m_lock.Unlock();
    m_held = false;
  }
  StateLockGuard(const StateLockGuard&) = delete;
  StateLockGuard& operator=(const StateLockGuard&) = delete;

 private:
  CTarnStateLock& m_lock;
  bool m_held = true;
};
