// Pool with tags and accounting, MDLs, the physical-memory model (shuffled
// page frames for locked pages and common buffers), device memory behind
// MmMapIoSpace and the register accessors, and "\Device\PhysicalMemory"
// views.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace tarn::kernel::detail {
namespace {

// --- Pool -----------------------------------------------------------------------
struct PoolBlock {
  ULONG tag;
  SIZE_T bytes;
  PVOID driver;
  bool resident;  // an MDL was built over it: its pages hold frames until it is freed
};
std::mutex g_pool_lock;
std::map<PVOID, PoolBlock> g_pool;   // ordered: an address inside a block finds it
std::vector<ULONG> g_pool_failures;  // tags whose next allocation fails

std::string TagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = char((tag >> (8 * i)) & 0xFF);
    s.push_back(c >= 32 && c < 127 ? c : '.');
  }
  return s;
}

// --- Physical memory ------------------------------------------------------------------
constexpr PFN_NUMBER kFirstPfn = 0x100;
constexpr PFN_NUMBER kPfnLimit = 0x100000;       // below 4 GB: every adapter reaches it
constexpr PFN_NUMBER kHighPfnLimit = 0x1000000;  // 64 GB, when memory above 4 GB is on
bool g_above_4g = false;
std::mutex g_phys_lock;
std::mt19937 g_rng(20261214);

// The host page of each frame in use: one table written under g_phys_lock
// and read with atomics, so a bus master's copy looks pages up without a
// lock. A frame is free when its host is null. `ahead` is the frame of the
// host page kPrefetchPages further on in the run it was locked with: a bus
// master walking a buffer asks for that frame soon, so its entry is fetched
// while the pages between are copied (a hint only; it is never trusted).
// The table is reserved address space that the system fills with zero pages
// as it is touched, in huge pages where it can.
struct FrameEntry {
  std::atomic<uint8_t*> host;
  std::atomic<PFN_NUMBER> ahead;
};
constexpr size_t kPrefetchPages = 8;
FrameEntry* MapFrameTable() {
  size_t bytes = kHighPfnLimit * sizeof(FrameEntry);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) abort();
  madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<FrameEntry*>(p);
}
// Mapped on first use, so no other library's start-up depends on the order
// in which static objects are made.
FrameEntry* FrameTable() {
  static FrameEntry* const table = MapFrameTable();
  return table;
}

// Which frames are in use, one bit each: the free-frame search reads this
// (128 KB below 4 GB) rather than the host table. g_phys_lock held.
uint64_t g_frames_in_use[kHighPfnLimit / 64];
size_t g_frame_count = 0;  // bits set in g_frames_in_use

void PublishFrame(PFN_NUMBER pfn, uint8_t* host) {  // g_phys_lock held
  uint64_t& word = g_frames_in_use[pfn / 64];
  uint64_t bit = uint64_t(1) << (pfn % 64);
  if (host) {
    if (!(word & bit)) ++g_frame_count;
    word |= bit;
  } else {
    if (word & bit) --g_frame_count;
    word &= ~bit;
  }
  FrameTable()[pfn].host.store(host, std::memory_order_release);
}

uint8_t* FrameHost(uint64_t pfn) {
  return pfn < kHighPfnLimit ? FrameTable()[pfn].host.load(std::memory_order_acquire) : nullptr;
}

// The longest run of RAM from `physical` (at most `bytes`) that is one run of
// host memory too; null when the first page is not RAM.
uint8_t* HostRun(uint64_t physical, size_t bytes, size_t* run) {
  uint64_t pfn = physical >> PAGE_SHIFT;
  if (pfn >= kHighPfnLimit) return nullptr;
  FrameEntry* table = FrameTable();
  uint8_t* first = table[pfn].host.load(std::memory_order_acquire);
  if (!first) return nullptr;
  __builtin_prefetch(&table[table[pfn].ahead.load(std::memory_order_relaxed)]);
  size_t in_page = size_t(physical & (PAGE_SIZE - 1));
  size_t n = std::min<size_t>(bytes, PAGE_SIZE - in_page);
  while (n < bytes) {
    uint8_t* next = FrameHost((physical + n) >> PAGE_SHIFT);
    if (next != first + in_page + n) break;
    n += std::min<size_t>(bytes - n, PAGE_SIZE);
  }
  *run = n;
  return first + in_page;
}

