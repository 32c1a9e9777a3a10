// Page frames as a resource: non-paged pool keeps its frames until the pool
// block is freed (an MDL only describes them), and an allocation that finds
// no run of free frames fails instead of searching for ever.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel_fixture.h"

namespace {

constexpr ULONG kTag = 0x6E726174;

// The frame an MDL names for the byte at `offset` of its buffer still shows
// that byte to a bus master.
bool FrameShows(PMDL mdl, size_t offset, const uint8_t* byte) {
  size_t at = MmGetMdlByteOffset(mdl) + offset;
  uint64_t physical =
      (uint64_t(MmGetMdlPfnArray(mdl)[at >> PAGE_SHIFT]) << PAGE_SHIFT) | (at & (PAGE_SIZE - 1));
  return tarn::kernel::BusMasterView(physical, 1) == byte;
}

class PageFrames : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tarn::kernel::SetPhysicalMemoryAbove4G(false);
  }
};

// A driver's start and stop: non-paged buffers of several shapes, MDLs built
// over them (one buffer twice, one over an inner range), the MDLs freed while
// the buffers live, then the buffers freed. Freeing an MDL keeps the frames
// (the buffer is still there); freeing the buffer gives them back, so start
// after start uses no more frames.
TEST_F(PageFrames, NonPagedPoolGivesItsFramesBackWhenFreedNotWhenItsMdlIs) {
  struct Shape {
    size_t bytes;
    size_t mdl_offset;  // of the MDL's range inside the block
    size_t mdl_bytes;
    int builds;
  };
  const Shape shapes[] = {
      {256 * 1024, 0, 256 * 1024, 1},                    // an audio bounce buffer
      {3 * PAGE_SIZE + 100, 0, 3 * PAGE_SIZE + 100, 2},  // built again: no second hold
      {40, 0, 40, 1},                                    // a small block inside someone's page
      {64 * 1024, 5000, 9000, 1},                        // an inner range of the block
  };
  const size_t before = tarn::kernel::PhysicalFramesInUse();
  for (int start = 0; start < 20; ++start) {
    std::vector<uint8_t*> blocks;
    for (const Shape& s : shapes) {
      auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, s.bytes, kTag));
      ASSERT_NE(block, nullptr);
      blocks.push_back(block);
      uint8_t* va = block + s.mdl_offset;
      for (int b = 0; b < s.builds; ++b) {
        PMDL mdl = IoAllocateMdl(va, ULONG(s.mdl_bytes), FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        ASSERT_TRUE(FrameShows(mdl, 0, va));
        ASSERT_TRUE(FrameShows(mdl, s.mdl_bytes - 1, va + s.mdl_bytes - 1));
        PFN_NUMBER first = MmGetMdlPfnArray(mdl)[0];
        IoFreeMdl(mdl);
        uint64_t physical = (uint64_t(first) << PAGE_SHIFT) | BYTE_OFFSET(va);
        ASSERT_EQ(tarn::kernel::BusMasterView(physical, 1), va) << "an MDL's free keeps the buffer's frames";
      }
    }
    EXPECT_GT(tarn::kernel::PhysicalFramesInUse(), before + 64);
    for (uint8_t* block : blocks) ExFreePoolWithTag(block, kTag);
    ASSERT_EQ(tarn::kernel::PhysicalFramesInUse(), before) << "after start " << start;
  }
}

// Two small blocks on one page, each under an MDL: the page keeps its frame
// while either block lives.
TEST_F(PageFrames, APageSharedByTwoBlocksKeepsItsFrameWhileEitherLives) {
  std::vector<uint8_t*> blocks;
  uint8_t* first = nullptr;
  uint8_t* second = nullptr;
  for (int i = 0; i < 256 && !second; ++i) {
    auto* b = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
    ASSERT_NE(b, nullptr);
    auto same_page = std::find_if(blocks.begin(), blocks.end(), [&](uint8_t* other) {
      return PAGE_ALIGN(other) == PAGE_ALIGN(b) && PAGE_ALIGN(other + 63) == PAGE_ALIGN(b + 63);
    });
    if (same_page != blocks.end()) {
      first = *same_page;
      second = b;
    }
    blocks.push_back(b);
  }
  ASSERT_NE(second, nullptr) << "no two pool blocks on one page";
  blocks.erase(
      std::remove_if(blocks.begin(), blocks.end(), [&](uint8_t* b) { return b == first || b == second; }),
      blocks.end());
  for (uint8_t* b : blocks) ExFreePoolWithTag(b, kTag);

  const size_t before = tarn::kernel::PhysicalFramesInUse();
  PMDL a = IoAllocateMdl(first, 64, FALSE, FALSE, nullptr);
  PMDL b = IoAllocateMdl(second, 64, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(a);
  MmBuildMdlForNonPagedPool(b);
  EXPECT_EQ(MmGetMdlPfnArray(a)[0], MmGetMdlPfnArray(b)[0]);
  EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), before + 1);
  IoFreeMdl(a);
  ExFreePoolWithTag(first, kTag);
  EXPECT_TRUE(FrameShows(b, 0, second)) << "the other block still lives on the page";
  EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), before + 1);
  IoFreeMdl(b);
  ExFreePoolWithTag(second, kTag);
  EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), before);
}

