// The Windows printf dialect, for the layer's printf family (wsprintfA/W,
// _snprintf, _vsnprintf, sprintf_s, ...) and for the log functions built
// above it, so that the system's format strings stay as written.
//
// Beyond the standard conversions it accepts:
//   %I64d %I64u %I64x %I64X   64-bit integers (also %lld, %llu)
//   %I32d, %Id/%Iu            32-bit and pointer-sized integers
//   %ld %lu %lx               32-bit values (LONG/DWORD), as on Windows
//   %S, %ls, %ws              UTF-16 strings in a narrow format (written as UTF-8)
//   %hs                       narrow strings in either kind of format
//   %C, %lc / %hc             UTF-16 / narrow characters
//   %p                        16 upper-case hex digits, no prefix
// In a wide format %s and %c take UTF-16 and %S/%C take narrow text.
// %n is refused: it consumes its argument and writes nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tarn::format {

std::string VFormat(const char* format, va_list args);
std::string Format(const char* format, ...);
std::u16string VFormatW(const char16_t* format, va_list args);
std::u16string FormatW(const char16_t* format, ...);

// snprintf rules: writes at most size-1 characters and a terminator (when
// size > 0) and returns the length of the whole result (-1 for a null format).
int VFormatTo(char* buffer, size_t size, const char* format, va_list args);
int VFormatToW(char16_t* buffer, size_t size, const char16_t* format, va_list args);

}  // namespace tarn::format
