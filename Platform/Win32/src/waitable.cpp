// The wait machinery: wait blocks, hand-off on signal, wait-any/wait-all,
// and the per-thread exit hook that abandons mutexes and signals threads.
#include "tarn/waitable.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "clock_internal.h"
#include "tarn/clock.h"
#include "thread_internal.h"
#include "windows.h"

namespace tarn::win32 {

namespace {
constexpr DWORD kPending = 0xFFFFFFFEu;
// A wait that includes machine-wide objects re-checks them this often; after
// the first 100 checks, less often.
constexpr int64_t kSharedPollNs = 1'000'000;
constexpr int64_t kSharedSlowPollNs = 5'000'000;
constexpr int kFastPolls = 100;
}  // namespace

struct WaitBlock {
  DWORD tid = 0;
  const std::vector<std::shared_ptr<Waitable>>* objects = nullptr;
  bool wait_all = false;
  bool has_shared = false;
  DWORD result = kPending;
  std::condition_variable cv;
};

std::mutex& WaitLock() {
  static std::mutex* lock = new std::mutex;  // lives until exit: threads may still wait during teardown
  return *lock;
}

struct WaitMachinery {
  // Locks the machine-wide objects of a wait, in one global order.
  static std::vector<Waitable*> LockShared(const WaitBlock& b) {
    std::vector<Waitable*> shared;
    if (!b.has_shared) return shared;
    for (auto& o : *b.objects)
      if (o->IsShared()) shared.push_back(o.get());
    std::sort(shared.begin(), shared.end());
    shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
    for (auto* o : shared) o->LockShared();
    return shared;
  }
  static void UnlockShared(std::vector<Waitable*>& shared) {
    for (auto it = shared.rbegin(); it != shared.rend(); ++it) (*it)->UnlockShared();
  }

  // Satisfies the wait if it can be satisfied now; WaitLock() is held.
  static bool TrySatisfy(WaitBlock& b) {
    auto shared = LockShared(b);
    const auto& objs = *b.objects;
    bool done = false;
    if (b.wait_all) {
      done = std::all_of(objs.begin(), objs.end(), [&](auto& o) { return o->IsSignaledFor(b.tid); });
      if (done) {
        int abandoned = -1;
        for (size_t i = 0; i < objs.size(); ++i)
          if (objs[i]->Take(b.tid) && abandoned < 0) abandoned = int(i);
        b.result = abandoned >= 0 ? WAIT_ABANDONED_0 + DWORD(abandoned) : WAIT_OBJECT_0;
      }
    } else {
      for (size_t i = 0; i < objs.size(); ++i) {
        if (objs[i]->IsSignaledFor(b.tid)) {
          bool abandoned = objs[i]->Take(b.tid);
          b.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(i);
          done = true;
          break;
        }
      }
    }
    UnlockShared(shared);
    return done;
  }

  static void Register(WaitBlock& b) {
    for (auto& o : *b.objects) {
      auto& w = o->waiters_;
      if (std::find(w.begin(), w.end(), &b) == w.end()) w.push_back(&b);
    }
  }

  static void Unregister(WaitBlock& b) {
    for (auto& o : *b.objects) {
      auto& w = o->waiters_;
      w.erase(std::remove(w.begin(), w.end(), &b), w.end());
    }
  }

