// Text: UTF-8 <-> BSTR, the encodings a document may come in, and the checks
// of well-formedness the parser leaves to its caller.
#include <oleauto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dom_internal.h"

namespace tarn::msxml {
namespace {

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(char(c));
  } else if (c < 0x800) {
    out->push_back(char(0xC0 | (c >> 6)));
    out->push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(char(0xE0 | (c >> 12)));
    out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(char(0x80 | (c & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (c >> 18)));
    out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(char(0x80 | (c & 0x3F)));
  }
}

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes one UTF-8 sequence at text[*pos]; false for a malformed one.
bool DecodeUtf8(const unsigned char* text, size_t size, size_t* pos, uint32_t* c) {
  unsigned char b = text[*pos];
  int extra;
  uint32_t value;
  if (b < 0x80) {
    *c = b;
    ++*pos;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1;
    value = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    value = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    value = b & 0x07;
  } else {
    return false;
  }
  if (size - *pos <= size_t(extra)) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = text[*pos + size_t(i)];
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *pos += size_t(extra) + 1;
  *c = value;
  return true;
}

// UTF-16 (either byte order) to UTF-8.
bool Utf16BytesToUtf8(const unsigned char* bytes, size_t size, bool big_endian, std::string* out) {
  if (size % 2) return false;
  out->clear();
  out->reserve(size);
  auto unit = [&](size_t i) -> uint32_t {
    return big_endian ? (uint32_t(bytes[i]) << 8) | bytes[i + 1] : (uint32_t(bytes[i + 1]) << 8) | bytes[i];
  };
  for (size_t i = 0; i < size; i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= size) return false;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    AppendUtf8(c, out);
  }
  return true;
}

bool SameLetters(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The encoding named by an XML declaration at the start of the text, "" when
// there is none.
std::string_view DeclaredEncoding(std::string_view text) {
  if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !IsSpace(text[5])) return {};
  size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view declaration = text.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < declaration.size() && (IsSpace(declaration[at]) || declaration[at] == '=')) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  char quote = declaration[at++];
  size_t close = declaration.find(quote, at);
  if (close == std::string_view::npos) return {};
  return declaration.substr(at, close - at);
}

bool IsUtf16Name(std::string_view name) {
  return SameLetters(name, "UTF-16") || SameLetters(name, "UTF-16LE") || SameLetters(name, "UTF-16BE");
}

// A reference after '&' at text[pos]: one of the five predefined entities or
// a character reference to a character XML allows. Returns the position
// after the ';', or npos.
size_t CheckReference(std::string_view text, size_t pos) {
  size_t semi = text.find(';', pos);
  if (semi == std::string_view::npos || semi - pos > 12) return std::string_view::npos;
  std::string_view name = text.substr(pos + 1, semi - pos - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return semi + 1;
  if (name.size() < 2 || name[0] != '#') return std::string_view::npos;
  uint32_t value = 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::string_view::npos;
  for (char d : digits) {
    uint32_t v;
    if (d >= '0' && d <= '9')
      v = uint32_t(d - '0');
    else if (hex && d >= 'a' && d <= 'f')
      v = uint32_t(d - 'a' + 10);
    else if (hex && d >= 'A' && d <= 'F')
      v = uint32_t(d - 'A' + 10);
    else
      return std::string_view::npos;
    value = value * (hex ? 16 : 10) + v;
    if (value > 0x10FFFF) return std::string_view::npos;
  }
  return IsXmlChar(value) ? semi + 1 : std::string_view::npos;
}

// Character classes of the markup check, one table lookup per byte.
enum : unsigned char { kPlain = 0, kControl = 1, kHigh = 2, kMarkup = 4 };
struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (int b = 0; b < 0x20; ++b) of[b] = kControl;
    of['\t'] = of['\n'] = of['\r'] = kPlain;
    for (int b = 0x80; b < 0x100; ++b) of[b] = kHigh;
    of['<'] = of['&'] = of['>'] = of['"'] = of['\''] = kMarkup;
  }
};
constexpr ByteClasses kClasses;

