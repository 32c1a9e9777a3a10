/*
 * Turns two fixed row lists into the video-mode and capture-format tables that the rest of the
 * program searches. buildFormatTables filters the fixed rows by the card's memory formats, its
 * capability bits and an optional callback; until it has run, both tables are empty and their
 * lookups find nothing. The tables are shared by the whole process and have no lock, so a rebuild
 * must not overlap a lookup. Row order carries meaning, since lookups stop at the first match. The
 * short names are separate constant data and work without a build.
 */
#include "FormatTables.h"

#include <atomic>
#include <cmath>
#include <iterator>

namespace {

std::vector<VideoModeInfo>& modes() {
  static std::vector<VideoModeInfo> table;
  return table;
}

std::vector<CaptureFormatInfo>& formats() {
  static std::vector<CaptureFormatInfo> table;
  return table;
}

enum class ModeRule { Always, CardLists, Needs2K, Needs2KAnd1556 };

// One candidate row. The true rate is fps / scale, so 30 with 1.001 means 29.97. The flags are
// VM_FLAG_* bits: 7 has all three, 6 lacks the drop-frame choice, and 4 is left for the two 2048 x
// 1556 rows.
struct ModeRow {
  INT32 mode, width, height;
  double fps, scale;
  INT32 timeCodeMode, flags;
  const char* name;
  // Blanks put between the quoted name and the details when the description is built, so PAL gets
  // three of them before its bracketed text.
  int spaces;
  const char* details;
  ModeRule rule;
};

// Drop-frame counting exists only for the 29.97 and 59.94 rates, so only
// their rows offer it.
const ModeRow kModeRows[] = {
    {0, 720, 576, 25, 1.0, 3, 6, "PAL", 3, "(720 x 576 25 fps Interlaced)", ModeRule::Always},
    {1, 720, 486, 30, 1.001, 1, 7, "NTSC", 2, "(720 x 486 29.97 fps Interlaced)", ModeRule::Always},
    {17, 1280, 720, 24, 1.001, 4, 6, "720p, 23.98", 2, "(1280 x 720 23.98 fps Progressive)",
     ModeRule::CardLists},
    {18, 1280, 720, 24, 1.0, 4, 6, "720p, 24", 1, "(1280 x 720 24 fps Progressive)", ModeRule::CardLists},
    {16, 1280, 720, 50, 1.0, 7, 6, "720p, 50", 2, "(1280 x 720 50 fps Progressive)", ModeRule::Always},
    {2, 1280, 720, 60, 1.001, 5, 7, "720p, 59.94", 2, "(1280 x 720 59.94 fps Progressive)", ModeRule::Always},
    {3, 1280, 720, 60, 1.0, 5, 6, "720p, 60", 2, "(1280 x 720 60 fps Progressive)", ModeRule::Always},
    {4, 1920, 1080, 24, 1.001, 4, 6, "1080psf, 23.98", 3, "(1920 x 1080 23.98 fps Segment Frame)",
     ModeRule::Always},
    {6, 1920, 1080, 24, 1.001, 4, 6, "1080p, 23.98", 3, "(1920 x 1080 23.98 fps Progressive)",
     ModeRule::Always},
    {5, 1920, 1080, 24, 1.0, 4, 6, "1080psf, 24", 3, "(1920 x 1080 24 fps Segment Frame)", ModeRule::Always},
    {7, 1920, 1080, 24, 1.0, 4, 6, "1080p, 24", 3, "(1920 x 1080 24 fps Progressive)", ModeRule::Always},
    {8, 1920, 1080, 25, 1.0, 3, 6, "1080i, 50", 3, "(1920 x 1080 25 fps Interlaced)", ModeRule::Always},
    {11, 1920, 1080, 25, 1.0, 3, 6, "1080p, 25", 3, "(1920 x 1080 25 fps Progressive)", ModeRule::Always},
    {9, 1920, 1080, 30, 1.001, 1, 7, "1080i, 59.94", 3, "(1920 x 1080 29.97 fps Interlaced frame)",
     ModeRule::Always},
    {12, 1920, 1080, 30, 1.001, 1, 7, "1080p, 29.97", 3, "(1920 x 1080 29.97 fps Progressive)",
     ModeRule::Always},
    {10, 1920, 1080, 30, 1.0, 1, 6, "1080i, 60", 3, "(1920 x 1080 30 fps Interlaced)", ModeRule::Always},
    {13, 1920, 1080, 30, 1.0, 1, 6, "1080p, 30", 3, "(1920 x 1080 30 fps Progressive)", ModeRule::Always},
    {19, 2048, 1080, 24, 1.001, 4, 6, "2048, 23.98", 3, "(2048 x 1080 23.98 fps Segment Frame)",
     ModeRule::Needs2K},
    {21, 2048, 1080, 24, 1.001, 4, 6, "2048, 23.98", 3, "(2048 x 1080 23.98 fps Progressive Frame)",
     ModeRule::Needs2K},
    {20, 2048, 1080, 24, 1.0, 4, 6, "2048, 24", 3, "(2048 x 1080 24 fps Segment Frame)", ModeRule::Needs2K},
    {22, 2048, 1080, 24, 1.0, 4, 6, "2048, 24", 3, "(2048 x 1080 24 fps Progressive Frame)",
     ModeRule::Needs2K},
    {14, 2048, 1556, 15, 1.001, 8, 4, "HSDL 14.98", 3, "(2048 x 1556 14.98 fps Segment Frame)",
     ModeRule::Needs2KAnd1556},
    {15, 2048, 1556, 15, 1.0, 8, 4, "HSDL 15", 3, "(2048 x 1556 15 fps Segment Frame)",
     ModeRule::Needs2KAnd1556},
};

// Short names of the video modes for preset folders and keys. Rows 16 to 18
// repeat mode 13 and modes 21 and 22 share a name; lookups take the first row.
const VideoModeShortName kShortNames[] = {
    {0, "PAL"},         {1, "NTSC"},        {17, "720P_2397"},   {18, "720P_2400"},    {16, "720P_5000"},
    {2, "720P_5994"},   {3, "720P_6000"},   {4, "1080PSF_2397"}, {6, "1080P_2397"},    {5, "1080PSF_2400"},
    {7, "1080P_2400"},  {8, "1080I_5000"},  {11, "1080P_2500"},  {9, "1080I_5994"},    {12, "1080P_2997"},
    {10, "1080I_6000"}, {13, "1080P_3000"}, {13, "1080P_3000"},  {13, "1080P_3000"},   {19, "2KPSF_2397"},
    {21, "2KP_2400"},   {20, "2KPSF_2400"}, {22, "2KP_2400"},    {14, "1556PSF_1498"}, {15, "1556PSF_1500"},
};

enum class FormatRule { Always, NeedsMpeg2, NeedsH264 };

struct FormatRow {
  // test is the memory format the card must offer for the row to be used, while memoryFormat is
  // what the finished row reports. They differ only for "QuickTime None", which reports 9 but is
  // added when the card offers 0.
  INT32 memoryFormat, test, fileFormat;
  bool scalable;  // the RGB scaling bit follows the card's capability
  INT32 flags;
  const char* description;
  INT32 channels;
  const char* extension;
  INT32 listed;
  FormatRule rule;
};

// Several rows share a file format, and findCaptureFormat returns the first one that survived the
// build. For file format 2 that is V210 if the card offers memory format 3, else 2VUY if it offers
// 8, else None. Moving a row changes such answers.
const FormatRow kFormatRows[] = {
    {1, 1, 1, true, 0, "QuickTime LS10", 0, "mov", 1, FormatRule::Always},
    {3, 3, 2, false, 2, "QuickTime V210", 8, "mov", 1, FormatRule::Always},
    {8, 8, 2, false, 2, "QuickTime 2VUY", 8, "mov", 1, FormatRule::Always},
    {9, 0, 2, false, 2, "QuickTime None", 8, "mov", 0, FormatRule::Always},
    {7, 7, 3, true, 8, "Cineon RGB 10 bit", 0, "cin", 1, FormatRule::Always},
    {5, 5, 5, true, 8, "Cineon RGB 10 bit Rev", 0, "cin", 1, FormatRule::Always},
    {7, 7, 4, true, 8, "DPX RGB 10 bit", 0, "dpx", 1, FormatRule::Always},
    {5, 5, 6, true, 8, "DPX RGB 10 bit Rev", 0, "dpx", 1, FormatRule::Always},
    {6, 6, 8, true, 0, "TGA RGBA 8 bit", 0, "tga", 1, FormatRule::Always},
    {9, 9, 8, true, 0, "TGA RGB 8 bit", 0, "tga", 1, FormatRule::Always},
    {8, 8, 7, false, 2, "AVI YUV 8 bit", 8, "avi", 1, FormatRule::Always},
    {9, 9, 7, true, 2, "AVI RGB 8 bit", 0, "avi", 0, FormatRule::Always},
    {6, 6, 7, true, 2, "AVI RGBA 8 bit", 0, "avi", 0, FormatRule::Always},
    {8, 8, 9, false, 6, "MPEG2", 2, "mpeg", 1, FormatRule::NeedsMpeg2},
    {8, 8, 11, false, 6, "H264", 2, "mpg", 1, FormatRule::NeedsH264},
};

// Created on the first call, so a callback installed during another file's static initialisation
// is not lost. Null means that none is installed.
std::atomic<CardModeCheck>& cardModeCheck() {
  static std::atomic<CardModeCheck> check{nullptr};
  return check;
}

}  // namespace

