// Booting on the first open of a card device file: the kernel starts, the
// registered drivers load and the registered cards are started under them.
#include <dlfcn.h>

#include <vector>

#include "internal.h"
#include "tarn/device_namespace.h"

namespace tarn::kernel {
namespace {

struct BootDriver {
  std::string service;
  PDRIVER_INITIALIZE entry;
  std::string library;
  void* handle = nullptr;
  PDRIVER_OBJECT driver = nullptr;
};
struct BootCard {
  std::string service;
  PciCard card;
  PDEVICE_OBJECT pdo = nullptr;
};

std::mutex g_lock;
std::vector<BootDriver> g_drivers;
std::vector<BootCard> g_cards;
BootBench g_bench;
size_t g_benchCards = 0;  // the last ones of g_cards came from the bench
bool g_booted = false;

void Boot() {
  std::lock_guard l(g_lock);
  if (g_booted) return;
  g_booted = true;
  Start();
  for (auto& d : g_drivers) {
    if (!d.library.empty()) {
      d.handle = dlopen(d.library.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (d.handle) d.entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(d.handle, "DriverEntry"));
      if (!d.entry) {
        ReportCheck("driver library " + d.library + " cannot be loaded or has no DriverEntry");
        continue;
      }
    }
    d.driver = LoadDriver(d.service, d.entry);
  }
  if (g_bench.fit) {
    for (auto& [service, card] : g_bench.fit()) {
      g_cards.push_back(BootCard{service, card});
      ++g_benchCards;
    }
  }
  for (auto& c : g_cards) {
    for (auto& d : g_drivers) {
      if (d.service != c.service || !d.driver) continue;
      c.pdo = AddPciDevice(c.card);
      if (c.pdo) StartDevice(c.pdo, d.driver);
    }
  }
}

}  // namespace

void RegisterBootDriver(const std::string& service_name, PDRIVER_INITIALIZE entry) {
  std::lock_guard l(g_lock);
  g_drivers.push_back(BootDriver{service_name, entry});
}

void RegisterBootDriverLibrary(const std::string& service_name, const std::string& library_path) {
  std::lock_guard l(g_lock);
  g_drivers.push_back(BootDriver{service_name, nullptr, library_path});
}

void RegisterBootCard(const std::string& service_name, const PciCard& card) {
  std::lock_guard l(g_lock);
  g_cards.push_back(BootCard{service_name, card});
}

void SetBootBench(BootBench bench) {
  std::lock_guard l(g_lock);
  g_bench = std::move(bench);
}

void EnableBoot() {
  devices::SetDeviceOpenHook([](const std::string& name) {
    if (detail::Lower(name).compare(0, 12, "tarnfellcard") == 0) Boot();
  });
}

void ShutdownBoot() {
  devices::SetDeviceOpenHook({});
  std::lock_guard l(g_lock);
  for (auto& c : g_cards)
    if (c.pdo) RemoveDevice(c.pdo);
  for (auto& d : g_drivers) {
    if (d.driver) UnloadDriver(d.driver);
    if (d.handle) dlclose(d.handle);
  }
  if (g_benchCards && g_bench.unfit) g_bench.unfit();
  g_benchCards = 0;
  g_cards.clear();
  g_drivers.clear();
  g_booted = false;
}

}  // namespace tarn::kernel
