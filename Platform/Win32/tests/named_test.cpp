// Named objects seen from a second module of the process and from a second
// process (the machine-wide names).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarn/object.h"
#include "windows.h"

// POSIX leaves it to the program to declare environ; Spawn walks it up to its null entry to build
// the child's environment.
extern char** environ;

namespace {

// The folder of the running executable, where the peer and its module are looked for. readlink
// writes no terminator, so the string is built from the returned length: "/build/t/named_test"
// gives "/build/t". If the link can't be read, the working directory stands in.
std::string ExeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, size_t(n));
  return path.substr(0, path.rfind('/'));
}

// A machine-wide name private to this test process.
std::string GlobalName(const char* what) {
  // The pid keeps test processes running at the same time apart, while two calls with the same
  // text in one process give the same name, which the scope test relies on. Pid 4711 and "ping"
  // give "Global\tarnfell-test-4711-ping".
  return "Global\\tarnfell-test-" + std::to_string(getpid()) + "-" + what;
}

// The peer, with this process's environment; `scope` (when given) as its
// TARNFELL_OBJECT_SCOPE instead of this process's.
pid_t Spawn(std::vector<std::string> args, const char* scope = nullptr) {
  // The path goes in front because it serves both as the file to start and as the child's argv[0].
  args.insert(args.begin(), ExeDir() + "/win32_named_peer");
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not grow or change from here until
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  // With a scope given, an inherited setting is dropped first, so that the child can't find two
  // entries of the same name. The "=" is part of the prefix, so a variable whose name merely
  // starts alike is still passed on.
  for (char** e = environ; *e != nullptr; ++e)
    if (scope == nullptr || std::string(*e).rfind("TARNFELL_OBJECT_SCOPE=", 0) != 0) variables.push_back(*e);
  if (scope != nullptr) variables.push_back(std::string("TARNFELL_OBJECT_SCOPE=") + scope);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno; callers see only -1, which is
  // why they test for a pid above 0.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits for a started child, reaps it and folds its end into one number: the exit code, or 128
// plus the signal, so a child killed by signal 9 gives 137 and can't be mistaken for one of the
// peer's own small codes.
int Join(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Holds the peer library loaded for as long as the object lives. RTLD_LOCAL keeps its symbols out
// of the global lookup, so its functions are reached through Get alone. A failed load leaves
// handle null, which a test must check before calling Get.
struct Module {
  void* handle = dlopen((ExeDir() + "/libWin32NamedPeer.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ~Module() {
    if (handle) dlclose(handle);
  }
  // F is the plain function type, such as BOOL(const char*). Nothing checks it against the
  // library, so it must be kept equal to the exported signature by hand. A missing symbol gives
  // null.
  template <class F>
  F* Get(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
};

TEST(NamedModules, SecondModuleSeesTheSameObjects) {
  // Declared first and so destroyed last: the function pointers below are valid only while the
  // library stays loaded.
  Module peer;
  ASSERT_NE(peer.handle, nullptr) << dlerror();
  auto* set_event = peer.Get<BOOL(const char*)>("PeerSetEvent");
  auto* create_event = peer.Get<HANDLE(const char*, BOOL*)>("PeerCreateEvent");
  auto* take_mutex = peer.Get<DWORD(const char*, DWORD)>("PeerTakeMutex");
  ASSERT_TRUE(set_event && create_event && take_mutex);

  // Created here, set there.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, "Tarnfell PPRO SelectLock test");
  // The module opens the event by name, sets it and closes its own handle; the event must stay set
  // for the handle held here.
  ASSERT_TRUE(set_event("Tarnfell PPRO SelectLock test"));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // Created there, found here.
  BOOL existed = TRUE;
  HANDLE theirs = create_event("Tarnfell module-made", &existed);
  ASSERT_NE(theirs, nullptr);
  EXPECT_FALSE(existed);
  HANDLE mine = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Tarnfell module-made");
  ASSERT_NE(mine, nullptr);
  // Set through one handle and waited for through the other, which proves that both lead to one
  // object.
  SetEvent(mine);
  EXPECT_EQ(WaitForSingleObject(theirs, 0), WAIT_OBJECT_0);
  // A mutex held here is held for the other module too.
  HANDLE m = CreateMutexA(nullptr, TRUE, "Tarnfell module mutex");
  // A mutex belongs to a thread and its owner may take it again, so the attempt needs another
  // thread to be refused. The join keeps the release below from overtaking it.
  std::thread([&] { EXPECT_EQ(take_mutex("Tarnfell module mutex", 0), DWORD(WAIT_TIMEOUT)); }).join();
  ReleaseMutex(m);
  std::thread([&] { EXPECT_EQ(take_mutex("Tarnfell module mutex", 0), WAIT_OBJECT_0); }).join();
  for (HANDLE h : {ev, theirs, mine, m}) CloseHandle(h);
}

TEST(NamedProcesses, EventsPingPong) {
  std::string name = GlobalName("ping");
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, (name + ".ping").c_str());
  HANDLE pong = CreateEventA(nullptr, TRUE, FALSE, (name + ".pong").c_str());
  ASSERT_TRUE(ping && pong);
  // Both events exist before the child starts, because the peer only opens them and exits with 3
  // if one is missing.
  pid_t child = Spawn({"ping", name});
  ASSERT_GT(child, 0);
  // The child may not be waiting yet; an auto-reset event stays set until a wait takes it, so the
  // signal isn't lost.
  ASSERT_TRUE(SetEvent(ping));
  EXPECT_EQ(WaitForSingleObject(pong, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(Join(child), 0);
  // The child took the auto-reset ping.
  EXPECT_EQ(WaitForSingleObject(ping, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST(NamedProcesses, MutexAbandonedByDeadProcess) {
  std::string name = GlobalName("mutex");
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, (name + ".held").c_str());
  ASSERT_TRUE(m && held);
  pid_t child = Spawn({"hold", name});
  ASSERT_GT(child, 0);
  // Without this wait the mutex could be taken here before the child owns it, and no abandonment
  // would be seen.
  ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
  // Blocks while the child lives, then reports the abandonment once.
  EXPECT_EQ(WaitForSingleObject(m, 20000), WAIT_ABANDONED_0);
  EXPECT_EQ(Join(child), 0);
  // An abandoned wait still grants ownership, so this release must succeed; the next wait is then
  // an ordinary one.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(held);
}

TEST(NamedProcesses, SemaphoreAndWaitAllAcrossProcesses) {
  std::string name = GlobalName("sem");
  HANDLE s = CreateSemaphoreA(nullptr, 0, 10, name.c_str());
  ASSERT_NE(s, nullptr);
  pid_t child = Spawn({"release", name, "2"});
  ASSERT_EQ(Join(child), 0);
  // The child released 2 onto a count of 0, so two waits pass and the third times out.
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(s);

  std::string all = GlobalName("all");
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, (all + ".a").c_str());
  HANDLE as = CreateSemaphoreA(nullptr, 0, 1, (all + ".s").c_str());
  HANDLE pong = CreateEventA(nullptr, TRUE, FALSE, (all + ".pong").c_str());
  child = Spawn({"wait-all", all});
  SetEvent(a);
  // Only half of what the child waits for: it must not take the event yet.
  EXPECT_EQ(WaitForSingleObject(pong, 50), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // still there to take
  // The check above consumed the auto-reset event, so it is set again before the semaphore
  // completes the pair.
  SetEvent(a);
  ReleaseSemaphore(as, 1, nullptr);
  EXPECT_EQ(WaitForSingleObject(pong, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(Join(child), 0);
  // Both timeouts show that the child's wait-all took the event and the semaphore count together.
  EXPECT_EQ(WaitForSingleObject(a, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(as, 0), DWORD(WAIT_TIMEOUT));
  for (HANDLE h : {a, as, pong}) CloseHandle(h);
}

TEST(NamedProcesses, SystemNameIsMachineWideAndLocalNamesAreNot) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "MutexToProtectWrite");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Join(Spawn({"open-mutex", "MutexToProtectWrite"})), 0);
  // The same object under its "Global\" spelling.
  HANDLE g = CreateMutexA(nullptr, FALSE, "Global\\MutexToProtectWrite");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(tarn::win32::ReferenceObject(g), tarn::win32::ReferenceObject(m));
  CloseHandle(g);
  std::string local = "tarnfell-test-local-" + std::to_string(getpid());
  HANDLE l = CreateMutexA(nullptr, FALSE, local.c_str());
  // The mutex is still open here, so the peer's failure comes from the name being local and not
  // from the object being gone.
  EXPECT_NE(Join(Spawn({"open-mutex", local})), 0);
  CloseHandle(m);
  CloseHandle(l);
}

// Processes of one object scope (a test process and the programs it starts)
// share the machine-wide names; a process of another scope meets none of
// them, so that tests running side by side never share an object by name.
TEST(NamedProcesses, MachineWideNamesStayInTheirObjectScope) {
  const char* scope = getenv("TARNFELL_OBJECT_SCOPE");
  const std::string mine = scope != nullptr ? scope : "";
  // Differs from this process's scope whatever that is: unset gives "-other", "a" gives "a-other".
  const std::string other = mine + "-other";
  const std::string section = GlobalName("scoped-section");
  HANDLE m = CreateMutexA(nullptr, FALSE, "MutexToProtectWrite");
  HANDLE g = CreateMutexA(nullptr, FALSE, GlobalName("scoped").c_str());
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, section.c_str());
  ASSERT_TRUE(m && g && s);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"open-mutex", "MutexToProtectWrite"}}, {{"open-mutex", GlobalName("scoped")}},
               {{"open-mapping", section}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Success in the same scope shows that the object can be found at all; only then does the 3
    // below, the peer's code for a failed open, speak for the scope.
    EXPECT_EQ(Join(Spawn(c.args)), 0) << "the same scope";
    EXPECT_EQ(Join(Spawn(c.args, other.c_str())), 3) << "another scope";
  }
  for (HANDLE h : {m, g, s}) CloseHandle(h);
}

TEST(NamedProcesses, ObjectLeftByDeadProcessStartsAfresh) {
  std::string name = GlobalName("stale");
  ASSERT_EQ(Join(Spawn({"create-set", name})), 0);
  // Its only holder is gone: the name is free, and a new object is made clear.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // The dead process left its event set; a timeout shows that none of that state was carried over.
  EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(e);
}

TEST(NamedProcesses, MachineWideObjectsJoinLocalWaits) {
  HANDLE local = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE shared = CreateSemaphoreA(nullptr, 0, 4, GlobalName("mixed").c_str());
  ASSERT_TRUE(local && shared);
  // A marker that no wait here returns, so it tells "still waiting" apart from a finished wait.
  std::atomic<DWORD> result{0xdead};
  std::thread waiter([&] {
    HANDLE all[] = {local, shared};
    result = WaitForMultipleObjects(2, all, TRUE, 20000);
  });
  SetEvent(local);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 0xdeadu);  // half of a wait-all takes nothing
  ASSERT_TRUE(ReleaseSemaphore(shared, 1, nullptr));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(local, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(shared, 0), DWORD(WAIT_TIMEOUT));

  // The count is 0 again and becomes 2. The first two waits below take it to 1 and then 0 at index
  // 1, leaving the local event set, and the third falls through to index 2.
  ReleaseSemaphore(shared, 2, nullptr);
  HANDLE any[] = {never, shared, local};
  SetEvent(local);
  EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);  // lowest signalled index
  EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 2);
  for (HANDLE h : {local, never, shared}) CloseHandle(h);
}

TEST(NamedProcesses, MutexCreatedOwnedIsOwnedFromTheStart) {
  std::string name = GlobalName("owned");
  HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Join(Spawn({"try-mutex", name})), 1);
  // Opening it again does not give ownership twice: one release frees it.
  HANDLE again = CreateMutexA(nullptr, TRUE, name.c_str());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(ReleaseMutex(m));
  // The single release above already freed the mutex, so this thread no longer owns it through
  // either handle.
  EXPECT_FALSE(ReleaseMutex(again));
  EXPECT_EQ(Join(Spawn({"try-mutex", name})), 0);
  CloseHandle(again);
  CloseHandle(m);
}

}  // namespace
