// Lookups over the card's video-mode table for the plug-ins: audio samples per
// frame, the mode of a sequence, and the progressive 1080-line modes.
#pragma once

#include <VideoModeTable.h>

constexpr int kInvalidVideoMode = 32;

// 48 kHz samples of an average frame (whole samples), 0 for a mode without a row.
int audioSamplesPerFrame(int videoMode);
double audioSamplesPerFrameExact(int videoMode);
// 48 kHz samples in frame `frameNumber` of a mode: the 1001 rates follow a
// five-frame cadence whose sum is the exact rate. A negative frame number
// counts from the cadence's end (frame -1 is k = 4).
int audioSamplesForFrame(int videoMode, long long frameNumber);
// The mode of a sequence (any criterion negative, or a rate of 0 or less, is
// open), or kInvalidVideoMode.
int modeFor(int width, int height, double fps, int rateNumerator, int rateDenominator, int scanKind);
bool isProgressive1080Mode(int videoMode);
