// Text helpers of the log: formatting and wide to multibyte conversion.
#include <string.h>
#include <tarn/format.h>

#include "SdkLogInternal.h"

namespace sdklog {

std::string formatText(const char* format, va_list args) { return tarn::format::VFormat(format, args); }

std::string toMultiByte(const WCHAR* text, size_t maxBytes) {
  if (text == nullptr || maxBytes == 0) {
    return {};
  }
  int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    return {};
  }
  std::string narrow(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), needed, nullptr, nullptr);
  narrow.resize(strlen(narrow.c_str()));
  if (narrow.size() > maxBytes - 1) {
    size_t cut = maxBytes - 1;
    // Do not leave half of a UTF-8 sequence at the end.
    while (cut > 0 && (static_cast<unsigned char>(narrow[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    narrow.resize(cut);
  }
  return narrow;
}

}  // namespace sdklog