// The frame of each locked virtual page and how many locks hold it. Open
// addressing with linear probing, so locking a page allocates nothing;
// erasing shifts the rest of the probe run back, so no tombstones build up.
struct LockedPage {
  uintptr_t page;  // 0: an empty slot
  PFN_NUMBER pfn;
  int refs;
};
static_assert(sizeof(LockedPage) == 16, "four slots to a cache line");
class LockedPageTable {
 public:
  LockedPage* Find(uintptr_t page) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(page);; i = (i + 1) & mask_) {
      if (slots_[i].page == page) return &slots_[i];
      if (!slots_[i].page) return nullptr;
    }
  }
  void Insert(uintptr_t page, PFN_NUMBER pfn) {  // the page is not in the table
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(page);
    while (slots_[i].page) i = (i + 1) & mask_;
    slots_[i] = LockedPage{page, pfn, 1};
    ++count_;
  }
  void Erase(LockedPage* entry) {
    size_t hole = size_t(entry - slots_.data());
    for (size_t j = (hole + 1) & mask_; slots_[j].page; j = (j + 1) & mask_) {
      // An entry moves into the hole unless its home lies between the hole and it.
      if (((j - Home(slots_[j].page)) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = LockedPage{};
    --count_;
  }

 private:
  // Four neighbouring pages share a home line of slots: a buffer's pages are
  // locked and unlocked in order, often on different processors, and each
  // line moves between their caches once rather than four times.
  size_t Home(uintptr_t page) const {
    uint64_t number = uint64_t(page >> PAGE_SHIFT);
    return size_t((((number >> 2) * 0x9E3779B97F4A7C15ull) >> shift_ << 2 | (number & 3)) & mask_);
  }
  void Grow() {
    std::vector<LockedPage> old = std::move(slots_);
    size_t capacity = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(capacity, LockedPage{});
    mask_ = capacity - 1;
    shift_ = 64 - unsigned(std::countr_zero(capacity)) + 2;
    count_ = 0;
    for (const LockedPage& e : old)
      if (e.page) {
        Insert(e.page, e.pfn);
        Find(e.page)->refs = e.refs;
      }
  }

  std::vector<LockedPage> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t count_ = 0;
};
LockedPageTable g_locked;

// Physically contiguous runs (common buffers) by host address, for
// MmGetPhysicalAddress: host base -> (first frame, pages).
std::map<uintptr_t, std::pair<PFN_NUMBER, size_t>> g_contiguous;

// The end of a device range that overlaps the physical range; 0 when none
// does. g_device_lock held.
uint64_t DeviceMemoryEnd(uint64_t physical, uint64_t length);

// Free frames never fall inside a range that device memory answers. Both
// g_phys_lock and g_device_lock (shared) are held.
bool FreeRun(PFN_NUMBER base, size_t pages) {
  for (size_t i = 0; i < pages;) {
    PFN_NUMBER pfn = base + PFN_NUMBER(i);
    size_t bit = pfn % 64;
    size_t n = std::min<size_t>(pages - i, 64 - bit);
    uint64_t mask = (n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1) << bit;
    if (g_frames_in_use[pfn / 64] & mask) return false;
    i += n;
  }
  return DeviceMemoryEnd(uint64_t(base) << PAGE_SHIFT, uint64_t(pages) << PAGE_SHIFT) == 0;
}

// The highest frame in use in [begin, end), or 0 when all are free.
PFN_NUMBER HighestFrameInUse(PFN_NUMBER begin, PFN_NUMBER end) {
  while (end > begin) {
    PFN_NUMBER word = (end - 1) / 64;
    PFN_NUMBER low = std::max<PFN_NUMBER>(begin, word * 64);
    unsigned from = unsigned(low % 64), to = unsigned((end - 1) % 64);
    uint64_t mask = (to == 63 ? ~uint64_t(0) : (uint64_t(1) << (to + 1)) - 1) & (~uint64_t(0) << from);
    if (uint64_t bits = g_frames_in_use[word] & mask)
      return word * 64 + 63 - unsigned(std::countl_zero(bits));
    end = low;
  }
  return 0;
}

// The lowest free run, in address order: each try that fails moves past the
// frame in use or the device range that spoiled it.
PFN_NUMBER ScanFreeRun(size_t pages, PFN_NUMBER last_base) {
  for (PFN_NUMBER base = kFirstPfn; base <= last_base;) {
    if (PFN_NUMBER used = HighestFrameInUse(base, base + PFN_NUMBER(pages))) {
      base = used + 1;
    } else if (uint64_t end = DeviceMemoryEnd(uint64_t(base) << PAGE_SHIFT, uint64_t(pages) << PAGE_SHIFT)) {
      base = PFN_NUMBER((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
    } else {
      return base;
    }
  }
  return 0;
}

// A free run of `pages` frames at a random place: a few random tries, then a
// scan, so a run is found whenever one exists; 0 when none does. Both
// g_phys_lock and g_device_lock (shared) are held.
constexpr int kRandomRunTries = 64;
PFN_NUMBER RandomFreeRun(size_t pages, bool high = false) {
  PFN_NUMBER limit = high ? kHighPfnLimit : kPfnLimit;
  if (pages == 0 || pages + 1 >= limit - kFirstPfn) return 0;
  PFN_NUMBER last_base = limit - PFN_NUMBER(pages) - 1;
  std::uniform_int_distribution<PFN_NUMBER> pick(kFirstPfn, last_base);
  for (int i = 0; i < kRandomRunTries; ++i) {
    PFN_NUMBER base = pick(g_rng);
    if (FreeRun(base, pages)) return base;
  }
  return ScanFreeRun(pages, last_base);
}

// --- Device memory ------------------------------------------------------------------------
struct DeviceRange {
  uint64_t physical;
  uint64_t length;
  std::shared_ptr<DeviceMemoryModel> model;
};
struct IoMapping {
  uintptr_t base;
  size_t length;
  std::shared_ptr<DeviceMemoryModel> model;
  uint64_t offset;  // of the mapping inside the model's range
};
std::shared_mutex g_device_lock;
std::map<uint64_t, DeviceRange> g_device_ranges;  // by physical start
std::map<uintptr_t, IoMapping> g_io_mappings;     // by mapped base

uint64_t DeviceMemoryEnd(uint64_t physical, uint64_t length) {
  for (auto& [start, r] : g_device_ranges)
    if (physical < r.physical + r.length && r.physical < physical + length) return r.physical + r.length;
  return 0;
}

}  // namespace

namespace {

// A page locked already keeps its frame and gains a reference; any other gets
// a free frame picked at random. 0 when no frame is free. Both g_phys_lock
// and g_device_lock (shared) are held.
PFN_NUMBER LockPage(uintptr_t page) {
  if (LockedPage* locked = g_locked.Find(page)) {
    locked->refs++;
    return locked->pfn;
  }
  PFN_NUMBER pfn = RandomFreeRun(1, g_above_4g);
  if (!pfn) return 0;
  PublishFrame(pfn, reinterpret_cast<uint8_t*>(page));
  g_locked.Insert(page, pfn);
  return pfn;
}

void DropLock(LockedPage* locked) {  // g_phys_lock held
  if (--locked->refs > 0) return;
  PFN_NUMBER pfn = locked->pfn;
  g_locked.Erase(locked);
  PublishFrame(pfn, nullptr);
}

// Each frame is found through the page the MDL says it locked, or else
// through the frame's host page. A frame that is not the locked frame of its
// host page (a common buffer's, a map register, a number the MDL's owner
// wrote over) is left alone. g_phys_lock held.
void UnlockPagesLocked(uintptr_t first_page, const PFN_NUMBER* pfns, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    LockedPage* locked = g_locked.Find(first_page + uintptr_t(i) * PAGE_SIZE);
    if (!locked || locked->pfn != pfns[i]) {
      uint8_t* host = FrameHost(pfns[i]);
      locked = host ? g_locked.Find(reinterpret_cast<uintptr_t>(host)) : nullptr;
      if (!locked || locked->pfn != pfns[i]) continue;
    }
    DropLock(locked);
  }
}

// Non-paged pages an MDL was built over: each holds one lock on its page
// until the memory on the page is freed. Listed with the pool blocks on the
// page that were built over; null stands for memory the pool did not give,
// which is never known to be freed and stays resident. g_phys_lock held.
std::unordered_map<uintptr_t, std::vector<const void*>> g_resident;

void ReleaseResidentPage(uintptr_t page, const void* block) {  // g_phys_lock held
  auto it = g_resident.find(page);
  if (it == g_resident.end()) return;
  std::erase(it->second, block);
  if (!it->second.empty()) return;
  g_resident.erase(it);
  if (LockedPage* locked = g_locked.Find(page)) DropLock(locked);
}

}  // namespace

// One lock for the whole run of pages. When a page gets no frame, the pages
// locked by this call are given back and the answer is false.
bool LockPages(uintptr_t first_page, size_t count, PFN_NUMBER* pfns) {
  std::lock_guard l(g_phys_lock);
  std::shared_lock devices(g_device_lock);
  // More pages than frames left: refused before any is locked, so a huge
  // request fails at once instead of after a search for every frame.
  const size_t frames = size_t((g_above_4g ? kHighPfnLimit : kPfnLimit) - kFirstPfn);
  const size_t free_frames = frames > g_frame_count ? frames - g_frame_count : 0;
  if (count > free_frames) {
    size_t shared = 0;
    if (count <= frames)
      for (size_t i = 0; i < count; ++i)
        shared += g_locked.Find(first_page + uintptr_t(i) * PAGE_SIZE) != nullptr;
    if (count - shared > free_frames) return false;
  }
  FrameEntry* table = FrameTable();
  for (size_t i = 0; i < count; ++i) {
    pfns[i] = LockPage(first_page + uintptr_t(i) * PAGE_SIZE);
    if (!pfns[i]) {
      UnlockPagesLocked(first_page, pfns, i);
      std::fill(pfns, pfns + i, PFN_NUMBER(0));
      return false;
    }
    if (i >= kPrefetchPages) table[pfns[i - kPrefetchPages]].ahead.store(pfns[i], std::memory_order_relaxed);
  }
  return true;
}

void UnlockPages(uintptr_t first_page, const PFN_NUMBER* pfns, size_t count) {
  std::lock_guard l(g_phys_lock);
  UnlockPagesLocked(first_page, pfns, count);
}

// Pages made resident stay so for each further MDL built over them: building
// again takes no more locks. On a page that gets no frame the pages before it
// stay resident (their memory's free gives them back) and the answer is false.
bool MakeResident(uintptr_t first_page, size_t count, PFN_NUMBER* pfns, const void* block) {
  std::lock_guard l(g_phys_lock);
  std::shared_lock devices(g_device_lock);
  for (size_t i = 0; i < count; ++i) {
    uintptr_t page = first_page + uintptr_t(i) * PAGE_SIZE;
    auto it = g_resident.find(page);
    if (it != g_resident.end()) {
      if (std::find(it->second.begin(), it->second.end(), block) == it->second.end())
        it->second.push_back(block);
      pfns[i] = g_locked.Find(page)->pfn;
      continue;
    }
    pfns[i] = LockPage(page);
    if (!pfns[i]) return false;
    g_resident[page].push_back(block);
  }
  return true;
}

// The pages of a freed pool block lose its residency; a page no other block
// (or unknown memory) keeps resident gives its lock back.
void ReleaseResident(const void* block, size_t bytes) {
  std::lock_guard l(g_phys_lock);
  auto first = reinterpret_cast<uintptr_t>(block) & ~uintptr_t(PAGE_SIZE - 1);
  auto end = reinterpret_cast<uintptr_t>(block) + bytes;
  for (uintptr_t page = first; page < end; page += PAGE_SIZE) ReleaseResidentPage(page, block);
}

size_t FramesInUse() {
  std::lock_guard l(g_phys_lock);
  return g_frame_count;
}

PFN_NUMBER MapRegisterFor(PFN_NUMBER pfn) {
  std::lock_guard l(g_phys_lock);
  uint8_t* host = FrameHost(pfn);
  if (!host) return 0;
  std::shared_lock devices(g_device_lock);
  PFN_NUMBER alias = RandomFreeRun(1);
  if (!alias) return 0;
  PublishFrame(alias, host);
  return alias;
}

void FreeMapRegister(PFN_NUMBER alias) {
  std::lock_guard l(g_phys_lock);
  PublishFrame(alias, nullptr);
}

uint64_t AllocateContiguous(void* memory, size_t bytes, bool high_ok) {
  std::lock_guard l(g_phys_lock);
  size_t pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
  PFN_NUMBER base;
  {
    std::shared_lock devices(g_device_lock);
    base = RandomFreeRun(pages, high_ok && g_above_4g);
  }
  if (!base) return 0;
  for (size_t i = 0; i < pages; ++i)
    PublishFrame(base + PFN_NUMBER(i), static_cast<uint8_t*>(memory) + i * PAGE_SIZE);
  g_contiguous[reinterpret_cast<uintptr_t>(memory)] = {base, pages};
  return uint64_t(base) << PAGE_SHIFT;
}

void FreeContiguous(uint64_t physical, size_t bytes) {
  std::lock_guard l(g_phys_lock);
  size_t pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
  auto base = PFN_NUMBER(physical >> PAGE_SHIFT);
  for (size_t i = 0; i < pages; ++i) PublishFrame(base + PFN_NUMBER(i), nullptr);
  for (auto it = g_contiguous.begin(); it != g_contiguous.end(); ++it) {
    if (it->second.first == base) {
      g_contiguous.erase(it);
      break;
    }
  }
}

// Host address of a physical range that lies in one contiguous host run.
uint8_t* ViewOfPhysical(uint64_t physical, uint64_t length) {
  // RAM never lies inside a device range: it is looked up first, without a lock.
  size_t run = 0;
  if (uint8_t* host = HostRun(physical, size_t(length), &run)) return run == length ? host : nullptr;
  std::shared_lock l(g_device_lock);
  auto it = g_device_ranges.upper_bound(physical);
  if (it == g_device_ranges.begin()) return nullptr;
  --it;
  const DeviceRange& r = it->second;
  if (physical < r.physical || physical + length > r.physical + r.length) return nullptr;
  uint8_t* view = r.model->ViewMemory();
  return view ? view + (physical - r.physical) : nullptr;
}

bool LookupDeviceMemory(const volatile void* address, DeviceMemoryModel** model, uint64_t* offset) {
  auto a = reinterpret_cast<uintptr_t>(address);
  std::shared_lock l(g_device_lock);
  auto it = g_io_mappings.upper_bound(a);
  if (it == g_io_mappings.begin()) return false;
  --it;
  if (a >= it->second.base + it->second.length) return false;
  *model = it->second.model.get();
  *offset = it->second.offset + (a - it->second.base);
  return true;
}

PMDL AllocateMdlInternal(PVOID va, ULONG length) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length);
  size_t size = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
  auto* mdl = static_cast<PMDL>(calloc(1, size));
  if (!mdl) return nullptr;
  mdl->Size = SHORT(size > 0x7FFF ? 0x7FFF : size);
  mdl->StartVa = PAGE_ALIGN(va);
  mdl->ByteOffset = BYTE_OFFSET(va);
  mdl->ByteCount = length;
  return mdl;
}

