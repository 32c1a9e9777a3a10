// Private joints between the clock and the wait machinery.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarn::clock::internal {

constexpr int64_t kForever = INT64_MAX;

// Registers a blocked timed wait (its lock and condition) so that a change of
// the timeline wakes it. Called without `lock` held: a change of the timeline
// takes each sleeper's lock to notify it, so a sleeper that read the time
// under its lock cannot miss the change.
void AddSleeper(std::mutex* lock, std::condition_variable* cv);
void RemoveSleeper(std::condition_variable* cv);

// Blocks on `cv` (with `lock` held) until notified, the deadline (layer ns)
// has come or, when `slice_ns` > 0, that much real time has passed; in
// virtual time a deadline already come (late work undone) is looked at again
// after kLateWorkPollNs of real time. Callers re-check their own state and
// the deadline afterwards.
void WaitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
               int64_t slice_ns);

// Where a wait for `deadline_ns` next looks again: the deadline itself while
// it lies ahead; once it has come with late work still undone, a short while
// on in real time, in virtual time the deadline still (DeadlineReached
// decides when it ends).
int64_t NextLook(int64_t deadline_ns);
constexpr int64_t kLateWorkPollNs = 200'000;

// Deadline `ms` from now on the layer timeline (kForever for INFINITE).
int64_t DeadlineAfterMs(uint32_t ms);

// A thread that keeps pace (KeepPace): waiting while it is in a wait of the
// layer that was neither satisfied nor timed out, with that wait's deadline.
struct PaceRecord {
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> deadline{kForever};
  // For the report of a paced clock's lapse: the owner, and the code that
  // made its KeepPace.
  pthread_t thread{};
  pid_t tid = 0;
  void* keptBy = nullptr;
};
// The calling thread's record, or null when it keeps no pace.
PaceRecord* CurrentPace();
// Marks the calling thread waiting (until `deadline_ns`) while it lives; the
// thread has work due again once it ends, or once Woken is called.
class PacedWait {
 public:
  explicit PacedWait(int64_t deadline_ns);
  ~PacedWait();
  PacedWait(const PacedWait&) = delete;
  PacedWait& operator=(const PacedWait&) = delete;

 private:
  PaceRecord* record_;
};
// From the thread that satisfied the wait: its owner has work due.
inline void Woken(PaceRecord* record) {
  if (record) record->waiting.store(false, std::memory_order_release);
}

}  // namespace tarn::clock::internal
