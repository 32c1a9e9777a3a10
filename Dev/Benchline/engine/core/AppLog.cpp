/*
 * Keeps three separate text logs (main, feeder and command), each a TextLog created on first use.
 * The print functions format the whole text first and pass it to write in one piece, so output
 * from several threads does not mix within a message. Each log has its own lock, and text for a
 * closed log is dropped, so callers may log before opening and after closing.
 */
#include "AppLog.h"

#include <tarn/format.h>
#include <windows.h>

#include <cstdarg>
#include <mutex>

namespace {

// A null m_file means closed. The lock is not recursive, so code that already holds it calls
// closeLocked and not close.
class TextLog {
 public:
  bool open(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    closeLocked();
    // CREATE_ALWAYS empties an existing file, so "scsi_log.txt" starts afresh at each opening.
    // Other programs may read the log while it is being written.
    m_file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) {
      m_file = nullptr;
      return false;
    }
    m_path = path;
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_lock);
    closeLocked();
  }
  void write(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file == nullptr) return;
    DWORD written = 0;
    WriteFile(m_file, text.data(), DWORD(text.size()), &written, nullptr);
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file != nullptr;
  }
  std::string path() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_path;
  }

 private:
  void closeLocked() {
    if (m_file != nullptr) CloseHandle(m_file);
    m_file = nullptr;
    m_path.clear();
  }

  std::mutex m_lock;
  HANDLE m_file = nullptr;
  std::string m_path;
};

TextLog& mainLog() {
  static TextLog log;
  return log;
}

TextLog& feederLog() {
  static TextLog log;
  return log;
}

// Keeps the final backslash: "C:\App\prog.exe" gives "C:\App\". A path without one gives an empty
// string.
std::string programFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string full(path, n);
  const size_t slash = full.rfind('\\');
  return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

}  // namespace

bool openAppLogs() { return openAppLogsIn(programFolder() + "Log\\"); }

bool openAppLogsIn(const std::string& folder) {
  // The result is not needed: the call also fails when the folder already exists, and a folder
  // that is really missing shows when the files fail to open.
  CreateDirectoryA(folder.c_str(), nullptr);
  SYSTEMTIME t;
  GetLocalTime(&t);
  // 14:05:09 on 7 March 2024 gives "ArvLog 14 05 09 07 03 24.txt".
  const std::string name = tarn::format::Format("ArvLog %02d %02d %02d %02d %02d %02d.txt", t.wHour,
                                                t.wMinute, t.wSecond, t.wDay, t.wMonth, t.wYear % 100);
  // Both results are stored before they are combined, so a failure of the main log does not keep
  // the feeder's log from opening.
  const bool main = mainLog().open(folder + name);
  const bool feeder = feederLog().open(folder + "scsi_log.txt");
  return main && feeder;
}

void closeAppLogs() {
  mainLog().close();
  feederLog().close();
}

bool appLogOpen() { return mainLog().isOpen(); }

std::string appLogPath() { return mainLog().path(); }

void logPrint(const char* format, ...) {
  // This check only saves the formatting; write tests the file again under the lock, since the log
  // may be closed in between.
  if (format == nullptr || !mainLog().isOpen()) return;
  va_list args;
  va_start(args, format);
  const std::string text = tarn::format::VFormat(format, args);
  va_end(args);
  mainLog().write(text);
}

// The text is not used as a format, so percent signs in it are written as they are.
void logText(const std::string& text) { mainLog().write(text); }

void feederLogPrint(const char* format, ...) {
  if (format == nullptr || !feederLog().isOpen()) return;
  va_list args;
  va_start(args, format);
  const std::string text = tarn::format::VFormat(format, args);
  va_end(args);
  feederLog().write(text);
}

namespace {

TextLog& commandLog() {
  static TextLog log;
  return log;
}

}  // namespace

bool openCommandLog(const std::string& path) { return commandLog().open(path); }

void closeCommandLog() { commandLog().close(); }

std::string commandLogPath() { return commandLog().path(); }

void cmdLogPrint(const char* format, ...) {
  if (format == nullptr || !commandLog().isOpen()) return;
  va_list args;
  va_start(args, format);
  const std::string text = tarn::format::VFormat(format, args);
  va_end(args);
  commandLog().write(text);
}
