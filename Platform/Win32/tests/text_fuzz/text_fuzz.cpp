// Any bytes as narrow text, as UTF-16 text and as a path: the code page
// conversions measure and convert without writing past the sizes they are
// given (every output buffer is an exact heap block), and path mapping and
// splitting end cleanly. Input: a byte of output room (less one), then the
// text.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/paths.h"

namespace {
// Converts with the room the caller has; the result never claims more.
void NarrowToWide(UINT page, DWORD flags, const char* text, int length, int room) {
  const int needed = MultiByteToWideChar(page, flags, text, length, nullptr, 0);
  if (needed < 0) abort();
  std::vector<WCHAR> out(size_t(room > 0 ? room : 1));
  const int got = MultiByteToWideChar(page, flags, text, length, out.data(), room);
  if (got < 0 || got > room) abort();
  if (got != 0 && got != needed) abort();
  if (needed > 0) {
    std::vector<WCHAR> whole(static_cast<size_t>(needed));
    if (MultiByteToWideChar(page, flags, text, length, whole.data(), needed) != needed) abort();
  }
}

void WideToNarrow(UINT page, DWORD flags, const WCHAR* text, int length, int room) {
  const int needed = WideCharToMultiByte(page, flags, text, length, nullptr, 0, nullptr, nullptr);
  if (needed < 0) abort();
  std::vector<char> out(size_t(room > 0 ? room : 1));
  const int got = WideCharToMultiByte(page, flags, text, length, out.data(), room, nullptr, nullptr);
  if (got < 0 || got > room) abort();
  if (got != 0 && got != needed) abort();
  if (needed > 0) {
    std::vector<char> whole(static_cast<size_t>(needed));
    if (WideCharToMultiByte(page, flags, text, length, whole.data(), needed, nullptr, nullptr) != needed)
      abort();
    // Valid text survives the way back.
    if (flags == 0 && page == CP_UTF8) {
      const int back = MultiByteToWideChar(CP_UTF8, 0, whole.data(), needed, nullptr, 0);
      if (back <= 0) abort();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int room = int(data[0]) + 1;
  ++data;
  --size;
  const std::string narrow(reinterpret_cast<const char*>(data), size);  // exact heap copy
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * 2);

  for (UINT page : {UINT(CP_UTF8), UINT(CP_ACP)}) {
    for (DWORD flags : {DWORD(0), DWORD(MB_ERR_INVALID_CHARS)}) {
      NarrowToWide(page, flags, narrow.data(), int(narrow.size()), room);
      NarrowToWide(page, flags, narrow.c_str(), -1, room);
    }
    for (DWORD flags : {DWORD(0), DWORD(WC_ERR_INVALID_CHARS)}) {
      WideToNarrow(page, flags, wide.data(), int(wide.size()), room);
      WideToNarrow(page, flags, wide.c_str(), -1, room);
    }
  }

  // The wide-string extras with a destination of `room` characters.
  {
    std::vector<WCHAR> dst(size_t(room > 0 ? room : 1));
    wcscpy_s(dst.data(), dst.size(), wide.c_str());
    dst[0] = 0;
    wcsncpy_s(dst.data(), dst.size(), wide.c_str(), wide.size());
    dst[0] = 0;
    wcscat_s(dst.data(), dst.size(), wide.c_str());
    _wcsicmp(wide.c_str(), u"C:\\Program Files");
    _wcsnicmp(wide.c_str(), u"\\\\.\\", 4);
    wcstol(wide.c_str(), nullptr, room % 37);
    wcstod(wide.c_str(), nullptr);
  }

  // Paths: mapping both ways, and the runtime's splitting of short ones.
  tarn::paths::ToPosix(std::string_view(narrow));
  tarn::paths::ToPosix(std::u16string_view(wide));
  tarn::paths::ToWindows(narrow);
  {
    std::vector<char> full(size_t(room > 0 ? room : 1));
    char* part = nullptr;
    const DWORD n = GetFullPathNameA(narrow.c_str(), DWORD(room), full.data(), &part);
    if (n != 0 && n < DWORD(room) && part != nullptr && (part < full.data() || part > full.data() + n))
      abort();
    std::vector<WCHAR> fullW(size_t(room > 0 ? room : 1));
    WCHAR* partW = nullptr;
    GetFullPathNameW(wide.c_str(), DWORD(room), fullW.data(), &partW);
  }
  if (narrow.size() < MAX_PATH && std::strlen(narrow.c_str()) == narrow.size()) {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], name[_MAX_FNAME], ext[_MAX_EXT];
    _splitpath(narrow.c_str(), drive, dir, name, ext);
    char joined[MAX_PATH * 4];
    _makepath(joined, drive, dir, name, ext);
  }
  if (wide.size() < MAX_PATH && std::char_traits<char16_t>::length(wide.c_str()) == wide.size()) {
    WCHAR drive[_MAX_DRIVE], dir[_MAX_DIR], name[_MAX_FNAME], ext[_MAX_EXT];
    _wsplitpath(wide.c_str(), drive, dir, name, ext);
  }
  return 0;
}
