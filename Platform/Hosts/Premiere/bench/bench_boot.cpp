#include "prhost/bench_boot.h"

#include <tarn/kernel.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "workbench/Bench.h"

namespace prhost {
namespace {

// The folder of this program, where the build puts the driver libraries.
std::string ProgramFolder() {
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string s(exe, n > 0 ? size_t(n) : 0);
  return s.substr(0, s.rfind('/'));
}

// Each family's driver is registered once, however many of its cards the
// bench fits: a driver loaded twice runs its entry twice over one image.
void Boot(const tarnhw::BenchDescription& d) {
  std::set<std::string> services;
  for (const tarnhw::BenchCard& card : d.cards) {
    std::string service = tarnhw::DriverServiceOf(card.family);
    if (services.insert(service).second)
      tarn::kernel::RegisterBootDriverLibrary(service, ProgramFolder() + "/lib" + service + ".so");
  }
  tarnhw::InstallBenchForBoot(d);
  tarn::kernel::EnableBoot();
}

}  // namespace

bool BootBenchText(const std::string& text, std::string* error, const std::string& system_root) {
  if (!system_root.empty()) tarn::kernel::SetSystemRoot(system_root);
  tarnhw::BenchDescription d;
  if (!tarnhw::ParseBench(text, &d, error)) return false;
  Boot(d);
  return true;
}

bool BootBenchFile(const std::string& file, std::string* error) {
  if (file == "default") {
    Boot(tarnhw::DefaultBench());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return *error = "cannot read " + file, false;
  std::stringstream text;
  text << in.rdbuf();
  return BootBenchText(text.str(), error);
}

void ShutdownBench() {
  tarn::kernel::ShutdownBoot();
  tarn::kernel::SetBootBench({});
  tarn::kernel::Stop();
}

}  // namespace prhost
