// Installs the drivers of the cards present from the package's INF.
#include "driver_install.h"

#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnsetup {
namespace {

// Installs in three passes over one device information set: select the family's devices, check the
// named INF against each, delete older copies from the driver store, then update each device. The
// check pass finishes for every device before the first deletion, so a refused INF leaves the
// driver store as it was. From the update pass on, a failure no longer ends the run: the first one
// is kept in the result and the remaining devices are still tried. The device set is shared by the
// passes and destroyed on each way out after it is made.
constexpr size_t kMaxPath = 1023;
// CleanUp compares this, ignoring case, with a driver's provider name before it deletes an INF, so
// it must match the provider the package's INF declares.
constexpr const char* kProvider = "Tarnfell";

// The text is cut at 2047 characters. The INF path is logged before its length is checked, so an
// overlong one is shortened here.
void Debug(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}

// toupper is undefined for negative values, hence the unsigned char cast for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A multi-string device property, read again at the size the platform asks for.
std::vector<std::string> MultiStringProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
  // The two extra zero bytes are kept from the API, so the parsing loop finds an end even when the
  // data comes without its closing zeros.
  std::vector<BYTE> buffer(8192 + 2);
  DWORD type = 0, needed = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, buffer.data(), DWORD(buffer.size() - 2),
                                         &needed)) {
    // One retry, for a multi-string that did not fit. Any other failure, such as a property the
    // device does not have, gives an empty list, and SelectDevices then skips the device.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || type != REG_MULTI_SZ) return {};
    buffer.assign(needed + 2, 0);
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, buffer.data(), needed, &needed)) return {};
  }
  std::vector<std::string> list;
  // Strings follow each other, each with its zero, and an empty one ends the list. For
  // "A\0BC\0\0", i goes 0, 2, 5 and stops on the zero at 5.
  for (size_t i = 0; i < buffer.size() && buffer[i];) {
    std::string s(reinterpret_cast<const char*>(&buffer[i]));
    i += s.size() + 1;
    list.push_back(s);
  }
  return list;
}

// data refers to a device inside the set it was enumerated from, so a Selected is of use only
// until that set is destroyed. first_id is the id the update pass installs by.
struct Selected {
  SP_DEVINFO_DATA data;
  std::string instance_id;
  std::string first_id;
};

// The family's devices present that report compatible ids.
std::vector<Selected> SelectDevices(HDEVINFO set) {
  std::vector<Selected> out;
  SP_DEVINFO_LIST_DETAIL_DATA_A detail{};
  detail.cbSize = sizeof detail;
  // Fetched for RemoteMachineHandle, which the instance id query below takes; it is null for a set
  // of the local machine.
  SetupDiGetDeviceInfoListDetailA(set, &detail);
  for (DWORD i = 0;; ++i) {
    Selected s{};
    // SetupAPI checks cbSize to know the structure's layout, so it is set before each call that
    // fills one.
    s.data.cbSize = sizeof s.data;
    if (!SetupDiEnumDeviceInfo(set, i, &s.data)) break;
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_ID_ExA(s.data.DevInst, id, sizeof id, 0, detail.RemoteMachineHandle) == CR_SUCCESS)
      s.instance_id = id;
    const auto hardware = MultiStringProperty(set, &s.data, SPDRP_HARDWAREID);
    const auto compatible = MultiStringProperty(set, &s.data, SPDRP_COMPATIBLEIDS);
    // The emptiness tests come first because hardware[0] does not exist in an empty list. Only the
    // first hardware id decides membership.
    if (hardware.empty() || compatible.empty() || !IsFamilyDevice(hardware[0])) continue;
    s.first_id = hardware[0];
    out.push_back(s);
  }
  return out;
}

// The INF has a driver for the device, and its package checks out.
DWORD CheckInf(HDEVINFO set, Selected& device, const std::string& inf) {
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  if (!SetupDiGetDeviceInstallParamsA(set, &device.data, &params)) return GetLastError();
  // With this flag DriverPath names one INF file instead of a folder, so the list built below
  // holds that file's drivers and an already installed driver cannot satisfy the check.
  params.Flags |= DI_ENUMSINGLEINF;
  std::snprintf(params.DriverPath, sizeof params.DriverPath, "%s", inf.c_str());
  if (!SetupDiSetDeviceInstallParamsA(set, &device.data, &params)) return GetLastError();
  DWORD error = 0;
  if (!SetupDiBuildDriverInfoList(set, &device.data, SPDIT_COMPATDRIVER)) {
    // Read before the list is destroyed, since later calls may replace the last error.
    error = GetLastError();
  } else {
    SP_DRVINFO_DATA_A info{};
    info.cbSize = sizeof info;
    // Building the list can succeed with nothing in it; a missing entry 0 means the INF does not
    // cover this device.
    if (!SetupDiEnumDriverInfoA(set, &device.data, SPDIT_COMPATDRIVER, 0, &info)) error = ERROR_NO_DRIVER_SELECTED;
  }
  SetupDiDestroyDriverInfoList(set, &device.data, SPDIT_COMPATDRIVER);
  // The parameters stay with the device in the set. Left as they were, they would confine
  // CleanUp's driver list to the new INF and hide the old copies.
  params.Flags &= ~DWORD(DI_ENUMSINGLEINF);
  params.DriverPath[0] = 0;
  SetupDiSetDeviceInstallParamsA(set, &device.data, &params);
  return error;
}

