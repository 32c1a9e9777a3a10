// Booting on the first open of a card device file: the kernel starts, the
// registered drivers load and the registered cards are started under them.
#include <vector>

#include "internal.h"
#include "tarn/device_namespace.h"

namespace tarn::kernel {
namespace {

struct BootDriver {
  std::string service;
  PDRIVER_INITIALIZE entry;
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
bool g_booted = false;

void Boot() {
  std::lock_guard l(g_lock);
  if (g_booted) return;
  g_booted = true;
  Start();
  for (auto& d : g_drivers) d.driver = LoadDriver(d.service, d.entry);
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

void RegisterBootCard(const std::string& service_name, const PciCard& card) {
  std::lock_guard l(g_lock);
  g_cards.push_back(BootCard{service_name, card});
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
  for (auto& d : g_drivers)
    if (d.driver) UnloadDriver(d.driver);
  g_cards.clear();
  g_drivers.clear();
  g_booted = false;
}

}  // namespace tarn::kernel
