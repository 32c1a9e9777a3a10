// INF text into sections and lines, and a driver package read from them.
#include "tarn/inf_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "winerror.h"
#include "win32/handles.h"

namespace tarn::setup {

// Turns INF bytes into sections of keyed lines, then reads a driver package out of them.
// InfFile::Parse decodes the bytes, joins continued lines, splits them into fields, and expands
// %key% after the whole text is read, because [Strings] may stand last. ReadPackage then follows
// section names from manufacturer to model to install section, and from there to files and
// services. Parse has to succeed before the lookups find anything. Both keep the line being worked
// on in a local so that a failure can report it, and both empty their result when they fail.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

// Gives the form under which sections_ and strings_ are keyed, so a lookup has to pass its name
// through here too. The cast to uint8_t is needed because tolower is undefined for negative char
// values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}

namespace {

// The size of the code point picks the length: one byte below 0x80, two below 0x800, three below
// 0x10000, else four. U+00E9 becomes 0xC3 0xA9. The caller has already joined or refused
// surrogates.
void PutUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | c >> 6), *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += char(0xE0 | c >> 12), *out += char(0x80 | ((c >> 6) & 0x3F)), *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xF0 | c >> 18), *out += char(0x80 | ((c >> 12) & 0x3F));
    *out += char(0x80 | ((c >> 6) & 0x3F)), *out += char(0x80 | (c & 0x3F));
  }
}

// The file's text as UTF-8; false when the bytes are not text.
bool Decode(std::string_view bytes, std::string* text) {
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    // The loop reads bytes in pairs, so an odd count would leave half a code unit.
    if (bytes.size() % 2) return false;
    for (size_t i = 2; i < bytes.size(); i += 2) {
      uint32_t c = uint8_t(bytes[i]) | uint32_t(uint8_t(bytes[i + 1])) << 8;
      // A high surrogate needs a low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. One at the very end fails the length test and falls to the branch that refuses
      // lone surrogates.
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
        const uint32_t lo = uint8_t(bytes[i + 2]) | uint32_t(uint8_t(bytes[i + 3])) << 8;
        if (lo < 0xDC00 || lo >= 0xE000) return false;
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        // Steps over the low surrogate; the loop's own step covers the high one.
        i += 2;
      } else if (c >= 0xD800 && c < 0xE000) {
        return false;
      }
      PutUtf8(text, c);
    }
  } else {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text->assign(bytes);
  }
  // Zero bytes are among the refused characters, so Latin text in UTF-16 without its byte-order
  // mark fails here instead of being read as UTF-8.
  for (char ch : *text) {
    const uint8_t c = uint8_t(ch);
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != 0x1A) return false;
  }
  return true;
}

// Counting 0x1A, the old DOS end-of-file character, as a blank makes a last line that holds
// nothing else an empty line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == 0x1A; }

}  // namespace

