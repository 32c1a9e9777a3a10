#include "w2_common.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "clock_internal.h"
#include "io_object.h"
#include "tarn/overlapped.h"

namespace tarn::win32 {

std::string Narrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = text[i];
    uint32_t c;
    int extra;
    if (b < 0x80) {
      c = b, extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, extra = 3;
    } else {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!ok) {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

DWORD ErrorFromErrno(int err, const std::string* path_hint) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      if (path_hint) {
        size_t slash = path_hint->find_last_of('/');
        if (slash != std::string::npos && slash != 0) {
          struct stat st;
          std::string parent = path_hint->substr(0, slash);
          if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        }
      }
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
      return ERROR_DEV_NOT_EXIST;
    case ESPIPE:
      return ERROR_SEEK_ON_DEVICE;
    case EAGAIN:
      return ERROR_NO_DATA;
    case EFAULT:
      return ERROR_NOACCESS;
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    default:
      return ERROR_GEN_FAILURE;
  }
}

namespace {

// Completions and GetOverlappedResult's waits meet on a lock and condition
// chosen by the record's address, so unrelated requests do not contend.
struct Stripe {
  std::mutex lock;
  std::condition_variable cv;
  // Threads that keep the clock's pace blocked on a request of this stripe:
  // its completion marks them due at once.
  std::vector<std::pair<const OVERLAPPED*, clock::internal::PaceRecord*>> paced;
};
constexpr size_t kStripes = 64;

Stripe& CompletionStripe(const OVERLAPPED* ov) {
  // Never destroyed: I/O threads may still complete requests while the process exits.
  static Stripe* stripes = new Stripe[kStripes];
  uintptr_t a = reinterpret_cast<uintptr_t>(ov);
  return stripes[(a >> 4 ^ a >> 10) % kStripes];
}

HANDLE EventOf(const OVERLAPPED* ov) {
  // The low bit of hEvent only keeps a completion off a completion port.
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
}

}  // namespace

}  // namespace tarn::win32

namespace tarn::overlapped {

using win32::CompletionStripe;
using win32::EventOf;

void MarkPending(OVERLAPPED* ov) {
  // Under the record's lock: a completion of the record's previous request
  // that is still setting its event finishes before the event is reset here.
  std::lock_guard lock(CompletionStripe(ov).lock);
  __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, ULONG_PTR(uint32_t(kStatusPending)), __ATOMIC_RELEASE);
  HANDLE ev = EventOf(ov);
  if (ev && TARN_HAVE_EVENTS) ResetEvent(ev);
}

void Complete(OVERLAPPED* ov, NTSTATUS status, ULONG_PTR information) {
  HANDLE ev = EventOf(ov);
  win32::Stripe& stripe = CompletionStripe(ov);
  {
    std::lock_guard lock(stripe.lock);
    // The result first, then the event: whoever sees the event set reads the
    // final status.
    __atomic_store_n(&ov->InternalHigh, information, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, ULONG_PTR(uint32_t(status)), __ATOMIC_RELEASE);
    if (ev && TARN_HAVE_EVENTS) SetEvent(ev);
    for (const auto& [waited, pace] : stripe.paced)
      if (waited == ov) clock::internal::Woken(pace);
  }
  stripe.cv.notify_all();
}

bool IsPending(const OVERLAPPED* ov) {
  return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == ULONG_PTR(uint32_t(kStatusPending));
}

void WaitForCompletion(const OVERLAPPED* ov) {
  win32::Stripe& stripe = CompletionStripe(ov);
  std::unique_lock lock(stripe.lock);
  if (!IsPending(ov)) return;
  // A thread that keeps pace is waiting here like in any wait of the layer,
  // and has work due again from the completion on.
  clock::internal::PaceRecord* pace = clock::internal::CurrentPace();
  if (pace == nullptr) {
    stripe.cv.wait(lock, [&] { return !IsPending(ov); });
    return;
  }
  stripe.paced.emplace_back(ov, pace);
  {
    clock::internal::PacedWait paced(clock::internal::kForever);
    stripe.cv.wait(lock, [&] { return !IsPending(ov); });
  }
  stripe.paced.erase(std::find(stripe.paced.begin(), stripe.paced.end(), std::make_pair(ov, pace)));
}

}  // namespace tarn::overlapped

