// How the wrapper finds the runtime when it is neither loaded nor in the
// program's folder: through the folder the QuickTime installation names in
// the registry, and nowhere else.
#include "support.h"

using namespace txqt_test;

namespace {

std::string ProbeAnswer() {
  const ToolResult r = runTool(TXQT_LOOKUP_PROBE);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output.substr(0, r.output.find('\n'));
}

void SetInstalledFolder(const std::string& folder) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuickTime", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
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

}  // namespace
