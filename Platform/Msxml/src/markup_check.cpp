// The well-formedness the parser takes on trust, checked over the text in one
// pass before it parses (see CheckMarkup). The pass keeps no recursion: a
// depth count and a stack of declared namespace prefixes.
#include <algorithm>
#include <string>
#include <vector>

#include "dom_internal.h"

namespace tarn::msxml {
namespace {

constexpr size_t npos = std::string_view::npos;

// Character classes, one table lookup per byte.
enum : unsigned char { kPlain = 0, kControl = 1, kHigh = 2, kMarkup = 4 };
struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (int b = 0; b < 0x20; ++b) of[b] = kControl;
    for (unsigned char b : {'\t', '\n', '\r'}) of[b] = kPlain;
    for (int b = 0x80; b < 0x100; ++b) of[b] = kHigh;
    for (unsigned char b : {'<', '&', '>', '"', '\'', ']'}) of[b] = kMarkup;
  }
};
constexpr ByteClasses kClasses;
// Inside a tag '=' ends a run too: the word before it is an attribute name.
struct TagByteClasses : ByteClasses {
  constexpr TagByteClasses() { of[unsigned('=')] = kMarkup; }
};
constexpr TagByteClasses kTagClasses;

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

// A reference after '&' at text[pos]: one of the five predefined entities or
// a character reference to a character XML allows. Returns the position
// after the ';', or npos.
size_t CheckReference(std::string_view text, size_t pos) {
  size_t semi = text.find(';', pos);
  if (semi == npos || semi - pos > 12) return npos;
  std::string_view name = text.substr(pos + 1, semi - pos - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return semi + 1;
  if (name.size() < 2 || name[0] != '#') return npos;
  uint32_t value = 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return npos;
  for (char d : digits) {
    uint32_t v;
    if (d >= '0' && d <= '9')
      v = uint32_t(d - '0');
    else if (hex && d >= 'a' && d <= 'f')
      v = uint32_t(d - 'a' + 10);
    else if (hex && d >= 'A' && d <= 'F')
      v = uint32_t(d - 'A' + 10);
    else
      return npos;
    value = value * (hex ? 16 : 10) + v;
    if (value > 0x10FFFF) return npos;
  }
  return IsXmlChar(value) ? semi + 1 : npos;
}

bool IsXmlTarget(std::string_view name) {
  return name.size() == 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'l';
}

// The XML declaration's content after "<?xml": version, then optionally
// encoding and standalone, in that order.
bool CheckDeclaration(std::string_view d) {
  size_t at = 0;
  auto space = [&] {
    size_t from = at;
    while (at < d.size() && IsXmlSpace(d[at])) ++at;
    return at > from;
  };
  auto pseudo = [&](const char* name, std::string_view* value) {
    size_t n = std::char_traits<char>::length(name);
    if (d.compare(at, n, name) != 0) return false;
    at += n;
    space();
    if (at >= d.size() || d[at++] != '=') return false;
    space();
    if (at >= d.size() || (d[at] != '"' && d[at] != '\'')) return false;
    size_t close = d.find(d[at], at + 1);
    if (close == npos) return false;
    *value = d.substr(at + 1, close - at - 1);
    at = close + 1;
    return true;
  };
  std::string_view value;
  if (!space() || !pseudo("version", &value)) return false;
  if (value.size() < 3 || value.substr(0, 2) != "1." ||
      value.find_first_not_of("0123456789", 2) != std::string_view::npos)
    return false;
  size_t mark = at;
  if (space() && pseudo("encoding", &value)) {
    if (value.empty() || !((value[0] | 0x20) >= 'a' && (value[0] | 0x20) <= 'z') ||
        value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") != npos)
      return false;
    mark = at;
  } else {
    at = mark;
  }
  if (space() && pseudo("standalone", &value)) {
    if (value != "yes" && value != "no") return false;
  } else {
    at = mark;
  }
  space();
  return at == d.size();
}

// The text of the open start tag and what the namespaces of the document
// declare.
class Checker {
 public:
  explicit Checker(std::string_view text)
      : text_(text), bytes_(reinterpret_cast<const unsigned char*>(text.data())) {}

  bool Run() {
    const size_t size = text_.size();
    size_t i = 0;
    while (i < size) {
      const ByteClasses& classes = state_ == kTag ? kTagClasses : kClasses;
      unsigned char cls = classes.of[bytes_[i]];
      // Runs of plain bytes first: they need no more than a look at each.
      if (cls == kPlain) {
        if (state_ == kTag) {
          while (i < size && kTagClasses.of[bytes_[i]] == kPlain) ++i;
          continue;
        }
        if (state_ == kValue || depth_ > 0) {
          while (i < size && kClasses.of[bytes_[i]] == kPlain) ++i;
          continue;
        }
      }
      if (cls == kControl) return false;
      if (cls == kHigh) {
        uint32_t c;
        if (!DecodeUtf8(bytes_, size, &i, &c) || !IsXmlChar(c) || (state_ == kText && depth_ == 0))
          return false;
        continue;
      }
      bool ok = state_ == kText ? Text(&i) : state_ == kTag ? Tag(&i) : Value(&i);
      if (!ok) return false;
    }
    return state_ == kText && depth_ == 0 && roots_ == 1;
  }

 private:
  enum State { kText, kTag, kValue };

  // Text between tags: references, the start of markup, nothing but white
  // space outside the document element.
  bool Text(size_t* at) {
    size_t i = *at;
    char c = text_[i];
    if (c == '&') {
      if (depth_ == 0) return false;
      *at = CheckReference(text_, i);
      return *at != npos;
    }
    if (c == ']') {
      if (depth_ > 0 && text_.compare(i, 3, "]]>") == 0) return false;
      *at = i + 1;
      return depth_ > 0;
    }
    if (c != '<') {
      *at = i + 1;
      return depth_ > 0 || IsXmlSpace(c);
    }
    const char next = i + 1 < text_.size() ? text_[i + 1] : '\0';
    if (next != '!' && next != '?') {
      end_tag_ = next == '/';
      if (!end_tag_ && depth_ == 0 && ++roots_ > 1) return false;
      state_ = kTag;
      names_.clear();
      tag_start_ = i + (end_tag_ ? 2 : 1);
      *at = tag_start_;
      return true;
    }
    if (text_.compare(i, 4, "<!--") == 0) {
      size_t end = text_.find("-->", i + 4);
      if (end == npos || !ValidCharacters(bytes_, i, end)) return false;
      std::string_view content = text_.substr(i + 4, end - i - 4);
      if (content.find("--") != npos || (!content.empty() && content.back() == '-')) return false;
      *at = end + 3;
      return true;
    }
    if (text_.compare(i, 9, "<![CDATA[") == 0) {
      size_t end = text_.find("]]>", i + 9);
      if (depth_ == 0 || end == npos || !ValidCharacters(bytes_, i, end)) return false;
      *at = end + 3;
      return true;
    }
    if (next == '!') return false;  // a document type declaration, or nothing XML knows
    // A processing instruction, or the XML declaration at the very start.
    size_t end = text_.find("?>", i + 2);
    if (end == npos || !ValidCharacters(bytes_, i, end)) return false;
    std::string_view body = text_.substr(i + 2, end - i - 2);
    size_t target_end = 0;
    while (target_end < body.size() && !IsXmlSpace(body[target_end])) ++target_end;
    std::string_view target = body.substr(0, target_end);
    if (IsXmlTarget(target)) {
      if (i != 0 || target != "xml" || !CheckDeclaration(body.substr(3))) return false;
    } else if (!IsXmlName(target) || target.find(':') != npos) {
      return false;
    }
    *at = end + 2;
    return true;
  }

  // The word before the '=' at text[at]: an attribute name.
  void NoteAttributeName(size_t at) {
    size_t end = at;
    while (end > tag_start_ && IsXmlSpace(text_[end - 1])) --end;
    size_t begin = end;
    while (begin > tag_start_ && !IsXmlSpace(text_[begin - 1]) && text_[begin - 1] != '"' &&
           text_[begin - 1] != '\'')
      --begin;
    if (end > begin) names_.push_back(text_.substr(begin, end - begin));
  }

  bool Tag(size_t* at) {
    size_t i = *at;
    char c = text_[i];
    *at = i + 1;
    if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = kValue;
      return true;
    }
    if (c == '=') {
      NoteAttributeName(i);
      return true;
    }
    if (c == ']') return true;
    if (c != '>') return false;  // '<' or '&' outside a value
    state_ = kText;
    if (end_tag_) {
      if (--depth_ < 0) return false;
      while (!prefixes_.empty() && prefixes_.back().second >= depth_) prefixes_.pop_back();
      return true;
    }
    if (!StartTag()) return false;
    // "/>" closes an empty element; XML allows nothing between the two.
    if (text_[i - 1] != '/') {
      ++depth_;
    } else {
      while (!prefixes_.empty() && prefixes_.back().second >= depth_) prefixes_.pop_back();
    }
    return true;
  }

  bool Value(size_t* at) {
    size_t i = *at;
    char c = text_[i];
    if (c == '&') {
      *at = CheckReference(text_, i);
      return *at != npos;
    }
    if (c == '<') return false;
    if (c == quote_) state_ = kTag;
    *at = i + 1;
    return true;
  }

  // The start tag just closed: its attribute names are unique, the prefixes
  // it declares are noted for its scope, and every prefixed name in it has a
  // declared prefix.
  bool StartTag() {
    size_t name_end = tag_start_;
    while (name_end < text_.size() && !IsXmlSpace(text_[name_end]) && text_[name_end] != '/' &&
           text_[name_end] != '>')
      ++name_end;
    std::string_view element = text_.substr(tag_start_, name_end - tag_start_);
    if (!UniqueNames()) return false;
    for (std::string_view name : names_) {
      if (name.substr(0, 6) == "xmlns:") {
        std::string_view prefix = name.substr(6);
        if (prefix.empty() || prefix == "xmlns" || prefix.find(':') != npos) return false;
        prefixes_.emplace_back(prefix, depth_);
      }
    }
    if (!Declared(element)) return false;
    for (std::string_view name : names_) {
      if (name != "xmlns" && name.substr(0, 6) != "xmlns:" && !Declared(name)) return false;
    }
    return true;
  }

  // A name of one colon at most, whose prefix (if any) is declared.
  bool Declared(std::string_view name) const {
    size_t colon = name.find(':');
    if (colon == npos) return true;
    if (colon == 0 || colon + 1 == name.size() || name.find(':', colon + 1) != npos) return false;
    std::string_view prefix = name.substr(0, colon);
    if (prefix == "xml") return true;
    for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it)
      if (it->first == prefix) return true;
    return false;
  }

  bool UniqueNames() {
    if (names_.size() < 2) return true;
    if (names_.size() <= 8) {
      for (size_t a = 0; a < names_.size(); ++a)
        for (size_t b = a + 1; b < names_.size(); ++b)
          if (names_[a] == names_[b]) return false;
      return true;
    }
    std::vector<std::string_view> sorted = names_;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  }

  std::string_view text_;
  const unsigned char* bytes_;
  State state_ = kText;
  char quote_ = 0;
  bool end_tag_ = false;
  long depth_ = 0;
  int roots_ = 0;
  size_t tag_start_ = 0;
  // The attribute names of the open start tag.
  std::vector<std::string_view> names_;
  // Declared prefixes with the depth of the element that declares them.
  std::vector<std::pair<std::string_view, long>> prefixes_;
};

}  // namespace

bool CheckMarkup(std::string_view text) { return Checker(text).Run(); }

}  // namespace tarn::msxml