// Gathers physical lines into `logical` until no continuation follows, then handles the joined
// line as a section header or as key and fields. Expansion and the signature test run afterwards
// over the whole result.
DWORD InfFile::Parse(std::string_view bytes, int* error_line) {
  sections_.clear();
  strings_.clear();
  int at = 0;
  auto fail = [&](DWORD code) {
    if (error_line) *error_line = at;
    sections_.clear();
    strings_.clear();
    return code;
  };
  std::string text;
  if (!Decode(bytes, &text)) return fail(ERROR_WRONG_INF_STYLE);
  // Points into sections_. A std::map keeps its elements in place when others are added, so the
  // pointer holds until the next header moves it. Null means no header has been seen yet.
  std::vector<InfLine>* section = nullptr;
  std::string logical;  // the line so far, comments dropped; quotes kept for the tokenizer
  int first = 0;
  size_t pos = 0;
  int number = 0;
  // The <= gives text that ends in a newline one more pass with an empty line, which also
  // completes a continuation on the line before.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view physical(text.data() + pos, end - pos);
    pos = end + 1;
    ++number;
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    // Errors in the physical text are reported at that line, errors in the joined line at its
    // first one.
    if (logical.empty()) first = number;
    at = number;
    // Drop the comment; a quote must close on its own line.
    bool quoted = false;
    size_t cut = physical.size();
    for (size_t i = 0; i < physical.size(); ++i) {
      // A doubled quote flips the state twice and leaves it unchanged, so this scan needs no case
      // for it.
      if (physical[i] == '"') quoted = !quoted;
      else if (physical[i] == ';' && !quoted) {
        cut = i;
        break;
      }
    }
    if (quoted) return fail(ERROR_GENERAL_SYNTAX);
    std::string_view part = physical.substr(0, cut);
    while (!part.empty() && IsBlank(part.back())) part.remove_suffix(1);
    // Tested after the comment and trailing blanks are gone, so a backslash followed by a comment
    // still continues the line.
    const bool continued = !part.empty() && part.back() == '\\';
    if (continued) part.remove_suffix(1);
    // The limit holds for the joined text, so a run of continued lines cannot grow past it.
    if (logical.size() + part.size() > kMaxLine) return fail(ERROR_GENERAL_SYNTAX);
    logical.append(part);
    // On the last line there is nothing to join: the backslash is dropped and the line is handled
    // as it stands.
    if (continued && pos <= text.size()) continue;
    at = first;
    std::string_view line(logical);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty()) {
      logical.clear();
      continue;
    }
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) return fail(ERROR_BAD_SECTION_NAME_LINE);
      std::string_view name = line.substr(1, close - 1);
      while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
      while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
      if (name.empty()) return fail(ERROR_BAD_SECTION_NAME_LINE);
      if (name.size() > kMaxSectionName) return fail(ERROR_SECTION_NAME_TOO_LONG);
      // A repeated header finds the existing entry, so its lines are added after the earlier ones.
      // The name is stored without %key% expansion.
      section = &sections_[Lower(name)];
      logical.clear();
      continue;
    }
    if (!section) return fail(ERROR_EXPECTED_SECTION_NAME);
    // Fields: commas and the first "=" outside quotes separate; blanks
    // around unquoted text are dropped.
    InfLine l;
    l.number = first;
    std::string field;
    size_t keep = 0;  // the field's length up to its last quoted or non-blank character
    bool in_quote = false, have_key = false, started = false;
    // Shrinking to `keep` drops trailing unquoted blanks; the per-field variables are then reset
    // for the next field.
    auto finish = [&] {
      field.resize(keep);
      l.fields.push_back(field);
      field.clear(), keep = 0, started = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (in_quote) {
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          field += '"', ++i;
        } else if (c == '"') {
          in_quote = false;
        } else {
          field += c;
        }
        // Moves the mark past blanks as well, so "a " in quotes keeps its trailing blank while an
        // unquoted one loses it.
        keep = field.size();
        continue;
      }
      if (c == '"') {
        in_quote = true, started = true;
      } else if (c == ',') {
        finish();
      } else if (c == '=' && !have_key && l.fields.empty()) {
        // Only an "=" before the first comma makes a key. The text a=b=c gives key "a" and field
        // "b=c"; a,b=c gives the fields "a" and "b=c" and no key.
        field.resize(keep);
        l.key = field;
        have_key = true;
        field.clear(), keep = 0, started = false;
      } else if (IsBlank(c) && !started) {
        // leading blank
      } else {
        field += c, started = true;
        if (!IsBlank(c)) keep = field.size();
      }
    }
    // No comma follows the last field, so it is pushed here. A line "k=" therefore has one empty
    // field.
    finish();
    // A line that holds just an empty pair of quotes gets no fields instead of one empty field.
    if (l.fields.size() == 1 && l.fields[0].empty() && !have_key) l.fields.clear();
    section->push_back(std::move(l));
    logical.clear();
  }
  // [Strings] first, then every other key and field expanded.
  for (const InfLine& l : Section("Strings"))
    if (!l.key.empty()) strings_[Lower(l.key)] = l.fields.empty() ? "" : l.fields[0];
  // [Strings] itself is skipped, so a string's value is used as written, even if it contains a
  // percent sign.
  for (auto& [name, lines] : sections_) {
    if (name == "strings") continue;
    for (InfLine& l : lines) {
      at = l.number;
      if (DWORD e = Expand(&l.key)) return fail(e);
      for (std::string& f : l.fields)
        if (DWORD e = Expand(&f)) return fail(e);
    }
  }
  at = 0;
  if (!HasSection("Version")) return fail(ERROR_WRONG_INF_STYLE);
  const std::string signature = Lower(Value("Version", "Signature"));
  if (signature != "$windows nt$" && signature != "$chicago$") return fail(ERROR_WRONG_INF_STYLE);
  return 0;
}

