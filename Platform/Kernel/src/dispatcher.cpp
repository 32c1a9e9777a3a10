// Dispatcher objects (events, mutexes, threads; timers share the waits),
// KeWaitForSingleObject/KeWaitForMultipleObjects, kernel handles and system
// threads. One lock guards every signal state; waits block on one condition
// and run on the layer's clock (real or virtual).
#include <map>
#include <thread>
#include <unordered_map>

#include "internal.h"
#include "tarn/clock.h"

namespace tarn::kernel::detail {

namespace {
std::mutex g_dispatcher;
// The tables and the wake-up live until the process ends (never destroyed):
// detached system threads may still release objects while exit runs.
std::condition_variable& g_dispatcher_cv = *new std::condition_variable;
std::once_flag g_clock_once;
thread_local char t_thread_identity;

std::mutex g_handles_lock;
std::map<uintptr_t, KObject*>& g_handles = *new std::map<uintptr_t, KObject*>;
uintptr_t g_next_handle = 0x1000;
std::unordered_map<PVOID, KObject*>& g_objects =
    *new std::unordered_map<PVOID, KObject*>;  // by the header address
}  // namespace

std::mutex& DispatcherLock() { return g_dispatcher; }
void WakeWaiters() { g_dispatcher_cv.notify_all(); }

void EnsureClockHooks() {
  std::call_once(g_clock_once, [] {
    tarn::clock::AddAdvanceListener([](int64_t now) {
      {
        std::lock_guard l(g_dispatcher);
        g_dispatcher_cv.notify_all();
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
  std::lock_guard l(g_dispatcher);
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 1;
  g_dispatcher_cv.notify_all();
  return old;
}

void KeClearEvent(PRKEVENT event) {
  std::lock_guard l(g_dispatcher);
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
  std::lock_guard l(g_dispatcher);
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 0;
  return old;
}

LONG KeReadStateEvent(PRKEVENT event) {
  std::lock_guard l(g_dispatcher);
  return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
  mutex->Header = DISPATCHER_HEADER{};
  mutex->Header.Type = kMutex;
  mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  std::lock_guard l(g_dispatcher);
  if (mutex->Header.Owner != &t_thread_identity) {
    ReportCheck("KeReleaseMutex by a thread that does not own the mutex");
    return 0;
  }
  LONG old = mutex->Header.SignalState;
  if (--mutex->Header.Count == 0) {
    LockReleased(mutex);
    mutex->Header.Owner = nullptr;
    mutex->Header.SignalState = 1;
    g_dispatcher_cv.notify_all();
  }
  return old;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
  std::lock_guard l(g_dispatcher);
  return mutex->Header.SignalState;
}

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
  std::unique_lock l(g_dispatcher);
  for (;;) {
    if (wait_all) {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i) all = Signalled(HeaderOf(objects[i]));
      if (all) {
        for (ULONG i = 0; i < count; ++i) Take(HeaderOf(objects[i]));
        return STATUS_SUCCESS;
      }
    } else {
      for (ULONG i = 0; i < count; ++i) {
        if (Signalled(HeaderOf(objects[i]))) {
          Take(HeaderOf(objects[i]));
          return NTSTATUS(STATUS_SUCCESS + i);
        }
      }
    }
    int64_t now = tarn::clock::Now();
    if (now >= deadline) return STATUS_TIMEOUT;
    if (deadline == INT64_MAX || tarn::clock::IsVirtual()) {
      // Woken by signals and by every move of the virtual timeline; the
      // bounded wait covers a switch of clock mode.
      g_dispatcher_cv.wait_for(l, std::chrono::milliseconds(50));
    } else {
      int64_t left = deadline - now;
      g_dispatcher_cv.wait_for(l, std::chrono::nanoseconds(std::min<int64_t>(left, 50'000'000)));
    }
  }
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  // A mutex taken (not again by its owner) counts for the lock order.
  bool mutex = HeaderOf(object)->Type == kMutex && HeaderOf(object)->Owner != &t_thread_identity;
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

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, interval);
  return STATUS_SUCCESS;
}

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
    {
      std::lock_guard l(g_dispatcher);
      t->Header.SignalState = 1;
      g_dispatcher_cv.notify_all();
    }
    Release(t);
  }).detach();
  if (client_id) {
    client_id->UniqueProcess = PsGetCurrentProcessId();
    client_id->UniqueThread = reinterpret_cast<HANDLE>(&t->Header);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) { throw ThreadExit{}; }
