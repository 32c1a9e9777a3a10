// Dispatcher objects (events, mutexes, threads; timers share the waits),
// KeWaitForSingleObject/KeWaitForMultipleObjects, kernel handles and system
// threads. Each object's signal state and waits are guarded by the lock of
// its shard (by address); a signal wakes only the waits registered on that
// object. Waits run on the layer's clock (real or virtual).
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal.h"
#include "tarn/clock.h"

namespace tarn::kernel::detail {

namespace {
// A blocked thread: woken by a signal of an object it waits on.
struct Waiter {
  std::mutex lock;
  std::condition_variable cv;
  bool woken = false;
};

// Object shards: the signal state of every object and the waits registered
// on it. The tables live until the process ends (never destroyed): detached
// system threads may still release objects while exit runs.
constexpr size_t kShards = 64;
struct Shard {
  std::mutex lock;
  std::unordered_map<const DISPATCHER_HEADER*, std::vector<Waiter*>> waits;
};
Shard* g_shards = new Shard[kShards];
Shard& ShardOf(const void* object) { return g_shards[(reinterpret_cast<uintptr_t>(object) >> 4) % kShards]; }

// Waits with a deadline on a virtual clock: woken at each move of the timeline.
std::mutex& g_timed_lock = *new std::mutex;
std::set<Waiter*>& g_timed = *new std::set<Waiter*>;

std::once_flag g_clock_once;
thread_local char t_thread_identity;

void Wake(Waiter* w) {
  std::lock_guard l(w->lock);
  w->woken = true;
  w->cv.notify_one();
}

// Shard lock of `h` held.
void WakeObjectWaiters(const DISPATCHER_HEADER* h, Shard& shard) {
  auto it = shard.waits.find(h);
  if (it == shard.waits.end()) return;
  for (Waiter* w : it->second) Wake(w);
}

std::mutex g_handles_lock;
std::map<uintptr_t, KObject*>& g_handles = *new std::map<uintptr_t, KObject*>;
uintptr_t g_next_handle = 0x1000;
std::unordered_map<PVOID, KObject*>& g_objects =
    *new std::unordered_map<PVOID, KObject*>;  // by the header address
}  // namespace

void SetSignalState(DISPATCHER_HEADER* h, LONG state) {
  Shard& shard = ShardOf(h);
  std::lock_guard l(shard.lock);
  h->SignalState = state;
  if (state > 0) WakeObjectWaiters(h, shard);
}

LONG ReadSignalState(DISPATCHER_HEADER* h) {
  Shard& shard = ShardOf(h);
  std::lock_guard l(shard.lock);
  return h->SignalState;
}

void EnsureClockHooks() {
  std::call_once(g_clock_once, [] {
    tarn::clock::AddAdvanceListener([](int64_t now) {
      {
        std::lock_guard l(g_timed_lock);
        for (Waiter* w : g_timed) Wake(w);
      }
      ExpireTimers(now);
    });
  });
}

HANDLE InsertHandle(KObject* object) {
  std::lock_guard l(g_handles_lock);
  object->refs.fetch_add(1);
  g_objects[&object->Header] = object;
  uintptr_t h = g_next_handle;
  g_next_handle += 4;
  g_handles[h] = object;
  return reinterpret_cast<HANDLE>(h);
}

KObject* ReferenceHandle(HANDLE handle, int kind) {
  std::lock_guard l(g_handles_lock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_handles.end() || (kind && it->second->kind != kind)) return nullptr;
  it->second->refs.fetch_add(1);
  return it->second;
}

void Release(KObject* object) {
  if (object->refs.fetch_sub(1) == 1) {
    {
      std::lock_guard l(g_handles_lock);
      g_objects.erase(&object->Header);
    }
    delete object;
  }
}

KObject* RegisteredObject(PVOID p) {
  std::lock_guard l(g_handles_lock);
  auto it = g_objects.find(p);
  return it == g_objects.end() ? nullptr : it->second;
}

}  // namespace tarn::kernel::detail

