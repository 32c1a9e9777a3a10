// Present devices from the kernel layer's PCI bus, their ids as the PnP
// manager forms them, compatible drivers from the driver store, and the
// driver update that installs an INF for the devices it names.
#include "setupapi.h"

#include <tarn/kernel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "cfgmgr32.h"
#include "newdev.h"
#include "tarn/paths.h"
#include "tarn/registry_store.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/handles.h"
#include "win32/registry.h"

namespace tarn::setup {
namespace {

// Answers SetupAPI and configuration manager calls from the kernel layer's PCI bus, and installs
// driver packages on matching devices. A device set is a snapshot of the bus behind a handle,
// reached through SetOf and DeviceOf, which also set the last error. A caller opens a set,
// enumerates its devices, may store install parameters, builds a driver list and then reads its
// entries, in that order. The driver update needs no set: it checks the package, picks its
// targets, and then writes the store, the files and the registry. Both paths use Describe, whose
// id order decides which model wins.
struct Driver {
  std::string description, manufacturer, provider, inf_file, section, hardware_id;
};

// One device as it stood when the set was opened. `params` is kept between calls and steers the
// next driver list; `drivers` is replaced by each build.
struct Device {
  size_t slot = 0;
  std::string instance_id;
  std::vector<std::string> hardware_ids, compatible_ids;
  std::string service;
  SP_DEVINSTALL_PARAMS_A params{};
  std::vector<Driver> drivers;
  bool drivers_built = false;
};

// What an HDEVINFO points to. The devices are filled in before the handle is handed out and none
// are added later, so Device pointers hold until the set is destroyed.
struct DeviceSet {
  uint32_t magic = 0x53455444;  // 'DTES'
  std::vector<Device> devices;
};

std::mutex g_lock;
// The open sets. A handle is looked up here by its address before it is dereferenced, so a value
// that is not listed is refused without reading through it.
std::set<DeviceSet*> g_sets;

// Takes g_lock itself, and std::mutex is not recursive, so a caller must not hold the lock.
DeviceSet* SetOf(HDEVINFO h) {
  auto* s = static_cast<DeviceSet*>(h);
  std::lock_guard l(g_lock);
  if (!s || !g_sets.count(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}

// Takes SetOf's result directly: a null set passes through and keeps the last error SetOf gave it.
// The device is found by its number, slot + 1, not by its position in the set.
Device* DeviceOf(DeviceSet* set, PSP_DEVINFO_DATA data) {
  if (!set) return nullptr;
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  for (Device& d : set->devices)
    if (d.slot + 1 == data->DevInst) return &d;
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return nullptr;
}

// `digits` is a minimum width: 0x1F with 4 gives "001F", and a longer value is not cut.
std::string Hex(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

// Hardware and compatible ids from configuration space, most specific first.
Device Describe(const tarn::kernel::BusDevice& bus) {
  const auto& c = bus.card;
  const std::string ven = "PCI\\VEN_" + Hex(c.vendor_id, 4), dev = ven + "&DEV_" + Hex(c.device_id, 4);
  // The subsystem id comes first and its vendor last: 0x0001 and 0x1234 give "&SUBSYS_00011234".
  const std::string subsys = "&SUBSYS_" + Hex(c.subsystem_id, 4) + Hex(c.subsystem_vendor_id, 4);
  const std::string rev = "&REV_" + Hex(c.revision, 2);
  // Class code 0x030200 gives "CC_030200" here and "CC_0302" below, which leaves out the low byte.
  const std::string cc6 = "CC_" + Hex(c.class_code >> 8 & 0xFFFF, 4) + Hex(c.class_code & 0xFF, 2);
  const std::string cc4 = "CC_" + Hex(c.class_code >> 8 & 0xFFFF, 4);
  Device d;
  d.slot = bus.slot;
  d.instance_id = tarn::kernel::PciInstanceId(c, bus.slot);
  // The order matters in both lists: the driver searches go through them from the front and take
  // the first id that a model names.
  d.hardware_ids = {dev + subsys + rev, dev + subsys, dev + "&" + cc6, dev + "&" + cc4};
  d.compatible_ids = {dev + rev, dev, ven + "&" + cc6, ven + "&" + cc4, ven, "PCI\\" + cc6, "PCI\\" + cc4};
  d.service = bus.service;
  // Set here because the structure is handed out as it stands, and a caller's copy is refused if
  // its size is wrong.
  d.params.cbSize = sizeof d.params;
  return d;
}

// The REG_MULTI_SZ form in single bytes: "A" and "BC" give A 0 B C 0 0, six bytes. An empty list
// gives the closing zero alone.
std::vector<uint8_t> MultiString(const std::vector<std::string>& list) {
  std::vector<uint8_t> out;
  for (const std::string& s : list) out.insert(out.end(), s.begin(), s.end()), out.push_back(0);
  out.push_back(0);
  return out;
}

// With `multi`, a newline stands for the end of one string, so a list can travel in one
// std::string. Terminators are added here; callers pass the text without them.
std::vector<uint8_t> Utf16(const std::string& s, bool multi = false) {
  std::vector<uint8_t> out;
  for (char c : s) {
    if (multi && c == '\n') c = 0;
    out.push_back(uint8_t(c)), out.push_back(0);
  }
  out.push_back(0), out.push_back(0);
  if (multi) out.push_back(0), out.push_back(0);
  return out;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// A store copy's models (its files went to their folders when it was installed).
InfPackage ModelsOnly(const InfFile& inf) {
  // Unlike ReadPackage, this looks for no files and passes over incomplete lines instead of
  // failing. The install section keeps its undecorated name.
  InfPackage package;
  package.provider = inf.Value("Version", "Provider");
  for (const InfLine& m : inf.Section("Manufacturer")) {
    if (m.fields.empty()) continue;
    std::string models = m.fields[0];
    // The decorated section is used if it exists, else the plain one; ReadPackage fails in that
    // case.
    for (size_t i = 1; i < m.fields.size(); ++i)
      if (SameText(m.fields[i], "NTamd64") && inf.HasSection(models + ".NTamd64")) models += ".NTamd64";
    for (const InfLine& l : inf.Section(models)) {
      if (l.fields.empty()) continue;
      InfModel model;
      model.description = l.key, model.manufacturer = m.key, model.install_section = l.fields[0];
      model.hardware_ids.assign(l.fields.begin() + 1, l.fields.end());
      package.models.push_back(model);
    }
  }
  return package;
}

}  // namespace

// StoreCopy writes to this folder and SetupDiBuildDriverInfoList searches it, so both have to take
// the path from here.
std::string DriverStore() { return tarn::kernel::SystemRoot() + "/INF"; }

}  // namespace tarn::setup

using namespace tarn::setup;

extern "C" {

// Opens a new set from the devices now on the bus. It serves the listing of all classes on the
// local machine and refuses an existing set or a device interface query. Failure is
// INVALID_HANDLE_VALUE, not null.
HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID*, PCSTR enumerator, HWND, DWORD flags, HDEVINFO existing,
                                       PCSTR machine, PVOID) {
  if (existing || (machine && *machine) || !(flags & DIGCF_ALLCLASSES) || (flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_unique<DeviceSet>();
  for (const auto& bus : tarn::kernel::PciBusDevices()) {
    Device d = Describe(bus);
    // Another enumerator is not an error: the caller gets a valid handle to an empty set.
    if (enumerator && *enumerator && !SameText(enumerator, "PCI")) continue;
    set->devices.push_back(std::move(d));
  }
  std::lock_guard l(g_lock);
  // Inserted before the release, so that the unique_ptr still frees the set if the insertion
  // throws.
  g_sets.insert(set.get());
  return set.release();
}

BOOL WINAPI SetupDiGetDeviceInfoListDetailA(HDEVINFO h, PSP_DEVINFO_LIST_DETAIL_DATA_A detail) {
  if (!SetOf(h)) return FALSE;
  if (!detail || detail->cbSize != sizeof *detail) return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
  detail->ClassGuid = GUID{};
  // A null handle and an empty name tell the caller that the set belongs to the local machine.
  detail->RemoteMachineHandle = nullptr;
  detail->RemoteMachineName[0] = 0;
  return TRUE;
}

// The caller counts `index` up from 0 until ERROR_NO_MORE_ITEMS; an empty set answers that at
// once.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
  DeviceSet* set = SetOf(h);
  if (!set) return FALSE;
  if (!data || data->cbSize != sizeof *data) return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
  if (index >= set->devices.size()) return SetLastError(ERROR_NO_MORE_ITEMS), FALSE;
  data->ClassGuid = GUID{};
  // Adding one keeps slot 0 from giving the device number 0. DeviceOf and CM_Get_Device_ID_ExA
  // compare against the same sum, so the three have to change together.
  data->DevInst = DWORD(set->devices[index].slot + 1);
  data->Reserved = 0;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD size, PDWORD required) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  std::vector<uint8_t> value;
  DWORD kind = REG_MULTI_SZ;
  if (property == SPDRP_HARDWAREID) {
    value = MultiString(d->hardware_ids);
  } else if (property == SPDRP_COMPATIBLEIDS) {
    value = MultiString(d->compatible_ids);
  } else if (property == SPDRP_SERVICE && !d->service.empty()) {
    kind = REG_SZ;
    value.assign(d->service.begin(), d->service.end()), value.push_back(0);
  } else {
    // A device without a service ends here too, as does a property that is not served.
    return SetLastError(ERROR_INVALID_DATA), FALSE;
  }
  // Type and length are written before the size test, so a call without a buffer can learn how
  // much room it needs.
  if (type) *type = kind;
  if (required) *required = DWORD(value.size());
  if (!buffer || size < value.size()) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
  std::memcpy(buffer, value.data(), value.size());
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA data, PSP_DEVINSTALL_PARAMS_A params) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  if (!params || params->cbSize != sizeof *params) return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
  *params = d->params;
  return TRUE;
}

// The stored copy takes effect at the next SetupDiBuildDriverInfoList, which reads Flags and
// DriverPath from it.
BOOL WINAPI SetupDiSetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA data, PSP_DEVINSTALL_PARAMS_A params) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  if (!params || params->cbSize != sizeof *params) return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
  d->params = *params;
  return TRUE;
}

// The drivers of the store's INF files whose models name one of the device's ids.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD type) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  if (type != SPDIT_COMPATDRIVER) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // Dropped before the search, so a failed build leaves an empty list and not the earlier one.
  d->drivers.clear();
  std::error_code ec;
  std::vector<std::filesystem::path> infs;
  // With this flag the list comes from the INF named in DriverPath. Its errors go back to the
  // caller, while an unreadable store file is passed over so that it does not hide the others.
  const bool single = (d->params.Flags & DI_ENUMSINGLEINF) != 0;
  if (single) {
    const auto host = tarn::paths::ToPosix(std::string_view(d->params.DriverPath));
    if (!host) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
    infs.push_back(*host);
  } else {
    // Passing `ec` makes a missing store folder give an empty list instead of an exception.
    for (auto& e : std::filesystem::directory_iterator(DriverStore(), ec))
      if (e.is_regular_file(ec) && SameText(e.path().extension().string(), ".inf")) infs.push_back(e.path());
    // Directory order is unspecified; sorting makes the list positions repeatable. It goes by
    // name, so oem10.inf stands before oem2.inf.
    std::sort(infs.begin(), infs.end());
  }
  for (const auto& path : infs) {
    std::string bytes;
    InfFile inf;
    InfPackage package;
    if (single) {
      if (!ReadFile(path.string(), &bytes)) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
      if (DWORD e = inf.Parse(bytes)) return SetLastError(e), FALSE;
      const std::string folder = path.parent_path().string();
      // Here the package's files are checked as well, next to the INF. A path without a folder
      // part means the current folder.
      if (DWORD e = ReadPackage(inf, folder.empty() ? "." : folder, &package)) return SetLastError(e), FALSE;
    } else if (!ReadFile(path.string(), &bytes) || inf.Parse(bytes) != 0) {
      continue;
    } else {
      package = ModelsOnly(inf);
    }
    // An INF adds at most one driver. Hardware ids are tried before compatible ones, and the first
    // id with a model settles it and is recorded as the match.
    bool added = false;
    for (const auto* ids : {&d->hardware_ids, &d->compatible_ids})
      for (const std::string& id : *ids)
        if (const InfModel* m = added ? nullptr : package.ModelFor(id)) {
          d->drivers.push_back(Driver{m->description, m->manufacturer, package.provider,
                                      tarn::paths::ToWindows(path.string()), m->install_section, id});
          added = true;
        }
  }
  d->drivers_built = true;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDriverInfoA(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD type, DWORD index,
                                   PSP_DRVINFO_DATA_A info) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  if (type != SPDIT_COMPATDRIVER || !info || info->cbSize != sizeof *info)
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // A list that was not built is empty, so index 0 already ends the enumeration.
  if (index >= d->drivers.size()) return SetLastError(ERROR_NO_MORE_ITEMS), FALSE;
  const Driver& v = d->drivers[index];
  info->DriverType = SPDIT_COMPATDRIVER;
  // This is how the detail and install parameter calls find the entry again. Counting from 1 lets
  // 0 mean a structure that was not filled in here.
  info->Reserved = index + 1;
  // Longer text is cut to fit and still terminated.
  std::snprintf(info->Description, LINE_LEN, "%s", v.description.c_str());
  std::snprintf(info->MfgName, LINE_LEN, "%s", v.manufacturer.c_str());
  std::snprintf(info->ProviderName, LINE_LEN, "%s", v.provider.c_str());
  info->DriverDate = FILETIME{};
  info->DriverVersion = 0;
  return TRUE;
}

