/*
 * Reads a host timeline and fills a SegmentList, marking which stretches can play from their media
 * files and which must be rendered. walkTimeline fetches the top node of a segment; compositors go
 * through examineCompositor to their clips, previews go straight to examineMedia, and addSegment
 * turns the collected WalkRecord into a list item. For a nested sequence examineMedia calls
 * walkTimeline again, with the parent's start as offset and the same list as target. Acquired
 * nodes are released on the way back.
 */
#include "TimelineWalk.h"

#include <premiere/playmod.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

// Gives back the reference that addSegment took with addRef; items without an opened file have
// none.
MediaSegment::~MediaSegment() {
  if (file != nullptr && files != nullptr) files->release(file);
}

namespace {

// What the walk has learnt about the segment in hand.
struct WalkRecord {
  int64_t start = kNoTime;
  int64_t end = kEndOfTime;
  bool mustRender = false;
  std::string mediaPath;
  bool hasMediaPath = false;
  int64_t mediaOffset = 0;
  bool previewNode = false;
};

// A node property as text; false when the node has none.
bool property(const TimelineWalk& walk, PrNodeID node, const char* name, std::string* value) {
  char* text = nullptr;
  if (walk.segments->getNodeProperty == nullptr || walk.segments->getNodeProperty(node, name, &text) != 0 ||
      text == nullptr)
    return false;
  // Copied before the host's text is disposed of. A null value turns the call into a plain test
  // for the property.
  if (value != nullptr) *value = text;
  if (walk.memory != nullptr && walk.memory->disposePtr != nullptr) walk.memory->disposePtr(text);
  return true;
}

std::string nodeType(const TimelineWalk& walk, PrNodeID node) {
  char type[256] = {};
  PrNodeHash hash{};
  walk.segments->getNodeInfo(node, type, &hash);
  // Keeps the conversion to a string within the buffer even if the host fills all 256 bytes.
  type[255] = 0;
  return type;
}

// A record that must be rendered does not open its file. A file that cannot be opened still yields
// an item, classified by its path.
void addSegment(const TimelineWalk& walk, const WalkRecord& record) {
  auto item = std::make_unique<MediaSegment>();
  item->start = record.start;
  item->duration = record.end - record.start;
  item->kind = record.mustRender ? SEGMENT_RENDERED : SEGMENT_MEDIA;
  item->files = walk.files;
  if (!record.mustRender && record.hasMediaPath) {
    if (FileMap::FileInfo* file = walk.files->open(record.mediaPath)) {
      file->addRef(1);
      item->file = file;
      item->mediaOffset = record.mediaOffset;
      item->mediaStart = record.start;
      item->hostRenderedFile = record.previewNode ? 1 : 0;
    } else {
      classifyUnopenedMedia(record.mediaPath, *item);
    }
  }
  walk.list->insert(std::move(item));
}

bool nonZero(const std::string& text) { return strtod(text.c_str(), nullptr) != 0.0; }

void examineMedia(const TimelineWalk& walk, PrNodeID node, WalkRecord& record) {
  std::string text;
  if (property(walk, node, "MediaNode::NestedSequenceTimelineID", &text)) {
    // Passing true keeps walkTimeline from clearing the list, even when the parent starts at 0.
    walkTimeline(walk, int32_t(strtol(text.c_str(), nullptr, 10)), record.start, true);
    return;
  }
  if (!property(walk, node, "MediaNode::MediaInstanceString", &record.mediaPath)) return;
  record.hasMediaPath = true;
  // A property the node lacks changes nothing; one that is present and differs from the sequence
  // forces rendering. A stream width of 1440 in a 1920 sequence does so, as does a clip speed of
  // 0.5 further down.
  if (property(walk, node, "MediaNode::StreamFrameWidth", &text) &&
      strtol(text.c_str(), nullptr, 10) != walk.width)
    record.mustRender = true;
  if (property(walk, node, "MediaNode::StreamFrameHeight", &text) &&
      strtol(text.c_str(), nullptr, 10) != walk.height)
    record.mustRender = true;
  if (property(walk, node, "MediaNode::StreamFrameRate", &text) &&
      int64_t(strtod(text.c_str(), nullptr)) != walk.ticksPerFrame)
    record.mustRender = true;
  if (property(walk, node, "MediaNode::ClipSpeed", &text) && strtod(text.c_str(), nullptr) != 1.0)
    record.mustRender = true;
  for (const char* flag :
       {"MediaNode::MediaIsOffline", "MediaNode::ClipBackwards", "MediaNode::StreamIsRollCrawl",
        "MediaNode::ClipScaleToFrameSize", "MediaNode::StreamReverseFieldDominance",
        "MediaNode::DeinterlaceAlways", "MediaNode::RemoveFlicker", "MediaNode::InterlaceConsecutiveFrames"})
    if (property(walk, node, flag, &text) && nonZero(text)) record.mustRender = true;
  if (property(walk, node, "MediaNode::ContentStart", &text))
    record.start = int32_t(strtol(text.c_str(), nullptr, 10));
  if (property(walk, node, "MediaNode::ContentEnd", &text))
    record.end = int32_t(strtol(text.c_str(), nullptr, 10));
  addSegment(walk, record);
}

// The children share one record, so a mustRender set by one clip carries over to the later ones.
// Several children may add an item, and where their spans overlap insert keeps the last.
void examineCompositor(const TimelineWalk& walk, PrNodeID node, WalkRecord& record) {
  int32_t children = 0;
  walk.segments->getChildCount(node, &children);
  for (int32_t j = 0; j < children; ++j) {
    PrNodeID child = 0;
    if (walk.segments->acquireChild(node, j, &child) != 0) continue;
    const std::string type = nodeType(walk, child);
    if (type == kPrNodeClip) {
      int32_t operators = 0;
      walk.segments->getOperatorCount(child, &operators);
      // A clip with operators cannot play straight from its file, so its media is not examined and
      // the whole span is marked for rendering.
      if (operators == 0) {
        if (property(walk, child, "ClipNode::FrameHoldAtTime", nullptr)) record.mustRender = true;
        int32_t grandchildren = 0;
        walk.segments->getChildCount(child, &grandchildren);
        for (int32_t k = 0; k < grandchildren; ++k) {
          PrNodeID media = 0;
          if (walk.segments->acquireChild(child, k, &media) != 0) continue;
          if (nodeType(walk, media) == kPrNodeMedia) examineMedia(walk, media, record);
          walk.segments->releaseNode(media);
        }
      } else {
        record.mustRender = true;
        addSegment(walk, record);
      }
    } else if (type == kPrNodeTransition) {
      record.mustRender = true;
      addSegment(walk, record);
    }
    walk.segments->releaseNode(child);
  }
}

}  // namespace