// Takes effect at the next buildFormatTables; tables already built keep their rows.
void setCardModeCheck(CardModeCheck check) { cardModeCheck().store(check); }

void buildFormatTables(const std::set<int>& memoryFormats, DWORD capabilities) {
  // Read once, so modes 17 and 18 are judged by the same callback even if another one is installed
  // meanwhile.
  const CardModeCheck check = cardModeCheck().load();
  std::vector<VideoModeInfo>& vm = modes();
  // Row pointers handed out earlier by findVideoMode are invalid from here on, and those from
  // findCaptureFormat once the formats are cleared below. Callers must look rows up again after a
  // build.
  vm.clear();
  for (const ModeRow& r : kModeRows) {
    bool add = true;
    switch (r.rule) {
      case ModeRule::Always:
        break;
      case ModeRule::CardLists:
        add = check != nullptr && check(r.mode);
        break;
      case ModeRule::Needs2K:
        add = (capabilities & CAP_2K_MODES) != 0;
        break;
      case ModeRule::Needs2KAnd1556:
        // Both bits must be set, hence the comparison with the whole mask. Capabilities of 0x4
        // alone give the 2048 x 1080 rows but not these, 0x1 alone gives neither, and 0x5 gives
        // both.
        add = (capabilities & (CAP_2K_MODES | CAP_1556_MODES)) == (CAP_2K_MODES | CAP_1556_MODES);
        break;
    }
    if (!add) continue;
    std::string description =
        std::string("\"") + r.name + "\"" + std::string(size_t(r.spaces), ' ') + r.details;
    vm.push_back({r.mode, r.width, r.height, r.timeCodeMode, r.fps, r.scale, r.flags, description});
  }

  std::vector<CaptureFormatInfo>& cf = formats();
  cf.clear();
  const INT32 s = (capabilities & CAP_SCALED_RGB) ? CF_FLAG_RGB_SCALING : 0;
  for (const FormatRow& r : kFormatRows) {
    if (memoryFormats.count(r.test) == 0) continue;
    // An encoder row needs its adapter in addition to the card's memory format, which the test
    // above has already checked.
    if (r.rule == FormatRule::NeedsMpeg2 && !(capabilities & CAP_MPEG2_ADAPTER)) continue;
    if (r.rule == FormatRule::NeedsH264 && !(capabilities & CAP_H264_ADAPTER)) continue;
    // Joins the row's fixed bits with the scaling bit: a Cineon row gets 8 on a card without
    // scaled RGB and 8 | 1 = 9 on a card with it.
    cf.push_back({r.memoryFormat, r.fileFormat, r.flags | (r.scalable ? s : 0), r.description, r.extension,
                  r.channels, r.listed});
  }
}

