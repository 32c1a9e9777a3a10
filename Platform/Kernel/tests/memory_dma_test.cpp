// Pool accounting, MDLs over the physical-memory model, DMA adapters and
// scatter-gather lists, device memory and physical-memory views.
#include <algorithm>
#include <cstring>
#include <random>

#include "kernel_fixture.h"

namespace {

// Exercises the kernel's memory side as a driver would: pool blocks, locked buffers, DMA adapters,
// common buffers, device registers and physical-memory views. The DMA tests share one adapter made
// in SetUp, and follow one order: describe a buffer by an MDL, lock its pages, get a
// scatter-gather list, return the list, unlock, free the MDL. What the kernel reports is checked
// by reading or writing the same bytes through physical addresses. The last test keeps its own
// lock count per page and compares the kernel with it after each random step.
class MemoryDma : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    DEVICE_DESCRIPTION desc{};
    desc.Master = TRUE;
    desc.ScatterGather = TRUE;
    desc.MaximumLength = 4u << 20;
    adapter_ = IoGetDmaAdapter(nullptr, &desc, &map_registers_);
    ASSERT_NE(adapter_, nullptr);
  }
  void TearDown() override {
    // The adapter is given back while the kernel still runs; the base teardown stops it.
    adapter_->DmaOperations->PutDmaAdapter(adapter_);
    KernelTest::TearDown();
  }

  // Carries results out of the execution routine. The elements are copied for inspection, while
  // the list pointer is kept because the list itself must be handed back to the adapter.
  struct Captured {
    std::vector<SCATTER_GATHER_ELEMENT> elements;
    PSCATTER_GATHER_LIST list = nullptr;
    KIRQL irql = 0;
  };
  // The execution routine passed to GetScatterGatherList; the context must point to a Captured
  // that is still alive when it runs.
  static void Capture(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
    auto* c = static_cast<Captured*>(context);
    c->list = list;
    c->irql = KeGetCurrentIrql();
    c->elements.assign(list->Elements, list->Elements + list->NumberOfElements);
  }

  PDMA_ADAPTER adapter_ = nullptr;
  ULONG map_registers_ = 0;
};