  static void Wake(Waitable& object) {
    if (object.waiters_.empty()) return;
    std::vector<WaitBlock*> blocks = object.waiters_;
    for (WaitBlock* b : blocks) {
      if (b->result != kPending) continue;
      if (TrySatisfy(*b)) {
        Unregister(*b);
        b->cv.notify_one();
      }
    }
  }
};

void Waitable::WakeWaiters() { WaitMachinery::Wake(*this); }

void ManualSignal::SetSignaled(bool on) {
  std::lock_guard g(WaitLock());
  signaled_ = on;
  if (on) WakeWaiters();
}

namespace {

// Owned objects per thread id; guarded by WaitLock().
std::unordered_map<DWORD, std::vector<std::weak_ptr<Waitable>>>& Owners() {
  static auto* owners = new std::unordered_map<DWORD, std::vector<std::weak_ptr<Waitable>>>;
  return *owners;
}

}  // namespace

void RecordOwner(DWORD tid, const std::shared_ptr<Waitable>& object) { Owners()[tid].push_back(object); }

void ForgetOwner(DWORD tid, const Waitable* object) {
  auto it = Owners().find(tid);
  if (it == Owners().end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](auto& w) {
                           auto s = w.lock();
                           return !s || s.get() == object;
                         }),
          v.end());
  if (v.empty()) Owners().erase(it);
}

void AbandonOwnedBy(DWORD tid) {
  std::vector<std::shared_ptr<Waitable>> owned;
  {
    std::lock_guard g(WaitLock());
    auto it = Owners().find(tid);
    if (it == Owners().end()) return;
    for (auto& w : it->second)
      if (auto s = w.lock()) owned.push_back(std::move(s));
    Owners().erase(it);
    for (auto& o : owned) o->OnOwnerThreadExit(tid);
  }
  // `owned` is released here, outside the lock.
}

std::shared_ptr<Waitable> ReferenceWaitable(HANDLE handle) {
  if (handle == GetCurrentThread()) {
    auto self = CurrentThreadObject();
    if (!self) SetLastError(ERROR_INVALID_HANDLE);
    return self;
  }
  std::shared_ptr<Object> object = ReferenceObject(handle);
  if (!object) return nullptr;
  auto waitable = std::dynamic_pointer_cast<Waitable>(object);
  if (!waitable) SetLastError(ERROR_INVALID_HANDLE);
  return waitable;
}

DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool wait_all, DWORD timeout_ms) {
  if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all) {
    // The same object twice in a wait-all cannot be taken twice at once.
    for (size_t i = 0; i < objects.size(); ++i)
      for (size_t j = i + 1; j < objects.size(); ++j)
        if (objects[i] == objects[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  RegisterCurrentThread();
  WaitBlock b;
  b.tid = GetCurrentThreadId();
  b.objects = &objects;
  b.wait_all = wait_all;
  b.has_shared = std::any_of(objects.begin(), objects.end(), [](auto& o) { return o->IsShared(); });

  std::unique_lock lock(WaitLock());
  if (WaitMachinery::TrySatisfy(b)) return b.result;
  if (timeout_ms == 0) return WAIT_TIMEOUT;
  int64_t deadline = clock::internal::DeadlineAfterMs(timeout_ms);
  WaitMachinery::Register(b);
  bool timed = deadline != clock::internal::kForever;
  if (timed) clock::internal::AddSleeper(&b.cv);
  int polls = 0;
  while (b.result == kPending) {
    if (timed && clock::Now() >= deadline) break;
    int64_t slice = 0;
    if (b.has_shared) slice = polls++ < kFastPolls ? kSharedPollNs : kSharedSlowPollNs;
    clock::internal::WaitSlice(lock, b.cv, deadline, slice);
    if (b.result == kPending && b.has_shared && WaitMachinery::TrySatisfy(b)) break;
  }
  if (timed) clock::internal::RemoveSleeper(&b.cv);
  WaitMachinery::Unregister(b);
  return b.result == kPending ? DWORD(WAIT_TIMEOUT) : b.result;
}

}  // namespace tarn::win32

using namespace tarn::win32;

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto o = ReferenceWaitable(handles[i]);
    if (!o) return WAIT_FAILED;
    objects.push_back(std::move(o));
  }
  return WaitForObjects(objects, wait_all != FALSE, ms);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, BOOL) {
  return WaitForMultipleObjects(count, handles, wait_all, ms);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms) {
  return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD ms, BOOL) { return WaitForSingleObject(handle, ms); }
