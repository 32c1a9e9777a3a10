// Device files: the "\\.\Name" namespace, and requests to its providers.
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "io_object.h"
#include "tarn/device_namespace.h"
#include "w2_common.h"
#include "win32/device.h"
#include "win32/file.h"

namespace tarn::devices {

// Keeps a table of named device providers and turns reads, writes, control calls and cancellations
// on device handles into calls on them. OpenDeviceFile finds a provider by case-folded name and
// wraps the file it opens in a DeviceObject. The object's Submit builds a DeviceRequest, lists it
// as pending, dispatches it and either waits for the result or leaves it to finish later. Whoever
// finishes a request does so through Request::Complete, which leads to OnComplete: that unlists
// the request, then publishes the result in its OVERLAPPED record.
DWORD Win32ErrorFromStatus(NTSTATUS status) { return tarn::win32::io::ErrorFromStatus(status); }

namespace {

struct Namespace {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<DeviceProvider>> providers;  // by folded name
  std::function<void(const std::string&)> hook;
};

Namespace& Names() {
  static auto* ns = new Namespace;
  return *ns;
}

}  // namespace

bool RegisterDevice(const std::string& name, std::shared_ptr<DeviceProvider> provider) {
  if (name.empty() || !provider) return false;
  Namespace& ns = Names();
  std::lock_guard l(ns.lock);
  // emplace leaves an existing entry alone, so registering a name twice, in whatever case, fails
  // the second time and the first provider stays.
  return ns.providers.emplace(tarn::win32::FoldCase(name), std::move(provider)).second;
}

bool UnregisterDevice(const std::string& name) {
  Namespace& ns = Names();
  std::lock_guard l(ns.lock);
  return ns.providers.erase(tarn::win32::FoldCase(name)) != 0;
}

void SetDeviceOpenHook(std::function<void(const std::string& name)> hook) {
  Namespace& ns = Names();
  std::lock_guard l(ns.lock);
  ns.hook = std::move(hook);
}

bool Request::Complete(NTSTATUS status, ULONG_PTR information) {
  int expected = 0;
  // Only the change from 0 to 1 counts: if a provider completes a request and Submit then
  // completes it too, the second call returns false and the first result stands.
  if (!state_.compare_exchange_strong(expected, 1)) return false;
  OnComplete(status, information);
  return true;
}

}  // namespace tarn::devices

namespace tarn::win32 {

namespace {

using devices::DeviceFile;
using devices::Request;
using devices::RequestKind;

class DeviceObject;

class DeviceRequest : public Request {
 public:
  DeviceRequest(RequestKind kind, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                uint64_t offset, bool overlapped, OVERLAPPED* ov, HANDLE handle, std::weak_ptr<DeviceObject> owner)
      : ov_(ov ? ov : &own_), handle_(handle), thread_(std::this_thread::get_id()), owner_(std::move(owner)) {
    kind_ = kind;
    code_ = code;
    input_ = in;
    input_length_ = in_len;
    output_ = out;
    output_length_ = out_len;
    offset_ = offset;
    overlapped_ = overlapped;
    own_ = OVERLAPPED{};
  }

  OVERLAPPED* ov() const { return ov_; }
  HANDLE handle() const { return handle_; }
  std::thread::id thread() const { return thread_; }
  void MarkCancelRequested() { cancel_requested_ = true; }

 private:
  void OnComplete(NTSTATUS status, ULONG_PTR information) override;

  // Used on a synchronous handle, where ov_ points here, into the request itself; a request must
  // therefore not be copied or moved.
  OVERLAPPED own_;
  OVERLAPPED* ov_;
  HANDLE handle_;
  std::thread::id thread_;
  // Weak, because the owner's pending_ list holds the request: a strong pointer back would keep
  // both alive for as long as the request is listed.
  std::weak_ptr<DeviceObject> owner_;
};

class DeviceObject : public IoObject {
 public:
  DeviceObject(std::unique_ptr<DeviceFile> file, DWORD flags)
      : IoObject(ObjectKind::Device), file_(std::move(file)), flags_(flags) {}
  ~DeviceObject() override { file_->Close(); }

  bool overlapped() const { return flags_ & FILE_FLAG_OVERLAPPED; }

  BOOL Submit(HANDLE h, RequestKind kind, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
              DWORD* done, OVERLAPPED* ov) {
    if (done) *done = 0;
    if ((!in && in_len) || (!out && out_len)) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    if (overlapped() ? !ov : !done) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    uint64_t offset = ov ? ((uint64_t(ov->OffsetHigh) << 32) | ov->Offset) : 0;
    // A synchronous handle waits on the request's own record.
    auto req = std::make_shared<DeviceRequest>(kind, code, in, in_len, out, out_len, offset, overlapped(),
                                               overlapped() ? ov : nullptr, h,
                                               std::static_pointer_cast<DeviceObject>(shared_from_this()));
    // Marked and listed before Dispatch, since the provider may complete the request inside that
    // call: marking afterwards would overwrite the result, and listing afterwards would leave a
    // finished request in pending_.
    io::MarkPending(req->ov());
    {
      std::lock_guard l(lock_);
      pending_.push_back(req);
    }
    ULONG_PTR information = 0;
    NTSTATUS status = file_->Dispatch(req, &information);
    if (status != devices::kStatusPending) req->Complete(status, information);
    if (overlapped() && status == devices::kStatusPending) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    // An overlapped handle gets here only when Dispatch gave a final status; a synchronous handle
    // blocks here until the provider completes a pending request.
    io::WaitForCompletion(req->ov());
    DWORD n = DWORD(__atomic_load_n(&req->ov()->InternalHigh, __ATOMIC_ACQUIRE));
    if (done) *done = n;
    // A synchronous handle given a record also reports through it.
    if (!overlapped() && ov) io::Complete(ov, NTSTATUS(uint32_t(req->ov()->Internal)), n);
    DWORD error = io::ErrorFromStatus(NTSTATUS(uint32_t(req->ov()->Internal)));
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  }

