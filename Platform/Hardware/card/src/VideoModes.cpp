/*
 * Looks up a video raster by number or name and works out when its field events fall due. Both
 * lookups return a pointer into one constant table, valid for the whole program, or null when
 * nothing matches. A caller passes that row on to get event times in nanoseconds from the start of
 * the clock.
 */
#include "card/VideoModes.h"

#include <charconv>

namespace tarnhw {
namespace {

// Each row's first value must equal its position, because the lookup by number indexes the table
// directly. The rate is a fraction in whole frames, not fields: 576i50 has 25/1.
constexpr VideoTiming kModes[] = {
    {0, "576i50", 720, 576, 25, 1, Scan::Interlaced},
    {1, "486i59.94", 720, 486, 30000, 1001, Scan::Interlaced},
    {2, "720p59.94", 1280, 720, 60000, 1001, Scan::Progressive},
    {3, "720p60", 1280, 720, 60, 1, Scan::Progressive},
    {4, "1080psf23.98", 1920, 1080, 24000, 1001, Scan::SegmentedFrame},
    {5, "1080psf24", 1920, 1080, 24, 1, Scan::SegmentedFrame},
    {6, "1080p23.98", 1920, 1080, 24000, 1001, Scan::Progressive},
    {7, "1080p24", 1920, 1080, 24, 1, Scan::Progressive},
    {8, "1080i50", 1920, 1080, 25, 1, Scan::Interlaced},
    {9, "1080i59.94", 1920, 1080, 30000, 1001, Scan::Interlaced},
    {10, "1080i60", 1920, 1080, 30, 1, Scan::Interlaced},
    {11, "1080p25", 1920, 1080, 25, 1, Scan::Progressive},
    {12, "1080p29.97", 1920, 1080, 30000, 1001, Scan::Progressive},
    {13, "1080p30", 1920, 1080, 30, 1, Scan::Progressive},
    {14, "2kpsf14.98", 2048, 1556, 15000, 1001, Scan::SegmentedFrame},
    {15, "2kpsf15", 2048, 1556, 15, 1, Scan::SegmentedFrame},
    {16, "720p50", 1280, 720, 50, 1, Scan::Progressive},
    {17, "720p23.98", 1280, 720, 24000, 1001, Scan::Progressive},
    {18, "720p24", 1280, 720, 24, 1, Scan::Progressive},
    {19, "2k1080psf23.98", 2048, 1080, 24000, 1001, Scan::SegmentedFrame},
    {20, "2k1080psf24", 2048, 1080, 24, 1, Scan::SegmentedFrame},
    {21, "2k1080p23.98", 2048, 1080, 24000, 1001, Scan::Progressive},
    {22, "2k1080p24", 2048, 1080, 24, 1, Scan::Progressive},
    {23, "1080psf25", 1920, 1080, 25, 1, Scan::SegmentedFrame},
    {24, "1080psf29.97", 1920, 1080, 30000, 1001, Scan::SegmentedFrame},
    {25, "1080psf30", 1920, 1080, 30, 1, Scan::SegmentedFrame},
    {26, "1080p50", 1920, 1080, 50, 1, Scan::Progressive},
    {27, "1080p59.94", 1920, 1080, 60000, 1001, Scan::Progressive},
    {28, "1080p60", 1920, 1080, 60, 1, Scan::Progressive},
    {29, "720p25", 1280, 720, 25, 1, Scan::Progressive},
    {30, "720p29.97", 1280, 720, 30000, 1001, Scan::Progressive},
    {31, "720p30", 1280, 720, 30, 1, Scan::Progressive},
};

}  // namespace

const VideoTiming* FindVideoTiming(int mode) {
  if (mode < 0 || mode >= int(std::size(kModes))) return nullptr;
  return &kModes[mode];
}

const VideoTiming* FindVideoTiming(std::string_view name) {
  for (const auto& m : kModes)
    if (name == m.name) return &m;
  // Otherwise the whole text must be a decimal number: "9" finds 1080i59.94, while "9x" and empty
  // text give null.
  int number = -1;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec == std::errc() && end == name.data() + name.size()) return FindVideoTiming(number);
  return nullptr;
}

// Segmented frames count two events like interlaced ones, so mode 4 ticks twice as often as mode
// 6.
int EventsPerFrame(const VideoTiming& timing) { return timing.scan == Scan::Progressive ? 1 : 2; }

// Computed from n rather than by adding periods, so rounding down never accumulates: mode 1 gives
// 1001 * 10^9 / 60000 = 16,683,333 ns for n = 1.
int64_t FieldEventTime(const VideoTiming& timing, uint64_t n) {
  // In 64 bits this product would overflow after about 18 million events at a 1001 denominator.
  const unsigned __int128 num = (unsigned __int128)n * timing.rateDen * 1'000'000'000u;
  const unsigned __int128 den = (unsigned __int128)timing.rateNum * unsigned(EventsPerFrame(timing));
  return int64_t(num / den);
}

}  // namespace tarnhw
