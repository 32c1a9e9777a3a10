// Page allocations, heap calls, system information.
#include <gtest/gtest.h>

#include <cstring>

#include "windows.h"

namespace {

TEST(VirtualMemory, CommittedPageAlignedAndReleased) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  ASSERT_GE(si.dwPageSize, 4096u);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);

  // 4147323 bytes are 1012 pages of 4096 and 2171 bytes more, so p[size - 1] checks that the last,
  // partly used page is there too.
  const SIZE_T size = 1920 * 1080 * 2 + 123;  // not a page multiple
  auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % si.dwPageSize, 0u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[size - 1], 0);  // committed and zeroed
  memset(p, 0xAB, size);
  // Grow the working set by the buffer, then lock it, as the capture buffers do.
  SIZE_T lo = 0, hi = 0;
  // The limits are read first because the new ones are set relative to them.
  ASSERT_TRUE(GetProcessWorkingSetSize(GetCurrentProcess(), &lo, &hi));
  ASSERT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), lo + size, hi + size));
  SIZE_T lo2 = 0, hi2 = 0;
  GetProcessWorkingSetSize(GetCurrentProcess(), &lo2, &hi2);
  EXPECT_EQ(lo2, lo + size);
  EXPECT_EQ(hi2, hi + size);
  // A minimum above the maximum is refused.
  EXPECT_FALSE(SetProcessWorkingSetSize(GetCurrentProcess(), hi2 + 1, hi2));
  EXPECT_TRUE(VirtualLock(p, size));  // best effort: succeeds even without the privilege
  EXPECT_TRUE(VirtualUnlock(p, size));
  EXPECT_FALSE(VirtualFree(p + si.dwPageSize, 0, MEM_RELEASE));  // not a base
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
  EXPECT_FALSE(VirtualFree(p, size, MEM_RELEASE));  // size must be 0
  // The two refused calls above must have left the allocation whole, or this correct one would
  // fail.
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));  // already gone
}

TEST(VirtualMemory, ReserveThenCommit) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  auto* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 16 * si.dwPageSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  // The fifth of the sixteen reserved pages, so the commit has to work in the middle of a
  // reservation and return that very address.
  BYTE* page = base + 4 * si.dwPageSize;
  ASSERT_EQ(VirtualAlloc(page, si.dwPageSize, MEM_COMMIT, PAGE_READWRITE), page);
  page[10] = 1;
  EXPECT_EQ(page[10], 1);
  // Decommitting gives up the page but not its address range, which is why base can still be
  // released below.
  EXPECT_TRUE(VirtualFree(page, si.dwPageSize, MEM_DECOMMIT));
  // Outside any reservation.
  EXPECT_EQ(VirtualAlloc(base + 64 * si.dwPageSize, si.dwPageSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  // A size of 0 is an error, not an empty allocation.
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Heap, SizesZeroingAndGrowth) {
  HANDLE heap = GetProcessHeap();
  auto* p = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
  ASSERT_NE(p, nullptr);
  // The size is the one asked for, not one rounded up by the allocator.
  EXPECT_EQ(HeapSize(heap, 0, p), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  memset(p, 7, 100);
  // The block may move, so p has to take the new address. Bytes 0 to 99 keep their 7s and only 100
  // to 299 are zeroed.
  p = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 300));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[99], 7);
  EXPECT_EQ(p[100], 0);  // the new part is zeroed
  EXPECT_EQ(p[299], 0);
  EXPECT_EQ(HeapSize(heap, 0, p), 300u);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  // Any header or rounding added to this size would wrap past zero and give a tiny block, so the
  // request has to fail.
  EXPECT_EQ(HeapAlloc(heap, 0, SIZE_MAX - 4), nullptr);

  // GHND asks for movable, zeroed memory: the handle is not an address, and GlobalLock supplies
  // the pointer.
  HGLOBAL g = GlobalAlloc(GHND, 64);
  ASSERT_NE(g, nullptr);
  auto* q = static_cast<BYTE*>(GlobalLock(g));
  EXPECT_EQ(q[63], 0);
  EXPECT_EQ(GlobalSize(g), 64u);
  GlobalUnlock(g);
  // Null means success here.
  EXPECT_EQ(GlobalFree(g), nullptr);
  // LPTR memory is fixed, so it needs no lock.
  HLOCAL l = LocalAlloc(LPTR, 8);
  EXPECT_EQ(LocalSize(l), 8u);
  LocalFree(l);
}

TEST(Environment, VariablesAndSizeRules) {
  ASSERT_TRUE(SetEnvironmentVariableA("TARNFELL_TEST_VAR", "value-1"));
  char buf[32];
  // On success the result counts characters without the terminator: 7 for "value-1".
  EXPECT_EQ(GetEnvironmentVariableA("TARNFELL_TEST_VAR", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "value-1");
  // A 7-byte buffer is one short, so the result is 7 + 1 = 8. A caller spots this because the
  // result is larger than the size it passed.
  EXPECT_EQ(GetEnvironmentVariableA("TARNFELL_TEST_VAR", buf, 7), 8u);  // needed size with terminator
  EXPECT_EQ(GetEnvironmentVariableA("TARNFELL_TEST_VAR", nullptr, 0), 8u);
  WCHAR wbuf[32];
  ASSERT_TRUE(SetEnvironmentVariableW(u"TARNFELL_TEST_VAR", u"Wärme"));
  // Counted in WCHARs: 5, although the same word takes 6 bytes in UTF-8.
  EXPECT_EQ(GetEnvironmentVariableW(u"TARNFELL_TEST_VAR", wbuf, 32), 5u);
  EXPECT_EQ(std::u16string(wbuf), u"Wärme");
  // A null value deletes the variable, so the lookup after it must report it as not found.
  ASSERT_TRUE(SetEnvironmentVariableA("TARNFELL_TEST_VAR", nullptr));
  EXPECT_EQ(GetEnvironmentVariableA("TARNFELL_TEST_VAR", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
  // '=' separates name from value in the environment, so a name cannot contain it.
  EXPECT_FALSE(SetEnvironmentVariableA("BAD=NAME", "x"));
  EXPECT_FALSE(SetEnvironmentVariableA("", "x"));
}

TEST(Environment, CommandLineStartsWithTheProgram) {
  std::string line = GetCommandLineA();
  EXPECT_NE(line.find("win32_tests"), std::string::npos);
  EXPECT_EQ(std::u16string(GetCommandLineW()).size(), line.size());  // ASCII path
}

}  // namespace
