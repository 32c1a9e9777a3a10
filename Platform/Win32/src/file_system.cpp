// Directories, attributes, searching, disk space, the current and temporary
// folders and the C run time's path helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io_object.h"
#include "tarn/paths.h"
#include "w2_common.h"
#include "win32/file.h"

namespace tarn::win32 {

// Provides the Win32 file, directory, search and path calls on top of POSIX ones. The exported
// functions are thin: wide forms narrow their arguments and end up in the same core as the narrow
// forms, and text results are widened on the way back. A core maps the Windows name to a POSIX
// path, makes the system call and turns a failure into a last-error code. A search reads the whole
// folder when it is opened, and the handle then walks that stored list. The process's working
// directory is shared state: setting it changes how later relative names are resolved.
uint64_t AcquireShare(dev_t dev, ino_t ino, bool read, bool write, bool del, DWORD share);
void ReleaseShare(dev_t dev, ino_t ino, uint64_t id);
bool HeldWithoutDeleteShare(dev_t dev, ino_t ino);
FILETIME FileTimeFromTimespec(const struct timespec& ts);

namespace {

// Maps a Windows path; false with ERROR_PATH_NOT_FOUND for a drive with no root
// or a null / empty name.
bool Map(const char* name, std::string* out) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A mapping that succeeds but yields an empty path is refused as well, so after a true result
  // callers may rely on a non-empty string; FindFirstCore calls back() on it without a test.
  std::optional<std::string> p = paths::ToPosix(std::string_view(name));
  if (!p || p->empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *out = std::move(*p);
  return true;
}

// Written by SetFileAttributesCore and read by AttributesOf. Changing the name would make files
// already marked hidden lose their mark.
constexpr const char* kHiddenAttribute = "user.tarnfell.hidden";

// Builds the attribute word from the mode bits, the last part of the name and the hidden mark. A
// regular file "a.txt" with mode 0644 gets only ARCHIVE; with 0444 it gets only READONLY, because
// ARCHIVE is added only when nothing else was set.
DWORD AttributesOf(const struct stat& st, const std::string& name) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  // Read-only means that nobody may write: a file with mode 0464 still counts as writable because
  // of its group bit.
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= FILE_ATTRIBUTE_READONLY;
  // Pipes and sockets in the file system are no disk files either.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    a |= FILE_ATTRIBUTE_DEVICE;
  size_t slash = name.find_last_of('/');
  // Only the last path part decides, so "/home/.x/a" is not hidden by its folder. A path ending in
  // a slash leaves an empty part, which the test below must rule out before it looks at the first
  // character.
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!base.empty() && base[0] == '.' && base != "." && base != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  // The hidden attribute set on a file is kept with it, as an extended attribute.
  char flag = 0;
  // The mark counts only if its value is exactly the one byte '1'. A longer value does not fit the
  // one-byte buffer, so getxattr fails and the file is taken as not marked.
  if (getxattr(name.c_str(), kHiddenAttribute, &flag, 1) == 1 && flag == '1') a |= FILE_ATTRIBUTE_HIDDEN;
  // NORMAL is left for things that are neither regular files nor any kind tested above, such as a
  // dangling symbolic link that FindFirstCore recorded through lstat.
  if (a == 0) a = S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_NORMAL;
  return a;
}

// Copies `text` into a caller's buffer of `size` units with the Windows rule:
// the length without the terminator when it fits, else the size needed with it.
template <class Char>
DWORD CopyOut(const std::basic_string<Char>& text, DWORD size, Char* buffer) {
  // The terminator needs a unit of its own. For the four characters "C:\a", a size of 5 copies and
  // returns 4, while a size of 4 writes nothing and returns 5. With a real buffer, a result below
  // `size` therefore means that the text was copied.
  if (!buffer || size < text.size() + 1) return DWORD(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return DWORD(text.size());
}

// Returning to the last '*' is enough, since an earlier one can gain nothing more. For "*ab"
// against "aab", the first 'a' matches, 'b' fails on the second 'a', the star then takes in one
// character, and "ab" matches the rest.
bool WildcardMatch(const char* pattern, const char* name) {
  // Case-blind '*' and '?' matching with backtracking over the last '*'.
  const char* star = nullptr;
  // Where in the name to try again after a mismatch. Each retry moves it one character on, so the
  // star swallows one more and the loop must end.
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || (*pattern && FoldAscii(*pattern) == FoldAscii(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The name is used up here. Leftover stars match nothing and were skipped; any other leftover,
  // as in "a?" against "a", means no match.
  return *pattern == 0;
}

// The name is the bare directory entry without its folder. The stat data describes a link's
// target, or the link itself when the target cannot be reached.
struct FindEntry {
  std::string name;
  struct stat st;
};

// State behind a search handle. `next` is the index of the entry to hand out next; it starts at 1
// for the caller, because FindFirstCore has already delivered entry 0.
class FindObject : public Object {
 public:
  FindObject() : Object(ObjectKind::FindFile) {}
  std::vector<FindEntry> entries;
  size_t next = 0;
};

void FillFindData(const FindEntry& e, WIN32_FIND_DATAA* d) {
  memset(d, 0, sizeof *d);
  d->dwFileAttributes = AttributesOf(e.st, e.name);
  // The status-change time is reported as the creation time, here and in GetFileAttributesExCore,
  // so a chmod moves it too.
  d->ftCreationTime = FileTimeFromTimespec(e.st.st_ctim);
  d->ftLastAccessTime = FileTimeFromTimespec(e.st.st_atim);
  d->ftLastWriteTime = FileTimeFromTimespec(e.st.st_mtim);
  uint64_t size = S_ISDIR(e.st.st_mode) ? 0 : uint64_t(e.st.st_size);
  // The 64-bit size is split into two halves: 5,000,000,000 bytes give a high part of 1 and a low
  // part of 705,032,704. Folders report 0.
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size);
  // strncpy adds no terminator when it cuts a long name. The memset above already zeroed the last
  // character, so the result stays terminated.
  strncpy(d->cFileName, e.name.c_str(), MAX_PATH - 1);
}

void WidenFindData(const WIN32_FIND_DATAA& a, WIN32_FIND_DATAW* w) {
  memset(w, 0, sizeof *w);
  w->dwFileAttributes = a.dwFileAttributes;
  w->ftCreationTime = a.ftCreationTime;
  w->ftLastAccessTime = a.ftLastAccessTime;
  w->ftLastWriteTime = a.ftLastWriteTime;
  w->nFileSizeHigh = a.nFileSizeHigh;
  w->nFileSizeLow = a.nFileSizeLow;
  std::u16string name = Widen(a.cFileName);
  // Copies at most MAX_PATH - 1 units; the zeroed structure supplies the terminator.
  std::copy_n(name.begin(), std::min<size_t>(name.size(), MAX_PATH - 1), w->cFileName);
}

// Falls back to the root when getcwd fails, for example because the working directory has been
// removed, so callers always get a usable path.
std::string CurrentDirectoryPosix() {
  std::vector<char> buf(PATH_MAX);
  if (!getcwd(buf.data(), buf.size())) return "/";
  return buf.data();
}

std::string TempFolder() {
  const char* t = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = t && *t ? t : "/tmp";
  std::string w = paths::ToWindows(dir);
  // Callers append a file name directly to this folder, so the closing backslash has to be there,
  // and must not be doubled if the mapping already gave one.
  if (w.empty() || w.back() != '\\') w += '\\';
  return w;
}

// Absolute Windows form of `rel` with "." and ".." resolved.
std::string FullPath(const std::string& rel) {
  std::string in = rel;
  // Forward slashes are turned first, since everything below looks for backslashes only.
  for (char& c : in) {
    if (c == '/') c = '\\';
  }
  std::string base;
  if (in.size() >= 2 && in[1] == ':') {
    base = in.substr(0, 2);
    in = in.substr(2);
    if (in.empty() || in[0] != '\\') in = "\\" + in;  // drive-relative: from the drive's root
  } else if (!in.empty() && in[0] == '\\') {
    std::string cwd = paths::ToWindows(CurrentDirectoryPosix());
    // A rooted name without a drive takes the drive of the current directory: "\x" while in
    // "D:\work" becomes "D:\x".
    base = cwd.size() >= 2 && cwd[1] == ':' ? cwd.substr(0, 2) : std::string();
  } else {
    std::string cwd = paths::ToWindows(CurrentDirectoryPosix());
    if (cwd.size() >= 2 && cwd[1] == ':') {
      base = cwd.substr(0, 2);
      in = cwd.substr(2) + "\\" + in;
    } else {
      in = cwd + "\\" + in;
    }
  }
  // The kept path parts work as a stack. With the current directory "C:\work\a" and the name
  // "..\b\.\c\", the text is "\work\a\..\b\.\c\"; "a" is pushed and popped again, "." is dropped,
  // and the result is "C:\work\b\c\". No file system access is made, so links are not followed and
  // the path need not exist.
  std::vector<std::string> parts;
  size_t i = 0;
  bool trailing = !in.empty() && in.back() == '\\';
  while (i <= in.size()) {
    size_t j = in.find('\\', i);
    if (j == std::string::npos) j = in.size();
    std::string part = in.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root is ignored, so the path cannot climb above its drive: "C:\..\x" gives
      // "C:\x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // Empty parts come from the leading, trailing or doubled separators and are dropped, which
      // also joins "a\\b" into "a\b".
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = base + "\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  // A closing separator given by the caller is kept, except at the root, where the one written
  // after the drive already serves.
  if (trailing && !parts.empty()) out += '\\';
  return out;
}

// Copies the contents and, for a newly created file, the permission bits as reduced by the umask.
// It takes mapped POSIX paths and sets the last error itself, so CopyFileCore and MoveFileCore
// just pass its result on.
bool CopyFileImpl(const std::string& from, const std::string& to, bool fail_if_exists) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetErrorFromErrno(errno, &from);
    return false;
  }
  struct stat st;
  // Opening a folder for reading succeeds on Linux, so folders have to be caught here.
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0), st.st_mode & 0777);
  if (out < 0) {
    // The code is worked out before close, which may overwrite errno.
    DWORD err = ErrorFromErrno(errno, &to);
    close(in);
    // A copy reports an existing target as ERROR_FILE_EXISTS, while MoveFileCore uses
    // ERROR_ALREADY_EXISTS for the same situation.
    SetLastError(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : err);
    return false;
  }
  // An existing target may be longer than the source. Without the cut, copying 10 bytes over a
  // 30-byte file would leave 20 old bytes at the end.
  bool ok = ftruncate(out, 0) == 0;
  off_t offset = 0;
  while (ok && offset < st.st_size) {
    // One call may send less than asked, and sendfile moves `offset` on by what it did send. Linux
    // sends at most 2,147,479,552 bytes at a time, so a file of 5,000,000,000 bytes takes at least
    // three rounds.
    ssize_t n = sendfile(out, in, &offset, size_t(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
  }
  // Saved before the two close calls, which can change errno.
  int err = errno;
  close(in);
  close(out);
  if (!ok) {
    SetErrorFromErrno(err);
    return false;
  }
  return true;
}

}  // namespace

// ---- Narrow cores -------------------------------------------------------------

namespace {

BOOL DeleteFileCore(const char* name) {
  std::string p;
  if (!Map(name, &p)) return FALSE;
  struct stat st;
  // lstat looks at a link itself, not its target, which fits unlink: deleting a link leaves the
  // target alone.
  if (lstat(p.c_str(), &st) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode) || !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) {
    SetLastError(ERROR_ACCESS_DENIED);  // folders and read-only files
    return FALSE;
  }
  // unlink would succeed even while the file is open, so the sharing rule has to be checked by
  // hand, using the device and inode numbers that identify the file whatever name it was reached
  // by.
  if (HeldWithoutDeleteShare(st.st_dev, st.st_ino)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (unlink(p.c_str()) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  return TRUE;
}

// Tries a plain rename first, and copies only when the two paths lie on different file systems,
// the flags permit it and the source is no folder.
BOOL MoveFileCore(const char* from, const char* to, DWORD flags) {
  std::string a, b;
  if (!Map(from, &a) || !Map(to, &b)) return FALSE;
  struct stat st;
  if (lstat(a.c_str(), &st) != 0) {
    SetErrorFromErrno(errno, &a);
    return FALSE;
  }
  struct stat dst;
  // rename silently replaces an existing file, so this test is what makes a move without
  // MOVEFILE_REPLACE_EXISTING fail. With lstat, a dangling link at the target counts as existing
  // too.
  if (lstat(b.c_str(), &dst) == 0 && !(flags & MOVEFILE_REPLACE_EXISTING)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (rename(a.c_str(), b.c_str()) == 0) return TRUE;
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
    // The target may be overwritten here, because the test above has already refused an unwanted
    // replacement. The source is removed only after the copy has succeeded.
    if (!CopyFileImpl(a, b, false)) return FALSE;
    unlink(a.c_str());
    return TRUE;
  }
  SetErrorFromErrno(errno, &b);
  return FALSE;
}

BOOL CopyFileCore(const char* from, const char* to, BOOL fail_if_exists) {
  std::string a, b;
  if (!Map(from, &a) || !Map(to, &b)) return FALSE;
  return CopyFileImpl(a, b, fail_if_exists) ? TRUE : FALSE;
}

BOOL CreateDirectoryCore(const char* name) {
  std::string p;
  if (!Map(name, &p)) return FALSE;
  if (mkdir(p.c_str(), 0777) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  return TRUE;
}

// rmdir removes only empty folders; one with contents fails and leaves them untouched.
BOOL RemoveDirectoryCore(const char* name) {
  std::string p;
  if (!Map(name, &p)) return FALSE;
  if (rmdir(p.c_str()) != 0) {
    DWORD err = ErrorFromErrno(errno, &p);
    if (errno == ENOTDIR) err = ERROR_DIRECTORY;
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesCore(const char* name) {
  std::string p;
  if (!Map(name, &p)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // stat follows links, so a link reports its target's attributes and a dangling link fails as a
  // missing file would.
  if (stat(p.c_str(), &st) != 0) {
    SetErrorFromErrno(errno, &p);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st, p);
}

BOOL GetFileAttributesExCore(const char* name, GET_FILEEX_INFO_LEVELS level, void* info) {
  if (level != GetFileExInfoStandard || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string p;
  if (!Map(name, &p)) return FALSE;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = AttributesOf(st, p);
  d->ftCreationTime = FileTimeFromTimespec(st.st_ctim);
  d->ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
  d->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size);
  return TRUE;
}

// Only the read-only and hidden flags have an effect; other bits in `attributes` are ignored. A
// missing flag is cleared, so a caller that wants to change one must pass the other's present
// state as well.
BOOL SetFileAttributesCore(const char* name, DWORD attributes) {
  std::string p;
  if (!Map(name, &p)) return FALSE;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Read-only takes the write bit from everyone, but clearing it gives the bit back only to the
    // owner: 0664 becomes 0444 and then 0644.
    mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode |= S_IWUSR;
  }
  if (chmod(p.c_str(), mode) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  if (attributes & FILE_ATTRIBUTE_HIDDEN)
    setxattr(p.c_str(), kHiddenAttribute, "1", 1, 0);
  else
    removexattr(p.c_str(), kHiddenAttribute);
  return TRUE;
}

// Splits the pattern at its last separator, reads the folder at once and keeps the matching
// entries in the handle's object. Files created or deleted later do not change the list. Wildcards
// work only in the last part; the folder part is mapped as a literal path.
HANDLE FindFirstCore(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!pattern || !*pattern) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string pat = pattern;
  size_t sep = pat.find_last_of("\\/");
  std::string folder = sep == std::string::npos ? std::string(".") : pat.substr(0, sep + 1);
  std::string mask = sep == std::string::npos ? pat : pat.substr(sep + 1);
  if (folder.size() == 2 && folder[1] == ':') folder += "\\";
  // A pattern ending in a separator, such as "C:\dir\", names nothing to look for.
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // By Windows custom "*.*" means every name, yet the matcher would insist on a dot and miss
  // "Makefile".
  if (mask == "*.*") mask = "*";
  std::string dir;
  if (!Map(folder.c_str(), &dir)) return INVALID_HANDLE_VALUE;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // A missing folder gives ERROR_PATH_NOT_FOUND; an existing folder without a match gives
    // ERROR_FILE_NOT_FOUND further down.
    SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  while (dirent* e = readdir(d)) {
    if (!WildcardMatch(mask.c_str(), e->d_name)) continue;
    FindEntry entry{e->d_name, {}};
    std::string full = dir + (dir.back() == '/' ? "" : "/") + e->d_name;
    // stat fails for a dangling link, so lstat is tried to keep the link in the list. An entry for
    // which both fail, for instance one deleted since readdir returned it, is left out.
    if (stat(full.c_str(), &entry.st) != 0 && lstat(full.c_str(), &entry.st) != 0) continue;
    find->entries.push_back(std::move(entry));
  }
  closedir(d);
  // readdir returns names in no set order. Sorting without regard to case gives callers a stable,
  // Windows-like listing.
  std::sort(find->entries.begin(), find->entries.end(),
            [](const FindEntry& a, const FindEntry& b) { return FoldCase(a.name) < FoldCase(b.name); });
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FillFindData(find->entries[0], data);
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return InsertObject(find);
}

// The handle is checked before `data`, so a bad handle fails even with a null buffer. At the end
// of the list `next` stays put, and further calls keep returning ERROR_NO_MORE_FILES.
BOOL FindNextCore(HANDLE h, WIN32_FIND_DATAA* data) {
  auto find = ReferenceObjectAs<FindObject>(h, ObjectKind::FindFile);
  if (!find) return FALSE;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  FillFindData(find->entries[find->next++], data);
  return TRUE;
}

BOOL DiskFreeCore(const char* root, DWORD* spc, DWORD* bps, DWORD* free_clusters, DWORD* total_clusters) {
  // A null root means the current directory, which is a POSIX path already and must not go through
  // Map. An empty root is not the same and fails there.
  std::string p = root ? std::string() : CurrentDirectoryPosix();
  if (root && !Map(root, &p)) return FALSE;
  struct statvfs vfs;
  if (statvfs(p.c_str(), &vfs) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  DWORD sector = SectorSizeOfPath(p);
  uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (block < sector) block = sector;
  // With 4096-byte blocks and 512-byte sectors this is 8.
  uint64_t per_cluster = block / sector;
  if (spc) *spc = DWORD(per_cluster);
  if (bps) *bps = sector;
  // The interface has only 32 bits for the count. Limiting it keeps a huge volume from wrapping
  // round to a small number: 0x100000001 blocks would otherwise read as 1.
  if (free_clusters) *free_clusters = DWORD(std::min<uint64_t>(vfs.f_bavail, 0xFFFFFFFFu));
  if (total_clusters) *total_clusters = DWORD(std::min<uint64_t>(vfs.f_blocks, 0xFFFFFFFFu));
  return TRUE;
}

// Reports bytes in 64 bits, so the counts need no limiting here. `avail` is built on the blocks
// open to ordinary users and `free_total` on all free ones, reserved blocks included.
BOOL DiskFreeExCore(const char* dir, ULARGE_INTEGER* avail, ULARGE_INTEGER* total,
                    ULARGE_INTEGER* free_total) {
  std::string p = dir ? std::string() : CurrentDirectoryPosix();
  if (dir && !Map(dir, &p)) return FALSE;
  struct statvfs vfs;
  if (statvfs(p.c_str(), &vfs) != 0) {
    SetErrorFromErrno(errno, &p);
    return FALSE;
  }
  uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // A folder given a limit reports what it may still grow by as its free space.
  const uint64_t left = tarn::win32::FolderSpaceFor(p);
  if (avail) avail->QuadPart = std::min<uint64_t>(block * vfs.f_bavail, left);
  if (total) total->QuadPart = block * vfs.f_blocks;
  if (free_total) free_total->QuadPart = std::min<uint64_t>(block * vfs.f_bfree, left);
  return TRUE;
}

// chdir acts on the whole process, so all threads see the new directory in relative names and in
// GetCurrentDirectory.
BOOL SetCurrentDirectoryCore(const char* name) {
  std::string p;
  if (!Map(name, &p)) return FALSE;
  if (chdir(p.c_str()) != 0) {
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFromErrno(errno, &p));
    return FALSE;
  }
  return TRUE;
}

}  // namespace
}  // namespace tarn::win32

using namespace tarn::win32;

BOOL WINAPI DeleteFileA(LPCSTR name) { return DeleteFileCore(name); }
BOOL WINAPI DeleteFileW(LPCWSTR name) {
  return name ? DeleteFileCore(Narrow(name).c_str()) : DeleteFileCore(nullptr);
}
BOOL WINAPI MoveFileA(LPCSTR a, LPCSTR b) { return MoveFileCore(a, b, 0); }
BOOL WINAPI MoveFileW(LPCWSTR a, LPCWSTR b) { return MoveFileExW(a, b, 0); }
BOOL WINAPI MoveFileExA(LPCSTR a, LPCSTR b, DWORD flags) { return MoveFileCore(a, b, flags); }
BOOL WINAPI MoveFileExW(LPCWSTR a, LPCWSTR b, DWORD flags) {
  // One null name is passed on as two; Map refuses the first, and the caller gets
  // ERROR_PATH_NOT_FOUND.
  if (!a || !b) return MoveFileCore(nullptr, nullptr, flags);
  return MoveFileCore(Narrow(a).c_str(), Narrow(b).c_str(), flags);
}
BOOL WINAPI CopyFileA(LPCSTR a, LPCSTR b, BOOL fail) { return CopyFileCore(a, b, fail); }
BOOL WINAPI CopyFileW(LPCWSTR a, LPCWSTR b, BOOL fail) {
  if (!a || !b) return CopyFileCore(nullptr, nullptr, fail);
  return CopyFileCore(Narrow(a).c_str(), Narrow(b).c_str(), fail);
}
BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) { return CreateDirectoryCore(name); }
BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  // The temporary string from Narrow lives until the end of the full expression, so the pointer is
  // valid during the call. Storing it in a variable first would leave it dangling.
  return CreateDirectoryCore(name ? Narrow(name).c_str() : nullptr);
}
BOOL WINAPI RemoveDirectoryA(LPCSTR name) { return RemoveDirectoryCore(name); }
BOOL WINAPI RemoveDirectoryW(LPCWSTR name) {
  return RemoveDirectoryCore(name ? Narrow(name).c_str() : nullptr);
}
DWORD WINAPI GetFileAttributesA(LPCSTR name) { return GetFileAttributesCore(name); }
DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
  return GetFileAttributesCore(name ? Narrow(name).c_str() : nullptr);
}
BOOL WINAPI GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  return GetFileAttributesExCore(name, level, info);
}
BOOL WINAPI GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  return GetFileAttributesExCore(name ? Narrow(name).c_str() : nullptr, level, info);
}
BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD a) { return SetFileAttributesCore(name, a); }
BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD a) {
  return SetFileAttributesCore(name ? Narrow(name).c_str() : nullptr, a);
}

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) { return FindFirstCore(pattern, data); }
HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  // The core tests for a null `data` before it reads the pattern, so this always ends in
  // ERROR_INVALID_PARAMETER, whatever the pattern is.
  if (!data) return FindFirstCore(pattern ? "x" : nullptr, nullptr);
  WIN32_FIND_DATAA a;
  HANDLE h = FindFirstCore(pattern ? Narrow(pattern).c_str() : nullptr, &a);
  if (h != INVALID_HANDLE_VALUE) WidenFindData(a, data);
  return h;
}
BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { return FindNextCore(h, data); }
BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  WIN32_FIND_DATAA a;
  // A null `data` is passed on as null, which makes the core fail, so the widening below is never
  // reached without a target.
  if (!FindNextCore(h, data ? &a : nullptr)) return FALSE;
  WidenFindData(a, data);
  return TRUE;
}
BOOL WINAPI FindClose(HANDLE h) {
  // Checks the kind first, as CloseHandle would otherwise close a handle that belongs to something
  // other than a search.
  if (!ReferenceObject(h, ObjectKind::FindFile)) return FALSE;
  return CloseHandle(h);
}

BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD fc, LPDWORD tc) {
  return DiskFreeCore(root, spc, bps, fc, tc);
}
BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR root, LPDWORD spc, LPDWORD bps, LPDWORD fc, LPDWORD tc) {
  return root ? DiskFreeCore(Narrow(root).c_str(), spc, bps, fc, tc)
              : DiskFreeCore(nullptr, spc, bps, fc, tc);
}
BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR dir, PULARGE_INTEGER a, PULARGE_INTEGER t, PULARGE_INTEGER f) {
  return DiskFreeExCore(dir, a, t, f);
}
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER a, PULARGE_INTEGER t, PULARGE_INTEGER f) {
  return dir ? DiskFreeExCore(Narrow(dir).c_str(), a, t, f) : DiskFreeExCore(nullptr, a, t, f);
}

DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  return CopyOut(tarn::paths::ToWindows(CurrentDirectoryPosix()), size, buffer);
}
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  return CopyOut(Widen(tarn::paths::ToWindows(CurrentDirectoryPosix())), size, buffer);
}
BOOL WINAPI SetCurrentDirectoryA(LPCSTR name) { return SetCurrentDirectoryCore(name); }
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR name) {
  return SetCurrentDirectoryCore(name ? Narrow(name).c_str() : nullptr);
}
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) { return CopyOut(TempFolder(), size, buffer); }
DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) { return CopyOut(Widen(TempFolder()), size, buffer); }

