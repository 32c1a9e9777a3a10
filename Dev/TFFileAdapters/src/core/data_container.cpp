/*
 * Keeps named text values in a map, converts them to numbers on request, and reads or writes them
 * as lines of a name and a value. The base class holds the map: store fills it and the getters
 * look up and convert, while the base setters and load refuse. In TextFileContainer the setters
 * write straight to the output stream without touching the map, and load empties the map and
 * refills it from the input stream. A value just set can therefore not be read back until a load
 * has read it. TARN_DATA_CONTAINER_NARROW selects 8-bit text and slightly different integer rules.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <locale>

#include "DataContainer.h"

namespace {

// Text of this build from 8-bit text (names and numbers are ASCII).
DataText text(const char* ascii) {
  DataText out;
  // The cast to unsigned char keeps bytes above 0x7F from being sign-extended into wrong wide
  // characters.
  for (const char* p = ascii; *p != 0; ++p) out += DataChar(static_cast<unsigned char>(*p));
  return out;
}

// C atof/wtof rules: leading white space, a decimal floating-point number, 0
// when there is none.
double textToDouble(const DataText& value) {
#if defined(TARN_DATA_CONTAINER_NARROW)
  return std::strtod(value.c_str(), nullptr);
#else
  return std::wcstod(value.c_str(), nullptr);
#endif
}

// C atoi rules (leading white space, sign, digits), bounded to the int range.
int textToInt(const DataText& value) {
#if defined(TARN_DATA_CONTAINER_NARROW)
  const long long v = std::strtoll(value.c_str(), nullptr, 10);
#else
  const long long v = std::wcstoll(value.c_str(), nullptr, 10);
#endif
  // Bounded before the cast, so "99999999999" gives INT_MAX instead of a wrapped number. Text
  // without a leading number gives 0.
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

// Only the time code reader of the narrow build uses this, hence maybe_unused.
[[maybe_unused]] bool isDigit(DataChar c) { return c >= DataChar('0') && c <= DataChar('9'); }

#if !defined(TARN_DATA_CONTAINER_NARROW)
// A conversion that maps each byte to one wide character and back (wide
// characters above 0xFF are written as '?').
class ByteCodecvt : public std::codecvt<wchar_t, char, std::mbstate_t> {
 protected:
  result do_out(state_type&, const wchar_t* from, const wchar_t* fromEnd, const wchar_t*& fromNext, char* to,
                char* toEnd, char*& toNext) const override {
    while (from < fromEnd && to < toEnd) {
      *to++ = *from <= 0xFF ? char(*from) : '?';
      ++from;
    }
    fromNext = from;
    toNext = to;
    // partial tells the stream buffer that the output is full; it empties it and calls again from
    // fromNext.
    return from == fromEnd ? ok : partial;
  }
  result do_in(state_type&, const char* from, const char* fromEnd, const char*& fromNext, wchar_t* to,
               wchar_t* toEnd, wchar_t*& toNext) const override {
    while (from < fromEnd && to < toEnd) *to++ = wchar_t(static_cast<unsigned char>(*from++));
    fromNext = from;
    toNext = to;
    return from == fromEnd ? ok : partial;
  }
  result do_unshift(state_type&, char* to, char*, char*& toNext) const override {
    toNext = to;
    // The encoding has no shift state, so there is nothing to write at the end.
    return noconv;
  }
  // A fixed width of one byte per character lets a file stream turn character counts into file
  // positions.
  int do_encoding() const noexcept override { return 1; }
  // Must be false, or the stream could bypass do_in and do_out.
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(state_type&, const char* from, const char* end, size_t max) const override {
    return int(std::min<size_t>(size_t(end - from), max));
  }
  int do_max_length() const noexcept override { return 1; }
};
#endif

}  // namespace

DataContainer::~DataContainer() = default;

bool DataContainer::setReserved(const DataText&, INT64) { return false; }
bool DataContainer::setDouble(const DataText&, double) { return false; }
bool DataContainer::setInt(const DataText&, int) { return false; }
bool DataContainer::setString(const DataText&, const DataText&) { return false; }

// The base has no source to read, so a load leaves the container empty and reports failure.
bool DataContainer::load() {
  clear();
  return false;
}

int DataContainer::remove(const DataText& name) { return int(m_entries.erase(name)); }

DataContainer* DataContainer::createChild(const DataText&) { return nullptr; }

#if defined(TARN_DATA_CONTAINER_NARROW)
// The default is used for a missing name or an empty value. A value that is there but holds no
// digit pairs counts as found and gives 0.
bool DataContainer::getTimeCode(const DataText& name, DWORD def, DWORD& out) {
  const bool found = getTimeCode(name, out);
  if (!found) out = def;
  return found;
}

bool DataContainer::getTimeCode(const DataText& name, DWORD& out) {
  DataText value;
  if (!getString(name, value)) return false;
  // From the first digit on, each two digits side by side make one byte:
  // hours, minutes, seconds, frames.
  DWORD word = 0;
  int pairs = 0;
  size_t i = 0;
  while (i < value.size() && !isDigit(value[i])) ++i;
  while (i < value.size() && pairs < 4) {
    if (i + 1 < value.size() && isDigit(value[i]) && isDigit(value[i + 1])) {
      // Each digit takes four bits, so the hexadecimal form reads like the text: "10:59:58:24"
      // becomes 0x10595824. The first pair goes to the highest byte, and pairs not given stay 0.
      const DWORD byte = DWORD(value[i] - DataChar('0')) << 4 | DWORD(value[i + 1] - DataChar('0'));
      word |= byte << (24 - 8 * pairs);
      ++pairs;
      i += 2;
    } else {
      // Steps over a separator, or over a single digit, which makes no pair.
      ++i;
    }
  }
  out = word;
  return true;
}
#endif

// The default replaces only a missing entry; an entry whose text is no number counts as found and
// gives 0.
bool DataContainer::getDouble(const DataText& name, double def, double& out) {
  const bool found = getDouble(name, out);
  if (!found) out = def;
  return found;
}

bool DataContainer::getInt(const DataText& name, int def, int& out) {
  const bool found = getInt(name, out);
  if (!found) out = def;
  return found;
}

// An entry that is stored but empty also takes the default, because the two-argument getString
// answers false for it.
void DataContainer::getString(const DataText& name, const DataText& def, DataText& out) {
  if (!getString(name, out)) out = def;
}

bool DataContainer::getDouble(const DataText& name, double& out) {
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  out = textToDouble(it->second);
  return true;
}

bool DataContainer::getInt(const DataText& name, int& out) {
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
#if defined(TARN_DATA_CONTAINER_NARROW)
  // The leading decimal integer (so 1e2 is 1).
  out = textToInt(it->second);
#else
  // Read as a floating-point number and truncated toward zero (so 1e2 is 100);
  // values beyond the int range are held at its ends.
  const double v = textToDouble(it->second);
  // NaN has to be tested first: it fails both comparisons and its cast to int is undefined. For
  // example, "-2.7" gives -2 and "3e9" gives INT_MAX.
  out = std::isnan(v) ? 0 : v >= 2147483647.0 ? INT_MAX : v <= -2147483648.0 ? INT_MIN : int(v);
#endif
  return true;
}

bool DataContainer::getString(const DataText& name, DataText& out) {
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  // An empty entry still overwrites out, although the answer is then false; a missing one leaves
  // out alone.
  out = it->second;
  return !out.empty();
}

int DataContainer::count() { return int(m_entries.size()); }

// emplace does not overwrite, so the first value stored under a name is kept and later duplicates
// are dropped.
void DataContainer::store(const DataText& name, const DataText& value) { m_entries.emplace(name, value); }

#if defined(TARN_DATA_CONTAINER_NARROW)
// The direction not given falls back to a standard stream. The container only points to its
// streams, so they must outlive it.
TextFileContainer::TextFileContainer(OutStream& out) : m_out(&out), m_in(&std::cin) {}
TextFileContainer::TextFileContainer(InStream& in) : m_out(&std::cout), m_in(&in) {}
#else
TextFileContainer::TextFileContainer(OutStream& out) : m_out(&out), m_in(&std::wcin) {}
TextFileContainer::TextFileContainer(InStream& in) : m_out(&std::wcout), m_in(&in) {}

void TextFileContainer::imbueByteText(std::wios& stream) {
  // The locale takes ownership of the facet and deletes it. Starting from the classic locale keeps
  // numbers free of local separators.
  stream.imbue(std::locale(std::locale::classic(), new ByteCodecvt));
}
#endif

bool TextFileContainer::writeLine(const DataText& name, const DataText& value) {
  *m_out << name << DataChar(' ') << value << DataChar('\r') << DataChar('\n');
  // Flushed for each line so that a failed write shows in this call's answer. The failed state
  // stays until the stream is cleared, so later lines fail too.
  m_out->flush();
  return !m_out->fail();
}

bool TextFileContainer::setReserved(const DataText&, INT64) { return false; }

bool TextFileContainer::setDouble(const DataText& name, double value) {
  char digits[64];
  // %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
  std::snprintf(digits, sizeof digits, "%g", value);
  return writeLine(name, text(digits));
}

bool TextFileContainer::setInt(const DataText& name, int value) {
  return writeLine(name, text(std::to_string(value).c_str()));
}

bool TextFileContainer::setString(const DataText& name, const DataText& value) {
  return writeLine(name, value);
}

// The rest of the current line, at most kMaxLineRest characters, without a
// carriage return at its end. A longer line leaves the stream failed.
bool TextFileContainer::readRest(DataText& rest) {
  DataChar buffer[kMaxLineRest + 1];
  // Gives an empty rest when getline extracts nothing, as when the name ends the input.
  buffer[0] = 0;
  m_in->getline(buffer, kMaxLineRest + 1);
  rest.assign(buffer);
  if (!rest.empty() && rest.back() == DataChar('\r')) rest.pop_back();
  return !m_in->bad();
}

// The first word may be "Version" followed by a number, a bare nonzero number, which is stored as
// the Version, or an ordinary name. Everything after that is read as a name and the rest of its
// line, up to "endclip", the end of the input or a stream failure.
bool TextFileContainer::load() {
  clear();
  int stored = 0;
  auto add = [&](const DataText& name, const DataText& rest) {
    // The rest still starts with the separator, since reading the word stops before it: "Name my
    // clip" leaves " my clip", stored as "my clip". Further leading spaces belong to the value.
    store(name, rest.empty() ? DataText() : rest.substr(1));
    ++stored;
  };
  DataText word, rest;
  if (m_in->good() && (*m_in >> word)) {
    if (word == text("Version")) {
      int version = 0;
      // If no number follows, the stream is left failed, so the loop below does not run and load
      // answers false.
      if (*m_in >> version) {
        store(text("Version"), text(std::to_string(version).c_str()));
        ++stored;
      }
    } else if (const int number = textToInt(word); number != 0) {
      store(text("Version"), text(std::to_string(number).c_str()));
      ++stored;
    } else {
      readRest(rest);
      add(word, rest);
    }
  }
  while (m_in->good()) {
    if (!(*m_in >> word)) break;
    readRest(rest);
    // Tested after the rest of the line is consumed, so the stream stands at the next line and
    // what follows the record can be read from there.
    if (word == text("endclip")) break;
    add(word, rest);
  }
  return stored > 0;
}
