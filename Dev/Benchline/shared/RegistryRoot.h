// One key of the registry holding named values the application's way: a value
// N of the key K is the default value of the sub-key K\N, kept as text
// (numbers in decimal or as a stream writes a double) or as a byte block.
#pragma once

#include <windows.h>

#include <string>

class RegistryRoot {
 public:
  RegistryRoot() = default;
  RegistryRoot(const RegistryRoot&) = delete;
  RegistryRoot& operator=(const RegistryRoot&) = delete;
  virtual ~RegistryRoot();

  // Opens the path under the root (for example HKEY_CURRENT_USER), creating
  // it when it is missing.
  bool open(const std::string& path, HKEY root);
  void close();
  bool isOpen() const { return m_key != nullptr; }
  const std::string& path() const { return m_path; }
  HKEY key() const { return m_key; }

  // Values of any key.
  static bool writeString(HKEY key, const std::string& name, const std::string& text);
  static bool writeBinary(HKEY key, const std::string& name, const void* bytes, DWORD length);
  static bool writeInt(HKEY key, const std::string& name, int value);
  static bool writeDouble(HKEY key, const std::string& name, double value);
  // A failing read leaves the default in the out text and answers false.
  static bool readString(HKEY key, const std::string& name, const std::string& def, std::string& out);
  // Copies only when the block fits; the stored size is reported either way.
  static bool readBinary(HKEY key, const std::string& name, void* buffer, DWORD capacity, DWORD& length);
  static bool readInt(HKEY key, const std::string& name, int def, int& out);
  static bool readDouble(HKEY key, const std::string& name, double def, double& out);

  // The same on the opened key; false when it is not open.
  bool setInt(const std::string& name, int value);
  bool getInt(const std::string& name, int def, int& out);
  bool setBinary(const std::string& name, const void* bytes, DWORD length);
  bool getBinary(const std::string& name, void* buffer, DWORD capacity, DWORD& length);

  // Decimal text of an integer and a double's default stream text.
  static std::string intText(int value);
  static std::string doubleText(double value);

 private:
  static bool writeValue(HKEY key, const std::string& name, DWORD type, const void* bytes, DWORD length);

  HKEY m_key = nullptr;
  HKEY m_root = nullptr;
  std::string m_path;
};
