// Helpers for the file, device, port and registry tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/scratch.h"
#include "windows.h"

namespace w2test {

// A fresh folder under `base` (created when missing), removed by the scratch
// cleanup only when it lies in the scratch root.
inline std::string MakeFolder(const std::string& base, const std::string& tag) {
  mkdir(base.c_str(), 0777);
  std::string templ = base + "/" + tag + "-XXXXXX";
  if (!mkdtemp(templ.data())) return {};
  return templ;
}

inline std::string Scratch(const std::string& tag) { return MakeFolder(testing_support::ScratchRoot(), tag); }

// Windows form of a POSIX path under drive C: (the default drive table).
inline std::string Win(const std::string& posix) {
  std::string out = "C:" + posix;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// A manual-reset event when the synchronisation calls are part of the build.
inline HANDLE MakeEvent() {
#if __has_include("win32/sync.h")
  return CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
  return nullptr;
#endif
}
inline bool EventSignalled(HANDLE ev) {
#if __has_include("win32/sync.h")
  return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;
#else
  (void)ev;
  return true;
#endif
}
inline void WaitEvent(HANDLE ev) {
#if __has_include("win32/sync.h")
  if (ev) WaitForSingleObject(ev, INFINITE);
#else
  (void)ev;
#endif
}
inline void CloseEvent(HANDLE ev) {
  if (ev) CloseHandle(ev);
}

}  // namespace w2test
