// A module's debug log file. Each plug-in module makes one at start-up when
// TARNFELL_LOG is set; logPrint and logPrintW write through it and do nothing
// while there is none.
#pragma once

#include <TaskQueue.h>
#include <stdio.h>
#include <windows.h>

class DebugLog {
 public:
  // Opens (truncates) the file, a Windows path. Null when it does not open.
  static DebugLog* create(const char* path, DWORD storedWord, bool timeStamps);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // One entry in the Windows printf dialect, written through at once; with
  // time stamps each entry starts "tm:<milliseconds> ". False without a file.
  bool print(const char* format, ...);
  bool printV(const char* format, va_list args);
  bool printW(const WCHAR* format, ...);
  bool printVW(const WCHAR* format, va_list args);
  void close();

  DWORD storedWord() const { return m_storedWord; }

 private:
  DebugLog(FILE* file, DWORD storedWord, bool timeStamps);

  FILE* m_file;
  EventLock m_lock;
  DWORD m_storedWord;
  bool m_timeStamps;
};

// The module's log (null while logging is off). The module owns it.
DebugLog* moduleDebugLog();
void setModuleDebugLog(DebugLog* log);

bool logPrint(const char* format, ...);
bool logPrintW(const WCHAR* format, ...);

// The path and version record of a module loaded in the process, and of the
// system's sibling libraries, into the module's log.
void logModuleVersion(const char* moduleName);
void logSiblingModules();

// Millisecond time from the performance counter, as a 32-bit count; the
// frequency is read once.
DWORD elapsedMilliseconds();