  BOOL Read(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    return Submit(h, RequestKind::Read, 0, nullptr, 0, buffer, length, done, ov);
  }
  BOOL Write(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    return Submit(h, RequestKind::Write, 0, buffer, length, nullptr, 0, done, ov);
  }

  BOOL Cancel(HANDLE h, const OVERLAPPED* ov, bool this_thread_only) override {
    std::vector<std::shared_ptr<DeviceRequest>> hit;
    {
      std::lock_guard l(lock_);
      for (auto& r : pending_) {
        // A request is picked once: after the mark, a second cancel of the same record finds
        // nothing and fails with ERROR_NOT_FOUND.
        if (r->handle() == h && (!ov || r->ov() == ov) &&
            (!this_thread_only || r->thread() == std::this_thread::get_id()) && !r->cancel_requested()) {
          r->MarkCancelRequested();
          hit.push_back(r);
        }
      }
    }
    // Called without lock_, because a provider that completes the request inside Cancel comes back
    // through OnComplete to Remove, which takes lock_ itself.
    for (auto& r : hit) {
      if (!r->completed()) file_->Cancel(r);
    }
    if (ov && hit.empty()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    return TRUE;
  }

  void OnHandleClosed(HANDLE h) override { Cancel(h, nullptr, false); }

  void Remove(DeviceRequest* r) {
    std::lock_guard l(lock_);
    pending_.remove_if([r](const std::shared_ptr<DeviceRequest>& p) { return p.get() == r; });
  }

 private:
  std::unique_ptr<DeviceFile> file_;
  DWORD flags_;
  std::mutex lock_;
  std::list<std::shared_ptr<DeviceRequest>> pending_;
};

void DeviceRequest::OnComplete(NTSTATUS status, ULONG_PTR information) {
  // Callers complete through a shared pointer, so the request outlives this.
  if (auto owner = owner_.lock()) owner->Remove(this);
  // Reads and controls report at most what the caller's buffer holds.
  if (information > output_length_ && kind_ != RequestKind::Write) information = output_length_;
  // A provider that reports 600 bytes for a 512 byte write is recorded as 512.
  if (kind_ == RequestKind::Write && information > input_length_) information = input_length_;
  // Comes after the removal: once the record shows completion the caller may reuse it, and Cancel
  // matches pending requests by record address.
  io::Complete(ov_, status, information);
}

}  // namespace

HANDLE OpenDeviceFile(const std::string& name, DWORD access, DWORD share, DWORD flags) {
  auto& ns = devices::Names();
  std::shared_ptr<devices::DeviceProvider> provider;
  std::function<void(const std::string&)> hook;
  // The first miss runs the hook with the lock released, so that the hook can call RegisterDevice
  // for the name; the second pass then finds it. With no hook both passes miss and the open fails.
  for (int attempt = 0; attempt < 2 && !provider; ++attempt) {
    {
      std::lock_guard l(ns.lock);
      auto it = ns.providers.find(FoldCase(name));
      if (it != ns.providers.end()) provider = it->second;
      hook = ns.hook;
    }
    if (!provider && attempt == 0 && hook) hook(name);
  }
  if (!provider) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::unique_ptr<DeviceFile> file;
  // The provider gets the name as the caller spelled it, not folded, and the shared pointer keeps
  // it alive here even if UnregisterDevice runs meanwhile.
  NTSTATUS status = provider->Open(name, access, share, flags, &file);
  // Success without a file still fails, as ERROR_GEN_FAILURE, because DeviceObject uses file_
  // without a null check.
  if (status != devices::kStatusSuccess || !file) {
    SetLastError(status == devices::kStatusSuccess ? ERROR_GEN_FAILURE : io::ErrorFromStatus(status));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = InsertObject(std::make_shared<DeviceObject>(std::move(file), flags));
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace tarn::win32

using namespace tarn::win32;

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len,
                            LPDWORD returned, LPOVERLAPPED ov) {
  std::shared_ptr<Object> o = ReferenceObject(h);
  if (!o) return FALSE;
  if (o->kind() != ObjectKind::Device) {
    SetLastError(o->kind() == ObjectKind::File || o->kind() == ObjectKind::CommPort ? ERROR_INVALID_FUNCTION
                                                                                    : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto device = std::static_pointer_cast<DeviceObject>(o);
  return device->Submit(h, tarn::devices::RequestKind::Control, code, in, in_len, out, out_len, returned, ov);
}