using namespace tarn::kernel::detail;
using tarn::kernel::ReportCheck;

// --- Events and mutexes -------------------------------------------------------
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header = DISPATCHER_HEADER{};
  event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
  event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  Shard& shard = ShardOf(&event->Header);
  std::lock_guard l(shard.lock);
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 1;
  WakeObjectWaiters(&event->Header, shard);
  return old;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeResetEvent(PRKEVENT event) {
  Shard& shard = ShardOf(&event->Header);
  std::lock_guard l(shard.lock);
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 0;
  return old;
}

LONG KeReadStateEvent(PRKEVENT event) { return ReadSignalState(&event->Header); }

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
  mutex->Header = DISPATCHER_HEADER{};
  mutex->Header.Type = kMutex;
  mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  Shard& shard = ShardOf(&mutex->Header);
  std::lock_guard l(shard.lock);
  if (mutex->Header.Owner != &t_thread_identity) {
    ReportCheck("KeReleaseMutex by a thread that does not own the mutex");
    return 0;
  }
  LONG old = mutex->Header.SignalState;
  if (--mutex->Header.Count == 0) {
    LockReleased(mutex);
    mutex->Header.Owner = nullptr;
    mutex->Header.SignalState = 1;
    WakeObjectWaiters(&mutex->Header, shard);
  }
  return old;
}

LONG KeReadStateMutex(PRKMUTEX mutex) { return ReadSignalState(&mutex->Header); }

PKTHREAD KeGetCurrentThread() { return reinterpret_cast<PKTHREAD>(&t_thread_identity); }
HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(&t_thread_identity); }

// --- Waits ------------------------------------------------------------------------
namespace {

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

bool Signalled(DISPATCHER_HEADER* h) {
  if (h->Type == kMutex) return h->SignalState > 0 || h->Owner == &t_thread_identity;
  return h->SignalState > 0;
}

void Take(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case kSynchronizationEvent:
    case kSynchronizationTimer:
      h->SignalState = 0;
      break;
    case kMutex:
      h->Owner = &t_thread_identity;
      h->Count++;
      h->SignalState = 0;
      break;
    default:
      break;
  }
}

constexpr int64_t kLateWorkPollNs = 200'000;