// Judges by the path's shape alone: a file directly in a folder named INF, called OEM*.INF, in
// either case and with either separator. "C:\Windows\INF\oem12.inf" has its last separator at 14,
// so the folder part is the four characters from 10, "\INF".
bool InDriverStore(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  // Keeps slash - 4 from wrapping below zero.
  if (slash == std::string::npos || slash < 4) return false;
  const std::string folder = Upper(path.substr(slash - 4, 4)), name = Upper(path.substr(slash + 1));
  // More than 7 characters means at least one between "OEM" and ".INF": "oem0.inf" passes,
  // "oem.inf" does not.
  return (path[slash - 4] == '\\' || path[slash - 4] == '/') && folder.substr(1) == "INF" &&
         name.compare(0, 3, "OEM") == 0 && name.size() > 7 && name.substr(name.size() - 4) == ".INF";
}

// Deletes this system's earlier INF copies among the device's compatible drivers.
void CleanUp(HDEVINFO set, Selected& device) {
  Debug("Installing %s\n", device.first_id.c_str());
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  if (SetupDiGetDeviceInstallParamsA(set, &device.data, &params)) {
    // Lists drivers marked as excluded from selection too, so an old copy with that mark is also
    // found.
    params.FlagsEx |= DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
    SetupDiSetDeviceInstallParamsA(set, &device.data, &params);
  }
  if (!SetupDiBuildDriverInfoList(set, &device.data, SPDIT_COMPATDRIVER)) return;
  for (DWORD i = 0;; ++i) {
    SP_DRVINFO_DATA_A info{};
    info.cbSize = sizeof info;
    if (!SetupDiEnumDriverInfoA(set, &device.data, SPDIT_COMPATDRIVER, i, &info)) break;
    DWORD needed = 0;
    // Asks for the size only; the call is expected to fail and its answer is not used.
    SetupDiGetDriverInfoDetailA(set, &device.data, &info, nullptr, 0, &needed);
    // Never smaller than the fixed structure, so its members can be written even if needed stayed
    // 0.
    std::vector<BYTE> buffer(std::max<size_t>(needed, sizeof(SP_DRVINFO_DETAIL_DATA_A)));
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_A*>(buffer.data());
    // The size of the fixed structure, not of the buffer, which is passed separately.
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDriverInfoDetailA(set, &device.data, &info, detail, DWORD(buffer.size()), &needed)) continue;
    Debug("\nDriver Description %s\n", info.Description);
    Debug("Driver Manufacture %s\n", info.MfgName);
    Debug("Driver Provider Name %s\n", info.ProviderName);
    Debug("Inf File Name %s\n", detail->InfFileName);
    Debug("Hardware ID %s\n", detail->HardwareID);
    // Only this system's copies in the driver store; every other driver stays.
    if (Upper(info.ProviderName) != Upper(kProvider) || !InDriverStore(detail->InfFileName)) {
      Debug("Leaving %s alone: not this system's copy in the driver store\n", detail->InfFileName);
      continue;
    }
    const DWORD attributes = GetFileAttributesA(detail->InfFileName);
    // INVALID_FILE_ATTRIBUTES has all bits set and would look read-only and hidden, so it is ruled
    // out first. Windows refuses to delete a read-only file, hence the clearing before
    // DeleteFileA.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY))) {
      SetFileAttributesA(detail->InfFileName,
                         attributes & ~DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
      Debug("Turning Off ReadOnly  and Hidden attribute on the file\n");
    }
    DeleteFileA(detail->InfFileName);
    SP_DRVINSTALL_PARAMS install{};
    install.cbSize = sizeof install;
    SetupDiGetDriverInstallParamsA(set, &device.data, &info, &install);
  }
  SetupDiDestroyDriverInfoList(set, &device.data, SPDIT_COMPATDRIVER);
}

// The family's hardware ids; the first names the family's own vendor.
const char* const kFamilyIds[] = {"PCI\\VEN_ABCD", "PCI\\VEN_4579&DEV_0950", "PCI\\VEN_10B5&DEV_9056&SUBSYS_0010ABCD",
                                  "PCI\\VEN_1172&DEV_0007"};

}  // namespace

