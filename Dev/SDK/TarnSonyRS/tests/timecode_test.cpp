// Timecode conversions: the fixed values, exhaustive day-long round trips at
// every rate checked against the simulated deck's own count, and text parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "NinePin.h"
#include "SonyTimecode.h"
#include "vtr/VtrTape.h"

namespace {

constexpr DWORD TC(unsigned h, unsigned m, unsigned s, unsigned f) { return MakeSonyTimecode(h, m, s, f); }

struct ToFrameCase {
  DWORD timecode;
  int rate;
  int dropFrame;
  DWORD frame;
};

TEST(SonyTimecode, ToFrameValues) {
  const ToFrameCase cases[] = {
      {TC(0, 0, 59, 29), 30, 1, 1799},
      {TC(0, 1, 0, 2), 30, 1, 1800},
      {TC(0, 10, 0, 0), 30, 1, 17982},
      {TC(1, 0, 0, 0), 30, 1, 107892},
      {TC(23, 59, 59, 29), 30, 1, 2589407},
      {TC(0, 1, 0, 2), 60, 1, 3600},
      {TC(1, 0, 0, 0), 25, 0, 90000},
      {TC(0, 0, 1, 0), 24, 0, 24},
      // At 60 the frames digits count pairs, drop frame or not.
      {TC(0, 0, 1, 1), 60, 0, 62},
      {TC(0, 0, 0, 29), 60, 0, 58},
      {TC(0, 0, 1, 24), 50, 0, 98},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SonyTimecodeToFrame(c.timecode, c.rate, c.dropFrame), c.frame)
        << std::hex << c.timecode << std::dec << " at " << c.rate << (c.dropFrame ? " DF" : "");
  }
}

struct ToTimecodeCase {
  int rate;
  int dropFrame;
  DWORD frame;
  DWORD timecode;
};

TEST(SonyTimecode, FromFrameValues) {
  const ToTimecodeCase cases[] = {
      {30, 1, 1800, TC(0, 1, 0, 2)},
      {30, 1, 17982, TC(0, 10, 0, 0)},
      {30, 1, 1799, TC(0, 0, 59, 29)},
      {30, 1, 2589407, TC(23, 59, 59, 29)},
      {60, 1, 3600, TC(0, 1, 0, 2)},
      {25, 0, 90000, TC(1, 0, 0, 0)},
      {25, 0, 25 * 86400, TC(0, 0, 0, 0)},
      // 60 non-drop: frame 59 is the last pair of a second, never a frames byte of 59.
      {60, 0, 59, TC(0, 0, 0, 29)},
      {60, 0, 61, TC(0, 0, 1, 0)},
      {50, 0, 49, TC(0, 0, 0, 24)},
  };
  for (const auto& c : cases) {
    DWORD word = 0xFFFFFFFF;
    ASSERT_TRUE(FrameToSonyTimecode(c.rate, c.frame, c.dropFrame, &word)) << c.frame;
    EXPECT_EQ(word, c.timecode) << "frame " << c.frame << " at " << c.rate << (c.dropFrame ? " DF" : "");
  }
}

TEST(SonyTimecode, NoTimecodeWhereTheRateHasNone) {
  const struct {
    int rate, dropFrame;
  } cases[] = {{0, 0}, {-1, 0}, {255, 0}, {0, 1}, {24, 1}, {25, 1}, {50, 1}, {255, 1}};
  for (const auto& c : cases) {
    DWORD word = 0x12345678;
    EXPECT_FALSE(FrameToSonyTimecode(c.rate, 1000, c.dropFrame, &word)) << c.rate << "/" << c.dropFrame;
    EXPECT_EQ(word, 0x12345678u);
  }
}

