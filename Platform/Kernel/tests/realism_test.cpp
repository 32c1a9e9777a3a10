// What makes the layer behave like the real kernel for drivers: deferred
// scatter-gather execution, memory above 4 GB and map registers, views that
// are real mappings, lock orders, synchronization timers, debug output and
// bounded formatting, and checks on device-memory access.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "kernel_fixture.h"
#include "ntstrsafe.h"
#include "tarn/debug_sink.h"

namespace {

// Calls the simulated kernel as a driver would and checks both the results and the reports of
// misuse. The DMA tests share one path: Adapter describes a device, GetList hands a locked MDL to
// it, Capture copies the list when the routine runs, and Gather reads the bytes back through the
// list's physical addresses. Misuse shows up as recorded checks, which the tests fetch with
// TakeChecks by a piece of their text. Memory above 4 GB, deferred lists and lock orders are
// settings of the whole simulation, so TearDown puts them back.
constexpr uint64_t k4G = uint64_t(1) << 32;

class Realism : public KernelTest {
 protected:
  Realism() : KernelTest(2) {}
  // Runs even when an ASSERT has left the test early, so a setting switched on in a test body does
  // not reach the next test.
  void TearDown() override {
    tarn::kernel::SetDeferredScatterGather(false);
    tarn::kernel::SetPhysicalMemoryAbove4G(false);
    tarn::kernel::ForgetLockOrders();
    KernelTest::TearDown();
  }

  // Dma32BitAddresses stays set in both cases, so the two kinds of adapter differ only in the
  // 64-bit flag. The map register count is dropped: a test has to pick a buffer that fits.
  static PDMA_ADAPTER Adapter(bool addresses64) {
    DEVICE_DESCRIPTION desc{};
    desc.Master = TRUE;
    desc.ScatterGather = TRUE;
    desc.Dma32BitAddresses = TRUE;
    desc.Dma64BitAddresses = addresses64;
    desc.MaximumLength = 1u << 20;
    ULONG map_registers = 0;
    return IoGetDmaAdapter(nullptr, &desc, &map_registers);
  }

  // Lives on the test's stack, so a test must not return before the routine has run. The elements
  // are copied because the list itself goes back to the adapter.
  struct Captured {
    std::vector<SCATTER_GATHER_ELEMENT> elements;
    PSCATTER_GATHER_LIST list = nullptr;
    KIRQL irql = 0;
    std::thread::id thread;
    std::atomic<bool> done{false};
  };
  static void Capture(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
    auto* c = static_cast<Captured*>(context);
    c->list = list;
    c->irql = KeGetCurrentIrql();
    c->thread = std::this_thread::get_id();
    c->elements.assign(list->Elements, list->Elements + list->NumberOfElements);
    // Set last: the other fields are plain, and a reader that sees true here also sees what was
    // written to them before.
    c->done = true;
  }
  // Covers the MDL's whole buffer. True means the request was accepted; with deferred lists the
  // routine may not have run yet. The final TRUE gives the direction, memory to device.
  static bool GetList(PDMA_ADAPTER adapter, PMDL mdl, Captured* c) {
    return NT_SUCCESS(adapter->DmaOperations->GetScatterGatherList(
        adapter, nullptr, mdl, MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl), Capture, c, TRUE));
  }
  // The bytes the list's elements reach, in order.
  static std::vector<uint8_t> Gather(const Captured& c) {
    std::vector<uint8_t> out;
    for (auto& e : c.elements) {
      size_t at = out.size();
      out.resize(at + e.Length);
      // One unreachable element empties the result, so the comparison with the filled buffer
      // fails.
      if (!tarn::kernel::CopyFromPhysical(uint64_t(e.Address.QuadPart), out.data() + at, e.Length)) return {};
    }
    return out;
  }
};

