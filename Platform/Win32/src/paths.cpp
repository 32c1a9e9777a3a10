/*
 * Translates paths between Windows drive form and POSIX form. Both directions rely on DriveRoot,
 * which looks for a letter's folder first in the overrides set by SetDriveRoot, then in an
 * environment variable, and finally falls back to "/" for C. ToPosix replaces the letter with that
 * folder, while ToWindows tries the letters A to Z and picks the longest matching root. The
 * override table is shared and guarded by g_lock.
 */
#include "tarn/paths.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "w2_common.h"

namespace tarn::paths {

namespace {

std::mutex g_lock;
// Allocated once and not freed, so calls made during static destruction still find a live table.
std::map<char, std::string>& Overrides() {
  static auto* table = new std::map<char, std::string>;
  return *table;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string StripSlashes(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

void SetDriveRoot(char letter, std::string root) {
  if (!IsLetter(letter)) return;
  std::lock_guard lock(g_lock);
  // The "\x01" marker records a drive that is explicitly unmapped, so DriveRoot returns empty
  // without trying the environment or the C default.
  Overrides()[Upper(letter)] = root.empty() ? std::string("\x01") : StripSlashes(std::move(root));
}

std::string DriveRoot(char letter) {
  if (!IsLetter(letter)) return {};
  letter = Upper(letter);
  {
    std::lock_guard lock(g_lock);
    auto it = Overrides().find(letter);
    if (it != Overrides().end()) return it->second == "\x01" ? std::string() : it->second;
  }
  std::string var = std::string("TARNFELL_DRIVE_") + letter;
  const char* value = std::getenv(var.c_str());
  if (value && *value) return StripSlashes(value);
  if (letter == 'C') return "/";
  return {};
}

std::optional<std::string> ToPosix(std::string_view path) {
  std::string in(path);
  for (char& c : in) {
    if (c == '\\') c = '/';
  }
  // Win32 file namespace prefix "//?/".
  if (in.rfind("//?/", 0) == 0) in.erase(0, 4);
  std::string out;
  if (in.size() >= 2 && IsLetter(in[0]) && in[1] == ':') {
    std::string root = DriveRoot(in[0]);
    if (root.empty()) return std::nullopt;
    std::string rest = in.substr(2);
    out = root;
    if (!rest.empty() && rest[0] != '/') out += '/';
    if (out == "/" && !rest.empty() && rest[0] == '/') out.clear();
    out += rest;
    if (out.empty()) out = "/";
  } else {
    out = std::move(in);
  }
  // Collapse repeated separators (keeps a leading "/").
  std::string collapsed;
  collapsed.reserve(out.size());
  for (char c : out) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return collapsed;
}

std::optional<std::string> ToPosix(std::u16string_view path) { return ToPosix(tarn::win32::Narrow(path)); }

std::string ToWindows(std::string_view posix) {
  std::string p(posix);
  std::string best_letter;
  size_t best_len = 0;
  if (!p.empty() && p[0] == '/') {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string root = DriveRoot(letter);
      if (root.empty()) continue;
      bool match = root == "/" || p == root || (p.rfind(root, 0) == 0 && p.size() > root.size() && p[root.size()] == '/');
      // Counts the characters to cut, including the slash after the root. With C at "/" and D at
      // "/mnt/d", "/mnt/d/x" matches with lengths 1 and 7, so D wins and gives "D:\x". On a tie
      // the earlier letter stays.
      size_t len = root == "/" ? 1 : root.size() + 1;
      if (match && len > best_len) {
        best_len = len;
        best_letter = std::string(1, letter) + ":";
      }
    }
  }
  std::string out;
  if (!best_letter.empty()) {
    out = best_letter + "\\" + (p.size() >= best_len ? p.substr(best_len) : std::string());
  } else {
    out = p;
  }
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace tarn::paths