// Every frame of a day at every rate: the word must be the deck's own timecode
// for that position, carry no flag bits (so it survives the deck's mask), and
// convert back to the frame (its pair's even frame above 30).
TEST(SonyTimecode, DayLongRoundTripsAtEveryRate) {
  const struct {
    int rate;
    bool dropFrame;
  } standards[] = {{24, false}, {25, false}, {30, false}, {30, true}, {50, false}, {60, false}, {60, true}};
  for (const auto& st : standards) {
    const tarnhw::VtrTape deck(st.rate, st.dropFrame, 0);
    const DWORD day = st.dropFrame ? (st.rate == 30 ? 2589408u : 5178816u) : DWORD(st.rate) * 86400u;
    ASSERT_EQ(deck.PositionOf(TC(23, 59, 59, st.rate > 30 ? st.rate / 2 - 1 : st.rate - 1)) +
                  (st.rate > 30 ? 2 : 1),
              day);
    DWORD failures = 0;
    for (DWORD n = 0; n < day && failures < 5; ++n) {
      DWORD word = 0;
      const bool made = FrameToSonyTimecode(st.rate, n, st.dropFrame, &word);
      const DWORD back = SonyTimecodeToFrame(word, st.rate, st.dropFrame);
      const DWORD expected = SonyTimecodeCountsPairs(st.rate) ? n & ~1u : n;
      if (!made || word != deck.TimecodeAt(n) || (word & ~kSonyTimecodeMask) != 0 || back != expected) {
        ++failures;
        ADD_FAILURE() << "rate " << st.rate << (st.dropFrame ? " DF" : "") << " frame " << n << " word "
                      << std::hex << word << " deck " << deck.TimecodeAt(n) << std::dec << " back " << back;
      }
    }
    // The second after the last wraps to the start of the day (non-drop) or
    // runs into hour 24 (drop frame keeps its hours).
    DWORD word = 0;
    ASSERT_TRUE(FrameToSonyTimecode(st.rate, day, st.dropFrame, &word));
    EXPECT_EQ(word, st.dropFrame ? TC(24, 0, 0, 0) : TC(0, 0, 0, 0));
  }
}

TEST(SonyTimecode, RP188DigitsDecodeLikeTheWord) {
  // 12:34:56:17 with the unused bits of every byte set.
  const DWORD low = 0xF0u | 7 | (0xFCu | 1) << 8 | (0xF0u | 6) << 16 | (0xF8u | 5) << 24;
  const DWORD high = 0xF0u | 4 | (0xF8u | 3) << 8 | (0xF0u | 2) << 16 | (0xFCu | 1) << 24;
  for (int rate : {24, 25, 30, 60}) {
    for (int df : {0, 1}) {
      if (df && rate != 30 && rate != 60) continue;
      EXPECT_EQ(RP188ToFrame(low, high, rate, df), SonyTimecodeToFrame(TC(12, 34, 56, 17), rate, df))
          << rate << "/" << df;
    }
  }
}

TEST(SonyTimecode, SecondsAndFrames) {
  EXPECT_EQ(SecondToFrame(30, 1, 60), 1798u);
  EXPECT_EQ(SecondToFrame(30, 1, 600), 17982u);
  EXPECT_EQ(SecondToFrame(60, 1, 600), 35964u);
  EXPECT_EQ(SecondToFrame(25, 0, 3600), 90000u);
  EXPECT_EQ(SecondToFrame(0, 0, 10), 0u);
  EXPECT_EQ(FrameToSecond(0, 0, 10), 0u);
  EXPECT_EQ(FrameToSecond(25, 1, 10), 0u);
  // Drop frame: whole timecode seconds of a frame number.
  EXPECT_EQ(FrameToSecond(30, 1, 1799), 59u);
  EXPECT_EQ(FrameToSecond(30, 1, 1800), 60u);
  EXPECT_EQ(FrameToSecond(30, 1, 107892 + 17982), 4200u);
  EXPECT_EQ(FrameToSecond(60, 1, 3600), 60u);
  // Non-drop seconds survive the trip to frames and back for a whole day and
  // always land on frame 0 of their second.
  for (int rate : {24, 25, 30, 50, 60}) {
    for (DWORD s = 0; s < 86400; ++s) {
      const DWORD n = SecondToFrame(rate, 0, s);
      ASSERT_EQ(FrameToSecond(rate, 0, n), s) << rate << " second " << s;
      DWORD word = 0;
      ASSERT_TRUE(FrameToSonyTimecode(rate, n, 0, &word));
      ASSERT_EQ(word & 0xFF, 0u) << rate << " second " << s;
    }
  }
}

