// The noting boot entry of driver_request_log.h.
#include "driver_request_log.h"

#include <dlfcn.h>
#include <tarn/kernel.h>
#include <wdm.h>

#include <mutex>
#include <utility>

namespace contract {
namespace {

// Puts Noting between the kernel and a loaded driver's dispatch routines and records what passes.
// Registration loads the library and hands over NotingEntry, which runs the library's DriverEntry
// and then swaps table entries; Noting logs each request and forwards it. g_lock guards only
// g_requests.
std::mutex g_lock;
std::vector<DriverRequest> g_requests;
void* g_library = nullptr;
PDRIVER_DISPATCH g_dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
constexpr UCHAR kNoted[] = {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL};

NTSTATUS Noting(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = stack->MajorFunction;
  {
    // The lock is released before the forward, so a dispatch routine that sends another noted
    // request does not deadlock here.
    std::lock_guard l(g_lock);
    g_requests.push_back(DriverRequest{
        major, major == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0});
  }
  return g_dispatch[major](device, irp);
}

NTSTATUS NotingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  auto entry = g_library ? reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(g_library, "DriverEntry")) : nullptr;
  if (!entry) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = entry(driver, path);
  if (!NT_SUCCESS(status)) return status;
  // Runs after DriverEntry, which fills the table. Each routine is saved before its slot is
  // overwritten, and a null slot stays null, leaving Noting nothing to forward there.
  for (UCHAR major : kNoted) {
    g_dispatch[major] = driver->MajorFunction[major];
    if (g_dispatch[major]) driver->MajorFunction[major] = Noting;
  }
  return status;
}

}  // namespace

bool RegisterLoggedBootDriver(const std::string& service, const std::string& library_path) {
  if (!g_library) g_library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!g_library) return false;
  tarn::kernel::RegisterBootDriver(service, NotingEntry);
  // Discards requests left from an earlier boot.
  TakeDriverRequests();
  return true;
}

void ForgetLoggedBootDriver() {
  if (g_library) dlclose(g_library);
  g_library = nullptr;
  TakeDriverRequests();
}

std::vector<DriverRequest> TakeDriverRequests() {
  std::lock_guard l(g_lock);
  return std::exchange(g_requests, {});
}

}  // namespace contract
