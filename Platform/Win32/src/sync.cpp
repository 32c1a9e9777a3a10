// Events, mutexes and semaphores of the process, the process-wide name
// table, and the Win32 calls over them.
#include <algorithm>
#include <map>

#include "sync_internal.h"
#include "tarn/utf.h"
#include "thread_internal.h"
#include "windows.h"

namespace tarn::win32 {

namespace {

// Implements the Win32 event, mutex and semaphore calls. Create and Open functions fill a
// SyncParams and go through CreateOrOpen, which finds the name in the process-wide table, or
// builds a local object or calls OpenMachineWide, and then returns a handle. The signalling calls
// turn the handle back into an object and use its virtual Set, Reset, Pulse or Release. Local
// objects change state and wake waiters under their own lock; their IsSignaledFor and Take do not
// lock, so the caller must already hold it.
class LocalEvent : public EventBase {
 public:
  LocalEvent(bool manual, bool initial) : manual_(manual), signaled_(initial) {}
  bool IsSignaledFor(DWORD) override { return signaled_; }
  bool Take(DWORD) override {
    if (!manual_) signaled_ = false;
    return false;
  }
  void Set() override {
    std::lock_guard g(lock());
    signaled_ = true;
    WakeWaiters();
  }
  void Reset() override {
    std::lock_guard g(lock());
    signaled_ = false;
  }
  // Releases the threads waiting now (one, for an auto-reset event) and
  // leaves the event clear.
  void Pulse() override {
    std::lock_guard g(lock());
    signaled_ = true;
    WakeWaiters();
    signaled_ = false;
  }

 private:
  const bool manual_;
  bool signaled_;
};

class LocalMutex : public MutexBase {
 public:
  // Owner 0 means free. The owner itself also passes, which is what makes recursive waits succeed.
  bool IsSignaledFor(DWORD tid) override { return owner_ == 0 || owner_ == tid; }
  bool Take(DWORD tid) override {
    if (owner_ == 0) {
      owner_ = tid;
      count_ = 1;
      // Recorded on the first take only, to match the single ForgetOwner when the count returns to
      // 0.
      RecordOwner(tid, std::static_pointer_cast<Waitable>(shared_from_this()));
    } else {
      ++count_;
    }
    bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned;
  }
  DWORD Release(DWORD tid) override {
    std::lock_guard g(lock());
    // Only the owning thread may release. A mutex that is free, or held by another thread, is left
    // untouched.
    if (owner_ != tid || count_ == 0) return ERROR_NOT_OWNER;
    if (--count_ == 0) {
      owner_ = 0;
      ForgetOwner(tid, this);
      WakeWaiters();
    }
    return 0;
  }
  void OnOwnerThreadExit(DWORD tid) override {
    std::lock_guard g(lock());
    // The thread may have released the mutex already; without this check a new owner would lose
    // it.
    if (owner_ != tid) return;
    owner_ = 0;
    count_ = 0;
    // Kept until the next Take, which returns it once and clears it.
    abandoned_ = true;
    WakeWaiters();
  }