TEST_F(MemoryDma, ScatterGatherListOfALockedBufferIsFragmentedAndDescribesItsBytes) {
  std::mt19937 rng(3);
  std::vector<uint8_t> buffer(200 * 1024 + 5);
  for (auto& b : buffer) b = uint8_t(rng());
  // Starting 3 bytes in keeps the transfer off a page boundary, so the first element has to begin
  // inside a page. The MDL covers 204,805 - 3 = 204,802 bytes.
  PMDL mdl = IoAllocateMdl(buffer.data() + 3, ULONG(buffer.size() - 3), FALSE, FALSE, nullptr);
  // Read access matches the TRUE passed below: the data goes from memory to the device, so the
  // pages are only read.
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  Captured c;
  ASSERT_EQ(adapter_->DmaOperations->GetScatterGatherList(adapter_, nullptr, mdl, MmGetMdlVirtualAddress(mdl),
                                                          MmGetMdlByteCount(mdl), Capture, &c, TRUE),
            0);
  EXPECT_EQ(c.irql, DISPATCH_LEVEL) << "the execution routine runs at DISPATCH_LEVEL";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // The transfer touches at least 51 pages of 4096 bytes. More than 20 elements shows that the
  // pages do not sit in a few long physical runs.
  EXPECT_GT(c.elements.size(), 20u);
  // Runs along the buffer by element length. Starting at 3 and ending at the buffer's size, with
  // each piece equal in content, it proves the elements are in order and without gap or overlap.
  size_t at = 3;
  for (const auto& e : c.elements) {
    std::vector<uint8_t> seen(e.Length);
    ASSERT_TRUE(tarn::kernel::CopyFromPhysical(uint64_t(e.Address.QuadPart), seen.data(), e.Length));
    ASSERT_EQ(memcmp(seen.data(), buffer.data() + at, e.Length), 0) << "element at buffer offset " << at;
    at += e.Length;
  }
  EXPECT_EQ(at, buffer.size());
  // The list describes locked pages, so it is returned before they are unlocked.
  adapter_->DmaOperations->PutScatterGatherList(adapter_, c.list, TRUE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

TEST_F(MemoryDma, MapRegisterLimitAndInjectedRefusal) {
  // One page more than the adapter has map registers, so a transfer of the whole buffer cannot
  // fit.
  std::vector<uint8_t> buffer((map_registers_ + 1) * PAGE_SIZE);
  PMDL mdl = IoAllocateMdl(buffer.data(), ULONG(buffer.size()), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  Captured c;
  // Only the length varies between the calls. The final FALSE means device to memory, which is why
  // the pages were locked for writing.
  auto get = [&](ULONG length) {
    return adapter_->DmaOperations->GetScatterGatherList(adapter_, nullptr, mdl, MmGetMdlVirtualAddress(mdl),
                                                         length, Capture, &c, FALSE);
  };
  EXPECT_EQ(uint32_t(get(ULONG(buffer.size()))), 0xC000009Au) << "more pages than map registers";
  // The refusal is used up by one request: the same one-page call fails first and then succeeds.
  tarn::kernel::FailNextScatterGatherList();
  EXPECT_EQ(uint32_t(get(PAGE_SIZE)), 0xC000009Au);
  ASSERT_EQ(get(PAGE_SIZE), 0);
  adapter_->DmaOperations->PutScatterGatherList(adapter_, c.list, FALSE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

// An adapter gets one map register per page its maximum transfer can span,
// unless the system's limit is lower; a 1080-line V210 frame (5,529,600
// bytes, unaligned) then goes in one scatter-gather list of a 16 MB adapter.
TEST_F(MemoryDma, AnAdapterGetsTheMapRegistersItsMaximumLengthSpans) {
  // The expected count is maximumLength / PAGE_SIZE rounded down, plus one, then cut to the limit.
  // For 2 MB that is 512 + 1 = 513; for 16 MB it is 4097, or 64 under a limit of 64. A maximum of
  // 0 still gives 1, and a limit of 0 gives 0.
  struct Case {
    ULONG maximumLength, limit, expected;
    bool addresses64;
  } cases[] = {
      {0x1000000, tarn::kernel::kNoMapRegisterLimit, 4097, true},
      {0x1000000, tarn::kernel::kNoMapRegisterLimit, 4097, false},
      {2u << 20, tarn::kernel::kNoMapRegisterLimit, 513, true},
      {PAGE_SIZE + 1, tarn::kernel::kNoMapRegisterLimit, 2, true},
      {0, tarn::kernel::kNoMapRegisterLimit, 1, true},
      {0x1000000, 64, 64, true},
      {16, 64, 1, true},
      {0x1000000, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maximumLength << " bytes, limit " << c.limit);
    // The limit has to be set before the adapter is requested, as the count comes back from that
    // request.
    tarn::kernel::SetMapRegisterLimit(c.limit);
    DEVICE_DESCRIPTION desc{};
    desc.Master = TRUE;
    desc.ScatterGather = TRUE;
    desc.Dma64BitAddresses = c.addresses64;
    desc.MaximumLength = c.maximumLength;
    // A value no case expects, so a call that leaves it unwritten fails the comparison.
    ULONG registers = 12345;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(nullptr, &desc, &registers);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(registers, c.expected);
    adapter->DmaOperations->PutDmaAdapter(adapter);
  }
  // The last case left the limit at 0, which would leave the next adapter without registers.
  tarn::kernel::SetMapRegisterLimit(tarn::kernel::kNoMapRegisterLimit);

  DEVICE_DESCRIPTION desc{};
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma64BitAddresses = TRUE;
  desc.MaximumLength = 0x1000000;
  ULONG registers = 0;
  PDMA_ADAPTER adapter = IoGetDmaAdapter(nullptr, &desc, &registers);
  ASSERT_NE(adapter, nullptr);
  // Exactly 1350 pages of 4096 bytes; with an unaligned start it touches 1351, well within the
  // 4097 registers of this adapter.
  const ULONG frame = 5'529'600;
  std::vector<uint8_t> buffer(frame + 100);
  PMDL mdl = IoAllocateMdl(buffer.data() + 40, frame, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  Captured c;
  ASSERT_EQ(adapter->DmaOperations->GetScatterGatherList(adapter, nullptr, mdl, MmGetMdlVirtualAddress(mdl),
                                                         frame, Capture, &c, TRUE),
            0);
  ULONG bytes = 0;
  for (const auto& e : c.elements) bytes += e.Length;
  EXPECT_EQ(bytes, frame);
  adapter->DmaOperations->PutScatterGatherList(adapter, c.list, TRUE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  adapter->DmaOperations->PutDmaAdapter(adapter);
}

TEST_F(MemoryDma, CommonBufferIsPhysicallyContiguous) {
  PHYSICAL_ADDRESS logical;
  const ULONG length = 5 * PAGE_SIZE;
  auto* va =
      static_cast<uint8_t*>(adapter_->DmaOperations->AllocateCommonBuffer(adapter_, length, &logical, FALSE));
  ASSERT_NE(va, nullptr);
  std::vector<uint8_t> data(length);
  // The pattern repeats every 7 * 256 = 1792 bytes, which does not divide the page size, so the
  // five pages differ and two swapped frames would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 7);
  // Writes through consecutive physical addresses from the start; finding the same bytes through
  // the virtual address shows that the frames follow each other in order.
  ASSERT_TRUE(tarn::kernel::CopyToPhysical(uint64_t(logical.QuadPart), data.data(), length));
  EXPECT_EQ(memcmp(va, data.data(), length), 0);
  EXPECT_EQ(MmGetPhysicalAddress(va + PAGE_SIZE + 9).QuadPart, logical.QuadPart + PAGE_SIZE + 9);
  adapter_->DmaOperations->FreeCommonBuffer(adapter_, length, logical, va, FALSE);
  EXPECT_FALSE(tarn::kernel::CopyToPhysical(uint64_t(logical.QuadPart), data.data(), 1))
      << "freed frames are gone";
}

// A process maps a common buffer through "\Device\PhysicalMemory" and sees
// its bytes; views are per process.
TEST_F(MemoryDma, PhysicalMemoryViewOfACommonBuffer) {
  PHYSICAL_ADDRESS logical;
  auto* va = static_cast<uint8_t*>(
      adapter_->DmaOperations->AllocateCommonBuffer(adapter_, 3 * PAGE_SIZE, &logical, FALSE));
  ASSERT_NE(va, nullptr);
  va[100] = 0x77;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE section;
  ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa), 0);
  PVOID base = nullptr;
  // Offset and size are both read and written by the mapping call, so they start as the wanted
  // values and afterwards hold what was mapped.
  LARGE_INTEGER offset = logical;
  SIZE_T size = 3 * PAGE_SIZE;
  {
    tarn::kernel::ScopedProcess process(77, false);
    ASSERT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &offset, &size, ViewShare, 0,
                                 PAGE_READWRITE | PAGE_NOCACHE),
              0);
    // The view may begin below the requested address, because the offset can be rounded down.
    // Adding the difference gets back to the buffer's first byte.
    auto* user = static_cast<uint8_t*>(base) + (logical.QuadPart - offset.QuadPart);
    EXPECT_EQ(user[100], 0x77);
  }
  // The scope has ended, so this runs as a different process. The refused call must leave the view
  // in place, since process 77 unmaps it below.
  EXPECT_NE(ZwUnmapViewOfSection(NtCurrentProcess(), base), 0) << "another process holds no such view";
  {
    tarn::kernel::ScopedProcess process(77, false);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), 0);
  }
  ZwClose(section);
  adapter_->DmaOperations->FreeCommonBuffer(adapter_, 3 * PAGE_SIZE, logical, va, FALSE);
}

TEST_F(MemoryDma, PoolChecksCatchDoubleFreeWrongTagAndPagedPoolAtDispatch) {
  // Tags print from the lowest byte up: 0x6E726174 is 74 61 72 6E in memory, which reads 'tarn'.
  void* p = ExAllocatePoolWithTag(NonPagedPool, 32, 0x6E726174);
  ExFreePoolWithTag(p, 0x41414141);
  EXPECT_EQ(TakeChecks("tag 'AAAA' for a block allocated with tag 'tarn'"), 1);
  void* q = ExAllocatePoolWithTag(NonPagedPool, 32, 0x6E726174);
  ExFreePool(q);
  // Only this second free is at fault, hence one message and not two.
  ExFreePool(q);
  EXPECT_EQ(TakeChecks("not an allocated pool block"), 1);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  void* r = ExAllocatePoolWithTag(PagedPool, 8, 0x6E726174);
  // Paged pool may not be freed at DISPATCH_LEVEL either, so the IRQL drops before the block is
  // released.
  KeLowerIrql(old);
  EXPECT_EQ(TakeChecks("paged pool (tag 'tarn') allocated at IRQL 2"), 1);
  ExFreePool(r);
}

// The allocation with the other tag comes first to show that it neither fails nor uses up the
// injected failure. The next one with the named tag gets null, and the one after it succeeds.
TEST_F(MemoryDma, InjectedPoolFailureHitsTheNextAllocationOfItsTagOnly) {
  tarn::kernel::FailNextPoolAllocation(0x6E726174);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 16, 0x41414141);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, 0x6E726174), nullptr);
  void* again = ExAllocatePoolWithTag(NonPagedPool, 16, 0x6E726174);
  EXPECT_NE(again, nullptr);
  ExFreePoolWithTag(other, 0x41414141);
  ExFreePoolWithTag(again, 0x6E726174);
}

