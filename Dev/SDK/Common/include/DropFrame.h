// Drop-frame counting (29.97 and 59.94 time code): the frame count of a
// label and the label of a frame count. The one copy of this arithmetic; the
// time-code classes of the adapters, the deck library and the video source
// filter each call it with their own digit conventions.
//
// The count runs at `rate` labels a second, 30 or 60, and the frames digit
// counts frames of that rate (0 to 29, or 0 to 59). Every minute that is not
// a multiple of ten skips its first rate / 15 labels, so ten minutes hold
// 17982 frames at 30 (35964 at 60) and an hour six times that.
#pragma once

#include <cstdint>

struct DropFrameDigits {
  int64_t hours = 0;  // not reduced: callers wrap as their format does
  int64_t minutes = 0, seconds = 0, frames = 0;
};

// True for the two rates that have drop-frame counting.
constexpr bool DropFrameRate(int rate) { return rate == 30 || rate == 60; }

// Labels skipped at the start of a minute that drops, and the frames of such
// a minute, of ten minutes and of an hour.
constexpr int64_t DropFrameSkipped(int rate) { return rate / 15; }
constexpr int64_t DropFramePerMinute(int rate) { return int64_t(rate) * 60 - DropFrameSkipped(rate); }
constexpr int64_t DropFramePerTenMinutes(int rate) { return int64_t(rate) * 600 - 9 * DropFrameSkipped(rate); }
constexpr int64_t DropFramePerHour(int rate) { return 6 * DropFramePerTenMinutes(rate); }

// Frame count of a label (rate 30 or 60). Minutes may exceed 59: the count
// takes hours * 60 + minutes as the minute.
constexpr int64_t DropFrameCount(int64_t hours, int64_t minutes, int64_t seconds, int64_t frames, int rate) {
  const int64_t m = hours * 60 + minutes;
  return (m * 60 + seconds) * rate + frames - DropFrameSkipped(rate) * (m - m / 10);
}

// Label of a frame count (rate 30 or 60); the inverse of DropFrameCount on
// labels that exist. Skipped labels never come out.
constexpr DropFrameDigits DropFrameLabel(uint64_t n, int rate) {
  const uint64_t perHour = uint64_t(DropFramePerHour(rate));
  const uint64_t perTen = uint64_t(DropFramePerTenMinutes(rate));
  const uint64_t perMinute = uint64_t(DropFramePerMinute(rate));
  const uint64_t skipped = uint64_t(DropFrameSkipped(rate));
  const uint64_t r = n % perHour;
  const uint64_t c = r % perTen;  // frames into the ten minutes
  // Minute within the ten: the first holds perMinute + skipped frames.
  const uint64_t k = c >= perMinute ? (c - skipped) / perMinute : 0;
  const uint64_t f = c - perMinute * k;  // frame label within the minute
  DropFrameDigits d;
  d.hours = int64_t(n / perHour);
  d.minutes = int64_t(10 * (r / perTen) + k);
  d.seconds = int64_t(f / uint64_t(rate));
  d.frames = int64_t(f % uint64_t(rate));
  return d;
}
