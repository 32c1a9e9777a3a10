// Conversions between the system's wide text (UTF-16) and its ANSI code page
// (UTF-8 on this platform).
#pragma once

#include <windows.h>

#include <string>

namespace tffa {

// Converts `text` to narrow text; false (and `out` emptied) when a null
// pointer is given or the result would exceed `maxBytes` bytes.
bool narrowFromWide(const WCHAR* text, std::string& out, size_t maxBytes);
std::u16string wideFromNarrow(const char* text);

// Length of a NUL-terminated wide text, looking at no more than `max` units.
size_t wideLength(const WCHAR* text, size_t max);

}  // namespace tffa
