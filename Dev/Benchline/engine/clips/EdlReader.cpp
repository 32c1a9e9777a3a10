/*
 * Turns the text of an edit list into events, each owning its edit lines. readFile and parseText
 * reset the results of the last read and pass the text to parse, which hands it to handleLine
 * piece by piece. Two judgements come late: completeTracks runs on an edit line when the next one
 * arrives or the text ends, since an AUD line may stand between, and completeEvent runs when the
 * event number changes or the text ends. Setting m_error stops the read. m_current and m_previous
 * point into m_events and are valid only during parse.
 */
#include "EdlReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Any other character, such as a blank or "*", separates fields. The cast is needed because
// isalnum is undefined for negative char values.
bool isFieldChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '&' || c == '.' || c == '/' || c == ':' || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The fields of a line. A semicolon between two digits stays inside its field:
// lists of drop-frame material write it before the frames of a time code.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Keeps "01:00:10;05" as one field of 11 characters. Split at the semicolon, it would become
    // "01:00:10" and "05", and matchTimeCode would refuse both.
    const bool timeCodeSemicolon = c == ';' && i > 0 && i + 1 < line.size() && isDigit(line[i - 1]) &&
                                   isDigit(line[i + 1]) && !field.empty();
    if (isFieldChar(c) || timeCodeSemicolon) {
      field += c;
    } else if (!field.empty()) {
      fields.push_back(field);
      field.clear();
    }
  }
  // The last field has no separator after it when the line ends without a line feed.
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// In a pattern, D is a digit, A a letter, B a letter or digit and "?" any character; anything else
// stands for itself.
bool matchChar(char p, char c) {
  switch (p) {
    case 'D':
      return isDigit(c);
    case 'A':
      return std::isalpha(static_cast<unsigned char>(c)) != 0;
    case 'B':
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    case '?':
      return true;
    default:
      return p == c;
  }
}

// Exact: the field has the pattern's length. Otherwise the field may be
// shorter, the missing characters matching only "?".
bool matchField(const std::string& field, const char* pattern, bool exact) {
  // "DDD?" without exact takes "001" and "001A" but refuses "01", whose missing third character
  // would have to be a digit. A field longer than the pattern never matches.
  const size_t n = std::strlen(pattern);
  if (field.size() > n || (exact && field.size() != n)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (i < field.size()) {
      if (!matchChar(pattern[i], field[i])) return false;
    } else if (pattern[i] != '?') {
      return false;
    }
  }
  return true;
}

