/*
 * Converts time codes between packed digits, frame counts and text. A field keeps two decimal
 * digits in one byte, tens in the high half. toFrames and fromFrames unpack and pack these bytes
 * around plain arithmetic and leave drop-frame counting to DropFrameCount and DropFrameLabel.
 * Modes 60, 59.94 and 50 label frame pairs, so toFrames gives even counts there and an odd count
 * loses its last frame in fromFrames.
 */
#include "TimeCode.h"

#include <DropFrame.h>

namespace {

// 0x59 gives 5 * 10 + 9 = 59.
int fromBcd(BYTE b) { return (b >> 4) * 10 + (b & 0x0F); }

// 59 gives 0x59; v has to be below 100 to fit two digits.
BYTE toBcd(unsigned int v) { return BYTE(((v / 10) << 4) | (v % 10)); }

// Counts of the non-drop modes (1, 3, 4, 8): frames per second.
int nonDropRate(int mode) {
  switch (mode) {
    case TC_MODE_30:
      return 30;
    case TC_MODE_25:
      return 25;
    case TC_MODE_24:
      return 24;
    case TC_MODE_15:
      return 15;
    default:
      return 0;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* timeCodeModeName(int mode) {
  switch (mode) {
    case TC_MODE_NONE:
      return "none";
    case TC_MODE_30:
      return "30";
    case TC_MODE_2997DF:
      return "29.97 DF";
    case TC_MODE_25:
      return "25";
    case TC_MODE_24:
      return "24";
    case TC_MODE_60:
      return "60";
    case TC_MODE_5994DF:
      return "59.94 DF";
    case TC_MODE_50:
      return "50";
    case TC_MODE_15:
      return "15";
    default:
      return "invalid";
  }
}

int TimeCode::toFrames(int mode) const {
  const int h = fromBcd(hours), m = fromBcd(minutes), s = fromBcd(seconds), f = fromBcd(frames);
  switch (mode) {
    case TC_MODE_30:
      return 30 * (s + 60 * m + 3600 * h) + f;
    case TC_MODE_2997DF:
      return int(DropFrameCount(h, m, s, f, 30));
    case TC_MODE_25:
      return 90000 * h + 1500 * m + 25 * s + f;
    case TC_MODE_24:
      return 86400 * h + 1440 * m + 24 * s + f;
    case TC_MODE_60:
      return 2 * toFrames(TC_MODE_30);
    case TC_MODE_5994DF:
      return 2 * toFrames(TC_MODE_2997DF);
    case TC_MODE_50:
      return 2 * toFrames(TC_MODE_25);
    case TC_MODE_15:
      return 54000 * h + 900 * m + 15 * s + f;
    default:
      return -1;
  }
}

void TimeCode::fromFrames(unsigned int n, int mode) {
  unsigned int h, m, s, f;
  switch (mode) {
    case TC_MODE_30:
    case TC_MODE_25:
    case TC_MODE_24:
    case TC_MODE_15: {
      // nonDropRate gives 0 for modes other than these four, and the divisions below need a
      // nonzero rate. At 30, 108031 splits into hour 1, minute 0, second 1, frame 1; hours wrap at
      // 24, so 2592000 gives all zeros.
      const unsigned int r = unsigned(nonDropRate(mode));
      f = n % r;
      s = (n / r) % 60;
      m = (n / (60 * r)) % 60;
      h = (n / (3600 * r)) % 24;
      break;
    }
    case TC_MODE_2997DF:
    case TC_MODE_5994DF: {
      // At 59.94 the frames digits count frame pairs.
      const bool pairs = mode == TC_MODE_5994DF;
      const DropFrameDigits d = DropFrameLabel(n, pairs ? 60 : 30);
      h = unsigned(d.hours);
      m = unsigned(d.minutes);
      s = unsigned(d.seconds);
      f = unsigned(pairs ? d.frames / 2 : d.frames);
      break;
    }
    case TC_MODE_60:
      fromFrames(n / 2, TC_MODE_30);
      return;
    case TC_MODE_50:
      fromFrames(n / 2, TC_MODE_25);
      return;
    default:
      // Other modes, TC_MODE_NONE included, leave the fields as they were; toFrames answers -1 for
      // them.
      return;
  }
  frames = toBcd(f);
  seconds = toBcd(s);
  minutes = toBcd(m);
  hours = toBcd(h);
}

// Writes 11 characters with a separator and 8 when it is 0, and returns that count. No terminator
// is added, so a caller that needs one must write it.
int TimeCode::toString(char* out, char separator) const {
  const BYTE fields[4] = {hours, minutes, seconds, frames};
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && separator != 0) out[n++] = separator;
    out[n++] = char('0' | (fields[i] >> 4));
    out[n++] = char('0' | (fields[i] & 0x0F));
  }
  return n;
}

void TimeCode::fromString(const char* text) {
  frames = seconds = minutes = hours = 0;
  if (text == nullptr) return;
  const char* p = text;
  while (*p != '\0' && !isDigit(*p)) ++p;
  BYTE* const fields[4] = {&hours, &minutes, &seconds, &frames};
  int filled = 0;
  while (filled < 4 && *p != '\0') {
    // A field takes two adjacent digits, and a lone digit is skipped. Reading p[1] stays within
    // the text because p[0] is not the terminator. 10:20 sets hours to 0x10 and minutes to 0x20
    // and leaves the rest at 0.
    if (isDigit(p[0]) && isDigit(p[1])) {
      *fields[filled++] = BYTE(((p[0] - '0') << 4) | (p[1] - '0'));
      p += 2;
    } else {
      ++p;
    }
  }
}
