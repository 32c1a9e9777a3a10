// Numberings shared by every card-facing component: video modes, memory,
// update and resolution formats, video engines, card types and card property
// ids, the 16-byte property VARIANT, and the frame-geometry functions that the
// device library exports with C linkage.
//
// These numbers travel unchanged between the card, files and user interfaces;
// never renumber an entry.
#pragma once

#include <windows.h>

#include <cstdint>

// ---------------------------------------------------------------------------
// Video modes. Rows 0..28 are the device library's geometry rows; 29..31 are
// the 720p rates that only the core library sizes. VID_INVALID means no mode.
enum VideoMode : uint32_t {
  VID_FMT_576I_5000 = 0,
  VID_FMT_486I_5994 = 1,
  VID_FMT_720P_5994 = 2,
  VID_FMT_720P_6000 = 3,
  VID_FMT_1080PSF_2397 = 4,
  VID_FMT_1080PSF_2400 = 5,
  VID_FMT_1080P_2397 = 6,
  VID_FMT_1080P_2400 = 7,
  VID_FMT_1080I_5000 = 8,
  VID_FMT_1080I_5994 = 9,
  VID_FMT_1080I_6000 = 10,
  VID_FMT_1080P_2500 = 11,
  VID_FMT_1080P_2997 = 12,
  VID_FMT_1080P_3000 = 13,
  VID_FMT_HSDL_1498 = 14,
  VID_FMT_HSDL_1500 = 15,
  VID_FMT_720P_5000 = 16,
  VID_FMT_720P_2397 = 17,
  VID_FMT_720P_2400 = 18,
  VID_FMT_2048_1080PSF_2397 = 19,
  VID_FMT_2048_1080PSF_2400 = 20,
  VID_FMT_2048_1080P_2397 = 21,
  VID_FMT_2048_1080P_2400 = 22,
  VID_FMT_1080PSF_2500 = 23,
  VID_FMT_1080PSF_2997 = 24,
  VID_FMT_1080PSF_3000 = 25,
  VID_FMT_1080P_5000 = 26,
  VID_FMT_1080P_5994 = 27,
  VID_FMT_1080P_6000 = 28,
  VID_FMT_720P_2500 = 29,
  VID_FMT_720P_2997 = 30,
  VID_FMT_720P_3000 = 31,
  VID_INVALID = 32,
};

// The device library's own geometry rows end before this mode.
constexpr uint32_t LOOMSET_DEVICE_MODE_COUNT = 29;
// The core library sizes every named mode below VID_INVALID.
constexpr uint32_t LOOMSET_CORE_MODE_COUNT = 32;

// Memory (pixel) formats of a frame buffer.
enum MemoryFormat : uint32_t {
  MEM_FMT_ARGB = 0,
  MEM_FMT_LS10 = 1,
  MEM_FMT_LS8 = 2,
  MEM_FMT_V210 = 3,
  MEM_FMT_INVALID = 4,
  MEM_FMT_DPX = 5,
  MEM_FMT_ARGB_PC = 6,
  MEM_FMT_CINEON = 7,
  MEM_FMT_2VUY = 8,
  MEM_FMT_BGR = 9,
  MEM_FMT_VUYA = 10,  // no geometry; also "no memory format applies"
};
constexpr uint32_t MEM_FMT_NONE = MEM_FMT_VUYA;

enum UpdateFormat : uint32_t {
  UPD_FMT_FIELD = 0,
  UPD_FMT_FRAME = 1,
  UPD_FMT_INVALID = 2,
};
// The device library's answer where no update format applies.
constexpr uint32_t UPD_FMT_NONE = 4;

enum ResolutionFormat : uint32_t {
  RES_FMT_NORMAL = 0,
  RES_FMT_HALF = 1,
  RES_FMT_INVALID = 2,
};

enum VideoEngine : uint32_t {
  FRAMESTORE = 0,
  PLAYBACK = 1,
  CAPTURE = 2,
  PAGEFLIP = 3,
  DUPLEX = 4,
  INVALID = 5,
};

// Video channels: outputs 0 and 1, inputs 2 and 3.
enum VideoChannelId : uint32_t {
  VIDEO_CHANNEL_OUTPUT_A = 0,
  VIDEO_CHANNEL_OUTPUT_B = 1,
  VIDEO_CHANNEL_INPUT_A = 2,
  VIDEO_CHANNEL_INPUT_B = 3,
};
constexpr uint32_t VIDEO_CHANNEL_COUNT = 4;
// The drivers keep 30 channel entries; a channel of 30 or more is refused.
constexpr uint32_t VIDEO_CHANNEL_TABLE_SIZE = 30;

// ---------------------------------------------------------------------------
// Card types: 0..32 are cards; 33 answers "no card at that position".
constexpr uint32_t CARD_TYPE_COUNT = 33;
constexpr uint32_t CARD_TYPE_NONE = 33;
constexpr uint32_t CARD_TYPE_HD_WITH_SUBTYPE = 7;

