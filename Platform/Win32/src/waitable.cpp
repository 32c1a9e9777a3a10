// The wait machinery: wait blocks, hand-off on signal, wait-any/wait-all,
// and the per-thread exit hook that abandons mutexes and signals threads.
#include "tarn/waitable.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "clock_internal.h"
#include "tarn/clock.h"
#include "tarn/thread_priority.h"
#include "thread_internal.h"
#include "windows.h"

namespace tarn::win32 {

namespace {
// States of a wait block besides its final result.
constexpr DWORD kPending = 0xFFFFFFFEu;  // waiting; any object may claim it
constexpr DWORD kClaimed = 0xFFFFFFFDu;  // an object is being handed over
constexpr DWORD kGivenUp = 0xFFFFFFFCu;  // timed out; takes nothing more
// A wait that includes machine-wide objects re-checks them this often; after
// the first 100 checks, less often.
constexpr int64_t kSharedPollNs = 1'000'000;
constexpr int64_t kSharedSlowPollNs = 5'000'000;
constexpr int kFastPolls = 100;
}  // namespace

struct WaitBlock {
  DWORD tid = 0;
  const std::shared_ptr<Waitable>* objects = nullptr;
  size_t count = 0;
  bool wait_all = false;
  bool has_shared = false;
  // kPending, kClaimed, kGivenUp or the final result. Moves away from
  // kPending once, by compare-and-swap.
  std::atomic<DWORD> state{kPending};
  std::mutex m;
  std::condition_variable cv;
  DWORD result = kPending;    // final result, under m
  bool recheck = false;       // under m: a wait-all should look at its objects again
  std::atomic<int> users{0};  // threads still finishing the block
  clock::internal::PaceRecord* pace = nullptr;  // the waiter's, when it keeps pace
};

struct WaitMachinery {
  static void LockSharedOf(Waitable& o) {
    if (o.IsShared()) o.LockShared();
  }
  static void UnlockSharedOf(Waitable& o) {
    if (o.IsShared()) o.UnlockShared();
  }

  static size_t IndexOf(const WaitBlock& b, const Waitable* o) {
    for (size_t i = 0; i < b.count; ++i)
      if (b.objects[i].get() == o) return i;
    return 0;
  }

  // Publishes the final result of a claimed block and wakes its thread. The
  // block may go away as soon as m is released.
  // The waiter finishing its own block: no other thread reads the result or
  // waits on the block's lock, so no lock is needed.
  static void FinishOwn(WaitBlock& b, DWORD result) {
    b.result = result;
    b.state.store(result, std::memory_order_release);
  }

  static void Finish(WaitBlock& b, DWORD result) {
    // The block stays alive while `users` is non-zero (see Collect), so the
    // waiter is woken after the lock is released and does not wake only to
    // block on it.
    b.users.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard g(b.m);
      b.result = result;
      b.state.store(result, std::memory_order_release);
      clock::internal::Woken(b.pace);
    }
    b.cv.notify_one();
    b.users.fetch_sub(1, std::memory_order_release);
  }

  // The final result of a finished (or claimed) block, once whoever finished
  // it has let go of it.
  static DWORD Collect(WaitBlock& b) {
    DWORD state = b.state.load(std::memory_order_acquire);
    if (state != kPending && state != kClaimed && state != kGivenUp &&
        b.users.load(std::memory_order_acquire) == 0)
      return state;
    {
      std::unique_lock lock(b.m);
      b.cv.wait(lock, [&] { return b.result != kPending; });
    }
    for (int looks = 0; b.users.load(std::memory_order_acquire) != 0; ++looks)
      tarn::threads::PauseBetweenLooks(looks);
    return b.result;
  }

  static void Erase(Waitable& o, WaitBlock* b) {
    auto& w = o.waiters_;
    auto it = std::find(w.begin(), w.end(), b);
    if (it != w.end()) w.erase(it);
  }