TEST_F(Realism, DeferredScatterGatherRunsItsRoutineLaterFromADpc) {
  tarn::kernel::SetDeferredScatterGather(true);
  PDMA_ADAPTER adapter = Adapter(false);
  std::vector<uint8_t> buffer(3 * PAGE_SIZE + 100);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 13);
  PMDL mdl = IoAllocateMdl(buffer.data(), ULONG(buffer.size()), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  Captured c;
  ASSERT_TRUE(GetList(adapter, mdl, &c));
  // Until this returns, c may still be empty or half written by the other thread.
  tarn::kernel::WaitIdle();
  ASSERT_TRUE(c.done.load());
  EXPECT_NE(c.thread, std::this_thread::get_id()) << "the routine ran on a simulated processor";
  EXPECT_EQ(c.irql, DISPATCH_LEVEL);
  EXPECT_EQ(Gather(c), buffer);
  // Undone in reverse order: the list refers to the locked pages, and the lock belongs to the MDL.
  adapter->DmaOperations->PutScatterGatherList(adapter, c.list, TRUE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  adapter->DmaOperations->PutDmaAdapter(adapter);
}

// With memory above 4 GB on, a 64-bit adapter sees the pages' own addresses;
// a 32-bit one reaches the same bytes through map registers below 4 GB, which
// are gone once the list is put back. A driver that cuts addresses to 32 bits
// then moves the wrong bytes.
TEST_F(Realism, PagesAbove4GBAreReachedThroughMapRegistersByA32BitAdapter) {
  // Switched on before the lock, so that the pages can be given frames above 4 GB.
  tarn::kernel::SetPhysicalMemoryAbove4G(true);
  std::vector<uint8_t> buffer(120 * 1024);  // within the adapter's map registers
  // The page number is added because i * 7 alone repeats in every page: the first bytes of pages
  // 0, 1 and 2 become 0, 1 and 2, so pages in the wrong order are noticed.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 7 + (i >> 12));
  PMDL mdl = IoAllocateMdl(buffer.data(), ULONG(buffer.size()), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  // One lock serves both rounds, so the two adapters are asked about the same frames.
  for (bool addresses64 : {true, false}) {
    PDMA_ADAPTER adapter = Adapter(addresses64);
    Captured c;
    ASSERT_TRUE(GetList(adapter, mdl, &c));
    size_t high = 0;
    // Judged by the element's end: one that crosses 4 GB counts as high, one that ends exactly
    // there does not.
    for (auto& e : c.elements) high += uint64_t(e.Address.QuadPart) + e.Length > k4G;
    if (addresses64) {
      EXPECT_GT(high, c.elements.size() / 2) << "most frames lie above 4 GB (of 64 GB)";
    } else {
      EXPECT_EQ(high, 0u);
    }
    EXPECT_EQ(Gather(c), buffer) << "64-bit " << addresses64;
    std::vector<SCATTER_GATHER_ELEMENT> elements = c.elements;
    adapter->DmaOperations->PutScatterGatherList(adapter, c.list, TRUE);
    if (!addresses64) {
      // A page that already lay below 4 GB is reached directly; the others
      // went through map registers, which the put gives back.
      const PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
      // The span depends on where the buffer starts: 120 KB from a page boundary is 30 pages, from
      // the middle of a page 31.
      const std::vector<PFN_NUMBER> own(pfns,
                                        pfns + ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer.data(), buffer.size()));
      int aliases = 0;
      for (const auto& e : elements) {
        // Only the frame in which the element starts is looked up among the buffer's own.
        if (std::find(own.begin(), own.end(), PFN_NUMBER(uint64_t(e.Address.QuadPart) >> PAGE_SHIFT)) !=
            own.end())
          continue;
        ++aliases;
        uint8_t byte;
        EXPECT_FALSE(tarn::kernel::CopyFromPhysical(uint64_t(e.Address.QuadPart), &byte, 1))
            << "the map register is given back with the list";
      }
      // Without one alias the loop above would have checked nothing and passed.
      EXPECT_GT(aliases, 0);
    }
    // A common buffer of an adapter without 64-bit addresses lies below 4 GB.
    PHYSICAL_ADDRESS logical;
    void* common = adapter->DmaOperations->AllocateCommonBuffer(adapter, 64 * 1024, &logical, FALSE);
    ASSERT_NE(common, nullptr);
    if (!addresses64) {
      EXPECT_LT(uint64_t(logical.QuadPart) + 64 * 1024, k4G);
    }
    adapter->DmaOperations->FreeCommonBuffer(adapter, 64 * 1024, logical, common, FALSE);
    adapter->DmaOperations->PutDmaAdapter(adapter);
  }
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

// A view of a common buffer is a second mapping of the same memory: its base
// (the 64 KB-rounded offset) points at the view's own zero lead-in, never at
// memory before the buffer, and a 32-bit process gets it below 4 GB.
TEST_F(Realism, PhysicalMemoryViewsAreRealMappingsPlacedForTheProcess) {
  PDMA_ADAPTER adapter = Adapter(false);
  PHYSICAL_ADDRESS logical;
  // The range mapped below starts at byte 4096 + 24 = 4120 and runs 12288 bytes to 16408, inside
  // the buffer's 20480.
  constexpr ULONG kLength = 5 * PAGE_SIZE;
  auto* va =
      static_cast<uint8_t*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, kLength, &logical, FALSE));
  ASSERT_NE(va, nullptr);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE section;
  ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa), 0);
  for (bool is32 : {false, true}) {
    // Lasts to the end of the loop body, so the view is mapped and unmapped in the same process.
    tarn::kernel::ScopedProcess process(900 + is32, is32);
    // From the second page on, so the rounding reaches before the buffer.
    LARGE_INTEGER offset;
    offset.QuadPart = logical.QuadPart + PAGE_SIZE + 24;
    SIZE_T size = 3 * PAGE_SIZE;
    PVOID base = nullptr;
    // The offset comes back rounded down, and the size is passed by address as well, so the lines
    // below use the returned values and not the requested ones.
    ASSERT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &offset, &size, ViewShare, 0,
                                 PAGE_READWRITE),
              0);
    // Distance from the view's base to the byte asked for. With the buffer at 0x12345000 the
    // request is 0x12346018, the rounded offset 0x12340000 and the lead 0x6018.
    uint64_t lead = uint64_t(logical.QuadPart) + PAGE_SIZE + 24 - uint64_t(offset.QuadPart);
    EXPECT_EQ(offset.QuadPart % 0x10000, 0);
    auto* view = static_cast<uint8_t*>(base);
    auto b = reinterpret_cast<uintptr_t>(base), v = reinterpret_cast<uintptr_t>(va);
    // Catches a base made by stepping back from the buffer's own pointer: base + lead would then
    // be va + 4120, past va, while the base lies before it.
    EXPECT_FALSE(b < v && b + lead > v) << "the view does not reach into memory before the buffer";
    if (is32) {
      EXPECT_LT(b + size, k4G);
    }
    EXPECT_EQ(view[lead - PAGE_SIZE - 24], 0) << "the lead-in reads as zeros";
    view[lead] = 0xA5;  // written through the view, seen in the buffer and back
    EXPECT_EQ(va[PAGE_SIZE + 24], 0xA5);
    va[PAGE_SIZE + 25] = 0x5A;
    EXPECT_EQ(view[lead + 1], 0x5A);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), 0);
  }
  ZwClose(section);
  adapter->DmaOperations->FreeCommonBuffer(adapter, kLength, logical, va, FALSE);
  adapter->DmaOperations->PutDmaAdapter(adapter);
}