// Works in one pass from left to right; a substituted value is copied out and not scanned again.
// "100%%" becomes "100%". An unpaired percent sign or an unknown key is a syntax error and leaves
// *text unchanged.
DWORD InfFile::Expand(std::string* text) const {
  if (text->find('%') == std::string::npos) return 0;
  std::string out;
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] != '%') {
      out += (*text)[i];
      continue;
    }
    const size_t close = text->find('%', i + 1);
    if (close == std::string::npos) return ERROR_GENERAL_SYNTAX;
    if (close == i + 1) {
      out += '%';
    } else {
      std::string value;
      if (!Substitute(std::string_view(*text).substr(i + 1, close - i - 1), &value)) return ERROR_GENERAL_SYNTAX;
      out += value;
    }
    // Goes on after the closing sign, so that it cannot open another key.
    i = close;
  }
  // Expansion can lengthen the text, so the limit is applied again.
  if (out.size() > kMaxLine) return ERROR_GENERAL_SYNTAX;
  *text = std::move(out);
  return 0;
}

bool InfFile::Substitute(std::string_view key, std::string* out) const {
  static const std::pair<const char*, const char*> kDirectories[] = {
      {"10", "\\SystemRoot"},
      {"11", "\\SystemRoot\\System32"},
      {"12", "\\SystemRoot\\System32\\drivers"},
      {"17", "\\SystemRoot\\INF"},
  };
  // Directory ids are tried first, so a [Strings] entry named "12" cannot replace the folder.
  for (auto& [id, path] : kDirectories)
    if (key == id) return *out = path, true;
  // Where [Strings] repeats a key, the last value counts, because Parse overwrote the earlier one.
  // Value differs: it takes the first matching line.
  auto it = strings_.find(Lower(key));
  if (it == strings_.end()) return false;
  *out = it->second;
  return true;
}

bool InfFile::HasSection(std::string_view name) const { return sections_.count(Lower(name)) != 0; }

const std::vector<InfLine>& InfFile::Section(std::string_view name) const {
  // A shared empty list lets a missing section be returned by reference and looped over like a
  // present one. The reference to a found section lasts until the next Parse.
  static const std::vector<InfLine> kNone;
  auto it = sections_.find(Lower(name));
  return it == sections_.end() ? kNone : it->second;
}

// A missing key and a key with an empty value give the same answer, so callers that need the
// difference have to go through Section.
std::string InfFile::Value(std::string_view section, std::string_view key) const {
  for (const InfLine& l : Section(section))
    if (SameText(l.key, key)) return l.fields.empty() ? "" : l.fields[0];
  return {};
}

// ---- the package ------------------------------------------------------------------------------

const InfModel* InfPackage::ModelFor(std::string_view id) const {
  for (const InfModel& m : models)
    for (const std::string& h : m.hardware_ids)
      if (SameText(h, id)) return &m;
  return nullptr;
}

