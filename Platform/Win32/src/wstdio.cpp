// The C run time's wide stdio forms over mapped paths, with the Windows rule
// that a file opened exclusively cannot be opened again while it is held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarn/paths.h"
#include "w2_common.h"
#include "win32/file.h"

namespace tarn::win32 {
// Opens, removes, renames, creates and probes files named by Windows paths, turning each path into
// a POSIX one before the system call. The open functions meet in OpenShared, which opens a
// descriptor, registers its access and share rule through AcquireShare, and wraps it in a FILE
// whose callbacks work on a Cookie. The share claim lives as long as that stream: CookieClose
// gives it back, then closes the descriptor and frees the Cookie. Failures are reported through
// errno, and the _s forms also return the code as their result.
uint64_t AcquireShare(dev_t dev, ino_t ino, bool read, bool write, bool del, DWORD share);
void ReleaseShare(dev_t dev, ino_t ino, uint64_t id);
}  // namespace tarn::win32

using namespace tarn::win32;

namespace {

// State behind one stream, owned by the FILE and deleted in CookieClose. dev and ino are kept
// because ReleaseShare finds the claim by file identity, not by path.
struct Cookie {
  int fd;
  dev_t dev;
  ino_t ino;
  uint64_t share_id;
};

// A read interrupted by a signal is retried, so EINTR does not reach the stream as an error; 0
// still means end of file.
ssize_t CookieRead(void* c, char* buf, size_t size) {
  ssize_t n;
  do n = read(static_cast<Cookie*>(c)->fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}
// Loops over short writes. Bytes already written win over a later error: if 4 of 10 go out and the
// next write fails, the result is 4, not -1.
ssize_t CookieWrite(void* c, const char* buf, size_t size) {
  size_t total = 0;
  while (total < size) {
    ssize_t n = write(static_cast<Cookie*>(c)->fd, buf + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total ? ssize_t(total) : -1;
    total += size_t(n);
  }
  return ssize_t(total);
}
// The stream passes the wanted offset in pos and expects the resulting absolute position back in
// it; on failure pos is left as it was.
int CookieSeek(void* c, off64_t* pos, int whence) {
  off64_t r = lseek64(static_cast<Cookie*>(c)->fd, *pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}
int CookieClose(void* c) {
  auto* k = static_cast<Cookie*>(c);
  ReleaseShare(k->dev, k->ino, k->share_id);
  int rc = close(k->fd);
  delete k;
  return rc;
}

// Opens `name` (a Windows path) with a C mode string ("rb", "w+", "a, ccs=UTF-8")
// and a share rule; null with errno set on failure.
FILE* OpenShared(const std::string& name, const std::string& mode_in, DWORD share) {
  std::optional<std::string> path = tarn::paths::ToPosix(name);
  if (!path || path->empty() || mode_in.empty()) {
    errno = path ? EINVAL : ENOENT;
    return nullptr;
  }
  // Only the part before a comma selects the access: "a, ccs=UTF-8" becomes "a".
  std::string mode = mode_in.substr(0, mode_in.find(','));
  bool plus = mode.find('+') != std::string::npos;
  bool excl = mode.find('x') != std::string::npos;
  int flags = O_CLOEXEC;
  bool read_access = false, write_access = false, truncate = false;
  const char* cookie_mode;
  switch (mode[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      read_access = true;
      write_access = plus;
      cookie_mode = plus ? "r+" : "r";
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | (excl ? O_EXCL : 0);
      write_access = true;
      read_access = plus;
      // The flags carry no O_TRUNC. Emptying waits until the share claim is granted, so a refused
      // open leaves the holder's contents alone.
      truncate = true;
      // The descriptor is already created and will be emptied below, so the stream itself only
      // needs read and write access.
      cookie_mode = plus ? "r+" : "w";
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      write_access = true;
      read_access = plus;
      cookie_mode = plus ? "a+" : "a";
      break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = open(path->c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so the first error is saved across it.
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  // The claim is keyed by device and inode, so two names for one file are judged together. An id
  // of 0 means the open was refused.
  uint64_t id = AcquireShare(st.st_dev, st.st_ino, read_access, write_access, false, share);
  if (!id) {
    close(fd);
    errno = EACCES;
    return nullptr;
  }
  if (truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    int e = errno;
    ReleaseShare(st.st_dev, st.st_ino, id);
    close(fd);
    errno = e;
    return nullptr;
  }
  auto* cookie = new Cookie{fd, st.st_dev, st.st_ino, id};
  cookie_io_functions_t fns{CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE* f = fopencookie(cookie, cookie_mode, fns);
  if (!f) {
    // No stream took ownership, so the callback is called directly to release the claim, the
    // descriptor and the cookie.
    CookieClose(cookie);
    errno = ENOMEM;
  }
  return f;
}

// Turns a deny flag into what other openers may still do: _SH_DENYWR leaves them reading.
// _SH_SECURE depends on the mode: "rb" shares reading, "r+" shares nothing.
DWORD ShareFromFlag(int shflag, const std::string& mode) {
  switch (shflag) {
    case _SH_DENYRW: return 0;
    case _SH_DENYWR: return FILE_SHARE_READ;
    case _SH_DENYRD: return FILE_SHARE_WRITE;
    case _SH_SECURE: return (mode.find_first_of("wa+") == std::string::npos) ? FILE_SHARE_READ : 0;
    default: return FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
}

// Null and unmappable names both come back empty, so callers report either as ENOENT.
std::optional<std::string> MapW(const WCHAR* name) {
  if (!name) return std::nullopt;
  return tarn::paths::ToPosix(std::u16string_view(name));
}

}  // namespace

FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  return OpenShared(Narrow(filename), Narrow(mode), FILE_SHARE_READ | FILE_SHARE_WRITE);
}

errno_t _wfopen_s(FILE** file, const WCHAR* filename, const WCHAR* mode) {
  if (!file) return EINVAL;
  *file = nullptr;
  if (!filename || !mode) return EINVAL;
  std::string m = Narrow(mode);
  *file = OpenShared(Narrow(filename), m, ShareFromFlag(_SH_SECURE, m));
  return *file ? 0 : errno;
}

FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m = Narrow(mode);
  return OpenShared(Narrow(filename), m, ShareFromFlag(shflag, m));
}

errno_t fopen_s(FILE** file, const char* filename, const char* mode) {
  if (!file) return EINVAL;
  *file = nullptr;
  if (!filename || !mode) return EINVAL;
  *file = OpenShared(filename, mode, ShareFromFlag(_SH_SECURE, mode));
  return *file ? 0 : errno;
}

FILE* _fsopen(const char* filename, const char* mode, int shflag) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  return OpenShared(filename, mode, ShareFromFlag(shflag, mode));
}

int _wremove(const WCHAR* name) {
  auto p = MapW(name);
  if (!p) {
    errno = ENOENT;
    return -1;
  }
  return remove(p->c_str());
}
int _wunlink(const WCHAR* name) { return _wremove(name); }
int _wrename(const WCHAR* a, const WCHAR* b) {
  auto pa = MapW(a), pb = MapW(b);
  if (!pa || !pb) {
    errno = ENOENT;
    return -1;
  }
  // The C run time's rename does not replace an existing file.
  struct stat st;
  if (stat(pb->c_str(), &st) == 0) {
    errno = EACCES;
    return -1;
  }
  return rename(pa->c_str(), pb->c_str());
}
int _wmkdir(const WCHAR* name) {
  auto p = MapW(name);
  if (!p) {
    errno = ENOENT;
    return -1;
  }
  return mkdir(p->c_str(), 0777);
}
int _mkdir(const char* name) {
  auto p = name ? tarn::paths::ToPosix(std::string_view(name)) : std::nullopt;
  if (!p) {
    errno = ENOENT;
    return -1;
  }
  return mkdir(p->c_str(), 0777);
}
int _waccess(const WCHAR* name, int mode) {
  auto p = MapW(name);
  if (!p) {
    errno = ENOENT;
    return -1;
  }
  // The mask keeps the read (4) and write (2) bits. Mode 0 asks only whether the file exists, and
  // the execute bit 1 is dropped.
  return access(p->c_str(), mode & 06);
}
int _access(const char* name, int mode) {
  auto p = name ? tarn::paths::ToPosix(std::string_view(name)) : std::nullopt;
  if (!p) {
    errno = ENOENT;
    return -1;
  }
  return access(p->c_str(), mode & 06);
}
