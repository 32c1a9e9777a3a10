// Private helpers shared by the file, device, port, mapping, registry and
// module parts of the layer: text conversion, errno mapping, and completion of
// overlapped requests.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "windows.h"

#if !__has_include("win32/sync.h")
// The event calls live with the synchronisation objects; until they are part
// of the build, overlapped completion still works through GetOverlappedResult.
BOOL WINAPI SetEvent(HANDLE hEvent) __attribute__((weak));
BOOL WINAPI ResetEvent(HANDLE hEvent) __attribute__((weak));
#define TARN_HAVE_EVENTS (&SetEvent != nullptr && &ResetEvent != nullptr)
#else
#define TARN_HAVE_EVENTS true
#endif

namespace tarn::win32 {

// What a named section or synchronisation object is shared under between
// processes: its name, behind the scope TARNFELL_OBJECT_SCOPE gives when it
// is set. A test process takes a scope of its own, which the programs it
// starts inherit, so that tests running side by side never meet by name.
inline std::string ScopedObjectName(const std::string& name) {
  const char* scope = std::getenv("TARNFELL_OBJECT_SCOPE");
  return scope != nullptr && *scope ? std::string(scope) + '\n' + name : name;
}

// UTF-16 <-> UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);
inline std::string Narrow(const WCHAR* text) {
  return text ? Narrow(std::u16string_view(text)) : std::string();
}
inline std::u16string Widen(const char* text) {
  return text ? Widen(std::string_view(text)) : std::u16string();
}

// Case-blind comparison of names as Windows does it for ASCII letters.
char FoldAscii(char c);
std::string FoldCase(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// errno of a failed POSIX call -> Win32 error. `path_hint` decides between
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND for ENOENT.
DWORD ErrorFromErrno(int err, const std::string* path_hint = nullptr);
// What a write of `length` bytes at `offset` into the file open on fd at path
// costs against its folder's space limit (tarn/disk_space.h): ERROR_SUCCESS,
// charged, or ERROR_DISK_FULL.
DWORD ChargeFolderSpace(const std::string& path, int fd, uint64_t offset, uint64_t length);
// What the deepest limited folder holding the path (or the path itself) may
// still grow by; UINT64_MAX when none is limited.
uint64_t FolderSpaceFor(const std::string& path);
inline void SetErrorFromErrno(int err, const std::string* path_hint = nullptr) {
  SetLastError(ErrorFromErrno(err, path_hint));
}

namespace io {

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusPending = 0x103;

// Win32 error <-> status word kept in OVERLAPPED::Internal. Errors without a
// status of their own travel as 0xE0000000 | error.
NTSTATUS StatusFromError(DWORD error);
DWORD ErrorFromStatus(NTSTATUS status);

// Marks a request as in progress: Internal = pending, the event reset.
void MarkPending(OVERLAPPED* ov);
// Stores the result, signals the request's event and wakes GetOverlappedResult.
void Complete(OVERLAPPED* ov, NTSTATUS status, ULONG_PTR information);
// Blocks until the request is no longer pending.
void WaitForCompletion(const OVERLAPPED* ov);
bool IsPending(const OVERLAPPED* ov);
// As IsPending, but settles a completion in progress first.
bool StillPending(const OVERLAPPED* ov);

}  // namespace io
}  // namespace tarn::win32
