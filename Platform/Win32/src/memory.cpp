// Page allocations over mmap, and the heap calls over malloc with a size
// header (HeapSize/GlobalSize give back the size asked for).
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "windows.h"

namespace {

// Reserved regions: base -> size. VirtualFree(MEM_RELEASE) needs the size.
struct Regions {
  std::mutex lock;
  // Keys are the addresses mmap returned and values are lengths already rounded up to whole pages.
  // The ordering matters: InsideReservation finds the region around an address by its neighbours
  // in the map.
  std::map<uintptr_t, size_t> map;
};
Regions& TheRegions() {
  // Allocated once and never deleted, so the table still works for calls made while static objects
  // are being destroyed.
  static Regions* r = new Regions;
  return *r;
}

size_t PageSize() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

int Protection(DWORD protect) {
  // Only the low byte selects the base protection, so modifier bits above it are dropped:
  // PAGE_GUARD with PAGE_READWRITE is 0x104 and is handled as 0x04.
  switch (protect & 0xFF) {
    case PAGE_NOACCESS:
      return PROT_NONE;
    case PAGE_READONLY:
      return PROT_READ;
    case PAGE_EXECUTE:
      return PROT_EXEC;
    case PAGE_EXECUTE_READ:
      return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
      return PROT_READ | PROT_WRITE;
    default:
      // No valid PROT_ combination is negative, so VirtualAlloc can tell this apart from
      // PROT_NONE, which is 0.
      return -1;
  }
}

// The region [addr, addr+size) lies inside one reservation.
bool InsideReservation(uintptr_t addr, size_t size) {
  Regions& r = TheRegions();
  std::lock_guard g(r.lock);
  // upper_bound gives the first region that starts after addr, so the one before it is the only
  // region that can contain addr. If there is none before it, addr lies below every reservation.
  auto it = r.map.upper_bound(addr);
  if (it == r.map.begin()) return false;
  --it;
  // The size test comes first so that the last subtraction cannot wrap. For a region of 0x4000
  // bytes and an offset of 0x3000, a size of 0x1000 passes (0x3000 <= 0x3000) and 0x2000 fails
  // (0x3000 <= 0x2000).
  return addr >= it->first && size <= it->second && addr - it->first <= it->second - size;
}

constexpr size_t kHeader = 16;  // keeps 16-byte alignment

void* HeapBlock(size_t bytes, bool zero) {
  // Without this test the added header could wrap the sum round to a tiny allocation. A request
  // for 0 bytes is valid and still yields a distinct non-null pointer, because the header is
  // allocated anyway.
  if (bytes > SIZE_MAX - kHeader) return nullptr;
  void* p = zero ? calloc(1, bytes + kHeader) : malloc(bytes + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = bytes;
  return static_cast<char*>(p) + kHeader;
}

// Steps back from the pointer a caller holds to the one malloc returned. It works only for
// pointers that came from HeapBlock or Resize; any other would have unrelated bytes read as its
// size.
void* BlockBase(const void* mem) { return const_cast<char*>(static_cast<const char*>(mem)) - kHeader; }
size_t BlockSize(const void* mem) { return *static_cast<size_t*>(BlockBase(mem)); }

void* Resize(void* mem, size_t bytes, bool zero) {
  if (!mem) return HeapBlock(bytes, zero);
  if (bytes > SIZE_MAX - kHeader) return nullptr;
  // The old size has to be read before realloc, which may move the block and free the memory this
  // header sits in.
  size_t old = BlockSize(mem);
  void* p = realloc(BlockBase(mem), bytes + kHeader);
  // When realloc fails the old block and its header are untouched, so the caller still owns it and
  // must still free it.
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = bytes;
  char* data = static_cast<char*>(p) + kHeader;
  // Only the grown tail is cleared: going from 100 to 160 bytes zeroes 60 bytes from offset 100. A
  // shrink clears nothing.
  if (zero && bytes > old) memset(data + old, 0, bytes - old);
  return data;
}

HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(uintptr_t(0x7E0000));

}  // namespace

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  int prot = Protection(protect);
  // The upper limit on size also keeps the page rounding of the mapping length further down from
  // overflowing.
  if (size == 0 || prot < 0 || !(type & (MEM_COMMIT | MEM_RESERVE)) || size > (SIZE_T(1) << 47)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t page = PageSize();
  if (address && !(type & MEM_RESERVE)) {
    // Commit inside an existing reservation.
    uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    // Start rounds down and end rounds up, so every page touched is covered. With 4096-byte pages,
    // address 0x11F00 and size 0x200 give 0x11000 to 0x13000, which is two pages.
    uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) & ~(page - 1);
    if (!InsideReservation(start, end - start)) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    // Reserved pages are already mapped with no access, so committing only changes their
    // protection. Committing a page again keeps its contents.
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    return reinterpret_cast<void*>(start);
  }
  if (address) {
    // A caller-chosen base is not offered here; the system never asks for one.
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  size_t length = (size + page - 1) & ~(page - 1);
  // A plain reservation is mapped without access until a later commit opens it. With MEM_COMMIT
  // the pages are usable at once, even if MEM_RESERVE was not given.
  void* p = mmap(nullptr, length, (type & MEM_COMMIT) ? prot : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Regions& r = TheRegions();
  std::lock_guard g(r.lock);
  r.map[reinterpret_cast<uintptr_t>(p)] = length;
  return p;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  uintptr_t base = reinterpret_cast<uintptr_t>(address);
  // A release covers a whole reservation: size must be 0 and address must be the exact base that
  // VirtualAlloc returned.
  if (type == MEM_RELEASE) {
    if (size != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    size_t length;
    {
      Regions& r = TheRegions();
      std::lock_guard g(r.lock);
      auto it = r.map.find(base);
      if (it == r.map.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
      }
      length = it->second;
      // The entry goes before munmap. Once unmapped, the same address may be given to another
      // thread's VirtualAlloc, and the erase must not hit that new entry.
      r.map.erase(it);
    }
    munmap(address, length);
    return TRUE;
  }
  if (type == MEM_DECOMMIT) {
    size_t page = PageSize();
    uintptr_t start = base & ~(page - 1);
    uintptr_t end = (base + size + page - 1) & ~(page - 1);
    if (size == 0 || !InsideReservation(start, end - start)) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    // Dropping the pages first means a later commit of this range reads zeros. The region stays in
    // the table, so the addresses remain reserved until MEM_RELEASE.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Locking pages is a hint here: without the privilege to pin memory the
// buffers still work, so the call reports success either way.
BOOL WINAPI VirtualLock(LPVOID address, SIZE_T size) {
  if (!address || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  mlock(address, size);
  return TRUE;
}

BOOL WINAPI VirtualUnlock(LPVOID address, SIZE_T size) {
  if (!address || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  munlock(address, size);
  return TRUE;
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = DWORD(PageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x10000));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x7FFFFFFEFFFF));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = DWORD(cpus > 0 ? cpus : 1);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 8 processors the
  // mask is (1 << 8) - 1 = 0xFF.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  // The caller must set dwLength before the call; any other value is refused and nothing is
  // written.
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct sysinfo si;
  if (sysinfo(&si) != 0) return FALSE;
  // sysinfo reports its counts in units of mem_unit bytes, so each is scaled in 64-bit arithmetic.
  uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  status->ullTotalPhys = si.totalram * unit;
  status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
  status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
  status->ullAvailPageFile = (si.freeram + si.freeswap) * unit;
  status->ullTotalVirtual = 1ull << 47;
  status->ullAvailVirtual = 1ull << 46;
  status->ullAvailExtendedVirtual = 0;
  // The available share is rounded down, so the load rounds up. With 16 GiB in total and 4 GiB
  // available it is 100 - 25 = 75.
  status->dwMemoryLoad =
      status->ullTotalPhys ? DWORD(100 - status->ullAvailPhys * 100 / status->ullTotalPhys) : 0;
  return TRUE;
}

// The working set is bookkeeping only: the sizes asked for are kept and
// reported back, so code that grows it by its buffer sizes sees its changes.
namespace {
std::mutex g_working_set_lock;
SIZE_T g_working_set_min = 200 * 4096;
SIZE_T g_working_set_max = 1380 * 4096;
}  // namespace

BOOL WINAPI GetProcessWorkingSetSize(HANDLE, PSIZE_T minimum, PSIZE_T maximum) {
  if (!minimum || !maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(g_working_set_lock);
  *minimum = g_working_set_min;
  *maximum = g_working_set_max;
  return TRUE;
}

BOOL WINAPI SetProcessWorkingSetSize(HANDLE, SIZE_T minimum, SIZE_T maximum) {
  if (minimum == SIZE_T(-1) && maximum == SIZE_T(-1)) return TRUE;  // "trim": nothing to do
  if (minimum > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(g_working_set_lock);
  g_working_set_min = minimum;
  g_working_set_max = maximum;
  return TRUE;
}

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
  void* p = HeapBlock(bytes, flags & HEAP_ZERO_MEMORY);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

LPVOID WINAPI HeapReAlloc(HANDLE, DWORD flags, LPVOID mem, SIZE_T bytes) {
  if (!mem) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only the size in the header changes here, and it is also the limit for later calls: a block of
  // 100 bytes cut to 40 cannot grow back to 80 in place.
  if (flags & HEAP_REALLOC_IN_PLACE_ONLY) {
    if (bytes <= BlockSize(mem)) {
      *static_cast<size_t*>(BlockBase(mem)) = bytes;
      return mem;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* p = Resize(mem, bytes, flags & HEAP_ZERO_MEMORY);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID mem) {
  if (mem) free(BlockBase(mem));
  return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE, DWORD, LPCVOID mem) { return mem ? BlockSize(mem) : SIZE_T(-1); }

// Global and local memory: fixed blocks; a handle is the block's address.
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
  void* p = HeapBlock(bytes, flags & GMEM_ZEROINIT);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}
HGLOBAL WINAPI GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  void* p = Resize(mem, bytes, flags & GMEM_ZEROINIT);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}
HGLOBAL WINAPI GlobalFree(HGLOBAL mem) {
  if (mem) free(BlockBase(mem));
  // Null is the success result for this call, and freeing a null handle counts as success too.
  return nullptr;
}
LPVOID WINAPI GlobalLock(HGLOBAL mem) { return mem; }
BOOL WINAPI GlobalUnlock(HGLOBAL) { return FALSE; }  // no lock count left, as for fixed memory
SIZE_T WINAPI GlobalSize(HGLOBAL mem) { return mem ? BlockSize(mem) : 0; }
// The Local calls can forward their flags unchanged because LMEM_ZEROINIT and GMEM_ZEROINIT have
// the same value.
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags, bytes); }
HLOCAL WINAPI LocalFree(HLOCAL mem) { return GlobalFree(mem); }
LPVOID WINAPI LocalLock(HLOCAL mem) { return mem; }
BOOL WINAPI LocalUnlock(HLOCAL) { return FALSE; }
SIZE_T WINAPI LocalSize(HLOCAL mem) { return GlobalSize(mem); }
