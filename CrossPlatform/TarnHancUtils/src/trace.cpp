// The library's reports go to the debug output, as on Windows.
#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "hanc_internal.h"

namespace hanc {

void Trace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
#if __has_include("win32/debug.h")
  OutputDebugStringA(text);
#else
  (void)text;  // no debug output in this build of the platform layer yet
#endif
}

}  // namespace hanc
