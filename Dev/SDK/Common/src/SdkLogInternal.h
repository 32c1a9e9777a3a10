// Helpers shared by the log sources of this library.
#pragma once

#include <stdarg.h>
#include <windows.h>

#include <string>

namespace sdklog {

// The caller's printf-style text (Windows dialect) as one string.
std::string formatText(const char* format, va_list args);

// Wide text as multibyte text of at most maxBytes - 1 bytes, cut on a
// character boundary.
std::string toMultiByte(const WCHAR* text, size_t maxBytes);

}  // namespace sdklog
