/*
 * Builds the recorder's texts from plain values and corrects typed time codes. A frame number is
 * turned by TimeCode into a packed BCD word, which formatTimeCode prints digit by digit. rateOf
 * and dropFrame classify the mode for the display, the frame limit and the drop-frame correction,
 * and a rate of 0 marks a mode without a time code. Nothing is kept between calls.
 */
#include "RecorderText.h"

#include <cmath>
#include <sstream>

#include "TimeCode.h"

std::string formatTimeCode(DWORD timecode, char separator) {
  std::string out;
  for (int byte = 3; byte >= 0; --byte) {
    // 0x01020304 gives 01:02:03:04 with a colon, from the highest byte down.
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
    // Stops at T, so larger amounts stay in that unit.
    while (value >= 1024.0f && u < 3) {
      value /= 1024.0f;
      ++u;
    }
    unit = kUnits[u];
  }
  // Rounds to two decimals: 12.3456 becomes 1234.56, then 1235, then 12.35.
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

namespace {
// Labels a second: the double-rate modes count two frames a label.
int rateOf(int mode) {
  switch (mode) {
    case TC_MODE_30:
    case TC_MODE_2997DF:
    case TC_MODE_60:
    case TC_MODE_5994DF:
      return 30;
    case TC_MODE_25:
    case TC_MODE_50:
      return 25;
    case TC_MODE_24:
      return 24;
    case TC_MODE_15:
      return 15;
    default:
      return 0;
  }
}
bool dropFrame(int mode) { return mode == TC_MODE_2997DF || mode == TC_MODE_5994DF; }
int fromBcd(BYTE b) { return (b >> 4) * 10 + (b & 0x0f); }
}  // namespace

std::string timeCodeDisplayText(INT64 frame, int flag, int mode) {
  if (flag < 0 || rateOf(mode) == 0 || frame < 0) return "--:--:--:--";
  TimeCode tc;
  tc.fromFrames(unsigned(frame), mode);
  return formatTimeCode(tc.toWord(), dropFrame(mode) ? ';' : ':');
}

int frameLimit(int mode) {
  int rate = rateOf(mode);
  return rate > 0 ? rate - 1 : 0;
}

void fixDropFrameLabel(TimeCode* timecode, int mode) {
  if (!dropFrame(mode)) return;
  const int skipped = 2;
  // 00:01:00;01 becomes 00:01:00;02, while 00:10:00;01 stays, as every tenth minute skips nothing.
  int minutes = fromBcd(timecode->minutes);
  if (fromBcd(timecode->seconds) == 0 && minutes % 10 != 0 && fromBcd(timecode->frames) < skipped)
    timecode->frames = BYTE(skipped);  // the same in BCD
}