BOOL WINAPI SetupDiGetDriverInfoDetailA(HDEVINFO h, PSP_DEVINFO_DATA data, PSP_DRVINFO_DATA_A info,
                                        PSP_DRVINFO_DETAIL_DATA_A detail, DWORD size, PDWORD required) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  if (!info || info->Reserved == 0 || info->Reserved > d->drivers.size())
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  const Driver& v = d->drivers[info->Reserved - 1];
  // The 2 covers the id's terminator and the empty string that closes the list. The 21 characters
  // of "PCI\VEN_1234&DEV_5678" need 23 bytes from HardwareID on.
  const DWORD need = DWORD(offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID) + v.hardware_id.size() + 2);
  if (required) *required = need;
  // cbSize is the size of the fixed structure, while `size` is that of the whole buffer.
  // `required` has been written by now, so it is known even if this test fails.
  if (!detail || detail->cbSize != sizeof *detail) return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
  if (size < need) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
  detail->InfDate = FILETIME{};
  // Points just past the id's terminator, 22 for a 21-character id. The length 0 below says that
  // no compatible ids follow.
  detail->CompatIDsOffset = DWORD(v.hardware_id.size() + 1);
  detail->CompatIDsLength = 0;
  detail->Reserved = 0;
  std::snprintf(detail->SectionName, LINE_LEN, "%s", v.section.c_str());
  std::snprintf(detail->InfFileName, MAX_PATH, "%s", v.inf_file.c_str());
  std::snprintf(detail->DrvDescription, LINE_LEN, "%s", v.description.c_str());
  std::memcpy(detail->HardwareID, v.hardware_id.c_str(), v.hardware_id.size() + 1);
  detail->HardwareID[v.hardware_id.size() + 1] = 0;
  return TRUE;
}

