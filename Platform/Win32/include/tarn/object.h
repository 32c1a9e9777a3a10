// The layer's handle table. Every closable Win32 object (events, mutexes,
// semaphores, threads, files, devices, ports, mappings, find handles) is an
// Object held by shared pointer; a HANDLE names one table entry. Code of the
// layer resolves handles here and nowhere else.
#pragma once

#include <memory>

#include "win32/types.h"

namespace tarn::win32 {

enum class ObjectKind {
  Event,
  Mutex,
  Semaphore,
  Thread,
  Process,
  File,
  Device,
  CommPort,
  FileMapping,
  FindFile,
  Timer,
  Other,
};

const char* ObjectKindName(ObjectKind kind);

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(ObjectKind kind) : kind_(kind) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  ObjectKind kind() const { return kind_; }

  // One handle to the object is being closed (CloseHandle). Files and devices
  // cancel the I/O that was issued through that handle here.
  virtual void OnHandleClosed(HANDLE handle) {}

 private:
  ObjectKind kind_;
};

// Adds the object to the table and returns a new handle to it.
HANDLE InsertObject(std::shared_ptr<Object> object);

// The object a handle names, or null (and ERROR_INVALID_HANDLE) for a handle
// that is not in the table. Pseudo handles are not resolved here.
std::shared_ptr<Object> ReferenceObject(HANDLE handle);

// As ReferenceObject, and null (ERROR_INVALID_HANDLE) when the object is not
// of the given kind.
std::shared_ptr<Object> ReferenceObject(HANDLE handle, ObjectKind kind);

template <class T>
std::shared_ptr<T> ReferenceObjectAs(HANDLE handle, ObjectKind kind) {
  return std::static_pointer_cast<T>(ReferenceObject(handle, kind));
}

// Removes a handle from the table; false for an unknown handle.
bool RemoveHandle(HANDLE handle);

// Number of live handles (for leak checks in tests).
size_t HandleCount();

}  // namespace tarn::win32
