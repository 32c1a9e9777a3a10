/*
 * Checks how modules are found, loaded, counted and unloaded, and how version records are read
 * from their files. Most tests load the ModFixture library that lies beside the test binary, or
 * copies of it under other names. Its DllMain adds a line to the file named by MODFIXTURE_LOG, so
 * the tests follow attach and detach by reading that file after each step. Every successful
 * LoadLibrary must be paired with a FreeLibrary, since a module left loaded would not attach again
 * in a later test and the log there would differ.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tarn/module_search.h"
#include "tarn/paths.h"
#include "w2_test_util.h"
#include "windows.h"

namespace {

std::string ProgramFolder() {
  char buf[4096];
  // readlink does not terminate the path, so a byte is kept free for it; a failed call leaves an
  // empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string p = buf;
  return p.substr(0, p.find_last_of('/'));
}

// A file that does not exist reads as an empty string, which is what a log looks like before any
// DllMain has run.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each copy is a file of its own, so it loads as a separate module with its own folder to search
// from.
void CopyFixture(const std::string& to) {
  std::ifstream in(ProgramFolder() + "/libModFixture.so", std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// Gives each test its log path and sets the variable before any load, because the fixture looks it
// up each time its DllMain runs.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = w2test::Scratch("mods") + "/dllmain.log";
    setenv("MODFIXTURE_LOG", log_.c_str(), 1);
  }
  void TearDown() override { unsetenv("MODFIXTURE_LOG"); }
  std::string log_;
};

TEST_F(Modules, LoadByWindowsNameExportsAndDllMain) {
  // The Windows name stands for libModFixture.so on disk: the lib prefix and the .so ending are
  // supplied by the search.
  HMODULE m = LoadLibraryA("ModFixture.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_EQ(ReadAll(log_), "attach\n");
  // A second load shares the module and does not attach again.
  HMODULE again = LoadLibraryW(u"MODFIXTURE.DLL");
  EXPECT_EQ(again, m);
  HMODULE by_path = LoadLibraryA(tarn::paths::ToWindows(ProgramFolder() + "/MODFIXTURE.dll").c_str());
  EXPECT_EQ(by_path, m);  // found case-blind in its folder
  // Three loads have taken three references; this drops one. The handle lookup below takes none,
  // so two calls to FreeLibrary remain for the end of the test.
  FreeLibrary(by_path);
  EXPECT_EQ(GetModuleHandleA("modfixture.dll"), m);

  using Fn2 = int(WINAPI*)(int, int);
  using Fn1 = int (*)(int);
  // Ordinals travel as small integers in the name pointer, so this one helper serves both kinds of
  // lookup.
  auto proc = [m](LPCSTR name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
  auto add = reinterpret_cast<Fn2>(proc("FixtureAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  // The fixture's export table has no such entry. The lookup falls back from the decorated name to
  // the plain symbol FixtureScale; the 8 is the byte size of its two int arguments.
  auto scale = reinterpret_cast<Fn2>(proc("_FixtureScale@8"));
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale(4, 5), 20);
  // Here the decorated name is itself an entry in the export table and leads to a function with
  // another name, which returns 1000 + 1.
  auto deck = reinterpret_cast<Fn1>(proc("_TFDeviceGetSonyRS@4"));
  ASSERT_NE(deck, nullptr);
  EXPECT_EQ(deck(1), 1001);
  // This entry has no name at all, only the ordinal 7; the function returns 5 * 3.
  auto by_ordinal = reinterpret_cast<Fn1>(proc(MAKEINTRESOURCEA(7)));
  ASSERT_NE(by_ordinal, nullptr);
  EXPECT_EQ(by_ordinal(5), 15);
  // Entry 1 has both a name and an ordinal, and both must give the same address.
  EXPECT_EQ(reinterpret_cast<Fn2>(proc(MAKEINTRESOURCEA(1))), add);

  // Names the module does not define, even if the process has them elsewhere.
  for (const char* missing : {"NoSuchExport", "_NoSuch@4", "CreateFileA", "GetDeckHandle"}) {
    SetLastError(0);
    // CreateFileA exists in the process but in another module, and GetDeckHandle is only the inner
    // name of an exported function. Neither may be found through m.
    EXPECT_EQ(proc(missing), nullptr) << missing;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND)) << missing;
  }
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(99)), nullptr);

  // The module's file name, in Windows form.
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(m, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(path), tarn::paths::ToWindows(ProgramFolder() + "/libModFixture.so"));
  char small[8];
  // When the path is cut, the result equals the buffer size, 8, and the last byte is the
  // terminator, leaving 7 characters of path.
  EXPECT_EQ(GetModuleFileNameA(m, small, sizeof small), DWORD(sizeof small));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[7], 0);

  EXPECT_TRUE(FreeLibrary(again));
  // One reference is still held by m, so no detach has been logged yet.
  EXPECT_EQ(ReadAll(log_), "attach\n");
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(ReadAll(log_), "attach\ndetach\n");
  EXPECT_EQ(GetModuleHandleA("ModFixture.dll"), nullptr);
  // The handle died with its last reference and is refused from then on.
  EXPECT_FALSE(FreeLibrary(m));
}

TEST_F(Modules, SearchOrderNeverTheCurrentFolder) {
  std::string here = w2test::Scratch("cwdlib");
  std::string other = w2test::Scratch("asker");
  CopyFixture(here + "/libCwdOnly.so");
  CopyFixture(other + "/libAsker.so");
  CopyFixture(other + "/libSibling.so");

  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  // The file lies in the current folder, yet the load must fail.
  EXPECT_EQ(LoadLibraryA("CwdOnly.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  // A plug-in folder makes it loadable by bare name.
  tarn::modules::AddPluginFolder(here);
  HMODULE plug = LoadLibraryA("CwdOnly.dll");
  EXPECT_NE(plug, nullptr);
  // Taking the folder off the list does not affect the module already loaded from it.
  tarn::modules::RemovePluginFolder(here);
  if (plug) FreeLibrary(plug);
  ASSERT_EQ(chdir(old), 0);

  // A module loaded by path looks for bare names in its own folder first.
  HMODULE asker = LoadLibraryA(w2test::Win(other + "/Asker.dll").c_str());
  ASSERT_NE(asker, nullptr);
  // The same bare name is asked for twice, first from here and then from inside Asker. The calling
  // module decides where the search starts, so only the second call finds it.
  EXPECT_EQ(LoadLibraryA("Sibling.dll"), nullptr);  // not beside the test program
  auto load = reinterpret_cast<HMODULE (*)(const char*)>(reinterpret_cast<void*>(GetProcAddress(asker, "FixtureLoad")));
  ASSERT_NE(load, nullptr);
  HMODULE sibling = load("Sibling.dll");
  ASSERT_NE(sibling, nullptr);
  char path[MAX_PATH];
  GetModuleFileNameA(sibling, path, MAX_PATH);
  EXPECT_EQ(std::string(path), w2test::Win(other + "/libSibling.so"));
  FreeLibrary(sibling);
  FreeLibrary(asker);

  // The environment names plug-in folders too; relative ones are ignored.
  setenv("TARNFELL_PLUGIN_PATH", (std::string("relative:") + here).c_str(), 1);
  // The list is split at the colon. The relative entry is skipped and the absolute one after it
  // still counts.
  HMODULE env_plug = LoadLibraryA("CwdOnly.dll");
  EXPECT_NE(env_plug, nullptr);
  if (env_plug) FreeLibrary(env_plug);
  unsetenv("TARNFELL_PLUGIN_PATH");

  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  // A file that is not a module.
  std::ofstream(here + "/libJunk.so") << "not a module";
  EXPECT_EQ(LoadLibraryA(w2test::Win(here + "/Junk.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
}

TEST_F(Modules, FailedAttachUnloads) {
  setenv("MODFIXTURE_FAIL_ATTACH", "1", 1);
  EXPECT_EQ(LoadLibraryA("ModFixture.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
  // The fixture tests only whether the variable is set, not its value, so it has to be removed for
  // later loads to succeed.
  unsetenv("MODFIXTURE_FAIL_ATTACH");
  // A refused attach is still followed by a detach before the module goes.
  EXPECT_EQ(ReadAll(log_), "attach\ndetach\n");
}

TEST_F(Modules, DeclaredEntryPointRunsOnceEachWay) {
  HMODULE m = LoadLibraryA("EntryFixture.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ReadAll(log_), "attach\n");  // from its own load, not a second time from LoadLibrary
  EXPECT_EQ(LoadLibraryA("EntryFixture.dll"), m);
  EXPECT_TRUE(FreeLibrary(m));
  // Two loads were made, so the first FreeLibrary only lowers the count.
  EXPECT_EQ(ReadAll(log_), "attach\n");
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(ReadAll(log_), "attach\ndetach\n");
}

TEST_F(Modules, ProgramAndLinkedModules) {
  // A null name stands for the program itself.
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_NE(self, nullptr);
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(std::string(path), tarn::paths::ToWindows(ProgramFolder() + "/win32_tests"));
  HMODULE layer = GetModuleHandleA("Win32.dll");
  ASSERT_NE(layer, nullptr);
  HMODULE from_address = nullptr;
  // With the address flag the second argument is not a name but any address inside the module. The
  // other flag leaves the reference count alone, so no FreeLibrary is owed for this handle.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&CreateFileA), &from_address));
  EXPECT_EQ(from_address, layer);
  EXPECT_TRUE(FreeLibrary(layer));  // linked modules stay loaded
  EXPECT_EQ(GetModuleHandleA("Win32.dll"), layer);
  EXPECT_EQ(GetModuleHandleA("NotLoaded.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(VersionInfo, RecordReadBackFromTheFile) {
  // By bare name (found beside the program, not loaded) and by the module's path.
  std::string full = tarn::paths::ToWindows(ProgramFolder() + "/libModFixture.so");
  for (const std::string& name : {std::string("ModFixture.dll"), full}) {
    // Starts as 7 so that the zero written by the call can be seen.
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeA(name.c_str(), &handle);
    ASSERT_GT(size, 0u) << name;
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size * 2);
    ASSERT_TRUE(GetFileVersionInfoA(name.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each version word pair is packed into 32 bits, high part first: 2.3 is 0x00020003 and 4.5 is
    // 0x00040005.
    EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 3u);
    EXPECT_EQ(fixed->dwFileVersionLS, (4u << 16) | 5u);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    // This length is in bytes: two WORDs, the language and the code page.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04b0);
    char query[64];
    // The pair just read names the string table, giving the key 040904b0.
    snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\FileVersion", translation[0], translation[1]);
    char* text = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&text), &len));
    EXPECT_STREQ(text, "2.3.4.5");
    EXPECT_EQ(len, 8u);
    WCHAR* wtext = nullptr;
    // The key is written with a capital B here and in lower case below; both must match.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&wtext), &len));
    EXPECT_EQ(std::u16string(wtext), u"2.3.4.5");
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileDescription",
                               reinterpret_cast<void**>(&text), &len));
    EXPECT_STREQ(text, "Module test fixture");
    // The record has no table for this language, and the lookup must not fall back to another one.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\04070000\\FileVersion",
                                reinterpret_cast<void**>(&text), &len));
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\Nothing", reinterpret_cast<void**>(&text),
                                &len));
  }
  // The layer itself carries one, read from the loaded module's file name.
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(GetModuleHandleA("Win32.dll"), path, MAX_PATH), 0u);
  // The handle argument may be null.
  EXPECT_GT(GetFileVersionInfoSizeA(path, nullptr), 0u);
}

TEST(VersionInfo, BadInput) {
  std::string dir = w2test::Scratch("ver");
  // The unnamed streams close at the end of their statements, so both files are complete before
  // they are queried.
  std::ofstream(dir + "/plain.txt") << "no version here";
  std::ofstream(dir + "/empty.bin");
  struct Case {
    std::string name;
    DWORD error;
  } cases[] = {
      {w2test::Win(dir + "/missing.dll"), ERROR_FILE_NOT_FOUND},
      {w2test::Win(dir + "/plain.txt"), ERROR_BAD_FORMAT},
      {w2test::Win(dir + "/empty.bin"), ERROR_BAD_FORMAT},
      {"", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeA(c.name.c_str(), nullptr), 0u) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  char small[16];
  // The record is larger than 16 bytes, and the call has to fail instead of handing back a cut
  // one.
  EXPECT_FALSE(GetFileVersionInfoA("ModFixture.dll", 0, sizeof small, small));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(GetFileVersionInfoA("ModFixture.dll", 0, 100000, nullptr));
  void* out = nullptr;
  // Starts as 5 to show that a failed query resets it to 0.
  UINT len = 5;
  char junk[64] = {};
  // A zeroed block has no valid record header, so even the root query must fail.
  EXPECT_FALSE(VerQueryValueA(junk, "\\", &out, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(VerQueryValueA(nullptr, "\\", &out, &len));
}

}  // namespace
