// Open and close with process attachment, and the system buffers processes
// map: each process counts once, a handle closed from another process
// lowers its opener's count only, views belong to the process that mapped
// them.
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {

class OpenClose : public DriverTest {
 protected:
  const ATTACHED_PROCESS* Entry(uint64_t pid) {
    for (const ATTACHED_PROCESS& p : Ext()->Processes)
      if (p.ProcessId == pid) return &p;
    return nullptr;
  }

  // The open count of a process's entry (0: none), read under the driver's
  // table lock while other threads open and close.
  ULONG LockedOpenCount(uint64_t pid) {
    KeWaitForSingleObject(&Ext()->OpenMutex, Executive, KernelMode, FALSE, nullptr);
    const ATTACHED_PROCESS* p = Entry(pid);
    const ULONG count = p ? p->OpenCount : 0;
    KeReleaseMutex(&Ext()->OpenMutex, FALSE);
    return count;
  }

  // Map (index) or unmap (address) a system buffer; false on refusal.
  bool Map(HANDLE h, uint32_t index, SystemBufferMapRecord64* answer) {
    SystemBufferMapRecord64 r{};
    r.index = index;
    DWORD n = 0;
    return Control(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &r, sizeof r, answer, sizeof *answer, &n);
  }
  bool Unmap(HANDLE h, uint64_t address) {
    SystemBufferMapRecord64 r{};
    r.user_address = address;
    DWORD n = 0;
    return Control(h, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &r, sizeof r, &r, sizeof r, &n);
  }
};

TEST_F(OpenClose, EachProcessCountsOnceAndLeavesAtItsLastClose) {
  HANDLE a1, a2, b1;
  {
    tarn::kernel::ScopedProcess a(1001, false);
    a1 = Open();
    a2 = Open();
  }
  {
    tarn::kernel::ScopedProcess b(1002, false);
    b1 = Open();
  }
  ASSERT_NE(Entry(1001), nullptr);
  EXPECT_EQ(Entry(1001)->OpenCount, 2u);
  EXPECT_EQ(Entry(1002)->OpenCount, 1u);
  EXPECT_EQ(Ext()->OpenCount, 2u);
  {
    tarn::kernel::ScopedProcess a(1001, false);
    CloseHandle(a1);
    tarn::kernel::WaitIdle();
    EXPECT_EQ(Entry(1001)->OpenCount, 1u);
    CloseHandle(a2);
    tarn::kernel::WaitIdle();
  }
  EXPECT_EQ(Entry(1001), nullptr);
  EXPECT_EQ(Ext()->OpenCount, 1u);
  {
    tarn::kernel::ScopedProcess b(1002, false);
    CloseHandle(b1);
  }
  tarn::kernel::WaitIdle();
  EXPECT_EQ(Ext()->OpenCount, 0u);
  EXPECT_EQ(Ext()->OpenFiles, 0u);
}

// A handle of process C closed by process D (which never opened the card):
// C's entry goes, A's entry, its system buffer view and the card's running
// state stay.
TEST_F(OpenClose, CloseFromAProcessWithoutAnEntryChangesNothingOfTheOthers) {
  HANDLE a, c;
  SystemBufferMapRecord64 view{};
  {
    tarn::kernel::ScopedProcess pa(2001, false);
    a = Open();
    ASSERT_TRUE(Map(a, 9, &view));
  }
  {
    tarn::kernel::ScopedProcess pc(2003, false);
    c = Open();
  }
  const ATTACHED_PROCESS before = *Entry(2001);
  {
    tarn::kernel::ScopedProcess pd(2004, false);
    CloseHandle(c);
  }
  tarn::kernel::WaitIdle();
  EXPECT_EQ(Entry(2003), nullptr);
  ASSERT_NE(Entry(2001), nullptr);
  EXPECT_EQ(Entry(2001)->OpenCount, before.OpenCount);
  EXPECT_EQ(memcmp(Entry(2001)->UserAddress, before.UserAddress, sizeof before.UserAddress), 0);
  EXPECT_EQ(Ext()->OpenCount, 1u);
  EXPECT_EQ(Ext()->SystemBuffers[9].OwnerProcess, 2001u);
  EXPECT_EQ(ULONG64(reinterpret_cast<ULONG_PTR>(Ext()->SystemBuffers[9].UserAddress)), view.user_address);
  {
    tarn::kernel::ScopedProcess pa(2001, false);
    CloseHandle(a);
  }
  tarn::kernel::WaitIdle();
  EXPECT_EQ(Ext()->OpenCount, 0u);
  EXPECT_EQ(Ext()->SystemBuffers[9].OwnerProcess, TARN_NO_PROCESS);
}

// Opens and closes of eight processes at once keep the table whole: every
// entry comes back free and the card's count ends at 0.
TEST_F(OpenClose, ConcurrentOpensAndClosesOfManyProcesses) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (uint64_t pid = 5000; pid < 5008; ++pid) {
    threads.emplace_back([&, pid] {
      tarn::kernel::ScopedProcess p(pid, false);
      for (int i = 0; i < 40; ++i) {
        HANDLE a = Open(), b = Open();
        if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) failures++;
        if (LockedOpenCount(pid) != 2) failures++;
        CloseHandle(a);
        CloseHandle(b);
      }
    });
  }
  for (auto& t : threads) t.join();
  tarn::kernel::WaitIdle();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Ext()->OpenCount, 0u);
  EXPECT_EQ(Ext()->OpenFiles, 0u);
  for (const ATTACHED_PROCESS& p : Ext()->Processes) EXPECT_EQ(p.ProcessId, TARN_NO_PROCESS);
}

