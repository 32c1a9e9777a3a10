// Starting and stopping the runtime, handles and path conversion.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Movies.h"
#include "runtime_state.h"
#include "tarn/quicktime_runtime.h"

namespace {
// Relaxed order is enough because the count publishes no other memory; it goes up once a new block
// is complete and down after one is freed.
std::atomic<int> g_live_handles{0};
}  // namespace

int QTRuntimeLiveHandles() { return g_live_handles.load(std::memory_order_relaxed); }

namespace qtrt {

State& state() {
  static State s;
  return s;
}

void setError(OSErr error) { state().lastError = error; }

namespace {

// The runtime counts as installed when its installation has recorded the
// folder of its component file.
bool runtimeInstalled() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD bytes = 0;
  // A null data pointer asks only for the type and size. A size of 1 is just a terminator, so an
  // empty folder string does not count as installed.
  const LONG result = RegQueryValueExA(key, "QuickTime.qts folder", nullptr, &type, nullptr, &bytes);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 1;
}

struct HandleBlock {
  char* data;  // must stay first: a Handle points at it
  long size;
};

}  // namespace
}  // namespace qtrt

using namespace qtrt;

extern "C" {

// Starts and stops are counted: the layer runs while any client has it
// started.
OSErr InitializeQTML(long) {
  // Refused before either counter moves, so a failed start needs no matching stop.
  if (!runtimeInstalled()) return fnfErr;
  state().mediaLayerStarts++;
  state().mediaLayer++;
  return noErr;
}

void TerminateQTML(void) {
  // A surplus stop is dropped without being counted, which keeps the outstanding count from going
  // negative.
  if (state().mediaLayer == 0) return;
  state().mediaLayerStops++;
  state().mediaLayer--;
}

OSErr EnterMovies(void) {
  if (state().mediaLayer == 0) return movieToolboxUninitialized;
  state().toolbox++;
  setError(noErr);
  return noErr;
}

void ExitMovies(void) {
  if (state().toolbox > 0) state().toolbox--;
}

OSErr GetMoviesError(void) { return state().lastError; }

Handle NewHandleClear(long size) {
  if (size < 0) return nullptr;
  auto* block = new (std::nothrow) HandleBlock{nullptr, size};
  if (block == nullptr) return nullptr;
  // The extra byte keeps a zero-size request a real allocation and, being zeroed, puts a null byte
  // after the data.
  block->data = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
  if (block->data == nullptr) {
    delete block;
    return nullptr;
  }
  g_live_handles.fetch_add(1, std::memory_order_relaxed);
  return &block->data;
}

long GetHandleSize(Handle h) { return h == nullptr ? 0 : reinterpret_cast<HandleBlock*>(h)->size; }

OSErr SetHandleSize(Handle h, long size) {
  if (h == nullptr || size < 0) return paramErr;
  auto* block = reinterpret_cast<HandleBlock*>(h);
  // If realloc fails, the old data stays allocated and the block untouched, so the handle remains
  // usable at its old size. On success the data may move: the handle stays the same, but a pointer
  // read from it earlier is stale.
  char* grown = static_cast<char*>(std::realloc(block->data, size_t(size) + 1));
  if (grown == nullptr) return memFullErr;
  // Growing from 4 to 10 clears bytes 4 to 9; shrinking clears nothing.
  if (size > block->size) std::memset(grown + block->size, 0, size_t(size - block->size));
  block->data = grown;
  block->size = size;
  return noErr;
}

void DisposeHandle(Handle h) {
  if (h == nullptr) return;
  auto* block = reinterpret_cast<HandleBlock*>(h);
  std::free(block->data);
  delete block;
  g_live_handles.fetch_sub(1, std::memory_order_relaxed);
}

OSErr NativePathNameToFSSpec(const char* path, FSSpec* fileSpec, long) {
  if (path == nullptr || fileSpec == nullptr) return paramErr;
  const size_t length = std::strlen(path);
  // The terminator must fit too, so the longest path accepted is one byte shorter than the array.
  if (length == 0 || length >= sizeof fileSpec->path) return paramErr;
  std::memcpy(fileSpec->path, path, length + 1);
  return noErr;
}

}  // extern "C"

int QTRuntimeMediaLayerStarts() { return state().mediaLayerStarts; }
int QTRuntimeMediaLayerStops() { return state().mediaLayerStops; }
