// Arvenna's memory at first idle against a plain program that opens the
// same device library on the same bench, both started together in this run
// (each pinned where this benchmark is), headless on the short bench. After
// kIdleSeconds each one's resident and locked memory is read from
// /proc/<pid>/status and both are ended.
// Reported: rss_mib and locked_mib (Arvenna), plain_rss_mib, and
// x_plain = Arvenna's resident memory / the plain program's (goal: at most
// 1.5).
//
// Run with --plain-device-library SECONDS, this program is the plain one: it
// boots the bench as Arvenna does, attaches the device library's first card
// and waits.
#include <Loomset3.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <workbench/Bench.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kIdleSeconds = 20;

int plainDeviceLibrary(const std::string& driverFolder, int seconds) {
  tarnhw::InstallBenchMachine(driverFolder);
  CLoomset4* device = LoomsetFactory4();
  int cards = 0;
  if (device == nullptr || device->device_enumerate(&cards) != 0 || cards < 1 || device->device_attach(1, 0) != 0)
    return 1;
  sleep(unsigned(seconds));
  device->device_detach();
  LoomsetDestroy(device);
  tarnhw::RemoveBenchMachine();
  return 0;
}

// A /proc/<pid>/status field in kB, -1 when it cannot be read.
long statusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

pid_t launch(const std::vector<std::string>& argv, const fs::path& folder) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("TARNFELL_REGISTRY", (folder / "registry").c_str(), 1);
  setenv("TARNFELL_DRIVE_D", (folder / "D").c_str(), 1);
  setenv("TARNFELL_BENCH", ARV_BENCH, 1);
  unsetenv("TARNFELL_CLOCK");
  unsetenv("DISPLAY");  // headless, as nobody is at a display
  const std::string out = (folder / "output.txt").string();
  freopen(out.c_str(), "w", stdout);
  freopen(out.c_str(), "a", stderr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

void BM_FirstIdleAgainstThePlainDeviceLibrary(benchmark::State& state) {
  const fs::path bin = fs::path(ARV_PROGRAM).parent_path();
  const fs::path root = fs::temp_directory_path() / ("arvenna-startup-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  // Arvenna in a folder of its own (its Log folder goes beside it), with
  // the drivers it loads from there.
  const fs::path prog = root / "arvenna" / "prog";
  fs::create_directories(prog);
  for (const fs::path& f : {fs::path(ARV_PROGRAM), bin / "libTarnDriverMT.so", bin / "libTarnQuillDriver.so"}) {
    std::error_code ec;
    fs::create_hard_link(f, prog / f.filename(), ec);
    if (ec) fs::copy_file(f, prog / f.filename(), fs::copy_options::overwrite_existing);
  }
  for (const char* run : {"arvenna", "plain"}) {
    fs::create_directories(root / run / "registry");
    fs::create_directories(root / run / "D");
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  long rss = -1, locked = -1, plainRss = -1;
  for (auto _ : state) {
    const pid_t arvenna = launch({(prog / "Arvenna.exe").string()}, root / "arvenna");
    const pid_t plain = launch({self, "--plain-device-library", std::to_string(kIdleSeconds + 10), bin.string()},
                               root / "plain");
    sleep(kIdleSeconds);
    rss = statusKb(arvenna, "VmRSS");
    locked = statusKb(arvenna, "VmLck");
    plainRss = statusKb(plain, "VmRSS");
    for (pid_t pid : {arvenna, plain}) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    state.SetIterationTime(kIdleSeconds);
  }
  fs::remove_all(root);
  if (rss <= 0 || plainRss <= 0) {
    state.SkipWithError("a program did not stay up");
    return;
  }
  state.counters["rss_mib"] = double(rss) / 1024;
  state.counters["locked_mib"] = double(locked) / 1024;
  state.counters["plain_rss_mib"] = double(plainRss) / 1024;
  state.counters["x_plain"] = double(rss) / double(plainRss);
}
BENCHMARK(BM_FirstIdleAgainstThePlainDeviceLibrary)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--plain-device-library") == 0)
    return plainDeviceLibrary(argv[3], std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
