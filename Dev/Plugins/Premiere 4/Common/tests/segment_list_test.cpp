// The segment list: overlap on insert, lookups, and the real-time answers.
#include <gtest/gtest.h>

#include <vector>

#include "SegmentList.h"

namespace {

// The end is exclusive and only the difference is stored, so an end before the start gives a
// negative duration: item(105, 101) has duration -4. The caller owns the result until it is moved
// into a list.
std::unique_ptr<SegmentList::SegmentItem> item(int64_t start, int64_t end, int32_t kind = SEGMENT_MEDIA,
                                               int32_t hostRendered = 0) {
  auto made = std::make_unique<SegmentList::SegmentItem>();
  made->start = start;
  made->duration = end - start;
  made->kind = kind;
  made->hostRenderedFile = hostRendered;
  return made;
}

// The spans in time order, walked with lookup alone.
std::vector<std::pair<int64_t, int64_t>> spans(const SegmentList& list) {
  std::vector<std::pair<int64_t, int64_t>> out;
  SegmentList::Where where;
  // Starting at the lowest time makes the first lookup land in the gap before the first segment,
  // which returns that segment.
  int64_t time = INT64_MIN;
  while (SegmentList::SegmentItem* it = list.lookup(time, &where)) {
    out.emplace_back(it->start, it->start + it->duration);
    // The end is exclusive, so looking up the end of one span finds the next one, even when they
    // touch. The walk moves on only because each listed segment has a positive duration; it stops
    // when lookup returns null past the last one.
    time = it->start + it->duration;
  }
  return out;
}

TEST(PremiereSegmentList, InsertRemovesOverlapsButKeepsTouchingSpans) {
  using Spans = std::vector<std::pair<int64_t, int64_t>>;
  SegmentList list;
  list.insert(item(100, 110));
  list.insert(item(95, 96));
  EXPECT_EQ(spans(list), (Spans{{95, 96}, {100, 110}}));
  // Overlapped segments go whole and are not trimmed: nothing of 105 to 110 remains here, and the
  // next insert likewise leaves nothing of 95 to 100.
  list.insert(item(95, 105));  // overlaps both
  EXPECT_EQ(spans(list), (Spans{{95, 105}}));
  list.insert(item(100, 110));
  EXPECT_EQ(spans(list), (Spans{{100, 110}}));
  list.insert(item(110, 120));  // touches: both stay
  list.insert(item(90, 100));
  EXPECT_EQ(spans(list), (Spans{{90, 100}, {100, 110}, {110, 120}}));
  // Same start, shorter span: replaces.
  list.insert(item(110, 111, SEGMENT_RENDERED));
  EXPECT_EQ(list.findAt(110)->kind, SEGMENT_RENDERED);
  EXPECT_EQ(list.size(), 3u);
  // An item of no or negative duration covers nothing and changes nothing.
  list.insert(item(100, 100));
  list.insert(item(105, 101));
  EXPECT_EQ(spans(list), (Spans{{90, 100}, {100, 110}, {110, 111}}));
  // The closing segment runs to the end of time without wrapping.
  list.insert(item(111, kEndOfTime));
  // This span starts at or after kEndOfTime, so it only touches the closing segment. Both stay,
  // which takes the count from 3 to 5.
  list.insert(item(INT64_MAX - 10, INT64_MAX));
  EXPECT_EQ(list.findAt(kEndOfTime - 1)->start, 111);
  EXPECT_EQ(list.size(), 5u);
  // Any time inside a segment removes all of it: 105 takes out 100 to 110.
  list.removeAt(105);
  EXPECT_EQ(list.findAt(105), nullptr);
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

TEST(PremiereSegmentList, FindAtAndLookup) {
  SegmentList list;
  SegmentList::Where where;
  // An empty list answers as if the time were past the last segment, and its firstStart is 0.
  EXPECT_EQ(list.lookup(5, &where), nullptr);
  EXPECT_EQ(where, SegmentList::WHERE_AFTER);
  EXPECT_EQ(list.firstStart(), 0);
  list.insert(item(100, 110));
  list.insert(item(200, 210));
  struct Case {
    int64_t time;
    int64_t foundAt;  // -1: null
    SegmentList::Where where;
    int64_t findAt;  // -1: null
  };
  // In a gap lookup returns the next segment, while findAt returns null. Time 110 shows the
  // exclusive end: it already belongs to the gap, so lookup gives the segment at 200.
  const Case cases[] = {
      {99, 100, SegmentList::WHERE_GAP, -1},      {100, 100, SegmentList::WHERE_INSIDE, 100},
      {109, 100, SegmentList::WHERE_INSIDE, 100}, {110, 200, SegmentList::WHERE_GAP, -1},
      {150, 200, SegmentList::WHERE_GAP, -1},     {200, 200, SegmentList::WHERE_INSIDE, 200},
      {210, -1, SegmentList::WHERE_AFTER, -1},    {211, -1, SegmentList::WHERE_AFTER, -1},
      {kNoTime, 100, SegmentList::WHERE_GAP, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    SegmentList::SegmentItem* found = list.lookup(c.time, &where);
    EXPECT_EQ(found ? found->start : -1, c.foundAt);
    EXPECT_EQ(where, c.where);
    SegmentList::SegmentItem* at = list.findAt(c.time);
    EXPECT_EQ(at ? at->start : -1, c.findAt);
  }
  EXPECT_EQ(list.firstStart(), 100);
}

TEST(PremiereSegmentList, UnopenedMediaKinds) {
  struct Case {
    const char* path;
    int32_t kind, flag;
  };
  // The flag needs a file name that begins with exactly "Rendered - " after a folder separator and
  // has an extension; the kind stays unreadable even then. The number must match as a whole: one
  // more digit makes it unreadable.
  const Case cases[] = {
      {"1414091852", SEGMENT_RENDERED, 0},
      {"C:\\Project\\Rendered - 4f2a.avi", SEGMENT_UNREADABLE, 1},
      {"C:\\Project\\Rendered - .mov", SEGMENT_UNREADABLE, 1},
      {"C:\\Project\\Rendered - 4f2a", SEGMENT_UNREADABLE, 0},   // no extension
      {"C:\\Project.dir\\Rendered - x", SEGMENT_UNREADABLE, 0},  // the dot is in a folder name
      {"C:\\Project\\rendered - 4f2a.avi", SEGMENT_UNREADABLE, 0},
      {"C:\\Project\\My Rendered - a.avi", SEGMENT_UNREADABLE, 0},
      {"Rendered - a.avi", SEGMENT_UNREADABLE, 0},  // no folder
      {"", SEGMENT_UNREADABLE, 0},
      {"14140918520", SEGMENT_UNREADABLE, 0},
  };
  for (const Case& c : cases) {
    // A new segment for each path keeps a flag set by one case from showing up in the next.
    SegmentList::SegmentItem segment;
    classifyUnopenedMedia(c.path, segment);
    EXPECT_EQ(segment.kind, c.kind) << c.path;
    EXPECT_EQ(segment.hostRenderedFile, c.flag) << c.path;
  }
}

TEST(PremiereSegmentList, RealTimeStatusOfEachSegmentShape) {
  SegmentList list;
  // With no segment ahead, the answer holds until the end of time.
  EXPECT_EQ(realTimeStatus(list, 50).end, kEndOfTime);
  EXPECT_EQ(realTimeStatus(list, 50).status, 0);
  list.insert(item(100, 200, SEGMENT_MEDIA));
  list.insert(item(200, 300, SEGMENT_RENDERED));
  list.insert(item(300, 400, SEGMENT_UNREADABLE));
  list.insert(item(400, 500, SEGMENT_UNREADABLE, 1));  // a "Rendered - " file that did not open
  list.insert(item(500, 600, SEGMENT_MEDIA, 1));       // a file under a preview node
  list.insert(item(700, 800, SEGMENT_RENDERED, 1));
  struct Case {
    int64_t time, end;
    int32_t status;
  };
  // Inside a segment the answer ends where the segment does; in a gap it ends at the next start,
  // so 650 gives 700 with status 0. The host-rendered flag turns media from 0 to 1 and unreadable
  // from 2 to 0, but leaves rendered at 1.
  const Case cases[] = {
      {kNoTime, 100, 0}, {0, 100, 0},   {150, 200, 0}, {250, 300, 1}, {350, 400, 2},
      {450, 500, 0},     {550, 600, 1}, {650, 700, 0}, {750, 800, 1}, {800, kEndOfTime, 0},
  };
  for (const Case& c : cases) {
    const RealTimeStatus answer = realTimeStatus(list, c.time);
    EXPECT_EQ(answer.end, c.end) << c.time;
    EXPECT_EQ(answer.status, c.status) << c.time;
  }
}

}  // namespace
