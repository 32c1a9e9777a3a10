// Text: UTF-8 <-> BSTR, the encodings a document may come in, and what is
// checked around the parser.
#include <oleauto.h>

#include <cstring>
#include <string>

#include "dom_internal.h"

namespace tarn::msxml {
namespace {

// Trusts its argument: the callers refuse lone surrogates first and pass nothing above U+10FFFF.
// U+20AC takes the three-byte form and becomes E2 82 AC.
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

}  // namespace

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// *pos must be below size on entry. It moves past the sequence on success and stays put on
// failure, so a caller that wants to go on after a bad byte has to step over it itself, as ToBstr
// does.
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
  // The lead byte and its followers must all lie before size; a three-byte lead with only two
  // bytes left stops here, before the loop reads past the end.
  if (size - *pos <= size_t(extra)) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = text[*pos + size_t(i)];
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // Smallest value each length may carry, indexed by the number of following bytes. C0 80 decodes
  // to 0, which is below 0x80, so it is refused as overlong.
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *pos += size_t(extra) + 1;
  *c = value;
  return true;
}

namespace {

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
      // The low half of the pair takes bytes i + 2 and i + 3, so both must exist before it is
      // read.
      if (i + 3 >= size) return false;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    AppendUtf8(c, out);
  }
  return true;
}

// Only `a` is folded to upper case, and only its ASCII letters, so `b` must be given in upper
// case.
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
  // The white space after "<?xml" keeps an instruction such as "<?xml-stylesheet" from being taken
  // for the declaration; the size test comes before text[5] is read.
  if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !IsXmlSpace(text[5])) return {};
  size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view declaration = text.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < declaration.size() && (IsXmlSpace(declaration[at]) || declaration[at] == '=')) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  char quote = declaration[at++];
  size_t close = declaration.find(quote, at);
  if (close == std::string_view::npos) return {};
  // The result is a view into the caller's text and is good only until that text is changed.
  return declaration.substr(at, close - at);
}

bool IsUtf16Name(std::string_view name) {
  return SameLetters(name, "UTF-16") || SameLetters(name, "UTF-16LE") || SameLetters(name, "UTF-16BE");
}

}  // namespace

// On false, `out` holds the part converted so far. Characters XML forbids, such as control
// characters, still convert; only broken surrogate pairs are refused.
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

// A null BSTR counts as the empty string and gives empty output with true.
bool ToUtf8(BSTR text, std::string* out) { return ToUtf8(text, text ? SysStringLen(text) : 0, out); }

BSTR ToBstr(std::string_view text) {
  // Valid UTF-8 throughout the tree: names and values come from the checked
  // input or from ToUtf8.
  std::u16string wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    // A byte that does not decode becomes U+FFFD and is stepped over singly, because DecodeUtf8
    // leaves i where it was; without the step the loop would never end.
    if (!DecodeUtf8(bytes, text.size(), &i, &c)) {
      c = 0xFFFD;
      ++i;
    }
    if (c >= 0x10000) {
      // The reverse of the pairing in ToUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      wide.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(char16_t(c));
    }
  }
  // The length is passed explicitly, so an embedded zero character survives. The caller owns the
  // string; null means the allocation failed.
  return SysAllocStringLen(wide.data(), UINT(wide.size()));
}

bool PrepareDocumentText(std::string* text, bool unicode_text) {
  if (unicode_text) return CheckMarkup(*text);
  // These describe the text as it came in. Once the text is swapped or erased below they no longer
  // match it, so all prefix tests and conversions that read them come first.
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
    // The mark itself is left out of the conversion, and its first byte tells the byte order.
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

  // Read only after any UTF-16 conversion or removal of the mark, since the declaration is looked
  // for at the very start of UTF-8 text.
  std::string_view encoding = DeclaredEncoding(*text);
  if (sixteen) {
    // The bytes have already settled the byte order, so any of the UTF-16 names will do, but a
    // declaration naming an eight-bit encoding contradicts them.
    if (!encoding.empty() && !IsUtf16Name(encoding)) return false;
  } else if (!encoding.empty() && !SameLetters(encoding, "UTF-8") && !SameLetters(encoding, "US-ASCII")) {
    if (!SameLetters(encoding, "ISO-8859-1") && !SameLetters(encoding, "LATIN1")) return false;
    std::string latin;
    latin.reserve(text->size() + text->size() / 8);
    // In ISO-8859-1 each byte is its own code point, so E9 becomes C3 A9. `encoding` points into
    // the old text and must not be used after the swap.
    for (unsigned char b : *text) AppendUtf8(b, &latin);
    text->swap(latin);
  }
  return CheckMarkup(*text);
}

bool CheckParsedTree(const Tree& tree) {
  int elements = 0;
  for (pugi::xml_node child = tree.root().first_child(); child; child = child.next_sibling()) {
    // The holder is an element too; counting it would make a tree with one document element look
    // as if it had two.
    if (!tree.Shown(child)) continue;
    if (child.type() == pugi::node_element) ++elements;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
  }
  return elements == 1;
}

// Works on bytes without decoding: every byte from 0x80 up passes in any position. Colons pass as
// well, in any number, so callers that limit them must check that themselves.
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
