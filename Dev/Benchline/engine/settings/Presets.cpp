/*
 * Keeps, for each encoder file format, the name of the active preset file per video mode, and
 * loads that preset on request. FFPresets owns one MCPresets group per file format and passes
 * calls on to it; each group maps video modes to file names, which load and save move through a
 * child container. Groups must exist, from createDefaultGroups or copyFrom, before load has
 * anything to fill. Preset files are sought under the program folder, by group folder and short
 * mode name, and findPresetFile supplies the default.
 */
#include "Presets.h"

#include <windows.h>

#include <iterator>
#include <memory>

#include "DataContainer.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "TFFileAdapters.h"

namespace {

// The invalid video-mode code of the device library's numbering.
constexpr int kInvalidVideoMode = 32;
// Preset keys carry a "V" before the short name from this format version on.
constexpr int kLastVersionWithoutV = 13312;

std::string& programFolderOverride() {
  static std::string folder;
  return folder;
}

// For each mode the low-quality row comes first, and findPresetFile takes the first match, so that
// file is the default. The double blank in "Hi  Quality" is part of the file name.
const PresetFileRow kPresetFiles[] = {
    {0, "PAL Low Quality.ini"},          {0, "PAL Hi  Quality.ini"},
    {1, "NTSC Low Quality.ini"},         {1, "NTSC Hi  Quality.ini"},
    {16, "720P_5000 Low Quality.ini"},   {16, "720P_5000 Hi  Quality.ini"},
    {2, "720P_5994 Low Quality.ini"},    {2, "720P_5994 Hi  Quality.ini"},
    {3, "720P_6000 Low Quality.ini"},    {3, "720P_6000 Hi  Quality.ini"},
    {4, "1080PSF_2397 Low Quality.ini"}, {4, "1080PSF_2397 Hi  Quality.ini"},
    {6, "1080P_2397 Low Quality.ini"},   {6, "1080P_2397 Hi  Quality.ini"},
    {5, "1080PSF_2400 Low Quality.ini"}, {5, "1080PSF_2400 Hi  Quality.ini"},
    {7, "1080P_2400 Low Quality.ini"},   {7, "1080P_2400 Hi  Quality.ini"},
    {8, "1080I_5000 Low Quality.ini"},   {8, "1080I_5000 Hi  Quality.ini"},
    {11, "1080P_2500 Low Quality.ini"},  {11, "1080P_2500 Hi  Quality.ini"},
    {9, "1080I_5994 Low Quality.ini"},   {9, "1080I_5994 Hi  Quality.ini"},
    {12, "1080P_2997 Low Quality.ini"},  {12, "1080P_2997 Hi  Quality.ini"},
    {10, "1080I_6000 Low Quality.ini"},  {10, "1080I_6000 Hi  Quality.ini"},
    {13, "1080P_3000 Low Quality.ini"},  {13, "1080P_3000 Hi  Quality.ini"},
};

}  // namespace

