// Preview lookup tables: the Cineon log-to-linear generator, the 8-bit tables
// derived for the preview, and the LUT text files.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "Settings.h"

// Fills 1024 entries; the output runs from low to high. A parameter set for
// which the curve is not finite (a film or display gamma of 0, black equal to
// white) gives the identity (entry i = i + low).
void makeCineonLut(WORD table[kLutEntries], const CineonLutParams& params, int low, int high);
// entry = value × 255 / 1024, limited to 255, rounded half up.
void makeLut10to8(const WORD source[kLutEntries], BYTE target[kLutEntries]);
void makeIdentityLut(WORD table[kLutEntries]);

// Writes the three parameter lines and the three 16-bit tables, one value a
// line, with CRLF line breaks. False for null arguments, a file that cannot
// be created, or any write or the close failing.
bool writeLutFile(const char* path, const PreviewLUTSettings* settings);

// Reads a LUT text file: the table is the first run of `expected` numbers
// separated by one repeated text.
class LutFile {
 public:
  struct Token {
    bool isNumber;
    INT64 number;
    std::string text;
  };

  explicit LutFile(int expected) : m_expected(expected) {}

  // Empties the token list, reads the file and searches the table; true when
  // one was found.
  bool load(const char* path);
  // Copies a found table into the three 16-bit tables (values cut to 16 bits)
  // and answers true, or clears them and answers false. Then, when the
  // TF_ARVLOGLUT variable names a file and a table was found, writes the
  // table's numbers there, one a line, as they were read.
  bool fillTables(PreviewLUTSettings& settings);

  bool found() const { return m_found; }
  size_t tableStart() const { return m_start; }
  size_t tableSpan() const { return m_span; }
  const std::vector<Token>& tokens() const { return m_tokens; }

  // Longest run of characters a file may hold.
  static constexpr size_t kMaxRun = 1022;
  // The tokenizer and the search on text in memory.
  bool parse(const std::string& text);

 private:
  bool search();

  int m_expected;
  std::vector<Token> m_tokens;
  bool m_found = false;
  size_t m_start = 0;
  size_t m_span = 0;
};
