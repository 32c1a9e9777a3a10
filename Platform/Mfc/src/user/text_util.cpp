// UTF-16 to UTF-32 for text drawing, and the counted/resource-name string helpers
// of the window layer. UTF-8 <-> UTF-16 is the Win32 layer's (tarn/utf.h).
#include <cstring>

#include "user_internal.h"

namespace tarn::ui {

// Converts and normalises strings for the window layer: text becomes whole code points for
// drawing, counted or terminated strings become owned ones, and a resource name, whether ordinal
// or string, becomes one comparable key.
std::u32string ToUtf32(std::u16string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
      // A surrogate pair folds into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. A lone half is passed through unchanged.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

std::u16string WidenN(LPCSTR s, int count) {
  if (!s) return {};
  return Widen(count < 0 ? std::string_view(s) : std::string_view(s, size_t(count)));
}

std::u16string CopyN(LPCWSTR s, int count) {
  if (!s) return {};
  if (count >= 0) return std::u16string(s, size_t(count));
  return std::u16string(s);
}

std::u16string ResourceName(LPCWSTR s) {
  // An ordinal becomes text, so 101 and the string "#101" give the same key.
  if (IS_INTRESOURCE(s)) return u"#" + Widen(std::to_string(unsigned(reinterpret_cast<ULONG_PTR>(s))));
  if (s[0] == u'#') return s;
  std::u16string up(s);
  for (auto& c : up)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return up;
}

std::u16string ResourceName(LPCSTR s) {
  if (IS_INTRESOURCE(s)) return ResourceName(reinterpret_cast<LPCWSTR>(s));
  std::u16string w = Widen(s);
  return ResourceName(w.c_str());
}

}  // namespace tarn::ui
