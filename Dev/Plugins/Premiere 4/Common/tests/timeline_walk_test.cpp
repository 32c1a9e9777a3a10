// Reading the host's timeline: each node shape's segment and real-time
// status, nested sequences at their offset, and every node, segment list and
// property text given back to the host.
#include <gtest/gtest.h>
#include <prhost/host.h>

#include <cstdlib>
#include <filesystem>

#include "TimelineWalk.h"
#include "testing/scratch.h"

namespace {

TEST(PremiereTimelineWalk, NodeShapesAndTheirRealTimeStatus) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/walk";
  std::filesystem::create_directories(folder);
  const std::string hd = folder + "/hd.0000000.dpx", uhd = folder + "/uhd.0000000.dpx";
  for (const auto& [path, size] : {std::pair{hd, "1920x1080"}, std::pair{uhd, "4096x2160"}})
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::string(size) +
                           " -frames:v 1 -pix_fmt gbrp10le '" + path + "' 2>/dev/null")
                              .c_str()),
              0);

  prhost::Host host;
  const std::string description =
      "timeline 1 width=1920 height=1080 rate=25/1\n"
      "clip 0 10 media=\"" +
      hd +
      "\"\n"
      "transition 10 12\n"
      "hold 12 14 media=\"" +
      hd +
      "\"\n"
      "render 14 16 media=\"" +
      hd +
      "\"\n"
      "preview 16 18 media=\"C:\\proj\\Rendered - 0001.avi\"\n"
      "preview 18 20 media=\"" +
      hd +
      "\"\n"
      "multicam 20 22\n"
      "nested 22 30 timeline=2\n"
      "clip 30 32 media=\"1414091852\"\n"
      "clip 32 34 media=\"" +
      uhd +
      "\"\n"
      "clip 34 36 media=\"" +
      hd +
      "\" MediaNode::ClipSpeed=2\n"
      "timeline 2 width=1920 height=1080 rate=25/1\n"
      "clip 0 8 media=\"" +
      hd + "\"\n";
  std::string error;
  ASSERT_TRUE(host.SetTimelines(description, &error)) << error;
  const void* suite = nullptr;
  ASSERT_EQ(host.AcquireSuite(kPrVideoSegmentSuite, kPrVideoSegmentSuiteVersion, &suite), 0);
  const int64_t f = prhost::kTicksPerSecond / 25;
  {
    SegmentList list;
    FileMap files;
    const TimelineWalk walk{static_cast<const PrVideoSegmentSuite*>(suite),
                            host.Functions()->memory,
                            1920,
                            1080,
                            f,
                            &list,
                            &files};
    EXPECT_EQ(walkTimeline(walk, 1), 0);

    struct Case {
      int64_t frame;
      int32_t kind;
      bool file;
      int64_t endFrame;
      int32_t status;
    };
    const Case cases[] = {
        {0, SEGMENT_MEDIA, true, 10, 0},         // a plain clip plays from its file
        {10, SEGMENT_RENDERED, false, 12, 1},    // transition
        {12, SEGMENT_RENDERED, false, 14, 1},    // frame hold
        {14, SEGMENT_RENDERED, false, 16, 1},    // a clip with an effect
        {16, SEGMENT_UNREADABLE, false, 18, 0},  // "Rendered - " file that did not open
        {18, SEGMENT_MEDIA, true, 20, 1},        // a preview file the host rendered
        {20, -1, false, 22, 0},                  // multicam: no segment
        {22, SEGMENT_MEDIA, true, 30, 0},        // nested sequence at its offset
        {30, SEGMENT_RENDERED, false, 32, 1},    // the host's marker path
        {32, SEGMENT_UNREADABLE, false, 34, 2},  // frames larger than a frame buffer
        {34, SEGMENT_RENDERED, false, 36, 1},    // another speed
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.frame);
      const auto* item = static_cast<const MediaSegment*>(list.findAt(c.frame * f));
      if (c.kind < 0) {
        EXPECT_EQ(item, nullptr);
      } else {
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->kind, c.kind);
        EXPECT_EQ(item->file != nullptr, c.file);
      }
      const RealTimeStatus status = realTimeStatus(list, c.frame * f);
      EXPECT_EQ(status.end, c.endFrame * f);
      EXPECT_EQ(status.status, c.status);
    }
    const auto* nestedClip = static_cast<const MediaSegment*>(list.findAt(25 * f));
    ASSERT_NE(nestedClip, nullptr);
    EXPECT_EQ(nestedClip->start, 22 * f);
    EXPECT_EQ(nestedClip->mediaStart, 22 * f);
    // The closing segment runs from the last end to the end of time.
    const SegmentList::SegmentItem* closing = list.findAt(36 * f);
    ASSERT_NE(closing, nullptr);
    EXPECT_EQ(closing->start + closing->duration, kEndOfTime);
    EXPECT_EQ(files.size(), 1u);  // the one readable file, opened once

    // A second walk rebuilds the list from scratch.
    EXPECT_EQ(walkTimeline(walk, 1), 0);
    EXPECT_EQ(files.size(), 1u);
    // A timeline whose only segment is a multicam node: just the closing segment.
    ASSERT_TRUE(host.SetTimelines("timeline 3\nmulticam 0 5\n", &error)) << error;
    EXPECT_EQ(walkTimeline(walk, 3), 0);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.firstStart(), 5 * f);
  }
  EXPECT_EQ(host.ReleaseSuite(kPrVideoSegmentSuite, kPrVideoSegmentSuiteVersion), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

}  // namespace