std::string DescribeLeaks(PVOID driver, size_t* count) {
  std::lock_guard l(g_pool_lock);
  std::string out;
  size_t n = 0, bytes = 0;
  for (auto& [p, b] : g_pool) {
    if (b.driver != driver) continue;
    ++n;
    bytes += b.bytes;
    if (n <= 8) out += Format(" '%s' %zu bytes;", TagText(b.tag).c_str(), size_t(b.bytes));
  }
  *count = n;
  if (!n) return {};
  return Format("%zu pool block(s), %zu bytes:", n, bytes) + out;
}

// What an unloaded driver leaked is reported, then given back: the driver's
// code is gone and nothing of the layer refers to its blocks.
void DisownPool(PVOID driver) {
  std::vector<std::pair<PVOID, PoolBlock>> blocks;
  {
    std::lock_guard l(g_pool_lock);
    for (auto it = g_pool.begin(); it != g_pool.end();) {
      if (it->second.driver == driver) {
        blocks.emplace_back(*it);
        it = g_pool.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [p, b] : blocks) {
    if (b.resident) ReleaseResident(p, b.bytes);
    free(p);
  }
}

}  // namespace tarn::kernel::detail

namespace tarn::kernel {

void AddDeviceMemory(uint64_t physical, uint64_t length, std::shared_ptr<DeviceMemoryModel> model) {
  std::unique_lock l(detail::g_device_lock);
  detail::g_device_ranges[physical] = detail::DeviceRange{physical, length, std::move(model)};
}

void FailNextPoolAllocation(ULONG tag) {
  std::lock_guard l(detail::g_pool_lock);
  detail::g_pool_failures.push_back(tag);
}

void RemoveDeviceMemory(uint64_t physical) {
  std::unique_lock l(detail::g_device_lock);
  detail::g_device_ranges.erase(physical);
}

// Each run of RAM that is one host run is copied in one piece; device memory
// a page at a time through its model's view.
bool CopyToPhysical(uint64_t physical, const void* source, size_t bytes) {
  auto* s = static_cast<const uint8_t*>(source);
  while (bytes) {
    size_t n = 0;
    uint8_t* host = detail::HostRun(physical, bytes, &n);
    if (!host) {
      n = std::min<size_t>(bytes, PAGE_SIZE - (physical & (PAGE_SIZE - 1)));
      host = detail::ViewOfPhysical(physical, n);
      if (!host) return false;
    }
    memcpy(host, s, n);
    physical += n;
    s += n;
    bytes -= n;
  }
  return true;
}

bool CopyFromPhysical(uint64_t physical, void* destination, size_t bytes) {
  auto* d = static_cast<uint8_t*>(destination);
  while (bytes) {
    size_t n = 0;
    uint8_t* host = detail::HostRun(physical, bytes, &n);
    if (!host) {
      n = std::min<size_t>(bytes, PAGE_SIZE - (physical & (PAGE_SIZE - 1)));
      host = detail::ViewOfPhysical(physical, n);
      if (!host) return false;
    }
    memcpy(d, host, n);
    physical += n;
    d += n;
    bytes -= n;
  }
  return true;
}

void SetPhysicalMemoryAbove4G(bool above) {
  std::lock_guard l(detail::g_phys_lock);
  detail::g_above_4g = above;
}

bool PhysicalMemoryAbove4G() {
  std::lock_guard l(detail::g_phys_lock);
  return detail::g_above_4g;
}

void SetPhysicalMemorySeed(uint32_t seed) {
  std::lock_guard l(detail::g_phys_lock);
  detail::g_rng.seed(seed);
}

size_t PhysicalFramesInUse() { return detail::FramesInUse(); }

}  // namespace tarn::kernel

using namespace tarn::kernel::detail;
using tarn::kernel::ReportCheck;

// --- Pool --------------------------------------------------------------------------------
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  bool paged = type == PagedPool || type == PagedPoolCacheAligned;
  if (paged && KeGetCurrentIrql() >= DISPATCH_LEVEL)
    ReportCheck(
        Format("paged pool (tag '%s') allocated at IRQL %u", TagText(tag).c_str(), KeGetCurrentIrql()));
  {
    std::lock_guard l(g_pool_lock);
    auto armed = std::find(g_pool_failures.begin(), g_pool_failures.end(), tag);
    if (armed != g_pool_failures.end()) {
      g_pool_failures.erase(armed);
      return nullptr;
    }
  }
  if (bytes == 0) bytes = 1;
  void* p = aligned_alloc(16, (bytes + 15) & ~SIZE_T(15));
  if (!p) return nullptr;
  memset(p, 0xC3, bytes);  // pool is not zeroed: make reliance on it visible
  std::lock_guard l(g_pool_lock);
  g_pool[p] = PoolBlock{tag, bytes, CurrentDriver(), false};
  return p;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, 0x656E6F4Eu); }

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  if (!block) {
    ReportCheck("ExFreePool of a null pointer");
    return;
  }
  bool resident = false;
  SIZE_T bytes = 0;
  {
    std::lock_guard l(g_pool_lock);
    auto it = g_pool.find(block);
    if (it == g_pool.end()) {
      ReportCheck(Format("ExFreePool of %p, which is not an allocated pool block (freed twice?)", block));
      return;
    }
    if (tag && it->second.tag != tag)
      ReportCheck(Format("ExFreePoolWithTag with tag '%s' for a block allocated with tag '%s'",
                         TagText(tag).c_str(), TagText(it->second.tag).c_str()));
    resident = it->second.resident;
    bytes = it->second.bytes;
    g_pool.erase(it);
  }
  // The memory's frames go back with it (an MDL built over it only described them).
  if (resident) ReleaseResident(block, bytes);
  free(block);
}

void ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

// --- MDLs ----------------------------------------------------------------------------------
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PIRP irp) {
  PMDL mdl = AllocateMdlInternal(va, length);
  if (mdl && irp && !irp->MdlAddress) irp->MdlAddress = mdl;
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  if (mdl && (mdl->MdlFlags & MDL_PAGES_LOCKED))
    ReportCheck("IoFreeMdl of an MDL whose pages are still locked");
  free(mdl);
}

static ULONG MdlPages(PMDL mdl) {
  return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
}

namespace tarn::kernel::detail {

// Whether every byte of [address, address + length) lies in memory the
// process has mapped readable (and writable when asked), as the system's
// probe finds it: read from the process's own map, so a page that is not
// mapped, or mapped read-only for a write, is found before anything touches it.
bool ProbeAccess(const void* address, size_t length, bool write) {
  if (length == 0) return true;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (at + length < at) return false;
  const uintptr_t end = at + length;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  std::string line;
  bool covered = false, refused = false;
  ssize_t n;
  while (!covered && !refused && (n = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n && !covered && !refused; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      // "start-end perms ...", addresses in hexadecimal.
      char* rest = nullptr;
      uintptr_t start = strtoull(line.c_str(), &rest, 16);
      uintptr_t stop = (rest && *rest == '-') ? strtoull(rest + 1, &rest, 16) : 0;
      const char* perms = rest ? rest + 1 : "";
      line.clear();
      if (stop <= at) continue;
      if (start > at || perms[0] != 'r' || (write && perms[1] != 'w')) {
        refused = true;
        break;
      }
      at = stop;
      covered = at >= end;
    }
  }
  close(fd);
  return covered;
}

NTSTATUS ProbeAndLock(PMDL mdl, LOCK_OPERATION operation) {
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    ReportCheck("MmProbeAndLockPages of an MDL that is already locked");
    return STATUS_INVALID_PARAMETER;
  }
  if (!ProbeAccess(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, operation != IoReadAccess))
    return STATUS_ACCESS_VIOLATION;
  if (!LockPages(reinterpret_cast<uintptr_t>(mdl->StartVa), MdlPages(mdl), MmGetMdlPfnArray(mdl)))
    return STATUS_INSUFFICIENT_RESOURCES;
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  return STATUS_SUCCESS;
}

}  // namespace tarn::kernel::detail

