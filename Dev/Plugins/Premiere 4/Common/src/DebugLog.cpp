/*
 * Writes formatted text lines to a log file and keeps one log for the module as a whole. The print
 * calls turn their arguments into UTF-8 text first, then write it under the log's lock, with an
 * optional time stamp in front. The free functions reach the module's log through an atomic
 * pointer and answer false while none is set, so callers may log at any time before
 * setModuleDebugLog.
 */
#include "DebugLog.h"

#include <stdarg.h>
#include <tarn/format.h>

#include <atomic>
#include <string>

namespace {

std::atomic<DebugLog*> g_moduleLog{nullptr};

// The module's log lives until the module is unloaded; the host may call
// Startup without a matching Shutdown, so the file is closed here.
struct ModuleLogCloser {
  // The pointer is swapped to null before the delete, so a logPrint that comes later finds no log.
  ~ModuleLogCloser() { delete g_moduleLog.exchange(nullptr); }
} g_moduleLogCloser;

long long millisecondsNow() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  if (frequency.QuadPart == 0) return 0;
  // Divides by whole ticks per millisecond: at 10,000,000 ticks a second the divisor is 10,000,
  // and 25,000,000 ticks give 2500. A frequency below 1000 would make the divisor 0, so 1 stands
  // in.
  return now.QuadPart / (frequency.QuadPart / 1000 ? frequency.QuadPart / 1000 : 1);
}

std::string toUtf8(const std::u16string& text) {
  if (text.empty()) return {};
  int needed = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(text.c_str()), int(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(size_t(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(text.c_str()), int(text.size()), out.data(),
                      needed, nullptr, nullptr);
  return out;
}

}  // namespace

DebugLog::DebugLog(FILE* file, DWORD storedWord, bool timeStamps)
    : m_file(file), m_storedWord(storedWord), m_timeStamps(timeStamps) {}

DebugLog::~DebugLog() { close(); }

DebugLog* DebugLog::create(const char* path, DWORD storedWord, bool timeStamps) {
  if (path == nullptr) return nullptr;
  // Mode "w" empties a file left from before; _SH_DENYNO lets others open it while it is being
  // written.
  FILE* file = _fsopen(path, "w", _SH_DENYNO);
  if (file == nullptr) return nullptr;
  return new DebugLog(file, storedWord, timeStamps);
}

bool DebugLog::printV(const char* format, va_list args) {
  if (m_file == nullptr || format == nullptr) return false;
  std::string text = tarn::format::VFormat(format, args);
  m_lock.lock();
  if (m_timeStamps) fputs(tarn::format::Format("tm:%I64d ", millisecondsNow()).c_str(), m_file);
  fputs(text.c_str(), m_file);
  // Flushed on every call, so the text has left the process's buffer if the host then crashes.
  fflush(m_file);
  m_lock.unlock();
  return true;
}

bool DebugLog::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool written = printV(format, args);
  va_end(args);
  return written;
}

bool DebugLog::printVW(const WCHAR* format, va_list args) {
  if (m_file == nullptr || format == nullptr) return false;
  std::string text = toUtf8(tarn::format::VFormatW(reinterpret_cast<const char16_t*>(format), args));
  m_lock.lock();
  if (m_timeStamps) fputs(tarn::format::Format("tm:%I64d ", millisecondsNow()).c_str(), m_file);
  fputs(text.c_str(), m_file);
  fflush(m_file);
  m_lock.unlock();
  return true;
}

bool DebugLog::printW(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  bool written = printVW(format, args);
  va_end(args);
  return written;
}

void DebugLog::close() {
  m_lock.lock();
  if (m_file != nullptr) {
    fclose(m_file);
    m_file = nullptr;
  }
  m_lock.unlock();
}

DebugLog* moduleDebugLog() { return g_moduleLog.load(); }

// Does not delete the log it replaces; only the one still set at unload is deleted by the closer.
void setModuleDebugLog(DebugLog* log) { g_moduleLog.store(log); }

bool logPrint(const char* format, ...) {
  DebugLog* log = moduleDebugLog();
  if (log == nullptr) return false;
  va_list args;
  va_start(args, format);
  bool written = log->printV(format, args);
  va_end(args);
  return written;
}

bool logPrintW(const WCHAR* format, ...) {
  DebugLog* log = moduleDebugLog();
  if (log == nullptr) return false;
  va_list args;
  va_start(args, format);
  bool written = log->printVW(format, args);
  va_end(args);
  return written;
}

// Wraps after 2^32 ms, about 49.7 days; an unsigned difference of two readings stays right across
// one wrap.
DWORD elapsedMilliseconds() { return DWORD(millisecondsNow()); }
