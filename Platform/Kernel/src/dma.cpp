// DMA adapters: common buffers (physically contiguous in the model) and
// scatter-gather lists of locked buffers (fragmented, since locked pages get
// shuffled frames), with map-register limits and refusal injection.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "internal.h"

namespace tarn::kernel::detail {
namespace {

struct Adapter {
  DMA_ADAPTER public_part;  // first: drivers hold a pointer to it
  // Fixed when the adapter is created; GetList refuses transfers that span more pages than this.
  ULONG map_registers;
  bool addresses64;
  // The driver current at creation; GetList stamps it on deferred DPCs so that they are attributed
  // to it.
  PVOID driver;
  std::map<uint64_t, std::pair<void*, ULONG>> common;  // logical -> (host, length)
  // Raised by GetList and lowered by PutList under g_lock; PutAdapter expects zero.
  int lists_out = 0;
};

std::mutex g_lock;
// No limit until a test sets one: an adapter gets the map registers its
// description's maximum length spans.
ULONG g_map_register_limit = tarn::kernel::kNoMapRegisterLimit;
// One shot, shared by all adapters: the next GetList clears it and fails.
bool g_fail_next = false;
bool g_deferred = false;
// Map registers (low aliases of pages above 4 GB) held by each list out.
std::map<PSCATTER_GATHER_LIST, std::vector<PFN_NUMBER>>& g_map_registers =
    *new std::map<PSCATTER_GATHER_LIST, std::vector<PFN_NUMBER>>;

// A list whose execution routine runs from a DPC.
struct DeferredList {
  // Embedded in the record, so the record must stay allocated until the DPC has run.
  KDPC dpc;
  PDEVICE_OBJECT device;
  PDRIVER_LIST_CONTROL routine;
  PSCATTER_GATHER_LIST list;
  PVOID context;
};

// Runs the routine with the arguments GetList saved, then frees the record. The context is passed
// twice, once in the IRP position, as on the direct path.
void RunDeferredList(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<DeferredList*>(context);
  d->routine(d->device, static_cast<PIRP>(d->context), d->list, d->context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL)
    ReportCheck("a scatter-gather execution routine returned at an IRQL other than DISPATCH_LEVEL");
  delete d;
}

Adapter* AdapterOf(PDMA_ADAPTER a) { return reinterpret_cast<Adapter*>(a); }

// Checks that the driver's calls balanced before the adapter's bookkeeping goes; leftovers are
// reported and do not stop the deletion.
void PutAdapter(PDMA_ADAPTER adapter) {
  Adapter* a = AdapterOf(adapter);
  {
    std::lock_guard l(g_lock);
    if (!a->common.empty())
      ReportCheck(Format("PutDmaAdapter with %zu common buffer(s) still allocated", a->common.size()));
    if (a->lists_out)
      ReportCheck(Format("PutDmaAdapter with %d scatter-gather list(s) not put back", a->lists_out));
  }
  delete a;
}

PVOID AllocateCommon(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
  if (length == 0) return nullptr;
  // Memory is taken in whole pages: with 4096-byte pages, a request for 5000 bytes takes 8192. The
  // record keeps the 5000, for FreeCommon to compare.
  size_t span = ROUND_TO_PAGES(length);
  void* host = AllocateViewable(span);
  if (!host) return nullptr;
  // Zero means no physical range was found, and the host memory must then be given back here.
  uint64_t physical = AllocateContiguous(host, span, AdapterOf(adapter)->addresses64);
  if (!physical) {
    FreeViewable(host, span);
    return nullptr;
  }
  logical->QuadPart = LONGLONG(physical);
  std::lock_guard l(g_lock);
  AdapterOf(adapter)->common[physical] = {host, length};
  return host;
}

void FreeCommon(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID virt, BOOLEAN) {
  Adapter* a = AdapterOf(adapter);
  {
    std::lock_guard l(g_lock);
    auto it = a->common.find(uint64_t(logical.QuadPart));
    // The logical address finds the record, and the host address must match it too, or nothing is
    // freed.
    if (it == a->common.end() || it->second.first != virt) {
      ReportCheck("FreeCommonBuffer of a buffer this adapter did not allocate (freed twice?)");
      return;
    }
    if (it->second.second != length)
      ReportCheck(
          Format("FreeCommonBuffer with length %u for a buffer of %u bytes", length, it->second.second));
    // Erased before the memory is released, so a second free of the same buffer is reported above
    // instead of releasing it twice.
    a->common.erase(it);
  }
  FreeContiguous(uint64_t(logical.QuadPart), ROUND_TO_PAGES(length));
  FreeViewable(virt, ROUND_TO_PAGES(length));
}

// Builds the list of the MDL's bytes from `current_va` and hands it to the
// execution routine at DISPATCH_LEVEL, as when map registers are free at once.
NTSTATUS GetList(PDMA_ADAPTER adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID current_va, ULONG length,
                 PDRIVER_LIST_CONTROL routine, PVOID context, BOOLEAN) {
  Adapter* a = AdapterOf(adapter);
  {
    std::lock_guard l(g_lock);
    // Tested before the arguments, so even an invalid call uses up the injected failure.
    if (g_fail_next) {
      g_fail_next = false;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!mdl || length == 0) return STATUS_INVALID_PARAMETER;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    ReportCheck("GetScatterGatherList of an MDL whose pages are not locked");
    return STATUS_INVALID_PARAMETER;
  }
  auto start = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
  auto cur = reinterpret_cast<uintptr_t>(current_va);
  if (cur < start || cur + length > start + mdl->ByteCount) return STATUS_INVALID_PARAMETER;
  // Counts pages touched, not bytes: 4096 bytes starting in the middle of a page need two
  // registers. The limit holds for 64-bit adapters too.
  if (ADDRESS_AND_SIZE_TO_SPAN_PAGES(current_va, length) > a->map_registers)
    return STATUS_INSUFFICIENT_RESOURCES;

  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(current_va, length);
  // Room for the worst case of one element per page; merging below can only lower the count.
  size_t size = sizeof(SCATTER_GATHER_LIST) + pages * sizeof(SCATTER_GATHER_ELEMENT);
  auto* list = static_cast<PSCATTER_GATHER_LIST>(calloc(1, size));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  auto page0 = reinterpret_cast<uintptr_t>(mdl->StartVa);
  ULONG n = 0;
  uintptr_t va = cur;
  ULONG left = length;
  std::vector<PFN_NUMBER> map_registers;
  while (left) {
    // Indexed from the MDL's page-aligned start, so a transfer that begins partway through the
    // buffer still finds its own frames.
    size_t index = (va - page0) >> PAGE_SHIFT;
    ULONG in_page = PAGE_SIZE - ULONG(va & (PAGE_SIZE - 1));
    ULONG take = left < in_page ? left : in_page;
    PFN_NUMBER pfn = pfns[index];
    // With 4096-byte pages the bound is frame 0x100000, the first one at 4 GB.
    if (!a->addresses64 && pfn >= (PFN_NUMBER(1) << (32 - PAGE_SHIFT))) {
      // Out of the adapter's reach: through a map register below 4 GB.
      pfn = MapRegisterFor(pfn);
      if (!pfn) {
        // Nothing has been recorded in the shared state yet, so returning the aliases and the list
        // undoes everything.
        for (PFN_NUMBER alias : map_registers) FreeMapRegister(alias);
        free(list);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      map_registers.push_back(pfn);
    }
    LONGLONG physical = (LONGLONG(pfn) << PAGE_SHIFT) | LONGLONG(va & (PAGE_SIZE - 1));
    // Physically adjacent pieces become one element: 0x100 bytes at 0x5F00 end at 0x6000, so a
    // next piece in frame 6 extends that element. Aliased frames are compared by their alias.
    if (n && list->Elements[n - 1].Address.QuadPart + list->Elements[n - 1].Length == physical) {
      list->Elements[n - 1].Length += take;
    } else {
      list->Elements[n].Address.QuadPart = physical;
      list->Elements[n].Length = take;
      ++n;
    }
    va += take;
    left -= take;
  }
  list->NumberOfElements = n;
  bool deferred;
  {
    std::lock_guard l(g_lock);
    // Counted before the routine runs, because the routine may itself put the list back. The lock
    // is released first, since PutList takes it again.
    a->lists_out++;
    if (!map_registers.empty()) g_map_registers[list] = std::move(map_registers);
    deferred = g_deferred;
  }
  // Success here means only that the DPC was queued; the routine may run after this call returns.
  if (deferred) {
    auto* d = new DeferredList{{}, device, routine, list, context};
    KeInitializeDpc(&d->dpc, RunDeferredList, d);
    d->dpc.DriverOwner = a->driver;
    KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
    return STATUS_SUCCESS;
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The list may already be freed when the routine returns, so it is not touched afterwards.
  routine(device, static_cast<PIRP>(context), list, context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL)
    ReportCheck("a scatter-gather execution routine returned at an IRQL other than DISPATCH_LEVEL");
  KeLowerIrql(old);
  return STATUS_SUCCESS;
}

void PutList(PDMA_ADAPTER adapter, PSCATTER_GATHER_LIST list, BOOLEAN) {
  {
    std::lock_guard l(g_lock);
    if (!list || AdapterOf(adapter)->lists_out == 0) {
      ReportCheck("PutScatterGatherList of a list that is not out (put back twice?)");
      return;
    }
    AdapterOf(adapter)->lists_out--;
    auto it = g_map_registers.find(list);
    if (it != g_map_registers.end()) {
      for (PFN_NUMBER pfn : it->second) FreeMapRegister(pfn);
      // Dropped before the list is freed, so a later list allocated at the same address cannot
      // inherit these aliases.
      g_map_registers.erase(it);
    }
  }
  free(list);
}

// One table serves all adapters; drivers reach the functions above through it, and the
// initializers must follow the structure's field order.
DMA_OPERATIONS g_operations = {
    sizeof(DMA_OPERATIONS), PutAdapter, AllocateCommon, FreeCommon, GetList, PutList};

}  // namespace
}  // namespace tarn::kernel::detail

namespace tarn::kernel {
void FailNextScatterGatherList() {
  std::lock_guard l(detail::g_lock);
  detail::g_fail_next = true;
}
// Stays in force until changed and is read once per list, so lists already queued are unaffected.
void SetDeferredScatterGather(bool deferred) {
  std::lock_guard l(detail::g_lock);
  detail::g_deferred = deferred;
}
// Affects only adapters obtained afterwards; existing ones keep their count.
void SetMapRegisterLimit(ULONG limit) {
  std::lock_guard l(detail::g_lock);
  detail::g_map_register_limit = limit;
}
}  // namespace tarn::kernel

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION description, PULONG map_registers) {
  using namespace tarn::kernel::detail;
  // Only bus masters with scatter-gather are modelled; others get null and `map_registers` is left
  // unwritten.
  if (!description || !map_registers || !description->Master || !description->ScatterGather) return nullptr;
  auto* a = new Adapter{};
  a->public_part.Version = 1;
  a->public_part.Size = sizeof(DMA_ADAPTER);
  a->public_part.DmaOperations = &g_operations;
  // One map register per page a transfer of the maximum length can span.
  ULONG wanted = description->MaximumLength / PAGE_SIZE + 1;
  {
    std::lock_guard l(g_lock);
    // The smaller value wins: with 4096-byte pages, a maximum of 65536 bytes wants 17 registers,
    // the extra one covering an unaligned start, and a limit of 8 gives 8.
    a->map_registers = wanted < g_map_register_limit ? wanted : g_map_register_limit;
  }
  a->addresses64 = description->Dma64BitAddresses;
  a->driver = CurrentDriver();
  *map_registers = a->map_registers;
  // The caller owns the adapter until it calls PutAdapter through the operations table.
  return &a->public_part;
}
