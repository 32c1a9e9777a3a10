// The application's two log files in the "Log\" folder beside the program:
// the main log ("ArvLog <hour> <minute> <second> <day> <month> <year>.txt")
// and the play-list feeder's log ("scsi_log.txt"). Writing is a no-op while
// a log is not open. Formats follow the Windows printf dialect.
#pragma once

#include <string>

// Opens both logs (making the folder); false when either failed to open.
bool openAppLogs();
// Opens both logs in the given folder (ending with a backslash).
bool openAppLogsIn(const std::string& folder);
void closeAppLogs();
bool appLogOpen();
// The main log's path, empty while it is closed.
std::string appLogPath();

// The main log: printf-style, and literal text.
void logPrint(const char* format, ...);
void logText(const std::string& text);
// The feeder's log.
void feederLogPrint(const char* format, ...);

// The command log: the command interface's trace ("cmdlog.txt"). Writing is
// a no-op while it is not open.
bool openCommandLog(const std::string& path);
void closeCommandLog();
std::string commandLogPath();
void cmdLogPrint(const char* format, ...);