class DeviceMemory : public KernelTest {};

TEST_F(DeviceMemory, RegistersGoToTheModelAndViewsShowItsMemory) {
  auto model = std::make_shared<testdrv::CardModel>();
  tarn::kernel::AddDeviceMemory(testdrv::kBar0, testdrv::kBar0Length, model);
  PHYSICAL_ADDRESS bar;
  bar.QuadPart = LONGLONG(testdrv::kBar0);
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(bar, testdrv::kBar0Length, MmNonCached));
  ASSERT_NE(regs, nullptr);
  // Register offsets are in bytes while the pointer steps in ULONGs, hence the division by 4.
  WRITE_REGISTER_ULONG(regs + testdrv::kRegDmaCount / 4, 0x1234);
  EXPECT_EQ(READ_REGISTER_ULONG(regs + testdrv::kRegDmaCount / 4), 0x1234u);
  // The window exposes the model's memory, so window offset 8 is memory[8]. The value is stored
  // low byte first: D4 at 8, C3 at 9, B2 at 10, A1 at 11.
  WRITE_REGISTER_ULONG(regs + (testdrv::kRegisterWindow + 8) / 4, 0xA1B2C3D4);
  EXPECT_EQ(model->memory[8], 0xD4);
  EXPECT_EQ(READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(regs) + testdrv::kRegisterWindow + 9),
            0xC3);
  MmUnmapIoSpace(const_cast<ULONG*>(regs), testdrv::kBar0Length);
  // A physical range that nothing models cannot be mapped.
  bar.QuadPart = 0x10000;
  EXPECT_EQ(MmMapIoSpace(bar, 4096, MmNonCached), nullptr);
  // This fixture has no teardown of its own for device memory, so the test removes what it added,
  // after unmapping it.
  tarn::kernel::RemoveDeviceMemory(testdrv::kBar0);
}

