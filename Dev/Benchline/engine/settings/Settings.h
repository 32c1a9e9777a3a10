// The application's settings record as the clip and media engine reads it,
// the preview lookup-table settings, and the global card lock. Persistence
// is the application control's.
#pragma once

#include <windows.h>

#include <list>
#include <mutex>
#include <string>

#include "DataContainer.h"
#include "Presets.h"

class Preset;

// One Cineon generator parameter set.
struct CineonLutParams {
  INT32 refBlack = 95;   // "REF_BLACK"
  INT32 refWhite = 685;  // "REF_WHITE"
  double filmGamma = 0.6;
  double dispGamma = 1.7;
  INT32 softClip = 0;

  // Black and white in 0 to 1023, soft clip in 0 to 50, both gammas in 0 to 4.
  bool isInRange() const;
  bool operator==(const CineonLutParams&) const = default;
};
using LutParams = CineonLutParams;

constexpr int kLutEntries = 1024;

struct PreviewLUTSettings {
  bool UsePreviewLUT = false;
  bool GenerateLUT = true;
  bool UseOneLUT = true;
  CineonLutParams shared;
  CineonLutParams red, green, blue;
  BYTE table8[3][kLutEntries] = {};   // red, green, blue
  WORD table16[3][kLutEntries] = {};  // red, green, blue; card table ids 5, 4, 3
  std::string LUTFileName;

  bool isValid() const;
  // The five keys of one parameter set, each with the suffix appended ("",
  // "_R", "_G", "_B"); reading keeps the set's values where a key is missing
  // or out of range.
  static void readParams(DataContainer& container, const std::string& suffix, CineonLutParams& params);
  static void writeParams(DataContainer& container, const std::string& suffix, const CineonLutParams& params);
  // Flags, file name and parameter sets; the tables are not compared.
  bool operator==(const PreviewLUTSettings& other) const;
  void assign(const PreviewLUTSettings& other) { *this = other; }
};

class Settings {
 public:
  // The application's one record, built on first use.
  static Settings& instance();

  Settings();
  Settings(const Settings& other);
  Settings& operator=(const Settings&) = delete;
  // Every field but NextClipNumber; then rebuilds the preview tables.
  void assign(const Settings& other);

  // ChannelMask from Tracks: pair n gives bits 2n-2 and 2n-1.
  void updateChannelMask();
  // NamePattern and NextClipNumber from a naming template.
  void setNamePattern(const std::string& text);
  // The three 16-bit tables from the LUT choice, then the 8-bit tables.
  void buildPreviewLUT();

  // The encoder preset in use for the MPEG-2 and H.264 file formats (not
  // owned; null when none).
  static Preset* activePreset();
  static void setActivePreset(Preset* preset);
  // The preset group of FileFormat, or null.
  MCPresets* currentFormatPresets() const;
  void setActivePresetName(const std::string& name);
  // Replaces the process-wide active preset with the one of FileFormat and
  // VideoMode, loaded for the tracks chosen; false when there is none.
  bool loadActivePreset();

  // Moves the groups of the mask to and from a container. Every value is read
  // with the field's value as its default; a value outside its field's
  // domain keeps the field as it was, with a main-log line.
  bool load(DataContainer& container, int groups);
  bool save(DataContainer& container, int groups) const;
  static constexpr int kFormatVersion = 14393;

  INT32 TimeCodeMode = 0;
  INT32 VideoMode = 0;
  FFPresets Presets;
  INT32 MemoryFormat = 0;
  INT32 FileFormat = 0;
  bool SingleLink = false;
  bool Scaling = false;
  bool ForceScaling = false;
  bool ForceScalingVal = false;
  bool Flip = false;
  INT32 TransferCharacteristics = 2;
  bool AudioInterleaved = false;
  INT32 Tracks = 3;
  INT32 ChannelMask = 3;
  std::string ScratchDisk;
  bool PreCreate = true;
  bool PreviewDropWarn = true;
  bool WideScreen = false;
  PreviewLUTSettings PreviewLUT;
  std::string CaptureFolder;
  std::string CaptureFileName;
  INT32 NextClipNumber = 0;
  INT32 CreateFoldersMode = 2;
  INT32 PrintMode = 1;
  bool AudioUseExt = true;
  bool AudoUseBWF = true;
  INT32 BinViewDetails = 0x7f;
  INT32 PlayListViewDetails = 0x7f;
  INT32 UIFlags = 0;
  bool Pair12 = true, Pair34 = false, Pair56 = false, Pair78 = false;
  bool PutVideo = true;
  INT32 CaptureOffset = 0;
  INT32 PrintOffset = 0;
  INT32 TimeCodeSource = 3;
  INT32 CaptureTimecodeSource = 1;
  INT32 DeviceId = 1;
  std::string DeckPort;
  INT32 Preroll = 5;
  INT32 EDLHandles = 0;
  bool EDLOutinclusive = false;
  INT32 EDLNameConstruct = 12;
  std::string NamePattern = "file";
};

// Groups of settings that load and save move.
enum SettingsGroup : int {
  SettingsGroupProject = 0x01,
  SettingsGroupRecent = 0x02,
  SettingsGroupView = 0x04,
  SettingsGroupPresets = 0x08,
  SettingsGroupGeneral = 0x10,
  SettingsGroupDeck = 0x20,
  SettingsGroupAll = 0xffff,
};

// UIFlags bits.
enum : INT32 {
  UI_IGNORE_VTR_ERRORS = 0x1,
  UI_NO_ROOT_UPDATE = 0x2,
  UI_NO_TAPE_PROMPT = 0x4,
  UI_SETTINGS_IN_PROJECT = 0x8,
};

// The application's settings as a deck process reads them on its own
// thread: a copy taken under the lock that a load of the one record
// (Settings::load, a project's or the registry's) holds, since a project
// may be loaded while a batch runs.
Settings settingsSnapshot();

// Puts an edited copy of the settings (the Master Settings sheet's) into the
// one record, every field including the next clip number, under the lock.
void storeSettings(const Settings& edited);

// Puts the EDL options of an edited copy (the EDL options sheet's) into the
// one record under the lock, leaving every other field as it is.
void storeEdlSettings(const Settings& edited);

// The preview tables for the preview converter's thread, which must not wait
// for a writer: false, and nothing copied, while the record is being written.
bool tryReadPreviewLut(bool& use, BYTE (&table8)[3][kLutEntries]);

// The application's card lock: wait without limit, and signal.
void lockCard();
void unlockCard();

// Most recent first.
std::list<std::string>& RecentProjects();
void addRecentProject(const std::string& path);
