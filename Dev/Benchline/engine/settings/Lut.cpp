/*
 * Builds the preview's lookup tables from logarithmic film parameters, writes them to text files
 * and reads such files back. makeCineonLut makes a 16-bit table and makeLut10to8 reduces one to
 * bytes. LutFile works in steps: load reads the text, parse cuts it into number and text tokens,
 * search finds the run of expected numbers, and fillTables copies that run out. A file from
 * writeLutFile has parameter numbers ahead of its tables, which the search has to get past.
 */
#include "Lut.h"

#include <cmath>
#include <cstdio>

#include "ErrorLog.h"
#include "TextFile.h"

void makeCineonLut(WORD table[kLutEntries], const CineonLutParams& p, int low, int high) {
  const double range = double(high) - double(low);
  const double rb = p.refBlack, rw = p.refWhite, fg = p.filmGamma, sc = p.softClip;
  const double g = p.dispGamma / 1.7;
  const double offset = std::pow(10.0, (rb - rw) * 0.002 / fg * g);
  const double gain = range / (1.0 - offset);
  // The curve is 0 at refBlack and range at refWhite. At white the power is 1, leaving gain -
  // (gain - range); at black it equals offset, leaving range - gain × (1 - offset) = 0.
  auto curve = [&](double i) { return gain * std::pow(10.0, (i - rw) * 0.002 / fg * g) - (gain - range); };

  // A film gamma of 0 divides by zero in every exponent.
  bool finite = fg != 0.0 && std::isfinite(offset) && std::isfinite(gain);
  WORD out[kLutEntries];
  if (finite) {
    // Truncates to a loop bound from 0 to kLutEntries, so the loops below stay inside out for
    // parameters beyond the table.
    auto clampIndex = [](double v) { return v < 0 ? 0 : v > kLutEntries ? kLutEntries : int(v); };
    const int black = clampIndex(rb);
    const int breakpoint = clampIndex(std::max(rw - sc, 0.0));
    // With refWhite 685 and softClip 20 the curve stops at 665 and the knee runs up to 665 + 100 =
    // 765. A softClip of 0 leaves the knee empty.
    const int kneeEnd = clampIndex(std::min(double(breakpoint) + 5.0 * sc, 1023.0));
    // Each value is limited to the range (and, for parameter sets whose knee
    // starts below the black point, to 0) and rounded.
    auto store = [&](int i, double v) {
      if (!std::isfinite(v)) finite = false;
      v = std::min(v, range);
      v = std::max(v, 0.0);
      out[i] = WORD(int(v + 0.5));
    };
    // The loops overwrite one another, so their order matters: full range everywhere, which
    // remains above the knee, then zeros below black, then the curve, and last the knee, which
    // wins where it starts below black.
    for (int i = 0; i < kLutEntries; ++i) out[i] = WORD(range);
    for (int i = 0; i < black; ++i) out[i] = 0;
    for (int i = black; i < breakpoint; ++i) store(i, curve(i));
    const double ko = curve(breakpoint);
    const double power = sc / 100.0;
    // Scales the power so that the knee starts at ko and would reach range 5 × softClip entries
    // later. For softClip 20 the divisor is 100 to the power 0.2, about 2.51.
    const double kneeGain = (range - ko) / std::pow(5.0 * sc, power);
    for (int i = breakpoint; i < kneeEnd; ++i)
      store(i, ko + kneeGain * std::pow(double(i - breakpoint), power));
  }
  // low is added only here, so the work above counts from 0. out may be unfilled when finite is
  // false, and is then not read.
  for (int i = 0; i < kLutEntries; ++i) table[i] = WORD((finite ? out[i] : i) + low);
}

void makeLut10to8(const WORD source[kLutEntries], BYTE target[kLutEntries]) {
  for (int i = 0; i < kLutEntries; ++i) {
    // 512 becomes 127.5 and is stored as 128; 1023 becomes about 254.75 and is stored as 255. The
    // limit matters for source values above 1024.
    double v = source[i] * 0.2490234375;
    if (v > 255.0) v = 255.0;
    target[i] = BYTE(int(v + 0.5));
  }
}

void makeIdentityLut(WORD table[kLutEntries]) {
  for (int i = 0; i < kLutEntries; ++i) table[i] = WORD(i);
}

bool writeLutFile(const char* path, const PreviewLUTSettings* s) {
  if (path == nullptr || s == nullptr) return false;
  TextFileWriter out;
  if (!out.create(path)) return false;
  char line[256];
  const char* const names[3] = {"RED", "GREEN", "BLUE"};
  const CineonLutParams* sets[3] = {&s->red, &s->green, &s->blue};
  for (int c = 0; c < 3; ++c) {
    // With UseOneLUT the shared set is written under all three names, so the layout stays the
    // same. The values below still come from each channel's own table16.
    const CineonLutParams& p = s->UseOneLUT ? s->shared : *sets[c];
    out.write(std::string(names[c]) + "\n");
    std::snprintf(line, sizeof line, "  REF_BLACK %d REF_WHITE %d FILM_GAMMA %f DISP_GAMMA %f SOFT_CLIP %d\n",
                  p.refBlack, p.refWhite, p.filmGamma, p.dispGamma, p.softClip);
    out.write(line);
  }
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < kLutEntries; ++i) {
      std::snprintf(line, sizeof line, "%d\n", int(s->table16[c][i]));
      out.write(line);
    }
  }
  return out.close();
}

