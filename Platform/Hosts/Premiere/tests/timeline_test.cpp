// Timeline descriptions become node trees, and the video segment suite walks
// them as a playback module does: type names, hashes, children, operators and
// property texts (freed through the host) match the description.
#include "prhost/timeline.h"

#include "test_util.h"

namespace {

using prhost::Host;

// Drives the host's timeline parser and its video segment suite with one description and compares
// what each shows. Timeline 1 has one item of every kind used here, and its nested item refers
// forward to timeline 7, so the parser must accept a reference before the timeline it names.
// WalkThroughSuite turns a tree into text through suite calls alone, and the first test matches
// that text with DescribeTree. The other tests cover handles left unreleased and descriptions that
// must be refused.
const char* kTimelines = R"(
timeline 1 width=1280 height=720 rate=50/1
clip 0 10 media="C:\m\a.mov" offset=5 MediaNode::ClipSpeed=2.0
render 10 20 media="C:\m\b.mov"
transition 20 30
hold 30 40 media="C:\m\c.mov"
nested 40 60 timeline=7
multicam 60 70
preview 70 80 media="C:\r\Rendered - x.mov"
timeline 7
clip 0 20 media="C:\m\n.mov"
)";

// The tree as the suite shows it, walked the way a module walks it.
std::string WalkThroughSuite(const PrVideoSegmentSuite* s, PrMemoryFunctions* memory, PrNodeID node,
                             int depth) {
  char type[256] = {};
  PrNodeHash hash{};
  EXPECT_EQ(s->getNodeInfo(node, type, &hash), 0);
  // Starting at -1 shows up a call that succeeds without writing: operators=-1 would then appear
  // in the text and spoil the comparison.
  int32_t ops = -1, children = -1;
  EXPECT_EQ(s->getOperatorCount(node, &ops), 0);
  EXPECT_EQ(s->getChildCount(node, &children), 0);
  // The result is compared with DescribeTree character by character, so the two-space indent, the
  // omitted zero operator count and the line ends all have to match it.
  std::string out(size_t(depth) * 2, ' ');
  out += std::string(type) + " " + prhost::HashText(hash);
  if (ops) out += " operators=" + std::to_string(ops);
  // The order matters for the same comparison: properties must be asked for in the order in which
  // DescribeTree prints them.
  static const char* kProps[] = {"ClipNode::FrameHoldAtTime",      "MediaNode::ClipSpeed",
                                 "MediaNode::MediaInstanceString", "MediaNode::NestedSequenceTimelineID",
                                 "MediaNode::StreamFrameHeight",   "MediaNode::StreamFrameRate",
                                 "MediaNode::StreamFrameWidth"};
  for (const char* p : kProps) {
    char* text = nullptr;
    PrResult r = s->getNodeProperty(node, p, &text);
    if (r == PrPropertyNotFound) {
      // A property that is not found must leave the pointer null, so there is nothing to free on
      // this path.
      EXPECT_EQ(text, nullptr);
      continue;
    }
    EXPECT_EQ(r, 0);
    out += std::string(" ") + p + "=" + text;
    memory->disposePtr(text);
  }
  out += "\n";
  for (int32_t j = 0; j < children; ++j) {
    PrNodeID child = 0;
    EXPECT_EQ(s->acquireChild(node, j, &child), 0);
    // Each child is held until its whole subtree has been written, then released, which keeps the
    // host's books balanced.
    out += WalkThroughSuite(s, memory, child, depth + 1);
    EXPECT_EQ(s->releaseNode(child), 0);
  }
  return out;
}