// The interrupt is connected for the sake of its lock; the routine claims nothing.
BOOLEAN NoInterrupt(PKINTERRUPT, PVOID) { return FALSE; }
// Has no work to do: KeSynchronizeExecution holds the interrupt lock around the call, and that is
// the nesting under test.
BOOLEAN Nothing(PVOID) { return TRUE; }

// The orders a driver documents: the video lock may be held while the
// interrupt lock or the DMA lock is taken; the fifo wait locks are taken alone.
TEST_F(Realism, LockOrderCheckerReportsNestingsTheDriverDoesNotAllow) {
  KSPIN_LOCK video, dma, wait_a, wait_b, unnamed;
  for (PKSPIN_LOCK l : {&video, &dma, &wait_a, &wait_b, &unnamed}) KeInitializeSpinLock(l);
  PKINTERRUPT interrupt = nullptr;
  ASSERT_EQ(
      IoConnectInterrupt(&interrupt, NoInterrupt, nullptr, nullptr, 77, 5, 5, LevelSensitive, TRUE, 1, FALSE),
      0);
  tarn::kernel::NameLock(&video, "video");
  tarn::kernel::NameLock(&dma, "DMA");
  tarn::kernel::NameLock(interrupt, "interrupt");
  // Two locks under one name: nesting them is reported too, as the fifth case expects.
  tarn::kernel::NameLock(&wait_a, "fifo wait");
  tarn::kernel::NameLock(&wait_b, "fifo wait");
  // A permission goes one way. Video then DMA is allowed here, while DMA then video still counts
  // as a fault in the fourth case.
  tarn::kernel::AllowLockOrder("video", "interrupt");
  tarn::kernel::AllowLockOrder("video", "DMA");
  tarn::kernel::AllowLockOrder("DMA", "interrupt");

  // One nesting and the number of reports it should give. A nesting with the unnamed lock on
  // either side gives none.
  struct Case {
    PKSPIN_LOCK outer;
    PKSPIN_LOCK inner;  // null: the interrupt lock
    int checks;
  } cases[] = {
      {&video, &dma, 0},     {&video, nullptr, 0}, {&dma, nullptr, 0},  {&dma, &video, 1},
      {&wait_a, &wait_b, 1}, {&wait_a, &dma, 1},   {&unnamed, &dma, 0}, {&video, &unnamed, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    KIRQL irql;
    KeAcquireSpinLock(c.outer, &irql);
    if (c.inner) {
      // The outer acquire has already raised the IRQL to DISPATCH_LEVEL, so the inner lock is
      // taken without raising it again.
      KeAcquireSpinLockAtDpcLevel(c.inner);
      KeReleaseSpinLockFromDpcLevel(c.inner);
    } else {
      KeSynchronizeExecution(interrupt, Nothing, nullptr);
    }
    KeReleaseSpinLock(c.outer, irql);
    // The counts are for one case at a time, which works because a check that has been taken is
    // not handed out again.
    EXPECT_EQ(TakeChecks("lock order:"), c.checks) << "case " << index;
    ++index;
  }
  // The message names both locks.
  KIRQL irql;
  // The same nesting as the fourth case: a pair that was reported once is reported again.
  KeAcquireSpinLock(&dma, &irql);
  KeAcquireSpinLockAtDpcLevel(&video);
  KeReleaseSpinLockFromDpcLevel(&video);
  KeReleaseSpinLock(&dma, irql);
  EXPECT_EQ(TakeChecks("\"video\" taken while \"DMA\" is held"), 1);
  // Kernel mutexes count too.
  KMUTEX buffers, other;
  KeInitializeMutex(&buffers, 0);
  KeInitializeMutex(&other, 0);
  tarn::kernel::NameLock(&buffers, "system buffers");
  tarn::kernel::NameLock(&other, "other");
  // For a mutex the successful wait is the acquisition. No order between these two names was
  // allowed, so the second wait is reported.
  KeWaitForSingleObject(&other, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&buffers, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&buffers, FALSE);
  KeReleaseMutex(&other, FALSE);
  EXPECT_EQ(TakeChecks("\"system buffers\" taken while \"other\" is held"), 1);
  KeWaitForSingleObject(&buffers, Executive, KernelMode, FALSE, nullptr);  // alone: fine
  KeReleaseMutex(&buffers, FALSE);
  IoDisconnectInterrupt(interrupt);
}

TEST_F(Realism, SynchronizationTimerReleasesOneWaitAndClears) {
  for (TIMER_TYPE type : {NotificationTimer, SynchronizationTimer}) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, type);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;  // 1 ms
    KeSetTimer(&timer, due, nullptr);
    LARGE_INTEGER limit;
    // Negative times are relative, in units of 100 ns: one second, so a timer that does not fire
    // fails the test instead of hanging it.
    limit.QuadPart = -10'000'000;
    ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    // A zero limit asks for the state without waiting. The first wait used up the synchronization
    // timer's signal, while a notification timer stays signaled.
    LARGE_INTEGER none{};
    NTSTATUS again = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &none);
    EXPECT_EQ(again, type == SynchronizationTimer ? STATUS_TIMEOUT : STATUS_SUCCESS) << type;
    EXPECT_EQ(KeReadStateTimer(&timer), type == NotificationTimer) << type;
  }
}

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  ++*static_cast<int*>(context);
  return STATUS_SUCCESS;
}