// A refused probe or lock leaves the MDL unlocked; the I/O manager, which
// locks every caller's buffer, fails the request with the status.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
  ProbeAndLock(mdl, operation);
}

void MmUnlockPages(PMDL mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    ReportCheck("MmUnlockPages of an MDL that is not locked");
    return;
  }
  UnlockPages(reinterpret_cast<uintptr_t>(mdl->StartVa), MmGetMdlPfnArray(mdl), MdlPages(mdl));
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

// Non-paged memory stays resident: its frames are given once, kept while the
// memory lives and given back when the pool block is freed (not when an MDL
// that describes it is).
void MmBuildMdlForNonPagedPool(PMDL mdl) {
  auto va = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
  const void* block = nullptr;
  {
    std::lock_guard l(g_pool_lock);
    auto it = g_pool.upper_bound(reinterpret_cast<PVOID>(va));
    if (it != g_pool.begin()) {
      --it;
      auto start = reinterpret_cast<uintptr_t>(it->first);
      if (va >= start && va + mdl->ByteCount <= start + it->second.bytes) {
        it->second.resident = true;
        block = it->first;
      }
    }
  }
  if (!MakeResident(reinterpret_cast<uintptr_t>(mdl->StartVa), MdlPages(mdl), MmGetMdlPfnArray(mdl), block)) {
    ReportCheck(
        Format("MmBuildMdlForNonPagedPool of %u page(s): no free page frame (physical memory exhausted)",
               MdlPages(mdl)));
    return;
  }
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

// One address space: the system address of a buffer is its own address.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    ReportCheck("MmGetSystemAddressForMdlSafe of an MDL whose pages are not locked");
    return nullptr;
  }
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  return mdl->MappedSystemVa;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  if (mode == KernelMode) return MmGetSystemAddressForMdlSafe(mdl, 0);
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    ReportCheck("MmMapLockedPagesSpecifyCache into a process of an MDL whose pages are not locked");
    return nullptr;
  }
  return MmGetMdlVirtualAddress(mdl);
}

