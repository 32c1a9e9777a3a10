// The program's entry: the one application object and the framework's run.
#include <afxwin.h>

#include <tarn/paths.h>
#include <workbench/Bench.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ArvennaApp.h"
#include "Status.h"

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
// fitted at the first open of a card; TARNFELL_CLOCK=paced runs it on the
// layer's paced virtual clock.
void installMachine() {
  char path[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::optional<std::string> posix = tarn::paths::ToPosix(std::string_view(path, n));
  const std::string folder = std::filesystem::path(posix.value_or(".")).parent_path().string();
  tarnhw::InstallBenchMachine(folder);
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += quoted(argv[i]);
  }
  installMachine();
  const int code = AfxWinMain(nullptr, nullptr, line.data(), SW_SHOW);
  // The card is let go before the machine goes.
  Status::instance().close();
  tarnhw::RemoveBenchMachine();
  return code;
}
