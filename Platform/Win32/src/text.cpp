// Code page conversion, wide strings over char16_t, the C runtime's string
// extras and the printf family in the Windows dialect.
#include <errno.h>
#include <locale.h>
#include <strings.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tarn/format.h"
#include "tarn/utf.h"
#include "windows.h"

using namespace tarn::win32;

namespace {

// Converts, compares, copies, parses and prints text whose wide characters are 16-bit units, with
// narrow text converted as UTF-8 whichever of the accepted code pages is named. Most entry points
// are thin shells over a few helpers: case-insensitive wide comparison goes through towlower16,
// the bounded copies through CopyS, and narrow number output through IntToString. The printf
// functions format the whole result into a temporary string first, then cut it, copy it or reject
// it according to the rules of the function called. The state kept between calls is one locale
// object, created at first use. Converters report errors through SetLastError, while the bounded
// copies return an error code.
bool KnownCodePage(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8 || cp == CP_MACCP;
}

// Case folding over the Basic Multilingual Plane through the C.UTF-8 locale.
locale_t Utf8Locale() {
  // Created once, on the first call, and kept for the life of the process. A failed newlocale is
  // remembered as null too, so callers have to test the result.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

template <class Ch>
std::basic_string<Ch> ToString(const Ch* s) {
  return s ? std::basic_string<Ch>(s) : std::basic_string<Ch>();
}

// Writes the digits of `magnitude` in `radix`, with letters from 'a' for digits above 9. No buffer
// size is passed, so the caller must have room for the longest case: 64 digits in base 2 plus the
// terminator. A radix outside 2 to 36 gives an empty string.
char* IntToString(unsigned long long magnitude, bool negative, char* buffer, int radix) {
  if (!buffer) return buffer;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return buffer;
  }
  char tmp[72];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse below. The test sits at the end so
  // that 0 still yields one digit, "0".
  do {
    unsigned digit = unsigned(magnitude % unsigned(radix));
    tmp[n++] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= unsigned(radix);
  } while (magnitude);
  char* p = buffer;
  if (negative) *p++ = '-';
  while (n) *p++ = tmp[--n];
  *p = 0;
  return buffer;
}

// In base 10, -255 becomes "-255"; in base 16 it becomes the 64-bit pattern ffffffffffffff01. The
// magnitude is taken by unsigned subtraction because negating the smallest long long as a signed
// value would overflow.
char* SignedToString(long long v, char* buffer, int radix) {
  // Windows writes negative values as signed only in base 10.
  if (radix == 10 && v < 0)
    return IntToString(0ull - static_cast<unsigned long long>(v), true, buffer, radix);
  return IntToString(static_cast<unsigned long long>(v), false, buffer, radix);
}

}  // namespace

