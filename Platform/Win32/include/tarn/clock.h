// The layer's one clock. Every time the layer gives out or waits for goes
// through here: QueryPerformanceCounter, GetTickCount, timeGetTime,
// GetSystemTime/GetLocalTime, Sleep and the timeouts of waits. The kernel
// layer and the simulated cards pace on it too.
//
// Real time (the default): a monotonic nanosecond timeline, with the wall
// clock read from the system.
//
// Virtual time: the timeline stands still until a test moves it.
//
//   tarn::clock::UseVirtual();            // time now stands still
//   std::thread t([] { Sleep(40); });     // blocks in virtual time
//   tarn::clock::WaitForSleepers(1);      // until t is asleep
//   tarn::clock::Advance(40'000'000);     // 40 ms pass: t wakes
//   t.join();
//   tarn::clock::UseReal();
//
// Sleep and every timed wait of the layer count as sleepers while they block;
// Advance wakes those whose deadline has come. Switch modes only while no
// timed wait is in progress (set-up and tear-down of a test).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarn::clock {

// Nanoseconds on the layer's monotonic timeline.
int64_t Now();

// Nanoseconds since 1970-01-01 UTC. In virtual time the wall clock moves with
// the timeline from where it stood when virtual time began (or was set).
int64_t WallNow();

// Switches to virtual time. The timeline continues from its current value
// unless `start_ns` is given.
void UseVirtual();
void UseVirtual(int64_t start_ns);
// Back to real time.
void UseReal();
bool IsVirtual();

// Virtual time only: moves the timeline forward by `ns` (or to `ns`) and wakes
// the sleepers whose deadline has come. Ignored in real time.
void Advance(int64_t ns);
void AdvanceTo(int64_t ns);
// Virtual time only: sets the wall clock (ns since 1970 UTC) at the current
// point of the timeline.
void SetWallTime(int64_t wall_ns);

// Number of threads blocked in a timed wait or Sleep of the layer.
size_t SleeperCount();
// Blocks (in real time, at most `limit`) until at least `count` threads are
// sleeping; true when they are. For stepping tests.
bool WaitForSleepers(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Blocks the caller until the timeline reaches `deadline_ns` (real or virtual).
void SleepUntil(int64_t deadline_ns);

// Calls `fn` after each change of the virtual timeline, on the thread that
// moved it, with the new time; for code that keeps its own wait lists (the
// kernel layer's timers). No lock of the clock is held during the call, so
// `fn` may wait for threads that move the clock themselves; it may be called
// on several threads at once. Once RemoveAdvanceListener returns, no call of
// `fn` is under way on another thread: do not remove a listener while
// holding a lock that `fn` takes.
int AddAdvanceListener(std::function<void(int64_t now_ns)> fn);
void RemoveAdvanceListener(int id);

constexpr int64_t kNsPerMs = 1'000'000;

// Work that runs on the timeline from threads of its own (a simulated card's
// events, a deck's serial line) says how far it has got: `earliest_undone`
// answers the earliest point of the timeline whose work is still to be done
// (INT64_MAX when nothing is due). In real time a timed wait whose deadline
// has come ends only once no registered work due by the deadline is left
// undone, or once that work has not moved for kLateWorkLimitNs (stuck) and
// the deadline is as long past: a host that kept a simulation thread off the
// processor, however long, cannot make a time-out overtake an answer the
// hardware gave before it. `earliest_undone` is called on the waiting
// thread; it must not wait itself.
//
// Work that moves with the timeline (kTimeline: events the clock's steps
// run) needs none of this in virtual time: the clock moves only once the
// work of a step is done. Work that keeps real time on a thread of its own
// (kRealTime: a deck answering on a serial line, a port's reader taking the
// bytes in) does not wait for the clock, and a virtual clock that runs on
// meanwhile (paced, or stepped by a test) would end a wait before the answer
// the line already owes: in virtual time a timed wait whose deadline has
// come ends only once no such work is owed, or once the work has not moved
// for kLateWorkLimitNs of real time.
enum class WorkPace { kTimeline, kRealTime };
int AddWorkInProgress(std::function<int64_t()> earliest_undone, WorkPace pace = WorkPace::kTimeline);
// Once this returns, `earliest_undone` of `id` is no longer called.
void RemoveWorkInProgress(int id);
// True once the timeline has reached `deadline_ns` and no registered work
// due by then is left undone (in virtual time, only real-time work counts).
bool DeadlineReached(int64_t deadline_ns);
// The earliest point of the timeline whose work that moves with it (kTimeline)
// is still to be done; INT64_MAX when none is due.
int64_t EarliestTimelineWorkUndone();
constexpr int64_t kLateWorkLimitNs = 2'000'000'000;

// A host thread whose work belongs to the bench's timeline (a plug-in's reader
// or output thread, a renderer's worker, a clock's advise thread) keeps its
// pace while a KeepPace of it lives: whenever it has work due, the paced clock
// (tarn/paced_clock.h, in lockstep) does not move. A thread has work due from
// the moment one of its waits of the layer (WaitFor..., Sleep) is satisfied
// or its time comes, until it is in such a wait again; so a signal or a
// time-out at one point of the timeline is acted on at that point, however
// late the host runs the thread. A thread blocked outside the layer's waits
// (a std::mutex, a pipe) counts as busy: keep it for threads that wait
// through the layer. On the real clock it changes nothing.
//
//   DWORD WINAPI OutputThread(void*) {
//     tarn::clock::KeepPace pace;
//     while (WaitForSingleObject(frameReady, INFINITE) == WAIT_OBJECT_0) ShowFrame();
//   }
class KeepPace {
 public:
  KeepPace();
  ~KeepPace();
  KeepPace(const KeepPace&) = delete;
  KeepPace& operator=(const KeepPace&) = delete;
};

// True while a thread that keeps pace has work due.
bool PacedWorkDue();

}  // namespace tarn::clock