BOOL WINAPI SetupDiGetDriverInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA data, PSP_DRVINFO_DATA_A info,
                                           PSP_DRVINSTALL_PARAMS params) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  if (!info || info->Reserved == 0 || info->Reserved > d->drivers.size() || !params ||
      params->cbSize != sizeof *params)
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // The rank is the entry's place in the list, 0 for the first.
  params->Rank = DWORD(info->Reserved - 1);
  params->Flags = 0;
  params->PrivateData = 0;
  params->Reserved = 0;
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD) {
  Device* d = DeviceOf(SetOf(h), data);
  if (!d) return FALSE;
  // Driver entries handed out earlier are refused from now on, since their Reserved value exceeds
  // the empty list, until a new list is built.
  d->drivers.clear();
  d->drivers_built = false;
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  DeviceSet* set = SetOf(h);
  if (!set) return FALSE;
  {
    // SetOf has released the lock by now, so it can be taken again. The set leaves g_sets before
    // the delete, so that a lookup does not return freed memory.
    std::lock_guard l(g_lock);
    g_sets.erase(set);
  }
  delete set;
  return TRUE;
}

// Reads the bus afresh instead of a set, so it needs no open handle. The outcome is in the
// CONFIGRET; the last error is not set here.
CONFIGRET WINAPI CM_Get_Device_ID_ExA(DEVINST devinst, PCHAR buffer, ULONG length, ULONG, HMACHINE) {
  if (!buffer) return CR_INVALID_POINTER;
  for (const auto& bus : tarn::kernel::PciBusDevices()) {
    if (bus.slot + 1 != devinst) continue;
    const std::string id = tarn::kernel::PciInstanceId(bus.card, bus.slot);
    // A short buffer gets as many characters as fit, without a terminator.
    if (length < id.size() + 1) {
      if (length) std::memcpy(buffer, id.data(), length);
      return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
  }
  return CR_INVALID_DEVNODE;
}

}  // extern "C"

