// The program's entry: the one application object and the framework's run.
#include <afxwin.h>

#include <tarn/paths.h>
#include <workbench/Bench.h>

#include <cstdio>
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

// What the command line may hold, for a person who asks (--help).
const char kUsage[] =
    "Usage: Arvenna.exe [SCRIPT.ssc | ARGUMENT...]\n"
    "\n"
    "  (nothing)     start, and ask for a new project\n"
    "  SCRIPT.ssc    the path of one command script: make a new project named\n"
    "                after it in its folder and run its commands\n"
    "  ARGUMENT...   anything else is handed to the start-up Python script\n"
    "                (TF_ARV_SCRIPT, else Script\\script.py beside the program);\n"
    "                the command script path it answers is run as above, and\n"
    "                with no such answer the program starts without a project\n"
    "                (\"ERROR: cannot process ...\" in the command log)\n"
    "  --help        print this text and end\n"
    "\n"
    "Environment: TARNFELL_BENCH, the bench of cards and deck to run on;\n"
    "TARNFELL_CLOCK=paced, the bench's paced virtual clock.\n";

bool asksForUsage(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string a = argv[1];
  return a == "--help" || a == "-h" || a == "/?";
}

}  // namespace

int main(int argc, char** argv) {
  if (asksForUsage(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