TEST_F(OpenClose, AnEleventhProcessIsRefused) {
  std::vector<std::pair<uint64_t, HANDLE>> handles;
  for (uint64_t pid = 3000; pid < 3010; ++pid) {
    tarn::kernel::ScopedProcess p(pid, false);
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    handles.emplace_back(pid, h);
  }
  {
    tarn::kernel::ScopedProcess p(3010, false);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  }
  for (auto& [pid, h] : handles) {
    tarn::kernel::ScopedProcess p(pid, false);
    CloseHandle(h);
  }
  tarn::kernel::WaitIdle();
  EXPECT_EQ(Ext()->OpenCount, 0u);
}

// System buffers across two processes: "any of 5-8" hands out different
// buffers and says which; a buffer one process holds is refused to the
// other; the same process gets its own view again; only the owner unmaps;
// the audio rings (0-3) are not mapped.
TEST_F(OpenClose, SystemBuffersAcrossTwoProcesses) {
  HANDLE a, b;
  {
    tarn::kernel::ScopedProcess pa(4001, false);
    a = Open();
  }
  {
    tarn::kernel::ScopedProcess pb(4002, false);
    b = Open();
  }
  auto as = [&](uint64_t pid, auto f) {
    tarn::kernel::ScopedProcess p(pid, false);
    return f();
  };
  SystemBufferMapRecord64 a6{}, b6{}, a9{}, a9again{}, none{};
  ASSERT_TRUE(as(4001, [&] { return Map(a, 6, &a6); }));
  ASSERT_TRUE(as(4002, [&] { return Map(b, 6, &b6); }));
  EXPECT_EQ(a6.index, 5u);
  EXPECT_EQ(b6.index, 6u);
  EXPECT_NE(a6.user_address, 0u);
  EXPECT_NE(a6.user_address, b6.user_address);
  // The view shows the buffer: what the process writes, the driver sees.
  as(4001, [&] {
    memset(reinterpret_cast<void*>(a6.user_address), 0x6A, 64);
    return true;
  });
  ULONG length = 0;
  auto* system = static_cast<uint8_t*>(SystemBufferAddress(Ext(), 5, &length));
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system[0], 0x6A);
  EXPECT_EQ(system[63], 0x6A);
  ASSERT_TRUE(as(4001, [&] { return Map(a, 9, &a9); }));
  EXPECT_FALSE(as(4002, [&] { return Map(b, 9, &none); }));
  ASSERT_TRUE(as(4001, [&] { return Map(a, 9, &a9again); }));
  EXPECT_EQ(a9again.user_address, a9.user_address);
  for (uint32_t ring = 0; ring < 4; ++ring)
    EXPECT_FALSE(as(4001, [&] { return Map(a, ring, &none); })) << ring;
  EXPECT_FALSE(as(4001, [&] { return Map(a, 10, &none); }));
  // Two more of 5-8, then none left.
  SystemBufferMapRecord64 x{}, y{};
  ASSERT_TRUE(as(4002, [&] { return Map(b, 5, &x); }));
  ASSERT_TRUE(as(4002, [&] { return Map(b, 8, &y); }));
  EXPECT_FALSE(as(4001, [&] { return Map(a, 7, &none); }));
  // Only the owner unmaps.
  EXPECT_FALSE(as(4002, [&] { return Unmap(b, a9.user_address); }));
  EXPECT_EQ(Ext()->SystemBuffers[9].OwnerProcess, 4001u);
  EXPECT_TRUE(as(4001, [&] { return Unmap(a, a9.user_address); }));
  EXPECT_EQ(Ext()->SystemBuffers[9].OwnerProcess, TARN_NO_PROCESS);
  EXPECT_TRUE(as(4002, [&] { return Map(b, 9, &none); }));
  // A process's last close gives back what it held.
  as(4001, [&] { return CloseHandle(a); });
  tarn::kernel::WaitIdle();
  EXPECT_EQ(Ext()->SystemBuffers[5].OwnerProcess, TARN_NO_PROCESS);
  EXPECT_EQ(Ext()->SystemBuffers[6].OwnerProcess, 4002u);
  as(4002, [&] { return CloseHandle(b); });
  tarn::kernel::WaitIdle();
}

}  // namespace
}  // namespace drvtest