// Splits the id at '&' and compares whole field values, so field order does not matter and
// VEN_ABCDE is not taken for VEN_ABCD.
bool IsFamilyDevice(const std::string& first_hardware_id) {
  const std::string id = Upper(first_hardware_id);
  if (id.compare(0, 4, "PCI\\") != 0) return false;
  std::string ven, dev, subsys;
  size_t start = 4;
  while (start <= id.size()) {
    size_t end = id.find('&', start);
    if (end == std::string::npos) end = id.size();
    const std::string field = id.substr(start, end - start);
    if (field.compare(0, 4, "VEN_") == 0) ven = field.substr(4);
    else if (field.compare(0, 4, "DEV_") == 0) dev = field.substr(4);
    else if (field.compare(0, 7, "SUBSYS_") == 0) subsys = field.substr(7);
    // After the last field end is id.size(), so start passes it and the loop ends.
    start = end + 1;
  }
  if (ven == "ABCD") return true;
  if (ven == "4579" && dev == "0950") return true;
  // The last four digits of SUBSYS_ are the subsystem vendor, the first four the card: 0210ABCD is
  // card 0210 of ABCD. These chips are general parts, so the subsystem vendor has to match as
  // well.
  if (subsys.size() != 8 || subsys.substr(4) != "ABCD") return false;
  if (ven == "1172" && dev == "0007") return true;
  static const char* const kCardCodes[] = {"0010", "0020", "0120", "0210", "0220", "0230", "0310", "0320", "0330",
                                           "0410", "0430", "0510", "0530", "0610", "0630", "0710", "0730"};
  if (ven == "10B5" && dev == "9056")
    for (const char* code : kCardCodes)
      if (subsys.compare(0, 4, code) == 0) return true;
  return false;
}

InstallResult UpdateTarnDriverImpl(const char* inf_path) {
  InstallResult result;
  // A std::string may not be made from null; null becomes the empty path that is refused below.
  const std::string path = inf_path ? inf_path : "";
  Debug("Entered the Update Tarn Driver Function Inf File Name %s\n", path.c_str());
  Debug("strlen %d temp %d\n", int(path.size()), int(path.size()));
  // Also sets the last error, since the exported calls hand back just a BOOL. Callers destroy the
  // set first, so that call cannot replace the code.
  auto fail = [&](DWORD error, std::string cause) {
    result.error = error;
    result.cause = std::move(cause);
    SetLastError(error);
    return result;
  };
  if (path.empty()) return fail(ERROR_INVALID_PARAMETER, "no INF file named");
  if (path.size() > kMaxPath) return fail(ERROR_FILENAME_EXCED_RANGE, "the INF file's path is too long");
  // Check pass: the family's devices, and the INF has a driver for each of them.
  HDEVINFO set = SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT, nullptr,
                                        nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return fail(GetLastError(), "the devices present cannot be listed");
  std::vector<Selected> devices = SelectDevices(set);
  if (devices.empty()) {
    SetupDiDestroyDeviceInfoList(set);
    return fail(ERROR_NO_SUCH_DEVINST, "no card of the family is present");
  }
  for (Selected& d : devices)
    if (DWORD error = CheckInf(set, d, path)) {
      SetupDiDestroyDeviceInfoList(set);
      char cause[512];
      std::snprintf(cause, sizeof cause, "the INF file %s cannot be installed for %s (error %#lx)", path.c_str(),
                    d.first_id.c_str(), static_cast<unsigned long>(error));
      return fail(error, cause);
    }
  // Clean-up pass.
  for (Selected& d : devices) CleanUp(set, d);
  // Update pass.
  Debug("Entered the Update Driver function");
  for (Selected& d : devices) {
    BOOL reboot = FALSE;
    // The force flag installs the INF even over a driver that Windows ranks as a better match.
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, d.first_id.c_str(), path.c_str(), INSTALLFLAG_FORCE, &reboot)) {
      const DWORD error = GetLastError();
      if (Upper(d.first_id).compare(0, std::strlen(kFamilyIds[0]), kFamilyIds[0]) == 0)
        Debug("Error in  UpdateDriverForPlugAndPlayDevices  Error Code = %x inf filename %s\n", unsigned(error),
              path.c_str());
      else
        Debug("Error in  UpdateDriverForPlugAndPlayDevices  Error Code = %x \n", unsigned(error));
      // The first failure is the one reported. If the second of three cards fails with 5 and the
      // third with 2, error is 5 and updated is 1.
      if (!result.error) {
        result.error = error;
        char cause[512];
        std::snprintf(cause, sizeof cause, "the driver update of %s failed (error %#lx)", d.first_id.c_str(),
                      static_cast<unsigned long>(error));
        result.cause = cause;
      }
    } else {
      ++result.updated;
    }
    // A device that needs a reboot keeps needing it whatever the next one answers.
    result.reboot = result.reboot || reboot != FALSE;
    // Prints the flag gathered so far: once one device needs a reboot, the lines of later devices
    // show 1 too.
    Debug("Installing %s Reboot Flag = %d\n", d.first_id.c_str(), int(result.reboot));
  }
  SetupDiDestroyDeviceInfoList(set);
  // Set again last, because logging and destroying the set may have changed it.
  if (result.error) SetLastError(result.error);
  return result;
}

}  // namespace tarnsetup
