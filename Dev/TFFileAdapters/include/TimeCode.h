// Packed BCD time code and its conversions for every time-code mode.
#pragma once

#include <windows.h>

#include <string>

// Time-code modes: the `mode` argument of the conversions.
enum TimeCodeMode : int {
  TC_MODE_NONE = 0,    // no time code
  TC_MODE_30 = 1,      // 30 non-drop (also 29.97 non-drop)
  TC_MODE_2997DF = 2,  // 29.97 drop frame
  TC_MODE_25 = 3,
  TC_MODE_24 = 4,
  TC_MODE_60 = 5,      // twice mode 1
  TC_MODE_5994DF = 6,  // 59.94 drop frame, twice mode 2
  TC_MODE_50 = 7,      // twice mode 3
  TC_MODE_15 = 8,
};

const char* timeCodeModeName(int mode);

// Four bytes of two-digit BCD: frames, seconds, minutes, hours. Bit 7 of a
// byte belongs to the BCD value; flag bits used elsewhere are not read here.
class TimeCode {
 public:
  BYTE frames = 0;
  BYTE seconds = 0;
  BYTE minutes = 0;
  BYTE hours = 0;

  // Frame count of this time code in `mode`, or -1 when `mode` is not a mode.
  int toFrames(int mode) const;
  // Sets the four bytes from a frame count; a value that is not a mode
  // leaves them unchanged.
  void fromFrames(unsigned int frames, int mode);
  // Writes hh?mm?ss?ff (? the separator, left out when 0). No NUL is written;
  // the result is the length (11 with a separator, 8 without).
  int toString(char* out, char separator) const;
  // Reads pairs of adjacent digits from the first digit on, hours first.
  // A null text clears the time code.
  void fromString(const char* text);

  bool operator==(const TimeCode& other) const {
    return frames == other.frames && seconds == other.seconds && minutes == other.minutes &&
           hours == other.hours;
  }
  bool operator!=(const TimeCode& other) const { return !(*this == other); }

  // The packed 32-bit word: frames in the low byte, hours in the high byte.
  DWORD toWord() const {
    return DWORD(frames) | DWORD(seconds) << 8 | DWORD(minutes) << 16 | DWORD(hours) << 24;
  }
  void fromWord(DWORD word) {
    frames = BYTE(word);
    seconds = BYTE(word >> 8);
    minutes = BYTE(word >> 16);
    hours = BYTE(word >> 24);
  }
};
static_assert(sizeof(TimeCode) == 4 && alignof(TimeCode) == 1);

// A time code with its mode and a text (a marker's or a track's name).
class TimeCodeEx : public TimeCode {
 public:
  TimeCodeEx() = default;
  TimeCodeEx(const TimeCodeEx&) = default;
  TimeCodeEx& operator=(const TimeCodeEx&) = default;
  virtual ~TimeCodeEx() = default;

  int mode = 0;      // 0 when not set
  std::string text;  // empty when not set
};
