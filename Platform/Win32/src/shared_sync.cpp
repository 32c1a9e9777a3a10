#include "sync_internal.h"
#include "windows.h"

namespace tarn::win32 {
std::shared_ptr<Waitable> OpenMachineWide(const std::string&, const SyncParams&, bool, bool*, DWORD* error) {
  *error = ERROR_NOT_SUPPORTED;
  return nullptr;
}
}  // namespace tarn::win32