struct NoRegisters : tarn::kernel::DeviceMemoryModel {
  uint32_t Read32(uint64_t) override { return 0; }
  void Write32(uint64_t, uint32_t) override {}
};

// Device memory takes every frame below 4 GB but the top 16: only runs that
// fit there can be had. A run that does not exist fails the allocation at
// once (16 MB, then one page more than is left), the few free frames are
// still found, and frames freed or given back are found again.
TEST_F(PageFrames, NoFreeRunFailsTheAllocationAndFreedFramesAreFoundAgain) {
  constexpr uint64_t kHole = 0xFFFF0000;  // the 16 free frames below 4 GB
  tarn::kernel::AddDeviceMemory(0x100000, kHole - 0x100000, std::make_shared<NoRegisters>());
  DEVICE_DESCRIPTION desc{};
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.MaximumLength = 16u << 20;
  ULONG map_registers = 0;
  PDMA_ADAPTER adapter = IoGetDmaAdapter(nullptr, &desc, &map_registers);
  ASSERT_NE(adapter, nullptr);
  auto* ops = adapter->DmaOperations;
  const size_t before = tarn::kernel::PhysicalFramesInUse();

  PHYSICAL_ADDRESS logical{};
  EXPECT_EQ(ops->AllocateCommonBuffer(adapter, 16u << 20, &logical, FALSE), nullptr);
  PHYSICAL_ADDRESS hole_run{};
  void* run = ops->AllocateCommonBuffer(adapter, 15 * PAGE_SIZE, &hole_run, FALSE);
  ASSERT_NE(run, nullptr) << "the one run that fits is found";
  EXPECT_GE(uint64_t(hole_run.QuadPart), kHole);
  EXPECT_EQ(ops->AllocateCommonBuffer(adapter, PAGE_SIZE, &logical, FALSE), nullptr);

  // No frame for a page to lock: the lock fails plainly (no check) and holds
  // nothing.
  auto* page = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, 2 * PAGE_SIZE));
  PMDL mdl = IoAllocateMdl(page, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  EXPECT_FALSE(mdl->MdlFlags & MDL_PAGES_LOCKED);
  EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), before + 15);

  // A page above 4 GB reaches a 32-bit adapter through a map register below
  // 4 GB: none is free, so the list is refused.
  tarn::kernel::SetPhysicalMemoryAbove4G(true);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  ASSERT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
  auto ignore = [](PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST, PVOID) {};
  EXPECT_EQ(
      uint32_t(ops->GetScatterGatherList(adapter, nullptr, mdl, page, 2 * PAGE_SIZE, ignore, nullptr, TRUE)),
      0xC000009Au);
  EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), before + 17) << "no map register kept";
  MmUnlockPages(mdl);
  tarn::kernel::SetPhysicalMemoryAbove4G(false);

  ops->FreeCommonBuffer(adapter, 15 * PAGE_SIZE, hole_run, run, FALSE);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  ASSERT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED) << "freed frames are found again";
  EXPECT_GE(uint64_t(MmGetMdlPfnArray(mdl)[0]) << PAGE_SHIFT, kHole);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  free(page);

  tarn::kernel::RemoveDeviceMemory(0x100000);
  run = ops->AllocateCommonBuffer(adapter, 16u << 20, &logical, FALSE);
  ASSERT_NE(run, nullptr);
  ops->FreeCommonBuffer(adapter, 16u << 20, logical, run, FALSE);
  EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), before);
  ops->PutDmaAdapter(adapter);
}

}  // namespace
