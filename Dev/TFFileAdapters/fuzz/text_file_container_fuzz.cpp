// Any bytes as a clip text file: loading every record must end without
// overrunning, and each record's values must stay readable.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "DataContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) text += wchar_t(data[i]);
  std::wistringstream in(text);
  TextFileContainer c(in);
  for (int records = 0; records < 1000 && c.load(); ++records) {
    int i = 0;
    double d = 0;
    std::wstring s;
    c.getInt(L"Version", i);
    c.getDouble(L"Version", d);
    c.getString(L"name", L"", s);
    if (c.count() <= 0) __builtin_trap();
  }
  return 0;
}
