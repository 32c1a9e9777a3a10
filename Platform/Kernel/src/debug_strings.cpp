// DbgPrint and the bounded string formatting of ntstrsafe.h, over the Win32
// layer's printf dialect and debug sink.
#include <cstdarg>

#include "internal.h"
#include "ntstrsafe.h"
#include "tarn/debug_sink.h"
#include "tarn/format.h"

// A null format is refused before the argument list is opened. The text is formatted into a
// std::string first, so this function sets no length limit of its own.
ULONG DbgPrint(PCSTR format, ...) {
  if (!format) return ULONG(STATUS_INVALID_PARAMETER);
  va_list args;
  va_start(args, format);
  std::string text = tarn::format::VFormat(format, args);
  va_end(args);
  tarn::debug::Write(text);
  return STATUS_SUCCESS;
}

namespace {

// Shared by the wide and narrow functions; `characters` is the capacity including the terminator.
// The formatter's result decides the status: with 8 characters, a length of 7 succeeds and 8
// returns STATUS_BUFFER_OVERFLOW.
template <typename Char, typename Formatter>
NTSTATUS Bounded(Char* destination, size_t characters, const Char* format, Formatter formatter) {
  if (!destination || characters == 0 || characters > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  if (!format) {
    // Leaves an empty string, so a caller that ignores the status does not read stale contents.
    destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  int length = formatter(destination, characters);
  if (length < 0) {
    destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  return size_t(length) < characters ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

NTSTATUS RtlStringCbVPrintfW(PWSTR destination, size_t bytes, PCWSTR format, va_list args) {
  // The division rounds down, so a trailing partial character is never counted as room. Formatting
  // uses a copy of `args`, which leaves the caller's list unconsumed.
  return Bounded(destination, bytes / sizeof(WCHAR), format, [&](PWSTR d, size_t n) {
    va_list copy;
    va_copy(copy, args);
    int length = tarn::format::VFormatToW(d, n, format, copy);
    va_end(copy);
    return length;
  });
}

NTSTATUS RtlStringCbPrintfW(PWSTR destination, size_t bytes, PCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlStringCbVPrintfW(destination, bytes, format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR destination, size_t characters, PCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  // The limit is tested before the multiplication, since a huge count could wrap to a small byte
  // size and pass the check in Bounded.
  NTSTATUS status = characters > NTSTRSAFE_MAX_CCH
                        ? STATUS_INVALID_PARAMETER
                        : RtlStringCbVPrintfW(destination, characters * sizeof(WCHAR), format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfA(char* destination, size_t bytes, const char* format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = Bounded(destination, bytes, format, [&](char* d, size_t n) {
    va_list copy;
    va_copy(copy, args);
    int length = tarn::format::VFormatTo(d, n, format, copy);
    va_end(copy);
    return length;
  });
  va_end(args);
  return status;
}
