#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tarn/object.h"
#include "thread_internal.h"
#include "windows.h"

namespace tarn::win32 {

namespace {

struct Entry {
  std::shared_ptr<Object> object;
  DWORD flags = 0;
};

struct HandleTable {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, Entry> entries;
  // Handle values are multiples of four, as on Windows, and are not reused
  // soon, so a stale handle is caught rather than aliasing a new object.
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until exit: handles are closed from atexit paths
  return *table;
}

}  // namespace

const char* ObjectKindName(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Event:
      return "Event";
    case ObjectKind::Mutex:
      return "Mutex";
    case ObjectKind::Semaphore:
      return "Semaphore";
    case ObjectKind::Thread:
      return "Thread";
    case ObjectKind::Process:
      return "Process";
    case ObjectKind::File:
      return "File";
    case ObjectKind::Device:
      return "Device";
    case ObjectKind::CommPort:
      return "CommPort";
    case ObjectKind::FileMapping:
      return "FileMapping";
    case ObjectKind::FindFile:
      return "FindFile";
    case ObjectKind::Timer:
      return "Timer";
    case ObjectKind::Other:
      return "Other";
  }
  return "?";
}

HANDLE InsertObject(std::shared_ptr<Object> object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  std::unique_lock lock(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  if (t.next >= 0x7ffffff0u) t.next = 0x100;  // wrap far below pseudo handles
  while (t.entries.count(value)) value += 4;
  t.entries[value] = Entry{std::move(object), 0};
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> ReferenceObject(HANDLE handle) {
  HandleTable& t = Table();
  {
    std::shared_lock lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.entries.end()) return it->second.object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<Object> ReferenceObject(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<Object> object = ReferenceObject(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

bool RemoveHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::unique_lock lock(t.lock);
  return t.entries.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

size_t HandleCount() {
  HandleTable& t = Table();
  std::shared_lock lock(t.lock);
  return t.entries.size();
}

}  // namespace tarn::win32

using namespace tarn::win32;

namespace {
thread_local DWORD g_last_error = 0;
}

DWORD WINAPI GetLastError(void) { return g_last_error; }
void WINAPI SetLastError(DWORD code) { g_last_error = code; }

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL WINAPI CloseHandle(HANDLE handle) {
  std::shared_ptr<Object> object;
  {
    HandleTable& t = Table();
    std::unique_lock lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
      lock.unlock();
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (it->second.flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
      lock.unlock();
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second.object);
    t.entries.erase(it);
  }
  // Outside the table lock: the object may cancel I/O and wake waiters.
  object->OnHandleClosed(handle);
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                            DWORD access, BOOL inherit, DWORD options) {
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The current thread's pseudo handle becomes a real handle to its thread.
  std::shared_ptr<Object> object =
      source == GetCurrentThread() ? std::shared_ptr<Object>(CurrentThreadObject()) : ReferenceObject(source);
  if (!object) return FALSE;
  *target = InsertObject(object);
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags) {
  HandleTable& t = Table();
  std::shared_lock lock(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.entries.end() || !flags) {
    SetLastError(it == t.entries.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *flags = it->second.flags;
  return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  HandleTable& t = Table();
  std::unique_lock lock(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  it->second.flags = (it->second.flags & ~mask) | (flags & mask);
  return TRUE;
}
