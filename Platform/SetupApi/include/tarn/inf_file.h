// INF files as the device installation services read them: sections of lines,
// each line an optional key and comma-separated fields; quoting ("" inside
// quotes is one quote), continuation (a line ending in "\"), comments (";"
// to the end of the line), %key% replaced from [Strings] (%% is one percent
// sign; %10%, %11%, %12%, %17% are the directory ids), the [Version]
// signature, and decorated model sections.
//
// InfPackage reads a driver package from its INF: the provider, the models
// with their hardware ids, and for each model its install section's files
// (checked against the package folder) and services. Errors are SetupAPI's
// codes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "winerror.h"
#include "win32/types.h"

// SetupAPI's INF and installation error codes.
#define ERROR_EXPECTED_SECTION_NAME 0xE0000000u
#define ERROR_BAD_SECTION_NAME_LINE 0xE0000001u
#define ERROR_SECTION_NAME_TOO_LONG 0xE0000002u
#define ERROR_GENERAL_SYNTAX 0xE0000003u
#define ERROR_WRONG_INF_STYLE 0xE0000100u
#define ERROR_SECTION_NOT_FOUND 0xE0000101u
#define ERROR_LINE_NOT_FOUND 0xE0000102u
#define ERROR_NO_DRIVER_SELECTED 0xE0000203u
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_NO_ASSOCIATED_SERVICE 0xE0000219u

namespace tarn::setup {

struct InfLine {
  std::string key;  // "" when the line has no "="
  std::vector<std::string> fields;
  int number = 0;  // the line's number in the file (its first physical line)
};

class InfFile {
 public:
  // Reads INF text (UTF-8, or UTF-16LE with its byte-order mark). Answers 0
  // or the SetupAPI error; `error_line` gets the line at fault.
  DWORD Parse(std::string_view bytes, int* error_line = nullptr);

  bool HasSection(std::string_view name) const;
  // The section's lines (empty when there is none).
  const std::vector<InfLine>& Section(std::string_view name) const;
  // The first field of the first line of `section` with `key` ("" none).
  std::string Value(std::string_view section, std::string_view key) const;
  // The value of a [Strings] key, or of a directory id, as %key% gives it.
  bool Substitute(std::string_view key, std::string* out) const;

  static constexpr size_t kMaxLine = 4096;  // characters of a joined line
  static constexpr size_t kMaxSectionName = 255;

 private:
  DWORD Expand(std::string* text) const;
  std::map<std::string, std::vector<InfLine>> sections_;  // by lower-case name
  std::map<std::string, std::string> strings_;              // by lower-case key
};

struct InfService {
  std::string name;
  DWORD flags = 0;
  DWORD type = 1, start = 3, error_control = 1;
  std::string binary;  // as written: "%12%\x.sys" becomes "\SystemRoot\System32\drivers\x.sys"
  std::string display_name;
};
struct InfFileCopy {
  std::string name;         // the file in the package folder
  std::string destination;  // relative to the system root: "System32\drivers"
};
struct InfModel {
  std::string description;
  std::string manufacturer;
  std::string install_section;  // decorated as chosen
  std::vector<std::string> hardware_ids;
  std::vector<InfFileCopy> files;
  std::vector<InfService> services;
};

struct InfPackage {
  std::string provider;
  std::string class_name;
  std::string class_guid;
  std::vector<InfModel> models;
  // The model that lists `id` (case-blind), or null.
  const InfModel* ModelFor(std::string_view id) const;
};

// Reads the package from a parsed INF; `folder` (a host path) holds the
// package's files. Answers 0 or the SetupAPI error (a file the package lacks:
// ERROR_FILE_NOT_FOUND; a name leading out of the package or its destination
// folder: ERROR_INVALID_NAME).
DWORD ReadPackage(const InfFile& inf, const std::string& folder, InfPackage* package, int* error_line = nullptr);

bool SameText(std::string_view a, std::string_view b);
std::string Lower(std::string_view s);

}  // namespace tarn::setup
