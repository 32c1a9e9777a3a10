// The debug log: printf-style entries written into a text file, one writer at
// a time, each optionally stamped with milliseconds of the performance counter.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

class Log {
 public:
  virtual ~Log() = default;
  // Writes one entry; the base writes nothing and answers false.
  virtual bool print(const char* format, va_list args);
};

class LogFile : public Log {
 public:
  // Opens `path` for writing (created or truncated). `flag` is kept and read
  // by nothing; `stamp` puts "tm:<ms> " in front of every entry.
  LogFile(const char* path, bool flag, bool stamp);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() override;

  // False when the file did not open; otherwise writes the entry (no new line
  // is added), flushes and answers true.
  bool print(const char* format, va_list args) override;
  bool printf(const char* format, ...);

  bool isOpen() const { return m_stream != nullptr; }
  const std::string& path() const { return m_path; }

 private:
  FILE* m_stream = nullptr;
  std::string m_path;
  HANDLE m_writer = nullptr;  // auto-reset, signalled while no entry is being written
  BYTE m_flag = 0;
  BYTE m_stamp = 0;
};

// A new LogFile, or null when the file did not open.
__declspec(dllexport) LogFile* openLogFile(const char* path, bool flag, bool stamp);

// Writes through the library's log; false (nothing written) while the library
// has no log.
__declspec(dllexport) bool logPrint(const char* format, ...);

namespace tffa {
// Makes `log` the library's log (null switches logging off) and answers the
// log it replaces, which the caller then owns.
Log* setLibraryLog(Log* log);
}  // namespace tffa