TEST_F(Realism, CompletionRoutineExRunsAtCompletion) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  // Makes the upper of the two locations current. The routine is stored in the next one, and the
  // second move below steps into it, as if a lower driver held the request.
  IoSetNextIrpStackLocation(irp);
  int calls = 0;
  DEVICE_OBJECT device{};
  EXPECT_EQ(IoSetCompletionRoutineEx(&device, irp, CountCompletion, &calls, TRUE, TRUE, TRUE),
            STATUS_SUCCESS);
  EXPECT_EQ(IoSetCompletionRoutineEx(&device, irp, nullptr, &calls, TRUE, TRUE, TRUE),
            STATUS_INVALID_PARAMETER);
  // Both accepted calls write the same stack location, so completion still makes a single call.
  IoSetCompletionRoutineEx(&device, irp, CountCompletion, &calls, TRUE, TRUE, TRUE);
  IoSetNextIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(calls, 1);
  IoFreeIrp(irp);
}

TEST_F(Realism, DbgPrintAndKdPrintWriteTheWindowsDialectToTheDebugSink) {
  tarn::debug::Capture capture;
  DbgPrint("card %d at %I64X\n", 2, 0x1F0000000ull);
  // The double parentheses pass the whole argument list through the macro as one argument.
  KdPrint(("wait %lu %s\n", 5ul, "done"));
  EXPECT_EQ(capture.Text(), "card 2 at 1F0000000\nwait 5 done\n");
}

