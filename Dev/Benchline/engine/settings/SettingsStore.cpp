// Moving the settings record to and from a data container (the registry at
// start-up, a project's Settings element, a script's Settings command), with
// the migration of values older versions wrote and a domain check of every
// value read.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "AppLog.h"
#include "DataContainer.h"
#include "Settings.h"

namespace {

// Texts longer than this are not paths, patterns or port names the
// application can use.
constexpr size_t kMaxText = MAX_PATH - 1;

// Migration thresholds of the stored format version.
constexpr int kVersionMemoryFormats = 3;
constexpr int kVersionTimeCode24 = 288;
constexpr int kVersionAudioPair = 513;
// The two smaller thresholds above are tested only inside this one's branch in load, which loses
// nothing because a version below them is also below 516.
constexpr int kVersionNamePattern = 516;
constexpr int kVersionLinearLogDetail = 13632;

// In the order of the sets arrays in save and load (shared, red, green, blue), which are paired
// with these by index.
const char* const kLutSuffixes[] = {"", "_R", "_G", "_B"};

// Returns nothing, so a reader can log and leave in one statement with its field untouched.
void rejected(const std::string& key, const std::string& text) {
  // The value may be long; only its start goes to the log.
  const std::string shown = text.size() > 64 ? text.substr(0, 64) + "..." : text;
  logPrint("Settings: %s value \"%s\" is not valid; the setting is kept\n", key.c_str(), shown.c_str());
}

// The whole text as a decimal integer (blanks around it allowed).
bool parseInt(const std::string& text, long long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would reject a
  // good number.
  errno = 0;
  value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // Anything left after the blanks fails the whole text, so "12 " is 12 but "12x" is refused.
  return *end == '\0';
}

bool parseDouble(const std::string& text, double& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  value = std::strtod(begin, &end);
  // strtod accepts "inf" and "nan" and turns an overflow into infinity; the finite check refuses
  // all three, so errno is not needed here.
  if (end == begin || !std::isfinite(value)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

// The raw text of a key; false when the container does not hold it.
bool rawText(DataContainer& c, const std::string& key, std::string& text) {
  int probe = 0;
  // The number is discarded; the call serves only to tell a missing key, which is skipped
  // silently, from a present one, which is checked and may be logged.
  if (!c.getInt(key, probe)) return false;  // true whenever the name exists
  text.clear();
  c.getString(key, text);
  return true;
}

// An integer in [low, high]; anything else keeps the field.
void readInt(DataContainer& c, const std::string& key, INT32& field, long long low, long long high) {
  std::string text;
  if (!rawText(c, key, text)) return;
  long long value = 0;
  // The range is checked in 64 bits before narrowing: 4294967297 is refused here, whereas cast
  // first it would pass as 1.
  if (!parseInt(text, value) || value < low || value > high) return rejected(key, text);
  field = INT32(value);
}

// Any bit outside the mask makes the value invalid.
void readMask(DataContainer& c, const std::string& key, INT32& field, INT32 mask) {
  std::string text;
  if (!rawText(c, key, text)) return;
  long long value = 0;
  // A value with a stray bit is refused whole, not trimmed: with mask 0xF, 15 is taken and 16
  // keeps the field instead of becoming 0.
  if (!parseInt(text, value) || value < 0 || (value & ~(long long)mask) != 0) return rejected(key, text);
  field = INT32(value);
}

void readBool(DataContainer& c, const std::string& key, bool& field) {
  std::string text;
  if (!rawText(c, key, text)) return;
  long long value = 0;
  if (!parseInt(text, value)) return rejected(key, text);
  // Any nonzero integer counts as true, so "2" and "-1" do; a word such as "true" does not parse
  // and keeps the field.
  field = value != 0;
}

void readDouble(DataContainer& c, const std::string& key, double& field, double low, double high) {
  std::string text;
  if (!rawText(c, key, text)) return;
  double value = 0;
  if (!parseDouble(text, value) || value < low || value > high) return rejected(key, text);
  field = value;
}

// An empty text counts as absent (the containers' rule); a text that is too
// long, or holds control characters, keeps the field.
void readText(DataContainer& c, const std::string& key, std::string& field) {
  std::string text;
  if (!c.getString(key, text)) return;
  bool control = false;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char ch : text) control = control || ch < 0x20;
  if (text.size() > kMaxText || control) return rejected(key, text);
  field = text;
}

void setBool(DataContainer& c, const char* key, bool value) { c.setInt(key, value ? 1 : 0); }

// The stored format version: "0.1" and "0.2" were versions 1 and 2, no key
// is the current version.
int readVersion(DataContainer& c) {
  std::string text;
  c.getString("Version", std::string(), text);
  if (text.empty()) return Settings::kFormatVersion;
  // Both old texts have to be matched before parseInt, which stops at the dot and would refuse
  // them.
  if (text == "0.1") return 1;
  if (text == "0.2") return 2;
  long long value = 0;
  if (!parseInt(text, value) || value < 0 || value > INT_MAX) {
    // Migrating by a version that cannot be read would undo settings.
    rejected("Version", text);
    return Settings::kFormatVersion;
  }
  return int(value);
}

}  // namespace

// Each value is judged alone, so one bad number costs only its own field and the rest of the set
// is still read.
void PreviewLUTSettings::readParams(DataContainer& c, const std::string& suffix, CineonLutParams& p) {
  readInt(c, "LUTRefBlack" + suffix, p.refBlack, 0, 1023);
  // The key's odd capitals are part of the stored format and must stay the same here and in
  // writeParams, or stored values would no longer be found.
  readInt(c, "LUTRefWHite" + suffix, p.refWhite, 0, 1023);
  readDouble(c, "LUTFilmGamma" + suffix, p.filmGamma, 0.0, 4.0);
  readDouble(c, "LUTDispGamma" + suffix, p.dispGamma, 0.0, 4.0);
  readInt(c, "LUTSoftClip" + suffix, p.softClip, 0, 50);
}

void PreviewLUTSettings::writeParams(DataContainer& c, const std::string& suffix, const CineonLutParams& p) {
  c.setInt("LUTRefBlack" + suffix, p.refBlack);
  c.setInt("LUTRefWHite" + suffix, p.refWhite);
  c.setDouble("LUTFilmGamma" + suffix, p.filmGamma);
  c.setDouble("LUTDispGamma" + suffix, p.dispGamma);
  c.setInt("LUTSoftClip" + suffix, p.softClip);
}

bool Settings::save(DataContainer& c, int groups) const {
  // Written whatever the groups, because load migrates by it and takes a container without the key
  // as current.
  c.setInt("Version", kFormatVersion);
  if (groups & SettingsGroupProject) {
    c.setInt("VideoMode", VideoMode);
    setBool(c, "SingleLink", SingleLink);
    setBool(c, "Scaling", Scaling);
    // Stored, but load sets the field to false whatever the container holds.
    setBool(c, "Flip", Flip);
    c.setInt("MemoryFormat", MemoryFormat);
    c.setInt("FileFormat", FileFormat);
    c.setInt("TimeCodeMode", TimeCodeMode);
    c.setInt("Tracks", Tracks);
    setBool(c, "AudioUseExt", AudioUseExt);
    setBool(c, "AudoUseBWF", AudoUseBWF);
    setBool(c, "AudioInterleaved", AudioInterleaved);
    c.setString("NamePattern", NamePattern);
    c.setInt("EDLHandles", EDLHandles);
    setBool(c, "EDLOutinclusive", EDLOutinclusive);
    c.setInt("EDLNameConstruct", EDLNameConstruct);
    c.setInt("TransferCharacteristics", TransferCharacteristics);
    c.setInt("CaptureTimecodeSource", CaptureTimecodeSource);
    setBool(c, "UsePreviewLUT", PreviewLUT.UsePreviewLUT);
    setBool(c, "GenerateLUT", PreviewLUT.GenerateLUT);
    setBool(c, "UseOneLUT", PreviewLUT.UseOneLUT);
    const CineonLutParams* sets[] = {&PreviewLUT.shared, &PreviewLUT.red, &PreviewLUT.green,
                                     &PreviewLUT.blue};
    for (int i = 0; i < 4; ++i) PreviewLUTSettings::writeParams(c, kLutSuffixes[i], *sets[i]);
    c.setString("LUTFileName", PreviewLUT.LUTFileName);
  }
  // load has no branch for this group or the deck group; it reads their keys under
  // SettingsGroupProject, so a load needs that bit to get them back.
  if (groups & SettingsGroupGeneral) {
    c.setInt("DeviceId", DeviceId);
    c.setString("ScratchDisk", ScratchDisk);
    setBool(c, "WideScreen", WideScreen);
    setBool(c, "PreviewDropWarn", PreviewDropWarn);
    setBool(c, "PreCreate", PreCreate);
    c.setInt("Preroll", Preroll);
    c.setInt("CreateFoldersMode", CreateFoldersMode);
    setBool(c, "ForceScaling", ForceScaling);
    setBool(c, "ForceScalingVal", ForceScalingVal);
  }
  if (groups & SettingsGroupDeck) {
    c.setString("DeckPort", DeckPort);
    setBool(c, "PutVideo", PutVideo);
    c.setInt("PrintMode", PrintMode);
    c.setInt("CaptureOffset", CaptureOffset);
    c.setInt("PrintOffset", PrintOffset);
    c.setInt("TimeCodeSource", TimeCodeSource);
  }
  if (groups & SettingsGroupPresets) Presets.save(c);
  if (groups & SettingsGroupRecent) {
    int digit = 0;
    // The list is most recent first, so RecentEntry0 is the newest project, and entries after the
    // fourth are not stored.
    for (const std::string& path : RecentProjects()) {
      if (digit == 4) break;
      c.setString("RecentEntry" + std::to_string(digit++), path);
    }
  }
  if (groups & SettingsGroupView) {
    c.setInt("BinViewDetails", BinViewDetails);
    c.setInt("PlayListViewDetails", PlayListViewDetails);
    c.setInt("UIFlags", UIFlags);
  }
  return true;
}

namespace {

// Guards the one record. The mutex is not recursive, so code that runs while it is held must not
// call settingsSnapshot, storeSettings or storeEdlSettings, nor load on the one record.
std::mutex& loadLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Settings settingsSnapshot() {
  std::lock_guard<std::mutex> lock(loadLock());
  // The copy is finished before the lock is released, including the rebuild of its preview tables.
  // Its NextClipNumber is 0, not the live record's.
  return Settings(Settings::instance());
}

void storeSettings(const Settings& edited) {
  Settings& live = Settings::instance();
  if (&edited == &live) return;
  std::lock_guard<std::mutex> lock(loadLock());
  live.assign(edited);
  // assign leaves the target's next clip number alone, so the edited one is set separately, under
  // the same lock.
  live.NextClipNumber = edited.NextClipNumber;
}

void storeEdlSettings(const Settings& edited) {
  Settings& live = Settings::instance();
  if (&edited == &live) return;
  // No table rebuild is needed, since buildPreviewLUT uses none of the three EDL fields.
  std::lock_guard<std::mutex> lock(loadLock());
  live.EDLHandles = edited.EDLHandles;
  live.EDLOutinclusive = edited.EDLOutinclusive;
  live.EDLNameConstruct = edited.EDLNameConstruct;
}

bool tryReadPreviewLut(bool& use, BYTE (&table8)[3][kLutEntries]) {
  // On a failed try both outputs are left as they were, so the caller can go on with the tables it
  // already has.
  std::unique_lock<std::mutex> lock(loadLock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const PreviewLUTSettings& lut = Settings::instance().PreviewLUT;
  use = lut.UsePreviewLUT;
  std::memcpy(table8, lut.table8, sizeof lut.table8);
  return true;
}

// Fills the fields from the container first and migrates afterwards, so a migrated value replaces
// what was read. ChannelMask and the preview tables are not refreshed here; updateChannelMask and
// buildPreviewLUT derive them from the loaded fields.
bool Settings::load(DataContainer& c, int groups) {
  // The one record is read on deck processes' threads (settingsSnapshot).
  std::unique_lock<std::mutex> lock(loadLock(), std::defer_lock);
  // Only the one record is shared between threads; a local record, such as one filled from a
  // script command, is loaded without the lock.
  if (this == &instance()) lock.lock();
  const int version = readVersion(c);
  if (groups & SettingsGroupProject) {
    readInt(c, "VideoMode", VideoMode, 0, 31);
    readBool(c, "SingleLink", SingleLink);
    readBool(c, "Scaling", Scaling);
    readBool(c, "ForceScaling", ForceScaling);
    readBool(c, "ForceScalingVal", ForceScalingVal);
    Flip = false;  // never restored
    {
      // Read into a local first, because 4 lies inside the accepted range 0 to 9 and has to be
      // refused before it reaches the field.
      INT32 memory = MemoryFormat;
      readInt(c, "MemoryFormat", memory, 0, 9);
      if (memory == 4) {
        rejected("MemoryFormat", "4");  // the invalid memory format
      } else {
        MemoryFormat = memory;
      }
    }
    {
      std::string text;
      if (rawText(c, "FileFormat", text)) {
        long long value = 0;
        if (!parseInt(text, value)) {
          rejected("FileFormat", text);
        } else {
          // Unlike the other integers, a number out of range does not keep the field: "20" gives
          // 2, while text that is no number leaves the field alone.
          FileFormat = value >= 1 && value <= 15 ? INT32(value) : 2;
        }
      }
      // Covers a missing or unreadable key in a new record, whose FileFormat starts at 0 and would
      // otherwise stay outside 1 to 15.
      if (FileFormat < 1 || FileFormat > 15) FileFormat = 2;
    }
    readInt(c, "TimeCodeMode", TimeCodeMode, 1, 8);
    readText(c, "DeckPort", DeckPort);
    readInt(c, "DeviceId", DeviceId, 1, 16);
    readText(c, "ScratchDisk", ScratchDisk);
    readText(c, "NamePattern", NamePattern);
    readBool(c, "PreCreate", PreCreate);
    readBool(c, "WideScreen", WideScreen);
    readBool(c, "PreviewDropWarn", PreviewDropWarn);
    // Nine bits: video in bit 0 and the eight audio pairs in bits 1 to 8.
    readMask(c, "Tracks", Tracks, 0x1FF);
    readInt(c, "CreateFoldersMode", CreateFoldersMode, 0, 2);
    readInt(c, "PrintMode", PrintMode, 1, 2);
    readBool(c, "AudioUseExt", AudioUseExt);
    readBool(c, "AudoUseBWF", AudoUseBWF);
    readBool(c, "AudioInterleaved", AudioInterleaved);
    // The limits are those of the field's type, so only a number that does not fit is refused.
    readInt(c, "CaptureOffset", CaptureOffset, INT_MIN, INT_MAX);
    readInt(c, "CaptureTimecodeSource", CaptureTimecodeSource, 0, 3);
    readInt(c, "PrintOffset", PrintOffset, INT_MIN, INT_MAX);
    readInt(c, "Preroll", Preroll, 0, 59);
    // 4: the LTC cable of a card of the newest family (the card status turns
    // it back to 3 on any other card).
    readInt(c, "TimeCodeSource", TimeCodeSource, 1, 4);
    readInt(c, "EDLHandles", EDLHandles, 0, INT_MAX);
    readBool(c, "EDLOutinclusive", EDLOutinclusive);
    readMask(c, "EDLNameConstruct", EDLNameConstruct, 0xFFFF);
    readBool(c, "PutVideo", PutVideo);
    readInt(c, "TransferCharacteristics", TransferCharacteristics, 2, 3);
    readBool(c, "UsePreviewLUT", PreviewLUT.UsePreviewLUT);
    readBool(c, "GenerateLUT", PreviewLUT.GenerateLUT);
    readBool(c, "UseOneLUT", PreviewLUT.UseOneLUT);
    CineonLutParams* sets[] = {&PreviewLUT.shared, &PreviewLUT.red, &PreviewLUT.green, &PreviewLUT.blue};
    for (int i = 0; i < 4; ++i) PreviewLUTSettings::readParams(c, kLutSuffixes[i], *sets[i]);
    readText(c, "LUTFileName", PreviewLUT.LUTFileName);

    // Needs the VideoMode read above: modes 0 and 1 give memory format 1, the others 3. Stored
    // memory and file formats are overridden for versions 0 to 2.
    if (version < kVersionMemoryFormats) {
      MemoryFormat = VideoMode == 0 || VideoMode == 1 ? 1 : 3;
      FileFormat = 2;
    }
    // The steps nest by age. Version 300 has its name pattern reset, ForceScalingVal taken from
    // Scaling and audio pair 1 switched on, but keeps its TimeCodeMode; version 1 goes through the
    // time code step as well.
    if (version < kVersionNamePattern) {
      NamePattern = "file";
      ForceScalingVal = Scaling;
      if (version < kVersionAudioPair) Tracks |= 0x02;
      if (version < kVersionTimeCode24 && (VideoMode == 4 || VideoMode == 5) && TimeCodeMode == 3)
        TimeCodeMode = 4;
    }
  }
  if (groups & SettingsGroupPresets) Presets.load(c, version);
  if (groups & SettingsGroupRecent) {
    // Runs from the oldest entry to the newest because addRecentProject puts each at the front;
    // entry 0 therefore ends up first, ahead of projects already listed.
    for (int digit = 3; digit >= 0; --digit) {
      std::string path;
      // The path is new for each entry, so a missing or refused text leaves it empty and the entry
      // is skipped.
      readText(c, "RecentEntry" + std::to_string(digit), path);
      if (!path.empty()) addRecentProject(path);
    }
  }
  if (groups & SettingsGroupView) {
    readMask(c, "UIFlags", UIFlags, 0xF);
    readMask(c, "BinViewDetails", BinViewDetails, 0x7F);
    readMask(c, "PlayListViewDetails", PlayListViewDetails, 0x7F);
    // Has to come after the masks are read, or the stored value would overwrite the added bit: an
    // older 0x3F becomes 0x7F, the default.
    if (version < kVersionLinearLogDetail) {
      BinViewDetails |= 0x40;
      PlayListViewDetails |= 0x40;
    }
  }
  // True even when values were refused; the log lines from rejected are the only sign of those.
  return true;
}
