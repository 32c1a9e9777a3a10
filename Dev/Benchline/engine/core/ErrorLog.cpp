/*
 * Collects error lines in memory and copies each to the main log under the same lock, so both keep
 * the same order. It also holds a logged reader for environment variables.
 */
#include "ErrorLog.h"

#include <map>

#include "AppLog.h"

ErrorLog& ErrorLog::instance() {
  static ErrorLog log;
  return log;
}

// An auto-reset event created signalled works as a lock: one wait passes, and SetEvent admits the
// next. A thread must not wait again while holding it.
ErrorLog::ErrorLog() : m_lock(CreateEventA(nullptr, FALSE, TRUE, nullptr)) {}

ErrorLog::~ErrorLog() {
  if (m_lock != nullptr) CloseHandle(m_lock);
}

void ErrorLog::add(const std::string& text) {
  WaitForSingleObject(m_lock, INFINITE);
  m_lines.push_back(text);
  logText(text + " - Error Log\n");
  SetEvent(m_lock);
}

bool ErrorLog::hasErrors() {
  WaitForSingleObject(m_lock, INFINITE);
  const bool any = !m_lines.empty();
  SetEvent(m_lock);
  return any;
}

void ErrorLog::copyTo(std::list<std::string>& lines) {
  WaitForSingleObject(m_lock, INFINITE);
  lines.insert(lines.end(), m_lines.begin(), m_lines.end());
  SetEvent(m_lock);
}

void ErrorLog::clear() {
  WaitForSingleObject(m_lock, INFINITE);
  m_lines.clear();
  SetEvent(m_lock);
}

// The pointer returned belongs to the calling thread's map and holds until that thread asks for
// the same name again or ends.
const char* getEnvVar(const char* name) {
  if (name == nullptr) return nullptr;
  thread_local std::map<std::string, std::string> values;
  char small[256];
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  const char* result = nullptr;
  // A length of 0 without the not-found error is a variable set to nothing, which gives "" and not
  // null.
  if (n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    std::string value;
    if (n < sizeof small) {
      value.assign(small, n);
    } else {
      // When the buffer is too small, n counts the terminator: a value of 300 characters gives
      // 301, and the second call returns 300.
      value.resize(n);
      n = GetEnvironmentVariableA(name, value.data(), n);
      value.resize(n);
    }
    std::string& kept = values[name];
    kept = value;
    result = kept.c_str();
  }
  logPrint("getEnvVar %s = %s\n", name, result != nullptr ? result : "(null)");
  return result;
}
