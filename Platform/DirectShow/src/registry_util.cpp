/*
 * Wraps the Win32 registry calls so that callers deal in UTF-16 strings, optionals and vectors
 * instead of buffers and byte counts. GUIDs are turned into the braced text used in key paths and
 * back again. Reading a value takes two queries, one for its size and one for its data, while
 * removal works upwards from a key through the parents it leaves empty. Nothing is kept between
 * calls, and each key opened here is closed here.
 */
#include "registry_util.h"

#include <objbase.h>

namespace tarn::ds {

Text GuidText(REFGUID guid) {
  OLECHAR text[40];
  // The braced form takes 38 characters and a terminator, which fits in 40.
  StringFromGUID2(guid, text, 40);
  return Text(reinterpret_cast<const char16_t*>(text));
}

bool ParseGuid(const Text& text, GUID* guid) {
  // CLSIDFromString can also resolve a ProgID, so the length test turns down short names. The
  // output may have been written even when the result is false.
  return SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.c_str()), guid)) && text.size() >= 36;
}

Text InstanceRoot(REFCLSID category) { return u"CLSID\\" + GuidText(category) + u"\\Instance"; }

LONG WriteString(HKEY key, const char16_t* name, const Text& value) {
  // The size is in bytes and includes the terminator: "abc" is stored as 8 bytes.
  return RegSetValueExW(key, reinterpret_cast<LPCWSTR>(name), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(char16_t)));
}

std::optional<Text> ReadString(HKEY key, const char16_t* name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(name), nullptr, &type, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // The spare character leaves room for a terminator and for an odd byte count: 8 bytes give a
  // buffer of 5 characters.
  Text value(bytes / sizeof(char16_t) + 1, u'\0');
  DWORD size = DWORD(value.size() * sizeof(char16_t));
  if (RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(name), nullptr, &type,
                       reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(size / sizeof(char16_t));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return value;
}

std::vector<Text> SubKeys(HKEY parent, const Text& path) {
  std::vector<Text> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, W(path), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Reset on every pass, because the call replaces the capacity with the length of the name it
    // returned.
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(reinterpret_cast<const char16_t*>(name), chars);
  }
  RegCloseKey(key);
  return names;
}

void DeleteKeyAndEmptyParents(const Text& path, const Text& stop) {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, W(path));
  RegDeleteKeyW(HKEY_CLASSES_ROOT, W(path));
  Text current = path;
  for (;;) {
    // For CLSID\A\Instance\B with stop CLSID\A, Instance is removed if it is empty, and the next
    // cut reaches stop and ends the walk.
    size_t cut = current.rfind(u'\\');
    if (cut == Text::npos) return;
    current.resize(cut);
    if (current == stop || current.empty()) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, W(current), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD subkeys = 0, values = 0;
    LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || subkeys != 0 || values != 0) return;
    RegDeleteKeyW(HKEY_CLASSES_ROOT, W(current));
  }
}

}  // namespace tarn::ds
