// The Export to Tape dialog's texts: timecodes as typed, normalised for the
// deck's frame rate, and the deck's status in words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DeviceState.h"

namespace {

TEST(TFDeviceTimecodeText, TypedTimecodesAreNormalisedForTheDeckRate) {
  struct Case {
    const char* typed;
    int rate;
    const char* normal;
    bool valid;
  } cases[] = {
      {"01:00:10:00", 25, "01;00;10;00", true},
      {"01;00;10;00", 30, "01;00;10;00", true},
      {"01000000", 25, "01;00;00;00", true},    // no separators
      {"25;61;00;00", 25, "23;01;00;00", false},  // hours units capped, minutes tens out
      {"19;00;00;00", 25, "19;00;00;00", true},   // units up to 9 below 20 hours
      {"00;00;00;27", 25, "00;00;00;24", false},  // capped to the rate
      {"00;00;00;24", 25, "00;00;00;24", true},
      {"00;00;00;24", 24, "00;00;00;23", false},
      {"00;00;00;35", 30, "00;00;00;05", false},  // tens out of range
      {"00;00;00;29", 30, "00;00;00;29", true},
      {"00;00;00;29", 60, "00;00;00;29", true},
      {"00;00;00;12", 50, "00;00;00;00", true},   // other rates: frames 00
      {"00;00;6a;00", 25, "00;00;00;00", false},  // a letter is out of range
      {"01;00", 25, "01;00;00;00", false},        // too short
      {"", 25, "00;00;00;00", false},
      {"01:02:03:04:05:06", 25, "01;02;03;04", true},  // read as up to 12 characters
  };
  for (const Case& c : cases) {
    char out[12] = "xxxxxxxxxxx";
    EXPECT_EQ(normaliseTimecode(c.typed, c.rate, out), c.valid) << c.typed << " at " << c.rate;
    EXPECT_STREQ(out, c.normal) << c.typed << " at " << c.rate;
  }
  char out[12];
  EXPECT_FALSE(normaliseTimecode(nullptr, 25, out));
  EXPECT_STREQ(out, "00;00;00;00");
}

TEST(TFDeviceStatusText, TheDeckStatusInWords) {
  struct Case {
    std::initializer_list<int> set;
    const char* first;
    const char* second;
  } cases[] = {
      {{1, 2, 15}, "", "Cassette Out"},
      {{2}, "PLAY", ""},
      {{3, 2, 16}, "RECORD", "Edit"},
      {{4}, "FAST FORWARD", ""},
      {{5, 8}, "REWIND", "Cue Up Complete"},
      {{6, 9}, "STOP STILL", ""},
      {{11, 12}, "VAR", ""},
      {{12, 9, 15, 8}, "JOG STILL", "Preroll/Cue Up"},
      {{13}, "SHUTTLE", ""},
      {{9}, " STILL", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    BYTE flags[17] = {};
    for (int i : c.set) flags[i] = 1;
    char first[64] = "x", second[64] = "y";
    deckStatusTexts(flags, first, second);
    EXPECT_STREQ(first, c.first);
    EXPECT_STREQ(second, c.second);
  }
}

}  // namespace
