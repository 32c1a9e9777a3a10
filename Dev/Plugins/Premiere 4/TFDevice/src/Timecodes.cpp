// The Export to Tape dialog's texts: timecodes as typed, normalised for the
// deck's frame rate, and the deck's status in words.
#include <stdio.h>
#include <string.h>

#include "DeviceState.h"

namespace {

// Flags of the deck's status, by index.
enum : int {
  kCassetteOut = 1,
  kStatusPlay = 2,
  kStatusRecord = 3,
  kStatusFastForward = 4,
  kStatusRewind = 5,
  kStatusStop = 6,
  kCueUpComplete = 8,
  kStill = 9,
  kVar = 11,
  kJog = 12,
  kShuttle = 13,
  kPrerollCueUp = 15,
  kEditOn = 16,
};

// One digit of a timecode field: in range it is kept; a tens digit out of
// range becomes 0, a units digit above its cap becomes the cap.
char digit(char c, int highest, bool tens, bool* valid) {
  if (c < '0' || c > '9') {
    *valid = false;
    return '0';
  }
  if (c - '0' <= highest) return c;
  *valid = false;
  return tens ? '0' : char('0' + highest);
}

}  // namespace

bool normaliseTimecode(const char* text, int frameRate, char out[12]) {
  char in[13] = {};
  if (text != nullptr) strncpy(in, text, 12);
  const size_t length = strlen(in);
  bool valid = true;
  size_t at = 0;
  char pairs[4][2];
  for (int field = 0; field < 4; ++field) {
    const char tens = at < length ? in[at] : '\0';
    const char units = at + 1 < length ? in[at + 1] : '\0';
    at += 2;
    if (at < length && (in[at] < '0' || in[at] > '9')) ++at;
    int tensHigh = 5, unitsHigh = 9;
    if (field == 0) {
      tensHigh = 2;
    } else if (field == 3) {
      tensHigh = 2;
      if (frameRate != 24 && frameRate != 25 && frameRate != 30 && frameRate != 60) {
        pairs[3][0] = pairs[3][1] = '0';
        continue;
      }
    }
    pairs[field][0] = digit(tens, tensHigh, true, &valid);
    if (field == 0 && pairs[field][0] == '2') unitsHigh = 3;
    if (field == 3 && pairs[field][0] == '2' && (frameRate == 24 || frameRate == 25))
      unitsHigh = frameRate == 24 ? 3 : 4;
    pairs[field][1] = digit(units, unitsHigh, false, &valid);
  }
  snprintf(out, 12, "%c%c;%c%c;%c%c;%c%c", pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1], pairs[2][0],
           pairs[2][1], pairs[3][0], pairs[3][1]);
  return valid;
}

void deckStatusTexts(const BYTE flags[17], char first[64], char second[64]) {
  first[0] = second[0] = 0;
  if (flags[kCassetteOut]) {
    snprintf(second, 64, "Cassette Out");
    return;
  }
  const char* motion = flags[kStatusRecord]        ? "RECORD"
                       : flags[kStatusPlay]        ? "PLAY"
                       : flags[kStatusFastForward] ? "FAST FORWARD"
                       : flags[kStatusRewind]      ? "REWIND"
                       : flags[kStatusStop]        ? "STOP"
                                                   : nullptr;
  if (motion == nullptr) motion = flags[kVar] ? "VAR" : flags[kJog] ? "JOG" : flags[kShuttle] ? "SHUTTLE" : "";
  snprintf(first, 64, "%s%s", motion, flags[kStill] ? " STILL" : "");
  const char* edit = flags[kPrerollCueUp]    ? "Preroll/Cue Up"
                     : flags[kCueUpComplete] ? "Cue Up Complete"
                     : flags[kEditOn]        ? "Edit"
                                             : "";
  snprintf(second, 64, "%s", edit);
}

