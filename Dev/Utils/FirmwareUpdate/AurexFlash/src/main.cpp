// The program's entry: the machine's cards come up with the kernel layer's
// boot on the first open of a card device, then the program runs.
#include <afxwin.h>
#include <tarn/paths.h>
#include <workbench/Bench.h>

#include <filesystem>
#include <optional>
#include <string>

#include "AurexFlash.h"

namespace {

CAurexFlashApp theApp;

void InstallMachine() {
  char path[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::optional<std::string> posix = tarn::paths::ToPosix(std::string_view(path, n));
  const std::string folder = std::filesystem::path(posix.value_or(".")).parent_path().string();
  tarnhw::InstallBenchMachine(folder);
}

}  // namespace

int main() {
  InstallMachine();
  const int code = AfxWinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOW);
  tarnhw::RemoveBenchMachine();
  return code;
}