// Every character in [from, to) one XML allows, in valid UTF-8.
bool ValidCharacters(const unsigned char* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to;) {
    unsigned char cls = kClasses.of[bytes[i]];
    if (cls == kControl) return false;
    if (cls != kHigh) {
      ++i;
      continue;
    }
    uint32_t c;
    if (!DecodeUtf8(bytes, to, &i, &c) || !IsXmlChar(c)) return false;
  }
  return true;
}

// No name twice among an element's attributes.
bool UniqueNames(std::vector<std::string_view>* names) {
  if (names->size() < 2) return true;
  if (names->size() <= 8) {
    for (size_t a = 0; a < names->size(); ++a)
      for (size_t b = a + 1; b < names->size(); ++b)
        if ((*names)[a] == (*names)[b]) return false;
    return true;
  }
  std::sort(names->begin(), names->end());
  return std::adjacent_find(names->begin(), names->end()) == names->end();
}

// Characters and markup the parser takes on trust: every character one XML
// allows, in valid UTF-8; references only to the predefined entities and to
// allowed characters; no document type declaration; no '<' in an attribute
// value; one document element with nothing but white space, comments and
// instructions around it.
bool CheckMarkup(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  const size_t npos = std::string_view::npos;
  enum { kText, kTag, kValue } state = kText;
  char quote = 0;
  bool end_tag = false;
  char last = 0;  // the last character of a tag outside its values
  long depth = 0;
  int roots = 0;
  // The attribute names of the open tag: the word before each '='.
  std::vector<std::string_view> names;
  bool in_word = false;
  size_t word_start = 0, word_end = 0;
  size_t i = 0;
  while (i < size) {
    // Plain bytes first: inside the document element text and values need no
    // more than the character check.
    unsigned char cls = kClasses.of[bytes[i]];
    if (cls == kPlain) {
      if (state == kTag) {
        for (; i < size && kClasses.of[bytes[i]] == kPlain; ++i) {
          char b = char(bytes[i]);
          if (IsSpace(b)) {
            in_word = false;
            continue;
          }
          last = b;
          if (b == '=') {
            if (word_end > word_start) names.push_back(text.substr(word_start, word_end - word_start));
            word_start = word_end = 0;
            in_word = false;
            continue;
          }
          if (!in_word) word_start = i;
          in_word = true;
          word_end = i + 1;
        }
        continue;
      }
      if (state == kValue || depth > 0) {
        while (i < size && kClasses.of[bytes[i]] == kPlain) ++i;
        continue;
      }
    }
    if (cls == kControl) return false;
    if (cls == kHigh) {
      size_t at = i;
      uint32_t c;
      if (!DecodeUtf8(bytes, size, &i, &c) || !IsXmlChar(c) || (state == kText && depth == 0)) return false;
      if (state == kTag) {
        if (!in_word) word_start = at;
        in_word = true;
        word_end = i;
        last = 0;
      }
      continue;
    }
    char c = char(bytes[i]);
    switch (state) {
      case kText:
        if (c == '&') {
          if (depth == 0 || (i = CheckReference(text, i)) == npos) return false;
          continue;
        }
        if (c != '<') {
          if (depth == 0 && !IsSpace(c)) return false;
          ++i;
          continue;
        }
        if (i + 1 < size && text[i + 1] == '!') {
          size_t end;
          if (text.compare(i, 4, "<!--") == 0) {
            end = text.find("-->", i + 4);
          } else if (depth > 0 && text.compare(i, 9, "<![CDATA[") == 0) {
            end = text.find("]]>", i + 9);
          } else {
            return false;  // a document type declaration, or nothing XML knows
          }
          if (end == npos || !ValidCharacters(bytes, i, end)) return false;
          i = end + 3;
          continue;
        }
        if (i + 1 < size && text[i + 1] == '?') {
          size_t end = text.find("?>", i + 2);
          if (end == npos || !ValidCharacters(bytes, i, end)) return false;
          i = end + 2;
          continue;
        }
        end_tag = i + 1 < size && text[i + 1] == '/';
        if (!end_tag && depth == 0 && ++roots > 1) return false;
        state = kTag;
        last = 0;
        names.clear();
        in_word = false;
        word_start = word_end = 0;
        i += end_tag ? 2 : 1;
        continue;
      case kTag:
        if (c == '"' || c == '\'') {
          quote = c;
          state = kValue;
          in_word = false;
          word_start = word_end = 0;
        } else if (c == '<' || c == '&') {
          return false;
        } else if (c == '>') {
          if (!UniqueNames(&names)) return false;
          if (end_tag) {
            if (--depth < 0) return false;
          } else if (last != '/') {
            ++depth;
          }
          state = kText;
        } else if (!IsSpace(c)) {
          last = c;
        }
        ++i;
        continue;
      case kValue:
        if (c == '&') {
          if ((i = CheckReference(text, i)) == npos) return false;
          continue;
        }
        if (c == '<') return false;
        if (c == quote) {
          state = kTag;
          last = c;
        }
        ++i;
        continue;
    }
  }
  return state == kText && depth == 0 && roots == 1;
}

}  // namespace

