// The player's transport arithmetic: the card mode of a sequence, speed
// requests, loop wraps and the frames a play covers. Host times are ticks.
#pragma once

#include <cstdint>

// The card video mode of a sequence: the host's field type picks the scan
// (0 progressive, 1 upper field first, 2 lower field first, other: any), and a
// progressive 1080-line mode goes out as segmented frame when `psf` is set.
int sequenceVideoMode(int width, int height, int32_t rateValue, int32_t rateDivisor, int32_t fieldType,
                      bool psf);
// The mode after a prefs change: 4/6 and 5/7 swap with the psf flag; other
// modes stay.
int videoModeForPsf(int videoMode, bool psf);

// A speed request rounded to a whole speed, halves away from zero.
struct SpeedChange {
  float speed;     // the speed written back to the host
  bool unchanged;  // the host gets "speed unchanged" (16)
};
SpeedChange roundSpeedRequest(float requested, float current);

// A position at or past the out time of a looped range, wrapped into [in, out);
// a range that is empty (out not after in) does not wrap: the position is the
// in time.
int64_t wrapLoopPosition(int64_t position, int64_t inTime, int64_t outTime);

// Frames between the start and the end of the range in the play direction;
// 0 for a looped play and for a player without a frame duration.
uint32_t framesToPlay(bool loop, float speed, int64_t inTime, int64_t outTime, int64_t startTime,
                      int64_t ticksPerFrame);

// A time as a frame number; 0 for a player without a frame duration.
int64_t frameAt(int64_t time, int64_t ticksPerFrame);
