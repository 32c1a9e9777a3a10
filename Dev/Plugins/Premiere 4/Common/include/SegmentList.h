// The timeline's segments: for each span of host time, whether its frames are
// read from a media file or rendered by the host. An interval map keyed by
// start time; the list owns its items.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Host times are signed 64-bit ticks.
constexpr int64_t kEndOfTime = 0x0144E16F29040000LL;
constexpr int64_t kNoTime = -kEndOfTime;

enum SegmentKind : int32_t {
  SEGMENT_MEDIA = 0,       // read from its file
  SEGMENT_RENDERED = 1,    // rendered by the host
  SEGMENT_UNREADABLE = 2,  // media the module cannot open: the host renders it
};

class SegmentList {
 public:
  class SegmentItem {
   public:
    virtual ~SegmentItem() = default;
    int64_t start = 0;
    int64_t duration = 0;
    int32_t kind = SEGMENT_MEDIA;
    int32_t hostRenderedFile = 0;
  };

  // Where lookup found a time.
  enum Where { WHERE_GAP = 0, WHERE_INSIDE = 1, WHERE_AFTER = 2 };

  SegmentList() = default;
  SegmentList(const SegmentList&) = delete;
  SegmentList& operator=(const SegmentList&) = delete;

  // Removes every item overlapping the new one's span, then inserts it. An
  // item of no duration covers no time and is dropped. Answers 0.
  int insert(std::unique_ptr<SegmentItem> item);
  // The item covering `time`, or null.
  SegmentItem* findAt(int64_t time) const;
  // Inside an item: WHERE_INSIDE and the item; in a gap: WHERE_GAP and the
  // next item; empty or after every item: WHERE_AFTER and null.
  SegmentItem* lookup(int64_t time, Where* where) const;
  // Start of the first item, 0 when empty.
  int64_t firstStart() const;
  void removeAt(int64_t time);
  void clear() { m_items.clear(); }
  size_t size() const { return m_items.size(); }

 private:
  std::map<int64_t, std::unique_ptr<SegmentItem>> m_items;
};

// Two spans [s1, s1 + d1) and [s2, s2 + d2) overlap; spans that only touch do not.
bool spansOverlap(int64_t start1, int64_t duration1, int64_t start2, int64_t duration2);

// The kind and host-rendered flag of a segment whose media file did not
// open: the host's own marker path is rendered; any other path is media the
// host renders, flagged when its file name starts "Rendered - " and has an
// extension.
void classifyUnopenedMedia(const std::string& path, SegmentList::SegmentItem& item);

// The host's real-time question for a time: the end of the run the time lies
// in and its status (0 real time; otherwise the segment's kind, a media file
// the host rendered counting as rendered and a host-rendered file that did
// not open as real time).
struct RealTimeStatus {
  int64_t end;
  int32_t status;
};
RealTimeStatus realTimeStatus(const SegmentList& list, int64_t time);