// ---- the driver update --------------------------------------------------------------------------
namespace tarn::setup {
namespace {

// The value is stored as raw bytes, so their form has to agree with `type`: REG_MULTI_SZ selects
// the newline-separated reading of `value`.
LONG SetText(const std::string& key, const char* name, const std::string& value, DWORD type = REG_SZ) {
  const auto data = Utf16(value, type == REG_MULTI_SZ);
  return tarn::registry::SetValue(key, name, type, data.data(), data.size());
}
LONG SetNumber(const std::string& key, const char* name, DWORD value) {
  return tarn::registry::SetValue(key, name, REG_DWORD, &value, sizeof value);
}

// The store copy of an INF: an identical oemN.inf when there is one, else the next free name.
std::string StoreCopy(const std::string& bytes, DWORD* error) {
  const std::string store = DriverStore();
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  std::set<int> used;
  for (auto& e : std::filesystem::directory_iterator(store, ec)) {
    const std::string name = Lower(e.path().filename().string());
    int n = 0;
    char tail[8] = {};
    // Reading up to four characters tells the extension from longer ones: "oem3.info" gives "info"
    // and a leftover "oem3.inf.new" gives "inf.", and neither equals "inf".
    if (std::sscanf(name.c_str(), "oem%d.%4s", &n, tail) == 2 && std::string(tail) == "inf") {
      used.insert(n);
      std::string existing;
      // Returning the copy already there means that installing the same INF again adds no file.
      if (ReadFile(e.path().string(), &existing) && existing == bytes) return e.path().string();
    }
  }
  // Finds the lowest free number: with 0, 1 and 3 in use it is 2.
  int n = 0;
  while (used.count(n)) ++n;
  const std::string path = store + "/oem" + std::to_string(n) + ".inf";
  // Written under another name and then renamed, so the final name does not appear before the
  // writing is done. The ".new" extension keeps the file out of the driver search.
  const std::string temp = path + ".new";
  {
    std::ofstream f(temp, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) return *error = ERROR_WRITE_FAULT, std::string();
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) return *error = ERROR_WRITE_FAULT, std::string();
  return path;
}

// `relative` (folders separated by "\\") below `root`, each folder matched
// case-blind to one that exists, as Windows names them.
std::string FolderBelow(const std::string& root, const std::string& relative) {
  std::string path = root;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('\\', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    std::error_code ec;
    // Host file names may be case-sensitive, so "System32" has to find an existing "system32"
    // instead of starting a second folder beside it.
    for (auto& e : std::filesystem::directory_iterator(path, ec))
      if (e.is_directory(ec) && SameText(e.path().filename().string(), part)) {
        part = e.path().filename().string();
        break;
      }
    // Where no folder matched, the name stays as given, and CopyInto creates it.
    path += "/" + part;
    start = end + 1;
  }
  return path;
}

// Copies beside the target and renames over it, so the old file stays in place until the new one
// is complete. A folder that cannot be created shows up as a failed copy.
bool CopyInto(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  const std::string temp = to + ".new";
  std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::filesystem::rename(temp, to, ec);
  return !ec;
}

}  // namespace
}  // namespace tarn::setup