// With a non-zero `unique` the name is only put together: no file is created and none is looked
// for. With zero, numbers are tried until a new file could be created, and that empty file is left
// in place to hold the name. `out` must have room for MAX_PATH characters.
UINT WINAPI GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out) {
  if (!path || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string folder = path;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  // At most three characters of the prefix are used: "backup" with the number 0x1A2B gives
  // "bac1A2B.tmp".
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : std::string();
  for (UINT attempt = 0; attempt < 0x10000; ++attempt) {
    UINT n = unique ? unique : ((UINT(getpid()) + attempt * 7919u + UINT(rand())) & 0xFFFF);
    // Zero is the failure result of this function, so it cannot serve as a number.
    if (!n) continue;
    char hex[8];
    snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    std::string name = folder + pre + hex + ".tmp";
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    if (unique) {
      strcpy(out, name.c_str());
      return unique;
    }
    // CREATE_NEW tests and claims the name in one step, so two processes cannot both be given the
    // same one.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      strcpy(out, name.c_str());
      return n;
    }
    // Only a taken name is worth another try. Other errors, such as a missing folder, would come
    // back each time, so they end the loop with the code CreateFileA has set.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

UINT WINAPI GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (!path || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Large enough, because the narrow function refuses names of MAX_PATH characters or more.
  char name[MAX_PATH];
  std::string pre = prefix ? Narrow(prefix) : std::string();
  UINT r = GetTempFileNameA(Narrow(path).c_str(), pre.c_str(), unique, name);
  if (r) {
    std::u16string w = Widen(name);
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = 0;
  }
  return r;
}

DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* file_part) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::string full = FullPath(name);
  DWORD r = CopyOut(full, size, buffer);
  if (file_part && r < size) {
    // Points into the caller's buffer at the last part of the path. A path that ends in a
    // separator has no file part and gives null.
    size_t sep = full.find_last_of('\\');
    *file_part = (sep == std::string::npos || sep + 1 == full.size()) ? nullptr : buffer + sep + 1;
  }
  return r;
}

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string full = Widen(FullPath(Narrow(name)));
  DWORD r = CopyOut(full, size, buffer);
  if (file_part && r < size) {
    size_t sep = full.find_last_of(u'\\');
    *file_part = (sep == std::u16string::npos || sep + 1 == full.size()) ? nullptr : buffer + sep + 1;
  }
  return r;
}

