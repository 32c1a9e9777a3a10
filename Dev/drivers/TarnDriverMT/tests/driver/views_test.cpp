// Views of physical memory in a caller's process: the register windows are
// shown read-only (a write through them faults in the caller), and a system
// buffer's view is really gone once its unmap succeeds, cycle after cycle, so
// no old view reaches a buffer given to another process later.
#include <sys/mman.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "driver_fixture.h"

namespace drvtest {
namespace {

// The protection of the page holding `address` in this process ("" when not
// mapped), as the process's own map shows it.
std::string Protection(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uint64_t start = 0, end = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> start >> dash >> end >> perms;
    if (address >= start && address < end) return perms.substr(0, 3);
  }
  return "";
}

bool Mapped(uint64_t address) {
  return msync(reinterpret_cast<void*>(address & ~uint64_t(4095)), 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

using Views = DriverTest;

TEST_F(Views, RegisterWindowsAreShownReadOnly) {
  HANDLE h = Open();
  for (uint32_t bar : {0u, 1u}) {
    BarInfoRecord64 record{};
    record.bar = bar;
    ASSERT_TRUE(Control(h, IOCTL_CARD_GET_BAR, &record, sizeof record, &record, sizeof record));
    ASSERT_NE(record.user_address, 0u) << "BAR " << bar;
    EXPECT_EQ(Protection(record.user_address), "r--") << "BAR " << bar;
  }
  CloseHandle(h);
}

TEST_F(Views, AnUnmappedSystemBufferViewIsGone) {
  HANDLE h = Open();
  for (int cycle = 0; cycle < 100; ++cycle) {
    SystemBufferMapRecord64 map{};
    map.index = 9;
    ASSERT_TRUE(Control(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map)) << cycle;
    const uint64_t address = map.user_address;
    ASSERT_NE(address, 0u);
    EXPECT_EQ(Protection(address), "rw-");
    ASSERT_TRUE(Control(h, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map)) << cycle;
    EXPECT_FALSE(Mapped(address)) << "cycle " << cycle << ": the view stayed";
  }
  CloseHandle(h);
}

}  // namespace
}  // namespace drvtest
