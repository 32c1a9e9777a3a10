// Memory this test process holds locked in RAM, for tests of engines that
// lock their buffers.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testing_support {

// Kilobytes of this process's memory locked in RAM (VmLck).
inline long LockedKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether the process may lock `bytes` at all (locking shows, and the
// capability or a limit that holds them): otherwise locking fails quietly
// and there is nothing to see.
inline bool MayLock(uint64_t bytes) {
  // A page locked here must show (under a sanitizer locking does nothing).
  const long page = sysconf(_SC_PAGESIZE);
  void* probe = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const long before = LockedKb();
  const bool shows = mlock(probe, size_t(page)) == 0 && LockedKb() > before;
  munlock(probe, size_t(page));
  munmap(probe, size_t(page));
  if (!shows) return false;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("CapEff:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> 14 & 1)) return true;
  rlimit limit{};
  return getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes);
}

}  // namespace testing_support
