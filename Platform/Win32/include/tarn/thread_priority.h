// Thread priorities for the platform's own threads (the kernel layer's
// interrupt and DPC threads, a simulated card's event thread), which are not
// started through CreateThread: the same best-effort mapping SetThreadPriority
// uses, for the calling thread.
//
// The host's scheduler is asked for the nearest it has. Where the process may
// use the real-time policy (CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least
// kRealTimeRaised), three priorities run before every ordinary thread, as on
// a processor whose interrupt level or thread priority puts them first:
//   kRealTimeRaised        a thread at DISPATCH_LEVEL or above, or inside a
//                          device register access;
//   kRealTimeTimeCritical  THREAD_PRIORITY_TIME_CRITICAL (a card's time, the
//                          engines' capture and play-out threads, the deck
//                          poll, the kernel layer's interrupt and DPC threads);
//   kRealTimeHighest       THREAD_PRIORITY_HIGHEST (the engines' file writer
//                          and reader, which feed the time-critical threads).
// Without that right, the nice value stands in (-20, -10, ...). Either way a
// refusal changes nothing and is no failure.
#pragma once

#include <pthread.h>

namespace tarn::threads {

// THREAD_PRIORITY_TIME_CRITICAL, for code that does not see windows.h.
constexpr int kTimeCritical = 15;

constexpr int kRealTimeHighest = 1;
constexpr int kRealTimeTimeCritical = 2;
constexpr int kRealTimeRaised = 3;

// `priority` is a Win32 thread priority (THREAD_PRIORITY_*). Never fails: a
// process that may not raise its threads keeps them as they were.
void SetCurrentPriority(int priority);

// Whether this process's threads get the real-time policy (decided once).
bool RealTimeAvailable();

// What the host's scheduler runs a thread with. A policy of -1 and a nice
// value of kNiceUnchanged stand for "as it is".
constexpr int kNiceUnchanged = 100;
struct HostScheduling {
  int policy = -1;
  int realTime = 0;
  int nice = kNiceUnchanged;
  bool operator==(const HostScheduling&) const = default;
};

// The calling thread's scheduling, and the same applied to the calling thread
// (a worker doing a request at its requester's priority).
HostScheduling CurrentScheduling();
void ApplyToCurrent(const HostScheduling& scheduling);

// Runs the calling thread before every thread of ordinary and time-critical
// priority until RestoreCurrent is given the answer. A thread that already
// runs so is left alone (the answer then restores nothing).
HostScheduling RaiseCurrent();
void RestoreCurrent(const HostScheduling& was);

// One look of a wait for another thread that has no event to wait on: the
// first few look again at once, later ones sleep a little, so that a waiter
// at real-time priority never keeps the thread it waits for off the
// processor. `looks` counts the looks made so far.
void PauseBetweenLooks(int looks);

// A mutex whose holder runs at the priority of its highest waiter while it
// holds it (PTHREAD_PRIO_INHERIT): a time-critical thread waiting for a lock
// an ordinary thread holds is not kept waiting behind every thread of
// ordinary priority the host runs meanwhile. Where the host has no such
// mutex it is an ordinary one. For std::lock_guard and std::unique_lock, and
// std::condition_variable_any where a thread waits under it.
class InheritingMutex {
 public:
  InheritingMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 || pthread_mutex_init(&m_, &attr) != 0)
      pthread_mutex_init(&m_, nullptr);
    pthread_mutexattr_destroy(&attr);
  }
  ~InheritingMutex() { pthread_mutex_destroy(&m_); }
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }
  pthread_mutex_t* native_handle() noexcept { return &m_; }

 private:
  pthread_mutex_t m_;
};

}  // namespace tarn::threads