void MmUnmapLockedPages(PVOID, PMDL mdl) { mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA; }

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base) {
  PHYSICAL_ADDRESS pa{};
  auto page = reinterpret_cast<uintptr_t>(PAGE_ALIGN(base));
  std::lock_guard l(g_phys_lock);
  if (LockedPage* locked = g_locked.Find(page)) {
    pa.QuadPart = (LONGLONG(locked->pfn) << PAGE_SHIFT) | BYTE_OFFSET(base);
    return pa;
  }
  auto run = g_contiguous.upper_bound(page);
  if (run != g_contiguous.begin()) {
    --run;
    size_t index = (page - run->first) >> PAGE_SHIFT;
    if (page >= run->first && index < run->second.second)
      pa.QuadPart = (LONGLONG(run->second.first + PFN_NUMBER(index)) << PAGE_SHIFT) | BYTE_OFFSET(base);
  }
  return pa;
}

// --- Device memory ---------------------------------------------------------------------------
// The mapping is address space that faults on any direct access: registers are
// reached only through the accessors, which call the model.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE) {
  if (bytes == 0) return nullptr;
  std::unique_lock l(g_device_lock);
  auto it = g_device_ranges.upper_bound(uint64_t(physical.QuadPart));
  if (it == g_device_ranges.begin()) return nullptr;
  --it;
  const DeviceRange& r = it->second;
  uint64_t start = uint64_t(physical.QuadPart);
  if (start >= r.physical + r.length) return nullptr;
  if (bytes > r.physical + r.length - start) {
    // Past the end lies another device's window, or RAM.
    std::string message = Format(
        "MmMapIoSpace of %zu bytes at 0x%llX reaches past the end of the device range at 0x%llX (%llu "
        "bytes): "
        "map the resource's length",
        size_t(bytes), (unsigned long long)start, (unsigned long long)r.physical,
        (unsigned long long)r.length);
    l.unlock();
    ReportCheck(message);
    return nullptr;
  }
  size_t span = ROUND_TO_PAGES(bytes);
  void* base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto b = reinterpret_cast<uintptr_t>(base);
  g_io_mappings[b] = IoMapping{b, bytes, r.model, start - r.physical};
  return base;
}

