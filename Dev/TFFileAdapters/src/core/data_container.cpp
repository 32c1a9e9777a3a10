#include <algorithm>
#include <climits>
#include <cmath>
#include <cwchar>
#include <iostream>
#include <locale>

#include "DataContainer.h"

namespace {

// C wtof rules: leading white space, a decimal floating-point number, 0 when
// there is none.
double wideToDouble(const std::wstring& text) { return std::wcstod(text.c_str(), nullptr); }

// C atoi rules, bounded to the int range.
int wideToInt(const std::wstring& text) {
  const long long v = std::wcstoll(text.c_str(), nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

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
    return noconv;
  }
  int do_encoding() const noexcept override { return 1; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(state_type&, const char* from, const char* end, size_t max) const override {
    return int(std::min<size_t>(size_t(end - from), max));
  }
  int do_max_length() const noexcept override { return 1; }
};

}  // namespace

DataContainer::~DataContainer() = default;

bool DataContainer::setReserved(const std::wstring&, INT64) { return false; }
bool DataContainer::setDouble(const std::wstring&, double) { return false; }
bool DataContainer::setInt(const std::wstring&, int) { return false; }
bool DataContainer::setString(const std::wstring&, const std::wstring&) { return false; }

bool DataContainer::load() {
  clear();
  return false;
}

int DataContainer::remove(const std::wstring& name) { return int(m_entries.erase(name)); }

DataContainer* DataContainer::createChild(const std::wstring&) { return nullptr; }

bool DataContainer::getDouble(const std::wstring& name, double def, double& out) {
  const bool found = getDouble(name, out);
  if (!found) out = def;
  return found;
}

bool DataContainer::getInt(const std::wstring& name, int def, int& out) {
  const bool found = getInt(name, out);
  if (!found) out = def;
  return found;
}

void DataContainer::getString(const std::wstring& name, const std::wstring& def, std::wstring& out) {
  if (!getString(name, out)) out = def;
}

bool DataContainer::getDouble(const std::wstring& name, double& out) {
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  out = wideToDouble(it->second);
  return true;
}

bool DataContainer::getInt(const std::wstring& name, int& out) {
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  // Read as a floating-point number and truncated toward zero (so 1e2 is 100);
  // values beyond the int range are held at its ends.
  const double v = wideToDouble(it->second);
  out = std::isnan(v) ? 0 : v >= 2147483647.0 ? INT_MAX : v <= -2147483648.0 ? INT_MIN : int(v);
  return true;
}

bool DataContainer::getString(const std::wstring& name, std::wstring& out) {
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  out = it->second;
  return !out.empty();
}

int DataContainer::count() { return int(m_entries.size()); }

void DataContainer::store(const std::wstring& name, const std::wstring& value) {
  m_entries.emplace(name, value);
}

TextFileContainer::TextFileContainer(std::wostream& out) : m_out(&out), m_in(&std::wcin) {}
TextFileContainer::TextFileContainer(std::wistream& in) : m_out(&std::wcout), m_in(&in) {}

void TextFileContainer::imbueByteText(std::wios& stream) {
  stream.imbue(std::locale(std::locale::classic(), new ByteCodecvt));
}

bool TextFileContainer::writeLine(const std::wstring& name, const std::wstring& value) {
  *m_out << name << L' ' << value << L"\r\n";
  m_out->flush();
  return !m_out->fail();
}

bool TextFileContainer::setReserved(const std::wstring&, INT64) { return false; }

bool TextFileContainer::setDouble(const std::wstring& name, double value) {
  wchar_t text[64];
  std::swprintf(text, 64, L"%g", value);
  return writeLine(name, text);
}

bool TextFileContainer::setInt(const std::wstring& name, int value) {
  return writeLine(name, std::to_wstring(value));
}

bool TextFileContainer::setString(const std::wstring& name, const std::wstring& value) {
  return writeLine(name, value);
}

// The rest of the current line, at most kMaxLineRest characters, without a
// carriage return at its end. A longer line leaves the stream failed.
bool TextFileContainer::readRest(std::wstring& rest) {
  wchar_t buffer[kMaxLineRest + 1];
  buffer[0] = 0;
  m_in->getline(buffer, kMaxLineRest + 1);
  rest.assign(buffer);
  if (!rest.empty() && rest.back() == L'\r') rest.pop_back();
  return !m_in->bad();
}

bool TextFileContainer::load() {
  clear();
  int stored = 0;
  auto add = [&](const std::wstring& name, const std::wstring& rest) {
    store(name, rest.empty() ? std::wstring() : rest.substr(1));
    ++stored;
  };
  std::wstring word, rest;
  if (m_in->good() && (*m_in >> word)) {
    if (word == L"Version") {
      int version = 0;
      if (*m_in >> version) {
        store(L"Version", std::to_wstring(version));
        ++stored;
      }
    } else if (const int number = wideToInt(word); number != 0) {
      store(L"Version", std::to_wstring(number));
      ++stored;
    } else {
      readRest(rest);
      add(word, rest);
    }
  }
  while (m_in->good()) {
    if (!(*m_in >> word)) break;
    readRest(rest);
    if (word == L"endclip") break;
    add(word, rest);
  }
  return stored > 0;
}
