// Host memory for DMA in tests and benchmarks: allocated page-aligned, then
// locked page by page through an MDL, so its physical pages are scattered
// the way a user buffer's are. Physical() answers the bus address of any
// byte, for building descriptor chains by hand.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarn::kernel {

struct LockedHostPages {
  explicit LockedHostPages(size_t bytes, uint8_t fill = 0) : size(bytes) {
    memory = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, ROUND_TO_PAGES(bytes)));
    memset(memory, fill, ROUND_TO_PAGES(bytes));
    mdl = IoAllocateMdl(memory, ULONG(bytes), FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  }
  ~LockedHostPages() {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    free(memory);
  }
  LockedHostPages(const LockedHostPages&) = delete;
  LockedHostPages& operator=(const LockedHostPages&) = delete;

  uint64_t Physical(size_t offset) const {
    return (uint64_t(MmGetMdlPfnArray(mdl)[offset >> PAGE_SHIFT]) << PAGE_SHIFT) | (offset & (PAGE_SIZE - 1));
  }

  uint8_t* memory;
  size_t size;
  PMDL mdl;
};

}  // namespace tarn::kernel
