// UTF-8 / UTF-16 / UTF-32 conversions for the window layer.
#include <cstring>

#include "user_internal.h"

namespace tarn::ui {

// Converts text between UTF-8 and UTF-16 and builds the keys that name resources. Widen replaces a
// byte that begins no complete UTF-8 sequence with U+FFFD and resumes at the next byte, so bad
// input costs one byte at a time. Narrow goes the other way through ToUtf32, which joins surrogate
// pairs first. Both ResourceName forms end in the same key, so a name matches whichever character
// width it came in.
std::u16string Widen(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    bool good = i + n <= in.size();
    for (size_t k = 1; good && k < n; ++k) {
      unsigned char cc = in[i + k];
      if ((cc & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!good) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    i += n;
    // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::u32string ToUtf32(std::u16string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // A surrogate without its partner is passed through as it is.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

std::string Narrow(std::u16string_view in) {
  std::string out;
  for (char32_t c : ToUtf32(in)) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string WidenN(LPCSTR s, int count) {
  if (!s) return {};
  // A negative count means the text ends at its zero; otherwise exactly count bytes are used,
  // zeros included.
  return Widen(count < 0 ? std::string_view(s) : std::string_view(s, size_t(count)));
}

std::u16string CopyN(LPCWSTR s, int count) {
  if (!s) return {};
  if (count >= 0) return std::u16string(s, size_t(count));
  return std::u16string(s);
}

std::u16string ResourceName(LPCWSTR s) {
  // A numeric name such as 5 becomes #5, the same key as the string "#5".
  if (IS_INTRESOURCE(s)) return u"#" + Widen(std::to_string(unsigned(reinterpret_cast<ULONG_PTR>(s))));
  if (s[0] == u'#') return s;
  std::u16string up(s);
  // Folds ASCII letters alone; others keep their case.
  for (auto& c : up)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return up;
}

std::u16string ResourceName(LPCSTR s) {
  // Tested before reading, since such a pointer is a number and not an address.
  if (IS_INTRESOURCE(s)) return ResourceName(reinterpret_cast<LPCWSTR>(s));
  std::u16string w = Widen(s);
  return ResourceName(w.c_str());
}

}  // namespace tarn::ui
