// Named values held as text, written and read through one interface whatever
// the backend. This library's build keeps wide text.
#pragma once

#include <windows.h>

#include <istream>
#include <map>
#include <ostream>
#include <string>

class DataContainer {
 public:
  DataContainer() = default;
  DataContainer(const DataContainer&) = delete;
  DataContainer& operator=(const DataContainer&) = delete;

  virtual ~DataContainer();                                                     // 0
  virtual bool setReserved(const std::wstring& name, INT64 value);              // 1: no backend implements it
  virtual bool setDouble(const std::wstring& name, double value);               // 2
  virtual bool setInt(const std::wstring& name, int value);                     // 3
  virtual bool setString(const std::wstring& name, const std::wstring& value);  // 4
  virtual bool load();                                                          // 5
  virtual int remove(const std::wstring& name);                                 // 6
  virtual DataContainer* createChild(const std::wstring& name);                 // 7
  virtual bool getDouble(const std::wstring& name, double def, double& out);    // 8
  virtual bool getInt(const std::wstring& name, int def, int& out);             // 9
  virtual void getString(const std::wstring& name, const std::wstring& def, std::wstring& out);  // 10
  virtual bool getDouble(const std::wstring& name, double& out);                                 // 11
  virtual bool getInt(const std::wstring& name, int& out);                                       // 12
  virtual bool getString(const std::wstring& name, std::wstring& out);                           // 13
  virtual int count();                                                                           // 14

 protected:
  // Adds an entry unless the name is already present (the first value stays).
  void store(const std::wstring& name, const std::wstring& value);
  void clear() { m_entries.clear(); }

 private:
  std::map<std::wstring, std::wstring> m_entries;
};

// A text file of "name value" lines; a record ends at an "endclip" line or at
// the end of the stream. The streams are the caller's.
class TextFileContainer : public DataContainer {
 public:
  // Longest remainder of a line after its name, in characters.
  static constexpr int kMaxLineRest = 511;

  explicit TextFileContainer(std::wostream& out);  // for writing
  explicit TextFileContainer(std::wistream& in);   // for reading

  bool setReserved(const std::wstring& name, INT64 value) override;
  bool setDouble(const std::wstring& name, double value) override;
  bool setInt(const std::wstring& name, int value) override;
  bool setString(const std::wstring& name, const std::wstring& value) override;
  // Reads the next record; true when it held at least one entry.
  bool load() override;

  // Makes a wide stream over an 8-bit file read and write each byte as one
  // wide character, whatever the global locale.
  static void imbueByteText(std::wios& stream);

 private:
  bool writeLine(const std::wstring& name, const std::wstring& value);
  bool readRest(std::wstring& rest);

  std::wostream* m_out;
  std::wistream* m_in;
};
