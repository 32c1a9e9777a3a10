/*
 * Converts text in two passes: the first call measures, the second fills a buffer of that size,
 * and a differing count makes the conversion fail.
 */
#include "text_convert.h"

namespace tffa {

size_t wideLength(const WCHAR* text, size_t max) {
  size_t n = 0;
  if (text == nullptr) return 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

bool narrowFromWide(const WCHAR* text, std::string& out, size_t maxBytes) {
  out.clear();
  if (text == nullptr) return false;
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // needed counts the terminator and maxBytes does not: five one-byte letters need 6 and are
  // compared as 5. Empty text needs 1 and succeeds.
  if (needed <= 0 || size_t(needed - 1) > maxBytes) return false;
  out.resize(size_t(needed));
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), needed, nullptr, nullptr) != needed) {
    out.clear();
    return false;
  }
  out.resize(size_t(needed - 1));  // without the terminator
  return true;
}

std::u16string wideFromNarrow(const char* text) {
  std::u16string out;
  if (text == nullptr) return out;
  const int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (needed <= 0) return out;
  out.resize(size_t(needed));
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), needed) != needed) return std::u16string();
  out.resize(size_t(needed - 1));
  return out;
}

}  // namespace tffa
