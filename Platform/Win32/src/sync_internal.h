// Private interfaces of the synchronisation objects, local and machine-wide.
#pragma once

#include <string>

#include "tarn/waitable.h"

namespace tarn::win32 {

class EventBase : public Waitable {
 public:
  EventBase() : Waitable(ObjectKind::Event) {}
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual void Pulse() = 0;
};

class MutexBase : public Waitable {
 public:
  MutexBase() : Waitable(ObjectKind::Mutex) {}
  // 0, or the error (ERROR_NOT_OWNER) when `tid` does not own the mutex.
  virtual DWORD Release(DWORD tid) = 0;
};

class SemaphoreBase : public Waitable {
 public:
  SemaphoreBase() : Waitable(ObjectKind::Semaphore) {}
  // 0, or ERROR_TOO_MANY_POSTS when the count would pass the maximum.
  virtual DWORD Release(LONG count, LONG* previous) = 0;
};

struct SyncParams {
  ObjectKind kind = ObjectKind::Event;
  bool manual_reset = false;
  bool initial_state = false;
  LONG count = 0;
  LONG maximum = 0;
  DWORD owner_tid = 0;  // a new mutex starts owned by this thread of this process
};

// Opens, or with `create` creates, the machine-wide object `key`. On success
// `existed` tells whether it was there already; on failure `error` holds the
// Win32 error and the result is null.
std::shared_ptr<Waitable> OpenMachineWide(const std::string& key, const SyncParams& params, bool create,
                                          bool* existed, DWORD* error);

}  // namespace tarn::win32
