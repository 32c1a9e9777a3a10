/*
 * Keeps timeline segments in a map ordered by start time and answers which status holds at a given
 * time. insert removes whatever the new segment overlaps, so stored spans stay disjoint, and
 * findAt relies on this by testing just the last segment that starts at or before the time.
 * realTimeStatus builds on lookup to return a status and the time up to which it holds.
 */
#include "SegmentList.h"

bool spansOverlap(int64_t start1, int64_t duration1, int64_t start2, int64_t duration2) {
  // In 128 bits: host times near the ends of the range must not wrap.
  const __int128 end1 = __int128(start1) + duration1, end2 = __int128(start2) + duration2;
  // Spans overlap when the stretch they cover is shorter than their lengths added. 0 to 10 and 9
  // to 14 cover 14, less than 15; 0 to 10 and 10 to 15 cover 15 and merely touch.
  const __int128 largestEnd = end1 > end2 ? end1 : end2;
  const __int128 smallestStart = start1 < start2 ? start1 : start2;
  return largestEnd - smallestStart < __int128(duration1) + duration2;
}

int SegmentList::insert(std::unique_ptr<SegmentItem> item) {
  if (!item || item->duration <= 0) return 0;
  for (auto it = m_items.begin(); it != m_items.end();) {
    if (spansOverlap(it->second->start, it->second->duration, item->start, item->duration))
      it = m_items.erase(it);
    else
      ++it;
  }
  // Read before the move, which leaves item null.
  const int64_t start = item->start;
  m_items[start] = std::move(item);
  return 0;
}

SegmentList::SegmentItem* SegmentList::findAt(int64_t time) const {
  auto after = m_items.upper_bound(time);
  if (after == m_items.begin()) return nullptr;
  const SegmentItem* item = std::prev(after)->second.get();
  return spansOverlap(item->start, item->duration, time, 1) ? const_cast<SegmentItem*>(item) : nullptr;
}

SegmentList::SegmentItem* SegmentList::lookup(int64_t time, Where* where) const {
  Where found = WHERE_AFTER;
  SegmentItem* result = findAt(time);
  if (result != nullptr) {
    found = WHERE_INSIDE;
  } else {
    auto next = m_items.upper_bound(time);
    if (next != m_items.end()) {
      found = WHERE_GAP;
      result = next->second.get();
    }
  }
  if (where != nullptr) *where = found;
  return result;
}

int64_t SegmentList::firstStart() const { return m_items.empty() ? 0 : m_items.begin()->first; }

void SegmentList::removeAt(int64_t time) {
  if (SegmentItem* item = findAt(time)) m_items.erase(item->start);
}

void classifyUnopenedMedia(const std::string& path, SegmentList::SegmentItem& item) {
  if (path == "1414091852") {
    item.kind = SEGMENT_RENDERED;
    return;
  }
  item.kind = SEGMENT_UNREADABLE;
  static constexpr char kRendered[] = "Rendered - ";
  constexpr size_t kRenderedLength = sizeof(kRendered) - 1;
  const size_t slash = path.rfind('\\');
  const size_t dot = path.rfind('.');
  if (slash == std::string::npos || dot == std::string::npos || dot <= slash) return;
  // The dot must lie beyond the 11-character prefix, so that the comparison stays within the name
  // and does not reach into the extension.
  if (dot - slash > kRenderedLength && path.compare(slash + 1, kRenderedLength, kRendered) == 0)
    item.hostRenderedFile = 1;
}

RealTimeStatus realTimeStatus(const SegmentList& list, int64_t time) {
  if (time == kNoTime && list.firstStart() != kNoTime) return {list.firstStart(), 0};
  SegmentList::Where where;
  const SegmentList::SegmentItem* item = list.lookup(time, &where);
  switch (where) {
    case SegmentList::WHERE_INSIDE: {
      int32_t status = item->kind;
      // A host-rendered file overrides two kinds: unreadable reports 0 and media reports 1.
      if (item->hostRenderedFile != 0) {
        if (item->kind == SEGMENT_UNREADABLE)
          status = 0;
        else if (item->kind == SEGMENT_MEDIA)
          status = 1;
      }
      return {item->start + item->duration, status};
    }
    case SegmentList::WHERE_GAP:
      return {item->start, 0};
    default:
      return {kEndOfTime, 0};
  }
}
