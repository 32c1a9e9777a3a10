/*
 * Loads adapter libraries at run time and makes adapters and presets through the functions they
 * export. ExternalAdapters finds a library by type number, while TFFilePluginLoader scans plug-in
 * folders and finds it by the display name the library reports. In both, LoadAll first unloads
 * what was there, LoadPlugin fills a record, and the create calls forward to the function pointers
 * in that record. The records own their module handles, and the code of an adapter lives in its
 * library, so adapters must be gone before UnloadAll or the loader's destructor runs.
 */
#include "external_adapters.h"

#include <tarn/module_search.h>
#include <tarn/paths.h>

#include <cstring>
#include <new>

#include "text_convert.h"

namespace tffa {

namespace {

// Gives null when the library does not export the name. Nothing checks the signature, so Proc must
// match what the library really exports.
template <typename Proc>
Proc lookUp(HMODULE module, const char* name) {
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The suffix must be given in lower case, because only the letters of the text are folded, and
// only ASCII ones.
bool endsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The folder (with its separator) of the module holding this code.
std::string ownFolder() {
  HMODULE self = nullptr;
  // The module is found by the address of this very function, which gives this library rather than
  // the program that loaded it. The reference count is left unchanged, so the handle must not be
  // freed.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ownFolder), &self))
    return std::string();
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(self, path, DWORD(sizeof path));
  // A length equal to the buffer size means the path was cut off, so it is not used.
  if (n == 0 || n >= sizeof path) return std::string();
  std::string folder(path, n);
  // A relative path would depend on the current directory, so it counts as no folder.
  const bool absolute = (folder.size() > 2 && folder[1] == ':') || folder[0] == '\\' || folder[0] == '/';
  if (!absolute) return std::string();
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

}  // namespace

ExternalAdapters::~ExternalAdapters() { ExternalAdapters::UnloadAll(); }

void ExternalAdapters::freeRecord(PluginRecord* record) {
  if (record == nullptr) return;
  if (record->module != nullptr) FreeLibrary(record->module);
  delete record;
}

// On false after a load attempt the record holds no module, so the caller just deletes it. On true
// the record owns the module until freeRecord releases it.
bool ExternalAdapters::LoadPlugin(const char* path, PluginRecord& record) {
  if (path == nullptr) return false;
  record.module = LoadLibraryA(path);
  if (record.module == nullptr) return false;
  record.createAdapter = lookUp<TFFA_CreateAdapterProc>(record.module, "createAdapter");
  record.createPreset = lookUp<TFFA_CreatePresetProc>(record.module, "createPreset");
  record.getFilePluginInfo = lookUp<TFFA_GetFilePluginInfoProc>(record.module, "getFilePluginInfo");
  // The library fills the block; clear it first and keep the name terminated
  // within its 64 characters whatever the library writes.
  std::memset(record.info, 0, sizeof record.info);
  if (record.getFilePluginInfo != nullptr) {
    record.getFilePluginInfo(record.info);
    reinterpret_cast<WCHAR*>(record.info)[TFFA_PLUGIN_NAME_CHARS - 1] = 0;
  }
  // createAdapter may be missing, since the create calls test it for null before use; the other
  // two functions are required.
  if (record.getFilePluginInfo == nullptr || record.createPreset == nullptr) {
    FreeLibrary(record.module);
    record.module = nullptr;
    return false;
  }
  return true;
}

// An earlier record of the same type is freed at once together with its library, so no adapter
// made by it may still be in use.
void ExternalAdapters::registerType(int type, PluginRecord* record) {
  auto it = m_byType.find(type);
  if (it != m_byType.end()) {
    freeRecord(it->second);
    it->second = record;
  } else {
    m_byType.emplace(type, record);
  }
}

void ExternalAdapters::LoadAll() {
  UnloadAll();
  const struct {
    const char* file;
    int type;
  } builtIn[] = {{kMpegAdapterLibrary, 8}, {kH264AdapterLibrary, 9}};
  for (const auto& lib : builtIn) {
    auto* record = new (std::nothrow) PluginRecord();
    if (record == nullptr) continue;
    // A bare name: the system's library search looks beside this library and
    // in the program's folder, never in the current directory.
    if (LoadPlugin(lib.file, *record))
      registerType(lib.type, record);
    else
      delete record;
  }
}

void ExternalAdapters::UnloadAll() {
  for (auto& [type, record] : m_byType) freeRecord(record);
  m_byType.clear();
}

// This class knows its libraries by type only, so a name finds nothing here.
CTarnFormatAdapter* ExternalAdapters::CreateAdapterByName(const WCHAR*) { return nullptr; }

CTarnFormatAdapter* ExternalAdapters::CreateAdapter(int type) {
  auto it = m_byType.find(type);
  if (it == m_byType.end() || it->second->createAdapter == nullptr) return nullptr;
  return it->second->createAdapter(type);
}

Preset* ExternalAdapters::CreatePreset(int type) {
  auto it = m_byType.find(type);
  if (it == m_byType.end() || it->second->createPreset == nullptr) return nullptr;
  return it->second->createPreset(type);
}

// Frees the libraries held by name; the base destructor then frees those registered by type, which
// this class's UnloadAll does not touch.
TFFilePluginLoader::~TFFilePluginLoader() { TFFilePluginLoader::UnloadAll(); }

std::vector<std::string> TFFilePluginLoader::pluginFolders() {
  // Never relative to the current directory: the folder beside this library,
  // then the same folder under each configured plug-in folder.
  std::vector<std::string> folders;
  const std::string own = ownFolder();
  // Without this check an unknown own folder would give a path relative to the current directory.
  if (!own.empty()) folders.push_back(own + kPluginFolderName + "\\");
  for (const std::string& configured : tarn::modules::PluginFolders()) {
    // Only absolute paths in slash form are taken; they are converted to Windows form below.
    if (configured.empty() || configured[0] != '/') continue;
    std::string folder = tarn::paths::ToWindows(configured);
    if (folder.back() != '\\') folder += '\\';
    folder += std::string(kPluginFolderName) + "\\";
    bool known = false;
    // A folder listed twice would load each of its libraries twice. The comparison is by exact
    // text.
    for (const std::string& f : folders) known = known || f == folder;
    // The order matters: when two folders hold a library with the same display name, the one
    // scanned later takes the name.
    if (!known) folders.push_back(folder);
  }
  return folders;
}

void TFFilePluginLoader::LoadAll() {
  UnloadAll();
  for (const std::string& folder : pluginFolders()) LoadFolder(folder);
}

void TFFilePluginLoader::LoadFolder(const std::string& folder) {
  if (folder.empty()) return;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
  // A folder that does not exist or cannot be listed is simply passed over.
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // continue jumps to the loop condition, so FindNextFileA still moves on to the next entry.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // The name is bounded by its buffer whatever the listing put there.
    const std::string name(entry.cFileName, strnlen(entry.cFileName, sizeof entry.cFileName));
    if (!endsWithNoCase(name, ".dll") && !endsWithNoCase(name, ".so")) continue;
    auto* record = new (std::nothrow) PluginRecord();
    if (record == nullptr) continue;
    if (!LoadPlugin((folder + name).c_str(), *record)) {
      delete record;
      continue;
    }
    // The key is cut at the same length as in CreateAdapterByName, so that a lookup matches it.
    const std::u16string displayName(record->displayName(),
                                     wideLength(record->displayName(), TFFA_PLUGIN_NAME_CHARS));
    auto it = m_byName.find(displayName);
    if (it != m_byName.end()) {
      // The later library takes the name; the earlier one stays loaded until
      // UnloadAll, since adapters it made may still be alive.
      m_replaced.push_back(it->second);
      it->second = record;
    } else {
      m_byName.emplace(displayName, record);
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);
}

void TFFilePluginLoader::UnloadAll() {
  for (auto& [name, record] : m_byName) freeRecord(record);
  m_byName.clear();
  // Replaced records are no longer in the map and have to be freed separately.
  for (PluginRecord* record : m_replaced) freeRecord(record);
  m_replaced.clear();
}

// The name must match exactly, including case. A null or unknown name, or a library without
// createAdapter, gives null.
CTarnFormatAdapter* TFFilePluginLoader::CreateAdapterByName(const WCHAR* name) {
  if (name == nullptr) return nullptr;
  auto it = m_byName.find(std::u16string(name, wideLength(name, TFFA_PLUGIN_NAME_CHARS)));
  if (it == m_byName.end() || it->second->createAdapter == nullptr) return nullptr;
  return it->second->createAdapter(1);
}

// Plug-ins are reached by name only, so creation by type is switched off here, even for types
// registered through the base.
CTarnFormatAdapter* TFFilePluginLoader::CreateAdapter(int) { return nullptr; }
Preset* TFFilePluginLoader::CreatePreset(int) { return nullptr; }

int TFFilePluginLoader::GetCount() { return int(m_byName.size()); }

// The index follows the sorted order of the names, not the order of loading, so it can shift when
// libraries are added. The pointer leads into the record and is valid until UnloadAll.
const WCHAR* TFFilePluginLoader::GetName(int index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  auto it = m_byName.begin();
  std::advance(it, index);
  return it->second->displayName();
}

}  // namespace tffa