// Returns the number of 16-bit units written, or needed when `out_size` is 0, and 0 on failure
// with the last error set. A zero `in_size` counts as an invalid argument, not as an empty string.
int WINAPI MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR in, int in_size, LPWSTR out, int out_size) {
  if (!in || in_size == 0 || out_size < 0 || (out_size > 0 && !out) || !KnownCodePage(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative size means terminated input, and the terminator is converted and counted as well.
  // With an explicit size nothing is added: "é" passed with -1 is 3 bytes and gives 2 units, while
  // passed with 2 it gives 1 unit and no terminator.
  size_t n = in_size < 0 ? strlen(in) + 1 : size_t(in_size);
  bool valid = true;
  std::u16string wide = Utf8ToUtf16(std::string_view(in, n), &valid);
  // Malformed input fails only when the caller asks for it; otherwise the converter's output is
  // used as it is.
  if (!valid && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (out_size == 0) return int(wide.size());
  // Checked before anything is written, so a buffer that is too small is left untouched.
  if (wide.size() > size_t(out_size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return int(wide.size());
}

// Mirrors MultiByteToWideChar, including the size query and the counted terminator for a negative
// `in_size`. Sizes on the output side are bytes, and one unit may need up to three of them, so the
// unit count is not a sufficient buffer size. `default_char` has no effect.
int WINAPI WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR in, int in_size, LPSTR out, int out_size,
                               LPCSTR default_char, LPBOOL used_default) {
  if (!in || in_size == 0 || out_size < 0 || (out_size > 0 && !out) || !KnownCodePage(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = in_size < 0 ? Utf16Length(in) + 1 : size_t(in_size);
  bool valid = true;
  std::string narrow = Utf16ToUtf8(std::u16string_view(in, n), &valid);
  if (!valid && (flags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Set before the size checks, so it is also filled in for a size query and when the buffer
  // proves too small.
  if (used_default) *used_default = FALSE;  // UTF-8 represents every character
  if (out_size == 0) return int(narrow.size());
  if (narrow.size() > size_t(out_size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(out, narrow.data(), narrow.size());
  return int(narrow.size());
}

UINT WINAPI GetACP(void) { return CP_UTF8; }
UINT WINAPI GetOEMCP(void) { return CP_UTF8; }

// Folds one unit to one unit, which lets _wcslwr work in place without changing the length. ASCII
// is handled by arithmetic and needs no locale.
WCHAR towlower16(WCHAR c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? WCHAR(c + 32) : c;
  // Half of a surrogate pair is no character by itself, so it passes through unchanged.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = Utf8Locale();
  // Without the locale, characters beyond ASCII keep their case, and comparisons treat their two
  // cases as different.
  if (!loc) return c;
  wint_t r = towlower_l(wint_t(c), loc);
  // A result that does not fit in one unit is dropped in favour of the original character.
  return r <= 0xFFFF ? WCHAR(r) : c;
}

WCHAR towupper16(WCHAR c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? WCHAR(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = Utf8Locale();
  if (!loc) return c;
  wint_t r = towupper_l(wint_t(c), loc);
  return r <= 0xFFFF ? WCHAR(r) : c;
}

size_t wcslen(const WCHAR* s) { return Utf16Length(s); }
// The bound is tested before the unit is read, so s[max] is never touched and `s` need not be
// terminated within `max`.
size_t wcsnlen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  // The length is taken before the move and memmove allows overlap, so `src` may lie inside the
  // same buffer as `dst`.
  memmove(dst, src, (wcslen(src) + 1) * sizeof(WCHAR));
  return dst;
}
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  // Fills the rest with zeros. When `src` has `n` or more units this loop does nothing and `dst`
  // is left without a terminator.
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}
WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}
WCHAR* wcsncat(WCHAR* dst, const WCHAR* src, size_t n) {
  WCHAR* d = dst + wcslen(dst);
  size_t i = 0;
  for (; i < n && src[i]; ++i) d[i] = src[i];
  // The terminator comes on top of the `n` units, so `dst` needs room for its old length + n + 1.
  d[i] = 0;
  return dst;
}
int wcscmp(const WCHAR* a, const WCHAR* b) { return wcsncmp(a, b, SIZE_MAX); }
// Orders by unit value and returns exactly -1, 0 or 1, which lstrcmpW passes on through wcscmp.
// Equal strings end the loop at their terminator, which is why wcscmp can pass SIZE_MAX as the
// bound.
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (!a[i]) return 0;
  }
  return 0;
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, SIZE_MAX); }
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = towlower16(a[i]), y = towlower16(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // Compared before the end test, so searching for 0 finds the terminator; wcsrchr keeps the
    // same order for the same reason.
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
// The cast to const picks the other overload; without it the function would call itself endlessly.
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find) {
  size_t n = wcslen(find);
  // An empty search string matches at the start, even when `s` is empty too, a case the loop below
  // would miss.
  if (n == 0) return s;
  for (; *s; ++s)
    if (wcsncmp(s, find, n) == 0) return s;
  return nullptr;
}
WCHAR* wcsstr(WCHAR* s, const WCHAR* find) {
  return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), find));
}
WCHAR* _wcsdup(const WCHAR* s) {
  if (!s) return nullptr;
  size_t bytes = (wcslen(s) + 1) * sizeof(WCHAR);
  // The copy belongs to the caller and is released with free; null comes back for a null source or
  // when memory runs out.
  auto* d = static_cast<WCHAR*>(malloc(bytes));
  if (d) memcpy(d, s, bytes);
  return d;
}
WCHAR* _wcslwr(WCHAR* s) {
  for (WCHAR* p = s; *p; ++p) *p = towlower16(*p);
  return s;
}
WCHAR* _wcsupr(WCHAR* s) {
  for (WCHAR* p = s; *p; ++p) *p = towupper16(*p);
  return s;
}

namespace {
// Numbers in wide text: parsed from an ASCII copy, with the end mapped back.
template <class T, class F>
T ParseWide(const WCHAR* s, WCHAR** end, F parse) {
  // Each unit becomes exactly one byte, with anything beyond ASCII replaced by a byte that no
  // number contains. Offsets therefore agree in both strings: for u"12é", parsing stops at offset
  // 2, and `end` is set to s + 2.
  std::string ascii;
  for (const WCHAR* p = s; *p; ++p) ascii.push_back(*p < 0x80 ? char(*p) : '\x7f');
  char* e = nullptr;
  T v = parse(ascii.c_str(), &e);
  if (end) *end = const_cast<WCHAR*>(s) + (e - ascii.c_str());
  return v;
}
}  // namespace

long wcstol(const WCHAR* s, WCHAR** end, int base) {
  // LONG semantics: 32-bit range, clamped as strtol clamps.
  long long v = ParseWide<long long>(s, end, [&](const char* a, char** e) { return strtoll(a, e, base); });
  // Parsed in 64 bits first, so that the clamp works where the host's long is wider than 32 bits:
  // "3000000000" gives 2147483647.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return long(v);
}
unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base) {
  unsigned long long v =
      ParseWide<unsigned long long>(s, end, [&](const char* a, char** e) { return strtoull(a, e, base); });
  return v > UINT32_MAX ? UINT32_MAX : (unsigned long)v;
}
double wcstod(const WCHAR* s, WCHAR** end) {
  return ParseWide<double>(s, end, [](const char* a, char** e) { return strtod(a, e); });
}
int _wtoi(const WCHAR* s) { return int(wcstol(s, nullptr, 10)); }
long _wtol(const WCHAR* s) { return wcstol(s, nullptr, 10); }
double _wtof(const WCHAR* s) { return wcstod(s, nullptr); }
long long _wtoi64(const WCHAR* s) {
  return ParseWide<long long>(s, nullptr, [](const char* a, char** e) { return strtoll(a, e, 10); });
}
WCHAR* _itow(int value, WCHAR* buffer, int radix) {
  char tmp[72];
  SignedToString(value, tmp, radix);
  for (size_t i = 0;; ++i) {
    buffer[i] = WCHAR(static_cast<unsigned char>(tmp[i]));
    if (!tmp[i]) break;
  }
  return buffer;
}
WCHAR* _ltow(long value, WCHAR* buffer, int radix) { return _itow(int(value), buffer, radix); }

namespace {
// Shared body of the _s copies. `size` is the whole destination in characters, terminator
// included, and `count` is the most to take from `src`. Apart from truncation, a failure leaves an
// existing destination empty, so in append mode the text already there is lost as well.
template <class Ch>
errno_t CopyS(Ch* dst, size_t size, const Ch* src, size_t count, bool append) {
  if (!dst || size == 0) return EINVAL;
  if (!src) {
    dst[0] = 0;
    return EINVAL;
  }
  size_t start = 0;
  if (append) {
    while (start < size && dst[start]) ++start;
    // No terminator within `size` means there is no known end to append to.
    if (start == size) {
      dst[0] = 0;
      return EINVAL;  // destination not terminated
    }
  }
  size_t n = 0;
  while (n < count && src[n]) ++n;
  bool truncate = count == _TRUNCATE;
  // Uses >= because the terminator needs a place too. For size 4 and "abcdef", a count of
  // _TRUNCATE stores "abc" and returns 80, while a count of 6 empties the buffer and returns
  // ERANGE.
  if (start + n >= size) {
    if (!truncate) {
      dst[0] = 0;
      return ERANGE;
    }
    n = size - 1 - start;
    memmove(dst + start, src, n * sizeof(Ch));
    dst[start + n] = 0;
    return 80;  // STRUNCATE
  }
  memmove(dst + start, src, n * sizeof(Ch));
  dst[start + n] = 0;
  return 0;
}
}  // namespace

errno_t wcscpy_s(WCHAR* dst, size_t size, const WCHAR* src) {
  // One below SIZE_MAX means "no limit" without being equal to _TRUNCATE, so a source that is too
  // long is an error and is not cut.
  return CopyS(dst, size, src, SIZE_MAX - 1, false);
}
errno_t wcsncpy_s(WCHAR* dst, size_t size, const WCHAR* src, size_t count) {
  return CopyS(dst, size, src, count, false);
}
errno_t wcscat_s(WCHAR* dst, size_t size, const WCHAR* src) {
  return CopyS(dst, size, src, SIZE_MAX - 1, true);
}
errno_t strcpy_s(char* dst, size_t size, const char* src) {
  return CopyS(dst, size, src, SIZE_MAX - 1, false);
}
errno_t strncpy_s(char* dst, size_t size, const char* src, size_t count) {
  return CopyS(dst, size, src, count, false);
}
errno_t strcat_s(char* dst, size_t size, const char* src) {
  return CopyS(dst, size, src, SIZE_MAX - 1, true);
}

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
char* _strdup(const char* s) { return s ? strdup(s) : nullptr; }
// Changes ASCII letters only, so the bytes of multibyte UTF-8 characters stay intact.
char* _strlwr(char* s) {
  for (char* p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = char(*p + 32);
  return s;
}
char* _strupr(char* s) {
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = char(*p - 32);
  return s;
}
// Negative values in other bases print as the unsigned 32-bit pattern, as on Windows.
char* _itoa(int value, char* buffer, int radix) {
  return radix == 10 ? SignedToString(value, buffer, radix)
                     : IntToString(unsigned(value), false, buffer, radix);
}
char* _ltoa(long value, char* buffer, int radix) { return _itoa(int(value), buffer, radix); }
char* _ultoa(unsigned long value, char* buffer, int radix) {
  // Narrowed first because the host's unsigned long may have 64 bits, while the Windows type has
  // 32.
  return IntToString(uint32_t(value), false, buffer, radix);
}
char* _i64toa(long long value, char* buffer, int radix) { return SignedToString(value, buffer, radix); }
char* _ui64toa(unsigned long long value, char* buffer, int radix) {
  return IntToString(value, false, buffer, radix);
}
long long _atoi64(const char* s) { return strtoll(s, nullptr, 10); }
long long _strtoi64(const char* s, char** end, int base) { return strtoll(s, end, base); }
unsigned long long _strtoui64(const char* s, char** end, int base) { return strtoull(s, end, base); }

// The lstr functions accept null: the length is 0, copying and appending return null without
// writing, and comparison treats null as an empty string.
int WINAPI lstrlenA(LPCSTR s) { return s ? int(strlen(s)) : 0; }
int WINAPI lstrlenW(LPCWSTR s) { return s ? int(wcslen(s)) : 0; }
LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src) { return (dst && src) ? strcpy(dst, src) : nullptr; }
LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src) { return (dst && src) ? wcscpy(dst, src) : nullptr; }
LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int max) {
  // The check on `max` must come first, since max - 1 would turn into a huge size for 0.
  if (!dst || !src || max <= 0) return dst;
  // `max` includes the terminator: with 5, "abcdefg" is stored as "abcd".
  size_t n = strnlen(src, size_t(max - 1));
  memmove(dst, src, n);
  dst[n] = 0;
  return dst;
}
LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (!dst || !src || max <= 0) return dst;
  size_t n = wcsnlen(src, size_t(max - 1));
  memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
  return dst;
}
LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src) { return (dst && src) ? strcat(dst, src) : nullptr; }
LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src) { return (dst && src) ? wcscat(dst, src) : nullptr; }
int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) {
  int r = strcmp(a ? a : "", b ? b : "");
  // strcmp promises only the sign of its result; this reduces it to -1, 0 or 1.
  return r < 0 ? -1 : r > 0;
}
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return wcscmp(a ? a : u"", b ? b : u""); }
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  int r = strcasecmp(a ? a : "", b ? b : "");
  return r < 0 ? -1 : r > 0;
}
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a ? a : u"", b ? b : u""); }

