// The program's entry: the one application object and the framework's run.
#include <afxwin.h>

#include <tarn/kernel.h>
#include <tarn/paths.h>
#include <workbench/Bench.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ArvennaApp.h"
#include "Status.h"
#include "testing/paced_clock.h"

namespace {

CArvennaApp theApp;

// One argument as the command line carries it: quoted when it holds blanks
// or quotes.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '"') out.append(slashes + 1, '\\');
    slashes = c == '\\' ? slashes + 1 : 0;
    out.push_back(c);
  }
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

// The machine the program runs on: the card drivers installed from beside
// the program, and the bench's cards (TARNFELL_BENCH, else the default bench)
// fitted at the first open of a card.
void installMachine() {
  char path[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::optional<std::string> posix = tarn::paths::ToPosix(std::string_view(path, n));
  const std::string folder = std::filesystem::path(posix.value_or(".")).parent_path().string();
  tarnhw::InstallBenchMachine(folder);
}

void removeMachine() {
  tarn::kernel::ShutdownBoot();
  tarn::kernel::SetBootBench({});
  tarn::kernel::Stop();
}

// TARNFELL_CLOCK=paced: the machine runs on the layer's virtual clock, moved
// on a millisecond at a time and never ahead of real time; once the bench's
// cards are fitted, each step waits until the interrupts and DPCs it raised
// have run. A busy host then delays the cards' fields instead of losing
// them, which is what runs of the program on a loaded test machine need.
class MachineClock {
 public:
  MachineClock() {
    const char* mode = std::getenv("TARNFELL_CLOCK");
    if (mode == nullptr || std::strcmp(mode, "paced") != 0) return;
    m_clock.Start();
    m_fitted = std::thread([this] {
      while (!m_stop && tarnhw::BootedBench() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!m_stop) m_clock.Lockstep(true);
    });
  }
  // Before the machine goes: its waits end on the clock as it shuts down.
  void beforeRemoval() {
    m_stop = true;
    if (m_fitted.joinable()) m_fitted.join();
    m_clock.Lockstep(false);
  }
  ~MachineClock() {
    beforeRemoval();
    m_clock.Stop();
  }

 private:
  testing_support::PacedVirtualClock m_clock;
  std::atomic<bool> m_stop{false};
  std::thread m_fitted;
};

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += quoted(argv[i]);
  }
  MachineClock clock;
  installMachine();
  const int code = AfxWinMain(nullptr, nullptr, line.data(), SW_SHOW);
  // The card is let go before the machine goes.
  Status::instance().close();
  clock.beforeRemoval();
  removeMachine();
  return code;
}