// "DD:DD:DD:DD", with ";" or "." also taken before the frames; answered with
// colons throughout.
bool matchTimeCode(const std::string& field, std::string& out) {
  if (field.size() != 11) return false;
  for (size_t i = 0; i < 11; ++i) {
    const char c = field[i];
    // Positions 2, 5 and 8 hold the separators and the rest digits. Only this shape is tested, not
    // the range of hours, minutes, seconds or frames. out is written only on a match.
    if (i % 3 == 2) {
      if (!(c == ':' || (i == 8 && (c == ';' || c == '.')))) return false;
    } else if (!isDigit(c)) {
      return false;
    }
  }
  out = field;
  out[8] = ':';
  return true;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// rfind from position 0 can match only at the very start, so the rest of the line is not searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The text of a line without its line end (a carriage return before the line
// feed goes too; a piece without a line feed keeps every character).
std::string withoutLineEnd(std::string text) {
  // The line feed has to go first, or the carriage return before it would not be the last
  // character.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// The text after a clip-name prefix ("* FROM CLIP NAME:"), one or more
// blanks after the colon; false when the line is not of that kind.
bool clipNameText(const std::string& line, const char* prefix, std::string& name) {
  if (!startsWith(line, prefix)) return false;
  size_t at = std::strlen(prefix);
  // A line that ends right after the colon, or has text directly behind it, is not taken as a
  // clip-name line.
  if (at >= line.size() || (line[at] != ' ' && line[at] != '\t')) return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  name = withoutLineEnd(line.substr(at));
  return true;
}

struct TrackField {
  const char* field;
  DWORD bits;
};
// Bit 1 is video, 2 and 4 the first two audio tracks, so "AA/V" is 2 + 4 + 1 = 7 and "B" is 1 + 2
// = 3. completeTracks compares whole fields and case, so "v" finds no row. "NONE" gives 0 and
// relies on an AUD line for its channels.
const TrackField kTrackFields[] = {
    {"A", 2}, {"A2", 4}, {"AA", 6}, {"NONE", 0}, {"V", 1}, {"B", 3}, {"A2/V", 5}, {"AA/V", 7},
};

// Parsed edit line fields; false when the line is not an edit line.
bool parseEditLine(const std::string& line, EditEvent& e) {
  // The fields are taken strictly in order: number, reel, track, transition, a duration unless it
  // is a cut, then four time codes. Fields after the fourth time code are ignored. e is filled
  // only when all of them fit, so a refused line leaves it untouched.
  const std::vector<std::string> f = splitFields(line);
  size_t i = 0;
  // Answers null once the fields run out, so a line that is too short fails at the next check.
  auto next = [&]() -> const std::string* { return i < f.size() ? &f[i++] : nullptr; };
  const std::string* number = next();
  if (!number || !matchField(*number, "DDD?", false)) return false;
  const std::string* reel = next();
  if (!reel || !matchField(*reel, "?????????", false)) return false;
  const std::string* track = next();
  if (!track || !matchField(*track, "A????", false)) return false;
  const std::string* transition = next();
  if (!transition) return false;
  // A letter, or a wipe written "W" and its pattern number (W001).
  const bool letter = matchField(*transition, "A", true);
  // Takes "W" with one to three digits, such as "W001". A lone "W" has already passed as a letter.
  const bool wipe = !letter && (transition->front() == 'W' || transition->front() == 'w') &&
                    transition->size() >= 2 && transition->size() <= 4 &&
                    std::all_of(transition->begin() + 1, transition->end(), isDigit);
  if (!letter && !wipe) return false;
  const char t = transition->front();
  INT32 duration = 0;
  // A cut has no duration field, and the next field is then its first time code. In "D 025" the
  // duration becomes 25; exactly three digits are required.
  if (t != 'C' && t != 'c') {
    const std::string* d = next();
    if (!d || !matchField(*d, "DDD", true)) return false;
    duration = std::atoi(d->c_str());
  }
  std::string tc[4];
  for (std::string& out : tc) {
    const std::string* field = next();
    if (!field || !matchTimeCode(*field, out)) return false;
  }
  e.number = *number;
  // The patterns let through one character more than is kept: a reel of nine characters is stored
  // with its first eight, a track of five with its first four.
  e.reel = reel->substr(0, 8);
  e.track = track->substr(0, 4);
  e.transition = t;
  e.duration = duration;
  e.sourceIn = tc[0];
  e.sourceOut = tc[1];
  e.recordIn = tc[2];
  e.recordOut = tc[3];
  // Wipes, keys and every other letter become EDL_OTHER, while e.transition keeps the letter as
  // written.
  e.kind = t == 'C' || t == 'c' ? EDL_CUT : t == 'D' || t == 'd' ? EDL_DISSOLVE : EDL_OTHER;
  return true;
}

// The speed and time code of an M2 line; false when the line is not one.
bool parseM2(const std::string& line, double& speed, std::string& timeCode) {
  // "M2 TAPE1 048.0 01:00:00:00" gives speed 48 and that time code. A field of one or two
  // characters starting with a letter may stand between reel and speed and is skipped. speed and
  // timeCode change only when the line is accepted.
  const std::vector<std::string> f = splitFields(line);
  size_t i = 0;
  if (f.size() < 3 || f[0] != "M2") return false;
  i = 1;
  if (!matchField(f[i], "?????????", false)) return false;
  ++i;
  if (i < f.size() && matchField(f[i], "A?", false)) ++i;
  // Both the speed and the time code must still be there, since the next lines index them
  // directly.
  if (i + 1 >= f.size()) return false;
  const std::string& speedField = f[i++];
  if (!matchTimeCode(f[i], timeCode)) return false;
  speed = std::strtod(speedField.c_str(), nullptr);
  return true;
}

}  // namespace

EdlEvent::~EdlEvent() {
  for (EditEvent* line : lines) delete line;
}

EdlReader::~EdlReader() {
  // Deletes whatever is still in the list, so a caller that wants to keep an event must take it
  // out of events() first.
  for (EdlEvent* event : m_events) delete event;
}

bool EdlReader::readFile(const std::string& path) {
  // m_events is not cleared: a second read appends its events to those already there.
  m_defaultFrameMode = 0;
  m_title.clear();
  m_haveTitle = false;
  m_error.clear();
  m_lineCount = 0;
  m_errorLine = 0;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    m_error = "can't open file";
    return false;
  }
  LARGE_INTEGER size{};
  std::string text;
  bool ok = GetFileSizeEx(file, &size) != FALSE;
  // Checked before the size is narrowed to the DWORD that ReadFile takes. An empty file skips the
  // read and parses as a list without events.
  if (ok && size.QuadPart > LONGLONG(kMaxFileBytes)) {
    CloseHandle(file);
    m_error = "EDL Error: file too large";
    return false;
  }
  if (ok && size.QuadPart > 0) {
    text.resize(size_t(size.QuadPart));
    DWORD got = 0;
    ok = ReadFile(file, text.data(), DWORD(text.size()), &got, nullptr) != FALSE;
    // Cut to the bytes that really arrived, so no zero padding reaches the parser.
    text.resize(ok ? got : 0);
  }
  CloseHandle(file);
  if (!ok) {
    m_error = "can't open file";
    return false;
  }
  return parse(text);
}