  // Wait-any: takes the first object that can be taken, in handle order,
  // registering the block on the others when `enqueue` is set. True when the
  // block is finished (by this call or by a signal that claimed it).
  static bool TryAny(WaitBlock& b, bool enqueue) {
    for (size_t i = 0; i < b.count; ++i) {
      Waitable& o = *b.objects[i];
      std::lock_guard g(o.lock_);
      if (b.state.load(std::memory_order_acquire) != kPending) return true;
      LockSharedOf(o);
      if (o.IsSignaledFor(b.tid)) {
        DWORD expected = kPending;
        if (!b.state.compare_exchange_strong(expected, kClaimed)) {
          UnlockSharedOf(o);
          return true;
        }
        bool abandoned = o.Take(b.tid);
        UnlockSharedOf(o);
        Erase(o, &b);
        FinishOwn(b, (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(i));
        return true;
      }
      UnlockSharedOf(o);
      if (enqueue && std::find(o.waiters_.begin(), o.waiters_.end(), &b) == o.waiters_.end())
        o.waiters_.push_back(&b);
    }
    return false;
  }

  // Wait-all: the objects in address order (no object appears twice).
  static std::vector<Waitable*> Ordered(const WaitBlock& b) {
    std::vector<Waitable*> v;
    v.reserve(b.count);
    for (size_t i = 0; i < b.count; ++i) v.push_back(b.objects[i].get());
    std::sort(v.begin(), v.end());
    return v;
  }
  static void LockAll(const std::vector<Waitable*>& ordered) {
    for (Waitable* o : ordered) o->lock_.lock();
    for (Waitable* o : ordered) LockSharedOf(*o);
  }
  static void UnlockAll(const std::vector<Waitable*>& ordered) {
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) UnlockSharedOf(**it);
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) (*it)->lock_.unlock();
  }
  // With every lock of the block's objects held: takes them all if all can
  // be taken. True when the block is finished.
  static bool TryAllLocked(WaitBlock& b, bool own) {
    if (b.state.load(std::memory_order_acquire) != kPending) return true;
    for (size_t i = 0; i < b.count; ++i)
      if (!b.objects[i]->IsSignaledFor(b.tid)) return false;
    DWORD expected = kPending;
    if (!b.state.compare_exchange_strong(expected, kClaimed)) return true;
    int abandoned = -1;
    for (size_t i = 0; i < b.count; ++i)
      if (b.objects[i]->Take(b.tid) && abandoned < 0) abandoned = int(i);
    for (size_t i = 0; i < b.count; ++i) Erase(*b.objects[i], &b);
    DWORD result = abandoned >= 0 ? WAIT_ABANDONED_0 + DWORD(abandoned) : WAIT_OBJECT_0;
    if (own)
      FinishOwn(b, result);
    else
      Finish(b, result);
    return true;
  }

  // From a signal of `signaled` (its lock held): a wait-all block is
  // satisfied on the spot when the locks of its other objects are free;
  // otherwise it is asked to look again itself.
  static void OfferAll(Waitable& signaled, WaitBlock& b) {
    std::vector<Waitable*> others;
    bool got_all = true;
    for (size_t i = 0; i < b.count; ++i) {
      Waitable* o = b.objects[i].get();
      if (o == &signaled) continue;
      if (!o->lock_.try_lock()) {
        got_all = false;
        break;
      }
      others.push_back(o);
    }
    bool done = false;
    if (got_all) {
      std::vector<Waitable*> shared;
      for (size_t i = 0; i < b.count; ++i)
        if (b.objects[i]->IsShared()) shared.push_back(b.objects[i].get());
      std::sort(shared.begin(), shared.end());
      for (Waitable* o : shared) o->LockShared();
      done = TryAllLocked(b, false);
      for (auto it = shared.rbegin(); it != shared.rend(); ++it) (*it)->UnlockShared();
    }
    for (Waitable* o : others) o->lock_.unlock();
    if (!done) {
      std::lock_guard g(b.m);
      b.recheck = true;
      clock::internal::Woken(b.pace);
      b.cv.notify_one();
    }
  }

  static void Wake(Waitable& object) {
    auto& w = object.waiters_;
    for (size_t k = 0; k < w.size();) {
      WaitBlock* b = w[k];
      if (b->state.load(std::memory_order_acquire) != kPending) {
        ++k;
        continue;
      }
      if (b->wait_all) {
        size_t before = w.size();
        OfferAll(object, *b);
        if (w.size() == before) ++k;  // still waiting: it stays queued here
        continue;
      }
      LockSharedOf(object);
      bool can = object.IsSignaledFor(b->tid);
      DWORD expected = kPending;
      if (!can || !b->state.compare_exchange_strong(expected, kClaimed)) {
        UnlockSharedOf(object);
        ++k;
        continue;
      }
      bool abandoned = object.Take(b->tid);
      UnlockSharedOf(object);
      w.erase(w.begin() + ptrdiff_t(k));
      Finish(*b, (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(IndexOf(*b, &object)));
    }
  }

  static void Enqueue(Waitable& o, WaitBlock* b) { o.waiters_.push_back(b); }

  static void UnregisterAll(WaitBlock& b) {
    for (size_t i = 0; i < b.count; ++i) {
      Waitable& o = *b.objects[i];
      std::lock_guard g(o.lock_);
      Erase(o, &b);
    }
  }
};

