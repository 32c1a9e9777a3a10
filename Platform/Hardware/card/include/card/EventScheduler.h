// One queue of timed events on the layer's clock for a whole bench: the
// cards' video clocks, their audio and serial timing and the decks' tapes all
// run from it, so a test that steps the clock steps everything.
//
// In virtual time the events that fall due run on the thread that moves the
// clock, before its Advance returns; in real time a thread of the scheduler
// runs them when they fall due. An event runs once; a periodic source
// schedules its next event from its action. Events that fall due together
// (a clock stepped by several fields, a thread held back) still run one by
// one in time order, each after the kernel layer has served the interrupts
// the ones before it raised. A thread at raised level that moves the clock
// (a driver stalling with a lock held) leaves the pass to the scheduler's own
// thread and never waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnhw {

class EventScheduler {
 public:
  using Action = std::function<void(int64_t dueNs)>;

  EventScheduler();
  // Waits for a running action, then drops every pending one.
  ~EventScheduler();
  EventScheduler(const EventScheduler&) = delete;
  EventScheduler& operator=(const EventScheduler&) = delete;

  // Runs `action` when the timeline reaches `dueNs`. Events due at the same
  // time run in the order they were scheduled. Callable from an action.
  uint64_t At(int64_t dueNs, Action action);
  // Drops a pending event; never waits (an action already running finishes).
  void Cancel(uint64_t id);
  // Runs every event due by now, on the calling thread (at raised level, on
  // the scheduler's own thread, without waiting for it).
  void RunDue();
  size_t Pending() const;
  // The cards' time: during a pass over due events, the due time of the
  // event run last (what its interrupts set off happens then, before the next
  // event runs, however far the clock was stepped); otherwise the clock's.
  int64_t Now() const;
  // Waits until no action is running (from outside an action): after a
  // source has stopped, none of its actions is under way any more.
  void Quiesce();
  // Waits for a running action, drops every pending one and runs nothing
  // more: the first step of taking a bench down.
  void Shutdown();
  // How late (clock time past its due time) each event ran since the last
  // call, oldest first; at most the latest 65536 are kept.
  std::vector<int64_t> TakeLateness();
  // The earliest due time of an event not yet run (the one running counts),
  // INT64_MAX when none; the layer's timed waits end only after it (see
  // tarn::clock::AddWorkInProgress). The scheduler's own thread is never
  // held back by its own events.
  int64_t EarliestUndone() const;

 private:
  struct Event {
    uint64_t id;
    Action action;
  };
  void RealTimeThread();

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::multimap<int64_t, Event> m_events;
  std::mutex m_runLock;                 // one runner at a time
  std::vector<int64_t> m_lateness;      // under m_lock
  std::atomic<int64_t> m_passTime{-1};  // during a pass: the due time of the event run last
  int64_t m_taken = -1;                 // under m_lock: the due time of the event taken and not yet done
  uint64_t m_nextId = 1;
  bool m_stop = false;
  bool m_passAsked = false;  // under m_lock: a pass for the scheduler's own thread
  int m_listener = -1;
  int m_workSource = -1;
  std::thread m_thread;
};

}  // namespace tarnhw
