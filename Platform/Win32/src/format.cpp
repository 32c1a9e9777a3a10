// The Windows printf dialect: one engine for narrow and wide formats.
#include "tarn/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarn/utf.h"

namespace tarn::format {

namespace {

using win32::Utf16ToUtf8;
using win32::Utf8ToUtf16;

// The clamp is applied after every digit, so the largest step in the parse loops is 1048576 * 10 +
// 9 = 10485769, well inside int.
constexpr int kMaxWidth = 1 << 20;  // width and precision beyond this are clamped

// The length prefix, which decides the type read from the argument list. For text it picks the
// character kind instead, and conversions that have no use for a prefix ignore it.
enum class Size { None, Char, Short, Long32, Long64, Ptr, LongDouble, Wide };

template <class Ch>
void AppendAscii(std::basic_string<Ch>& out, const char* s, size_t n) {
  // The cast through unsigned char keeps bytes above 0x7F from sign-extending in wide output: 0xE9
  // becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < n; ++i) out.push_back(Ch(static_cast<unsigned char>(s[i])));
}

template <class Ch>
void Pad(std::basic_string<Ch>& out, int n) {
  if (n > 0) out.append(size_t(n), Ch(' '));
}

// Width counts units of the output type, after conversion. A missing width is -1, which makes the
// pad negative, and Pad ignores that; a body longer than the width is kept whole.
template <class Ch>
void AppendPadded(std::basic_string<Ch>& out, const std::basic_string<Ch>& body, int width, bool left) {
  int pad = width - int(body.size());
  if (!left) Pad(out, pad);
  out += body;
  if (left) Pad(out, pad);
}

// Converts text of either kind into the output kind.
inline std::string Convert(const std::string& s, char) { return s; }
// The unnamed second parameter is a tag: Engine passes Ch(), and its type picks the overload.
inline std::string Convert(const std::u16string& s, char) { return Utf16ToUtf8(s); }
inline std::u16string Convert(const std::string& s, char16_t) { return Utf8ToUtf16(s); }
inline std::u16string Convert(const std::u16string& s, char16_t) { return s; }

// Walks the format once, copying plain text and taking each specification apart into flags, width,
// precision, size and conversion. Numbers are handed to snprintf through a rebuilt narrow
// specification; text and pointers are padded here. Each argument must be read with the type its
// caller pushed, in format order, or every later one is misread. A null format gives an empty
// string.
template <class Ch>
std::basic_string<Ch> Engine(const Ch* f, va_list args) {
  std::basic_string<Ch> out;
  if (!f) return out;
  constexpr bool kWideFormat = sizeof(Ch) == 2;
  while (*f) {
    if (*f != Ch('%')) {
      out.push_back(*f++);
      continue;
    }
    // Remembers the percent sign, so that an unfinished or unknown specification can be copied out
    // as written.
    const Ch* start = f++;
    if (*f == Ch('%')) {
      out.push_back(Ch('%'));
      ++f;
      continue;
    }
    std::string flags;
    // A leading 0 is taken here as a flag, so "%08d" gives the flag 0 and width 8.
    while (*f == Ch('-') || *f == Ch('+') || *f == Ch(' ') || *f == Ch('#') || *f == Ch('0'))
      flags.push_back(char(*f++));
    bool left = flags.find('-') != std::string::npos;
    int width = -1, precision = -1;
    if (*f == Ch('*')) {
      width = va_arg(args, int);
      // A negative starred width means left alignment: -12 becomes the '-' flag and width 12. The
      // range test comes before the negation because negating INT_MIN would overflow.
      if (width < 0) {
        left = true;
        flags.push_back('-');
        width = width < -kMaxWidth ? kMaxWidth : -width;
      }
      ++f;
    } else {
      // -1 stands for no width, so the first digit starts from 0: "12" goes -1, 1, 12.
      while (*f >= Ch('0') && *f <= Ch('9'))
        width = (width < 0 ? 0 : width) * 10 + int(*f++ - Ch('0')),
        width = width > kMaxWidth ? kMaxWidth : width;
    }
    // A dot without digits means precision 0. A negative starred precision stays negative and is
    // treated below as if none were given.
    if (*f == Ch('.')) {
      ++f;
      precision = 0;
      if (*f == Ch('*')) {
        precision = va_arg(args, int);
        ++f;
      } else {
        while (*f >= Ch('0') && *f <= Ch('9'))
          precision = precision * 10 + int(*f++ - Ch('0')),
          precision = precision > kMaxWidth ? kMaxWidth : precision;
      }
    }
    if (width > kMaxWidth) width = kMaxWidth;
    if (precision > kMaxWidth) precision = kMaxWidth;

    Size size = Size::None;
    if (f[0] == Ch('I') && f[1] == Ch('6') && f[2] == Ch('4')) {
      size = Size::Long64;
      f += 3;
    } else if (f[0] == Ch('I') && f[1] == Ch('3') && f[2] == Ch('2')) {
      size = Size::Long32;
      f += 3;
    } else if (f[0] == Ch('I')) {
      size = Size::Ptr;
      ++f;
    } else if (f[0] == Ch('h') && f[1] == Ch('h')) {
      size = Size::Char;
      f += 2;
    } else if (f[0] == Ch('h')) {
      size = Size::Short;
      ++f;
    } else if (f[0] == Ch('l') && f[1] == Ch('l')) {
      size = Size::Long64;
      f += 2;
    } else if (f[0] == Ch('l')) {
      size = Size::Long32;
      ++f;
    } else if (f[0] == Ch('w')) {
      size = Size::Wide;
      ++f;
    } else if (f[0] == Ch('L')) {
      size = Size::LongDouble;
      ++f;
    } else if (f[0] == Ch('z') || f[0] == Ch('t') || f[0] == Ch('j')) {
      size = Size::Ptr;
      ++f;
    }

    Ch conv = *f;
    // The format ended inside a specification: a trailing "%-8" comes out as those three
    // characters.
    if (!conv) {
      out.append(start, f);
      break;
    }
    ++f;
    char conversion[64];
    // Builds the specification for snprintf with the length of the widened value, not the one in
    // the format: "%-8I64d" becomes "%-8lld".
    auto make_conversion = [&](const char* length, char c) {
      std::string s = "%" + flags;
      if (width >= 0) s += std::to_string(width);
      if (precision >= 0) s += "." + std::to_string(precision);
      s += length;
      s.push_back(c);
      snprintf(conversion, sizeof conversion, "%s", s.c_str());
    };
    auto emit = [&](auto value) {
      // The first call only measures, so the output needs no fixed limit. Zero characters is a
      // valid result, as for "%.0d" with 0.
      int n = snprintf(nullptr, 0, conversion, value);
      if (n <= 0) return;
      std::string buf(size_t(n) + 1, '\0');
      snprintf(buf.data(), buf.size(), conversion, value);
      AppendAscii(out, buf.data(), size_t(n));
    };

    switch (conv) {
      case Ch('d'):
      case Ch('i'): {
        make_conversion("ll", 'd');
        long long v;
        // Variadic calls promote short and char to int, so they are read as int and cut back:
        // "%hd" with 65537 prints 1.
        switch (size) {
          case Size::Long64:
          case Size::Ptr:
            v = va_arg(args, long long);
            break;
          case Size::Short:
            v = short(va_arg(args, int));
            break;
          case Size::Char:
            v = static_cast<signed char>(va_arg(args, int));
            break;
          default:
            v = va_arg(args, int);
            break;  // int, and LONG is 32 bits
        }
        emit(v);
        break;
      }
      case Ch('u'):
      case Ch('o'):
      case Ch('x'):
      case Ch('X'): {
        make_conversion("ll", char(conv));
        unsigned long long v;
        // Reading 32 bits as unsigned before widening keeps the upper half zero: "%x" with -1
        // prints ffffffff, not sixteen f's.
        switch (size) {
          case Size::Long64:
          case Size::Ptr:
            v = va_arg(args, unsigned long long);
            break;
          case Size::Short:
            v = static_cast<unsigned short>(va_arg(args, unsigned));
            break;
          case Size::Char:
            v = static_cast<unsigned char>(va_arg(args, unsigned));
            break;
          default:
            v = va_arg(args, unsigned);
            break;
        }
        emit(v);
        break;
      }
      case Ch('e'):
      case Ch('E'):
      case Ch('f'):
      case Ch('F'):
      case Ch('g'):
      case Ch('G'):
      case Ch('a'):
      case Ch('A'): {
        // A float arrives promoted to double, so L alone changes the type read.
        if (size == Size::LongDouble) {
          make_conversion("L", char(conv));
          emit(va_arg(args, long double));
        } else {
          make_conversion("", char(conv));
          emit(va_arg(args, double));
        }
        break;
      }
      case Ch('p'): {
        char buf[32];
        // Pointers print as 16 upper-case hex digits without a prefix: 0x1234 gives
        // 0000000000001234. Of the flags and numbers, just width and '-' apply.
        snprintf(buf, sizeof buf, "%016llX",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        std::basic_string<Ch> body;
        AppendAscii(body, buf, strlen(buf));
        AppendPadded(out, body, width, left);
        break;
      }
      case Ch('c'):
      case Ch('C'): {
        // Which kind of character: c follows the format's own kind, C the other.
        bool wide = (conv == Ch('c')) == kWideFormat;
        if (size == Size::Short) wide = false;
        if (size == Size::Long32 || size == Size::Wide) wide = true;
        int v = va_arg(args, int);
        std::basic_string<Ch> body;
        if (wide)
          body = Convert(std::u16string(1, char16_t(v)), Ch());
        else
          body = Convert(std::string(1, char(v)), Ch());
        AppendPadded(out, body, width, left);
        break;
      }
      case Ch('s'):
      case Ch('S'): {
        // %s means the format's own kind and %S the other; h forces narrow and l or w forces wide,
        // in both engines.
        bool wide = (conv == Ch('s')) == kWideFormat;
        if (size == Size::Short) wide = false;
        if (size == Size::Long32 || size == Size::Wide) wide = true;
        std::basic_string<Ch> body;
        if (wide) {
          const char16_t* s = va_arg(args, const char16_t*);
          std::u16string text = s ? std::u16string(s) : std::u16string(u"(null)");
          // Precision counts source units, before conversion. It also cuts the null text: "%.3s"
          // with a null pointer prints "(nu".
          if (precision >= 0 && size_t(precision) < text.size()) text.resize(size_t(precision));
          body = Convert(text, Ch());
        } else {
          const char* s = va_arg(args, const char*);
          // strnlen stops at the precision, so "%.4s" can print a four-byte array that has no
          // terminator.
          std::string text = s ? std::string(s, precision >= 0 ? strnlen(s, size_t(precision)) : strlen(s))
                               : std::string("(null)");
          if (precision >= 0 && size_t(precision) < text.size()) text.resize(size_t(precision));
          body = Convert(text, Ch());
        }
        AppendPadded(out, body, width, left);
        break;
      }
      // The pointer is still consumed, to keep the following arguments in step.
      case Ch('n'):
        (void)va_arg(args, void*);  // never written through
        break;
      default:
        // Not a conversion: keep the text as written.
        out.append(start, f);
        break;
    }
  }
  return out;
}

// Cuts to size - 1 units and terminates, but returns the full length: "hello" into 4 units stores
// "hel" and returns 5. A null buffer or size 0 just measures.
template <class Ch>
int CopyTo(const std::basic_string<Ch>& s, Ch* buffer, size_t size) {
  if (buffer && size > 0) {
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(buffer, s.data(), n * sizeof(Ch));
    buffer[n] = 0;
  }
  return s.size() > size_t(INT32_MAX) ? INT32_MAX : int(s.size());
}

}  // namespace

std::string VFormat(const char* format, va_list args) {
  // Engine consumes the copy, so the caller's own list stays where it was and can be used again.
  va_list copy;
  va_copy(copy, args);
  std::string s = Engine(format, copy);
  va_end(copy);
  return s;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFormat(format, args);
  va_end(args);
  return s;
}

std::u16string VFormatW(const char16_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  std::u16string s = Engine(format, copy);
  va_end(copy);
  return s;
}

std::u16string FormatW(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string s = VFormatW(format, args);
  va_end(args);
  return s;
}

int VFormatTo(char* buffer, size_t size, const char* format, va_list args) {
  // Null is caught here because VFormat would turn it into an empty string and a length of 0.
  if (!format) return -1;
  return CopyTo(VFormat(format, args), buffer, size);
}

int VFormatToW(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  if (!format) return -1;
  return CopyTo(VFormatW(format, args), buffer, size);
}

}  // namespace tarn::format