TEST_F(Realism, BoundedWidePrintfTerminatesAndReportsTruncation) {
  // Sizes are in bytes and a character takes two: 52 bytes hold 25 characters and the terminator,
  // so the last digit is cut.
  struct Case {
    size_t bytes;
    NTSTATUS status;
    std::u16string text;
  } cases[] = {
      {64, STATUS_SUCCESS, u"\\DosDevices\\TarnfellCard12"},
      {54, STATUS_SUCCESS, u"\\DosDevices\\TarnfellCard12"},  // 26 characters and the terminator
      {52, STATUS_BUFFER_OVERFLOW, u"\\DosDevices\\TarnfellCard1"},
      {3, STATUS_BUFFER_OVERFLOW, u""},  // one character holds only the terminator
      {0, STATUS_INVALID_PARAMETER, u"~"},
  };
  for (const Case& c : cases) {
    WCHAR out[40];
    // The filler shows which characters were left alone. The zero at the end bounds the string
    // made below when the call writes nothing, as with size 0.
    std::fill(std::begin(out), std::end(out), u'~');
    out[39] = 0;
    EXPECT_EQ(RtlStringCbPrintfW(out, c.bytes, u"%s%d", u"\\DosDevices\\TarnfellCard", 12), c.status)
        << c.bytes;
    EXPECT_EQ(std::u16string(out).substr(0, c.text.size()), c.text) << c.bytes;
    if (c.bytes) {
      EXPECT_EQ(out[c.text.size()], 0) << "terminated, " << c.bytes;
    }
    if (c.bytes >= 2 && c.bytes / 2 < 40) {
      EXPECT_EQ(out[c.bytes / 2], u'~') << "nothing past the size";
    }
  }
  EXPECT_EQ(RtlStringCbPrintfW(nullptr, 8, u"x"), STATUS_INVALID_PARAMETER);
  char narrow[6];
  EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof narrow, "%s", "abcdefgh"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(narrow, "abcde");
}

// Device memory is reached only inside the range the card answers.
TEST_F(Realism, MappingPastTheBarAndRegisterAccessOutsideDeviceMemoryAreReported) {
  auto model = std::make_shared<testdrv::CardModel>();
  tarn::kernel::AddDeviceMemory(testdrv::kBar0, testdrv::kBar0Length, model);
  PHYSICAL_ADDRESS bar;
  bar.QuadPart = LONGLONG(testdrv::kBar0);
  // A range that is too long is refused as a whole, not shortened to what the card answers.
  EXPECT_EQ(MmMapIoSpace(bar, 16u << 20, MmNonCached), nullptr) << "16 MB over a smaller window";
  EXPECT_EQ(TakeChecks("reaches past the end of the device range"), 1);
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(bar, PAGE_SIZE, MmNonCached));
  ASSERT_NE(regs, nullptr);
  // The index counts ULONGs, so PAGE_SIZE / 4 is byte 4096, the first one after the mapped page.
  EXPECT_EQ(READ_REGISTER_ULONG(regs + PAGE_SIZE / 4), 0xFFFFFFFFu) << "past the mapping";
  EXPECT_EQ(TakeChecks("READ_REGISTER at"), 1);
  volatile ULONG plain = 7;
  WRITE_REGISTER_ULONG(&plain, 9);
  EXPECT_EQ(plain, 7u) << "ordinary memory is not written";
  EXPECT_EQ(TakeChecks("WRITE_REGISTER at"), 1);
  MmUnmapIoSpace(const_cast<ULONG*>(regs), PAGE_SIZE);
  tarn::kernel::RemoveDeviceMemory(testdrv::kBar0);
}

}  // namespace
