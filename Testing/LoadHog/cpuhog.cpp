// cpuhog: keeps N threads busy for a bounded time, so that a real-time run
// can be tried on a machine that has no spare core. Each thread spins on
// arithmetic until the time is up or the process is told to stop (SIGTERM,
// SIGINT); it never allocates or touches the disk.
//
//   cpuhog [--hogs N] [--seconds S]
//
// N defaults to twice the processors this process may run on (so under
// `taskset -c 0,1` it loads those two); S defaults to 600 and is capped at
// 3600. Prints one line when the hogs run and exits 0 when they stopped.
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

int AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

bool Number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long hogs = 2L * AllowedProcessors(), seconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool ok = i + 1 < argc && ((a == "--hogs" && Number(argv[i + 1], 1, 1024, &hogs)) ||
                                     (a == "--seconds" && Number(argv[i + 1], 1, 3600, &seconds)));
    if (!ok) {
      std::fprintf(stderr, "usage: cpuhog [--hogs N (1-1024)] [--seconds S (1-3600)]\n");
      return 2;
    }
    ++i;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (long n = 0; n < hogs; ++n)
    threads.emplace_back([until, n] {
      volatile uint64_t x = uint64_t(n) + 1;
      while (!g_stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
        if (std::chrono::steady_clock::now() >= until) break;
      }
    });
  std::printf("cpuhog: %ld busy thread%s for at most %ld s\n", hogs, hogs == 1 ? "" : "s", seconds);
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}
