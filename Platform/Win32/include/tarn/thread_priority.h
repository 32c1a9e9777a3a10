// Thread priorities for the platform's own threads (the kernel layer's
// interrupt and DPC threads, a simulated card's event thread), which are not
// started through CreateThread: the same best-effort mapping SetThreadPriority
// uses, for the calling thread.
#pragma once

namespace tarn::threads {

// THREAD_PRIORITY_TIME_CRITICAL, for code that does not see windows.h.
constexpr int kTimeCritical = 15;

// `priority` is a Win32 thread priority (THREAD_PRIORITY_*). Never fails: a
// process that may not raise its threads keeps them as they were.
void SetCurrentPriority(int priority);

}  // namespace tarn::threads
