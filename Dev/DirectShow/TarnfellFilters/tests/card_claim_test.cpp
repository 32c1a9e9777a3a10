// The card claim a video source checks before it is made, against the DV
// record module's named event and mapping: in this thread, another thread of
// the process and another process. One test, as the names are the user's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "CardClaim.h"

namespace {

std::string ProgramFolder() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? size_t(n) : 0);
  return text.substr(0, text.rfind('/'));
}

// What another process answers.
int ClaimInAnotherProcess() {
  FILE* probe = popen((ProgramFolder() + "/tarnfell_instance_probe claim").c_str(), "r");
  if (!probe) return -1;
  char line[32] = {};
  const bool read = std::fgets(line, sizeof line, probe) != nullptr;
  pclose(probe);
  if (!read) return -1;
  return std::strcmp(line, "claim 1\n") == 0 ? 1 : std::strcmp(line, "claim 0\n") == 0 ? 0 : -1;
}

bool ClaimInAnotherThread() {
  bool allowed = false;
  std::thread other([&] { allowed = tfVideoSourceClaimAllowed(); });
  other.join();
  return allowed;
}

TEST(CardClaim, OnlyTheThreadTheRecordModuleNamedMayCreateWhileItHoldsTheLock) {
  HANDLE lock = CreateEventA(nullptr, TRUE, FALSE, kTFClaimLockName);
  ASSERT_NE(lock, nullptr);
  ResetEvent(lock);
  const struct {
    const char* what;
    bool locked, mapped;
    bool ownerIsThisThread;
    bool here, otherThread;
    int otherProcess;
  } cases[] = {
      {"no lock, no mapping", false, false, false, true, true, 1},
      {"no lock, a mapping of this thread: ignored", false, true, true, true, true, 1},
      {"locked, no mapping", true, false, false, false, false, 0},
      {"locked, the mapping names this thread", true, true, true, true, false, 0},
      {"locked, the mapping names another thread", true, true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.locked)
      SetEvent(lock);
    else
      ResetEvent(lock);
    HANDLE mapping = nullptr;
    if (c.mapped) {
      mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kTFClaimMappingName);
      ASSERT_NE(mapping, nullptr);
      void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4);
      ASSERT_NE(view, nullptr);
      const DWORD owner = c.ownerIsThisThread ? GetCurrentThreadId() : GetCurrentThreadId() + 1;
      std::memcpy(view, &owner, sizeof owner);
      UnmapViewOfFile(view);
    }
    EXPECT_EQ(tfVideoSourceClaimAllowed(), c.here);
    EXPECT_EQ(ClaimInAnotherThread(), c.otherThread);
    EXPECT_EQ(ClaimInAnotherProcess(), c.otherProcess);
    if (mapping) CloseHandle(mapping);
  }
  ResetEvent(lock);
  CloseHandle(lock);
}

}  // namespace
