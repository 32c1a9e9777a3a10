// Any bytes as a movie whose start time code is changed in place: the first
// four bytes are the new time code (frames, seconds, minutes, hours), the rest
// the movie file. The change touches four bytes inside the file or nothing:
// the file keeps its length, and a refused change leaves it as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/quicktime/QTFileAdapter.h"
#include "sequence_fuzz_support.h"

namespace {
std::vector<uint8_t> readBack(const std::string& path) {
  std::vector<uint8_t> bytes;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size;
  if (GetFileSizeEx(f, &size) && size.QuadPart > 0 && size.QuadPart < (64 << 20)) {
    bytes.resize(size_t(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr)) got = 0;
    bytes.resize(got);
  }
  CloseHandle(f);
  return bytes;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const std::string path = tffa_fuzz::folder() + "modify.mov";
  const uint8_t* movie = data + 4;
  const size_t movieBytes = size - 4;
  if (!tffa_fuzz::writeFile(path, movie, movieBytes)) return 0;
  CQTFileAdapter adapter;
  adapter.SetFileName(path.c_str());
  TFFA_QuickTimeModify change;
  change.changeStartTimeCode = 1;
  change.startTimeCode.frames = data[0];
  change.startTimeCode.seconds = data[1];
  change.startTimeCode.minutes = data[2];
  change.startTimeCode.hours = data[3];
  const int result = adapter.ModifyFile(change);
  const std::vector<uint8_t> after = readBack(path);
  if (after.size() != movieBytes) __builtin_trap();
  size_t changed = 0;
  for (size_t i = 0; i < movieBytes; ++i) changed += after[i] != movie[i];
  if (changed > 4 || (result != 1 && changed != 0)) __builtin_trap();
  return 0;
}