bool ToUtf8(const OLECHAR* text, size_t chars, std::string* out) {
  out->clear();
  out->reserve(chars);
  for (size_t i = 0; i < chars; ++i) {
    uint32_t c = text[i];
    if (c < 0x80) {
      out->push_back(char(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= chars || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    AppendUtf8(c, out);
  }
  return true;
}

bool ToUtf8(BSTR text, std::string* out) { return ToUtf8(text, text ? SysStringLen(text) : 0, out); }

BSTR ToBstr(std::string_view text) {
  // Valid UTF-8 throughout the tree: names and values come from the checked
  // input or from ToUtf8.
  std::u16string wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    if (!DecodeUtf8(bytes, text.size(), &i, &c)) {
      c = 0xFFFD;
      ++i;
    }
    if (c >= 0x10000) {
      wide.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(char16_t(c));
    }
  }
  return SysAllocStringLen(wide.data(), UINT(wide.size()));
}

bool PrepareDocumentText(std::string* text, bool unicode_text) {
  if (unicode_text) return CheckMarkup(*text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text->data());
  const size_t size = text->size();
  auto starts = [&](std::initializer_list<unsigned char> prefix) {
    if (size < prefix.size()) return false;
    size_t i = 0;
    for (unsigned char b : prefix)
      if (bytes[i++] != b) return false;
    return true;
  };
  bool sixteen = false;
  std::string converted;
  if (starts({0xFF, 0xFE}) || starts({0xFE, 0xFF})) {
    if (!Utf16BytesToUtf8(bytes + 2, size - 2, bytes[0] == 0xFE, &converted)) return false;
    text->swap(converted);
    sixteen = true;
  } else if (starts({0x3C, 0x00, 0x3F, 0x00}) || starts({0x00, 0x3C, 0x00, 0x3F})) {
    // No byte-order mark: only a declaration tells UTF-16 apart.
    if (!Utf16BytesToUtf8(bytes, size, bytes[0] == 0x00, &converted)) return false;
    text->swap(converted);
    sixteen = true;
  } else if (starts({0xEF, 0xBB, 0xBF})) {
    text->erase(0, 3);
  }

  std::string_view encoding = DeclaredEncoding(*text);
  if (sixteen) {
    if (!encoding.empty() && !IsUtf16Name(encoding)) return false;
  } else if (!encoding.empty() && !SameLetters(encoding, "UTF-8") && !SameLetters(encoding, "US-ASCII")) {
    if (!SameLetters(encoding, "ISO-8859-1") && !SameLetters(encoding, "LATIN1")) return false;
    std::string latin;
    latin.reserve(text->size() + text->size() / 8);
    for (unsigned char b : *text) AppendUtf8(b, &latin);
    text->swap(latin);
  }
  return CheckMarkup(*text);
}

bool CheckParsedTree(const Tree& tree) {
  int elements = 0;
  for (pugi::xml_node child = tree.root().first_child(); child; child = child.next_sibling()) {
    if (!tree.Shown(child)) continue;
    if (child.type() == pugi::node_element) ++elements;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
  }
  return elements == 1;
}

bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    bool later = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!(i == 0 ? start : later)) return false;
  }
  return true;
}

}  // namespace tarn::msxml
