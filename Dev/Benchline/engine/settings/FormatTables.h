// The video modes and capture formats the application offers, built from
// what the attached card can do.
#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

// One row of the application's video-mode table.
struct VideoModeInfo {
  INT32 mode;
  INT32 width;
  INT32 height;
  INT32 timeCodeMode;  // the non-drop time-code mode of the video mode
  double fps;          // nominal: 25, 30, 24, 50, 60 or 15
  double scale;        // 1.0, or 1.001 for the NTSC-related rates
  INT32 flags;         // VM_FLAG_*
  std::string description;
};

enum : INT32 {
  VM_FLAG_DROP_FRAME = 0x1,  // the drop-frame time-code choice is offered
  VM_FLAG_NOT_1556 = 0x2,    // every row but the two 2048 x 1556 rows
  VM_FLAG_ALWAYS = 0x4,
};

// One row of the capture-format table.
struct CaptureFormatInfo {
  INT32 memoryFormat;
  INT32 fileFormat;
  INT32 flags;  // CF_FLAG_*
  std::string description;
  std::string extension;  // without the dot
  INT32 embeddedAudioChannels;
  INT32 listed;  // 1: offered in the capture page's list; 0: for lookups only
};

enum : INT32 {
  CF_FLAG_RGB_SCALING = 0x1,
  CF_FLAG_EMBEDDED_AUDIO = 0x2,
  CF_FLAG_ENCODER_AUDIO = 0x4,
  CF_FLAG_TRANSFER = 0x8,
};

// Capability bits of the card and the installed adapters.
enum : DWORD {
  CAP_1556_MODES = 0x1,
  CAP_SCALED_RGB = 0x2,
  CAP_2K_MODES = 0x4,
  CAP_MPEG2_ADAPTER = 0x8,
  CAP_H264_ADAPTER = 0x10,
};

// Empties both tables and fills them for the memory formats the card offers
// and its capability bits. Rows of modes 17 and 18 are added only when the
// card mode check says the card lists the mode (none installed: not listed).
void buildFormatTables(const std::set<int>& memoryFormats, DWORD capabilities);

// Whether the attached card lists a video mode. The card status installs its
// own (Status::isVideoModeSupported) when it is made, so that these tables
// need not know the card status.
using CardModeCheck = bool (*)(int mode);
void setCardModeCheck(CardModeCheck check);

const std::vector<VideoModeInfo>& videoModeTable();
const std::vector<CaptureFormatInfo>& captureFormatTable();
// The first row of the mode, or null.
const VideoModeInfo* findVideoMode(int mode);
// The first row of the file format, or null.
const CaptureFormatInfo* findCaptureFormat(int fileFormat);
// scale = 1000 times the row's divisor (1000 or 1001), fps = its nominal rate;
// both untouched for a mode without a row.
void getVideoModeRate(int mode, double& scale, double& fps);

// The description of the mode's first row and true, or "unknown" and false.
bool getVideoModeName(int mode, std::string& name);
// The description of the first row of the file format, or "unknown".
bool getFileFormatName(int fileFormat, std::string& name);
// The description of the first row with both codes, or "unknown".
bool getCaptureFormatName(int fileFormat, int memoryFormat, std::string& name);

// The fixed table of short video-mode names used for preset folders and
// keys (25 rows; some modes repeat).
struct VideoModeShortName {
  INT32 mode;
  const char* name;
};
const VideoModeShortName* videoModeShortNameTable(int& count);
// The name of the first row of the mode, or null.
const char* videoModeShortName(int mode);
