// The requests a booted driver library was sent, for backends whose card sits
// behind a real driver: the driver is started through an entry that loads the
// library, calls its DriverEntry and then notes every create, read, write and
// control request on the way to the driver's own dispatch routines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace contract {

struct DriverRequest {
  uint8_t major;  // IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE or IRP_MJ_DEVICE_CONTROL
  uint32_t code;  // the control code; 0 for the others
};

// Registers the library at `library_path` as the boot driver of `service`,
// behind the noting entry. False when the library cannot be loaded.
bool RegisterLoggedBootDriver(const std::string& service, const std::string& library_path);
// Unloads the library once the boot has shut down.
void ForgetLoggedBootDriver();

// The requests noted since the last call (and forgets them).
std::vector<DriverRequest> TakeDriverRequests();

constexpr uint8_t kRequestCreate = 0x00;
constexpr uint8_t kRequestRead = 0x03;
constexpr uint8_t kRequestWrite = 0x04;
constexpr uint8_t kRequestControl = 0x0e;

}  // namespace contract