TEST(SonyTimecode, TextRoundTrip) {
  char text[kSonyTimecodeTextBuffer];
  std::memset(text, 'x', sizeof text);
  SonyTimecodeToString(TC(1, 2, 3, 4), text);
  EXPECT_STREQ(text, "01;02;03;04");
  DWORD word = 0;
  ASSERT_TRUE(StringToSonyTimecode(text, &word));
  EXPECT_EQ(word, TC(1, 2, 3, 4));
  ASSERT_TRUE(StringToSonyTimecode("23:59:59:29", &word));
  EXPECT_EQ(word, TC(23, 59, 59, 29));
}

TEST(SonyTimecode, BadTextIsRefused) {
  const char* bad[] = {
      "",
      "01;02;03",
      "01;02;03;4",
      "01;02;03;045",
      "01;02;03;04 ",
      "1;02;03;04x",
      "ab;cd;ef;gh",
      "01-02-03-04",
      "01;02;03;0x",
      "0 ;02;03;04",
      "24;00;00;00",
      "00;60;00;00",
      "00;00;60;00",
      "00;00;00;60",
      "-1;02;03;04",
      "01;02;03;/4",
      "01;02;03;:4",
  };
  for (const char* text : bad) {
    DWORD word = 0xA5A5A5A5;
    EXPECT_FALSE(StringToSonyTimecode(text, &word)) << '"' << text << '"';
    EXPECT_EQ(word, 0xA5A5A5A5u) << text;
  }
  DWORD word = 0;
  EXPECT_FALSE(StringToSonyTimecode(nullptr, &word));
  EXPECT_FALSE(StringToSonyTimecode("01;02;03;04", nullptr));
}

TEST(SonyTimecode, TextParsingStaysInsideTheCallersString) {
  // Heap blocks of exactly the given size, so a sanitizer build catches a read
  // past them: a short string with its zero, and text without any zero whose
  // length the caller states.
  for (const char* shortText : {"0", "01", "01;02;0"}) {
    const size_t size = std::strlen(shortText) + 1;
    auto copy = std::make_unique<char[]>(size);
    std::memcpy(copy.get(), shortText, size);
    DWORD word = 0;
    EXPECT_FALSE(StringToSonyTimecode(copy.get(), &word)) << shortText;
  }
  auto unterminated = std::make_unique<char[]>(11);
  std::memcpy(unterminated.get(), "01;02;03;04", 11);
  DWORD word = 0;
  EXPECT_TRUE(StringToSonyTimecode(unterminated.get(), &word, 11));
  EXPECT_EQ(word, TC(1, 2, 3, 4));
  EXPECT_FALSE(StringToSonyTimecode(unterminated.get(), &word, 7));
}

TEST(NinePinStatus, SeventeenFlagsFollowTheirBits) {
  const struct {
    DWORD word, fifth;
    int flag;
  } cases[] = {
      {1u << 0, 0, 0},   {1u << 5, 0, 1},   {1u << 8, 0, 2},   {1u << 9, 0, 3},   {1u << 10, 0, 4},
      {1u << 11, 0, 5},  {1u << 13, 0, 6},  {1u << 15, 0, 7},  {1u << 16, 0, 8},  {1u << 17, 0, 9},
      {1u << 18, 0, 10}, {1u << 19, 0, 11}, {1u << 20, 0, 12}, {1u << 21, 0, 13}, {1u << 23, 0, 14},
      {0, 1u << 0, 15},  {0, 1u << 4, 16},
  };
  for (const auto& c : cases) {
    BYTE flags[kVTRStatus17Size];
    std::memset(flags, 7, sizeof flags);
    NinePinStatusToVTRStatus17(NinePinStatus{c.word, c.fifth}, flags);
    for (int i = 0; i < int(kVTRStatus17Size); ++i)
      EXPECT_EQ(flags[i], i == c.flag ? 1 : 0) << c.flag << "/" << i;
  }
  // Bits the flags do not carry stay out of them.
  BYTE flags[kVTRStatus17Size];
  NinePinStatusToVTRStatus17(NinePinStatus{0xFF000000u | 0x4000 | 0x1000 | 0x400000 | 0x5E, 0xEE}, flags);
  for (BYTE f : flags) EXPECT_EQ(f, 0);
}

}  // namespace