// ---- C run time path helpers ---------------------------------------------------

namespace {

// Cuts the path at the drive colon, the last separator and the last dot after it.
// "C:\a.b\c.tar.gz" gives "C:", "\a.b\", "c.tar" and ".gz"; the dot in the folder does not count.
// A name like ".profile" is all extension with an empty file name.
template <class Char>
void SplitPath(const Char* path, Char* drive, Char* dir, Char* fname, Char* ext) {
  std::basic_string<Char> p = path ? path : std::basic_string<Char>();
  std::basic_string<Char> d, rest = p;
  if (p.size() >= 2 && p[1] == Char(':')) {
    d = p.substr(0, 2);
    rest = p.substr(2);
  }
  size_t sep = rest.find_last_of(std::basic_string<Char>{Char('\\'), Char('/')});
  std::basic_string<Char> folder =
      sep == std::basic_string<Char>::npos ? std::basic_string<Char>() : rest.substr(0, sep + 1);
  std::basic_string<Char> name = sep == std::basic_string<Char>::npos ? rest : rest.substr(sep + 1);
  size_t dot = name.find_last_of(Char('.'));
  std::basic_string<Char> e =
      dot == std::basic_string<Char>::npos ? std::basic_string<Char>() : name.substr(dot);
  if (dot != std::basic_string<Char>::npos) name.resize(dot);
  // Null outputs are skipped, so a caller may ask for just some parts. `cap` includes the
  // terminator, and longer parts are cut to fit.
  auto put = [](Char* out, const std::basic_string<Char>& s, size_t cap) {
    if (!out) return;
    size_t n = std::min(s.size(), cap - 1);
    std::copy_n(s.begin(), n, out);
    out[n] = 0;
  };
  put(drive, d, _MAX_DRIVE);
  put(dir, folder, _MAX_DIR);
  put(fname, name, _MAX_FNAME);
  put(ext, e, _MAX_EXT);
}

// Adds the punctuation that is missing: "C", "dir", "a" and "txt" give "C:dir\a.txt". No separator
// is put between drive and folder, so "C:\dir" needs a folder that starts with one.
template <class Char>
void MakePath(Char* out, const Char* drive, const Char* dir, const Char* fname, const Char* ext) {
  std::basic_string<Char> p;
  if (drive && *drive) {
    // Only the first character is used, so "C" and "C:" give the same result.
    p += drive[0];
    p += Char(':');
  }
  if (dir && *dir) {
    p += dir;
    if (p.back() != Char('\\') && p.back() != Char('/')) p += Char('\\');
  }
  if (fname) p += fname;
  if (ext && *ext) {
    if (*ext != Char('.')) p += Char('.');
    p += ext;
  }
  // An overlong path is cut without notice, and the caller's buffer must hold _MAX_PATH units.
  size_t n = std::min<size_t>(p.size(), _MAX_PATH - 1);
  std::copy_n(p.begin(), n, out);
  out[n] = 0;
}

}  // namespace

