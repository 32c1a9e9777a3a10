#include "io_object.h"
namespace tarn::win32 {
HANDLE OpenCommPort(int, DWORD, DWORD, DWORD) { SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE; }
}