namespace tarn::win32 {

namespace io {

namespace {

struct StatusPair {
  NTSTATUS status;
  DWORD error;
};
// Status words the layer produces or that providers commonly complete with.
constexpr StatusPair kStatusTable[] = {
    {NTSTATUS(0xC0000001), ERROR_GEN_FAILURE},       // unsuccessful
    {NTSTATUS(0xC0000002), ERROR_INVALID_FUNCTION},  // not implemented
    {NTSTATUS(0xC0000008), ERROR_INVALID_HANDLE},
    {NTSTATUS(0xC000000D), ERROR_INVALID_PARAMETER},
    {NTSTATUS(0xC000000E), ERROR_FILE_NOT_FOUND},    // no such device
    {NTSTATUS(0xC0000010), ERROR_INVALID_FUNCTION},  // invalid device request
    {NTSTATUS(0xC0000011), ERROR_HANDLE_EOF},
    {NTSTATUS(0xC0000005), ERROR_NOACCESS},  // access violation
    {NTSTATUS(0xC0000017), ERROR_NOT_ENOUGH_MEMORY},
    {NTSTATUS(0xC0000022), ERROR_ACCESS_DENIED},
    {NTSTATUS(0xC0000023), ERROR_INSUFFICIENT_BUFFER},
    {NTSTATUS(0xC0000034), ERROR_FILE_NOT_FOUND},  // object name not found
    {NTSTATUS(0xC000003A), ERROR_PATH_NOT_FOUND},
    {NTSTATUS(0xC000003E), ERROR_CRC},  // data error
    {NTSTATUS(0xC0000043), ERROR_SHARING_VIOLATION},
    {NTSTATUS(0xC000007F), ERROR_DISK_FULL},
    {NTSTATUS(0xC000009A), ERROR_NO_SYSTEM_RESOURCES},  // insufficient resources
    {NTSTATUS(0xC00000A3), ERROR_NOT_READY},
    {NTSTATUS(0xC00000BB), ERROR_NOT_SUPPORTED},
    {NTSTATUS(0xC00000C0), ERROR_DEV_NOT_EXIST},
    {NTSTATUS(0xC0000120), ERROR_OPERATION_ABORTED},  // cancelled
    {NTSTATUS(0xC0000173), ERROR_INVALID_BLOCK_LENGTH},
    {NTSTATUS(0xC0000185), ERROR_IO_DEVICE},
    {NTSTATUS(0xC0000206), 1784},               // invalid buffer size: ERROR_INVALID_USER_BUFFER
    {NTSTATUS(0xC00000B5), ERROR_SEM_TIMEOUT},  // io timeout
    {NTSTATUS(0x80000005), ERROR_MORE_DATA},    // buffer overflow (a warning: data was returned)
    {NTSTATUS(0x80000011), ERROR_BUSY},         // device busy
    {NTSTATUS(0x00000102), ERROR_TIMEOUT},
    {kStatusPending, ERROR_IO_PENDING},
};
}  // namespace

NTSTATUS StatusFromError(DWORD error) {
  if (error == ERROR_SUCCESS) return kStatusSuccess;
  for (const StatusPair& p : kStatusTable) {
    if (p.error == error) return p.status;
  }
  return NTSTATUS(0xE0000000u | (error & 0xFFFF));
}

DWORD ErrorFromStatus(NTSTATUS status) {
  if (status == kStatusSuccess) return ERROR_SUCCESS;
  uint32_t s = uint32_t(status);
  if ((s & 0xFFFF0000u) == 0xE0000000u) return s & 0xFFFF;
  for (const StatusPair& p : kStatusTable) {
    if (p.status == status) return p.error;
  }
  if (s < 0x80000000u) return ERROR_SUCCESS;  // other success and informational codes
  return 317;                                 // ERROR_MR_MID_NOT_FOUND: no Win32 text for this status
}

void MarkPending(OVERLAPPED* ov) { overlapped::MarkPending(ov); }
void Complete(OVERLAPPED* ov, NTSTATUS status, ULONG_PTR information) {
  overlapped::Complete(ov, status, information);
}
bool IsPending(const OVERLAPPED* ov) { return overlapped::IsPending(ov); }
void WaitForCompletion(const OVERLAPPED* ov) { overlapped::WaitForCompletion(ov); }

bool StillPending(const OVERLAPPED* ov) {
  if (!IsPending(ov)) return false;
  std::lock_guard lock(CompletionStripe(ov).lock);
  return IsPending(ov);
}

}  // namespace io
}  // namespace tarn::win32