// Returns 0 whatever happens. If the segments cannot be acquired the count stays 0, and an
// outermost walk leaves the list empty.
int walkTimeline(const TimelineWalk& walk, int32_t timelineId, int64_t timeOffset, bool nested) {
  if (walk.segments == nullptr || walk.list == nullptr || walk.files == nullptr) return 0;
  PrSegmentsID segments = 0;
  int32_t count = 0;
  const bool acquired = walk.segments->acquireSegments(timelineId, &segments) == 0;
  if (acquired) walk.segments->getSegmentCount(segments, &count);
  // Both tests are needed: a nested walk may also have offset 0, and clearing then would discard
  // what the outer walk has added.
  if (timeOffset == 0 && !nested) {
    walk.files->closeAll();
    walk.list->clear();
  }
  int64_t lastEnd = 0;
  for (int32_t i = 0; i < count; ++i) {
    WalkRecord record;
    PrTicks start = 0, end = 0, offset = 0;
    PrNodeHash hash{};
    if (walk.segments->getSegment(segments, i, &start, &end, &offset, &hash) != 0) continue;
    // Moves nested times onto the outer timeline: a segment from 100 to 200 in a sequence placed
    // at 1000 becomes 1100 to 1200.
    record.start = start + timeOffset;
    record.end = end + timeOffset;
    record.mediaOffset = offset;
    lastEnd = record.end;
    PrNodeID node = 0;
    if (walk.segments->acquireNode(&hash, &node) != 0) continue;
    const std::string type = nodeType(walk, node);
    if (type == kPrNodeCompositor) {
      examineCompositor(walk, node, record);
    } else if (type == kPrNodePreview) {
      record.mustRender = false;
      if (timeOffset == 0) record.previewNode = true;
      examineMedia(walk, node, record);
    }
    walk.segments->releaseNode(node);
  }
  // Covers the time after the last segment with an item that has no media, so a lookup past the
  // end finds a segment there.
  if (count > 0) {
    WalkRecord closing;
    closing.start = lastEnd;
    closing.end = kEndOfTime;
    addSegment(walk, closing);
  }
  if (acquired) walk.segments->releaseSegments(segments);
  return 0;
}
