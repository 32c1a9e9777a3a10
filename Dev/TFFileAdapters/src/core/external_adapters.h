// Loaders of the external adapter libraries: the built-in ones by type and
// the plug-in folder's by display name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "TFFilePlugin.h"

namespace tffa {

struct PluginRecord {
  HMODULE module = nullptr;
  TFFA_CreateAdapterProc createAdapter = nullptr;
  TFFA_CreatePresetProc createPreset = nullptr;
  TFFA_GetFilePluginInfoProc getFilePluginInfo = nullptr;
  alignas(8) BYTE info[TFFA_PLUGIN_INFO_BYTES] = {};

  // The display name at the start of the information block.
  const WCHAR* displayName() const { return reinterpret_cast<const WCHAR*>(info); }
};
static_assert(sizeof(PluginRecord) == 160);

class ExternalAdapters {
 public:
  ExternalAdapters() = default;
  ExternalAdapters(const ExternalAdapters&) = delete;
  ExternalAdapters& operator=(const ExternalAdapters&) = delete;
  virtual ~ExternalAdapters();

  virtual bool LoadPlugin(const char* path, PluginRecord& record);     // 0
  virtual void LoadAll();                                              // 1
  virtual void UnloadAll();                                            // 2
  virtual CTarnFormatAdapter* CreateAdapterByName(const WCHAR* name);  // 3
  virtual CTarnFormatAdapter* CreateAdapter(int type);                 // 4
  virtual Preset* CreatePreset(int type);                              // 5

  // Registers a loaded record under a type (the loader owns it after).
  void registerType(int type, PluginRecord* record);
  size_t typeCount() const { return m_byType.size(); }

 protected:
  static void freeRecord(PluginRecord* record);

 private:
  std::map<int, PluginRecord*> m_byType;
};

class TFFilePluginLoader : public ExternalAdapters {
 public:
  ~TFFilePluginLoader() override;

  void LoadAll() override;
  void UnloadAll() override;
  CTarnFormatAdapter* CreateAdapterByName(const WCHAR* name) override;
  CTarnFormatAdapter* CreateAdapter(int type) override;
  Preset* CreatePreset(int type) override;
  virtual int GetCount();                   // 6
  virtual const WCHAR* GetName(int index);  // 7

  // Loads every library of one plug-in folder (a folder path ending with its
  // separator); LoadAll calls it for each folder it scans.
  void LoadFolder(const std::string& folder);
  // The folders LoadAll scans: "TFFilePlugin\" under the adapter library's
  // own folder, then under each configured plug-in folder.
  static std::vector<std::string> pluginFolders();

 private:
  std::map<std::u16string, PluginRecord*> m_byName;
  std::vector<PluginRecord*> m_replaced;  // libraries whose name a later one took
};

// The file names of the two built-in external adapter libraries.
constexpr const char* kMpegAdapterLibrary = "TFMCMpeg.dll";
constexpr const char* kH264AdapterLibrary = "TFMCH264.dll";
constexpr const char* kPluginFolderName = "TFFilePlugin";

}  // namespace tffa