NTSTATUS WaitObjects(ULONG count, PVOID* objects, bool wait_all, PLARGE_INTEGER timeout, const char* who) {
  KIRQL irql = KeGetCurrentIrql();
  bool may_block = !timeout || timeout->QuadPart != 0;
  if (irql >= DISPATCH_LEVEL && may_block) {
    ReportCheck(tarn::kernel::detail::Format(
        "%s at IRQL %u with a wait that can block: waits at DISPATCH_LEVEL or above must have a zero timeout",
        who, irql));
    may_block = false;
  }
  EnsureClockHooks();
  int64_t deadline = INT64_MAX;
  if (!may_block) {
    deadline = INT64_MIN;
  } else if (timeout) {
    deadline = timeout->QuadPart < 0 ? tarn::clock::Now() + (-timeout->QuadPart) * 100
                                     : DueTimeToTimeline(timeout->QuadPart);
  }
  // The shards of the objects, each once, locked in address order.
  Shard* shards[64];
  ULONG shard_count = 0;
  for (ULONG i = 0; i < count; ++i) shards[shard_count++] = &ShardOf(objects[i]);
  std::sort(shards, shards + shard_count);
  shard_count = ULONG(std::unique(shards, shards + shard_count) - shards);
  auto lock_all = [&] {
    for (ULONG i = 0; i < shard_count; ++i) shards[i]->lock.lock();
  };
  auto unlock_all = [&] {
    for (ULONG i = shard_count; i-- > 0;) shards[i]->lock.unlock();
  };
  static thread_local Waiter t_waiter;
  Waiter* me = &t_waiter;
  bool timed_virtual = false;
  for (;;) {
    lock_all();
    NTSTATUS result = STATUS_PENDING;
    if (wait_all) {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i) all = Signalled(HeaderOf(objects[i]));
      if (all) {
        for (ULONG i = 0; i < count; ++i) Take(HeaderOf(objects[i]));
        result = STATUS_SUCCESS;
      }
    } else {
      for (ULONG i = 0; i < count; ++i) {
        if (Signalled(HeaderOf(objects[i]))) {
          Take(HeaderOf(objects[i]));
          result = NTSTATUS(STATUS_SUCCESS + i);
          break;
        }
      }
    }
    int64_t now = tarn::clock::Now();
    // A wait that may not block ends at once: it waits for no late work.
    if (result == STATUS_PENDING && now >= deadline &&
        (deadline == INT64_MIN || tarn::clock::DeadlineReached(deadline)))
      result = STATUS_TIMEOUT;
    if (result != STATUS_PENDING) {
      unlock_all();
      if (timed_virtual) {
        std::lock_guard t(g_timed_lock);
        g_timed.erase(me);
      }
      return result;
    }
    // Registered on each object before the shard locks go, so no signal after
    // the check is missed.
    {
      std::lock_guard w(me->lock);
      me->woken = false;
    }
    for (ULONG i = 0; i < count; ++i) ShardOf(objects[i]).waits[HeaderOf(objects[i])].push_back(me);
    unlock_all();
    bool is_virtual = tarn::clock::IsVirtual();
    if (deadline != INT64_MAX && is_virtual && !timed_virtual) {
      std::lock_guard t(g_timed_lock);
      g_timed.insert(me);
      timed_virtual = true;
    }
    {
      std::unique_lock w(me->lock);
      if (!me->woken) {
        // The bounded wait covers a switch of clock mode.
        // A deadline that has come with the hardware's work due by then not
        // yet done (in virtual time, work that keeps real time: a serial
        // line's) is looked at again shortly.
        int64_t left = 50'000'000;
        if (deadline != INT64_MAX && is_virtual && now >= deadline)
          left = kLateWorkPollNs;
        else if (deadline != INT64_MAX && !is_virtual)
          left = std::clamp<int64_t>(deadline - now, kLateWorkPollNs, 50'000'000);
        me->cv.wait_for(w, std::chrono::nanoseconds(left), [me] { return me->woken; });
      }
    }
    lock_all();
    for (ULONG i = 0; i < count; ++i) {
      auto& shard = ShardOf(objects[i]);
      auto it = shard.waits.find(HeaderOf(objects[i]));
      if (it == shard.waits.end()) continue;
      auto& list = it->second;
      auto at = std::find(list.begin(), list.end(), me);
      if (at != list.end()) list.erase(at);
      if (list.empty()) shard.waits.erase(it);
    }
    unlock_all();
  }
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  // A mutex taken (not again by its owner) counts for the lock order. Its
  // owner changes under the shard lock (another thread may be releasing it).
  bool mutex = false;
  if (HeaderOf(object)->Type == kMutex) {
    Shard& shard = ShardOf(object);
    std::lock_guard l(shard.lock);
    mutex = HeaderOf(object)->Owner != &t_thread_identity;
  }
  if (mutex) LockAcquiring(object);
  NTSTATUS status = WaitObjects(1, &object, false, timeout, "KeWaitForSingleObject");
  if (mutex && status != STATUS_SUCCESS) LockReleased(object);
  return status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK) {
  if (count == 0 || count > 64) return STATUS_INVALID_PARAMETER;
  return WaitObjects(count, objects, wait_type == WaitAll, timeout, "KeWaitForMultipleObjects");
}