// Works in stages: checks, the store copy, the targets' files and service keys, and last their
// device entries and restarts. Failures are reported through the last error.
extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND, LPCSTR hardware_id, LPCSTR inf_path, DWORD flags,
                                                          PBOOL reboot) {
  // Cleared first, so it holds FALSE on the failure paths too.
  if (reboot) *reboot = FALSE;
  if (!hardware_id || !*hardware_id || !inf_path || !*inf_path ||
      (flags & ~DWORD(INSTALLFLAG_FORCE | INSTALLFLAG_READONLY | INSTALLFLAG_NONINTERACTIVE)))
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  const auto host = tarn::paths::ToPosix(std::string_view(inf_path));
  std::string bytes;
  if (!host || !ReadFile(*host, &bytes)) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  // The whole package checks out before anything changes.
  InfFile inf;
  if (DWORD e = inf.Parse(bytes)) return SetLastError(e), FALSE;
  InfPackage package;
  std::string folder = std::filesystem::path(*host).parent_path().string();
  if (folder.empty()) folder = ".";
  if (DWORD e = ReadPackage(inf, folder, &package)) return SetLastError(e), FALSE;
  // The devices whose ids hold the hardware id, each with the model for its most specific id.
  struct Target {
    Device device;
    // Points into package.models, so the package must stay alive and unchanged while the targets
    // are in use.
    const InfModel* model;
  };
  std::vector<Target> targets;
  bool named = false;
  for (const auto& bus : tarn::kernel::PciBusDevices()) {
    Device d = Describe(bus);
    bool has = false;
    for (const auto* ids : {&d.hardware_ids, &d.compatible_ids})
      for (const std::string& id : *ids) has |= SameText(id, hardware_id);
    if (!has) continue;
    named = true;
    // The caller's id selects the devices, but the model is chosen by the device's own ids. A
    // device can therefore get the model for a more specific id than the one asked for.
    const InfModel* model = nullptr;
    for (const auto* ids : {&d.hardware_ids, &d.compatible_ids})
      for (const std::string& id : *ids)
        if (!model) model = package.ModelFor(id);
    if (model) targets.push_back({std::move(d), model});
  }
  // Here no present device carries the id. In the next error one does, but the package names none
  // of that device's ids.
  if (!named) return SetLastError(ERROR_NO_SUCH_DEVINST), FALSE;
  if (targets.empty()) return SetLastError(ERROR_NO_DRIVER_SELECTED), FALSE;
  // A read-only call ends here with success: package and targets have been checked and nothing has
  // been written.
  if (flags & INSTALLFLAG_READONLY) return TRUE;
  DWORD error = 0;
  const std::string copy = StoreCopy(bytes, &error);
  if (copy.empty()) return SetLastError(error), FALSE;
  const std::string root = tarn::kernel::SystemRoot();
  // Runs through the targets completely before the loop that restarts devices, so files and
  // service keys are in place when the first restart happens.
  for (const Target& t : targets) {
    for (const InfFileCopy& f : t.model->files) {
      // f.name may hold a source subfolder, and just its last part goes into the destination:
      // "amd64/x.sys" is copied as "x.sys".
      const std::string to =
          FolderBelow(root, f.destination) + "/" + std::filesystem::path(f.name).filename().string();
      if (!CopyInto(folder + "/" + f.name, to)) return SetLastError(ERROR_WRITE_FAULT), FALSE;
    }
    for (const InfService& s : t.model->services) {
      const std::string key = tarn::kernel::ServiceKeyPath(s.name);
      tarn::registry::CreateKey(key);
      SetNumber(key, "Type", s.type), SetNumber(key, "Start", s.start), SetNumber(key, "ErrorControl", s.error_control);
      SetText(key, "ImagePath", s.binary, REG_EXPAND_SZ);
      if (!s.display_name.empty()) SetText(key, "DisplayName", s.display_name);
    }
  }
  for (const Target& t : targets) {
    const std::string entry = tarn::kernel::DeviceEntryPath(t.device.instance_id);
    tarn::registry::CreateKey(entry);
    // A flagged service takes over from an earlier one; without a flag the first stays. A without
    // the flag and B with it give B, and in the reverse case A stays. ReadPackage has made sure
    // there is at least one.
    std::string service;
    for (const InfService& s : t.model->services)
      if (s.flags & 0x2 || service.empty()) service = s.name;  // SPSVCINST_ASSOCSERVICE
    SetText(entry, "Service", service);
    SetText(entry, "Class", package.class_name);
    SetText(entry, "ClassGUID", package.class_guid);
    // The slot forms the last part: slot 3 gives the class GUID, a backslash and "0003".
    SetText(entry, "Driver", package.class_guid + "\\" + Hex(unsigned(t.device.slot), 4));
    SetText(entry, "DeviceDesc", t.model->description);
    SetText(entry, "Mfg", t.model->manufacturer);
    // Just the file name, such as oem2.inf, without the store folder.
    SetText(entry, "InfPath", std::filesystem::path(copy).filename().string());
    std::string ids;
    // The newlines separate the ids until Utf16 turns them into terminators.
    for (const std::string& id : t.device.hardware_ids) ids += id + "\n";
    SetText(entry, "HardwareID", ids, REG_MULTI_SZ);
    // The restart stands first in the condition, so it is tried even when `reboot` is null. A
    // failed restart does not fail the call; it asks for a reboot.
    if (!tarn::kernel::RestartPciDevice(t.device.slot) && reboot) *reboot = TRUE;
  }
  return TRUE;
}