// Group bits of a card type; one table (LoomsetCardTypeGroups) holds them.
enum CardTypeGroup : uint32_t {
  CARD_GROUP_NEWEST_FAMILY = 1u << 0,      // 9, 25..32: own driver, firmware in flash
  CARD_GROUP_ENGINE_RECORD = 1u << 1,      // 20-byte engine requests (9, 13, 17..32)
  CARD_GROUP_HD_SUBTYPE = 1u << 2,         // 7: HD card with a sub-type 1..5
  CARD_GROUP_NO_INPUT = 1u << 3,           // 22..24 and 30..32: no video input
  CARD_GROUP_NO_OUTPUT = 1u << 4,          // 30..32: no output operations either
  CARD_GROUP_OUTPUT_VIA_INPUT = 1u << 5,   // 18: output mode set through the input channel
  CARD_GROUP_BRIDGE_CHIP = 1u << 6,        // every card outside the newest family
};

// ---------------------------------------------------------------------------
// Card property ids. Values travel in a VARIANT (VT_UI4 or VT_UI8).
enum CardPropertyId : uint32_t {
  OUTPUT_KEY_ON = 0,
  OUTPUT_KEY_V4444 = 2,
  VIDEO_MEMORY_FORMAT = 6,
  VIDEO_OUTPUT_FORMAT = 7,
  VIDEO_UPDATE_FORMAT = 8,
  VIDEO_ENGINE = 9,
  VERTICAL_FLIP = 10,
  SCALED_RGB = 13,
  LETTERBOX_LINES = 17,
  SAFEAREA_PICTURE = 22,
  SAFEAREA_TITLE = 23,
  VIDEO_INPUT_FORMAT = 24,
  VIDEO_INPUT_UPDATE_FORMAT = 33,
  VIDEO_INPUT_MEMORY_FORMAT = 34,
  VIDEO_GENLOCK_FORMAT = 35,
  AUDIO_INPUT_SOURCE = 37,
  LETTERBOX_BLACK = 38,
  OUTPUT_KEY_INVERT = 39,
  OUTPUT_KEY_WHITE = 40,
  OUTPUT_VIDEO = 41,
  VIDEO_OUTPUT_CHANNEL = 44,
  VIDEO_INPUT_CHANNEL = 45,
  EMBEDEDDED_AUDIO_OUTPUT = 47,
  TIMING_ADJUST = 62,
  // Sent once right after every attach by every client of the core library;
  // the answer is not used. Outside the range of the numbered properties.
  CLIENT_IDENTIFY_PROPERTY = 0x00010001,
  // The firmware tool's flash commands, as 64-bit (VT_UI8) values.
  FIRMWARE_FLASH_PROPERTY = 0x00010002,
  // Get only, answered by the device library: the sample frames the card's
  // ring lost since StartAudioCapture because they were not read in time.
  // ReadAudioSample hands silence in their place; a loss the bridge-chip card
  // reports during a read, which cannot be placed, counts with that read and
  // its silence follows.
  CARD_PROPERTY_AUDIO_SAMPLES_LOST = 0x00010003,
};

// Properties known only by number.
constexpr uint32_t CARD_PROPERTY_LTC_INPUT_TIMECODE = 28;   // VT_UI8, one digit a byte
constexpr uint32_t CARD_PROPERTY_FRAMES_QUEUED = 30;
constexpr uint32_t CARD_PROPERTY_SETTINGS_APPLY = 42;
constexpr uint32_t CARD_PROPERTY_ANALOG_INPUT = 43;
constexpr uint32_t CARD_PROPERTY_OUTPUT_LINE_BYTES = 49;
constexpr uint32_t CARD_PROPERTY_OUTPUT_LINES = 50;
constexpr uint32_t CARD_PROPERTY_AUDIO_SAMPLES_WAITING = 52;
constexpr uint32_t CARD_PROPERTY_PLAYBACK_STATE = 54;
constexpr uint32_t CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS = 56;
constexpr uint32_t CARD_PROPERTY_INPUT_CHANNEL_FLAGS = 57;
constexpr uint32_t CARD_PROPERTY_START_FIELD = 61;           // VT_UI8, bit 63 a flag
constexpr uint32_t CARD_PROPERTY_OUTPUT_PLACEMENT = 63;

// The value every client sends with CLIENT_IDENTIFY_PROPERTY ('TARN').
constexpr uint32_t CLIENT_IDENTIFY_VALUE = 0x5441524Eu;