// The result ends in a separator because callers append to it directly, so an override has to
// bring its own. Empty when the module path cannot be had.
std::string getProgramFolder() {
  if (!programFolderOverride().empty()) return programFolderOverride();
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that does not fit is cut and the buffer size returned, so n equal to MAX_PATH counts as
  // failure instead of yielding a partial path.
  if (n == 0 || n >= MAX_PATH) return std::string();
  const std::string full(path, n);
  const size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

void setProgramFolderForTests(const std::string& folder) { programFolderOverride() = folder; }

MCPresets::~MCPresets() = default;

void MCPresets::setNames(const std::string& groupName, const std::string& folderName) {
  m_groupName = groupName;
  m_folderName = folderName;
}

// For the MPEG2 group and PAL this gives the program folder followed by "MCPresets\PAL\". On
// false, folder is not always empty: it holds the bare program folder when only the short name is
// missing.
bool MCPresets::getPresetFolder(int videoMode, std::string& folder) const {
  folder = getProgramFolder();
  const char* shortName = videoModeShortName(videoMode);
  if (shortName == nullptr || folder.empty()) return false;
  folder += m_folderName + "\\" + shortName + "\\";
  return true;
}

// Tests a preset by loading it into a temporary object, which is released whatever the outcome.
bool MCPresets::isValidPreset(int videoMode, const std::string& name, bool nameIsFullPath) const {
  if (videoMode == kInvalidVideoMode) return false;
  Preset* preset = CreateFormatAdapterPreset(m_groupName.c_str());
  // Without an adapter nothing can be tested, so the name counts as valid. loadActivePreset then
  // stops at its own null check.
  if (preset == nullptr) return true;
  PresetInit init;
  init.hasVideo = 1;
  init.video_mode = videoMode;
  // The trial load announces video only. loadActivePreset later uses the caller's own init, so a
  // name that passes here can still fail there.
  init.hasAudio = 0;
  std::string path = name;
  if (!nameIsFullPath) {
    getPresetFolder(videoMode, path);
    path += name;
  }
  const bool loaded = preset->Load(init, path.c_str());
  DeleteFormatAdapterPreset(preset);
  return loaded;
}

Preset* MCPresets::loadActivePreset(int videoMode, PresetInit& init) {
  // Adds an empty name for a mode not yet in the map. As this is a reference, a fallback assigned
  // below replaces the stored name and goes out with the next save.
  std::string& name = m_activeNames[videoMode];
  if (!isValidPreset(videoMode, name, false)) {
    ErrorLog::instance().add("Can't load selected active MainConcept preset.");
    const std::string fallback = findPresetFile(videoMode);
    // The fallback is tried before it is stored, so if it fails too, the chosen name stays as it
    // was.
    if (!isValidPreset(videoMode, fallback, false)) {
      ErrorLog::instance().add("Critical error Can't fallback to default MainConcept Preset");
      return nullptr;
    }
    name = fallback;
  }
  Preset* preset = CreateFormatAdapterPreset(m_groupName.c_str());
  if (preset == nullptr) return nullptr;
  std::string path;
  getPresetFolder(videoMode, path);
  path += name;
  if (!preset->Load(init, path.c_str())) {
    ErrorLog::instance().add("Mismatched settings in track selection and preset:\n" + path);
    DeleteFormatAdapterPreset(preset);
    return nullptr;
  }
  // Ownership passes to the caller, who releases the preset through DeleteFormatAdapterPreset, as
  // the failure path above does.
  return preset;
}

void MCPresets::load(DataContainer& container, int version) {
  std::unique_ptr<DataContainer> child(container.createChild(m_folderName));
  if (!child) return;
  child->load();
  // An empty container leaves names already held untouched. With none held, the loop below runs
  // and fills in the defaults.
  if (child->count() == 0 && !m_activeNames.empty()) return;
  m_activeNames.clear();
  int rows = 0;
  const VideoModeShortName* table = videoModeShortNameTable(rows);
  for (int i = 0; i < rows; ++i) {
    if (table[i].mode == kInvalidVideoMode) continue;
    // Up to version 13312 the key for PAL is "PAL"; after that it is "VPAL".
    const std::string key = version > kLastVersionWithoutV ? std::string("V") + table[i].name : table[i].name;
    std::string name;
    child->getString(key, std::string(), name);
    // Modes without a row in kPresetFiles, such as 19, end up with an empty name.
    if (name.empty()) name = findPresetFile(table[i].mode);
    m_activeNames[table[i].mode] = name;
  }
}

void MCPresets::save(DataContainer& container) const {
  std::unique_ptr<DataContainer> child(container.createChild(m_folderName));
  if (!child) return;
  for (auto it = m_activeNames.begin(); it != m_activeNames.end(); ++it) {
    const char* shortName = videoModeShortName(it->first);
    if (shortName == nullptr) continue;
    // Modes sharing a short name share one key, and the higher mode's name is
    // the one kept, whether the container keeps the first or the last write.
    bool laterShares = false;
    // Modes 21 and 22 both use "2KP_2400": 21 finds 22 behind it and is skipped, then 22 is
    // written. On loading, both modes receive that one name.
    for (auto later = std::next(it); later != m_activeNames.end(); ++later) {
      const char* other = videoModeShortName(later->first);
      if (other != nullptr && std::string(other) == shortName) laterShares = true;
    }
    // The "V" form is written regardless of version, so reading it back needs a version above
    // 13312.
    if (!laterShares) child->setString(std::string("V") + shortName, it->second);
  }
}

FFPresets::~FFPresets() { clear(); }

void FFPresets::clear() {
  for (auto& [format, group] : m_groups) delete group;
  m_groups.clear();
}

// 9 and 11 are the MPEG2 and H264 file formats of the capture-format table. Existing groups and
// their names are dropped first. The folder names differ, which keeps the two groups' files and
// child containers apart.
void FFPresets::createDefaultGroups() {
  clear();
  auto* mpeg2 = new MCPresets;
  mpeg2->setNames("MCPreset", "MCPresets");
  m_groups[9] = mpeg2;
  auto* h264 = new MCPresets;
  h264->setNames("MCH264Preset", "MCH264Preset");
  m_groups[11] = h264;
}

// The group stays owned by this object, and the pointer dies with clear, createDefaultGroups or
// copyFrom.
MCPresets* FFPresets::find(int fileFormat) const {
  auto it = m_groups.find(fileFormat);
  return it == m_groups.end() ? nullptr : it->second;
}

void FFPresets::copyFrom(const FFPresets& other) {
  // Without this test, clear() would delete the very groups that are to be copied.
  if (&other == this) return;
  clear();
  // Each group is copied into a new object, since both sides delete their own groups.
  for (const auto& [format, group] : other.m_groups) m_groups[format] = new MCPresets(*group);
}

void FFPresets::load(DataContainer& container, int version) {
  for (auto& [format, group] : m_groups) group->load(container, version);
}

void FFPresets::save(DataContainer& container) const {
  for (const auto& [format, group] : m_groups) group->save(container);
}

Preset* FFPresets::loadActivePreset(int fileFormat, int videoMode, PresetInit& init) {
  MCPresets* group = find(fileFormat);
  return group ? group->loadActivePreset(videoMode, init) : nullptr;
}

// Does nothing for a format without a group. The file is not checked here; loadActivePreset does
// that when the preset is needed.
void FFPresets::setActivePresetName(int fileFormat, int videoMode, const std::string& name) {
  if (MCPresets* group = find(fileFormat)) group->activeNames()[videoMode] = name;
}

// Compares the groups by content, as each side has its own objects. Equal sizes plus each format
// being found on the other side mean that both hold the same formats.
bool FFPresets::operator==(const FFPresets& other) const {
  if (m_groups.size() != other.m_groups.size()) return false;
  for (const auto& [format, group] : m_groups) {
    const MCPresets* theirs = other.find(format);
    if (!theirs || theirs->groupName() != group->groupName() || theirs->folderName() != group->folderName() ||
        theirs->activeNames() != group->activeNames())
      return false;
  }
  return true;
}

const PresetFileRow* getPresetFileTable(int& count) {
  count = int(sizeof kPresetFiles / sizeof kPresetFiles[0]);
  return kPresetFiles;
}

// Gives empty text instead of null for a mode without a file, so callers can put the result
// straight into a std::string.
const char* findPresetFile(int videoMode) {
  for (const PresetFileRow& row : kPresetFiles)
    if (row.videoMode == videoMode) return row.fileName;
  return "";
}
