/*
 * Formats printf-style messages into 512 bytes, cutting longer ones, for the debugger; without
 * win32/debug.h they are dropped.
 */
#include "loomset_trace.h"

#include <cstdarg>
#include <cstdio>

#include <windows.h>

namespace loomset {

void Trace(const char* format, ...) {
#if __has_include("win32/debug.h")
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  OutputDebugStringA(line);
#else
  (void)format;
#endif
}

}  // namespace loomset