bool LutFile::parse(const std::string& text) {
  m_tokens.clear();
  m_found = false;
  m_start = m_span = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size()) {
    const bool digits = isDigit(text[i]);
    size_t end = i;
    while (end < text.size() && isDigit(text[end]) == digits) ++end;
    const size_t length = end - i;
    if (length > kMaxRun) {
      m_tokens.clear();
      return false;
    }
    Token t{false, 0, {}};
    // Nine digits at most count as a number. A longer digit run is kept as text and so ends any
    // run of numbers in search().
    if (digits && length <= 9) {
      t.isNumber = true;
      t.number = std::stoll(text.substr(i, length));
    } else {
      // Without its leading and trailing spaces and then its last character.
      size_t first = i, last = end;
      while (first < last && text[first] == ' ') ++first;
      while (last > first && text[last - 1] == ' ') --last;
      // "\r\n" becomes "\r" and a lone "\n" becomes empty text. Separators are compared only with
      // each other, after the same cut.
      if (last > first) --last;
      t.text = text.substr(first, last - first);
    }
    m_tokens.push_back(std::move(t));
    i = end;
  }
  return search();
}

bool LutFile::search() {
  const size_t count = m_tokens.size();
  const size_t n = size_t(m_expected > 0 ? m_expected : 0);
  if (n == 0) return false;
  size_t next = 0;
  for (;;) {
    size_t s = next;
    while (s < count && !m_tokens[s].isNumber) ++s;
    if (s >= count || s + 1 >= count) return false;
    const Token& sep = m_tokens[s + 1];
    size_t pos = s + 2;
    bool broke = false;
    for (; pos < count; ++pos) {
      const Token& t = m_tokens[pos];
      const bool even = (pos - s) % 2 == 0;
      const bool fits = even ? t.isNumber : (!t.isNumber && !sep.isNumber && t.text == sep.text);
      if (!fits) {
        broke = true;
        break;
      }
      if (pos == count - 1) break;
    }
    if (pos >= count) pos = count - 1;  // a list that ends at the separator
    const size_t d = pos - s;
    // With n = 3 the numbers sit at s, s + 2 and s + 4, and pos stops on the text at s + 5, which
    // is 2n - 1 further on.
    if (d == 2 * n - 1) {
      m_found = true;
      m_start = s;
      m_span = 2 * n - 1;
      return true;
    }
    // One number too many. In a file from writeLutFile the last SOFT_CLIP value is followed by the
    // same line break as the table values, so it joins the run; starting at s + 2 drops it.
    if (d == 2 * n + 1) {
      if (s != 0) {
        m_found = true;
        m_start = s + 2;
        m_span = 2 * n - 1;
        return true;
      }
      if (pos + 1 >= count) return false;
      next = pos + 1;
      continue;
    }
    if (!broke || pos + 1 >= count) return false;
    // Resumes just before the break, because the last number of a broken run may be the first of
    // the next. pos is at least s + 2, so the search moves forward.
    next = pos - 1;
  }
}

bool LutFile::load(const char* path) {
  m_tokens.clear();
  m_found = false;
  std::string text;
  if (path == nullptr || !readTextFile(path, text)) return false;
  return parse(text);
}

bool LutFile::fillTables(PreviewLUTSettings& settings) {
  if (m_found) {
    size_t t = m_start;
    // t steps over the separators, so green starts 2048 tokens after red. Positions past the last
    // token give 0.
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < kLutEntries; ++i, t += 2)
        settings.table16[c][i] = t < m_tokens.size() ? WORD(m_tokens[t].number & 0xFFFF) : 0;
  } else {
    for (auto& table : settings.table16)
      for (WORD& v : table) v = 0;
  }
  const char* dump = getEnvVar("TF_ARVLOGLUT");
  if (dump != nullptr && *dump != 0 && m_found) {
    TextFileWriter out;
    if (out.create(dump)) {
      char line[32];
      // Bounded by the expected count and written uncut: 70000 is dumped as 70000, though its
      // table entry is 70000 & 0xFFFF = 4464.
      for (size_t k = 0, t = m_start; k < size_t(m_expected) && t < m_tokens.size(); ++k, t += 2) {
        std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(m_tokens[t].number));
        out.write(line);
      }
      out.close();
    }
  }
  return m_found;
}
