#include "RecorderText.h"

#include <cmath>
#include <sstream>

std::string formatTimeCode(DWORD timecode, char separator) {
  std::string out;
  for (int byte = 3; byte >= 0; --byte) {
    BYTE b = BYTE(timecode >> (byte * 8));
    out += char('0' + (b >> 4));
    out += char('0' + (b & 0x0f));
    if (byte != 0 && separator != 0) out += separator;
  }
  return out;
}

std::string scratchDrive(const std::string& scratchFolder) {
  size_t at = scratchFolder.rfind(":\\");
  return at == std::string::npos ? std::string() : scratchFolder.substr(0, at + 1);
}

std::string freeSpaceText(const std::string& drive, ULONGLONG bytes) {
  float value = 0.0f;
  char unit = ' ';
  if (bytes >= 1024) {
    static const char kUnits[] = {'K', 'M', 'G', 'T'};
    int u = 0;
    value = float(bytes) / 1024.0f;
    while (value >= 1024.0f && u < 3) {
      value /= 1024.0f;
      ++u;
    }
    unit = kUnits[u];
  }
  value = std::floor(value * 100.0f + 0.5f) / 100.0f;
  std::ostringstream text;
  text << "Free space on disk " << drive << " " << value << " " << unit << "b";
  return text.str();
}

bool queryFreeSpaceText(const std::string& drive, std::string* text) {
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExA(drive.c_str(), &avail, nullptr, nullptr)) return false;
  *text = freeSpaceText(drive, avail.QuadPart);
  return true;
}
