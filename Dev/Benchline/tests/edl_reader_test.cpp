// Edit decision lists in the forms editing systems write, read into events;
// every error the reader gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EdlReader.h"
#include "engine_test_support.h"

namespace {

// Feeds small edit lists to EdlReader, as text or as a file, and compares the outcome with tables:
// the wanted events for good input, and the wanted message, line number and surviving events for
// bad input. Each table case gets its own reader, because events pile up in a reader from one read
// to the next. After parseText, events() is walked in step with the EventWant list, and each
// event's lines in step with its LineWant list. Both structs are filled by position, so their
// field order is the column order of the tables.
struct LineWant {
  const char* reel;
  const char* track;
  // A bit mask: V is 1, A is 2, A2 is 4, and an AUD line adds 8 for channel 3 and 16 for channel
  // 4. AA/V followed by AUD 3 4 gives 1 + 2 + 4 + 8 + 16 = 31; NONE with the same AUD line gives
  // 24.
  DWORD tracks;
  INT32 kind;
  INT32 duration;
  // 0 without an FCM line, 1 for DROP FRAME, 2 for NON-DROP FRAME. In the "frame modes" case the
  // later NON-DROP line holds for event 002 alone; 003 is wanted with 1 again, the mode given
  // ahead of the first edit.
  INT32 frameMode;
  // Wanted with colons throughout, whatever the list used before the frames: 00:59:59;29 comes
  // back as 00:59:59:29.
  const char* sourceIn;
  const char* recordOut;
};

struct EventWant {
  INT32 transition;
  // Filled for a dissolve, 30 in its case. The wipe case wants 0 here, while its second line still
  // carries 15.
  INT32 transitionDuration;
  // 0 stands both for no motion line and for an M2 line of 000.0; speedTimeCode, empty without an
  // M2 line, tells the two apart.
  double speed;
  const char* speedTimeCode;
  // Owns its text, because the long-name case builds it at run time and a plain pointer into that
  // temporary would dangle. The pointer fields lead to literals.
  std::string fromClip;
  const char* toClip;
  std::vector<LineWant> lines;
};

// Source in, source out, record in, record out. The tables compare the first and the last.
const char* const kTc = "01:00:00:00 01:00:05:00 02:00:00:00 02:00:05:00";

TEST(EdlReader, LineFormsGiveEvents) {
  // Longer than the reader keeps: 127 characters of a line count, and "* FROM CLIP NAME: " uses 18
  // of them, so 109 of the 200 are wanted back.
  const std::string longName(200, 'n');
  struct Case {
    const char* name;
    std::string text;
    std::vector<EventWant> events;
  } cases[] = {
      {"cut",
       std::string("TITLE:  Reel one \n\n001  AX       V     C        ") + kTc + "\n",
       {{EDL_CUT, 0, 0, "", "", "", {{"AX", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"dissolve with its duration",
       std::string("002  R1  V  C        ") + kTc + "\n002  R2  V  D    030 " + kTc + "\n",
       {{EDL_DISSOLVE,
         30,
         0,
         "",
         "",
         "",
         {{"R1", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"},
          {"R2", "V", 1, EDL_DISSOLVE, 30, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"wipe with its pattern number",
       std::string("003  R3  V  C        ") + kTc + "\n003  R4  V  W001 015 " + kTc + "\n",
       {{EDL_OTHER,
         0,
         0,
         "",
         "",
         "",
         {{"R3", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"},
          {"R4", "V", 1, EDL_OTHER, 15, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"motion lines",
       std::string("001  R1  V  C  ") + kTc + "\nM2   R1       000.0                01:00:00:00\n" +
           "002  R2  V  C  " + kTc + "\nM2   R2    V  -025.5   01:00:01:00\n",
       {{EDL_CUT, 0, 0, "01:00:00:00", "", "", {{"R1", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}},
        {EDL_CUT,
         0,
         25.5,
         "01:00:01:00",
         "",
         "",
         {{"R2", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"audio channels 3 and 4",
       std::string("001  R1  AA/V  C  ") + kTc + "\nAUD  3    4\n002  R2  NONE  C  " + kTc + "\nAUD  3  4\n",
       {{EDL_CUT, 0, 0, "", "", "", {{"R1", "AA/V", 31, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}},
        {EDL_CUT, 0, 0, "", "", "", {{"R2", "NONE", 24, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"frame modes",
       std::string("TITLE: t\nFCM: DROP FRAME\n001  R1  A  C  ") + kTc +
           "\nFCM: NON-DROP FRAME\n002  R2  A2  C  " + kTc + "\n003  R3  B  C  " + kTc + "\n",
       {{EDL_CUT, 0, 0, "", "", "", {{"R1", "A", 2, EDL_CUT, 0, 1, "01:00:00:00", "02:00:05:00"}}},
        {EDL_CUT, 0, 0, "", "", "", {{"R2", "A2", 4, EDL_CUT, 0, 2, "01:00:00:00", "02:00:05:00"}}},
        {EDL_CUT, 0, 0, "", "", "", {{"R3", "B", 3, EDL_CUT, 0, 1, "01:00:00:00", "02:00:05:00"}}}}},
      {"semicolons and dots before the frames, tabs, CRLF",
       "TITLE: t\r\nFCM: DROP FRAME\r\n001\tR1\tA2/V\tC\t00:59:59;29 01:00:00.02\t01:00:00;00 "
       "01:00:00;03\r\n* FROM CLIP NAME: one blank.mov\r\n* TO CLIP NAME:  two blanks\r\n",
       {{EDL_CUT,
         0,
         0,
         "",
         "one blank.mov",
         "two blanks",
         {{"R1", "A2/V", 5, EDL_CUT, 0, 1, "00:59:59:29", "01:00:00:03"}}}}},
      {"long reel and lines over 127 characters",
       std::string("* ") + std::string(300, 'c') + "\n001  REEL12345  V  C  " + kTc +
           "\n* FROM CLIP NAME: " + longName + "\n",
       {{EDL_CUT,
         0,
         0,
         "",
         std::string(127 - 18, 'n'),
         "",
         {{"REEL1234", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"a name that ends the file keeps its last character",
       std::string("001  R1  V  C  ") + kTc + "\n* FROM CLIP NAME:  last",
       {{EDL_CUT, 0, 0, "", "last", "", {{"R1", "V", 1, EDL_CUT, 0, 0, "01:00:00:00", "02:00:05:00"}}}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdlReader reader;
    // A failed assertion leaves the whole test, so the cases after it do not run.
    ASSERT_TRUE(reader.parseText(c.text)) << reader.error();
    EXPECT_EQ(reader.error(), "");
    // The wanted list drives the walk below, so the sizes must agree first or the iterator could
    // run past the end.
    ASSERT_EQ(reader.events().size(), c.events.size());
    auto event = reader.events().begin();
    for (const EventWant& want : c.events) {
      // One star is for the iterator, the other for the pointer-like element it yields; the ++
      // moves the iterator on.
      const EdlEvent& e = **event++;
      EXPECT_EQ(e.transition, want.transition);
      EXPECT_EQ(e.transitionDuration, want.transitionDuration);
      // Exact comparison works here because 0 and 25.5 have exact binary forms.
      EXPECT_EQ(e.speed, want.speed);
      EXPECT_EQ(e.speedTimeCode, want.speedTimeCode);
      EXPECT_EQ(e.fromClipName, want.fromClip);
      EXPECT_EQ(e.toClipName, want.toClip);
      ASSERT_EQ(e.lines.size(), want.lines.size());
      auto line = e.lines.begin();
      for (const LineWant& w : want.lines) {
        const EditEvent& l = **line++;
        EXPECT_EQ(l.reel, w.reel);
        EXPECT_EQ(l.track, w.track);
        EXPECT_EQ(l.tracks, w.tracks);
        EXPECT_EQ(l.kind, w.kind);
        EXPECT_EQ(l.duration, w.duration);
        EXPECT_EQ(l.frameMode, w.frameMode);
        EXPECT_EQ(l.sourceIn, w.sourceIn);
        EXPECT_EQ(l.recordOut, w.recordOut);
      }
    }
  }
  // The title loses the blanks on both sides as well as the carriage return.
  EdlReader titled;
  ASSERT_TRUE(titled.parseText(std::string("TITLE:  Reel one \r\n001  AX  V  C  ") + kTc + "\n"));
  EXPECT_EQ(titled.title(), "Reel one");
}

TEST(EdlReader, EveryErrorStopsTheParse) {
  const std::string edit = std::string("001  R1  V  C  ") + kTc + "\n";
  // `line`: the line the error names. A track field (and its AUD line) is
  // judged when the next line is read, yet the fault is on its own line.
  struct Case {
    std::string text;
    const char* error;
    // An event is entered before its track field is judged, so the faulty one is kept too: the
    // second VID case leaves 2, the good 001 and the bad 002.
    size_t eventsKept;
    int line;
  } cases[] = {
      {"TITLE: a\nTITLE: b\n" + edit, "EDL Error: double title", 0, 2},
      {"TITLE: a\nFCM: 25 FPS\n" + edit, "Can't parse FCM type", 0, 2},
      {"AUD 3 4\n" + edit, "EDL Error: aud line not corresponding to any edit line", 0, 1},
      {edit + "AUD 3 5\n", "EDL Error: incorrect AUD line track info\n", 1, 2},
      {std::string("001  R1  VID  C  ") + kTc + "\n", "EDL Error: Track info 'VID' can't be parsed", 1, 1},
      {"TITLE: a\nFCM: NON-DROP FRAME\n\n" + edit + std::string("002  R1  VID  C  ") + kTc + "\n",
       "EDL Error: Track info 'VID' can't be parsed", 2, 5},
      {std::string("001  R1  NONE  C  ") + kTc + "\n" + edit,
       "EDL error NONE is not followed by audio channels specifier", 1, 1},
      {edit + edit + edit, "Unsupported edit event with more than 2 edit lines", 1, 4},
      {"* FROM CLIP NAME: x\n" + edit,
       "EDL Error: FinalCut FromClipName line not corresponding to any edit Event", 0, 1},
      {"* TO CLIP NAME: x\n" + edit,
       "EDL Error: FinalCut ToClipName line not corresponding to any edit Event", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EdlReader reader;
    // The extra edit line gives a fault that is judged late the next line it needs to show up.
    EXPECT_FALSE(reader.parseText(c.text + edit));
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_EQ(reader.events().size(), c.eventsKept);
    EXPECT_EQ(reader.errorLine(), c.line);
  }
  EdlReader good;
  EXPECT_TRUE(good.parseText(edit + edit));
  // Lines are counted from 1, so 0 is free to mean no error.
  EXPECT_EQ(good.errorLine(), 0);
}

TEST(EdlReader, ReadsFilesAndAppendsOnASecondRead) {
  const std::string root = engine_test::mapScratchDrive('E', "edl");
  engine_test::writeFile(root + "/list one.edl", std::string("TITLE: one\r\n001  R1  V  C  ") + kTc + "\r\n");
  EdlReader reader;
  EXPECT_FALSE(reader.readFile("E:\\missing.edl"));
  EXPECT_EQ(reader.error(), "can't open file");
  ASSERT_TRUE(reader.readFile("E:\\list one.edl")) << reader.error();
  // The message of the failed open must not outlive a successful read.
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(reader.title(), "one");
  // The title and the event numbers start afresh with each read: the repeated TITLE is no "double
  // title", and the repeated 001 opens a second event. The line count restarts as well, hence 2
  // and not 4.
  ASSERT_TRUE(reader.readFile("E:\\list one.edl"));
  EXPECT_EQ(reader.events().size(), 2u);
  EXPECT_EQ(reader.lineCount(), 2);
}

}  // namespace
