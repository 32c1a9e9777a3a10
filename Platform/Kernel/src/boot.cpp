// Booting on the first open of a card device file: the kernel starts, the
// registered drivers load and the registered cards are started under them.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "internal.h"
#include "tarn/device_namespace.h"
#include "tarn/registry_store.h"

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
  std::string service;  // the family's driver
  PciCard card;
  PDEVICE_OBJECT pdo = nullptr;
  std::string driving;  // the driver that started it
};
bool g_bootEnabled = false;

std::mutex g_lock;
std::vector<BootDriver> g_drivers;
std::vector<BootCard> g_cards;
BootBench g_bench;
size_t g_benchCards = 0;  // the last ones of g_cards came from the bench
bool g_booted = false;

std::string RegistryText(const std::string& key, const char* name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (tarn::registry::QueryValue(key, name, &type, &data) != 0 || (type != 1 && type != 2))  // REG_SZ, REG_EXPAND_SZ
    return {};
  std::string out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (!c) break;
    out += c < 0x80 ? char(c) : '?';
  }
  return out;
}

// The driver of `service`, loaded now from its installed image when no driver
// of that name was registered (null when there is none).
BootDriver* DriverOf(const std::string& service) {
  if (service.empty()) return nullptr;
  for (auto& d : g_drivers)
    if (detail::Lower(d.service) == detail::Lower(service)) return d.driver ? &d : nullptr;
  std::string path;
  if (!NT_SUCCESS(detail::HostPathOf(RegistryText(ServiceKeyPath(service), "ImagePath"), &path))) return nullptr;
  BootDriver d{service, nullptr, path};
  d.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (d.handle) d.entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(d.handle, "DriverEntry"));
  if (!d.entry) {
    ReportCheck("driver image " + path + " cannot be loaded or has no DriverEntry");
    if (d.handle) dlclose(d.handle);
    return nullptr;
  }
  d.driver = LoadDriver(d.service, d.entry);
  g_drivers.push_back(d);
  return d.driver ? &g_drivers.back() : nullptr;
}

// Starts the card in `slot` under the driver its device entry names, else its own.
void StartCard(size_t slot) {
  BootCard& c = g_cards[slot];
  const std::string named = RegistryText(DeviceEntryPath(PciInstanceId(c.card, slot)), "Service");
  BootDriver* d = named.empty() ? nullptr : DriverOf(named);
  if (!d) d = DriverOf(c.service);
  c.driving.clear();
  if (!d) return;
  c.pdo = AddPciDevice(c.card);
  if (c.pdo && NT_SUCCESS(StartDevice(c.pdo, d->driver))) c.driving = d->service;
}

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
  for (size_t i = 0; i < g_cards.size(); ++i) StartCard(i);
}

}  // namespace

void RegisterBootDriver(const std::string& service_name, PDRIVER_INITIALIZE entry) {
  std::lock_guard l(g_lock);
  g_drivers.push_back(BootDriver{service_name, entry});
}

void RegisterBootDriverLibrary(const std::string& service_name, const std::string& library_path) {
  std::lock_guard l(g_lock);
  // A service already registered (a bench with several cards of one family)
  // keeps its one driver: loading the library again would start a second
  // driver over the same cards.
  for (const BootDriver& d : g_drivers)
    if (d.service == service_name) return;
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

std::string PciInstanceId(const PciCard& card, size_t slot) {
  char id[160];
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\4&1B2C3D4&0&%02X%02X", card.vendor_id,
                card.device_id, card.subsystem_id, card.subsystem_vendor_id, card.revision, unsigned(slot * 8),
                0xF0u);
  return id;
}

std::string DeviceEntryPath(const std::string& instance_id) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance_id;
}

std::vector<BusDevice> PciBusDevices() {
  bool boot = false;
  {
    std::lock_guard l(g_lock);
    boot = g_bootEnabled && !g_booted;
  }
  if (boot) Boot();
  std::lock_guard l(g_lock);
  std::vector<BusDevice> out;
  for (size_t i = 0; i < g_cards.size(); ++i) {
    PciCard identity;
    const PciCard& c = g_cards[i].card;
    identity.vendor_id = c.vendor_id, identity.device_id = c.device_id;
    identity.subsystem_vendor_id = c.subsystem_vendor_id, identity.subsystem_id = c.subsystem_id;
    identity.revision = c.revision, identity.class_code = c.class_code;
    out.push_back(BusDevice{i, identity, g_cards[i].driving});
  }
  return out;
}

bool RestartPciDevice(size_t slot) {
  std::lock_guard l(g_lock);
  if (slot >= g_cards.size()) return false;
  BootCard& c = g_cards[slot];
  if (c.pdo) {
    // A device with handles open on its stack is in use: it does not stop.
    for (PDEVICE_OBJECT d = c.pdo->AttachedDevice; d; d = d->AttachedDevice)
      if (InterlockedCompareExchange(&d->ReferenceCount, 0, 0) > 0) return false;
    if (!NT_SUCCESS(RemoveDevice(c.pdo))) return false;
    c.pdo = nullptr;
  }
  StartCard(slot);
  return true;
}

bool SurpriseRemovePciDevice(size_t slot) {
  PDEVICE_OBJECT pdo = nullptr;
  {
    std::lock_guard l(g_lock);
    if (slot >= g_cards.size() || !g_cards[slot].pdo) return false;
    pdo = g_cards[slot].pdo;
  }
  // Sent outside the boot lock: the drivers' removal work may open files.
  return NT_SUCCESS(SurpriseRemoveDevice(pdo));
}

void EnableBoot() {
  {
    std::lock_guard l(g_lock);
    g_bootEnabled = true;
  }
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
  g_bootEnabled = false;
}

}  // namespace tarn::kernel
