// Folder space limits (tarn/disk_space.h) and the charge every file write of
// the layer pays against them.
#include "tarn/disk_space.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "w2_common.h"

namespace tarn::disk_space {
namespace {

// Keeps a byte budget per folder and charges file growth against it. LimitFolder, ClearFolder and
// FolderBytesLeft manage the budgets, ChargeFolderSpace spends them and FolderSpaceFor reports
// what a path could still use. The list is guarded by g_lock; g_any only tells the two path
// functions whether a limit exists, so that they skip the path work and the lock when none does.
struct Limit {
  std::string folder;  // absolute, normalised, without a trailing '/'
  uint64_t left;
};

std::mutex g_lock;
std::vector<Limit> g_limits;
std::atomic<bool> g_any{false};

std::string Normal(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  // Works on the text alone and does not resolve symbolic links: "/a/b/../c/" becomes "/a/c".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Below(const std::string& path, const std::string& folder) {
  // The '/' test keeps "/data2/x" out of "/data", and the size test leaves out the folder itself.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}

}  // namespace

void LimitFolder(const std::string& folder, uint64_t bytes) {
  const std::string f = Normal(folder);
  std::lock_guard l(g_lock);
  for (Limit& limit : g_limits)
    if (limit.folder == f) {
      limit.left = bytes;
      return;
    }
  g_limits.push_back(Limit{f, bytes});
  g_any.store(true);
}

void ClearFolder(const std::string& folder) {
  const std::string f = Normal(folder);
  std::lock_guard l(g_lock);
  std::erase_if(g_limits, [&](const Limit& limit) { return limit.folder == f; });
  g_any.store(!g_limits.empty());
}

uint64_t FolderBytesLeft(const std::string& folder) {
  const std::string f = Normal(folder);
  std::lock_guard l(g_lock);
  for (const Limit& limit : g_limits)
    if (limit.folder == f) return limit.left;
  return UINT64_MAX;
}

}  // namespace tarn::disk_space

namespace tarn::win32 {

DWORD ChargeFolderSpace(const std::string& path, int fd, uint64_t offset, uint64_t length) {
  using namespace tarn::disk_space;
  if (!g_any.load(std::memory_order_acquire) || length == 0) return ERROR_SUCCESS;
  const std::string file = Normal(path);
  std::lock_guard l(g_lock);
  Limit* hit = nullptr;
  // The longest matching folder wins and is the only one charged; a limit on a parent folder is
  // not touched.
  for (Limit& limit : g_limits)
    if (Below(file, limit.folder) && (!hit || limit.folder.size() > hit->folder.size())) hit = &limit;
  if (!hit) return ERROR_SUCCESS;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_SUCCESS;
  const uint64_t end = offset + length, size = uint64_t(st.st_size);
  // Only bytes beyond the present end cost: size 100, offset 80 and length 50 end at 130 and cost
  // 30; overwriting costs nothing.
  const uint64_t growth = end > size ? end - size : 0;
  if (growth > hit->left) return ERROR_DISK_FULL;
  hit->left -= growth;
  return ERROR_SUCCESS;
}

uint64_t FolderSpaceFor(const std::string& path) {
  using namespace tarn::disk_space;
  if (!g_any.load(std::memory_order_acquire)) return UINT64_MAX;
  const std::string p = Normal(path);
  std::lock_guard l(g_lock);
  const Limit* hit = nullptr;
  for (const Limit& limit : g_limits)
    if ((p == limit.folder || Below(p, limit.folder)) && (!hit || limit.folder.size() > hit->folder.size()))
      hit = &limit;
  return hit ? hit->left : UINT64_MAX;
}

}  // namespace tarn::win32
