#include "TimeCode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const TimeCode& tc, char sep = ':') {
  char buffer[16];
  const int n = tc.toString(buffer, sep);
  return std::string(buffer, size_t(n));
}

TimeCode parse(const char* s) {
  TimeCode tc;
  tc.fromString(s);
  return tc;
}

struct ModeSpan {
  int mode;
  unsigned framesPerDay;  // frame count of 24 hours in the mode
  unsigned step;          // counts the time code resolves (2 for the doubled rates)
  bool dropFrame;
};

// frames -> text -> frames over a whole day in every mode; the doubled modes
// resolve pairs of frames. In the drop-frame modes no skipped label ever
// appears and the labels run in strict order.
TEST(TimeCode, DayRoundTripInEveryMode) {
  const ModeSpan modes[] = {
      {TC_MODE_30, 2592000, 1, false}, {TC_MODE_2997DF, 2589408, 1, true}, {TC_MODE_25, 2160000, 1, false},
      {TC_MODE_24, 2073600, 1, false}, {TC_MODE_60, 5184000, 2, false},    {TC_MODE_5994DF, 5178816, 2, true},
      {TC_MODE_50, 4320000, 2, false}, {TC_MODE_15, 1296000, 1, false},
  };
  for (const ModeSpan& m : modes) {
    SCOPED_TRACE(timeCodeModeName(m.mode));
    std::string last;
    unsigned failures = 0;
    for (unsigned n = 0; n < m.framesPerDay && failures < 5; n += m.step) {
      TimeCode tc;
      tc.fromFrames(n, m.mode);
      const std::string s = text(tc);
      const TimeCode back = parse(s.c_str());
      if (back != tc || back.toFrames(m.mode) != int(n) || !(last < s)) {
        ADD_FAILURE() << "frame " << n << " gave " << s << " and back " << back.toFrames(m.mode);
        ++failures;
      }
      if (m.dropFrame && tc.seconds == 0 && tc.frames < 2 && (tc.minutes & 0x0F) != 0) {
        ADD_FAILURE() << "skipped label " << s << " at frame " << n;
        ++failures;
      }
      last = s;
    }
    // The last frame of the day and the first of the next.
    TimeCode end;
    end.fromFrames(m.framesPerDay - 1, m.mode);
    EXPECT_EQ(text(end).substr(0, 9), "23:59:59:");
    TimeCode next;
    next.fromFrames(m.framesPerDay, m.mode);
    EXPECT_EQ(text(next), m.dropFrame ? "24:00:00:00" : "00:00:00:00");
  }
}

// Drop-frame labels against SMPTE 12M counts.
TEST(TimeCode, DropFrameReferenceValues) {
  const struct {
    const char* label;
    int mode;
    int frames;
  } cases[] = {
      {"00:00:59;29", TC_MODE_2997DF, 1799},    {"00:01:00;02", TC_MODE_2997DF, 1800},
      {"00:01:59;29", TC_MODE_2997DF, 3597},    {"00:02:00;02", TC_MODE_2997DF, 3598},
      {"00:09:59;29", TC_MODE_2997DF, 17981},   {"00:10:00;00", TC_MODE_2997DF, 17982},
      {"00:10:00;01", TC_MODE_2997DF, 17983},   {"00:11:00;02", TC_MODE_2997DF, 19782},
      {"01:00:00;00", TC_MODE_2997DF, 107892},  {"10:00:00;00", TC_MODE_2997DF, 1078920},
      {"23:59:59;29", TC_MODE_2997DF, 2589407}, {"00:01:00;02", TC_MODE_5994DF, 3600},
      {"00:10:00;00", TC_MODE_5994DF, 35964},   {"01:00:00;00", TC_MODE_5994DF, 215784},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse(c.label).toFrames(c.mode), c.frames);
    TimeCode tc;
    tc.fromFrames(unsigned(c.frames), c.mode);
    std::string label(c.label);
    label[8] = ':';
    EXPECT_EQ(text(tc), label);
  }
  // Drop-frame hours are not wrapped at 24.
  TimeCode tc;
  tc.fromFrames(25 * 107892, TC_MODE_2997DF);
  EXPECT_EQ(text(tc), "25:00:00:00");
}

TEST(TimeCode, ConversionEdges) {
  TimeCode tc = parse("01:02:03:04");
  EXPECT_EQ(tc.toFrames(0), -1);
  EXPECT_EQ(tc.toFrames(9), -1);
  EXPECT_EQ(tc.toFrames(-1), -1);
  // A value that is not a mode leaves the time code as it is.
  tc.fromFrames(1000, 9);
  EXPECT_EQ(text(tc), "01:02:03:04");
  // The doubled modes give an odd count the time code of the even one below.
  TimeCode odd, even;
  odd.fromFrames(12345, TC_MODE_60);
  even.fromFrames(12344, TC_MODE_60);
  EXPECT_EQ(odd, even);
  // Non-drop modes wrap at 24 hours.
  tc.fromFrames(2592000 + 31, TC_MODE_30);
  EXPECT_EQ(text(tc), "00:00:01:01");
  // Text forms: the separator is optional; no NUL is written.
  char buffer[12];
  std::fill(buffer, buffer + 12, 'x');
  EXPECT_EQ(parse("12:34:56:18").toString(buffer, 0), 8);
  EXPECT_EQ(std::string(buffer, 9), "12345618x");
  EXPECT_EQ(parse("12:34:56:18").toWord(), 0x12345618u);
}

TEST(TimeCode, FromStringGoodAndBad) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10:20:30:15", "10:20:30:15"},
      {"10;20;30;15", "10:20:30:15"},
      {"TC 01.02.03.04 rest", "01:02:03:04"},
      {"01020304", "01:02:03:04"},
      {"1:2:3:4", "00:00:00:00"},     // no two digits stand together
      {"1:02:03:04", "02:03:04:00"},  // pairs fill hours first
      {"12:34", "12:34:00:00"},       // missing fields stay 0
      {"", "00:00:00:00"},
      {"no digits", "00:00:00:00"},
      {"99:99:99:99", "99:99:99:99"},    // BCD digits kept as written
      {"1234567890123", "12:34:56:78"},  // at most four pairs
      {"12:3", "12:00:00:00"},           // a lone digit at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    TimeCode tc = parse("23:59:59:29");
    tc.fromString(c.in);
    EXPECT_EQ(text(tc), c.out);
  }
  TimeCode tc = parse("01:01:01:01");
  tc.fromString(nullptr);
  EXPECT_EQ(text(tc), "00:00:00:00");
}

TEST(TimeCode, ExCopiesAllThree) {
  TimeCodeEx a;
  EXPECT_EQ(a.toWord(), 0u);
  EXPECT_EQ(a.mode, 0);
  EXPECT_TRUE(a.text.empty());
  a.fromWord(0x01020304);
  a.mode = TC_MODE_25;
  a.text = "marker";
  TimeCodeEx b;
  b = a;
  EXPECT_EQ(b.toWord(), 0x01020304u);
  EXPECT_EQ(b.mode, TC_MODE_25);
  EXPECT_EQ(b.text, "marker");
}

}  // namespace