bool EdlReader::parseText(const std::string& text) {
  m_defaultFrameMode = 0;
  m_title.clear();
  m_haveTitle = false;
  m_error.clear();
  m_lineCount = 0;
  m_errorLine = 0;
  return parse(text);
}

bool EdlReader::parse(const std::string& text) {
  m_frameMode = 0;
  m_pendingAud.clear();
  m_pendingM2.clear();
  m_current = nullptr;
  m_previous = nullptr;
  size_t at = 0;
  while (at < text.size() && !failed()) {
    // A line up to its line feed, read in pieces of at most kLinePiece
    // characters as a 128-character line buffer reads it.
    size_t end = text.find('\n', at);
    // The line feed stays part of the line; handlers strip it where they need to.
    end = end == std::string::npos ? text.size() : end + 1;
    // A line of 300 characters is handled as pieces of 127, 127 and 46. Each piece counts in
    // m_lineCount and is judged as a line of its own.
    if (end - at > kLinePiece) end = at + kLinePiece;
    const std::string line = text.substr(at, end - at);
    at = end;
    ++m_lineCount;
    handleLine(line);
  }
  // The last edit line and the last event have no follower to trigger their completion, so it is
  // done here, tracks first.
  if (!failed()) {
    if (m_previous) completeTracks(*m_previous);
    if (!failed() && m_current) completeEvent(*m_current);
  }
  // completeTracks sets the line itself, because its fault lies further back; other errors belong
  // to the line just read.
  if (failed() && m_errorLine == 0) m_errorLine = m_lineCount;
  m_current = nullptr;
  m_previous = nullptr;
  return !failed();
}

