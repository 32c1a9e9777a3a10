// The console installer: installs the drivers of the cards present from an
// INF file (default "./Tarnfell.inf"). Exit status 0 when every card was
// updated (with a line when a reboot is needed), 1 with the cause on
// standard error otherwise.
#include <windows.h>
#include <tarn/paths.h>
#include <workbench/Bench.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "driver_install.h"

namespace {

// The machine the program runs on: the bench's cards (TARNFELL_BENCH, else
// the default bench) on the bus, each family's driver beside the program
// until a device entry names an installed one.
void InstallMachine() {
  char path[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::optional<std::string> posix = tarn::paths::ToPosix(std::string_view(path, n));
  const std::string folder = std::filesystem::path(posix.value_or(".")).parent_path().string();
  tarnhw::InstallBenchMachine(folder);
}

int Install(int argc, char** argv) {
  const char* inf = argc > 1 ? argv[1] : "./Tarnfell.inf";
  std::printf("Installing driver using INF File %s\n", inf);
  std::fflush(stdout);
  const tarnsetup::InstallResult r = tarnsetup::UpdateTarnDriverImpl(inf);
  if (r.error) {
    std::fprintf(stderr, "Driver installation failed: %s\n", r.cause.c_str());
    return 1;
  }
  if (r.reboot) std::printf("Restart the computer to finish the driver installation.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InstallMachine();
  const int status = Install(argc, argv);
  tarnhw::RemoveBenchMachine();
  return status;
}
