// The device namespace behind CreateFile("\\.\Name"). A provider (the kernel
// layer, or a test) registers a name; every CreateFile of that name asks the
// provider for a DeviceFile, and ReadFile, WriteFile and DeviceIoControl on the
// handle become Requests dispatched to it. A provider may complete a request at
// once or keep it (kStatusPending) and complete it later from any thread; the
// layer turns the status into the Win32 result, signals the caller's OVERLAPPED
// event and cancels kept requests on CancelIo, CancelIoEx and CloseHandle.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "win32/types.h"

namespace tarn::devices {

inline constexpr NTSTATUS kStatusSuccess = 0;
inline constexpr NTSTATUS kStatusPending = 0x00000103;
inline constexpr NTSTATUS kStatusBufferOverflow = NTSTATUS(0x80000005u);  // data returned, more was there
inline constexpr NTSTATUS kStatusUnsuccessful = NTSTATUS(0xC0000001u);
inline constexpr NTSTATUS kStatusInvalidParameter = NTSTATUS(0xC000000Du);
inline constexpr NTSTATUS kStatusNoSuchDevice = NTSTATUS(0xC000000Eu);
inline constexpr NTSTATUS kStatusInvalidDeviceRequest = NTSTATUS(0xC0000010u);
inline constexpr NTSTATUS kStatusAccessDenied = NTSTATUS(0xC0000022u);
inline constexpr NTSTATUS kStatusBufferTooSmall = NTSTATUS(0xC0000023u);
inline constexpr NTSTATUS kStatusObjectNameNotFound = NTSTATUS(0xC0000034u);
inline constexpr NTSTATUS kStatusSharingViolation = NTSTATUS(0xC0000043u);
inline constexpr NTSTATUS kStatusInsufficientResources = NTSTATUS(0xC000009Au);
inline constexpr NTSTATUS kStatusDeviceNotReady = NTSTATUS(0xC00000A3u);
inline constexpr NTSTATUS kStatusNotSupported = NTSTATUS(0xC00000BBu);
inline constexpr NTSTATUS kStatusCancelled = NTSTATUS(0xC0000120u);
inline constexpr NTSTATUS kStatusInvalidBlockLength = NTSTATUS(0xC0000173u);
inline constexpr NTSTATUS kStatusIoDeviceError = NTSTATUS(0xC0000185u);

// The Win32 error a request's status becomes (success and informational
// statuses give ERROR_SUCCESS).
DWORD Win32ErrorFromStatus(NTSTATUS status);

enum class RequestKind { Read, Write, Control };

class Request {
 public:
  RequestKind kind() const { return kind_; }
  DWORD control_code() const { return code_; }  // Control requests
  // Control: the caller's input record. Write: the bytes to write.
  const void* input() const { return input_; }
  DWORD input_length() const { return input_length_; }
  // Control: the caller's output buffer. Read: where the bytes go. Both stay
  // valid until the request is completed.
  void* output() const { return output_; }
  DWORD output_length() const { return output_length_; }
  // The 64-bit position of the caller's OVERLAPPED (Offset | OffsetHigh << 32);
  // 0 on a synchronous handle without a record.
  uint64_t offset() const { return offset_; }
  // Issued on a handle opened with FILE_FLAG_OVERLAPPED.
  bool overlapped() const { return overlapped_; }
  // Cancellation was asked (the provider's Cancel has been or is being called).
  bool cancel_requested() const { return cancel_requested_.load(); }

  // Completes the request with a status and the byte count reported to the
  // caller. The first completion counts; later ones answer false.
  bool Complete(NTSTATUS status, ULONG_PTR information);
  bool completed() const { return state_.load() != 0; }

 protected:
  Request() = default;
  RequestKind kind_ = RequestKind::Control;
  DWORD code_ = 0;
  const void* input_ = nullptr;
  DWORD input_length_ = 0;
  void* output_ = nullptr;
  DWORD output_length_ = 0;
  uint64_t offset_ = 0;
  bool overlapped_ = false;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<int> state_{0};
  virtual void OnComplete(NTSTATUS status, ULONG_PTR information) = 0;
};

class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // Handles one request. Answer kStatusPending to keep it (and complete it
  // later through Request::Complete); any other status completes it at once
  // with `*information` bytes.
  virtual NTSTATUS Dispatch(const std::shared_ptr<Request>& request, ULONG_PTR* information) = 0;
  // A kept request is cancelled. The default completes it with
  // kStatusCancelled; a provider that queues requests overrides this to take it
  // off its queue first, then completes it (at once or soon after).
  virtual void Cancel(const std::shared_ptr<Request>& request) { request->Complete(kStatusCancelled, 0); }
  // The last handle of this open was closed (after its requests were cancelled).
  virtual void Close() {}
};

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // One CreateFile of the device. Any status but success fails the CreateFile
  // with the matching Win32 error. Share modes are the provider's business:
  // the layer does not refuse a second open.
  virtual NTSTATUS Open(const std::string& name, DWORD access, DWORD share, DWORD flags,
                        std::unique_ptr<DeviceFile>* file) = 0;
};

// Names are given without the "\\.\" prefix and compared case-blind.
bool RegisterDevice(const std::string& name, std::shared_ptr<DeviceProvider> provider);
bool UnregisterDevice(const std::string& name);

// Called (once per CreateFile) when no provider holds the name asked for, so a
// layer can start on the first open of its devices; the lookup is retried
// after it returns. Pass an empty function to remove it.
void SetDeviceOpenHook(std::function<void(const std::string& name)> hook);

}  // namespace tarn::devices
