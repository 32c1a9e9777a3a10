// The module's file preferences, a record the host keeps with the project,
// and the process-wide copy the players and the preview read.
#pragma once

#include <cstdint>

struct PlaybackPrefs {
  uint32_t magic;              // 0x12345678, written with the defaults, never tested
  uint32_t matrixRange;        // 0 CGR, 1 SMPTE
  uint32_t psf;                // 1080-line 23.98/24 material as segmented frame (1) or progressive (0)
  uint32_t reserved1;          // left unchanged
  uint32_t renderQuality;      // 0 Low, 1 Medium, 2 High
  uint32_t realTimeIndicator;  // 1 enabled
  uint32_t reserved2;          // left unchanged
};
static_assert(sizeof(PlaybackPrefs) == 28);

constexpr PlaybackPrefs kDefaultPlaybackPrefs = {0x12345678, 0, 0, 0, 1, 1, 1};

// The current prefs: the defaults until the host passes a record.
PlaybackPrefs& currentPlaybackPrefs();
