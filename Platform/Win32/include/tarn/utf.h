// UTF-8 <-> UTF-16 conversion of the Win32 layer, used by it and by the layers
// above it. Invalid input becomes U+FFFD; `valid` (when given) reports whether
// any was met.
#pragma once

#include <string>
#include <string_view>

namespace tarn::win32 {

// Decodes one sequence per pass: the lead byte gives the length n and the top bits of cp, and each
// continuation byte adds six more. Embedded zeros pass through as ordinary characters, and empty
// input gives an empty, valid result.
inline std::u16string Utf8ToUtf16(std::string_view in, bool* valid = nullptr) {
  std::u16string out;
  out.reserve(in.size());
  bool ok = true;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      // A stray continuation byte or a lead of 0xF8 and above costs one U+FFFD for each such byte.
      out.push_back(u'\uFFFD');
      ok = false;
      ++i;
      continue;
    }
    // Tested before the loop so that a sequence cut off by the end of input is never read past it.
    bool good = i + n <= in.size();
    for (size_t k = 1; good && k < n; ++k) {
      unsigned char cc = in[i + k];
      if ((cc & 0xC0) != 0x80)
        good = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed for each length n, which refuses overlong forms: C0 80 decodes
    // to 0, below 0x80.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (good && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (!good) {
      out.push_back(u'\uFFFD');
      ok = false;
      // Resuming after the lead keeps a good character that follows: E2 82 41 gives one U+FFFD,
      // then "A".
      ++i;
      // skip the continuation bytes of the broken sequence
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    // U+1F600 leaves 0xF600, split into D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  if (valid) *valid = ok;
  return out;
}

inline std::string Utf16ToUtf8(std::u16string_view in, bool* valid = nullptr) {
  std::string out;
  out.reserve(in.size());
  bool ok = true;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    // The bounds test comes first, so a high surrogate ending the input falls through to the
    // unpaired case.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // The replacement is then encoded below as three bytes, EF BF BD.
      cp = 0xFFFD;
      ok = false;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  if (valid) *valid = ok;
  return out;
}

// Counts 16-bit units, so a surrogate pair counts as two; null gives 0.
inline size_t Utf16Length(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace tarn::win32