namespace {

// A plain file name: no folder part, nothing that leads elsewhere.
bool PlainName(std::string_view name) {
  // The dot names would pass the character test below, so they are refused by name.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

// A folder below another: names separated by "\", none leading up.
bool PlainSubfolder(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  // The <= also tests what follows a trailing separator: "a\" has an empty last part and is
  // refused, as is a path with a leading "\".
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (!PlainName(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

DWORD Number(const std::string& text, DWORD* out) {
  if (text.empty()) return ERROR_GENERAL_SYNTAX;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives 10. Any character
  // left over makes the text invalid.
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFul) return ERROR_GENERAL_SYNTAX;
  *out = DWORD(v);
  return 0;
}

// The folder a copy-files section copies into, relative to the system root.
DWORD Destination(const InfFile& inf, const std::string& section, std::string* out) {
  const InfLine* chosen = nullptr;
  // A line for this section wins over DefaultDestDir wherever the two stand, hence two passes.
  // Within a pass the first match is kept.
  for (const InfLine& l : inf.Section("DestinationDirs"))
    if (!chosen && !section.empty() && SameText(l.key, section)) chosen = &l;
  for (const InfLine& l : inf.Section("DestinationDirs"))
    if (!chosen && SameText(l.key, "DefaultDestDir")) chosen = &l;
  // Without a matching line the files go to id 12, the drivers folder.
  std::string id = chosen && !chosen->fields.empty() ? chosen->fields[0] : "12";
  const std::string sub = chosen && chosen->fields.size() > 1 ? chosen->fields[1] : "";
  static const std::pair<const char*, const char*> kFolders[] = {
      {"10", ""}, {"11", "System32"}, {"12", "System32\\drivers"}, {"17", "INF"}};
  for (auto& [dirid, folder] : kFolders)
    if (id == dirid) {
      if (!PlainSubfolder(sub)) return ERROR_INVALID_NAME;
      *out = folder;
      // "12,sub" gives "System32\drivers\sub". For id 10 the base is empty, so "10,sub" gives
      // "sub" without a leading separator.
      if (!sub.empty()) *out += (out->empty() ? "" : "\\") + sub;
      return 0;
    }
  return ERROR_INVALID_NAME;
}

// Checks one file and adds it to the model. The second field of its source line may name a
// subfolder; the first non-empty one counts, and the amd64 section is searched before the general
// one.
DWORD AddFile(const InfFile& inf, const std::string& folder, const std::string& name, const std::string& destination,
              InfModel* model) {
  if (!PlainName(name)) return ERROR_INVALID_NAME;
  std::string sub;
  for (const char* s : {"SourceDisksFiles.amd64", "SourceDisksFiles"})
    for (const InfLine& l : inf.Section(s))
      if (SameText(l.key, name) && l.fields.size() > 1 && sub.empty()) sub = l.fields[1];
  // Name and subfolder are both tested before they are joined, because the result becomes a host
  // path.
  if (!PlainSubfolder(sub)) return ERROR_INVALID_NAME;
  // The source is stored in host form with its subfolder, such as "amd64/x.sys"; the destination
  // is kept apart from it.
  std::string source = sub.empty() ? name : sub + "\\" + name;
  for (char& c : source)
    if (c == '\\') c = '/';
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder + "/" + source, ec)) return ERROR_FILE_NOT_FOUND;
  model->files.push_back({source, destination});
  return 0;
}

}  // namespace

// Stops at the first error. The package is replaced at the start, so pointers into its earlier
// models do not survive the call.
DWORD ReadPackage(const InfFile& inf, const std::string& folder, InfPackage* package, int* error_line) {
  *package = InfPackage{};
  int at = 0;
  auto fail = [&](DWORD code) {
    if (error_line) *error_line = at;
    *package = InfPackage{};
    return code;
  };
  package->provider = inf.Value("Version", "Provider");
  package->class_name = inf.Value("Version", "Class");
  package->class_guid = inf.Value("Version", "ClassGuid");
  if (!inf.HasSection("Manufacturer")) return fail(ERROR_SECTION_NOT_FOUND);
  for (const InfLine& m : inf.Section("Manufacturer")) {
    at = m.number;
    if (m.fields.empty() || m.fields[0].empty()) return fail(ERROR_GENERAL_SYNTAX);
    std::string models = m.fields[0];
    bool decorated = false;
    // The decoration has to match exactly. With "Models,NTamd64" the section "Models.NTamd64" must
    // exist; "Models" is not tried in its place.
    for (size_t i = 1; i < m.fields.size(); ++i) decorated |= SameText(m.fields[i], "NTamd64");
    if (decorated) models += ".NTamd64";
    if (!inf.HasSection(models)) return fail(ERROR_SECTION_NOT_FOUND);
    for (const InfLine& l : inf.Section(models)) {
      at = l.number;
      if (l.fields.empty() || l.fields[0].empty()) return fail(ERROR_GENERAL_SYNTAX);
      InfModel model;
      model.description = l.key;
      model.manufacturer = m.key;
      // Field 0 names the install section and the ids start at field 1. A model without an id
      // could not be matched to a device, so it is refused.
      for (size_t i = 1; i < l.fields.size(); ++i)
        if (!l.fields[i].empty()) model.hardware_ids.push_back(l.fields[i]);
      if (model.hardware_ids.empty()) return fail(ERROR_GENERAL_SYNTAX);
      // The first section that exists wins. For "Inst" the order is Inst.NTamd64, Inst.NT, Inst.
      for (const char* decoration : {".NTamd64", ".NT", ""})
        if (model.install_section.empty() && inf.HasSection(l.fields[0] + decoration))
          model.install_section = l.fields[0] + decoration;
      if (model.install_section.empty()) return fail(ERROR_SECTION_NOT_FOUND);
      for (const InfLine& d : inf.Section(model.install_section)) {
        at = d.number;
        if (!SameText(d.key, "CopyFiles")) continue;
        for (const std::string& f : d.fields) {
          if (f.empty()) continue;
          // "@x.sys" names a file directly. There is no copy section to look up in
          // [DestinationDirs], so the default folder applies.
          if (f[0] == '@') {
            std::string destination;
            if (DWORD e = Destination(inf, "", &destination)) return fail(e);
            if (DWORD e = AddFile(inf, folder, f.substr(1), destination, &model)) return fail(e);
            continue;
          }
          if (!inf.HasSection(f)) return fail(ERROR_SECTION_NOT_FOUND);
          std::string destination;
          if (DWORD e = Destination(inf, f, &destination)) return fail(e);
          for (const InfLine& c : inf.Section(f)) {
            at = c.number;
            // An entry without a usable name gives "", which AddFile refuses.
            const std::string name = !c.key.empty() ? c.key : c.fields.empty() ? "" : c.fields[0];
            if (DWORD e = AddFile(inf, folder, name, destination, &model)) return fail(e);
          }
        }
      }
      // Built from the chosen name, so Inst.NTamd64 needs Inst.NTamd64.Services. A missing section
      // reads as empty and ends in the error after the loop.
      const std::string services = model.install_section + ".Services";
      for (const InfLine& s : inf.Section(services)) {
        at = s.number;
        if (!SameText(s.key, "AddService")) continue;
        InfService service;
        // The fields used are the service's name, its flags and the section that describes it.
        if (s.fields.size() < 3) return fail(ERROR_GENERAL_SYNTAX);
        service.name = s.fields[0];
        if (!PlainName(service.name)) return fail(ERROR_INVALID_NAME);
        // Empty flags count as 0; Number would refuse the empty text.
        if (DWORD e = Number(s.fields[1].empty() ? "0" : s.fields[1], &service.flags)) return fail(e);
        if (!inf.HasSection(s.fields[2])) return fail(ERROR_SECTION_NOT_FOUND);
        // Keys that the section leaves out keep the defaults of InfService.
        for (const InfLine& v : inf.Section(s.fields[2])) {
          at = v.number;
          const std::string value = v.fields.empty() ? "" : v.fields[0];
          if (SameText(v.key, "ServiceType")) {
            if (DWORD e = Number(value, &service.type)) return fail(e);
          } else if (SameText(v.key, "StartType")) {
            if (DWORD e = Number(value, &service.start)) return fail(e);
          } else if (SameText(v.key, "ErrorControl")) {
            if (DWORD e = Number(value, &service.error_control)) return fail(e);
          } else if (SameText(v.key, "ServiceBinary")) {
            service.binary = value;
          } else if (SameText(v.key, "DisplayName")) {
            service.display_name = value;
          }
        }
        // The loop above moved `at`; the errors below belong to the AddService line.
        at = s.number;
        if (service.binary.empty()) return fail(ERROR_LINE_NOT_FOUND);
        // The binary is one of the driver folder's files.
        const std::string drivers = "\\SystemRoot\\System32\\drivers\\";
        // The prefix is compared case-blind and the rest must be a plain name, so the bare folder
        // and a file in a subfolder of it are both refused.
        if (service.binary.size() <= drivers.size() || !SameText(service.binary.substr(0, drivers.size()), drivers) ||
            !PlainName(service.binary.substr(drivers.size())))
          return fail(ERROR_INVALID_NAME);
        model.services.push_back(service);
      }
      at = l.number;
      // A model has to add at least one service, which the code that installs it relies on.
      if (model.services.empty()) return fail(ERROR_NO_ASSOCIATED_SERVICE);
      package->models.push_back(std::move(model));
    }
  }
  return 0;
}

}  // namespace tarn::setup
