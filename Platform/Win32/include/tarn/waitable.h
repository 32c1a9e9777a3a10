// The wait machinery shared by every waitable object of the layer.
//
// A Waitable is an Object that WaitForSingleObject/WaitForMultipleObjects can
// wait on. One process-wide lock, WaitLock(), guards the signal state of every
// local waitable and every wait in progress; that is what makes a wait-all
// take all of its objects in one step and lets a signal hand an object
// straight to the first waiter that can use it (an auto-reset event set once
// releases exactly one waiter, and stays clear afterwards).
//
// Writing a new waitable kind (a thread, a file whose I/O completes, ...):
//   - derive from Waitable (or from ManualSignal for a plain on/off state);
//   - IsSignaledFor() and Take() are only called with WaitLock() held;
//   - after the state turns signalled, call WakeWaiters() with WaitLock() held
//     (ManualSignal::SetSignaled does both).
// Objects whose state lives outside the process (machine-wide names) return
// true from IsShared(); the machinery then also calls LockShared() and
// UnlockShared() around checks and takes, and polls for changes it cannot be
// told about.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn/object.h"
#include "win32/types.h"

namespace tarn::win32 {

struct WaitBlock;

// The one lock of the wait machinery (and of the virtual clock's sleepers).
std::mutex& WaitLock();

class Waitable : public Object {
 public:
  using Object::Object;

  // Whether thread `tid` could take the object now. WaitLock() is held.
  virtual bool IsSignaledFor(DWORD tid) = 0;
  // Takes the object for thread `tid` (clears an auto-reset event, counts a
  // semaphore down, gives a mutex its owner). Only called after
  // IsSignaledFor(tid) answered true under the same lock hold. Returns true
  // when what was taken is an abandoned mutex. WaitLock() is held.
  virtual bool Take(DWORD tid) { return false; }

  // A thread that owns the object (see RecordOwner) is exiting. WaitLock() is held.
  virtual void OnOwnerThreadExit(DWORD tid) {}

  virtual bool IsShared() const { return false; }
  virtual void LockShared() {}
  virtual void UnlockShared() {}

  // Hands the object to the waiters that can take it now, oldest first.
  // WaitLock() is held.
  void WakeWaiters();

 private:
  friend struct WaitMachinery;
  std::vector<WaitBlock*> waiters_;
};

// A waitable with a plain signalled/not-signalled state that waits do not
// consume (a thread handle, a completed I/O request).
class ManualSignal : public Waitable {
 public:
  using Waitable::Waitable;
  bool IsSignaledFor(DWORD) override { return signaled_; }
  // Takes WaitLock() itself.
  void SetSignaled(bool on);
  bool signaled() const { return signaled_; }  // WaitLock() held

 protected:
  bool signaled_ = false;
};

// Remembers that thread `tid` owns `object`, so that OnOwnerThreadExit is
// called when that thread ends. WaitLock() is held.
void RecordOwner(DWORD tid, const std::shared_ptr<Waitable>& object);
void ForgetOwner(DWORD tid, const Waitable* object);

// Waits as WaitForMultipleObjects does on objects already resolved from handles.
// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool wait_all, DWORD timeout_ms);

// Resolves a handle to a waitable object (null, with ERROR_INVALID_HANDLE, if
// the handle is not in the table or names an object that cannot be waited on).
std::shared_ptr<Waitable> ReferenceWaitable(HANDLE handle);

// Ensures the calling thread's exit is noticed (mutex abandonment, thread
// handle signalled). Called by every wait; cheap after the first call.
void RegisterCurrentThread();

}  // namespace tarn::win32