// Overlapping MDLs over one large buffer are locked and unlocked in random
// order (more pages than the model's first table holds, so it grows, and
// every unlock erases), with memory below and above 4 GB. After each step
// the model must agree with a plain count of locks per page: a locked page
// has one frame that every MDL over it names, that frame shows the page to
// a bus master and no other locked page has it; a page no MDL holds has no
// physical address and its last frame no longer shows it.
class LockedPages : public KernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LockedPages, FollowAPlainCountThroughRandomLocksAndUnlocks) {
  // Chosen before the first lock, so that all frames handed out in the test follow the setting.
  tarn::kernel::SetPhysicalMemoryAbove4G(GetParam());
  constexpr size_t kPages = 3000;
  auto* buffer = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, kPages * PAGE_SIZE));
  ASSERT_NE(buffer, nullptr);
  // Each run takes a new seed. The trace prints it with a failure, and fixing it to that value
  // repeats the same sequence of steps.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Live {
    PMDL mdl;
    size_t first;  // page index in the buffer
    size_t pages;
  };
  std::vector<Live> live;
  std::vector<int> locks(kPages, 0);
  // Zero means the page has not been locked yet. An entry survives the unlock, so the stale frame
  // is checked again at each later step until the page is locked anew.
  std::vector<PFN_NUMBER> last_frame(kPages, 0);
  auto page_of = [&](size_t i) { return buffer + i * PAGE_SIZE; };
  size_t high_frames = 0;  // locked pages seen with frames above 4 GB

  for (int step = 0; step < 300; ++step) {
    // Below 2 live MDLs it locks, at 12 it unlocks, and in between it locks about two times in
    // three, so overlaps build up.
    if (live.size() < 2 || (live.size() < 12 && rng() % 3 != 0)) {
      size_t first = rng() % kPages;
      // Keeps the range inside the buffer: for first = 2999 the bound is 1, so one page is taken.
      size_t pages = 1 + rng() % std::min<size_t>(700, kPages - first);
      ULONG head = rng() % PAGE_SIZE;  // the MDL may start and end inside pages
      // However much is cut, the first and last page are both still touched, which the per-page
      // count relies on. With 2 pages, a head of 4095 and a tail cut of 4095, 8192 - 8190 = 2
      // bytes remain, one on each page.
      ULONG bytes = ULONG(pages * PAGE_SIZE - head - (pages > 1 ? rng() % PAGE_SIZE : 0));
      if (bytes == 0) bytes = 1;
      PMDL mdl = IoAllocateMdl(page_of(first) + head, bytes, FALSE, FALSE, nullptr);
      ASSERT_NE(mdl, nullptr);
      MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
      live.push_back({mdl, first, pages});
      for (size_t i = first; i < first + pages; ++i) locks[i]++;
    } else {
      size_t k = rng() % live.size();
      MmUnlockPages(live[k].mdl);
      for (size_t i = live[k].first; i < live[k].first + live[k].pages; ++i) locks[i]--;
      IoFreeMdl(live[k].mdl);
      live.erase(live.begin() + long(k));
    }

    // Rebuilt from the live MDLs at each step, with zero for a page none of them covers. The first
    // MDL over a page sets its frame, and the others must name the same one.
    std::vector<PFN_NUMBER> frame(kPages, 0);
    for (const Live& l : live) {
      for (size_t j = 0; j < l.pages; ++j) {
        PFN_NUMBER pfn = MmGetMdlPfnArray(l.mdl)[j];
        PFN_NUMBER& seen = frame[l.first + j];
        ASSERT_TRUE(seen == 0 || seen == pfn)
            << "step " << step << ": page " << l.first + j << " has two frames";
        seen = pfn;
      }
    }
    std::vector<PFN_NUMBER> in_use;
    for (size_t i = 0; i < kPages; ++i) {
      // The 5 checks that the offset within the page is carried over: frame 0x123 must give
      // 0x123005.
      uint64_t physical = uint64_t(MmGetPhysicalAddress(page_of(i) + 5).QuadPart);
      if (locks[i] > 0) {
        ASSERT_EQ(physical, (uint64_t(frame[i]) << PAGE_SHIFT) + 5) << "step " << step << ": page " << i;
        ASSERT_EQ(tarn::kernel::BusMasterView(physical, 1), page_of(i) + 5) << "step " << step;
        // Counts a page again at each step it stays locked; only zero or nonzero matters at the
        // end.
        high_frames += physical >> 32 ? 1 : 0;
        in_use.push_back(frame[i]);
        last_frame[i] = frame[i];
      } else {
        ASSERT_EQ(physical, 0u) << "step " << step << ": page " << i << " is not locked";
        if (last_frame[i]) {
          // The frame may already back another locked page, so a non-null view is allowed as long
          // as it is not this page.
          ASSERT_NE(tarn::kernel::BusMasterView(uint64_t(last_frame[i]) << PAGE_SHIFT, 1), page_of(i))
              << "step " << step << ": an unlocked page is still reachable";
        }
      }
    }
    // Each locked page adds its frame once, so after sorting, two equal neighbours mean two pages
    // on one frame.
    std::sort(in_use.begin(), in_use.end());
    ASSERT_EQ(std::adjacent_find(in_use.begin(), in_use.end()), in_use.end())
        << "step " << step << ": two locked pages share a frame";
  }
  if (GetParam()) {
    EXPECT_GT(high_frames, 0u);
  } else {
    EXPECT_EQ(high_frames, 0u) << "frames above 4 GB while that memory is off";
  }
  // MDLs still live after the last step are unlocked before the buffer under them is freed.
  for (const Live& l : live) {
    MmUnlockPages(l.mdl);
    IoFreeMdl(l.mdl);
  }
  free(buffer);
  tarn::kernel::SetPhysicalMemoryAbove4G(false);
}

INSTANTIATE_TEST_SUITE_P(Memory, LockedPages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Above4G" : "Below4G"; });

}  // namespace
