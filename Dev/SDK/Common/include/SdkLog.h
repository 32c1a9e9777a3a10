// The SDK libraries' debug log and millisecond timing.
//
// Every SDK library links these functions in and so holds its own log object:
// logging is off until the library's log start finds TARNFELL_LOG set and opens
// its log file, and then stays on for the life of the process. Entries are
// printf-style (Windows dialect: %I64d, %ld for 32-bit values), stamped with the
// performance counter in milliseconds and written through at once.
#pragma once

#include <stdarg.h>
#include <windows.h>

// One library's log: the open log file, the event that admits one writer at a
// time (auto-reset, created signalled) and the time-stamp switch.
struct SdkLog {
  HANDLE file;
  HANDLE writerEvent;
  BYTE timeStamps;
};

// Reads TARNFELL_LOG into the library's buffer and echoes it to the log, if one
// is open. Null when the variable is missing, empty or longer than the buffer.
WCHAR* getEnvVar();

// Opens (truncates) a log file, held exclusively while open. Null when it
// cannot be opened. The object is never closed: it lives as long as the process.
SdkLog* openLogFile(LPCWSTR path);

// The library's log object, null while logging is off.
SdkLog* sdkLogObject();
void setSdkLogObject(SdkLog* log);

// Write one entry to the library's log; false while no log is open.
bool logPrintV(const char* format, va_list args);
bool logPrint(const char* format, ...);

// Version information of a module loaded in the process.
struct ModuleInfo {
  WCHAR fileVersion[100];
  WCHAR productVersion[100];
  WCHAR fullPath[256];

  // 0 done; 1 the module is not loaded; 2 no version resource; 3 no memory.
  static int getModuleInfo(const char* moduleName, ModuleInfo* info);
  // Writes the module's result, path and versions to the log, when one is open.
  static void logModuleInfo(const char* moduleName);
};

// Logs the version lines of the system's sibling libraries, in a fixed order.
void logSiblingModules();

// The log start every SDK library runs once, before it starts threads of its
// own: with TARNFELL_LOG naming a folder, opens <folder>\Log<logFileName>
// (logFileName keeps its leading backslash, e.g. L"\\TarnSonyLog.txt") and
// writes the sibling libraries' versions. True when this call opened the log.
bool startSdkLog(LPCWSTR logFileName);

// Millisecond time from the performance counter.
void qpcCalibrate();
__int64 qpcMilliseconds();
