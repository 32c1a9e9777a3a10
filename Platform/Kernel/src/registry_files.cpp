// Registry keys and values over the Win32 layer's store (kernel paths), and
// file reads under "\SystemRoot".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "tarn/registry_store.h"

namespace tarn::kernel::detail {
namespace {

// Gives drivers their registry and file calls, backed by the registry store and by host files
// opened read-only. Opening a key or file builds a reference-counted object and puts it behind a
// handle; later calls look the handle up by kind, use the object and drop their reference. A key
// object holds just its path, so values are read from and written to the store on each call. File
// names go through HostPathOf, which walks them below the folder SystemRoot picks. Store errors
// become NTSTATUS codes in StatusFromWin32.
struct KeyObject : KObject {
  std::string path;
};
// Owns the descriptor, which is closed with the object rather than with the handle, so a call
// still holding a reference can finish its read. -1 means there is nothing to close.
struct FileObjectK : KObject {
  int fd = -1;
  ~FileObjectK() override {
    if (fd >= 0) close(fd);
  }
};

std::mutex g_root_lock;
std::string g_system_root;

// Codes 2 and 3 share one status, so a caller cannot tell a missing value from a missing path.
NTSTATUS StatusFromWin32(LONG error) {
  switch (error) {
    case 0:
      return STATUS_SUCCESS;
    case 2:
      return STATUS_OBJECT_NAME_NOT_FOUND;  // ERROR_FILE_NOT_FOUND
    case 3:
      return STATUS_OBJECT_NAME_NOT_FOUND;  // ERROR_PATH_NOT_FOUND
    case 5:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_OBJECT_NAME_INVALID;
  }
}

// Finds one path component case-blind, as the file systems the drivers were
// written for do.
bool FindCaseBlind(const std::string& folder, const std::string& name, std::string* found) {
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    // Hands back the spelling found on disk, because the host file system may be case-sensitive.
    // If two entries differ only in case, the first one readdir returns wins.
    if (Lower(e->d_name) == Lower(name)) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

// "\SystemRoot\..." as a host path, each component found case-blind.
NTSTATUS HostPathOf(const std::string& name, std::string* out) {
  // Must stay in lower case, as it is compared with the lowered name. A name shorter than the
  // prefix simply compares unequal.
  static const std::string kRoot = "\\systemroot\\";
  if (Lower(name).compare(0, kRoot.size(), kRoot) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::string path = tarn::kernel::SystemRoot();
  size_t pos = kRoot.size();
  // The bound is <= so that a trailing backslash is seen as an empty last component. For
  // "\SystemRoot\" pos starts at 12, equal to the size, part is empty and the name is refused as
  // invalid.
  while (pos <= name.size()) {
    size_t next = name.find('\\', pos);
    std::string part = name.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Refusing ".." keeps the walk from climbing out of the system root; doubled backslashes end
    // here too, as empty components.
    if (part.empty() || part == "." || part == "..") return STATUS_OBJECT_NAME_INVALID;
    std::string found;
    if (!FindCaseBlind(path, part, &found)) return STATUS_OBJECT_NAME_NOT_FOUND;
    path += "/" + found;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  *out = path;
  return STATUS_SUCCESS;
}

namespace {

}  // namespace
}  // namespace tarn::kernel::detail

namespace tarn::kernel {
void SetSystemRoot(const std::string& folder) {
  std::lock_guard l(detail::g_root_lock);
  detail::g_system_root = folder;
}

std::string SystemRoot() {
  std::lock_guard l(detail::g_root_lock);
  // A folder given to SetSystemRoot wins, then a non-empty environment variable, then a folder
  // beside the registry store. The choice is made anew on each call, so a later SetSystemRoot
  // affects the next file opened.
  if (!detail::g_system_root.empty()) return detail::g_system_root;
  if (const char* env = getenv("TARNFELL_SYSTEMROOT"); env && *env) return env;
  return tarn::registry::StoreFolder() + "/SystemRoot";
}
}  // namespace tarn::kernel

using namespace tarn::kernel::detail;

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (!key || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  std::string path = Narrow(attributes->ObjectName);
  std::vector<std::string> names;
  // Used only as a test that the key exists; the names are thrown away. A key the store cannot
  // enumerate gets no handle.
  LONG error = tarn::registry::EnumValues(path, &names);
  if (error) return StatusFromWin32(error);
  auto* k = new KeyObject;
  k->kind = kKeyObject;
  k->path = path;
  *key = InsertHandle(k);
  // Drops the creator's reference, leaving the object to the handle.
  Release(k);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS info_class, PVOID info,
                         ULONG length, PULONG result_length) {
  if (info_class != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
  auto* k = static_cast<KeyObject*>(ReferenceHandle(key, kKeyObject));
  if (!k) return STATUS_INVALID_HANDLE;
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG error = tarn::registry::QueryValue(k->path, Narrow(name), &type, &data);
  Release(k);
  if (error) return StatusFromWin32(error);
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  ULONG needed = header + ULONG(data.size());
  // Set before the length checks, so a caller can ask with a short buffer, learn the size and call
  // again.
  if (result_length) *result_length = needed;
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
  out->TitleIndex = 0;
  out->Type = type;
  out->DataLength = ULONG(data.size());
  // The header takes 12 bytes. For a 4-byte value needed is 16: with length 14 room is 2, two
  // bytes are copied and STATUS_BUFFER_OVERFLOW is returned while DataLength still says 4. With
  // length 8 not even the header fits and info is left untouched.
  ULONG room = length - header;
  memcpy(out->Data, data.data(), room < data.size() ? room : data.size());
  return room < data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING name, ULONG, ULONG type, PVOID data, ULONG size) {
  auto* k = static_cast<KeyObject*>(ReferenceHandle(key, kKeyObject));
  if (!k) return STATUS_INVALID_HANDLE;
  LONG error = tarn::registry::SetValue(k->path, Narrow(name), type, data, size);
  Release(k);
  return StatusFromWin32(error);
}

NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID data, ULONG length) {
  std::string p = Narrow(path);
  if (relative_to == RTL_REGISTRY_SERVICES) {
    // A services path is relative, so it is put below the services key; an absolute path goes to
    // the store as given.
    p = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + p;
  } else if (relative_to != RTL_REGISTRY_ABSOLUTE) {
    return STATUS_INVALID_PARAMETER;
  }
  LONG error = tarn::registry::SetValue(p, Narrow(value_name), value_type, data, length);
  return StatusFromWin32(error);
}

NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                      PLARGE_INTEGER, ULONG, ULONG, ULONG disposition, ULONG, PVOID, ULONG) {
  if (!file || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  if (disposition != FILE_OPEN) return STATUS_ACCESS_DENIED;  // the drivers only read files
  std::string path;
  if (NTSTATUS status = tarn::kernel::detail::HostPathOf(Narrow(attributes->ObjectName), &path); !NT_SUCCESS(status)) return status;
  // O_CLOEXEC keeps the descriptor from leaking into programs the process executes.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* f = new FileObjectK;
  f->kind = kFileObject;
  f->fd = fd;
  *file = InsertHandle(f);
  Release(f);
  if (iosb) {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = 1;  // FILE_OPENED
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS info_class) {
  if (info_class != FileStandardInformation) return STATUS_INVALID_PARAMETER;
  if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
  auto* f = static_cast<FileObjectK*>(ReferenceHandle(file, kFileObject));
  if (!f) return STATUS_INVALID_HANDLE;
  struct stat st {};
  int r = fstat(f->fd, &st);
  Release(f);
  if (r != 0) return STATUS_IO_DEVICE_ERROR;
  auto* out = static_cast<PFILE_STANDARD_INFORMATION>(info);
  out->EndOfFile.QuadPart = st.st_size;
  // Rounds up to whole 4096-byte blocks: 5 gives 4096, 4097 gives 8192, and an empty file stays at
  // 0.
  out->AllocationSize.QuadPart = (st.st_size + 4095) & ~LONGLONG(4095);
  out->NumberOfLinks = 1;
  out->DeletePending = FALSE;
  out->Directory = FALSE;
  if (iosb) {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = sizeof(FILE_STANDARD_INFORMATION);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE file, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer,
                    ULONG length, PLARGE_INTEGER offset, PULONG) {
  auto* f = static_cast<FileObjectK*>(ReferenceHandle(file, kFileObject));
  if (!f) return STATUS_INVALID_HANDLE;
  // Without an offset the read starts at the descriptor's own position. pread does not move that
  // position, so it is advanced by hand below, and only for such reads; a read with an explicit
  // offset leaves it alone.
  off_t at = offset ? off_t(offset->QuadPart) : lseek(f->fd, 0, SEEK_CUR);
  ssize_t n = pread(f->fd, buffer, length, at);
  if (n > 0 && !offset) lseek(f->fd, at + n, SEEK_SET);
  Release(f);
  if (n < 0) return STATUS_IO_DEVICE_ERROR;
  // Zero bytes means end of file only if some were asked for; a zero-length read succeeds with
  // Information 0.
  if (n == 0 && length) return STATUS_END_OF_FILE;
  if (iosb) {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = ULONG_PTR(n);
  }
  return STATUS_SUCCESS;
}