 private:
  DWORD owner_ = 0;
  DWORD count_ = 0;
  bool abandoned_ = false;
};

class LocalSemaphore : public SemaphoreBase {
 public:
  LocalSemaphore(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool IsSignaledFor(DWORD) override { return count_ > 0; }
  bool Take(DWORD) override {
    --count_;
    return false;
  }
  DWORD Release(LONG n, LONG* previous) override {
    std::lock_guard g(lock());
    // Written as a subtraction so that a large n can't overflow the sum: with maximum 10 and count
    // 8, n = 2 passes and n = 3 is refused before anything changes.
    if (n <= 0 || n > maximum_ - count_) return ERROR_TOO_MANY_POSTS;
    // Written only on success, and before the addition, so the caller gets the count from before
    // the release.
    if (previous) *previous = count_;
    count_ += n;
    WakeWaiters();
    return 0;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

// Names the system shares between its processes; other names (without a
// "Global\" prefix) are shared by the modules of one process.
constexpr const char16_t* kMachineWideNames[] = {u"MutexToProtectWrite", u"PPRO2 Lock"};
// The DirectShow filters' instance events: the filter's name and a digit.
constexpr std::u16string_view kMachineWidePrefixes[] = {u"Tarnfell Render ", u"Tarnfell Capture "};
constexpr std::u16string_view kGlobalPrefix = u"Global\\";
constexpr std::u16string_view kLocalPrefix = u"Local\\";

// Weak references keep the table from prolonging an object's life: once its last user is gone the
// entry expires, and the name can be created anew.
struct NameTable {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<Waitable>> names;
};
NameTable& Names() {
  // Allocated once and never deleted, so the table remains usable while static objects are
  // destroyed at process exit.
  static NameTable* t = new NameTable;
  return *t;
}

// Names match exactly, including case. The key drops the "Global\" prefix but keeps a system name
// whole, so "Global\PPRO2 Lock" and "PPRO2 Lock" both give "PPRO2 Lock". The key is left unset for
// names that are not machine-wide.
bool IsMachineWide(std::u16string_view name, std::string* key) {
  bool wide = false;
  std::u16string_view base = name;
  if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    wide = true;
    base = name.substr(kGlobalPrefix.size());
  } else {
    for (auto* n : kMachineWideNames)
      if (name == n) wide = true;
    for (auto prefix : kMachineWidePrefixes)
      if (name.substr(0, prefix.size()) == prefix) wide = true;
  }
  if (wide && key) *key = Utf16ToUtf8(base);
  return wide;
}

// A local mutex always starts free here; an initial owner is applied afterwards by TakeNewMutex.
std::shared_ptr<Waitable> MakeLocal(const SyncParams& p) {
  switch (p.kind) {
    case ObjectKind::Event:
      return std::make_shared<LocalEvent>(p.manual_reset, p.initial_state);
    case ObjectKind::Mutex:
      return std::make_shared<LocalMutex>();
    case ObjectKind::Semaphore:
      return std::make_shared<LocalSemaphore>(p.count, p.maximum);
    default:
      return nullptr;
  }
}

// Creates (create = true) or opens a sync object, named or not. Sets the last
// error as CreateEvent and friends do.
// A new mutex created owned is owned before anyone else can reach it: a local
// one before its name is released, a machine-wide one from its first state.
void TakeNewMutex(const std::shared_ptr<Waitable>& object, bool machine_wide) {
  if (!machine_wide) {
    // A zero timeout is enough, since no other thread can reach the new mutex yet.
    WaitForObjects(&object, 1, false, 0);
    return;
  }
  RegisterCurrentThread();
  // The block already names this thread as owner with recursion 1. Taking it through a wait would
  // raise that to 2 and call for a second release, so only the owner record is added.
  RecordOwner(GetCurrentThreadId(), object);
}

HANDLE CreateOrOpen(SyncParams p, const char16_t* raw_name, bool create, bool take_ownership) {
  std::u16string name = raw_name ? std::u16string(raw_name) : std::u16string();
  // "Local\X" and "X" are the same object, so the prefix goes before the checks and the lookup.
  if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.erase(0, kLocalPrefix.size());
  // Creating without a name makes an unnamed object, but opening needs one. A null name and an
  // empty one, including a bare "Local\", give different errors.
  if (!create && name.empty()) {
    SetLastError(raw_name ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::shared_ptr<Waitable> object;
  bool existed = false;
  if (name.empty()) {
    object = MakeLocal(p);
  } else {
    // One entry per object: "Global\X" and a system name X reach the same one.
    std::string key;
    bool machine_wide = IsMachineWide(name, &key);
    // Rebuilt from the key so that each spelling of a machine-wide name leads to one table entry.
    if (machine_wide) name = std::u16string(kGlobalPrefix) + Utf8ToUtf16(key);
    NameTable& t = Names();
    // Held through lookup, creation and initial ownership. Two threads creating the same name
    // can't both build an object, and neither can find a new mutex before its creator owns it.
    std::lock_guard g(t.lock);
    auto it = t.names.find(name);
    // Yields null when the object has ended but its entry remains; the name is then handled as
    // absent and the entry overwritten.
    if (it != t.names.end()) object = it->second.lock();
    if (object) {
      existed = true;
    } else {
      if (machine_wide) {
        DWORD error = 0;
        // Must be set before the open, so that a fresh block is owned from its first state. When a
        // live block is joined, the value is not used.
        if (take_ownership) p.owner_tid = GetCurrentThreadId();
        object = OpenMachineWide(key, p, create, &existed, &error);
        if (!object) {
          SetLastError(error);
          return nullptr;
        }
      } else if (create) {
        object = MakeLocal(p);
      } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      t.names[name] = object;
      // Ownership is granted only for a new mutex. A caller that finds an existing one gets a
      // handle but must wait for it.
      if (take_ownership && !existed) TakeNewMutex(object, machine_wide);
      // Drop names whose objects are gone.
      for (auto i = t.names.begin(); i != t.names.end();)
        i = i->second.expired() ? t.names.erase(i) : std::next(i);
    }
    if (object->kind() != p.kind) {
      // One namespace for all kinds: the name belongs to another kind of object.
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  // Named mutexes were handled above under the table lock. An unnamed one needs no such lock, as
  // it has no handle yet.
  if (take_ownership && name.empty()) TakeNewMutex(object, false);
  HANDLE h = InsertObject(object);
  // An existing object is still a success for Create: the handle is valid, and only the last error
  // tells the caller that it was not new.
  SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Reads the name as UTF-8. Callers handle null first, because there it means "no name".
std::u16string Widen(LPCSTR name) { return Utf8ToUtf16(name); }

}  // namespace

}  // namespace tarn::win32

using namespace tarn::win32;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
  SyncParams p;
  p.kind = ObjectKind::Event;
  p.manual_reset = manual != FALSE;
  p.initial_state = initial != FALSE;
  // The security attributes are ignored, here and in the other Create functions.
  return CreateOrOpen(p, name, true, false);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
  if (!name) return CreateEventW(sa, manual, initial, nullptr);
  // The widened temporary lives until the end of the full call, so the pointer remains valid
  // throughout.
  return CreateEventW(sa, manual, initial, Widen(name).c_str());
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(sa, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

HANDLE WINAPI CreateEventExA(LPSECURITY_ATTRIBUTES sa, LPCSTR name, DWORD flags, DWORD) {
  return CreateEventA(sa, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) {
  SyncParams p;
  // Only the kind matters when opening; the other fields are used just for setting up a new or
  // restarted object.
  p.kind = ObjectKind::Event;
  return CreateOrOpen(p, name, false, false);
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) return OpenEventW(access, inherit, nullptr);
  return OpenEventW(access, inherit, Widen(name).c_str());
}

namespace {
template <class T>
std::shared_ptr<T> Resolve(HANDLE h, ObjectKind kind) {
  // The returned reference keeps the object alive during the call, even if another thread closes
  // the handle meanwhile. Callers return FALSE on null without setting an error themselves.
  return ReferenceObjectAs<T>(h, kind);
}
}  // namespace

BOOL WINAPI SetEvent(HANDLE h) {
  auto e = Resolve<EventBase>(h, ObjectKind::Event);
  if (!e) return FALSE;
  e->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
  auto e = Resolve<EventBase>(h, ObjectKind::Event);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE h) {
  auto e = Resolve<EventBase>(h, ObjectKind::Event);
  if (!e) return FALSE;
  e->Pulse();
  return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL owner, LPCWSTR name) {
  SyncParams p;
  p.kind = ObjectKind::Mutex;
  // The owner flag travels as an argument, not in SyncParams, because it takes effect only if the
  // mutex turns out to be new.
  return CreateOrOpen(p, name, true, owner != FALSE);
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCSTR name) {
  if (!name) return CreateMutexW(sa, owner, nullptr);
  return CreateMutexW(sa, owner, Widen(name).c_str());
}

HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  SyncParams p;
  p.kind = ObjectKind::Mutex;
  return CreateOrOpen(p, name, false, false);
}

HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) return OpenMutexW(access, inherit, nullptr);
  return OpenMutexW(access, inherit, Widen(name).c_str());
}

BOOL WINAPI ReleaseMutex(HANDLE h) {
  auto m = Resolve<MutexBase>(h, ObjectKind::Mutex);
  if (!m) return FALSE;
  if (DWORD error = m->Release(GetCurrentThreadId())) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
  // A semaphore may start empty or full: initial 0 or 1 with maximum 1 is valid, 2 with maximum 1
  // is not. This check keeps the count between 0 and maximum from the start.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SyncParams p;
  p.kind = ObjectKind::Semaphore;
  p.count = initial;
  p.maximum = maximum;
  return CreateOrOpen(p, name, true, false);
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
  if (!name) return CreateSemaphoreW(sa, initial, maximum, nullptr);
  return CreateSemaphoreW(sa, initial, maximum, Widen(name).c_str());
}

HANDLE WINAPI OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  SyncParams p;
  p.kind = ObjectKind::Semaphore;
  return CreateOrOpen(p, name, false, false);
}

HANDLE WINAPI OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) return OpenSemaphoreW(access, inherit, nullptr);
  return OpenSemaphoreW(access, inherit, Widen(name).c_str());
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous) {
  auto s = Resolve<SemaphoreBase>(h, ObjectKind::Semaphore);
  if (!s) return FALSE;
  if (DWORD error = s->Release(count, previous)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait, DWORD ms, BOOL alertable) {
  // The kind decides which release call applies. Holding this reference keeps the object alive
  // until the function returns.
  auto object = ReferenceObject(to_signal);
  if (!object) return WAIT_FAILED;
  BOOL ok = FALSE;
  switch (object->kind()) {
    case ObjectKind::Event:
      ok = SetEvent(to_signal);
      break;
    case ObjectKind::Mutex:
      ok = ReleaseMutex(to_signal);
      break;
    case ObjectKind::Semaphore:
      // Adds exactly one to the count; a semaphore already at its maximum fails here.
      ok = ReleaseSemaphore(to_signal, 1, nullptr);
      break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
  }
  // If signalling fails, the wait is never begun, so a caller is not left blocked on an answer to
  // a signal that was not sent.
  if (!ok) return WAIT_FAILED;
  return WaitForSingleObjectEx(to_wait, ms, alertable);
}