namespace {
// Ends of the delays under way, for tests that move a virtual clock to them.
std::mutex g_delay_lock;
std::condition_variable g_delay_begun;
std::multiset<int64_t> g_delay_ends;
}  // namespace

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  if (!interval || interval->QuadPart == 0 || KeGetCurrentIrql() > APC_LEVEL) {
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, interval);
    return STATUS_SUCCESS;
  }
  const int64_t end = interval->QuadPart < 0 ? tarn::clock::Now() + (-interval->QuadPart) * 100
                                             : DueTimeToTimeline(interval->QuadPart);
  std::multiset<int64_t>::iterator mine;
  {
    std::lock_guard g(g_delay_lock);
    mine = g_delay_ends.insert(end);
  }
  g_delay_begun.notify_all();
  tarn::clock::SleepUntil(end);
  {
    std::lock_guard g(g_delay_lock);
    g_delay_ends.erase(mine);
  }
  return STATUS_SUCCESS;
}

namespace tarn::kernel {
int64_t WaitForDelay(int64_t limitNs) {
  std::unique_lock g(g_delay_lock);
  int64_t end = INT64_MAX;
  g_delay_begun.wait_for(g, std::chrono::nanoseconds(limitNs), [&] {
    auto later = g_delay_ends.upper_bound(tarn::clock::Now());
    if (later == g_delay_ends.end()) return false;
    end = *later;
    return true;
  });
  return end;
}
}  // namespace tarn::kernel

// --- Object references, handles ------------------------------------------------------
namespace {
struct ThreadTypeTag {};
POBJECT_TYPE g_thread_type = reinterpret_cast<POBJECT_TYPE>(0x7454);
POBJECT_TYPE g_event_type = reinterpret_cast<POBJECT_TYPE>(0x7445);

struct ThreadObject : KObject {
  PKSTART_ROUTINE start = nullptr;
  PVOID context = nullptr;
  PVOID driver = nullptr;
};
struct ThreadExit {};
}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_type;
POBJECT_TYPE* ExEventObjectType = &g_event_type;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
  int kind = 0;
  if (type == g_thread_type) kind = kThreadObject;
  KObject* o = ReferenceHandle(handle, kind);
  if (!o) return STATUS_INVALID_HANDLE;
  *object = &o->Header;  // waits read the dispatcher header at the object's address
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
  if (KObject* o = RegisteredObject(object)) {
    o->refs.fetch_add(1);
  } else if (IsDeviceObject(object)) {
    InterlockedIncrement(&static_cast<PDEVICE_OBJECT>(object)->ReferenceCount);
  } else {
    ReportCheck("ObReferenceObject on something that is not an object");
  }
}

void ObDereferenceObject(PVOID object) {
  if (KObject* o = RegisteredObject(object)) {
    Release(o);
  } else if (IsDeviceObject(object)) {
    ReleaseDeviceReference(static_cast<PDEVICE_OBJECT>(object));
  } else {
    ReportCheck("ObDereferenceObject on something that is not a referenced object (dereferenced twice?)");
  }
}

NTSTATUS ZwClose(HANDLE handle) {
  KObject* o = nullptr;
  {
    std::lock_guard l(g_handles_lock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
    o = it->second;
    g_handles.erase(it);
  }
  Release(o);
  return STATUS_SUCCESS;
}

// --- System threads ---------------------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID client_id,
                              PKSTART_ROUTINE start, PVOID context) {
  auto* t = new ThreadObject;
  t->kind = kThreadObject;
  t->Header.Type = kThread;
  t->start = start;
  t->context = context;
  t->driver = CurrentDriver();
  *thread_handle = InsertHandle(t);  // the handle's reference; the creation reference runs the thread
  std::thread([t] {
    {
      DriverScope scope(t->driver);
      try {
        t->start(t->context);
      } catch (const ThreadExit&) {
      }
    }
    SetSignalState(&t->Header, 1);
    Release(t);
  }).detach();
  if (client_id) {
    client_id->UniqueProcess = PsGetCurrentProcessId();
    client_id->UniqueThread = reinterpret_cast<HANDLE>(&t->Header);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) { throw ThreadExit{}; }
