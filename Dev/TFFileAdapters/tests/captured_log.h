// The library log kept in memory while a test runs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "LogFile.h"

namespace tffa_test {

// Swaps itself in as the library's log while it lives and puts the previous one back on
// destruction, so nested instances must be destroyed in reverse order.
class CapturedLog : public Log {
 public:
  CapturedLog() { m_previous = tffa::setLibraryLog(this); }
  ~CapturedLog() override { tffa::setLibraryLog(m_previous); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bool print(const char* format, va_list args) override {
    char line[1024];
    // Output beyond 1,023 characters is cut here.
    std::vsnprintf(line, sizeof line, format, args);
    text += line;
    return true;
  }

  std::string text;

 private:
  Log* m_previous = nullptr;
};

}  // namespace tffa_test
