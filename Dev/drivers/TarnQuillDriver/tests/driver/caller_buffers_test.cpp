// Buffers a caller hands to a DMA read: memory the caller may not write
// (read-only or not mapped) is refused with ERROR_NOACCESS before the card
// moves a byte, and the caller's process goes on.
#include <sys/mman.h>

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

}  // namespace
}  // namespace quilldrv
