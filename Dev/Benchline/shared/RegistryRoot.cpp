/*
 * Stores settings in the registry as one sub-key per name, with the data in that sub-key's default
 * value. Writes of every kind end in writeValue, numbers passing through text and writeString
 * first; numeric reads go through readString and parse the text, while byte blocks have their own
 * read. The static functions work on a key handle the caller supplies. The set and get members
 * forward to them with m_key, which open must have filled first. Failures come back as false,
 * without the Windows error code.
 */
#include "RegistryRoot.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

constexpr REGSAM kOpenRights = KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

}  // namespace

RegistryRoot::~RegistryRoot() { close(); }

// Leaves the object either fully open or fully closed. The old handles go first, so a failed call
// also ends an earlier opening, and the members are set only once both handles are held.
bool RegistryRoot::open(const std::string& path, HKEY root) {
  close();
  HKEY connected = nullptr;
  // A null machine name means the local computer. The handle obtained here is separate from the
  // key opened below it, so both are kept and each needs its own RegCloseKey.
  if (RegConnectRegistryA(nullptr, root, &connected) != ERROR_SUCCESS) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(connected, path.c_str(), 0, kOpenRights, &key) != ERROR_SUCCESS) {
    key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(connected, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kOpenRights, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
      key = nullptr;
  }
  if (key == nullptr) {
    RegCloseKey(connected);
    return false;
  }
  m_root = connected;
  m_key = key;
  m_path = path;
  return true;
}

void RegistryRoot::close() {
  // Both tests and the resets below make repeated calls harmless, which open and the destructor
  // depend on.
  if (m_key != nullptr) RegCloseKey(m_key);
  if (m_root != nullptr) RegCloseKey(m_root);
  m_key = nullptr;
  m_root = nullptr;
  m_path.clear();
}

std::string RegistryRoot::intText(int value) { return std::to_string(value); }

// The classic locale keeps the decimal separator a point whatever the program's global locale is.
// The stream's default precision of six significant digits applies, so 1234567.0 is stored as
// 1.23457e+06 and reads back rounded.
std::string RegistryRoot::doubleText(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

bool RegistryRoot::writeValue(HKEY key, const std::string& name, DWORD type, const void* bytes,
                              DWORD length) {
  if (key == nullptr) return false;
  HKEY sub = nullptr;
  // An existing sub-key is opened and a missing one created, so the first write of a name needs no
  // preparation by the caller.
  if (RegOpenKeyExA(key, name.c_str(), 0, KEY_WRITE, &sub) != ERROR_SUCCESS) {
    sub = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(key, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &sub,
                        &disposition) != ERROR_SUCCESS)
      return false;
  }
  const bool set =
      RegSetValueExA(sub, nullptr, 0, type, static_cast<const BYTE*>(bytes), length) == ERROR_SUCCESS;
  RegCloseKey(sub);
  return set;
}

bool RegistryRoot::writeString(HKEY key, const std::string& name, const std::string& text) {
  // The length is handed on as a 32-bit DWORD; a longer text would be cut by the cast below.
  if (text.size() > UINT_MAX) return false;
  return writeValue(key, name, REG_SZ, text.data(), DWORD(text.size()));
}

bool RegistryRoot::writeBinary(HKEY key, const std::string& name, const void* bytes, DWORD length) {
  if (bytes == nullptr && length != 0) return false;
  return writeValue(key, name, REG_BINARY, bytes, length);
}

bool RegistryRoot::writeInt(HKEY key, const std::string& name, int value) {
  return writeString(key, name, intText(value));
}

bool RegistryRoot::writeDouble(HKEY key, const std::string& name, double value) {
  return writeString(key, name, doubleText(value));
}

bool RegistryRoot::readString(HKEY key, const std::string& name, const std::string& def, std::string& out) {
  out = def;
  if (key == nullptr) return false;
  HKEY sub = nullptr;
  if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
  bool read = false;
  DWORD size = 0;
  // With no data buffer the call reports only the stored size, which sets the allocation that
  // follows.
  if (RegQueryValueExA(sub, nullptr, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    // One byte more than asked, so the text is always terminated; a value that
    // grew between the two calls fails the read rather than being cut.
    std::vector<char> buffer(size_t(size) + 1, '\0');
    // The spare last byte is not offered to the call, so even a value filling all of size leaves
    // room for the terminator. An empty value gives an empty text and still counts as read.
    DWORD got = size;
    if (RegQueryValueExA(sub, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
            ERROR_SUCCESS &&
        got <= size) {
      buffer[got] = '\0';
      // A terminator stored by other software ends the text.
      out.assign(buffer.data());
      read = true;
    }
  }
  RegCloseKey(sub);
  return read;
}

bool RegistryRoot::readBinary(HKEY key, const std::string& name, void* buffer, DWORD capacity,
                              DWORD& length) {
  length = 0;
  if (key == nullptr) return false;
  HKEY sub = nullptr;
  if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
  bool read = false;
  DWORD size = 0;
  if (RegQueryValueExA(sub, nullptr, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    // A null buffer is refused for a non-empty value because the query would then succeed without
    // copying anything. A call with a null buffer and capacity 0 thus answers false but still
    // delivers the needed size in length.
    if (size <= capacity && (buffer != nullptr || size == 0)) {
      DWORD got = capacity;
      read =
          RegQueryValueExA(sub, nullptr, nullptr, nullptr, static_cast<BYTE*>(buffer), &got) == ERROR_SUCCESS;
      if (read) size = got;
    }
    length = size;
  }
  RegCloseKey(sub);
  return read;
}

bool RegistryRoot::readInt(HKEY key, const std::string& name, int def, int& out) {
  out = def;
  std::string text;
  if (!readString(key, name, intText(def), text)) return false;
  // Leading decimal digits (after blanks and a sign), 0 when there are none,
  // held at the ends of the int range.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // Text beyond even the long long range arrives here already held at its limits, so
  // "99999999999999999999" ends as INT_MAX. Stored text without digits gives 0 and true, not def.
  out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
  return true;
}

bool RegistryRoot::readDouble(HKEY key, const std::string& name, double def, double& out) {
  out = def;
  std::string text;
  if (!readString(key, name, doubleText(def), text)) return false;
  out = std::strtod(text.c_str(), nullptr);
  return true;
}

bool RegistryRoot::setInt(const std::string& name, int value) {
  return m_key && writeInt(m_key, name, value);
}

bool RegistryRoot::getInt(const std::string& name, int def, int& out) {
  // Here out is left as the caller had it, whereas readInt puts def there before it can fail.
  if (!m_key) return false;
  return readInt(m_key, name, def, out);
}

bool RegistryRoot::setBinary(const std::string& name, const void* bytes, DWORD length) {
  return m_key && writeBinary(m_key, name, bytes, length);
}

bool RegistryRoot::getBinary(const std::string& name, void* buffer, DWORD capacity, DWORD& length) {
  if (!m_key) return false;
  return readBinary(m_key, name, buffer, capacity, length);
}
