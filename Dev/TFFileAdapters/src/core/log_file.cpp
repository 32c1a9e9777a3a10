/*
 * Writes formatted lines to log files and to the debugger. logPrint loads the shared log pointer
 * and passes its arguments to that log's print; with no log set it returns false. LogFile formats
 * the text first, then holds its event while it stamps, writes and flushes, so lines from several
 * threads do not mix.
 */
#include <tarn/format.h>

#include <atomic>
#include <new>
#include <string>

#include "LogFile.h"
#include "adapter_helpers.h"

// Milliseconds of the performance counter, truncated toward zero (from the
// SDK's common helpers, linked in statically).
__int64 qpcMilliseconds();

namespace {

std::atomic<Log*> g_libraryLog{nullptr};

}  // namespace

bool Log::print(const char*, va_list) { return false; }

LogFile::LogFile(const char* path, bool flag, bool stamp)
    : m_path(path != nullptr ? path : ""), m_flag(flag ? 1 : 0), m_stamp(stamp ? 1 : 0) {
  // Auto-reset and signalled at first, so the event works as a lock: a wait takes it and SetEvent
  // gives it back to one waiter.
  m_writer = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  if (path != nullptr) m_stream = std::fopen(path, "w");
}

LogFile::~LogFile() {
  if (m_stream != nullptr) std::fclose(m_stream);
  if (m_writer != nullptr) CloseHandle(m_writer);
}

bool LogFile::print(const char* format, va_list args) {
  if (m_stream == nullptr || m_writer == nullptr || format == nullptr) return false;
  // Formats follow the Windows printf dialect (%I64d and 32-bit %ld).
  const std::string text = tarn::format::VFormat(format, args);
  WaitForSingleObject(m_writer, INFINITE);
  if (m_stamp) std::fputs(tarn::format::Format("tm:%I64d ", qpcMilliseconds()).c_str(), m_stream);
  std::fwrite(text.data(), 1, text.size(), m_stream);
  std::fflush(m_stream);
  SetEvent(m_writer);
  return true;
}

bool LogFile::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = print(format, args);
  va_end(args);
  return ok;
}

LogFile* openLogFile(const char* path, bool flag, bool stamp) {
  LogFile* log = new (std::nothrow) LogFile(path, flag, stamp);
  // The constructor cannot return a failure, so a log whose file did not open is deleted here and
  // the caller gets null.
  if (log != nullptr && !log->isOpen()) {
    delete log;
    log = nullptr;
  }
  return log;
}

bool logPrint(const char* format, ...) {
  Log* log = g_libraryLog.load(std::memory_order_acquire);
  if (log == nullptr) return false;
  va_list args;
  va_start(args, format);
  const bool ok = log->print(format, args);
  va_end(args);
  return ok;
}

namespace tffa {
// The previous log is handed back, not freed; the caller has to delete it, as openLibraryLog does.
Log* setLibraryLog(Log* log) { return g_libraryLog.exchange(log, std::memory_order_acq_rel); }

void debugPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = tarn::format::VFormat(format, args);
  va_end(args);
  OutputDebugStringA(text.c_str());
}
}  // namespace tffa
