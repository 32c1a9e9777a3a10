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
  OutputDebugStringA(text);
}

}  // namespace hanc
