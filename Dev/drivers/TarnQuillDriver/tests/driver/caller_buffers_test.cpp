// Buffers a caller hands to a DMA read: memory the caller may not write
// (read-only or not mapped) is refused with ERROR_NOACCESS before the card
// moves a byte, and the caller's process goes on; a buffer too large to lock
// fails plainly. The register window a process is shown is read-only.
#include <sys/mman.h>

#include <fstream>
#include <sstream>

#include "driver_fixture.h"

namespace quilldrv {
namespace {

using CallerBuffers = DriverTest;

TEST_F(CallerBuffers, AReadIntoMemoryTheCallerCannotWriteIsRefused) {
  void* readOnly = mmap(nullptr, 2 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* unmapped = mmap(nullptr, 2 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(unmapped, 2 * 4096);
  for (void* buffer : {readOnly, unmapped})
    EXPECT_EQ(Transfer(true, buffer, 2 * 4096, 0, 0), DWORD(ERROR_NOACCESS)) << buffer;
  munmap(readOnly, 2 * 4096);
  HostBuffer ok(2 * 4096);
  EXPECT_EQ(Transfer(true, ok.memory, 2 * 4096, 0, 0), 0u);
}

// A read of 0xFFFFFFFF bytes into writable address space wants more page
// frames than the machine has: it fails plainly, with no kernel check, and
// leaves nothing locked.
TEST_F(CallerBuffers, AReadTooLargeToLockFailsWithoutACheck) {
  const size_t bytes = size_t(1) << 32;
  void* huge =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
  EXPECT_EQ(Transfer(true, huge, 0xFFFFFFFFu, 0, 0), DWORD(ERROR_NO_SYSTEM_RESOURCES));
  munmap(huge, bytes);
  EXPECT_EQ(TakeChecks("page frame"), 0);
  HostBuffer ok(2 * 4096);
  EXPECT_EQ(Transfer(true, ok.memory, 2 * 4096, 0, 0), 0u) << "nothing stayed locked";
}

TEST_F(CallerBuffers, TheRegisterWindowIsShownReadOnly) {
  BarInfoRecord64 bar{};
  ASSERT_TRUE(Exchange(IOCTL_CARD_GET_BAR, &bar));
  ASSERT_NE(bar.user_address, 0u);
  std::ifstream maps("/proc/self/maps");
  std::string line, perms;
  while (perms.empty() && std::getline(maps, line)) {
    std::istringstream in(line);
    uint64_t start = 0, end = 0;
    char dash = 0;
    std::string p;
    in >> std::hex >> start >> dash >> end >> p;
    if (bar.user_address >= start && bar.user_address < end) perms = p.substr(0, 3);
  }
  EXPECT_EQ(perms, "r--");
}

}  // namespace
}  // namespace quilldrv
