/*
 * Stores named values in a registry key and reads them back through its sub-keys. The constructor
 * opens the key once, and m_opened then guards the setters, load() and deleteTree(). The setters
 * write through that handle, while listing and deleting each open a second, short-lived handle on
 * the same path.
 */
#include "RegestryContainer.h"

#include <vector>

namespace {

constexpr DWORD kMaxKeyName = 260;

}  // namespace

RegestryContainer::RegestryContainer(const std::string& path) : m_path(path) {
  m_opened = m_key.open(path, HKEY_CURRENT_USER);
}

RegestryContainer::~RegestryContainer() { m_key.close(); }

bool RegestryContainer::setDouble(const DataText& name, double value) {
  return m_opened && RegistryRoot::writeDouble(m_key.key(), name, value);
}

bool RegestryContainer::setInt(const DataText& name, int value) {
  return m_opened && RegistryRoot::writeInt(m_key.key(), name, value);
}

bool RegestryContainer::setString(const DataText& name, const DataText& value) {
  return m_opened && RegistryRoot::writeString(m_key.key(), name, value);
}

bool RegestryContainer::load() {
  if (!m_opened) return false;
  HKEY enumerating = nullptr;
  // The opened key may lack the right to list its sub-keys; list through a
  // reading handle of the same path.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_READ, &enumerating) != ERROR_SUCCESS)
    return false;
  for (DWORD index = 0;; ++index) {
    char name[kMaxKeyName + 1] = {};
    // The call overwrites length with the name's length without its terminator, so it is set back
    // to the full buffer size on every turn.
    DWORD length = kMaxKeyName + 1;
    if (RegEnumKeyExA(enumerating, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(enumerating, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) break;
    DWORD size = 0;
    if (RegQueryValueExA(sub, nullptr, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      // The spare zero byte ends the text even when the stored data has no terminator. The string
      // then stops at the first zero, so the 3 bytes "12\0" give "12".
      std::vector<char> text(size_t(size) + 1, '\0');
      DWORD got = size;
      if (RegQueryValueExA(sub, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &got) ==
              ERROR_SUCCESS &&
          got <= size) {
        text[got] = '\0';
        store(std::string(name, length), std::string(text.data()));
      }
    }
    RegCloseKey(sub);
  }
  RegCloseKey(enumerating);
  return true;
}

DataContainer* RegestryContainer::createChild(const DataText& name) {
  return new RegestryContainer(m_path + "\\" + name);
}

void RegestryContainer::deleteTree() {
  if (!m_opened) return;
  HKEY listing = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_READ | KEY_WRITE, &listing) != ERROR_SUCCESS)
    return;
  for (;;) {
    char name[kMaxKeyName + 1] = {};
    DWORD length = kMaxKeyName + 1;
    // The index stays 0 because each deletion moves the remaining sub-keys down, and a rising
    // index would skip some. A failure must leave the loop, or the same first sub-key would come
    // up again without end.
    if (RegEnumKeyExA(listing, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(listing, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) break;
    RegCloseKey(sub);
    if (RegDeleteTreeA(listing, name) != ERROR_SUCCESS) break;
  }
  RegCloseKey(listing);
}
