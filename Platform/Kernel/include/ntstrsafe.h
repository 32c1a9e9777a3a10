// Bounded string formatting for drivers. The destination size is in bytes;
// the result is always terminated when the size allows a terminator.
//   STATUS_SUCCESS            the whole text fitted
//   STATUS_BUFFER_OVERFLOW    it was cut to fit (still terminated)
//   STATUS_INVALID_PARAMETER  no destination, a size of 0 or above the limit
// Formats follow the Windows printf dialect; in the wide forms %s takes UTF-16.
#pragma once

#include <cstdarg>

#include "wdm.h"

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS RtlStringCbPrintfW(PWSTR destination, size_t bytes, PCWSTR format, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR destination, size_t bytes, PCWSTR format, va_list args);
NTSTATUS RtlStringCchPrintfW(PWSTR destination, size_t characters, PCWSTR format, ...);
NTSTATUS RtlStringCbPrintfA(char* destination, size_t bytes, const char* format, ...);
