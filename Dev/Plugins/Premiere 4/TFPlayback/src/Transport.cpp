/*
 * Pure arithmetic on the values passed in, with no state kept between calls. Sequence settings
 * become a card mode through the mode table lookup, and a later prefs change only swaps that mode
 * within its pair. The time functions work in ticks and widen to 128 bits before subtracting, so
 * extreme in and out times cannot overflow.
 */
#include "Transport.h"

#include <cmath>

#include "VideoModes.h"

int sequenceVideoMode(int width, int height, int32_t rateValue, int32_t rateDivisor, int32_t fieldType,
                      bool psf) {
  int scan = -1;
  switch (fieldType) {
    case 0:
      scan = 2;
      break;
    case 1:
      scan = 0;
      break;
    case 2:
      scan = 1;
      break;
    default:
      break;
  }
  const double fps = rateDivisor != 0 ? double(rateValue) / double(rateDivisor) : 0.0;
  if (fps <= 0.0) return kInvalidVideoMode;  // a rate of 0 or less would match any row
  int mode = modeFor(width, height, fps, -1, -1, scan);
  // The first lookup decides whether this is a progressive 1080 mode; only then is scan 3,
  // segmented frame, looked up.
  if (isProgressive1080Mode(mode) && psf) mode = modeFor(width, height, fps, -1, -1, 3);
  return mode;
}

int videoModeForPsf(int videoMode, bool psf) {
  if (!isProgressive1080Mode(videoMode)) return videoMode;
  if (!psf) {
    if (videoMode == 4) return 6;
    if (videoMode == 5) return 7;
  } else {
    if (videoMode == 6) return 4;
    if (videoMode == 7) return 5;
  }
  return videoMode;
}

SpeedChange roundSpeedRequest(float requested, float current) {
  const float rounded = std::isnan(requested) ? 0.0f : std::round(requested);  // halves away from zero
  if (rounded == current) return {rounded, true};
  // Zero is never passed on as a new speed: with current 2, a request of -0.4 gives -1 and
  // "unchanged".
  if (rounded == 0.0f) return {requested >= 0.0f || std::isnan(requested) ? 1.0f : -1.0f, true};
  return {rounded, false};
}

int64_t wrapLoopPosition(int64_t position, int64_t inTime, int64_t outTime) {
  if (position < outTime) return position;
  // Must precede the modulus, which would divide by zero on an empty range.
  if (outTime <= inTime) return inTime;
  const __int128 span = __int128(outTime) - inTime;
  // With in 100 and out 200, position 450 gives 250 % 100 + 100 = 150.
  return int64_t((__int128(position) - outTime) % span + inTime);
}

uint32_t framesToPlay(bool loop, float speed, int64_t inTime, int64_t outTime, int64_t startTime,
                      int64_t ticksPerFrame) {
  if (loop || ticksPerFrame <= 0) return 0;
  const __int128 ticks = speed >= 0.0f ? __int128(outTime) - startTime : __int128(startTime) - inTime;
  // Partial frames are dropped: 750 ticks at 100 per frame is 7.
  const __int128 frames = ticks / ticksPerFrame;
  if (frames <= 0) return 0;
  return frames > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(frames);
}

int64_t frameAt(int64_t time, int64_t ticksPerFrame) { return ticksPerFrame > 0 ? time / ticksPerFrame : 0; }
