/*
 * Stores filter settings in the registry and decides when a saved automatic setting may be used
 * again. Typed writes end in writeValue, which puts the data into a subkey's default value; reads
 * first ask for the stored size, then fetch the data. A TFSettingsKey must be opened before use,
 * since without a held key reads and writes return false. The free functions build on it to tie
 * AutoSetting to the card inventory saved beside it.
 */
#include "Settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

std::string tfSettingsPath(const char* familyWords, int card, char channel) {
  char name[96];
  std::snprintf(name, sizeof name, "Tarnfell %s C%dCh%c", familyWords, card, channel);
  return std::string(kTFSettingsRoot) + name;
}

bool TFSettingsKey::open(const std::string& path) {
  close();
  if (RegConnectRegistryA(nullptr, HKEY_CURRENT_USER, &m_root) != ERROR_SUCCESS) {
    m_root = nullptr;
    return false;
  }
  DWORD disposition = 0;
  if (RegCreateKeyExA(m_root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &m_key,
                      &disposition) != ERROR_SUCCESS) {
    // Cleared first so that close() releases just the root handle.
    m_key = nullptr;
    close();
    return false;
  }
  return true;
}

void TFSettingsKey::close() {
  // Nulling both handles afterwards lets open(), a failed open and the destructor call this in
  // turn without closing a handle twice.
  if (m_key) RegCloseKey(m_key);
  if (m_root) RegCloseKey(m_root);
  m_key = nullptr;
  m_root = nullptr;
}

bool TFSettingsKey::writeValue(const char* name, DWORD type, const void* bytes, DWORD length) {
  if (!m_key) return false;
  HKEY sub = nullptr;
  if (RegOpenKeyExA(m_key, name, 0, KEY_WRITE, &sub) != ERROR_SUCCESS) {
    DWORD disposition = 0;
    if (RegCreateKeyExA(m_key, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &sub,
                        &disposition) != ERROR_SUCCESS)
      return false;
  }
  const bool ok =
      RegSetValueExA(sub, nullptr, 0, type, static_cast<const BYTE*>(bytes), length) == ERROR_SUCCESS;
  RegCloseKey(sub);
  return ok;
}

bool TFSettingsKey::writeInt(const char* name, int value) {
  char text[16];
  // The longest int, -2147483648, takes 11 characters and a terminator, which fits the 16.
  std::snprintf(text, sizeof text, "%i", value);
  return writeText(name, text);
}

bool TFSettingsKey::writeText(const char* name, const std::string& text) {
  // The characters only, no terminator.
  return writeValue(name, REG_SZ, text.data(), DWORD(text.size()));
}

bool TFSettingsKey::writeBinary(const char* name, const void* bytes, DWORD length) {
  return writeValue(name, REG_BINARY, bytes, length);
}

bool TFSettingsKey::readText(const char* name, std::string* out) {
  if (!m_key) return false;
  HKEY sub = nullptr;
  if (RegOpenKeyExA(m_key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
  DWORD type = 0, length = 0;
  bool ok = RegQueryValueExA(sub, nullptr, nullptr, &type, nullptr, &length) == ERROR_SUCCESS;
  if (ok) {
    // One byte more, terminated: the stored text has no terminator.
    std::vector<char> buffer(size_t(length) + 1, 0);
    DWORD got = length;
    // If the value grew since its size was asked, this query fails and *out stays as it was.
    ok = RegQueryValueExA(sub, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
         ERROR_SUCCESS;
    if (ok) {
      buffer[got < length ? got : length] = 0;
      *out = buffer.data();
    }
  }
  RegCloseKey(sub);
  return ok;
}

bool TFSettingsKey::readInt(const char* name, int fallback, int* out) {
  *out = fallback;
  std::string text;
  if (!readText(name, &text)) return false;
  *out = std::atoi(text.c_str());
  return true;
}

bool TFSettingsKey::readBinary(const char* name, void* buffer, DWORD capacity, DWORD* length) {
  if (!m_key) return false;
  HKEY sub = nullptr;
  if (RegOpenKeyExA(m_key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
  DWORD type = 0, stored = 0;
  bool ok = RegQueryValueExA(sub, nullptr, nullptr, &type, nullptr, &stored) == ERROR_SUCCESS;
  if (length) *length = ok ? stored : 0;
  // A value larger than the buffer is not fetched: with capacity 40 and 44 bytes stored, the
  // result is false and *length is 44.
  if (ok && stored <= capacity) {
    DWORD got = stored;
    ok = RegQueryValueExA(sub, nullptr, nullptr, &type, static_cast<BYTE*>(buffer), &got) == ERROR_SUCCESS;
  } else {
    ok = false;
  }
  RegCloseKey(sub);
  return ok;
}

void tfGetAutoSetting(const std::string& path, LoomsetFactory4Fn factory, int* value) {
  *value = -1;
  TFSettingsKey key;
  if (!key.open(path)) return;
  int stored = 0;
  // On first use 0 is stored for the next time, but this call still answers -1.
  if (!key.readInt("AutoSetting", 0, &stored)) {
    key.writeInt("AutoSetting", 0);
    return;
  }
  if (stored == -1) return;
  uint32_t saved[10] = {};
  DWORD length = 0;
  // Ten 32-bit words make 40 bytes; a dump of another length cannot be compared, so -1 stands.
  if (!key.readBinary("DeviceDump", saved, sizeof saved, &length) || length != sizeof saved) return;
  uint32_t present[10];
  TFFilterMix::cardInventory(present, factory);
  if (std::memcmp(saved, present, sizeof saved) == 0) *value = stored;
}

void tfSetAutoSetting(const std::string& path, LoomsetFactory4Fn factory, int value) {
  TFSettingsKey key;
  if (!key.open(path)) return;
  key.writeInt("AutoSetting", value);
  // For -1 tfGetAutoSetting returns before it looks at the dump, so an older DeviceDump may stay
  // in place.
  if (value == -1) return;
  uint32_t present[10];
  if (TFFilterMix::cardInventory(present, factory)) key.writeBinary("DeviceDump", present, sizeof present);
}

HRESULT tfSaveVersionOnly(const TFFilterMix& filter, const std::string& path) {
  if (filter.cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  if (key.open(path)) key.writeInt("Version", 904);
  return S_OK;
}

HRESULT tfLoadVersionOnly(TFFilterMix& filter, const std::string& path) {
  if (filter.cardNumber == -1) return S_FALSE;
  HKEY found = nullptr;
  // Opened directly because TFSettingsKey::open creates a missing key, which would hide that
  // nothing was saved.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &found) != ERROR_SUCCESS) return S_FALSE;
  RegCloseKey(found);
  if (filter.device) filter.cardType = filter.device->has_video_cardtype(filter.cardNumber);
  return S_OK;
}
