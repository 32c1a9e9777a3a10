#include "card/EventScheduler.h"

#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/thread_priority.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarnhw {
namespace {
thread_local const EventScheduler* t_running = nullptr;
// An event that runs this late (clock time past its due time), or right
// after another one in the same pass, is catching up: it first waits for the
// driver to take what the events before it raised, however late it is. A
// card's interrupt is always taken before its next field, so a host that
// kept this thread (or the driver's) off the processor holds the card's time
// back instead of merging its fields; a bench that fell behind real time
// catches up field by field, and the layer's time-outs wait for it. Each
// wait is bounded (kServeLimitNs of real time): an interrupt service that
// never comes (its line masked, a driver gone) lets the card's time go on.
// The first event of a pass that is on time waits only (as long at most) for
// the service routine to take the interrupts before it.
constexpr int64_t kCatchUpFromNs = 4'000'000;
// A host loaded past its processors may leave the driver's threads off them
// for tens of milliseconds; a card waits that out.
constexpr int64_t kServeLimitNs = 250'000'000;
// On the layer's virtual clock the card's time stands still while its events
// wait for the driver, so a service held up by a busy host costs the card
// nothing: they wait that much longer (real time) before going on without it.
constexpr int64_t kVirtualServeLimitNs = 2'000'000'000;
constexpr size_t kLatenessKept = 65536;
}  // namespace

EventScheduler::EventScheduler() {
  m_listener = tarn::clock::AddAdvanceListener([this](int64_t) { RunDue(); });
  m_workSource = tarn::clock::AddWorkInProgress([this] { return EarliestUndone(); });
  m_thread = std::thread([this] { RealTimeThread(); });
}

EventScheduler::~EventScheduler() {
  tarn::clock::RemoveWorkInProgress(m_workSource);
  {
    std::lock_guard l(m_lock);
    m_stop = true;
    m_changed.notify_all();
  }
  m_thread.join();
  tarn::clock::RemoveAdvanceListener(m_listener);
  std::lock_guard run(m_runLock);
  std::lock_guard l(m_lock);
  m_events.clear();
}

uint64_t EventScheduler::At(int64_t dueNs, Action action) {
  std::lock_guard l(m_lock);
  const uint64_t id = m_nextId++;
  if (m_stop) return id;
  m_events.emplace(dueNs, Event{id, std::move(action)});
  m_changed.notify_all();
  return id;
}

void EventScheduler::Cancel(uint64_t id) {
  std::lock_guard l(m_lock);
  for (auto it = m_events.begin(); it != m_events.end(); ++it) {
    if (it->second.id == id) {
      m_events.erase(it);
      return;
    }
  }
}

std::vector<int64_t> EventScheduler::TakeLateness() {
  std::lock_guard l(m_lock);
  return std::exchange(m_lateness, {});
}

int64_t EventScheduler::Now() const {
  const int64_t pass = m_passTime.load(std::memory_order_acquire);
  return pass >= 0 ? pass : tarn::clock::Now();
}

int64_t EventScheduler::EarliestUndone() const {
  if (t_running == this) return INT64_MAX;
  std::lock_guard l(m_lock);
  if (m_stop) return INT64_MAX;
  const int64_t next = m_events.empty() ? INT64_MAX : m_events.begin()->first;
  return m_taken >= 0 ? std::min(m_taken, next) : next;
}

size_t EventScheduler::Pending() const {
  std::lock_guard l(m_lock);
  return m_events.size();
}

void EventScheduler::Quiesce() {
  if (t_running == this) return;
  std::lock_guard run(m_runLock);
}

// Stopped first, then waited for: a pass catching up runs until no event is
// due, which a bench far behind (its events slower than their period) may
// never reach, but it ends at its next event once stopped.
void EventScheduler::Shutdown() {
  {
    std::lock_guard l(m_lock);
    m_stop = true;
    m_events.clear();
    m_changed.notify_all();
  }
  std::unique_lock run(m_runLock, std::defer_lock);
  if (t_running != this) run.lock();
}

void EventScheduler::RunDue() {
  // An action that moves the clock itself does not run the queue again.
  if (t_running == this) return;
  // A pass waits for the interrupt service between events. A thread at
  // raised level that moves the clock (a driver stalling with a spin lock or
  // the interrupt's lock held, a DPC, a service routine) may hold what that
  // service needs, so it neither runs the pass nor waits for one under way:
  // the scheduler's own thread runs it, and the stall goes on at once.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    std::lock_guard l(m_lock);
    m_passAsked = true;
    m_changed.notify_all();
    return;
  }
  std::lock_guard run(m_runLock);
  t_running = this;
  {
    std::lock_guard l(m_lock);
    m_passAsked = false;
  }
  const int64_t serveLimit = tarn::clock::IsVirtual() ? kVirtualServeLimitNs : kServeLimitNs;
  // The last of several events found due together is on time by its own
  // due time, yet follows the others at once: it waits for them as well.
  bool following = false;
  for (;;) {
    Event event;
    int64_t due;
    int64_t late;
    {
      std::lock_guard l(m_lock);
      if (m_stop || m_events.empty()) break;
      auto it = m_events.begin();
      // One reading of the clock per event: the event found due and the
      // lateness filed and acted on are one and the same.
      const int64_t now = tarn::clock::Now();
      if (it->first > now) break;
      due = it->first;
      late = now - due;
      event = std::move(it->second);
      m_events.erase(it);
      m_taken = due;
      if (m_lateness.size() >= kLatenessKept) m_lateness.erase(m_lateness.begin(), m_lateness.begin() + 4096);
      m_lateness.push_back(late);
    }
    // A card keeps its time whatever the host does, and its driver's
    // interrupt service always comes before the next field. When this thread
    // was held back, the late events run one after the other, each once the
    // interrupts and DPCs of the ones before it have run: the driver sees
    // every field, as on a card.
    // On time, the event still comes after the service routine took what
    // the last one raised: a card's interrupt is taken before its next field
    // (a DPC may run later and finds each field the routine took).
    if (following || late > kCatchUpFromNs)
      tarn::kernel::WaitInterruptsServed(serveLimit);
    else
      tarn::kernel::WaitInterruptsTaken(serveLimit);
    m_passTime.store(due, std::memory_order_release);
    event.action(due);
    following = true;
  }
  {
    std::lock_guard l(m_lock);
    m_taken = -1;
  }
  m_passTime.store(-1, std::memory_order_release);
  t_running = nullptr;
}

void EventScheduler::RealTimeThread() {
  // The cards' and decks' time: nothing on the host may hold it back (best
  // effort; a late thread catches up in RunDue).
  tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
  std::unique_lock l(m_lock);
  while (!m_stop) {
    if (m_passAsked) {
      l.unlock();
      RunDue();
      l.lock();
      continue;
    }
    if (tarn::clock::IsVirtual() || m_events.empty()) {
      // Virtual time runs the queue from the clock's listener; re-check the
      // mode now and then.
      m_changed.wait_for(l, std::chrono::milliseconds(20));
      continue;
    }
    const int64_t wait = m_events.begin()->first - tarn::clock::Now();
    if (wait > 0) {
      m_changed.wait_for(l, std::chrono::nanoseconds(std::min<int64_t>(wait, 20'000'000)));
      continue;
    }
    l.unlock();
    RunDue();
    l.lock();
  }
}

}  // namespace tarnhw
