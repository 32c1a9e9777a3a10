/*
 * Exercises the registry calls over a store kept in hive files, through the narrow and wide calls,
 * through kernel-style paths and from a second process. Create makes or opens a key and records a
 * failure in the running test, while RunTool starts win32_regtool and hands back its exit status
 * and output, so that writes can be checked from both sides. The tests share one store, so their
 * keys are mostly kept apart by path. One test replaces the user hive with a damaged file, and the
 * last moves the store through TARNFELL_REGISTRY and then points it back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/registry_store.h"
#include "testing/scratch.h"
#include "windows.h"

// Passed to the tool unchanged, so it starts with the same TARNFELL_REGISTRY as this process.
extern char** environ;

namespace {

// readlink writes no terminator, so one byte of the buffer is kept back for it. A failed read
// leaves an empty string, which passes through the cut at the last slash unchanged.
std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string p = buf;
  return p.substr(0, p.find_last_of('/'));
}

// Runs the registry tool; answers its exit status and what it printed.
int RunTool(const std::vector<std::string>& args, std::string* out = nullptr, pid_t* pid_out = nullptr) {
  std::string tool = ProgramFolder() + "/win32_regtool";
  std::vector<char*> argv{tool.data()};
  // argv needs writable characters and args is const, so the strings are copied; the copy must
  // outlive the spawn call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These steps run in the child: its standard output becomes the write end of the pipe, and the
  // read end it doesn't need is closed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the output, even after the tool has exited.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  // The form for a tool that is to be killed midway: it returns at once with 0 for "started",
  // collects no output and leaves the caller to stop and reap the process.
  if (pid_out) {
    *pid_out = pid;
    close(fds[0]);
    return 0;
  }
  // The output is drained before waitpid. The other way round, a tool that printed more than the
  // pipe holds would block on its write while this process waited for its exit.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  // An exit code comes back as it is and a death by signal as 128 plus its number, so the two can
  // be told apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The file behind HKEY_CURRENT_USER. The folder is asked for on each call and not remembered,
// since TARNFELL_REGISTRY may change during the run.
std::string HiveFile() { return tarn::registry::StoreFolder() + "/User.hive"; }

// Closes the key when the scope ends, which also covers an ASSERT that returns from the test
// early. A key handed to it must not be closed by hand as well.
struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

// Opens the key if it already exists; disposition tells which of the two happened. It uses EXPECT
// because ASSERT can't return from a function with a result, so after a failure the caller goes on
// with whatever handle came back, null if none was written.
HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &k, disposition),
            ERROR_SUCCESS)
      << path;
  return k;
}

}  // namespace

TEST(Registry, ValueRoundTripsByTypeAndWidth) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Tarnfell\\Arvenna");
  KeyCloser close{k};
  // Zero bytes and bytes above 0x7f would expose any handling of binary data as text.
  const BYTE blob[] = {0, 1, 2, 0xfe, 0xff};
  const DWORD dword = 0x12345678;
  // The literal's own terminator supplies the closing empty string, so the size is 9: "one" and
  // "two" with a zero each, and one zero more.
  const char multi[] = "one\0two\0";
  const char16_t wtext[] = u"Ünïcode";
  struct Case {
    const char* name;
    DWORD type;
    const void* data;
    DWORD size;
    bool wide;
  } cases[] = {
      {"Text", REG_SZ, "abc", 3, false},  // stored without a terminator, as the settings wrapper does
      {"Dword", REG_DWORD, &dword, 4, false},
      {"Blob", REG_BINARY, blob, sizeof blob, false},
      {"Multi", REG_MULTI_SZ, multi, sizeof multi, false},
      {"", REG_SZ, "default", 8, false},  // the key's default value
      {"Wide", REG_SZ, wtext, sizeof wtext, true},
      {"Empty", REG_BINARY, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    // Names are widened character by character, which is right only for ASCII names such as those
    // in the table.
    LONG rc = c.wide ? RegSetValueExW(k, std::u16string(c.name, c.name + strlen(c.name)).c_str(), 0, c.type,
                                      static_cast<const BYTE*>(c.data), c.size)
                     : RegSetValueExA(k, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size);
    ASSERT_EQ(rc, ERROR_SUCCESS) << c.name;
  }
  for (const Case& c : cases) {
    DWORD type = 0, size = 0;
    // Size query first, then the data; same width as written.
    std::u16string wname(c.name, c.name + strlen(c.name));
    LONG rc = c.wide ? RegQueryValueExW(k, wname.c_str(), nullptr, &type, nullptr, &size)
                     : RegQueryValueExA(k, c.name, nullptr, &type, nullptr, &size);
    ASSERT_EQ(rc, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    // The size must be the one written, with no terminator added: "abc" was stored as 3 bytes and
    // comes back as 3, "default" as 8 with its zero.
    EXPECT_EQ(size, c.size) << c.name;
    // The extra byte keeps the buffer non-empty for the value of size 0; an empty vector may give
    // a null pointer, which would turn the read into another size query.
    std::vector<BYTE> buf(size + 1);
    rc = c.wide ? RegQueryValueExW(k, wname.c_str(), nullptr, nullptr, buf.data(), &size)
                : RegQueryValueExA(k, c.name, nullptr, nullptr, buf.data(), &size);
    ASSERT_EQ(rc, ERROR_SUCCESS) << c.name;
    // The empty value has a null data pointer, which must not be given to memcmp.
    if (c.size) {
      EXPECT_EQ(memcmp(buf.data(), c.data, c.size), 0) << c.name;
    }
  }
  // Narrow text read through the wide call is UTF-16, and the other way round.
  char16_t wbuf[8] = {};
  DWORD size = sizeof wbuf;
  // The value was written as "Text"; asking for "text" also checks that value names ignore case.
  ASSERT_EQ(RegQueryValueExW(k, u"text", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &size),
            ERROR_SUCCESS);
  // Three characters of two bytes each, again without a terminator because none was stored. That
  // is why the string below is built with an explicit length.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::u16string(wbuf, 3), u"abc");
  char nbuf[32] = {};
  size = sizeof nbuf;
  ASSERT_EQ(RegQueryValueExA(k, "WIDE", nullptr, nullptr, reinterpret_cast<BYTE*>(nbuf), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(nbuf, "Ünïcode");
}

TEST(Registry, KeysAreCaseBlindAndEnumerateSorted) {
  DWORD disposition = 0;
  HKEY a = Create(HKEY_CURRENT_USER, "Software\\CaseTest\\Beta", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
  // The same path in other letter case must open the first key. The listing further down also
  // shows that the spelling of the first creation is kept.
  HKEY b = Create(HKEY_CURRENT_USER, "SOFTWARE\\casetest\\BETA", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  RegCloseKey(a);
  RegCloseKey(b);
  for (const char* n : {"alpha", "Gamma", "delta"})
    RegCloseKey(Create(HKEY_CURRENT_USER, (std::string("Software\\CaseTest\\") + n).c_str()));
  HKEY parent;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\CASETEST", 0, KEY_READ, &parent), ERROR_SUCCESS);
  KeyCloser close{parent};
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // On entry this is the buffer size, on return the name's length without its terminator, so it
    // has to be set afresh on each round.
    DWORD count = sizeof name;
    LONG rc = RegEnumKeyExA(parent, i, name, &count, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(count, strlen(name));
    names.push_back(name);
  }
  // Sorted without regard to case. Plain byte order would put "Beta" and "Gamma" first, and
  // creation order would start with "Beta".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "delta", "Gamma"}));
  char tiny[3];
  DWORD count = sizeof tiny;
  // "alpha" needs six characters with its terminator and the buffer has three.
  EXPECT_EQ(RegEnumKeyExA(parent, 0, tiny, &count, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subkeys = 0, max_len = 0;
  ASSERT_EQ(RegQueryInfoKeyA(parent, nullptr, nullptr, nullptr, &subkeys, &max_len, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  // The longest subkey name, not counting a terminator: "alpha", "delta" and "Gamma" have five
  // letters.
  EXPECT_EQ(max_len, 5u);

  // Values enumerate in creation order with their data.
  HKEY v = Create(HKEY_CURRENT_USER, "Software\\CaseTest\\Values");
  KeyCloser close_v{v};
  DWORD one = 1, two = 2;
  RegSetValueExA(v, "Second", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4);
  RegSetValueExA(v, "First", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegSetValueExA(v, "SECOND", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);  // same value, replaced
  char name[16];
  DWORD name_len = sizeof name, type, data, data_size = sizeof data;
  ASSERT_EQ(RegEnumValueA(v, 0, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(&data), &data_size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Second");
  // Writing "SECOND" replaced the data of "Second", 2 becoming 1, but kept its place in the order
  // and its first spelling.
  EXPECT_EQ(data, 1u);
  name_len = sizeof name;
  ASSERT_EQ(RegEnumValueA(v, 1, name, &name_len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "First");
  name_len = sizeof name;
  EXPECT_EQ(RegEnumValueA(v, 2, name, &name_len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Room for three characters can't hold "Second", which needs seven with its terminator.
  name_len = 3;
  EXPECT_EQ(RegEnumValueA(v, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // Now the name fits and the data doesn't: two bytes are offered for a four-byte value, and the
  // size needed comes back in data_size.
  data_size = 2;
  name_len = sizeof name;
  EXPECT_EQ(
      RegEnumValueA(v, 0, name, &name_len, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &data_size),
      ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 4u);
}

TEST(Registry, ErrorsAnswerAsWindowsDoes) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnfell\\Driver");
  KeyCloser close{k};
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(k, "AnalogIn", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  HKEY missing;
  DWORD size = 4, value = 0;
  BYTE small[2];
  DWORD small_size = sizeof small;
  HKEY read_only;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnfell\\Driver", 0, KEY_READ, &read_only),
            ERROR_SUCCESS);
  KeyCloser close_ro{read_only};
  // A number that was never handed out as a key handle.
  HKEY bogus = reinterpret_cast<HKEY>(uintptr_t(0x4444));
  // The calls run while the table is being filled, in the order written, and are compared only
  // afterwards. This works because each one returns its error code directly. It also makes the
  // order matter: the refused deletion of "Tarnfell" must leave k usable for the enumeration in
  // the last row.
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  } cases[] = {
      {"open missing", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuch", 0, KEY_READ, &missing),
       ERROR_FILE_NOT_FOUND},
      {"query missing", RegQueryValueExA(k, "Nope", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
       ERROR_FILE_NOT_FOUND},
      {"buffer too small", RegQueryValueExA(k, "AnalogIn", nullptr, nullptr, small, &small_size),
       ERROR_MORE_DATA},
      {"data without size", RegQueryValueExA(k, "AnalogIn", nullptr, nullptr, small, nullptr),
       ERROR_INVALID_PARAMETER},
      {"set on read-only", RegSetValueExA(read_only, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
       ERROR_ACCESS_DENIED},
      {"null data", RegSetValueExA(k, "X", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS},
      {"bad handle query", RegQueryValueExA(bogus, "X", nullptr, nullptr, nullptr, &size),
       ERROR_INVALID_HANDLE},
      {"bad handle close", RegCloseKey(bogus), ERROR_INVALID_HANDLE},
      {"delete missing value", RegDeleteValueA(k, "Nope"), ERROR_FILE_NOT_FOUND},
      {"delete missing key", RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuch"), ERROR_FILE_NOT_FOUND},
      {"delete key with subkeys", RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnfell"),
       ERROR_ACCESS_DENIED},
      {"remote registry", RegConnectRegistryA("\\\\elsewhere", HKEY_LOCAL_MACHINE, &missing),
       ERROR_BAD_NETPATH},
      {"enum past end", RegEnumKeyExA(k, 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr),
       ERROR_NO_MORE_ITEMS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(small_size, 4u);  // the size needed comes back with ERROR_MORE_DATA

  // A key deleted under an open handle answers ERROR_KEY_DELETED.
  HKEY gone = Create(HKEY_CURRENT_USER, "Software\\Doomed\\Leaf");
  // Removes the key together with its leaf while a handle to the leaf is still open. That handle
  // must report the deletion and not write to a key that is gone, and it still has to be closed.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Doomed"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(gone, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_KEY_DELETED);
  RegCloseKey(gone);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Doomed", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  // The connected root is the predefined key itself.
  HKEY root;
  // A null machine name means the local machine; the "remote registry" row above covers a name
  // that can't be reached.
  ASSERT_EQ(RegConnectRegistryA(nullptr, HKEY_CURRENT_USER, &root), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
}

TEST(Registry, ClassesRootAndKernelPathsShareTheStore) {
  // HKEY_CLASSES_ROOT is a view of Software\Classes under HKEY_LOCAL_MACHINE, so the key made here
  // must open through that path below.
  HKEY k = Create(HKEY_CLASSES_ROOT, "LoomsetCom.LoomsetInterface\\CurVer");
  const char text[] = "LoomsetCom.LoomsetInterface.1";
  // A null name writes the key's default value, which QueryValue below asks for with an empty
  // name.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  RegCloseKey(k);
  HKEY m;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\LoomsetCom.LoomsetInterface\\CurVer", 0,
                          KEY_READ, &m),
            ERROR_SUCCESS);
  RegCloseKey(m);

  // The kernel layer's form reaches the same values, and the other way round.
  DWORD type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(
      tarn::registry::QueryValue(
          "\\Registry\\Machine\\SOFTWARE\\CLASSES\\LoomsetCom.LoomsetInterface\\CurVer", "", &type, &data),
      ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  // This layer hands text back as UTF-16: the 30 bytes written through the narrow call, terminator
  // included, become 60.
  EXPECT_EQ(data.size(), 2 * sizeof text);
  uint32_t start = 1;
  // The other direction: written through the kernel-style path, then read through the ordinary
  // calls with the key and the value both spelled in other letter case.
  ASSERT_EQ(tarn::registry::SetValue(
                "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TarnDriverMT\\Parameters", "Start",
                REG_DWORD, &start, 4),
            ERROR_SUCCESS);
  HKEY p;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\tarndrivermt\\parameters",
                          0, KEY_READ, &p),
            ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(p, "START", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  RegCloseKey(p);
  std::vector<std::string> names;
  ASSERT_EQ(tarn::registry::EnumSubkeys("\\Registry\\Machine\\System\\CurrentControlSet\\Services", &names),
            ERROR_SUCCESS);
  // An exact match, so it holds only while nothing else sharing this store adds a key under
  // Services.
  EXPECT_EQ(names, std::vector<std::string>{"TarnDriverMT"});
  EXPECT_EQ(tarn::registry::QueryValue("\\Elsewhere\\X", "", nullptr, nullptr), ERROR_BAD_PATHNAME);
}

TEST(Registry, ConcurrentWritersInOneProcessLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The threads race to create the same key and each gets a handle of its own, whether it made
      // the key or found it.
      HKEY k = Create(HKEY_CURRENT_USER, "Software\\Concurrent");
      for (int i = 0; i < 25; ++i) {
        DWORD v = DWORD(t * 100 + i);
        // No two writes share a name, "t0_0" to "t3_24", so no value can replace another. 4
        // threads with 25 values each must leave 100, and an update overwritten by a neighbour's
        // would show as a lower count.
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                  ERROR_SUCCESS);
      }
      RegCloseKey(k);
    });
  }
  for (auto& th : threads) th.join();
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Concurrent");
  DWORD values = 0;
  RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                   nullptr, nullptr);
  EXPECT_EQ(values, 100u);
  RegCloseKey(k);
}

TEST(Registry, SecondProcessSeesWritesBothWays) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Tarnfell\\Premiere Pro\\CS4");
  const char card[] = "2";
  // A size of 1 stores the digit without its terminator, and the tool is expected to print just
  // that.
  ASSERT_EQ(RegSetValueExA(k, "Card", 0, REG_SZ, reinterpret_cast<const BYTE*>(card), 1), ERROR_SUCCESS);
  std::string out;
  ASSERT_EQ(RunTool({"get", "software\\tarnfell\\premiere pro\\cs4", "card"}, &out), 0);
  EXPECT_EQ(out, "2");
  ASSERT_EQ(RunTool({"set", "Software\\Tarnfell\\Premiere Pro\\CS4", "Card", "3"}), 0);
  // This process notices the file changed and reads the other's value.
  char buf[8] = {};
  // One byte is held back in a zeroed buffer, so that the text ends properly even if it was stored
  // without a terminator.
  DWORD size = sizeof buf - 1;
  // The handle was opened before the tool wrote, and must still give the new value without being
  // reopened.
  ASSERT_EQ(RegQueryValueExA(k, "Card", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "3");
  RegCloseKey(k);
}

TEST(Registry, DeathBetweenWriteAndRenameLeavesTheStoreWhole) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Torn");
  const char keep[] = "kept";
  ASSERT_EQ(RegSetValueExA(k, "Keep", 0, REG_SZ, reinterpret_cast<const BYTE*>(keep), 4), ERROR_SUCCESS);
  // The tool writes the new hive and dies before publishing it.
  EXPECT_EQ(RunTool({"crash", "Software\\Torn", "Lost", "never"}), 3);
  char buf[16] = {};
  DWORD size = sizeof buf - 1;
  EXPECT_EQ(RegQueryValueExA(k, "Keep", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "kept");
  // The query above overwrote size with the length it returned, so the full room is set again.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "Lost", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_FILE_NOT_FOUND);
  std::string out;
  // A fresh process must read the store too, so nothing the crashed tool left behind may get in
  // its way.
  ASSERT_EQ(RunTool({"get", "Software\\Torn", "Keep"}, &out), 0);
  EXPECT_EQ(out, "kept");

  // Killed at an arbitrary point of a run of writes: what was published is whole
  // and in order.
  pid_t pid = 0;
  // Started without waiting; the 0 here means only that the tool is running, and pid is needed to
  // kill it below.
  ASSERT_EQ(RunTool({"loop", "Software\\Torn\\Loop", "100000"}, nullptr, &pid), 0);
  // Polls every 10 ms, for about two seconds at most, until 20 values have been published, so that
  // the kill lands in the middle of the run and not before its first write.
  for (int i = 0; i < 200; ++i) {
    HKEY probe;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Torn\\Loop", 0, KEY_READ, &probe) == ERROR_SUCCESS) {
      DWORD n = 0;
      RegQueryInfoKeyA(probe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                       nullptr, nullptr);
      RegCloseKey(probe);
      if (n >= 20) break;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  int status;
  // Reaping the process makes sure it has ended before the store is examined, so the count can't
  // change during the check.
  waitpid(pid, &status, 0);
  HKEY loop;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Torn\\Loop", 0, KEY_READ, &loop), ERROR_SUCCESS);
  DWORD count = 0;
  RegQueryInfoKeyA(loop, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                   nullptr, nullptr);
  EXPECT_GT(count, 0u);
  for (DWORD i = 0; i < count; ++i) {
    char name[16];
    DWORD len = sizeof name;
    size = sizeof buf - 1;
    // The text may be stored without a terminator, so leftovers of a longer earlier value must not
    // follow a shorter one.
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(RegEnumValueA(loop, i, name, &len, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    // Values are listed in creation order, so index 7 must be "v7" holding "7"; a lost or
    // half-written value would break the sequence.
    EXPECT_EQ(std::string(name), "v" + std::to_string(i));
    EXPECT_EQ(std::string(buf), std::to_string(i));
  }
  RegCloseKey(loop);
  RegCloseKey(k);
}

TEST(Registry, DamagedHiveIsSetAsideNotOverwritten) {
  // Makes sure that the hive exists and holds this key, so that its absence further down comes
  // from the damaged file.
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Damage");
  RegCloseKey(k);
  std::string file = HiveFile();
  std::string damaged = "TARNFELL-REGISTRY 1\nK :Software\nV :X 4 0100";  // cut mid-line
  {
    std::ofstream out(file + ".new", std::ios::binary);
    out << damaged;
  }
  // Written beside the hive and renamed over it, so the file is swapped in one step.
  ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
  HKEY probe;
  // The damaged hive counts as empty: the key is simply not found. Its contents must survive byte
  // for byte in the ".corrupt" file, as checked next.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Damage", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  std::ifstream kept(file + ".corrupt", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, damaged);
  // The store goes on working.
  k = Create(HKEY_CURRENT_USER, "Software\\Damage");
  EXPECT_NE(k, nullptr);
  RegCloseKey(k);
}

// A store named by TARNFELL_REGISTRY whose folders do not exist yet is made on
// the first write (ctest names one per test under the build tree); a store
// that cannot be made answers an error and leaves the process working.
TEST(Registry, StoreFolderIsMadeOnFirstWrite) {
  // Kept so that the variable can be pointed back to this folder at the end, for tests that run
  // later in the same process.
  const std::string before = tarn::registry::StoreFolder();
  // Several levels that don't exist yet, so creating just the last folder would not be enough.
  const std::string deep = testing_support::ScratchRoot() + "/not/made/yet/registry";
  setenv("TARNFELL_REGISTRY", deep.c_str(), 1);
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Tarnfell\\Deep");
  ASSERT_NE(k, nullptr);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExA(k, "One", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  // The hive's presence shows that the whole chain of folders was made.
  EXPECT_EQ(access((deep + "/User.hive").c_str(), F_OK), 0);

  // A regular file where a folder is needed: nothing can be created beneath it whatever rights the
  // test runs with, which a write-protected folder would not ensure.
  const std::string blocker = testing_support::ScratchRoot() + "/a-file";
  std::ofstream(blocker) << "x";
  setenv("TARNFELL_REGISTRY", (blocker + "/registry").c_str(), 1);
  HKEY blocked = nullptr;
  EXPECT_NE(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Blocked", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &blocked, nullptr),
            ERROR_SUCCESS);

  // Back to the first store: the failure in between must not stick, and the value has to be found
  // again after the switch.
  setenv("TARNFELL_REGISTRY", deep.c_str(), 1);
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tarnfell\\Deep", 0, KEY_READ, &again), ERROR_SUCCESS);
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(again, "One", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  RegCloseKey(again);
  setenv("TARNFELL_REGISTRY", before.c_str(), 1);
}