void EdlReader::handleLine(const std::string& line) {
  if (startsWith(line, "TITLE: ")) {
    if (m_haveTitle) {
      m_error = "EDL Error: double title";
      return;
    }
    m_haveTitle = true;
    m_title = trim(line.substr(7));
    return;
  }
  if (startsWith(line, "FCM: ")) {
    const std::string rest = line.substr(5);
    if (startsWith(rest, "NON-DROP FRAME")) {
      m_frameMode = EDL_FCM_NON_DROP;
    } else if (startsWith(rest, "DROP FRAME")) {
      m_frameMode = EDL_FCM_DROP;
    } else {
      m_error = "Can't parse FCM type";
      return;
    }
    // An FCM on the second line sets the default for the list. One elsewhere holds only for the
    // next edit line, after which m_frameMode falls back to this default.
    if (m_lineCount == 2) m_defaultFrameMode = m_frameMode;
    return;
  }
  if (trim(line).empty()) return;
  if (startsWith(line, "AUD")) {
    if (!m_previous) {
      m_error = "EDL Error: aud line not corresponding to any edit line";
      return;
    }
    // Only kept here; completeTracks reads it later. A second AUD line for the same edit line
    // replaces the first.
    m_pendingAud = withoutLineEnd(line);
    m_pendingAudLine = m_lineCount;
    return;
  }
  EditEvent probe;
  if (parseEditLine(line, probe)) {
    // The previous line is completed before m_pendingAud is cleared, because its extra audio
    // channels are still waiting there.
    if (m_previous) {
      completeTracks(*m_previous);
      if (failed()) return;
    }
    m_pendingAud.clear();
    auto* edit = new EditEvent(probe);
    edit->frameMode = m_frameMode;
    m_frameMode = m_defaultFrameMode;
    if (!m_current) {
      m_current = new EdlEvent;
      // Numbers are compared as text, so "001" and "001A" are two events. front() is valid because
      // each new event gets its edit line at once.
      m_events.push_back(m_current);
    } else if (edit->number != m_current->lines.front()->number) {
      completeEvent(*m_current);
      if (failed()) {
        // The edit is in no list yet, so nothing else would free it.
        delete edit;
        return;
      }
      // Only after completeEvent, which takes the old event's speed from it.
      m_pendingM2.clear();
      m_current = new EdlEvent;
      m_events.push_back(m_current);
    }
    m_current->lines.push_back(edit);
    m_previous = edit;
    m_previousLine = m_lineCount;
    return;
  }
  double speed = 0;
  std::string timeCode;
  // The parsed values are dropped here; completeEvent parses the text again into the event. The
  // last M2 line before the event ends wins.
  if (parseM2(line, speed, timeCode)) {
    m_pendingM2 = withoutLineEnd(line);
    return;
  }
  std::string name;
  if (clipNameText(line, "* FROM CLIP NAME:", name)) {
    if (!m_current) {
      m_error = "EDL Error: FinalCut FromClipName line not corresponding to any edit Event";
      return;
    }
    m_current->fromClipName = name.substr(0, 127);
    return;
  }
  // A line that matches none of the kinds in this method is passed over without an error.
  if (clipNameText(line, "* TO CLIP NAME:", name)) {
    if (!m_current) {
      m_error = "EDL Error: FinalCut ToClipName line not corresponding to any edit Event";
      return;
    }
    m_current->toClipName = name.substr(0, 127);
    return;
  }
}

void EdlReader::completeTracks(EditEvent& line) {
  line.audLine = m_pendingAud;
  const std::string field = trim(line.track);
  bool known = false;
  for (const TrackField& row : kTrackFields) {
    if (field == row.field) {
      line.tracks = row.bits;
      known = true;
      break;
    }
  }
  // The fault is on the edit line (or its AUD line), not on the line whose
  // reading brought the check.
  if (!known) {
    m_error = "EDL Error: Track info '" + field + "' can't be parsed";
    m_errorLine = m_previousLine;
    return;
  }
  // Without an AUD line the bits from the table are final, and a "NONE" line would then carry no
  // track at all.
  if (m_pendingAud.empty()) {
    if (line.tracks == 0) {
      m_error = "EDL error NONE is not followed by audio channels specifier";
      m_errorLine = m_previousLine;
    }
    return;
  }
  // "AUD  3  4" leaves the fields "3" and "4" after the first three characters and adds
  // EDL_TRACK_A3 and EDL_TRACK_A4. At most five characters go to atoi, so the number cannot
  // overflow.
  for (const std::string& f : splitFields(m_pendingAud.substr(3))) {
    const int channel = std::atoi(f.substr(0, 5).c_str());
    if (channel == 3) {
      line.tracks |= EDL_TRACK_A3;
    } else if (channel == 4) {
      line.tracks |= EDL_TRACK_A4;
    } else {
      m_error = "EDL Error: incorrect AUD line track info\n";
      m_errorLine = m_pendingAudLine;
      return;
    }
  }
}

void EdlReader::completeEvent(EdlEvent& event) {
  if (event.lines.size() > 2) {
    m_error = "Unsupported edit event with more than 2 edit lines";
    return;
  }
  // The text passed parseM2 when it was stored, so it parses here too.
  if (!m_pendingM2.empty()) parseM2(m_pendingM2, event.speed, event.speedTimeCode);
  event.transition = EDL_CUT;
  // The first line that is not a cut decides. A cut followed by a dissolve of 025 gives
  // EDL_DISSOLVE and 25 frames; for EDL_OTHER the duration stays only in the edit line.
  for (const EditEvent* line : event.lines) {
    if (line->kind != EDL_CUT) {
      event.transition = line->kind;
      if (line->kind == EDL_DISSOLVE) event.transitionDuration = line->duration;
      break;
    }
  }
}