void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
  SplitPath(path, drive, dir, fname, ext);
}
void _wsplitpath(const WCHAR* path, WCHAR* drive, WCHAR* dir, WCHAR* fname, WCHAR* ext) {
  SplitPath(path, drive, dir, fname, ext);
}
void _makepath(char* path, const char* drive, const char* dir, const char* fname, const char* ext) {
  if (path) MakePath(path, drive, dir, fname, ext);
}
void _wmakepath(WCHAR* path, const WCHAR* drive, const WCHAR* dir, const WCHAR* fname, const WCHAR* ext) {
  if (path) MakePath(path, drive, dir, fname, ext);
}

// A null or empty name stands for the current directory. With a null `abs` the result is allocated
// with malloc and belongs to the caller, who must free it; otherwise `max` is the buffer's size
// including the terminator, and a path that is too long fails with ERANGE.
char* _fullpath(char* abs, const char* rel, size_t max) {
  std::string full = FullPath(rel && *rel ? rel : ".");
  if (!abs) {
    abs = static_cast<char*>(malloc(full.size() + 1));
    if (!abs) return nullptr;
    max = full.size() + 1;
  }
  if (full.size() + 1 > max) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(abs, full.c_str(), full.size() + 1);
  return abs;
}

WCHAR* _wfullpath(WCHAR* abs, const WCHAR* rel, size_t max) {
  std::u16string full = Widen(FullPath(rel && *rel ? Narrow(rel) : std::string(".")));
  if (!abs) {
    abs = static_cast<WCHAR*>(malloc((full.size() + 1) * sizeof(WCHAR)));
    if (!abs) return nullptr;
    // Brings `max` in line with the new block, in units rather than bytes, so that the size test
    // below passes whatever the caller gave.
    max = full.size() + 1;
  }
  if (full.size() + 1 > max) {
    errno = ERANGE;
    return nullptr;
  }
  std::copy(full.begin(), full.end(), abs);
  abs[full.size()] = 0;
  return abs;
}
