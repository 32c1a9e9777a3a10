/*
 * Keeps one open read adapter and file description per media path, shared by those who ask for the
 * same file. open describes a file on first use and afterwards answers the same entry; release
 * drops a reference, and closeAll ends every entry. A file counts as open only if its frames fit
 * the frame buffer.
 */
#include "MediaFileMap.h"

#include "DebugLog.h"
#include "FrameFormats.h"

namespace {

std::u16string widePath(const std::string& path) {
  std::u16string wide;
  int needed = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (needed <= 0) return wide;
  wide.resize(size_t(needed));
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, reinterpret_cast<WCHAR*>(wide.data()), needed);
  // The length of -1 makes the count include the terminator: "a.mov" needs 6, and the string is
  // cut back to 5.
  wide.resize(size_t(needed - 1));
  return wide;
}

// A read adapter and the description of its file, or nothing.
bool describe(const std::string& path, CTarnFormatAdapter** adapter, std::unique_ptr<TFFA_FileInfo>* info) {
  // An adapter already there is used again, so reopen only reads the description afresh. On
  // failure a new adapter may remain set, and the caller must close it.
  if (*adapter == nullptr) {
    const std::u16string wide = widePath(path);
    if (wide.empty()) return false;
    *adapter = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), true);
    if (*adapter == nullptr) return false;
  }
  auto described = std::make_unique<TFFA_FileInfo>();
  if ((*adapter)->GetFileInfo(*described) == 0) return false;
  if (!framesFitBuffer(*described)) {
    logPrint("%s: frames of %dx%d in memory format %d do not fit a frame buffer\n", path.c_str(),
             described->frame_width, described->frame_height, described->memory_format);
    return false;
  }
  *info = std::move(described);
  return true;
}

void closeAdapter(CTarnFormatAdapter*& adapter) {
  if (adapter == nullptr) return;
  adapter->CloseRead();
  DeleteFormatAdapter(adapter);
  adapter = nullptr;
}

}  // namespace

bool framesFitBuffer(const TFFA_FileInfo& info, uint32_t bufferBytes) {
  if (!info.hasVideo) return false;
  const uint64_t computed = frameBytes(info.memory_format, info.frame_width, info.frame_height);
  if (computed == 0) return false;
  const uint64_t stated = info.frameBytes > 0 ? uint64_t(info.frameBytes) : 0;
  // The larger size counts: 1920x1080 at 2 bytes a pixel computes to 4,147,200, but a stated
  // 4,149,248 would be used.
  const uint64_t frame = computed > stated ? computed : stated;
  return frame + kAdapterAlignment <= bufferBytes;
}

FileMap::FileInfo::~FileInfo() { closeAdapter(adapter); }

FileMap::FileInfo* FileMap::open(const std::string& path) {
  auto found = m_files.find(path);
  // Adds no reference, neither here nor for a new entry.
  if (found != m_files.end()) return found->second;
  auto* entry = new FileInfo();
  entry->path = path;
  if (!describe(path, &entry->adapter, &entry->info)) {
    // A failed file leaves no entry, so the next open tries it again.
    delete entry;
    return nullptr;
  }
  m_files[path] = entry;
  return entry;
}

void FileMap::reopen(FileInfo* entry) {
  if (entry == nullptr) return;
  std::unique_ptr<TFFA_FileInfo> info;
  if (describe(entry->path, &entry->adapter, &info)) {
    entry->info = std::move(info);
  } else {
    closeAdapter(entry->adapter);
    entry->info.reset();
  }
}

void FileMap::release(FileInfo* entry) {
  // After closeAll the entries are deleted, so with an empty map the pointer must not be touched.
  if (entry == nullptr || m_files.empty()) return;
  // The last reference takes the entry out of the map first, so open cannot answer one that is
  // going away.
  if (entry->refCount() <= 1) {
    auto found = m_files.find(entry->path);
    if (found != m_files.end() && found->second == entry) m_files.erase(found);
  }
  entry->release(1);
}

void FileMap::closeAll() {
  // Deletes whatever the reference counts say; pointers still held are invalid afterwards.
  for (auto& [path, entry] : m_files) delete entry;
  m_files.clear();
}
