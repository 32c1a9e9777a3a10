// The installer's property read over sessions a test fills. Windows' rules:
// a missing property reads as empty; a buffer too small (or none) answers
// ERROR_MORE_DATA with the length without the terminator, and the value cut
// to fit; an unknown handle answers ERROR_INVALID_HANDLE.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tarn/exports.h"
#include "tarn/inf_file.h"
#include "tarn/msi_session.h"
#include "winerror.h"
#include "win32/handles.h"

namespace {
std::mutex g_lock;
std::map<MSIHANDLE, std::map<std::string, std::string>> g_sessions;
MSIHANDLE g_next = 0x4000;
}  // namespace

namespace tarn::msi {
MSIHANDLE OpenSession(const std::map<std::string, std::string>& properties) {
  std::lock_guard l(g_lock);
  g_sessions[++g_next] = properties;
  return g_next;
}
void CloseSession(MSIHANDLE session) {
  std::lock_guard l(g_lock);
  g_sessions.erase(session);
}
}  // namespace tarn::msi

extern "C" UINT WINAPI MsiGetPropertyA(MSIHANDLE session, LPCSTR name, LPSTR buffer, DWORD* length) {
  if (!name || (buffer && !length)) return ERROR_INVALID_PARAMETER;
  std::string value;
  {
    std::lock_guard l(g_lock);
    auto s = g_sessions.find(session);
    if (s == g_sessions.end()) return ERROR_INVALID_HANDLE;
    auto p = s->second.find(name);
    if (p != s->second.end()) value = p->second;
  }
  if (!length) return ERROR_SUCCESS;
  const DWORD room = *length;
  *length = DWORD(value.size());
  if (!buffer || room <= value.size()) {
    if (buffer && room) {
      std::memcpy(buffer, value.data(), room - 1);
      buffer[room - 1] = 0;
    }
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return ERROR_SUCCESS;
}

TARN_EXPORTS_BEGIN
TARN_EXPORT("MsiGetPropertyA", 79, MsiGetPropertyA)
TARN_EXPORTS_END
