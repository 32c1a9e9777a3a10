// The wait machinery shared by every waitable object of the layer.
//
// A Waitable is an Object that WaitForSingleObject/WaitForMultipleObjects can
// wait on. Each one has its own lock, lock(), which guards its signal state
// and the queue of waits registered on it. A signal wakes only the waits of
// that object; a wait on several objects registers on each of them; nothing
// on the way from a signal to the woken thread takes a process-wide lock.
//
// A signal hands the object straight to the first waiter that can use it (an
// auto-reset event set once releases exactly one waiter, and stays clear
// afterwards). A wait is handed at most one object: the first hand-over claims
// it, so an object given to a waiter is never lost to a timeout or taken twice.
// A wait for all of several objects takes them in one step, with all of their
// locks held (taken in address order).
//
// Writing a new waitable kind (a thread, a file whose I/O completes, ...):
//   - derive from Waitable (or from ManualSignal for a plain on/off state);
//   - IsSignaledFor() and Take() are only called with lock() held;
//   - after the state turns signalled, call WakeWaiters() with lock() held
//     (ManualSignal::SetSignaled does both).
// Objects whose state lives outside the process (machine-wide names) return
// true from IsShared(); the machinery then also calls LockShared() and
// UnlockShared() (inside lock()) around checks and takes, and polls for
// changes it cannot be told about.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn/object.h"
#include "win32/types.h"

namespace tarn::win32 {

struct WaitBlock;

class Waitable : public Object {
 public:
  using Object::Object;

  // Guards the object's state and its wait queue.
  std::mutex& lock() { return lock_; }

  // Whether thread `tid` could take the object now. lock() is held.
  virtual bool IsSignaledFor(DWORD tid) = 0;
  // Takes the object for thread `tid` (clears an auto-reset event, counts a
  // semaphore down, gives a mutex its owner). Only called after
  // IsSignaledFor(tid) answered true under the same lock hold. Returns true
  // when what was taken is an abandoned mutex. lock() is held.
  virtual bool Take(DWORD tid) { return false; }

  // A thread that owns the object (see RecordOwner) is exiting. Called
  // without lock(); the object takes it.
  virtual void OnOwnerThreadExit(DWORD tid) {}

  virtual bool IsShared() const { return false; }
  virtual void LockShared() {}
  virtual void UnlockShared() {}

  // Hands the object to the waiters that can take it now, oldest first.
  // lock() is held.
  void WakeWaiters();

 private:
  friend struct WaitMachinery;
  std::mutex lock_;
  std::vector<WaitBlock*> waiters_;
};

// A waitable with a plain signalled/not-signalled state that waits do not
// consume (a thread handle, a completed I/O request).
class ManualSignal : public Waitable {
 public:
  using Waitable::Waitable;
  bool IsSignaledFor(DWORD) override { return signaled_; }
  // Takes lock() itself.
  void SetSignaled(bool on);
  bool signaled() const { return signaled_; }  // lock() held

 protected:
  bool signaled_ = false;
};

// Remembers that thread `tid` owns `object`, so that OnOwnerThreadExit is
// called when that thread ends. May be called with the object's lock held.
void RecordOwner(DWORD tid, const std::shared_ptr<Waitable>& object);
void ForgetOwner(DWORD tid, const Waitable* object);

// Waits as WaitForMultipleObjects does on objects already resolved from handles.
// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForObjects(const std::shared_ptr<Waitable>* objects, size_t count, bool wait_all, DWORD timeout_ms);
inline DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool wait_all,
                            DWORD timeout_ms) {
  return WaitForObjects(objects.data(), objects.size(), wait_all, timeout_ms);
}

// Resolves a handle to a waitable object (null, with ERROR_INVALID_HANDLE, if
// the handle is not in the table or names an object that cannot be waited on).
std::shared_ptr<Waitable> ReferenceWaitable(HANDLE handle);

// Ensures the calling thread's exit is noticed (mutex abandonment, thread
// handle signalled). Called by every wait; cheap after the first call.
void RegisterCurrentThread();

}  // namespace tarn::win32
