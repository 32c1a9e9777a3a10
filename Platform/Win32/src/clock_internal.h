// Private joints between the clock and the wait machinery.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarn::clock::internal {

constexpr int64_t kForever = INT64_MAX;

// Registers a blocked timed wait so that Advance wakes it. WaitLock() is held.
void AddSleeper(std::condition_variable* cv);
void RemoveSleeper(std::condition_variable* cv);

// Blocks on `cv` (whose lock is WaitLock(), held by `lock`) until notified, the
// deadline (layer ns) has come or, when `slice_ns` > 0, that much real time
// has passed. Callers re-check their own state and the deadline afterwards.
void WaitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
               int64_t slice_ns);

// Deadline `ms` from now on the layer timeline (kForever for INFINITE).
int64_t DeadlineAfterMs(uint32_t ms);

}  // namespace tarn::clock::internal