// Checks every segment twice, against the table of expected spans and types and against the host's
// own description, then looks for properties particular to single items.
TEST(Timelines, TheSuiteWalksTheTreesOfTheDescription) {
  Host host;
  std::string error;
  ASSERT_TRUE(host.SetTimelines(kTimelines, &error)) << error;
  const prhost::Timeline& t = host.Timelines()->timelines.at(1);
  // At 50 frames a second a frame is one fiftieth of kTicksPerSecond, so the clip from 0 to 10
  // must end at ten times this value.
  const PrTicks tpf = prhost::kTicksPerSecond / 50;
  ASSERT_EQ(t.segments.size(), 7u);

  const PrVideoSegmentSuite* s = nullptr;
  ASSERT_EQ(host.AcquireSuite(kPrVideoSegmentSuite, 2, reinterpret_cast<const void**>(&s)), 0);
  PrSegmentsID segs = 0;
  ASSERT_EQ(s->acquireSegments(1, &segs), 0);
  int32_t count = 0;
  ASSERT_EQ(s->getSegmentCount(segs, &count), 0);
  ASSERT_EQ(count, 7);
  // Per segment: its span and offset, and the tree's types from the root down.
  struct Expect {
    int64_t start, end, offset;
    std::vector<std::string> types;
  };
  // In frames, in the order of the description. A nested timeline appears as an ordinary clip with
  // a media node, while multicam and preview items have a root of their own without a compositor.
  const Expect expect[] = {
      {0, 10, 5, {kPrNodeCompositor, kPrNodeClip, kPrNodeMedia}},
      {10, 20, 0, {kPrNodeCompositor, kPrNodeClip, kPrNodeMedia}},
      {20, 30, 0, {kPrNodeCompositor, kPrNodeTransition}},
      {30, 40, 0, {kPrNodeCompositor, kPrNodeClip, kPrNodeMedia}},
      {40, 60, 0, {kPrNodeCompositor, kPrNodeClip, kPrNodeMedia}},
      {60, 70, 0, {kPrNodeMulticam}},
      {70, 80, 0, {kPrNodePreview}},
  };
  for (int32_t i = 0; i < count; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    PrTicks start, end, offset;
    PrNodeHash hash;
    ASSERT_EQ(s->getSegment(segs, i, &start, &end, &offset, &hash), 0);
    EXPECT_EQ(start, expect[i].start * tpf);
    EXPECT_EQ(end, expect[i].end * tpf);
    EXPECT_EQ(offset, expect[i].offset * tpf);
    PrNodeID node = 0;
    // The segment gives only a hash; the node handle is obtained from it and has to be released at
    // the end of the loop.
    ASSERT_EQ(s->acquireNode(&hash, &node), 0);
    std::string walked = WalkThroughSuite(s, host.Functions()->memory, node, 0);
    EXPECT_EQ(walked, prhost::DescribeTree(t.segments[size_t(i)].node))
        << "the suite shows the described tree";
    // Index d is also the depth, so the type is looked for behind two spaces per level. The
    // trailing space keeps it from matching the start of a longer type name.
    for (size_t d = 0; d < expect[i].types.size(); ++d)
      EXPECT_NE(walked.find(std::string(d * 2, ' ') + expect[i].types[d] + " "), std::string::npos) << walked;
    EXPECT_EQ(s->releaseNode(node), 0);
  }
  // Agreement between suite and description would not reveal a value missing from both, so these
  // lines look for the values themselves.
  const std::string clip = prhost::DescribeTree(t.segments[0].node);
  EXPECT_NE(clip.find("MediaNode::MediaInstanceString=C:\\m\\a.mov"), std::string::npos);
  EXPECT_NE(clip.find("MediaNode::ClipSpeed=2.0"), std::string::npos);
  // The frame rate property is given in ticks per frame, not in frames per second.
  EXPECT_NE(clip.find("MediaNode::StreamFrameRate=" + std::to_string(tpf)), std::string::npos);
  EXPECT_NE(prhost::DescribeTree(t.segments[1].node).find("operators=1"), std::string::npos);
  EXPECT_NE(prhost::DescribeTree(t.segments[3].node).find("ClipNode::FrameHoldAtTime="), std::string::npos);
  EXPECT_NE(prhost::DescribeTree(t.segments[4].node).find("MediaNode::NestedSequenceTimelineID=7"),
            std::string::npos);
  EXPECT_NE(prhost::DescribeTree(t.segments[6].node).find("Rendered - x.mov"), std::string::npos);
  ASSERT_EQ(s->releaseSegments(segs), 0);
  host.ReleaseSuite(kPrVideoSegmentSuite, 2);
  // Empty only because the nodes, the segment list and the suite have all been given back by now.
  // The macro evaluates front() only on failure, when there is a first problem to show.
  EXPECT_TRUE(host.Problems().empty()) << host.Problems().front();
}