// The printf family.
namespace {
// Counts the terminator, so at most 1023 characters are stored. wsprintf takes no buffer size, and
// callers must provide for this maximum.
constexpr size_t kWsprintfMax = 1024;

template <class Ch>
int CutCopy(const std::basic_string<Ch>& s, Ch* buffer, size_t count) {
  // _snprintf: -1 when cut; the buffer ends with a terminator inside `count`.
  if (!buffer || count == 0) return s.empty() ? 0 : -1;
  // Strictly less, so that the terminator fits behind the text.
  if (s.size() < count) {
    memcpy(buffer, s.data(), s.size() * sizeof(Ch));
    buffer[s.size()] = 0;
    return int(s.size());
  }
  memcpy(buffer, s.data(), (count - 1) * sizeof(Ch));
  buffer[count - 1] = 0;
  return s.size() == count ? int(count) : -1;
}

template <class Ch>
int FitCopy(const std::basic_string<Ch>& s, Ch* buffer, size_t size) {
  // sprintf_s: all or nothing.
  if (!buffer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  // A buffer of 4 takes "abc" but not "abcd". On failure the buffer is left as an empty string,
  // never with part of the text.
  if (s.size() >= size) {
    buffer[0] = 0;
    errno = ERANGE;
    return -1;
  }
  memcpy(buffer, s.data(), s.size() * sizeof(Ch));
  buffer[s.size()] = 0;
  return int(s.size());
}
}  // namespace

int WINAPI wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
  if (!buffer || !format) return -1;
  std::string s = tarn::format::VFormat(format, args);
  if (s.size() >= kWsprintfMax) s.resize(kWsprintfMax - 1);
  // Copies one more than the length to take the terminator from c_str(), also after a cut.
  memcpy(buffer, s.c_str(), s.size() + 1);
  return int(s.size());
}

