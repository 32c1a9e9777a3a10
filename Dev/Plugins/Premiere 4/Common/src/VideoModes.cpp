/*
 * Works out how many 48 kHz audio samples belong to a video frame, and matches picture formats to
 * mode numbers. Rates such as 30000/1001 give no whole number of samples per frame, so the count
 * for a particular frame comes from a repeating five-frame table, while the two average functions
 * calculate from the rate in VideoModeTable.
 */
#include "VideoModes.h"

#include <array>

namespace {

// Five-frame audio cadences at 48 kHz; every mode with a row in the video-mode
// table has one, each summing to five frames of its exact rate.
struct AudioCadence {
  int videoMode;
  std::array<int, 5> samples;
};

// clang-format off
constexpr AudioCadence kAudioCadences[] = {
  { 0, {1920, 1920, 1920, 1920, 1920}},
  { 1, {1602, 1601, 1602, 1601, 1602}},
  { 2, { 801,  800,  801,  801,  801}},
  { 3, { 800,  800,  800,  800,  800}},
  { 4, {2002, 2002, 2002, 2002, 2002}},
  { 5, {2000, 2000, 2000, 2000, 2000}},
  { 6, {2002, 2002, 2002, 2002, 2002}},
  { 7, {2000, 2000, 2000, 2000, 2000}},
  { 8, {1920, 1920, 1920, 1920, 1920}},
  { 9, {1602, 1601, 1602, 1601, 1602}},
  {10, {1600, 1600, 1600, 1600, 1600}},
  {11, {1920, 1920, 1920, 1920, 1920}},
  {12, {1602, 1601, 1602, 1601, 1602}},
  {13, {1600, 1600, 1600, 1600, 1600}},
  {14, {3204, 3203, 3203, 3203, 3203}},
  {15, {3200, 3200, 3200, 3200, 3200}},
  {16, { 960,  960,  960,  960,  960}},
  {17, {2002, 2002, 2002, 2002, 2002}},
  {18, {2000, 2000, 2000, 2000, 2000}},
  {19, {2002, 2002, 2002, 2002, 2002}},
  {20, {2000, 2000, 2000, 2000, 2000}},
  {21, {2002, 2002, 2002, 2002, 2002}},
  {22, {2000, 2000, 2000, 2000, 2000}},
  {23, {1920, 1920, 1920, 1920, 1920}},
  {24, {1602, 1601, 1602, 1601, 1602}},
  {25, {1600, 1600, 1600, 1600, 1600}},
};
// clang-format on

// Modes without a row keep the 25 fps count.
constexpr int kDefaultSamples = 1920;

}  // namespace

int audioSamplesPerFrame(int videoMode) {
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  if (row == nullptr || row->rateNumerator <= 0) return 0;
  // Widened before multiplying, as an int product would overflow for denominators above 44739. The
  // division truncates: 1001 over 30000 gives 1601 from an exact 1601.6.
  return int(static_cast<long long>(row->rateDenominator) * 48000 / row->rateNumerator);
}

double audioSamplesPerFrameExact(int videoMode) {
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  if (row == nullptr || row->rateNumerator <= 0) return 0.0;
  return double(row->rateDenominator) * 48000.0 / double(row->rateNumerator);
}

int audioSamplesForFrame(int videoMode, long long frameNumber) {
  // A C++ remainder keeps the sign, so frame -1 gives -1 and is moved to place 4. Frame 7 in mode
  // 1 takes place 2, 1602 samples.
  long long k = frameNumber % 5;
  if (k < 0) k += 5;
  for (const AudioCadence& cadence : kAudioCadences)
    if (cadence.videoMode == videoMode) return cadence.samples[size_t(k)];
  return kDefaultSamples;
}

int modeFor(int width, int height, double fps, int rateNumerator, int rateDenominator, int scanKind) {
  // A fresh cursor for each call keeps one search from affecting the next.
  int cursor = 0;
  return VideoModeTable::modeFor(width, height, fps, rateNumerator, rateDenominator, scanKind, &cursor);
}

// Modes 8 to 10 and 14 to 18 fall outside the ranges, as do negative numbers. The ranges are
// written out by hand, so a new mode may need them extended.
bool isProgressive1080Mode(int videoMode) {
  return (videoMode >= 4 && videoMode <= 7) || (videoMode >= 11 && videoMode <= 13) ||
         (videoMode >= 19 && videoMode <= 25);
}
