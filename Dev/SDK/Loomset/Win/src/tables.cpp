// The numbering tables: video modes, memory formats and card types.
#include "loomset_defs.h"

namespace loomset {
namespace {

using S = ScanKind;
// Denominator of the fractional rates. Keeping rate and divisor as integers stores them exactly:
// 30000 / 1001 is about 29.97 and 24000 / 1001 about 23.976, while whole rates use a divisor of 1.
constexpr uint32_t kNtsc = 1001;

// mode, name, pixels, lines, rate, scan, VBI lines (frame, field 1, field 2)
constexpr VideoModeInfo kModes[LOOMSET_CORE_MODE_COUNT] = {
    {0, "VID_FMT_576I_5000", 720, 576, 25, 1, S::Interlaced, 32, 16, 16},
    {1, "VID_FMT_486I_5994", 720, 486, 30000, kNtsc, S::Interlaced, 19, 10, 9},
    {2, "VID_FMT_720P_5994", 1280, 720, 60000, kNtsc, S::Progressive, 18, 0, 0},
    {3, "VID_FMT_720P_6000", 1280, 720, 60, 1, S::Progressive, 18, 0, 0},
    {4, "VID_FMT_1080PSF_2397", 1920, 1080, 24000, kNtsc, S::SegmentedFrame, 27, 13, 14},
    {5, "VID_FMT_1080PSF_2400", 1920, 1080, 24, 1, S::SegmentedFrame, 27, 13, 14},
    {6, "VID_FMT_1080P_2397", 1920, 1080, 24000, kNtsc, S::Progressive, 34, 0, 0},
    {7, "VID_FMT_1080P_2400", 1920, 1080, 24, 1, S::Progressive, 34, 0, 0},
    {8, "VID_FMT_1080I_5000", 1920, 1080, 25, 1, S::Interlaced, 27, 13, 14},
    {9, "VID_FMT_1080I_5994", 1920, 1080, 30000, kNtsc, S::Interlaced, 27, 13, 14},
    {10, "VID_FMT_1080I_6000", 1920, 1080, 30, 1, S::Interlaced, 27, 13, 14},
    {11, "VID_FMT_1080P_2500", 1920, 1080, 25, 1, S::Progressive, 0, 0, 0},
    {12, "VID_FMT_1080P_2997", 1920, 1080, 30000, kNtsc, S::Progressive, 34, 0, 0},
    {13, "VID_FMT_1080P_3000", 1920, 1080, 30, 1, S::Progressive, 34, 0, 0},
    {14, "VID_FMT_HSDL_1498", 2048, 1556, 15000, kNtsc, S::SegmentedFrame, 0, 0, 0},
    {15, "VID_FMT_HSDL_1500", 2048, 1556, 15, 1, S::SegmentedFrame, 0, 0, 0},
    {16, "VID_FMT_720P_5000", 1280, 720, 50, 1, S::Progressive, 18, 0, 0},
    {17, "VID_FMT_720P_2397", 1280, 720, 24000, kNtsc, S::Progressive, 0, 0, 0},
    {18, "VID_FMT_720P_2400", 1280, 720, 24, 1, S::Progressive, 0, 0, 0},
    {19, "VID_FMT_2048_1080PSF_2397", 2048, 1080, 24000, kNtsc, S::SegmentedFrame, 0, 0, 0},
    {20, "VID_FMT_2048_1080PSF_2400", 2048, 1080, 24, 1, S::SegmentedFrame, 0, 0, 0},
    {21, "VID_FMT_2048_1080P_2397", 2048, 1080, 24000, kNtsc, S::Progressive, 0, 0, 0},
    {22, "VID_FMT_2048_1080P_2400", 2048, 1080, 24, 1, S::Progressive, 0, 0, 0},
    {23, "VID_FMT_1080PSF_2500", 1920, 1080, 25, 1, S::SegmentedFrame, 0, 0, 0},
    {24, "VID_FMT_1080PSF_2997", 1920, 1080, 30000, kNtsc, S::SegmentedFrame, 0, 0, 0},
    {25, "VID_FMT_1080PSF_3000", 1920, 1080, 30, 1, S::SegmentedFrame, 0, 0, 0},
    {26, "VID_FMT_1080P_5000", 1920, 1080, 50, 1, S::Progressive, 0, 0, 0},
    {27, "VID_FMT_1080P_5994", 1920, 1080, 60000, kNtsc, S::Progressive, 0, 0, 0},
    {28, "VID_FMT_1080P_6000", 1920, 1080, 60, 1, S::Progressive, 0, 0, 0},
    {29, "VID_FMT_720P_2500", 1280, 720, 25, 1, S::Progressive, 0, 0, 0},
    {30, "VID_FMT_720P_2997", 1280, 720, 30000, kNtsc, S::Progressive, 0, 0, 0},
    {31, "VID_FMT_720P_3000", 1280, 720, 30, 1, S::Progressive, 0, 0, 0},
};

// The lookups index this table directly, so the row for format n must stand at position n; the
// same holds for the mode and card tables. MEM_FMT_VUYA sets the size and therefore has no row
// itself. Row 4 is a real row in spite of its name, and two of the lists below contain it, so a
// non-null row does not mean a usable format.
constexpr MemoryFormatInfo kFormats[MEM_FMT_VUYA] = {
    {0, "MEM_FMT_ARGB", 30, 1},    {1, "MEM_FMT_LS10", 48, 48},    {2, "MEM_FMT_LS8", 60, 48},
    {3, "MEM_FMT_V210", 45, 48},   {4, "MEM_FMT_INVALID", 30, 1},  {5, "MEM_FMT_DPX", 30, 1},
    {6, "MEM_FMT_ARGB_PC", 30, 1}, {7, "MEM_FMT_CINEON", 30, 1},   {8, "MEM_FMT_2VUY", 60, 48},
    {9, "MEM_FMT_BGR", 40, 1},
};

// Supported lists by card type, in list order.
constexpr uint32_t kModesSd[] = {0, 1};
// 26 entries, in the order callers see them. 13 stands at positions 15 and 16, and 16 at positions
// 5 and 17, and the count includes these repeats. Removing one would move the later entries:
// position 18 now gives mode 14.
constexpr uint32_t kModesHd[] = {0, 1, 2, 3, 16, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 16,
                                 14, 15, 19, 20, 21, 22, 23, 24, 25};
// 27 entries, adding 17, 18 and 26 to 28 to the HD modes but leaving out 14 and 15. Modes 29 to 31
// have rows in kModes but appear in none of the lists.
constexpr uint32_t kModesNewest[] = {0, 1, 2, 3, 16, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                     13, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
// 15 comes before 14 here; the order is part of what enum_video_mode returns, so it should not be
// sorted.
constexpr uint32_t kModes16[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16};

// The first entry is the format a caller gets for index 1. The order differs between the lists, so
// an index found for one card type means nothing for another.
constexpr uint32_t kFmtSd[] = {0, 6, 1, 2};
constexpr uint32_t kFmtHd[] = {0, 3, 6, 7, 5, 4, 8, 9};
constexpr uint32_t kFmtSd10[] = {0, 6, 1, 2, 3, 7, 5, 8};
constexpr uint32_t kFmtNewest[] = {0, 6, 2, 3, 7, 5, 8, 9};
// The same as kFmtNewest with format 4 inserted at the third position.
constexpr uint32_t kFmtEngine[] = {0, 6, 4, 2, 3, 7, 5, 8, 9};
// The one format list without format 0, so code must not assume that every card with video offers
// it.
constexpr uint32_t kFmt16[] = {3, 8, 6, 5};

// Numbers from the update formats: 0 is field and 1 is frame. In the card table, types 0 to 21
// offer both, and types from 22 up offer frame only.
constexpr uint32_t kUpdBoth[] = {0, 1};
constexpr uint32_t kUpdFrame[] = {1};

// Short names that keep the rows below readable. The enum is unscoped so that rows can join values
// with | and store the result as a plain integer.
enum : uint32_t {
  // Does not include the bridge chip group, which the other three base groups, ENG, BRG and HDS,
  // all carry.
  NEW = CARD_GROUP_NEWEST_FAMILY | CARD_GROUP_ENGINE_RECORD,
  ENG = CARD_GROUP_ENGINE_RECORD | CARD_GROUP_BRIDGE_CHIP,
  BRG = CARD_GROUP_BRIDGE_CHIP,
  HDS = CARD_GROUP_HD_SUBTYPE | CARD_GROUP_BRIDGE_CHIP,
  NOIN = CARD_GROUP_NO_INPUT,
  // Carries the no-input group too, so a row that names NOOUT loses both directions without naming
  // NOIN.
  NOOUT = CARD_GROUP_NO_INPUT | CARD_GROUP_NO_OUTPUT,
  // Used by one row, type 18, on top of ENG.
  VIAIN = CARD_GROUP_OUTPUT_VIA_INPUT,
};

// Expands to two initialisers, the list and its length, so the length cannot drift from the list.
// The argument must be an array: with a pointer, sizeof would give the wrong count.
#define L(a) a, static_cast<uint32_t>(sizeof(a) / sizeof((a)[0]))
// Fills the same two fields with a null list of length 0, for type 10, which has no modes or
// formats but still has update methods. Readers must check the count before touching the pointer.
#define NONE nullptr, 0u
// The card type is the position in this table. A new type goes at the end, because inserting a row
// would renumber those after it.
constexpr CardTypeInfo kCards[CARD_TYPE_COUNT] = {
    {0, "Tarnfell SD", BRG, L(kModesSd), L(kFmtSd), L(kUpdBoth)},
    {1, "Tarnfell SD Duo", BRG, L(kModesSd), L(kFmtSd), L(kUpdBoth)},
    {2, "Tarnfell SD Key", BRG, L(kModesSd), L(kFmtSd), L(kUpdBoth)},
    {3, "Tarnfell SD Analog", BRG, L(kModesSd), L(kFmtSd), L(kUpdBoth)},
    {4, "Tarnfell SD Lite", BRG, L(kModesSd), L(kFmtSd), L(kUpdBoth)},
    {5, "Tarnfell HD", BRG, L(kModesHd), L(kFmtHd), L(kUpdBoth)},
    {6, "Tarnfell SD 10", BRG, L(kModesSd), L(kFmtSd10), L(kUpdBoth)},
    {7, "Tarnfell HD Plus", HDS, L(kModesHd), L(kFmtHd), L(kUpdBoth)},
    {8, "Tarnfell SD Studio", BRG, L(kModesSd), L(kFmtSd), L(kUpdBoth)},
    {9, "Tarnfell HD Quill", NEW, L(kModesNewest), L(kFmtNewest), L(kUpdBoth)},
    {10, "Tarnfell Audio", BRG, NONE, NONE, L(kUpdBoth)},
    {11, "Tarnfell SD 10 Duo", BRG, L(kModesSd), L(kFmtSd10), L(kUpdBoth)},
    {12, "Tarnfell SD 10 Key", BRG, L(kModesSd), L(kFmtSd10), L(kUpdBoth)},
    {13, "Tarnfell SD Engine", ENG, L(kModesSd), L(kFmtEngine), L(kUpdBoth)},
    {14, "Tarnfell SD 10 Analog", BRG, L(kModesSd), L(kFmtSd10), L(kUpdBoth)},
    {15, "Tarnfell SD 10 Lite", BRG, L(kModesSd), L(kFmtSd10), L(kUpdBoth)},
    {16, "Tarnfell HD Film", BRG, L(kModes16), L(kFmt16), L(kUpdBoth)},
    {17, "Tarnfell SD Engine Duo", ENG, L(kModesSd), L(kFmtEngine), L(kUpdBoth)},
    {18, "Tarnfell SD Engine Link", ENG | VIAIN, L(kModesSd), L(kFmtEngine), L(kUpdBoth)},
    {19, "Tarnfell SD Engine Key", ENG, L(kModesSd), L(kFmtEngine), L(kUpdBoth)},
    {20, "Tarnfell SD Engine Analog", ENG, L(kModesSd), L(kFmtEngine), L(kUpdBoth)},
    {21, "Tarnfell SD Engine Studio", ENG, L(kModesSd), L(kFmtEngine), L(kUpdBoth)},
    {22, "Tarnfell SD Out", ENG | NOIN, L(kModesSd), L(kFmtEngine), L(kUpdFrame)},
    {23, "Tarnfell SD Out Duo", ENG | NOIN, L(kModesSd), L(kFmtEngine), L(kUpdFrame)},
    {24, "Tarnfell SD Out Key", ENG | NOIN, L(kModesSd), L(kFmtEngine), L(kUpdFrame)},
    {25, "Tarnfell HD Quill 2", NEW, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {26, "Tarnfell HD Quill 2 Duo", NEW, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {27, "Tarnfell HD Quill 2 Key", NEW, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {28, "Tarnfell HD Quill 2 Link", NEW, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {29, "Tarnfell HD Quill 2 Studio", NEW, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {30, "Tarnfell HD Quill Monitor", NEW | NOOUT, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {31, "Tarnfell HD Quill Monitor Duo", NEW | NOOUT, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
    {32, "Tarnfell HD Quill Monitor Key", NEW | NOOUT, L(kModesNewest), L(kFmtNewest), L(kUpdFrame)},
};
#undef L
#undef NONE

// Position equals value in these three name arrays, and the last entry names the value just past
// the valid ones.
constexpr const char* kUpdateNames[] = {"UPD_FMT_FIELD", "UPD_FMT_FRAME", "UPD_FMT_INVALID"};
constexpr const char* kResolutionNames[] = {"RES_FMT_NORMAL", "RES_FMT_HALF", "RES_FMT_INVALID"};
constexpr const char* kEngineNames[] = {"FRAMESTORE", "PLAYBACK", "CAPTURE", "PAGEFLIP", "DUPLEX", "INVALID"};

// Taking the array by reference lets the compiler deduce N, so the bound follows the array when a
// name is added. For the three update names, value 2 gives UPD_FMT_INVALID and 4 gives UNKNOWN.
template <size_t N>
const char* NameOf(const char* const (&names)[N], uint32_t value) {
  return value < N ? names[value] : "UNKNOWN";
}

}  // namespace

// Null for a mode without a row. Otherwise the pointer leads into a constant table that lives as
// long as the program, so callers may keep it and must not free it.
const VideoModeInfo* VideoModeRow(uint32_t mode) { return mode < LOOMSET_CORE_MODE_COUNT ? &kModes[mode] : nullptr; }
// Also null for MEM_FMT_VUYA, although MemoryFormatName knows that format.
const MemoryFormatInfo* MemoryFormatRow(uint32_t format) { return format < MEM_FMT_VUYA ? &kFormats[format] : nullptr; }
const CardTypeInfo* CardTypeRow(uint32_t card_type) { return card_type < CARD_TYPE_COUNT ? &kCards[card_type] : nullptr; }
// An unknown type gives 0, so tests for a group bit simply fail and callers need no separate range
// check.
uint32_t CardTypeGroups(uint32_t card_type) { return card_type < CARD_TYPE_COUNT ? kCards[card_type].groups : 0; }

const char* VideoModeName(uint32_t mode) {
  // Checked apart from the table because no row carries this name.
  if (mode == VID_INVALID) return "VID_INVALID";
  return mode < LOOMSET_CORE_MODE_COUNT ? kModes[mode].name : "UNKNOWN";
}
const char* MemoryFormatName(uint32_t format) {
  // The bound below stops just short of this format, so without this line it would come out as
  // UNKNOWN.
  if (format == MEM_FMT_VUYA) return "MEM_FMT_VUYA";
  return format < MEM_FMT_VUYA ? kFormats[format].name : "UNKNOWN";
}
const char* UpdateFormatName(uint32_t format) { return NameOf(kUpdateNames, format); }
const char* ResolutionFormatName(uint32_t format) { return NameOf(kResolutionNames, format); }
const char* VideoEngineName(uint32_t engine) { return NameOf(kEngineNames, engine); }
const char* CardTypeDisplayName(uint32_t card_type) {
  // The "no card" type 33 lands here and gets a readable text instead of a null pointer.
  return card_type < CARD_TYPE_COUNT ? kCards[card_type].display_name : "No card";
}

}  // namespace loomset
