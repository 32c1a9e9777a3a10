// Encoder preset groups: for each capture file format written by an external
// encoder, where its preset files live (a folder under the program folder, one
// sub-folder a video mode) and which preset file is active for each mode.
#pragma once

#include <map>
#include <string>

#include "DataContainer.h"

class Preset;
class PresetInit;

class MCPresets {
 public:
  MCPresets() = default;
  MCPresets(const MCPresets& other) = default;
  MCPresets& operator=(const MCPresets& other) = default;
  virtual ~MCPresets();

  void setNames(const std::string& groupName, const std::string& folderName);
  const std::string& groupName() const { return m_groupName; }
  const std::string& folderName() const { return m_folderName; }
  std::map<int, std::string>& activeNames() { return m_activeNames; }
  const std::map<int, std::string>& activeNames() const { return m_activeNames; }

  // The program folder, the group's folder name and the mode's short name,
  // each followed by a backslash; false (the program folder alone) when the
  // mode has no short name or there is no program folder.
  bool getPresetFolder(int videoMode, std::string& folder) const;
  // Whether the group's encoder loads the named preset for the mode (true when
  // the adapter library has no preset of this group to check with).
  bool isValidPreset(int videoMode, const std::string& name, bool nameIsFullPath) const;
  // The mode's active preset, loaded for the request; falls back to the mode's
  // default preset file (and makes it active) when the active one does not
  // load. The caller owns the answer (DeleteFormatAdapterPreset); null on
  // failure, with an error-log line.
  Preset* loadActivePreset(int videoMode, PresetInit& init);

  void load(DataContainer& container, int version);
  void save(DataContainer& container) const;

 private:
  std::string m_groupName;
  std::string m_folderName;
  std::map<int, std::string> m_activeNames;
};

class FFPresets {
 public:
  FFPresets() = default;
  FFPresets(const FFPresets&) = delete;
  FFPresets& operator=(const FFPresets&) = delete;
  virtual ~FFPresets();

  void clear();
  // The MPEG-2 (9) and H.264 (11) groups with no active names.
  void createDefaultGroups();
  MCPresets* find(int fileFormat) const;
  void copyFrom(const FFPresets& other);
  void load(DataContainer& container, int version);
  void save(DataContainer& container) const;
  Preset* loadActivePreset(int fileFormat, int videoMode, PresetInit& init);
  void setActivePresetName(int fileFormat, int videoMode, const std::string& name);
  bool operator==(const FFPresets& other) const;

  const std::map<int, MCPresets*>& groups() const { return m_groups; }

 private:
  std::map<int, MCPresets*> m_groups;  // owned
};

// The preset files shipped for each video mode, a low- and a high-quality
// one each.
struct PresetFileRow {
  INT32 videoMode;
  const char* fileName;
};
const PresetFileRow* getPresetFileTable(int& count);
// The low-quality preset file of the mode, or "".
const char* findPresetFile(int videoMode);

// The running program's folder with its last backslash ("" when unknown).
// Tests may name another folder for the preset files to live under.
std::string getProgramFolder();
void setProgramFolderForTests(const std::string& folder);
