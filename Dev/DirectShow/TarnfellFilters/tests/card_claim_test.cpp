// The card claim a video source checks before it is made, against the DV
// record module's named event and mapping: in this thread, another thread of
// the process and another process, with the claim taken here or by another
// process (which may end cleanly or die holding it).
#include <gtest/gtest.h>
#include <signal.h>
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

// Another process taking the claim as the record module does, naming
// `owner` (0: its own thread) in the mapping: the event, the mapping and the
// id it stores all come from that process.
class ClaimInAnotherProcessHeld {
 public:
  explicit ClaimInAnotherProcessHeld(DWORD owner)
      : release_("Global\\tarnfell-claim-test-" + std::to_string(getpid()) + "-release") {
    probe_ = popen(("exec " + ProgramFolder() + "/tarnfell_instance_probe hold-claim " +
                    std::to_string(owner) + " '" + release_ + "'")
                       .c_str(),
                   "r");
    char line[64] = {};
    unsigned long pid = 0;
    int allowed = -1;
    if (probe_ && std::fgets(line, sizeof line, probe_) &&
        std::sscanf(line, "holding %lu %d", &pid, &allowed) == 2) {
      pid_ = pid_t(pid);
      ownThreadAllowed_ = allowed;
    }
  }
  ~ClaimInAnotherProcessHeld() {
    if (probe_) Release();
  }
  bool holding() const { return pid_ > 0; }
  int ownThreadAllowed() const { return ownThreadAllowed_; }
  // The record module lets go (unloaded): its exit status.
  int Release() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, release_.c_str());
    SetEvent(event);
    const int status = pclose(probe_);
    probe_ = nullptr;
    CloseHandle(event);
    return status;
  }
  // The process dies holding the claim, its event still set.
  void Kill() {
    kill(pid_, SIGKILL);
    pclose(probe_);
    probe_ = nullptr;
  }

 private:
  std::string release_;
  FILE* probe_ = nullptr;
  pid_t pid_ = 0;
  int ownThreadAllowed_ = -1;
};

// The claim of a record module in another process reaches this one: its
// thread alone may create while it holds the lock, and a thread of this
// process it names may too (the mapping and its id cross over); once it lets
// go, or dies holding it, anyone may create again.
TEST(CardClaim, AClaimTakenInAnotherProcessHoldsHereUntilItEndsOrDies) {
  {
    SCOPED_TRACE("the other process names its own thread, then lets go");
    ClaimInAnotherProcessHeld other(0);
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(other.ownThreadAllowed(), 1);
    EXPECT_FALSE(tfVideoSourceClaimAllowed());
    EXPECT_FALSE(ClaimInAnotherThread());
    EXPECT_EQ(ClaimInAnotherProcess(), 0);
    EXPECT_EQ(other.Release(), 0);
    EXPECT_TRUE(tfVideoSourceClaimAllowed());
    EXPECT_TRUE(ClaimInAnotherThread());
  }
  {
    SCOPED_TRACE("the other process names this thread, then dies");
    ClaimInAnotherProcessHeld other(GetCurrentThreadId());
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(other.ownThreadAllowed(), 0);
    EXPECT_TRUE(tfVideoSourceClaimAllowed());
    EXPECT_FALSE(ClaimInAnotherThread());
    EXPECT_EQ(ClaimInAnotherProcess(), 0);
    other.Kill();
    EXPECT_TRUE(tfVideoSourceClaimAllowed());
    EXPECT_TRUE(ClaimInAnotherThread()) << "the lock died with its last holder";
    EXPECT_EQ(ClaimInAnotherProcess(), 1);
  }
}

}  // namespace
