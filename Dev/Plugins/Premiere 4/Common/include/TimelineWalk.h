// Reading the host's timeline into the segment list: which spans play from
// their media files and which the host renders.
#pragma once

#include <premiere/suites.h>

#include "MediaFileMap.h"
#include "SegmentList.h"

// A segment of the timeline; a media segment holds one reference to its file.
class MediaSegment : public SegmentList::SegmentItem {
 public:
  ~MediaSegment() override;
  int64_t mediaOffset = 0;  // ticks into the media
  int64_t mediaStart = 0;   // timeline start of the media segment
  FileMap::FileInfo* file = nullptr;
  FileMap* files = nullptr;  // the map that owns the file
};

struct TimelineWalk {
  const PrVideoSegmentSuite* segments;
  const PrMemoryFunctions* memory;  // frees the host's property texts
  int32_t width;
  int32_t height;
  int64_t ticksPerFrame;
  SegmentList* list;
  FileMap* files;
};

// Walks a timeline (its nested timelines included, offset by their start).
// At the top level (offset 0, not nested) the files are closed and the list
// cleared first. Answers 0.
int walkTimeline(const TimelineWalk& walk, int32_t timelineId, int64_t timeOffset = 0, bool nested = false);