void Waitable::WakeWaiters() { WaitMachinery::Wake(*this); }

void ManualSignal::SetSignaled(bool on) {
  std::lock_guard g(lock());
  signaled_ = on;
  if (on) WakeWaiters();
}

namespace {

// Owned objects per thread id, spread over a few tables by thread id so
// that threads taking and releasing mutexes do not contend on one lock.
struct OwnerTable {
  struct Owned {
    const Waitable* object;
    std::weak_ptr<Waitable> ref;
  };
  std::mutex lock;
  // A thread's entry stays (empty) until the thread ends, so that taking and
  // releasing a mutex does not allocate.
  std::unordered_map<DWORD, std::vector<Owned>> owned;
};
constexpr size_t kOwnerTables = 16;
OwnerTable& OwnersOf(DWORD tid) {
  static auto* tables = new OwnerTable[kOwnerTables];
  return tables[tid % kOwnerTables];
}

}  // namespace

void RecordOwner(DWORD tid, const std::shared_ptr<Waitable>& object) {
  OwnerTable& t = OwnersOf(tid);
  std::lock_guard g(t.lock);
  t.owned[tid].push_back(OwnerTable::Owned{object.get(), object});
}

void ForgetOwner(DWORD tid, const Waitable* object) {
  OwnerTable& t = OwnersOf(tid);
  std::lock_guard g(t.lock);
  auto it = t.owned.find(tid);
  if (it == t.owned.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const OwnerTable::Owned& o) { return o.object == object; }),
          v.end());
}

void AbandonOwnedBy(DWORD tid) {
  std::vector<std::shared_ptr<Waitable>> owned;
  {
    OwnerTable& t = OwnersOf(tid);
    std::lock_guard g(t.lock);
    auto it = t.owned.find(tid);
    if (it == t.owned.end()) return;
    for (auto& o : it->second)
      if (auto s = o.ref.lock()) owned.push_back(std::move(s));
    t.owned.erase(it);
  }
  for (auto& o : owned) o->OnOwnerThreadExit(tid);
}

std::shared_ptr<Waitable> ReferenceWaitable(HANDLE handle) {
  if (handle == GetCurrentThread()) {
    auto self = CurrentThreadObject();
    if (!self) SetLastError(ERROR_INVALID_HANDLE);
    return self;
  }
  std::shared_ptr<Object> object = ReferenceObject(handle);
  if (!object) return nullptr;
  switch (object->kind()) {
    case ObjectKind::Event:
    case ObjectKind::Mutex:
    case ObjectKind::Semaphore:
    case ObjectKind::Thread:
      // These kinds are always waitable objects.
      return std::static_pointer_cast<Waitable>(std::move(object));
    default:
      break;
  }
  auto waitable = std::dynamic_pointer_cast<Waitable>(std::move(object));
  if (!waitable) SetLastError(ERROR_INVALID_HANDLE);
  return waitable;
}

