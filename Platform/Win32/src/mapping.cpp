// File mappings. A named mapping not backed by a file lives in POSIX shared
// memory, so every process of the user sees it: one page of header (name,
// size, the processes holding it) and then the data. The last process to let
// go removes it; a block whose holders all died is taken as new.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "tarn/object.h"
#include "w2_common.h"
#include "win32/file.h"
#include "win32/mapping.h"

namespace tarn::win32 {

int DupFileDescriptor(HANDLE file, bool* writable);

namespace {

// Also the file offset of the data in shared blocks, so it must stay a multiple of the page size
// for mmap to accept it.
constexpr size_t kHeaderBytes = 4096;
// View offsets must be multiples of this, as on Windows, though mmap itself would accept any page
// boundary.
constexpr uint64_t kGranularity = 65536;
constexpr int kMaxHolders = 256;

// The layout is shared between processes, so every process using a block must agree on it. It
// takes 8 + 8 + 512 + 256 * 4 = 1552 bytes. A holder slot is a process id, or 0 when free.
struct SharedHeader {
  char magic[8];  // "TRNSECT"
  uint64_t size;
  char name[512];
  int32_t holders[kMaxHolders];
};
static_assert(sizeof(SharedHeader) <= kHeaderBytes, "header fits its page");

// The backing store of a mapping, shared by handles and views. It owns fd, so the descriptor is
// closed, and this process's holder slot released, when the last of them lets go.
struct Section {
  ~Section();
  int fd = -1;
  uint64_t size = 0;
  size_t data_offset = 0;  // where the data starts in fd
  bool writable = true;
  bool shared_memory = false;
  std::string name;        // "" for unnamed
  std::string shm_path;
};

// Guards Named() and Views() and is held around OpenShared. It is recursive because locking a weak
// pointer can leave the caller with the last reference, and the Section is then destroyed while
// the caller still holds the lock.
std::recursive_mutex g_lock;  // also taken by a Section's destructor
// Weak references, so that a name alone does not keep its section alive. The map is never freed,
// which lets a Section destroyed during process exit still use it.
std::map<std::string, std::weak_ptr<Section>>& Named() {
  static auto* m = new std::map<std::string, std::weak_ptr<Section>>;
  return *m;
}
// One mapped view, keyed by its start address. Its reference keeps the section alive after the
// mapping handle is closed.
struct View {
  size_t length;
  std::shared_ptr<Section> section;
};
std::map<uintptr_t, View>& Views() {
  static auto* m = new std::map<uintptr_t, View>;
  return *m;
}

// Hashes the scoped name in the FNV-1a manner, xor then multiply, which gives a path of fixed form
// whatever characters the name has. Two names can share a hash, so OpenShared also compares the
// name in the header.
std::string ShmPath(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : ScopedObjectName(name)) h = (h ^ c) * 1099511628211ull;
  char buf[96];
  snprintf(buf, sizeof buf, "/tarnfell-%u-map-%016llx", unsigned(getuid()), static_cast<unsigned long long>(h));
  return buf;
}

// Signal 0 delivers nothing and only tests for the process. A failure other than ESRCH, such as
// EPERM, means it exists. The test for a positive pid matters because kill treats 0 and negative
// values as process groups.
bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

Section::~Section() {
  std::lock_guard l(g_lock);
  if (shared_memory && fd >= 0) {
    // The file lock keeps other processes out of the holder table while this one clears its slot
    // and looks for remaining holders.
    flock(fd, LOCK_EX);
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    bool last = true;
    if (p != MAP_FAILED) {
      auto* h = static_cast<SharedHeader*>(p);
      for (int32_t& pid : h->holders) {
        // Clears this process's slot before the test below, so that it does not count itself.
        // Slots of dead processes do not keep the block either.
        if (pid == getpid()) pid = 0;
        if (pid && Alive(pid)) last = false;
      }
      munmap(p, kHeaderBytes);
    }
    if (last) shm_unlink(shm_path.c_str());
    flock(fd, LOCK_UN);
  }
  if (fd >= 0) close(fd);
  if (!name.empty()) {
    auto it = Named().find(name);
    // The name may already refer to a newer Section, so the entry is erased only if its reference
    // has expired.
    if (it != Named().end() && it->second.expired()) Named().erase(it);
  }
}

class MappingObject : public Object {
 public:
  MappingObject(std::shared_ptr<Section> s, DWORD access) : Object(ObjectKind::FileMapping), section(std::move(s)), access(access) {}
  std::shared_ptr<Section> section;
  DWORD access;  // FILE_MAP_* rights of this handle
};

// Removes one leading namespace prefix, so "Global\Foo", "Local\Foo" and "Foo" name the same
// mapping. The match is case-sensitive.
std::string StripNamespace(std::string name) {
  for (const char* prefix : {"Global\\", "Local\\", "Session\\"}) {
    if (name.rfind(prefix, 0) == 0) return name.substr(strlen(prefix));
  }
  return name;
}

// Opens or creates the shared block of `name`; `size` 0 opens only.
// Under g_lock.
std::shared_ptr<Section> OpenShared(const std::string& name, uint64_t size, bool* existed, DWORD* error) {
  std::string path = ShmPath(name);
  int fd = shm_open(path.c_str(), O_RDWR | (size ? O_CREAT : 0) | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    return nullptr;
  }
  // From here until the unlock no other process can check, initialise or join the block, so a
  // half-written header is not seen by those that take the lock.
  flock(fd, LOCK_EX);
  struct stat st;
  fstat(fd, &st);
  SharedHeader* h = nullptr;
  // The common way out after the lock is taken: it unmaps the header if one is mapped, then
  // unlocks and closes. Callers must keep h null or pointing at a live mapping.
  auto fail = [&](DWORD e) {
    if (h) munmap(h, kHeaderBytes);
    flock(fd, LOCK_UN);
    close(fd);
    *error = e;
    return std::shared_ptr<Section>();
  };
  bool live = false;
  if (size_t(st.st_size) >= kHeaderBytes) {
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
    h = static_cast<SharedHeader*>(p);
    // Eight bytes are compared, so the terminating zero counts. The size must also fit the file
    // behind the header, or later views would reach past its end.
    if (memcmp(h->magic, "TRNSECT", 8) == 0 && strncmp(h->name, name.c_str(), sizeof h->name) == 0 &&
        h->size <= uint64_t(st.st_size) - kHeaderBytes) {
      for (int32_t pid : h->holders) live = live || Alive(pid);
    } else if (memcmp(h->magic, "TRNSECT", 8) == 0) {
      return fail(ERROR_INVALID_HANDLE);  // another object's name hashes here
    }
  }
  if (!live) {
    if (!size) {
      return fail(ERROR_FILE_NOT_FOUND);
    }
    // New, or left behind by processes that are gone: start clean.
    if (h) munmap(h, kHeaderBytes);
    h = nullptr;
    // Cutting to zero first discards the old contents, so the new data reads as zeros. A size of
    // 100 gives a file of 4196 bytes.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(kHeaderBytes + size)) != 0) return fail(ErrorFromErrno(errno));
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
    h = static_cast<SharedHeader*>(p);
    memset(h, 0, sizeof *h);
    memcpy(h->magic, "TRNSECT", 8);
    h->size = size;
    strncpy(h->name, name.c_str(), sizeof h->name - 1);
  }
  *existed = live;
  bool placed = false;
  // The whole table is searched for this process before a free slot is taken, so a process does
  // not use two; an earlier free slot could otherwise be claimed first.
  for (int32_t& pid : h->holders) {
    if (pid == getpid()) placed = true;
  }
  for (int32_t& pid : h->holders) {
    if (placed) break;
    // Slots of dead processes are reused, so 256 limits the holders alive at one time.
    if (!pid || !Alive(pid)) {
      pid = getpid();
      placed = true;
    }
  }
  if (!placed) return fail(ERROR_NO_SYSTEM_RESOURCES);
  auto s = std::make_shared<Section>();
  s->fd = fd;
  // An existing block keeps its own size, whatever size the caller asked for.
  s->size = h->size;
  s->data_offset = kHeaderBytes;
  s->shared_memory = true;
  s->name = name;
  s->shm_path = path;
  munmap(h, kHeaderBytes);
  flock(fd, LOCK_UN);
  return s;
}

// The body of both CreateFileMapping forms. A name already open in this process wins over the file
// and size arguments; otherwise the section comes from anonymous memory, a shared block or a
// duplicate of the file's descriptor.
HANDLE CreateCore(HANDLE file, DWORD protect, uint64_t size, const char* raw_name) {
  // The low byte holds the page protection; SEC_* flags sit above it, so SEC_COMMIT with
  // PAGE_READWRITE reduces to PAGE_READWRITE.
  DWORD base_protect = protect & 0xFF;
  bool writable = base_protect == PAGE_READWRITE || base_protect == PAGE_EXECUTE_READWRITE ||
                  base_protect == PAGE_WRITECOPY;
  if (base_protect != PAGE_READONLY && base_protect != PAGE_EXECUTE_READ && !writable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = raw_name && *raw_name ? StripNamespace(raw_name) : std::string();
  // The header's name field holds 511 characters and a terminator.
  if (name.size() >= 512) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::lock_guard l(g_lock);
  DWORD map_access = writable ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
  if (!name.empty()) {
    auto it = Named().find(name);
    if (it != Named().end()) {
      // The section may have lost its last owner while its entry is still listed; the code then
      // goes on as if the name were new.
      if (auto s = it->second.lock()) {
        HANDLE h = InsertObject(std::make_shared<MappingObject>(s, map_access));
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
      }
    }
  }
  std::shared_ptr<Section> section;
  bool existed = false;
  if (file == INVALID_HANDLE_VALUE) {
    if (size == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (name.empty()) {
      // Unnamed memory needs no path and no holder table: the descriptor is the one claim on it,
      // and its data starts at offset 0.
      int fd = memfd_create("tarnfell-section", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        DWORD e = ErrorFromErrno(errno);
        if (fd >= 0) close(fd);
        // No disk file is involved here, so a full-disk error is reported as lack of memory.
        SetLastError(e == ERROR_DISK_FULL ? ERROR_NOT_ENOUGH_MEMORY : e);
        return nullptr;
      }
      section = std::make_shared<Section>();
      section->fd = fd;
      section->size = size;
    } else {
      DWORD error = 0;
      section = OpenShared(name, size, &existed, &error);
      if (!section) {
        SetLastError(error);
        return nullptr;
      }
    }
  } else {
    bool file_writable = false;
    // The duplicate belongs to this function until a Section takes it, so each failure below
    // closes it. The mapping then does not depend on the caller's file handle staying open.
    int fd = DupFileDescriptor(file, &file_writable);
    if (fd < 0) return nullptr;  // last error set
    struct stat st;
    fstat(fd, &st);
    uint64_t file_size = uint64_t(st.st_size);
    // Size 0 means the whole file at its present length; an empty file leaves nothing to map and
    // fails.
    if (size == 0) size = file_size;
    if (size == 0) {
      close(fd);
      SetLastError(ERROR_FILE_INVALID);
      return nullptr;
    }
    if (writable && !file_writable) {
      close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (size > file_size) {
      // A mapping larger than its file grows the file, as on Windows.
      if (!writable || ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        SetLastError(writable ? ERROR_DISK_FULL : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
    }
    section = std::make_shared<Section>();
    section->fd = fd;
    section->size = size;
    section->name = name;
  }
  section->writable = writable;
  if (!name.empty()) Named()[name] = section;
  HANDLE h = InsertObject(std::make_shared<MappingObject>(section, map_access));
  // Set last and also on success, because callers tell a new mapping from an existing one by the
  // last error.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Looks among this process's sections first, then for a shared block. Passing size 0 to OpenShared
// prevents it from creating one.
HANDLE OpenCore(DWORD access, const char* raw_name) {
  if (!raw_name || !*raw_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = StripNamespace(raw_name);
  std::lock_guard l(g_lock);
  std::shared_ptr<Section> section;
  auto it = Named().find(name);
  if (it != Named().end()) section = it->second.lock();
  if (!section) {
    bool existed = false;
    DWORD error = 0;
    section = OpenShared(name, 0, &existed, &error);
    if (!section) {
      SetLastError(error);
      return nullptr;
    }
    Named()[name] = section;
  }
  if ((access & FILE_MAP_WRITE) && !section->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE h = InsertObject(std::make_shared<MappingObject>(section, access ? access : FILE_MAP_READ));
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace
}  // namespace tarn::win32

using namespace tarn::win32;

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low, LPCSTR name) {
  return CreateCore(file, protect, (uint64_t(high) << 32) | low, name);
}
HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low, LPCWSTR name) {
  // The narrowed copy must live until CreateCore returns, as a pointer into it is passed. A null
  // name stays null.
  std::string n = name ? Narrow(name) : std::string();
  return CreateCore(file, protect, (uint64_t(high) << 32) | low, name ? n.c_str() : nullptr);
}
HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL, LPCSTR name) { return OpenCore(access, name); }
HANDLE WINAPI OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
  std::string n = name ? Narrow(name) : std::string();
  return OpenCore(access, name ? n.c_str() : nullptr);
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
  auto m = ReferenceObjectAs<MappingObject>(mapping, ObjectKind::FileMapping);
  if (!m) return nullptr;
  uint64_t offset = (uint64_t(high) << 32) | low;
  if (offset % kGranularity) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  bool write = access & FILE_MAP_WRITE;
  // FILE_MAP_ALL_ACCESS contains the copy bit too, so copy-on-write is chosen only when write is
  // not requested.
  bool copy = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE);
  if ((write && (!(m->access & FILE_MAP_WRITE) || !m->section->writable)) || !access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const Section& s = *m->section;
  // Subtracting after the first test avoids the overflow that offset + bytes could have: with size
  // 100000 and offset 65536, at most 34464 bytes may be asked for.
  if (offset > s.size || (bytes && bytes > s.size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t length = bytes ? bytes : size_t(s.size - offset);
  // Reached when the offset equals the size and bytes is 0; mmap rejects an empty length.
  if (length == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A copy view needs write permission on its pages, but MAP_PRIVATE keeps the changes out of the
  // section.
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  void* p = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, s.fd, off_t(s.data_offset + offset));
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard l(g_lock);
  Views()[reinterpret_cast<uintptr_t>(p)] = View{length, m->section};
  return p;
}

// Takes the exact address MapViewOfFile returned; one inside the view is refused. The lock covers
// both the unmap and the erase, so a new view given the same address is recorded after the old
// entry is gone.
BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
  std::shared_ptr<Section> keep;  // released outside the lock
  std::lock_guard l(g_lock);
  auto it = Views().find(reinterpret_cast<uintptr_t>(base));
  if (it == Views().end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  munmap(const_cast<void*>(base), it->second.length);
  // Taken out before the erase, which would otherwise drop the reference under the lock. Locals
  // are destroyed in reverse order, so keep goes after the guard.
  keep = std::move(it->second.section);
  Views().erase(it);
  return TRUE;
}

BOOL WINAPI FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
  std::lock_guard l(g_lock);
  // Finds the last view starting at or below the address: with views at 0x10000 and 0x30000,
  // address 0x12345 finds the second, and the step back gives the first.
  auto it = Views().upper_bound(reinterpret_cast<uintptr_t>(base));
  if (it == Views().begin()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  uintptr_t start = it->first, end = start + it->second.length, addr = reinterpret_cast<uintptr_t>(base);
  if (addr >= end) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // msync needs a page-aligned start, so the length grows by the distance rounded down. For 100
  // bytes at 5000 into a view, it starts at 4096 and covers 1004 bytes. Zero bytes means up to the
  // view's end, which also caps longer requests.
  uintptr_t page = addr & ~uintptr_t(4095);
  size_t length = bytes ? std::min<size_t>(bytes + (addr - page), end - page) : end - page;
  msync(reinterpret_cast<void*>(page), length, MS_SYNC);
  return TRUE;
}
