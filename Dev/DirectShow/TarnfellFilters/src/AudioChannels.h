// The card's audio channel bits, channel 1 first. Bits 0x100 and 0x200 are
// not channels.
#pragma once

#include <cstdint>

inline constexpr uint32_t AudioChannelBits[16] = {0x1,    0x2,    0x4,     0x8,    0x10,   0x20,
                                                  0x40,   0x80,   0x400,   0x800,  0x1000, 0x2000,
                                                  0x4000, 0x8000, 0x10000, 0x20000};

// The mask of the first `channels` channels (at most 16).
constexpr uint32_t tfChannelMaskOf(int channels) {
  uint32_t mask = 0;
  for (int i = 0; i < channels && i < 16; ++i) mask |= AudioChannelBits[i];
  return mask;
}

// The channels a mask selects (bits that are not channels do not count).
constexpr int tfChannelCountOf(uint32_t mask) {
  int count = 0;
  for (uint32_t bit : AudioChannelBits)
    if (mask & bit) ++count;
  return count;
}
