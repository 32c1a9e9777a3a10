// Frame geometry: pixels, lines and bytes of a video mode in a memory format,
// and the golden (page-rounded) size of a frame buffer.
#include <climits>
#include <cstdio>

#include "loomset_defs.h"
#include "loomset_trace.h"

namespace loomset {
namespace {

// Frame buffers are page-aligned allocations of whole memory pages.
uint64_t PageSize() {
  // Queried once, on first use; later calls reuse the stored value.
  static const uint64_t page = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // Golden divides by this value, so a reported size of zero must not get through.
    return info.dwPageSize ? static_cast<uint64_t>(info.dwPageSize) : uint64_t{4096};
  }();
  return page;
}

// Gives null for a mode outside the caller's bound, which the functions below turn into a result
// of 0.
const VideoModeInfo* Row(uint32_t mode, uint32_t bound) {
  // Caps the bound at the core table's row count, so a too generous caller cannot index past it.
  if (bound > LOOMSET_CORE_MODE_COUNT) bound = LOOMSET_CORE_MODE_COUNT;
  return mode < bound ? VideoModeRow(mode) : nullptr;
}

// A value too large for int becomes 0, not INT_MAX, so overflow looks the same to callers as an
// invalid mode or format.
int ClampToInt(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? 0 : static_cast<int>(v); }

}  // namespace

int LinePixels(uint32_t mode, uint32_t bound) {
  const VideoModeInfo* row = Row(mode, bound);
  return row ? static_cast<int>(row->pixels) : 0;
}

// Every valid update format other than the full frame gets half the lines, rounded down: 1080
// becomes 540.
int FrameLines(uint32_t mode, uint32_t update_format, uint32_t bound) {
  const VideoModeInfo* row = Row(mode, bound);
  if (!row || update_format >= UPD_FMT_NONE) return 0;
  return static_cast<int>(update_format == UPD_FMT_FRAME ? row->lines : row->lines / 2);
}

// Rounds the pixel count up to whole groups, then converts at 120 / divisor bytes per pixel. A
// single V210 pixel therefore costs a full 48-pixel group, 128 bytes, while 0 pixels give 0.
int BytesForGroupPixels(uint32_t memory_format, uint32_t pixels) {
  const MemoryFormatInfo* fmt = MemoryFormatRow(memory_format);
  if (!fmt) return 0;
  uint64_t group = fmt->pixel_group;
  // Widening to 64 bits first keeps the addition from wrapping for pixel counts near the 32-bit
  // limit.
  uint64_t rounded = (static_cast<uint64_t>(pixels) + group - 1) / group * group;
  // Multiplies before dividing; 120 / divisor on its own would lose the fraction of formats such
  // as V210, at 16 / 6 bytes per pixel.
  return ClampToInt(rounded * 120 / fmt->divisor);
}

int LineBytes(uint32_t mode, uint32_t memory_format, uint32_t bound) {
  const VideoModeInfo* row = Row(mode, bound);
  const MemoryFormatInfo* fmt = MemoryFormatRow(memory_format);
  if (!row || !fmt) return 0;
  // V210 packs six pixels in 16 bytes and lines are whole 48-pixel groups:
  // 1280 pixels give 3456 bytes and 2048 pixels 5504 bytes.
  if (memory_format == MEM_FMT_V210) return BytesForGroupPixels(memory_format, row->pixels);
  // Other formats are not padded to their pixel group here, so this can be smaller than
  // BytesForGroupPixels for the same width.
  return static_cast<int>(static_cast<uint64_t>(row->pixels) * 120 / fmt->divisor);
}

int FrameBytes(uint32_t mode, uint32_t memory_format, uint32_t update_format, uint32_t bound) {
  const VideoModeInfo* row = Row(mode, bound);
  if (!row || !MemoryFormatRow(memory_format) || update_format >= UPD_FMT_NONE) return 0;
  uint64_t bytes = static_cast<uint64_t>(LineBytes(mode, memory_format, bound)) * row->lines;
  // Only a field buffer holds half the frame; update formats 2 and 3 size the
  // whole frame here although their line count is halved.
  if (update_format == UPD_FMT_FIELD) bytes >>= 1;
  return ClampToInt(bytes);
}

// Rounds the frame up to whole pages. With 4096-byte pages, 720 lines of 3456 bytes are 2488320
// bytes, or 607.5 pages, and become 608 pages, 2490368 bytes.
int Golden(uint32_t mode, uint32_t memory_format, uint32_t update_format, uint32_t bound) {
  int frame = FrameBytes(mode, memory_format, update_format, bound);
  if (frame == 0) return 0;
  const uint64_t page = PageSize();
  uint64_t bytes = (static_cast<uint64_t>(frame) + page - 1) / page * page;
  // These two modes in LS10 get extra room after rounding: one page for a field buffer, two for
  // every other update format.
  if (memory_format == MEM_FMT_LS10 && (mode == VID_FMT_576I_5000 || mode == VID_FMT_486I_5994))
    bytes += update_format == UPD_FMT_FIELD ? page : 2 * page;
  // Checked again because rounding and the extra pages can push a frame that fitted past INT_MAX.
  int result = ClampToInt(bytes);
  Trace("LoomsetGolden[%s, %s, %s] = %ld\n", VideoModeName(mode), MemoryFormatName(memory_format),
        UpdateFormatName(update_format), static_cast<long>(result));
  return result;
}

// Reads the stored count for the whole frame (0), field 1 (1) or field 2 (2); another kind gives
// 0.
int VBILines(uint32_t mode, uint32_t kind, uint32_t bound) {
  const VideoModeInfo* row = Row(mode, bound);
  if (!row) return 0;
  switch (kind) {
    case 0: return static_cast<int>(row->vbi_frame);
    case 1: return static_cast<int>(row->vbi_field1);
    case 2: return static_cast<int>(row->vbi_field2);
    default: return 0;
  }
}

}  // namespace loomset

// The device library's exports: rows 0..28 only.
extern "C" {
// The exports fix the bound at the device mode count, so higher core rows return 0 here although
// the inner functions can serve them.
int LoomsetLinePixels(unsigned video_mode) { return loomset::LinePixels(video_mode, LOOMSET_DEVICE_MODE_COUNT); }
int LoomsetFrameLines(unsigned video_mode, unsigned update_format) {
  return loomset::FrameLines(video_mode, update_format, LOOMSET_DEVICE_MODE_COUNT);
}
int LoomsetLineBytes(unsigned video_mode, unsigned memory_format) {
  return loomset::LineBytes(video_mode, memory_format, LOOMSET_DEVICE_MODE_COUNT);
}
int LoomsetFrameBytes(unsigned video_mode, unsigned memory_format, unsigned update_format) {
  return loomset::FrameBytes(video_mode, memory_format, update_format, LOOMSET_DEVICE_MODE_COUNT);
}
int LoomsetGolden(unsigned video_mode, unsigned memory_format, unsigned update_format) {
  return loomset::Golden(video_mode, memory_format, update_format, LOOMSET_DEVICE_MODE_COUNT);
}
int LoomsetVBILines(unsigned video_mode, unsigned kind) {
  return loomset::VBILines(video_mode, kind, LOOMSET_DEVICE_MODE_COUNT);
}
// Needs no bound, as no video mode is involved.
int LoomsetBytesForGroupPixels(unsigned memory_format, unsigned pixels) {
  return loomset::BytesForGroupPixels(memory_format, pixels);
}
const char* LoomsetVersion(void) {
  // Static storage keeps the returned pointer valid after the call; the caller must not free it.
  static const char kVersion[] = "5.8.0.10";
  return kVersion;
}
}