// Takes one suite, one segment list and one node, and reads the host's problems while all three
// are still held.
TEST(Timelines, NodesAndSegmentsLeftUnreleasedFailTheBooks) {
  Host host;
  std::string error;
  ASSERT_TRUE(host.SetTimelines(kTimelines, &error)) << error;
  const PrVideoSegmentSuite* s = nullptr;
  ASSERT_EQ(host.AcquireSuite(kPrVideoSegmentSuite, 2, reinterpret_cast<const void**>(&s)), 0);
  PrSegmentsID segs = 0;
  ASSERT_EQ(s->acquireSegments(1, &segs), 0);
  PrTicks a, b, c;
  PrNodeHash hash;
  ASSERT_EQ(s->getSegment(segs, 0, &a, &b, &c, &hash), 0);
  PrNodeID node = 0;
  ASSERT_EQ(s->acquireNode(&hash, &node), 0);
  char* text = nullptr;
  // The node is the compositor at the root; the media text belongs to the media node two levels
  // below it, so it is not found here.
  ASSERT_EQ(s->getNodeProperty(node, "MediaNode::MediaInstanceString", &text), PrPropertyNotFound);
  std::string all;
  // Joined into one text, so the checks below do not depend on the order of the problems.
  for (const auto& p : host.Problems()) all += p + "\n";
  EXPECT_NE(all.find("1 segment list(s) not released"), std::string::npos) << all;
  EXPECT_NE(all.find("1 timeline node(s) not released"), std::string::npos) << all;
  EXPECT_NE(all.find("suite MediaCore Video Segment Suite@2 acquired 1 more"), std::string::npos) << all;
  // Unknown handles are refused, not followed.
  EXPECT_NE(s->releaseNode(9999), 0);
  // The handle has to be refused before the null count pointer is written through.
  EXPECT_NE(s->getSegmentCount(9999, nullptr), 0);
  EXPECT_NE(s->acquireSegments(42, &segs), 0) << "an undescribed timeline";
  // The problems are already collected, so this only tidies up and its results are not checked.
  s->releaseNode(node);
  s->releaseSegments(1);
  host.ReleaseSuite(kPrVideoSegmentSuite, 2);
}

// Each text must give a null result and an error containing the expected words. Only part of the
// message is compared, which lets the two nesting cases leave out where the error was found.
TEST(Timelines, MalformedDescriptionsAreNamedByLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"clip 0 10 media=a", "line 1: an item before any timeline"},
      {"timeline 1\nclip 10 5 media=a", "line 2: clip <start> <end> expected"},
      {"timeline 1\nclip 0 5", "line 2: clip needs media="},
      {"timeline 1\nsplice 0 5", "line 2: unknown item 'splice'"},
      {"timeline 1 rate=0/1", "line 1: rate must be"},
      {"timeline 1\ntimeline 1", "line 2: timeline 1 described twice"},
      {"timeline 1\nnested 0 5 timeline=2", "nests timeline 2, which is not described"},
      {"timeline 1\nnested 0 5 timeline=1", "timeline 1 contains itself"},
      {"timeline 1\nclip 0 5 media=\"a", "line 2: unterminated quoted text"},
      {"timeline 1 width=99999", "line 1: width must be 1 to 16384"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(prhost::ParseTimelines(c.text, &error), nullptr) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
}

}  // namespace