DWORD WaitForObjects(const std::shared_ptr<Waitable>* objects, size_t count, bool wait_all,
                     DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all) {
    // The same object twice in a wait-all cannot be taken twice at once.
    for (size_t i = 0; i < count; ++i)
      for (size_t j = i + 1; j < count; ++j)
        if (objects[i] == objects[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  RegisterCurrentThread();
  const int64_t deadline = clock::internal::DeadlineAfterMs(timeout_ms);
  // A thread that keeps pace has work due again once this wait is over.
  clock::internal::PacedWait paced(deadline);
  WaitBlock b;
  b.pace = clock::internal::CurrentPace();
  b.tid = GetCurrentThreadId();
  b.objects = objects;
  b.count = count;
  b.wait_all = wait_all;
  for (size_t i = 0; i < count; ++i) b.has_shared = b.has_shared || objects[i]->IsShared();

  std::vector<Waitable*> ordered;
  if (wait_all) {
    ordered = WaitMachinery::Ordered(b);
    WaitMachinery::LockAll(ordered);
    bool done = WaitMachinery::TryAllLocked(b, true);
    if (!done && timeout_ms != 0)
      for (size_t i = 0; i < count; ++i) WaitMachinery::Enqueue(*objects[i], &b);
    WaitMachinery::UnlockAll(ordered);
    if (done) return WaitMachinery::Collect(b);
    if (timeout_ms == 0) return WAIT_TIMEOUT;
  } else {
    // One pass: takes a ready object, or queues on each (unless it may not wait).
    if (WaitMachinery::TryAny(b, timeout_ms != 0)) {
      // Queued on the objects before the one taken, if any.
      if (b.count > 1) WaitMachinery::UnregisterAll(b);
      return WaitMachinery::Collect(b);
    }
    if (timeout_ms == 0) return WAIT_TIMEOUT;
  }

  bool timed = deadline != clock::internal::kForever;
  if (timed) clock::internal::AddSleeper(&b.m, &b.cv);
  int polls = 0;
  bool timed_out = false;
  {
    std::unique_lock lock(b.m);
    for (;;) {
      if (b.result != kPending) break;
      if (wait_all && (b.recheck || b.has_shared)) {
        b.recheck = false;
        lock.unlock();
        WaitMachinery::LockAll(ordered);
        WaitMachinery::TryAllLocked(b, true);
        WaitMachinery::UnlockAll(ordered);
        lock.lock();
        if (b.result != kPending) break;
      } else if (!wait_all && b.has_shared && polls > 0) {
        lock.unlock();
        WaitMachinery::TryAny(b, false);
        lock.lock();
        if (b.result != kPending) break;
      }
      if (timed && clock::DeadlineReached(deadline)) {
        DWORD expected = kPending;
        if (b.state.compare_exchange_strong(expected, kGivenUp)) {
          timed_out = true;
          break;
        }
        // Claimed at the last moment: the object is ours.
        b.cv.wait(lock, [&] { return b.result != kPending; });
        break;
      }
      int64_t slice = 0;
      if (b.has_shared) slice = polls++ < kFastPolls ? kSharedPollNs : kSharedSlowPollNs;
      if (!b.recheck) {
        // Back to waiting after a look that found nothing (under the block's
        // lock, so a hand-over that follows marks the thread due again).
        if (b.pace) b.pace->waiting.store(true, std::memory_order_release);
        clock::internal::WaitSlice(lock, b.cv, clock::internal::NextLook(deadline), slice);
      }
    }
  }
  if (timed) clock::internal::RemoveSleeper(&b.cv);
  // Whoever handed over the object took the block off that object's queue;
  // a wait-all that was satisfied is off every queue.
  if (timed_out || (b.count > 1 && !wait_all)) WaitMachinery::UnregisterAll(b);
  if (timed_out) return WAIT_TIMEOUT;
  return WaitMachinery::Collect(b);
}

}  // namespace tarn::win32

using namespace tarn::win32;

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = ReferenceWaitable(handles[i]);
    if (!objects[i]) return WAIT_FAILED;
  }
  return WaitForObjects(objects, count, wait_all != FALSE, ms);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, BOOL) {
  return WaitForMultipleObjects(count, handles, wait_all, ms);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms) {
  return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD ms, BOOL) { return WaitForSingleObject(handle, ms); }
