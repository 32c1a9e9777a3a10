/*
 * Maps handle values to shared objects and keeps the per-thread last error that failed lookups
 * set. InsertObject draws a fresh value and stores a reference under it; ReferenceObject gives out
 * a further reference, so an object in use outlives a close on another thread. CloseHandle takes
 * the entry out under its shard's lock and notifies the object after releasing it. Flags belong to
 * the entry, not the object, so two handles to one object are protected separately. No function
 * here holds two shard locks at once.
 */
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tarn/object.h"
#include "thread_internal.h"
#include "windows.h"

namespace tarn::win32 {

namespace {

// One open handle: a counted reference to the object plus this handle's own HANDLE_FLAG_* bits.
struct Entry {
  std::shared_ptr<Object> object;
  DWORD flags = 0;
};

// The table is split into shards by handle value, so that threads resolving
// different handles do not contend on one lock.
struct HandleShard {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, Entry> entries;
};

struct HandleTable {
  static constexpr size_t kShards = 16;
  HandleShard shards[kShards];
  // Handle values are multiples of four, as on Windows, and are not reused
  // soon, so a stale handle is caught rather than aliasing a new object.
  std::atomic<uintptr_t> next{0x100};

  // The low two bits are zero in every issued value, so they are shifted out first. Consecutive
  // handles then fall in consecutive shards: 0x100 goes to shard 0, 0x104 to shard 1.
  HandleShard& ShardOf(uintptr_t value) { return shards[(value >> 2) % kShards]; }
  HandleShard& ShardOf(HANDLE handle) { return ShardOf(reinterpret_cast<uintptr_t>(handle)); }
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until exit: handles are closed from atexit paths
  return *table;
}

// The next handle value, wrapping far below the pseudo handles.
uintptr_t NextValue(HandleTable& t) {
  // fetch_add gives each thread a different value without a lock. At the limit the counter is set
  // back to 0x100, but the exchange succeeds only if no other thread has drawn in the meantime, so
  // a reset already made by another thread is not undone.
  uintptr_t value = t.next.fetch_add(4);
  if (value >= 0x7ffffff0u) {
    uintptr_t expected = value + 4;
    t.next.compare_exchange_strong(expected, 0x100);
    value = t.next.fetch_add(4);
  }
  return value;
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

// Returns null for a null object. The reference is moved into the table only once a free value is
// found, so a retry still has it.
HANDLE InsertObject(std::shared_ptr<Object> object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  for (;;) {
    uintptr_t value = NextValue(t);
    HandleShard& shard = t.ShardOf(value);
    std::unique_lock lock(shard.lock);
    if (shard.entries.count(value)) continue;  // still in use after a wrap
    shard.entries[value] = Entry{std::move(object), 0};
    return reinterpret_cast<HANDLE>(value);
  }
}

// The reference is copied under the shared lock, so the object stays alive for the caller even if
// the handle is closed right after. Pseudo handles are not in the table and fail here.
std::shared_ptr<Object> ReferenceObject(HANDLE handle) {
  HandleShard& shard = Table().ShardOf(handle);
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it != shard.entries.end()) return it->second.object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// A live handle of the wrong kind gets the same error as an unknown one; the extra reference is
// dropped on return.
std::shared_ptr<Object> ReferenceObject(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<Object> object = ReferenceObject(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

// Drops the entry without calling OnHandleClosed, checking the protect flag or setting the last
// error; the result tells whether the handle existed.
bool RemoveHandle(HANDLE handle) {
  HandleShard& shard = Table().ShardOf(handle);
  std::unique_lock lock(shard.lock);
  return shard.entries.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

// Shards are locked one after another, so the sum is not a snapshot while other threads open and
// close handles.
size_t HandleCount() {
  size_t n = 0;
  for (HandleShard& shard : Table().shards) {
    std::shared_lock lock(shard.lock);
    n += shard.entries.size();
  }
  return n;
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
    HandleShard& t = Table().ShardOf(handle);
    std::unique_lock lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
      lock.unlock();
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // A protected handle stays open until SetHandleInformation clears the flag.
    if (it->second.flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
      lock.unlock();
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Moving the reference out before the erase keeps the object alive past the lock. If this was
    // the last reference, its destructor runs when the function returns, also outside the lock.
    object = std::move(it->second.object);
    t.entries.erase(it);
  }
  // Outside the table lock: the object may cancel I/O and wake waiters.
  object->OnHandleClosed(handle);
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                            DWORD access, BOOL inherit, DWORD options) {
  // Both process arguments must be the current process's pseudo handle, as this table serves one
  // process.
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The current thread's pseudo handle becomes a real handle to its thread.
  std::shared_ptr<Object> object =
      source == GetCurrentThread() ? std::shared_ptr<Object>(CurrentThreadObject()) : ReferenceObject(source);
  if (!object) return FALSE;
  *target = InsertObject(object);
  // The source is closed after the duplicate is in the table, so the object has an entry
  // throughout.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags) {
  HandleShard& t = Table().ShardOf(handle);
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
  HandleShard& t = Table().ShardOf(handle);
  std::unique_lock lock(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Changes just the bits in mask: with flags 1, mask 2 and new flags 2 the entry ends up as 3.
  it->second.flags = (it->second.flags & ~mask) | (flags & mask);
  return TRUE;
}