void MmUnmapIoSpace(PVOID base, SIZE_T bytes) {
  std::unique_lock l(g_device_lock);
  auto it = g_io_mappings.find(reinterpret_cast<uintptr_t>(base));
  if (it == g_io_mappings.end()) {
    ReportCheck(Format("MmUnmapIoSpace of %p, which is not a device memory mapping", base));
    return;
  }
  if (bytes != it->second.length)
    ReportCheck(
        Format("MmUnmapIoSpace with %zu bytes for a mapping of %zu bytes", size_t(bytes), it->second.length));
  munmap(base, ROUND_TO_PAGES(it->second.length));
  g_io_mappings.erase(it);
}

// A register access outside every device mapping (past the end of a BAR's
// mapping, or into ordinary memory) reaches no device: a check message; the
// read answers all ones, as a bus read nobody claims, and the write is dropped.
//
// A register access is one bus cycle on a card: nothing comes between its
// start and its end. The simulated card answers under its lock, which its
// field events need too, so the accessing thread runs before the host's
// ordinary threads while it holds it: a request thread preempted there held
// up the card's time and the interrupt service behind it on a loaded host.
namespace {
struct DeviceAccess {
  DeviceAccess() { tarn::kernel::detail::RaiseHostPriority(); }
  ~DeviceAccess() { tarn::kernel::detail::RestoreHostPriority(); }
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;
};
}  // namespace

ULONG READ_REGISTER_ULONG(volatile ULONG* address) {
  tarn::kernel::DeviceMemoryModel* model;
  uint64_t offset;
  if (LookupDeviceMemory(address, &model, &offset)) {
    DeviceAccess access;
    return model->Read32(offset);
  }
  ReportCheck(Format("READ_REGISTER at %p, which is not in a device memory mapping", (void*)address));
  return 0xFFFFFFFFu;
}

void WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value) {
  tarn::kernel::DeviceMemoryModel* model;
  uint64_t offset;
  if (LookupDeviceMemory(address, &model, &offset)) {
    DeviceAccess access;
    model->Write32(offset, value);
    return;
  }
  ReportCheck(Format("WRITE_REGISTER at %p, which is not in a device memory mapping", (void*)address));
}

// Narrow accesses are read-modify-writes of the 32-bit word at the model.
USHORT READ_REGISTER_USHORT(volatile USHORT* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  ULONG word = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a & ~uintptr_t(3)));
  return USHORT(word >> (8 * (a & 2)));
}
void WRITE_REGISTER_USHORT(volatile USHORT* address, USHORT value) {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto* w = reinterpret_cast<volatile ULONG*>(a & ~uintptr_t(3));
  int shift = int(8 * (a & 2));
  WRITE_REGISTER_ULONG(w, (READ_REGISTER_ULONG(w) & ~(0xFFFFu << shift)) | (ULONG(value) << shift));
}
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  ULONG word = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a & ~uintptr_t(3)));
  return UCHAR(word >> (8 * (a & 3)));
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* address, UCHAR value) {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto* w = reinterpret_cast<volatile ULONG*>(a & ~uintptr_t(3));
  int shift = int(8 * (a & 3));
  WRITE_REGISTER_ULONG(w, (READ_REGISTER_ULONG(w) & ~(0xFFu << shift)) | (ULONG(value) << shift));
}
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* address, PULONG buffer, ULONG count) {
  for (ULONG i = 0; i < count; ++i) buffer[i] = READ_REGISTER_ULONG(address + i);
}
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* address, PULONG buffer, ULONG count) {
  for (ULONG i = 0; i < count; ++i) WRITE_REGISTER_ULONG(address + i, buffer[i]);
}

