// Failures the user must see, collected from any thread and shown later by
// the application all together; and the application's debug switches read
// from the environment.
#pragma once

#include <windows.h>

#include <list>
#include <string>

class ErrorLog {
 public:
  // Built on the first call (the application makes it on its main thread at
  // start-up).
  static ErrorLog& instance();

  ErrorLog();
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  ~ErrorLog();

  // Keeps a copy and writes the text, then " - Error Log\n", to the main log.
  // The text is never read as a format.
  void add(const std::string& text);
  bool hasErrors();
  // Appends every line, in order.
  void copyTo(std::list<std::string>& lines);
  void clear();

 private:
  HANDLE m_lock;  // auto-reset event, signalled while nobody holds it
  std::list<std::string> m_lines;
};

// The value of an environment variable, or null when it is not set; logs
// "getEnvVar <name> = <value>" ("(null)" for a variable not set). The text
// stays valid until the same thread reads the same variable again.
const char* getEnvVar(const char* name);
