// How the wrapper finds the runtime when it is neither loaded nor in the
// program's folder: through the folder the QuickTime installation names in
// the registry, and nowhere else.
#include <unistd.h>

#include <filesystem>

#include "support.h"
#include "tarn/quicktime_runtime.h"

using namespace txqt_test;

namespace {

std::string ProbeAnswer() {
  const ToolResult r = runTool(TXQT_LOOKUP_PROBE);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output.substr(0, r.output.find('\n'));
}

void SetInstalledFolder(const std::string& folder) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 DWORD(folder.size() + 1));
  RegCloseKey(key);
}

TEST(RuntimeLookup, ThroughTheInstalledFolder) {
  // The runtime lies beside this test program.
  char program[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::string folder(program, length);
  folder.resize(folder.find_last_of("\\/"));
  SetInstalledFolder(folder);
  EXPECT_EQ(ProbeAnswer(), "0") << "found in " << folder;
  SetInstalledFolder(scratch("no_runtime_here"));
  EXPECT_EQ(ProbeAnswer(), "-43") << "a folder without the runtime is a missing runtime";
  markRuntimeInstalled(true);
}

// An installation holding the runtime under the codec's name only: the same
// one runtime is found under that name.
TEST(RuntimeLookup, UnderTheCodecsNameInTheInstalledFolder) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string bin(self);
  bin.resize(bin.find_last_of('/'));
  const std::string folder = scratch("codec_name_only");
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder + "/QuickTime.qts");
  std::filesystem::create_symlink(bin + "/libQuickTimeRuntime.so", folder + "/QuickTime.qts");
  SetInstalledFolder(folder);
  EXPECT_EQ(ProbeAnswer(), "0") << "found in " << folder;
  markRuntimeInstalled(true);
}

}  // namespace
