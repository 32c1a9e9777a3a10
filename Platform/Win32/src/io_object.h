// Objects that ReadFile, WriteFile, CancelIo and FlushFileBuffers act on:
// disk files, device files and serial ports share this interface, so the
// public calls resolve a handle once and dispatch here.
#pragma once

#include <memory>

#include "tarn/object.h"
#include "windows.h"

namespace tarn::win32 {

class IoObject : public Object {
 public:
  using Object::Object;

  // Each returns the Win32 result; `done` may be null for overlapped calls.
  virtual BOOL Read(HANDLE handle, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) = 0;
  virtual BOOL Write(HANDLE handle, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) = 0;
  // Cancels pending requests issued through `handle`; `ov` null for all of them,
  // `this_thread_only` for CancelIo's rule (only the caller's requests).
  virtual BOOL Cancel(HANDLE handle, const OVERLAPPED* ov, bool this_thread_only) = 0;
  virtual BOOL Flush() { return TRUE; }
};

// The I/O object a handle names, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<IoObject> ReferenceIoObject(HANDLE handle);

// Runs work on the layer's I/O threads (overlapped file requests).
void SubmitIoWork(void (*fn)(void*), void* arg);

}  // namespace tarn::win32

namespace tarn::win32 {

// CreateFile's other namespaces: "\\.\Name" device files and COM ports. Each
// answers a new handle or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenDeviceFile(const std::string& name, DWORD access, DWORD share, DWORD flags);
// "COM3" (any case) -> true and the port number.
bool ParseCommName(const std::string& name, int* number);
HANDLE OpenCommPort(int number, DWORD access, DWORD share, DWORD flags);

// Sector size of the file system holding `posix_path`: the direct I/O offset
// alignment it reports, else 512.
DWORD SectorSizeOfPath(const std::string& posix_path);

}  // namespace tarn::win32
