// Stub entry points reached: one line to the debug sink the first time, and
// every reach to the observer.
#include "tarn/stub.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "tarn/debug_sink.h"

namespace tarn::stub {

namespace {

std::atomic<Observer> g_observer{nullptr};

struct Seen {
  std::mutex lock;
  std::set<std::string> names;
};
Seen& TheSeen() {
  static Seen* s = new Seen;
  return *s;
}

// File name (without its folder) of the module holding `address`.
std::string ModuleOf(const void* address) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return "an unknown module";
  std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Reached(const char* name, const void* caller) {
  if (!name) name = "(unnamed)";
  const std::string module = ModuleOf(caller);
  bool first = false;
  {
    Seen& s = TheSeen();
    std::lock_guard g(s.lock);
    first = s.names.insert(name).second;
  }
  if (first) debug::Write("stub reached: " + std::string(name) + " (called from " + module + ")\n");
  if (Observer observer = g_observer.load()) observer(name, module.c_str());
}

Observer SetObserver(Observer observer) { return g_observer.exchange(observer); }

}  // namespace tarn::stub
