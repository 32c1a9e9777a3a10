// Named values held as text, written and read through one interface whatever
// the backend. The class is built two ways that never meet: this library's
// build keeps wide text; the application's build (TARN_DATA_CONTAINER_NARROW)
// keeps 8-bit text and adds the two time-code getters, which move the slots
// after them down by one each. A program may hold both (the application links
// the adapter library), so the 8-bit classes live in an inline namespace of
// their own: same names in the source, other names to the linker, and neither
// build's vtables can stand in for the other's.
#pragma once

#include <windows.h>

#include <istream>
#include <map>
#include <ostream>
#include <string>

#if defined(TARN_DATA_CONTAINER_NARROW)
using DataChar = char;
#else
using DataChar = wchar_t;
#endif
using DataText = std::basic_string<DataChar>;

#if defined(TARN_DATA_CONTAINER_NARROW)
inline namespace narrow_text {
#endif

class DataContainer {
 public:
  DataContainer() = default;
  DataContainer(const DataContainer&) = delete;
  DataContainer& operator=(const DataContainer&) = delete;

  virtual ~DataContainer();                                             // 0
  virtual bool setReserved(const DataText& name, INT64 value);          // 1: no backend implements it
  virtual bool setDouble(const DataText& name, double value);           // 2
  virtual bool setInt(const DataText& name, int value);                 // 3
  virtual bool setString(const DataText& name, const DataText& value);  // 4
  virtual bool load();                                                  // 5
  virtual int remove(const DataText& name);                             // 6
  virtual DataContainer* createChild(const DataText& name);             // 7
#if defined(TARN_DATA_CONTAINER_NARROW)
  // The packed BCD time-code word: hours in the top byte, frames in the low.
  virtual bool getTimeCode(const DataText& name, DWORD def, DWORD& out);  // 8
#endif
  virtual bool getDouble(const DataText& name, double def, double& out);             // 8 (9)
  virtual bool getInt(const DataText& name, int def, int& out);                      // 9 (10)
  virtual void getString(const DataText& name, const DataText& def, DataText& out);  // 10 (11)
#if defined(TARN_DATA_CONTAINER_NARROW)
  // Up to four pairs of digits from the first digit on, hours first; bytes
  // without a pair stay zero.
  virtual bool getTimeCode(const DataText& name, DWORD& out);  // 12
#endif
  virtual bool getDouble(const DataText& name, double& out);    // 11 (13)
  virtual bool getInt(const DataText& name, int& out);          // 12 (14)
  virtual bool getString(const DataText& name, DataText& out);  // 13 (15)
  virtual int count();                                          // 14 (16)

 protected:
  // Adds an entry unless the name is already present (the first value stays).
  void store(const DataText& name, const DataText& value);
  void clear() { m_entries.clear(); }

 private:
  std::map<DataText, DataText> m_entries;
};

// A text file of "name value" lines; a record ends at an "endclip" line or at
// the end of the stream. The streams are the caller's.
class TextFileContainer : public DataContainer {
 public:
  using OutStream = std::basic_ostream<DataChar>;
  using InStream = std::basic_istream<DataChar>;

  // Longest remainder of a line after its name, in characters.
  static constexpr int kMaxLineRest = 511;

  explicit TextFileContainer(OutStream& out);  // for writing
  explicit TextFileContainer(InStream& in);    // for reading

  bool setReserved(const DataText& name, INT64 value) override;
  bool setDouble(const DataText& name, double value) override;
  bool setInt(const DataText& name, int value) override;
  bool setString(const DataText& name, const DataText& value) override;
  // Reads the next record; true when it held at least one entry.
  bool load() override;

#if !defined(TARN_DATA_CONTAINER_NARROW)
  // Makes a wide stream over an 8-bit file read and write each byte as one
  // wide character, whatever the global locale.
  static void imbueByteText(std::wios& stream);
#endif

 private:
  bool writeLine(const DataText& name, const DataText& value);
  bool readRest(DataText& rest);

  OutStream* m_out;
  InStream* m_in;
};

#if defined(TARN_DATA_CONTAINER_NARROW)
}  // namespace narrow_text
#endif