const std::vector<VideoModeInfo>& videoModeTable() { return modes(); }

const std::vector<CaptureFormatInfo>& captureFormatTable() { return formats(); }

// Null also for a known mode that the last build left out, such as 14 on a card without both
// capability bits.
const VideoModeInfo* findVideoMode(int mode) {
  for (const VideoModeInfo& row : modes())
    if (row.mode == mode) return &row;
  return nullptr;
}

const CaptureFormatInfo* findCaptureFormat(int fileFormat) {
  for (const CaptureFormatInfo& row : formats())
    if (row.fileFormat == fileFormat) return &row;
  return nullptr;
}

void getVideoModeRate(int mode, double& scale, double& fps) {
  if (const VideoModeInfo* row = findVideoMode(mode)) {
    // 1.001 has no exact binary value, so without rounding the product could land just beside
    // 1001. The true rate is fps × 1000 / scale, here 30 × 1000 / 1001 = 29.97.
    scale = std::round(1000.0 * row->scale);  // exactly 1000 or 1001
    fps = row->fps;
  }
}

bool getVideoModeName(int mode, std::string& name) {
  if (const VideoModeInfo* row = findVideoMode(mode)) {
    name = row->description;
    return true;
  }
  name = "unknown";
  return false;
}

bool getFileFormatName(int fileFormat, std::string& name) {
  if (const CaptureFormatInfo* row = findCaptureFormat(fileFormat)) {
    name = row->description;
    return true;
  }
  name = "unknown";
  return false;
}

// Tells apart rows that share a file format: 7 with memory format 9 gives "AVI RGB 8 bit", while
// getFileFormatName(7) gives "AVI YUV 8 bit" whenever that row is present. Rows with listed 0 are
// found too.
bool getCaptureFormatName(int fileFormat, int memoryFormat, std::string& name) {
  for (const CaptureFormatInfo& row : formats()) {
    if (row.fileFormat == fileFormat && row.memoryFormat == memoryFormat) {
      name = row.description;
      return true;
    }
  }
  name = "unknown";
  return false;
}

const VideoModeShortName* videoModeShortNameTable(int& count) {
  count = int(std::size(kShortNames));
  return kShortNames;
}

// Searches the constant list, so a mode that the build left out still has its name, and the
// returned text stays valid across builds.
const char* videoModeShortName(int mode) {
  for (const VideoModeShortName& row : kShortNames)
    if (row.mode == mode) return row.name;
  return nullptr;
}