// ---------------------------------------------------------------------------
// A card property travels in the 16-byte OLE Automation VARIANT (windows.h,
// win32/oletypes.h): the type tag at offset 0, the value at offset 8.
static_assert(sizeof(VARIANT) == 16, "card property VARIANT is 16 bytes");
static_assert(offsetof(VARIANT, vt) == 0 && offsetof(VARIANT, ulVal) == 8 && offsetof(VARIANT, ullVal) == 8,
              "card property VARIANT keeps tag at 0, value at 8");

// ---------------------------------------------------------------------------
// Frame geometry, exported by the device library with C linkage. Arguments are
// unsigned 32-bit numbers; results are 32-bit integers; no device is needed.
#ifndef LOOMSET_API
#define LOOMSET_API __declspec(dllexport)
#endif

extern "C" {
LOOMSET_API int LoomsetLinePixels(unsigned video_mode);
LOOMSET_API int LoomsetFrameLines(unsigned video_mode, unsigned update_format);
LOOMSET_API int LoomsetLineBytes(unsigned video_mode, unsigned memory_format);
LOOMSET_API int LoomsetFrameBytes(unsigned video_mode, unsigned memory_format, unsigned update_format);
LOOMSET_API int LoomsetGolden(unsigned video_mode, unsigned memory_format, unsigned update_format);
LOOMSET_API int LoomsetVBILines(unsigned video_mode, unsigned kind);
LOOMSET_API int LoomsetBytesForGroupPixels(unsigned memory_format, unsigned pixels);
LOOMSET_API const char* LoomsetVersion(void);
}

// ---------------------------------------------------------------------------
// Tables behind the numberings, for the libraries and their tests. Each is one
// table read by the code; none of these allocate.
namespace loomset {

enum class ScanKind : uint8_t { Interlaced, SegmentedFrame, Progressive };

struct VideoModeInfo {
  uint32_t mode;
  const char* name;      // "VID_FMT_1080I_5994"
  uint32_t pixels;       // active pixels of a line
  uint32_t lines;        // active lines of a frame
  uint32_t rate_num;     // frames per second = rate_num / rate_den
  uint32_t rate_den;
  ScanKind scan;
  uint32_t vbi_frame;    // vertical blanking lines: frame, first field, second field
  uint32_t vbi_field1;
  uint32_t vbi_field2;
};

struct MemoryFormatInfo {
  uint32_t format;
  const char* name;
  uint32_t divisor;      // line bytes = pixels * 120 / divisor
  uint32_t pixel_group;  // pixels a line is rounded up to
};

struct CardTypeInfo {
  uint32_t card_type;
  const char* display_name;
  uint32_t groups;                 // CardTypeGroup bits
  const uint32_t* video_modes;     // supported modes, in list order
  uint32_t video_mode_count;
  const uint32_t* memory_formats;  // supported memory formats, in list order
  uint32_t memory_format_count;
  const uint32_t* update_formats;
  uint32_t update_format_count;
};

// Rows for modes 0..31; null for VID_INVALID and beyond.
const VideoModeInfo* VideoModeRow(uint32_t mode);
// Rows for formats 0..9; null for MEM_FMT_VUYA and beyond.
const MemoryFormatInfo* MemoryFormatRow(uint32_t format);
// Rows for card types 0..32; null for CARD_TYPE_NONE and beyond.
const CardTypeInfo* CardTypeRow(uint32_t card_type);
uint32_t CardTypeGroups(uint32_t card_type);

// Geometry with an explicit mode bound: the device library sizes modes below
// LOOMSET_DEVICE_MODE_COUNT, the core library those below
// LOOMSET_CORE_MODE_COUNT. The exported functions call these, so that neither
// library's internal sizing is interposed by the other's exports.
int LinePixels(uint32_t mode, uint32_t mode_bound);
int FrameLines(uint32_t mode, uint32_t update_format, uint32_t mode_bound);
int LineBytes(uint32_t mode, uint32_t memory_format, uint32_t mode_bound);
int FrameBytes(uint32_t mode, uint32_t memory_format, uint32_t update_format, uint32_t mode_bound);
int Golden(uint32_t mode, uint32_t memory_format, uint32_t update_format, uint32_t mode_bound);
int VBILines(uint32_t mode, uint32_t kind, uint32_t mode_bound);
int BytesForGroupPixels(uint32_t memory_format, uint32_t pixels);

// Names for traces: the numbering's own names ("VID_FMT_576I_5000",
// "MEM_FMT_V210", "UPD_FMT_FRAME", "RES_FMT_NORMAL", "PLAYBACK"); "UNKNOWN"
// outside the numbering.
const char* VideoModeName(uint32_t mode);
const char* MemoryFormatName(uint32_t format);
const char* UpdateFormatName(uint32_t format);
const char* ResolutionFormatName(uint32_t format);
const char* VideoEngineName(uint32_t engine);
// Card-model display name for user interfaces; "No card" for CARD_TYPE_NONE
// and beyond.
const char* CardTypeDisplayName(uint32_t card_type);

}  // namespace loomset
