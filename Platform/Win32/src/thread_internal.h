// Private joints between threads and the wait machinery.
#pragma once

#include <memory>

#include "tarn/waitable.h"

namespace tarn::win32 {

class ThreadObject;

// The calling thread's thread object, made on first use for threads the
// layer did not start (the main thread, std::thread workers).
std::shared_ptr<Waitable> CurrentThreadObject();

// Abandons what thread `tid` owns (its mutexes).
void AbandonOwnedBy(DWORD tid);

}  // namespace tarn::win32
