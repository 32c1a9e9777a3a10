#include "prhost/bench_boot.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "hostbooks/bench_start.h"
#include "workbench/Bench.h"

namespace prhost {
namespace {

std::unique_ptr<hostbooks::BenchStart> g_bench;

void Boot(const tarnhw::BenchDescription& d, const std::string& system_root, bool virtual_time) {
  g_bench.reset();
  g_bench = std::make_unique<hostbooks::BenchStart>(d, system_root, virtual_time);
  // On the virtual clock the bench boots at once, so that the clock steps in
  // lockstep with the cards from the first open on.
  if (virtual_time) g_bench->Boot();
}

}  // namespace

bool BootBenchText(const std::string& text, std::string* error, const std::string& system_root,
                   bool virtual_time) {
  tarnhw::BenchDescription d;
  if (!tarnhw::ParseBench(text, &d, error)) return false;
  Boot(d, system_root, virtual_time);
  return true;
}

bool BootBenchFile(const std::string& file, std::string* error) {
  if (file == "default") {
    Boot(tarnhw::DefaultBench(), {}, false);
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return *error = "cannot read " + file, false;
  std::stringstream text;
  text << in.rdbuf();
  return BootBenchText(text.str(), error);
}

tarn::kernel::PacedClock* BenchClock() { return g_bench ? &g_bench->Clock() : nullptr; }

void ShutdownBench() { g_bench.reset(); }

}  // namespace prhost