int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  if (!buffer || !format) return -1;
  std::u16string s = tarn::format::VFormatW(format, args);
  if (s.size() >= kWsprintfMax) s.resize(kWsprintfMax - 1);
  memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return int(s.size());
}

int WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = wvsprintfA(buffer, format, args);
  va_end(args);
  return n;
}

int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = wvsprintfW(buffer, format, args);
  va_end(args);
  return n;
}

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  if (!format) return -1;
  // The full text is formatted before it is cut, so time and memory depend on the complete result
  // and not on `count`.
  return CutCopy(tarn::format::VFormat(format, args), buffer, count);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (!format) return -1;
  return CutCopy(tarn::format::VFormatW(format, args), buffer, count);
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

int vsprintf_s(char* buffer, size_t size, const char* format, va_list args) {
  if (!format) {
    // Leaves a terminated empty string, so a caller that ignores the -1 does not read old
    // contents.
    if (buffer && size) buffer[0] = 0;
    return -1;
  }
  return FitCopy(tarn::format::VFormat(format, args), buffer, size);
}

int sprintf_s(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsprintf_s(buffer, size, format, args);
  va_end(args);
  return n;
}

// Two limits apply: `count` is how much text is wanted, `size` what the buffer holds. With size 8
// and count 3, "hello" is stored as "hel" and -1 is returned; with size 4 and count 10 nothing is
// cut, the text does not fit, and the buffer is emptied.
int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list args) {
  if (!buffer || size == 0 || !format) return -1;
  std::string s = tarn::format::VFormat(format, args);
  // Has to precede the comparison with `count`: _TRUNCATE is the largest size_t, so nothing would
  // be cut and a long text would be rejected instead.
  if (count == _TRUNCATE) return CutCopy(s, buffer, size);
  bool cut = count < s.size();
  if (cut) s.resize(count);  // at most `count` characters are asked for
  if (s.size() >= size) {
    buffer[0] = 0;
    return -1;
  }
  memcpy(buffer, s.c_str(), s.size() + 1);
  return cut ? -1 : int(s.size());
}

int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnprintf_s(buffer, size, count, format, args);
  va_end(args);
  return n;
}

int vswprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, va_list args) {
  if (!format) {
    if (buffer && size) buffer[0] = 0;
    return -1;
  }
  return FitCopy(tarn::format::VFormatW(format, args), buffer, size);
}

int swprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf_s(buffer, size, format, args);
  va_end(args);
  return n;
}
