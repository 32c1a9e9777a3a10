// Timelines as the test host describes them to playback modules, and the
// node trees its video segment suite walks.
//
// A description is text, one item a line ('#' starts a comment):
//
//   timeline <id> [width=1920] [height=1080] [rate=25/1]
//   clip <start> <end> media="<path>" [offset=<frames>] [<Property>=<value>...]
//   render <start> <end> [media="<path>"]     a clip with an operator (effect)
//   transition <start> <end>
//   hold <start> <end> media="<path>"         a clip holding one frame
//   nested <start> <end> timeline=<id>
//   multicam <start> <end>
//   preview <start> <end> media="<path>"     a host-rendered preview file
//
// Times are frames of the timeline's rate (the host turns them into ticks).
// Items follow the timeline line they belong to. A clip's media node carries
// MediaNode::MediaInstanceString (the path), StreamFrameWidth, StreamFrameHeight
// and StreamFrameRate (ticks per frame) of its timeline, and any further
// "Name::Property=value" given on its line.
//
// The trees: clip, render, hold and nested are a compositor node with one clip
// child (render: one operator; hold: ClipNode::FrameHoldAtTime) over one media
// node (nested: MediaNode::NestedSequenceTimelineID); transition is a
// compositor over a transition node; preview is a preview node with the media
// properties; multicam is a multicam node.
#pragma once

#include <premiere/playmod.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace prhost {

struct TimelineNode {
  std::string type;
  PrNodeHash hash{};
  int32_t operators = 0;
  std::vector<TimelineNode*> children;
  std::map<std::string, std::string> properties;
};

struct TimelineSegment {
  std::string kind;  // clip, render, ...
  PrTicks start = 0;
  PrTicks end = 0;
  PrTicks mediaOffset = 0;
  TimelineNode* node = nullptr;
};

struct Timeline {
  int32_t id = 0;
  int32_t width = 1920;
  int32_t height = 1080;
  PrFrameRate rate{25, 1};
  PrTicks ticksPerFrame = 0;
  std::vector<TimelineSegment> segments;
};

struct TimelineDescription {
  std::map<int32_t, Timeline> timelines;
  std::vector<std::unique_ptr<TimelineNode>> nodes;
  const TimelineNode* FindNode(const PrNodeHash& hash) const;
};

// Parses a description; on error names the line and says what is wrong.
std::unique_ptr<TimelineDescription> ParseTimelines(const std::string& text, std::string* error);

// The tree under a node as text: one line per node, indented by depth, with
// its type, hash, operators and properties (for tests and transcripts).
std::string DescribeTree(const TimelineNode* node, int depth = 0);
std::string HashText(const PrNodeHash& hash);

}  // namespace prhost
