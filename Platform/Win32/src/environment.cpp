// Environment variables (under one lock, since setenv and getenv race), the
// process id and the command line as Windows builds it.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/utf.h"
#include "shellapi.h"
#include "windows.h"

namespace tarn::win32 {

namespace {
// Answers the Win32 calls for environment variables, the process id and the command line. The A
// and W variable calls share one mutex, and the W forms convert to and from UTF-8 around the same
// narrow storage. The command line is rebuilt once from the process's own arguments by Quote,
// whose escaping CommandLineToArgvW undoes for the arguments after the program name.
std::mutex& EnvLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool ValidName(const char* name) { return name && *name && !strchr(name, '='); }

// Copies `value` (with its terminator) when it fits; the Win32 size rules.
template <class Ch>
DWORD CopyOut(const std::basic_string<Ch>& value, Ch* buffer, DWORD size) {
  // The count includes the terminator only when nothing is copied: "abc" needs 4, so a size of 3
  // or a null buffer returns 4, while a size of 4 copies and returns 3.
  if (value.size() >= size || !buffer) return DWORD(value.size() + 1);
  memcpy(buffer, value.data(), value.size() * sizeof(Ch));
  buffer[value.size()] = 0;
  return DWORD(value.size());
}

std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;  // backslashes just written
  for (char c : arg) {
    // The slashes already written are matched by as many again plus one: a slash and a quote come
    // out as three slashes and a quote, which read back as the original pair.
    if (c == '"') out.append(slashes + 1, '\\');  // double them and escape the quote
    slashes = c == '\\' ? slashes + 1 : 0;
    out.push_back(c);
  }
  // Doubled, so that a trailing slash does not escape the closing quote.
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

struct CommandLine {
  std::string narrow;
  std::u16string wide;
  CommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      if (!narrow.empty()) narrow.push_back(' ');
      narrow += Quote(raw.substr(start, end - start));
      start = end + 1;
    }
    wide = Utf8ToUtf16(narrow);
  }
};

CommandLine& TheCommandLine() {
  // Built on first use and kept for the life of the process, so the pointers that GetCommandLineA
  // and GetCommandLineW hand out stay valid.
  static CommandLine* c = new CommandLine;
  return *c;
}

}  // namespace

bool ReadEnvironment(const char* name, std::string* value) {
  if (!ValidName(name)) return false;
  std::lock_guard g(EnvLock());
  const char* v = getenv(name);
  if (!v) return false;
  // Copied under the lock, because a later setenv may invalidate the pointer from getenv.
  if (value) *value = v;
  return true;
}

}  // namespace tarn::win32

using namespace tarn::win32;

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  std::string value;
  if (!ReadEnvironment(name, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyOut(value, buffer, size);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string value;
  if (!ReadEnvironment(Utf16ToUtf8(name).c_str(), &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyOut(Utf8ToUtf16(value), buffer, size);
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(EnvLock());
  int rc = value ? setenv(name, value, 1) : unsetenv(name);
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string v = value ? Utf16ToUtf8(value) : std::string();
  // The null pointer is passed on, since it removes the variable while an empty string sets it to
  // empty.
  return SetEnvironmentVariableA(Utf16ToUtf8(name).c_str(), value ? v.c_str() : nullptr);
}

DWORD WINAPI GetCurrentProcessId(void) { return DWORD(getpid()); }

LPSTR WINAPI GetCommandLineA(void) { return TheCommandLine().narrow.data(); }
LPWSTR WINAPI GetCommandLineW(void) { return TheCommandLine().wide.data(); }

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR line, int* count) {
  if (line == nullptr || count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  const char16_t* p = line;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  if (*p == 0) {
    char path[4096] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    args.push_back(Utf8ToUtf16(path));
  } else {
    // The program name: no escapes, a quote only groups.
    std::u16string program;
    if (*p == u'"') {
      for (++p; *p != 0 && *p != u'"'; ++p) program.push_back(*p);
      if (*p == u'"') ++p;
    } else {
      for (; *p != 0 && !blank(*p); ++p) program.push_back(*p);
    }
    args.push_back(program);
    for (;;) {
      while (blank(*p)) ++p;
      if (*p == 0) break;
      std::u16string arg;
      bool quoted = false;
      while (*p != 0 && (quoted || !blank(*p))) {
        size_t slashes = 0;
        while (*p == u'\\') {
          ++slashes;
          ++p;
        }
        if (*p == u'"') {
          // Half the slashes are kept. Three before a quote give one slash and a literal quote;
          // two give one slash, and the quote then opens or closes a group.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg.push_back(u'"');
            ++p;
          } else if (quoted && p[1] == u'"') {
            arg.push_back(u'"');  // "" inside quotes is one quote
            p += 2;
          } else {
            quoted = !quoted;
            ++p;
          }
        } else {
          // Without a quote after them slashes are plain text. The run may also have ended at a
          // blank or the end of the line, so the next character is tested again.
          arg.append(slashes, u'\\');
          if (*p != 0 && (quoted || !blank(*p))) arg.push_back(*p++);
        }
      }
      args.push_back(arg);
    }
  }
  // One allocation holds the pointer array, its closing null and the texts, so a single LocalFree
  // releases it all. For "a" and "bc" with 8 byte pointers that is 24 + 4 + 6 = 34 bytes.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const std::u16string& a : args) bytes += (a.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* text = reinterpret_cast<char16_t*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(char16_t));
    text += args[i].size() + 1;
  }
  block[args.size()] = nullptr;
  *count = int(args.size());
  return block;
}