// --- "\Device\PhysicalMemory" ------------------------------------------------------------------
namespace tarn::kernel::detail {
namespace {
struct Viewable {
  size_t bytes;
  int fd;
};
std::shared_mutex g_viewable_lock;
std::map<uintptr_t, Viewable>& g_viewable = *new std::map<uintptr_t, Viewable>;  // by host base

// The memfd and the offset in it of a host range of viewable memory.
bool FindViewable(const uint8_t* host, size_t bytes, int* fd, size_t* offset) {
  auto h = reinterpret_cast<uintptr_t>(host);
  std::shared_lock l(g_viewable_lock);
  auto it = g_viewable.upper_bound(h);
  if (it == g_viewable.begin()) return false;
  --it;
  if (h - it->first > it->second.bytes || bytes > it->second.bytes - (h - it->first)) return false;
  *fd = it->second.fd;
  *offset = h - it->first;
  return true;
}
}  // namespace

void* AllocateViewable(size_t bytes) {
  int fd = memfd_create("tarn-physical", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, off_t(bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  // Populated at once: drivers clear what they allocate, and taking the pages
  // one fault at a time costs several times more (tens of megabytes a card).
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::unique_lock l(g_viewable_lock);
  g_viewable[reinterpret_cast<uintptr_t>(p)] = Viewable{bytes, fd};
  return p;
}

void FreeViewable(void* memory, size_t bytes) {
  int fd = -1;
  {
    std::unique_lock l(g_viewable_lock);
    auto it = g_viewable.find(reinterpret_cast<uintptr_t>(memory));
    if (it == g_viewable.end()) return;
    fd = it->second.fd;
    g_viewable.erase(it);
  }
  munmap(memory, bytes);
  close(fd);
}

}  // namespace tarn::kernel::detail

namespace tarn::kernel {
void* AllocateViewableMemory(size_t bytes) { return detail::AllocateViewable(ROUND_TO_PAGES(bytes)); }
void FreeViewableMemory(void* memory, size_t bytes) { detail::FreeViewable(memory, ROUND_TO_PAGES(bytes)); }
}  // namespace tarn::kernel

namespace {
struct SectionObject : KObject {};
std::mutex g_views_lock;
std::map<std::pair<uint64_t, uintptr_t>, size_t>
    g_views;  // (process, base) -> length mapped, 0: not a mapping
}  // namespace

NTSTATUS ZwOpenSection(PHANDLE section, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (!attributes || Lower(Narrow(attributes->ObjectName)) != "\\device\\physicalmemory")
    return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* s = new SectionObject;
  s->kind = kSectionObject;
  *section = InsertHandle(s);
  Release(s);
  return STATUS_SUCCESS;
}

// The view shows the memory behind the physical range itself (the host pages
// of a common buffer, the model's memory for a card window). As on Windows the
// offset is rounded down to 64 KB and the view starts there; the memory of the
// range is mapped again (a memfd) at the matching place, behind a lead-in of
// zero pages, so the view never points into memory that is not its own. A
// 32-bit process gets its view below 4 GB. Memory that cannot be mapped again
// (a model's own buffer) is shown where it lies, its offset not rounded.
NTSTATUS ZwMapViewOfSection(HANDLE section, HANDLE, PVOID* base, ULONG_PTR, SIZE_T, PLARGE_INTEGER offset,
                            PSIZE_T view_size, SECTION_INHERIT, ULONG, ULONG protect) {
  KObject* s = ReferenceHandle(section, kSectionObject);
  if (!s) return STATUS_INVALID_HANDLE;
  Release(s);
  if (!base || !offset || !view_size || !*view_size || offset->QuadPart < 0) return STATUS_INVALID_PARAMETER;
  uint64_t physical = uint64_t(offset->QuadPart);
  uint8_t* host = ViewOfPhysical(physical, *view_size);
  if (!host) return STATUS_INVALID_PARAMETER;
  bool is32 = tarn::kernel::CurrentProcessIs32Bit();
  int fd;
  size_t file_offset;
  size_t mapped = 0;
  if (FindViewable(host, *view_size, &fd, &file_offset)) {
    uint64_t rounded = physical & ~uint64_t(0xFFFF);
    size_t in_page = size_t(physical & (PAGE_SIZE - 1));
    size_t lead = size_t(physical - rounded) - in_page;  // whole pages before the range's first page
    size_t body = ROUND_TO_PAGES(in_page + *view_size);
    mapped = lead + body;
    // The view starts on the allocation granularity (64 KB), as on Windows:
    // room for one granule more is reserved and what lies outside the view is
    // given back.
    constexpr size_t kGranularity = 0x10000;
    void* reserved = mmap(nullptr, mapped + kGranularity, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (is32 ? MAP_32BIT : 0), -1, 0);
    if (reserved == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
    auto start = reinterpret_cast<uintptr_t>(reserved);
    auto aligned = (start + kGranularity - 1) & ~uintptr_t(kGranularity - 1);
    if (aligned > start) munmap(reserved, aligned - start);
    if (start + kGranularity > aligned)
      munmap(reinterpret_cast<void*>(aligned + mapped), start + kGranularity - aligned);
    // A view asked read-only faults on a write in the caller.
    const int prot =
        (protect & (PAGE_READWRITE | 0x08 /* write-copy */)) ? PROT_READ | PROT_WRITE : PROT_READ;
    void* r = mmap(reinterpret_cast<void*>(aligned), mapped, prot,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (r == MAP_FAILED) {
      munmap(reinterpret_cast<void*>(aligned), mapped);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* v = mmap(static_cast<uint8_t*>(r) + lead, body, prot, MAP_SHARED | MAP_FIXED, fd,
                   off_t(file_offset - in_page));
    if (v == MAP_FAILED) {
      munmap(r, mapped);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    *base = r;
    offset->QuadPart = LONGLONG(rounded);
    *view_size = SIZE_T(physical - rounded + *view_size);
  } else {
    if (is32 && reinterpret_cast<uintptr_t>(host) + *view_size > (uint64_t(1) << 32))
      ReportCheck(
          "a view of device memory for a 32-bit process lies above 4 GB (the memory cannot be mapped "
          "again below it)");
    *base = host;
  }
  std::lock_guard l(g_views_lock);
  g_views[{tarn::kernel::CurrentProcessId(), reinterpret_cast<uintptr_t>(*base)}] = mapped;
  return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE, PVOID base) {
  size_t mapped;
  {
    std::lock_guard l(g_views_lock);
    auto it = g_views.find({tarn::kernel::CurrentProcessId(), reinterpret_cast<uintptr_t>(base)});
    if (it == g_views.end()) return STATUS_INVALID_PARAMETER;
    mapped = it->second;
    g_views.erase(it);
  }
  if (mapped) munmap(base, mapped);
  return STATUS_SUCCESS;
}
