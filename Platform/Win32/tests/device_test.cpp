/*
 * Drives the Win32 device calls against a provider that lives inside the test process. Opening a
 * registered name reaches the provider's Open, and control, read and write calls on the handle
 * then arrive in Dispatch, which either answers at once or keeps the request. A kept request ends
 * when the test takes and completes it, or when the provider's Cancel runs after CancelIo or
 * CloseHandle. Kept requests and offsets are shared between threads under one mutex, while the
 * counters are atomic. The fixture registers the device before each test and removes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn/device_namespace.h"
#include "w2_test_util.h"
#include "windows.h"
#include "winioctl.h"

using namespace tarn::devices;

namespace {

// CTL_CODE packs device type, access, function and method into one number: 0x8000 shifted by 16
// plus 0x800 shifted by 2 gives 0x80002000 here, and each following code is 4 higher.
constexpr DWORD kEcho = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPend = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kStatus = CTL_CODE(0x8000, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kRaceComplete = CTL_CODE(0x8000, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A device that answers echo and status requests at once, keeps pend
// requests and reads until the test completes them, and takes writes at once.
struct TestDevice : DeviceProvider, std::enable_shared_from_this<TestDevice> {
  // Guards kept and offsets. The counters below are changed without it and are atomic for that
  // reason.
  std::mutex lock;
  std::condition_variable kept_cv;
  // Holds shared ownership, so a pending request stays alive until it is taken or cancelled.
  // Arrival order is kept, and TakeKept hands out the oldest first.
  std::vector<std::shared_ptr<Request>> kept;
  // One entry for each dispatched request of whatever kind, so back() belongs to the latest
  // request.
  std::vector<uint64_t> offsets;
  std::atomic<int> opens{0}, closes{0}, cancels{0};

  struct File : DeviceFile {
    explicit File(TestDevice* d) : dev(d) {}
    // Not owned: the device has to outlive its open files, which the fixture's dev_ ensures.
    TestDevice* dev;
    // A final status goes back together with the byte count in *info. kStatusPending instead means
    // that the result arrives through the request's Complete, possibly from another thread.
    NTSTATUS Dispatch(const std::shared_ptr<Request>& r, ULONG_PTR* info) override {
      {
        // The inner block drops the lock before the request is handled. The keep step below locks
        // the same non-recursive mutex again and would deadlock otherwise.
        std::lock_guard l(dev->lock);
        dev->offsets.push_back(r->offset());
      }
      if (r->kind() == RequestKind::Write) {
        *info = r->input_length();
        return kStatusSuccess;
      }
      if (r->kind() == RequestKind::Control) {
        switch (r->control_code()) {
          case kEcho: {
            // Copies no more than the smaller buffer holds: 48 bytes in and 4 out give n = 4 and
            // the overflow status, while 48 and 48 give plain success.
            DWORD n = std::min(r->input_length(), r->output_length());
            memcpy(r->output(), r->input(), n);
            *info = n;
            return n < r->input_length() ? kStatusBufferOverflow : kStatusSuccess;
          }
          case kStatus: {
            NTSTATUS s;
            // The first four input bytes are the status to answer with, which lets a test run any
            // status through the error mapping.
            memcpy(&s, r->input(), 4);
            return s;
          }
          case kRaceComplete: {
            // Completed from another thread before Dispatch even returns.
            std::thread([r] { r->Complete(kStatusSuccess, 4); }).join();
            // The join above means that the request is already complete here, so the caller has to
            // cope with a pending answer that arrives after the result.
            return kStatusPending;
          }
          case kPend: break;
          default: return kStatusInvalidParameter;
        }
      }
      // Reached by kPend and by reads, which match neither branch above.
      std::lock_guard l(dev->lock);
      dev->kept.push_back(r);
      dev->kept_cv.notify_all();
      return kStatusPending;
    }
    // Takes the request off the kept list before the base class cancels it, so TakeKept can no
    // longer return it. The lock is released before the base call.
    void Cancel(const std::shared_ptr<Request>& r) override {
      ++dev->cancels;
      {
        std::lock_guard l(dev->lock);
        // Does nothing if the test has already taken the request.
        std::erase(dev->kept, r);
      }
      DeviceFile::Cancel(r);
    }
    void Close() override { ++dev->closes; }
  };

  // Ignores the name, access and share arguments and accepts every open, each with a File of its
  // own.
  NTSTATUS Open(const std::string&, DWORD, DWORD, DWORD, std::unique_ptr<DeviceFile>* file) override {
    ++opens;
    *file = std::make_unique<File>(this);
    return kStatusSuccess;
  }

  // Blocks until a request is kept, without a timeout. The condition is checked under the lock, so
  // a request that came before the call is found at once.
  std::shared_ptr<Request> TakeKept() {
    std::unique_lock l(lock);
    kept_cv.wait(l, [&] { return !kept.empty(); });
    auto r = kept.front();
    kept.erase(kept.begin());
    return r;
  }
  size_t KeptCount() {
    std::lock_guard l(lock);
    return kept.size();
  }
};

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_shared<TestDevice>();
    ASSERT_TRUE(RegisterDevice("TarnfellCard0", dev_));
  }
  void TearDown() override { UnregisterDevice("TarnfellCard0"); }
  HANDLE Open(DWORD flags) {
    // The share mode is 0, which would keep a second open of a disk file out; the first test shows
    // that a device allows it.
    return CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  std::shared_ptr<TestDevice> dev_;
};

TEST_F(Devices, OpenTwiceWithoutSharingAndUnknownNames) {
  HANDLE overlapped = Open(FILE_FLAG_OVERLAPPED);
  HANDLE control = Open(0);
  ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  EXPECT_EQ(dev_->opens, 2);
  EXPECT_EQ(GetFileType(control), DWORD(FILE_TYPE_CHAR));
  EXPECT_FALSE(RegisterDevice("tarnfellcard0", dev_));  // names are case-blind
  CloseHandle(overlapped);
  EXPECT_EQ(dev_->closes, 1);
  CloseHandle(control);
  EXPECT_EQ(dev_->closes, 2);

  EXPECT_EQ(CreateFileA("\\\\.\\TarnfellCard1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // The open hook lets a layer register its devices on first use.
  std::string asked;
  SetDeviceOpenHook([&](const std::string& name) {
    asked = name;
    RegisterDevice(name, dev_);
  });
  HANDLE late = CreateFileA("\\\\.\\TarnfellCard1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(late, INVALID_HANDLE_VALUE);
  EXPECT_EQ(asked, "TarnfellCard1");
  CloseHandle(late);
  // The hook refers to the local `asked`, so it must be gone before this test returns.
  SetDeviceOpenHook(nullptr);
  // TearDown removes only TarnfellCard0; this name would stay registered for later tests.
  UnregisterDevice("TarnfellCard1");
}

TEST_F(Devices, SynchronousControlAndStatusMapping) {
  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char in[48] = "sync wait record", out[48] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, kEcho, in, sizeof in, out, sizeof out, &got, nullptr));
  EXPECT_EQ(got, 48u);
  EXPECT_STREQ(out, "sync wait record");
  // A warning status returns the data and fails with ERROR_MORE_DATA.
  char small[4];
  EXPECT_FALSE(DeviceIoControl(h, kEcho, in, sizeof in, small, sizeof small, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(got, 4u);
  struct Case {
    uint32_t status;
    DWORD error;
  } cases[] = {
      {0x00000000, ERROR_SUCCESS},           {0xC000000D, ERROR_INVALID_PARAMETER},
      {0xC0000120, ERROR_OPERATION_ABORTED}, {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
      {0xC0000173, ERROR_INVALID_BLOCK_LENGTH}, {0xC0000010, ERROR_INVALID_FUNCTION},
      {0xC0000001, ERROR_GEN_FAILURE},       {0xC0000022, ERROR_ACCESS_DENIED},
      {0xC0000023, ERROR_INSUFFICIENT_BUFFER}, {0xC00000BB, ERROR_NOT_SUPPORTED},
      {0xC0000185, ERROR_IO_DEVICE},         {0xC0004321, 317 /* no Win32 text for it */},
  };
  for (const Case& c : cases) {
    // Clears the error left by the previous row, so a stale value cannot pass for this row's
    // result.
    SetLastError(0);
    BOOL ok = DeviceIoControl(h, kStatus, const_cast<uint32_t*>(&c.status), 4, nullptr, 0, &got, nullptr);
    EXPECT_EQ(ok, c.error == ERROR_SUCCESS) << std::hex << c.status;
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
    }
  }
  // No case in Dispatch matches 0x1234, so its default branch supplies the error.
  EXPECT_FALSE(DeviceIoControl(h, 0x1234, in, 4, out, 4, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // A request kept by the device blocks a synchronous handle until completion.
  std::thread completer([&] {
    // Runs on a second thread because the control call below blocks this one. TakeKept waits, so
    // it doesn't matter which side gets there first.
    auto r = dev_->TakeKept();
    memcpy(r->output(), "done", 4);
    r->Complete(kStatusSuccess, 4);
  });
  ASSERT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, &got, nullptr));
  completer.join();
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(out, 4), "done");
  CloseHandle(h);
}

TEST_F(Devices, OverlappedRequestsCompleteLaterThroughEvents) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = w2test::MakeEvent();
  char out[48] = {};
  DWORD got = 0;
  // The count pointer may be null with an OVERLAPPED; the count is fetched later through
  // GetOverlappedResult.
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  // With FALSE the call reports the unfinished state instead of waiting for it.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  if (ov.hEvent) {
    EXPECT_FALSE(w2test::EventSignalled(ov.hEvent));
  }
  auto r = dev_->TakeKept();
  std::thread([r] {
    memset(r->output(), 0x5a, 48);
    r->Complete(kStatusSuccess, 48);
  }).join();
  w2test::WaitEvent(ov.hEvent);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 48u);
  EXPECT_EQ(out[47], 0x5a);
  EXPECT_FALSE(r->Complete(kStatusSuccess, 1));  // only the first completion counts

  // DMA by read and write: the 64-bit offset reaches the device unchanged.
  std::vector<char> frame(4096, 7);
  OVERLAPPED rd{};
  rd.hEvent = ov.hEvent;
  rd.Offset = 0x00012000;
  rd.OffsetHigh = 0x0021F005;  // buffer id 5, type 15, second-channel flag
  EXPECT_FALSE(ReadFile(h, frame.data(), DWORD(frame.size()), nullptr, &rd));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  auto read = dev_->TakeKept();
  EXPECT_EQ(read->kind(), RequestKind::Read);
  // OffsetHigh forms the upper 32 bits and Offset the lower: 0x0021F005 and 0x00012000 join to
  // this value.
  EXPECT_EQ(read->offset(), 0x0021F00500012000ull);
  // The device sees the caller's own buffer, not a copy, so the buffer must stay valid until the
  // read completes.
  EXPECT_EQ(read->output(), frame.data());
  read->Complete(kStatusSuccess, 1 << 20);  // more than the buffer: capped
  ASSERT_TRUE(GetOverlappedResult(h, &rd, &got, TRUE));
  EXPECT_EQ(got, frame.size());
  OVERLAPPED wr{};
  wr.Offset = 16;
  wr.OffsetHigh = 0xFFFF;
  BOOL ok = WriteFile(h, frame.data(), 2048, nullptr, &wr);  // completed at once by the device
  EXPECT_TRUE(ok);
  ASSERT_TRUE(GetOverlappedResult(h, &wr, &got, FALSE));
  EXPECT_EQ(got, 2048u);
  // The write was the last request dispatched: high word 0xFFFF and low word 16 (0x10).
  EXPECT_EQ(dev_->offsets.back(), 0x0000FFFF00000010ull);
  // Completed on another thread before the dispatch returned: still pending to the caller, then done.
  OVERLAPPED race{};
  EXPECT_FALSE(DeviceIoControl(h, kRaceComplete, nullptr, 0, out, 4, nullptr, &race));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(GetOverlappedResult(h, &race, &got, TRUE));
  EXPECT_EQ(got, 4u);
  w2test::CloseEvent(ov.hEvent);
  CloseHandle(h);
}

TEST_F(Devices, CancelOnCancelIoAndOnClose) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[48];
  DWORD got = 0;
  OVERLAPPED mine{}, theirs{};
  mine.hEvent = w2test::MakeEvent();
  ASSERT_FALSE(ReadFile(h, buf, sizeof buf, nullptr, &mine));
  // Issued from another thread so that the request belongs to that thread. The join makes sure it
  // is kept before the count is checked.
  std::thread([&] { ASSERT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, buf, sizeof buf, nullptr, &theirs)); }).join();
  ASSERT_EQ(dev_->KeptCount(), 2u);
  // CancelIo cancels only the calling thread's requests.
  ASSERT_TRUE(CancelIo(h));
  w2test::WaitEvent(mine.hEvent);
  EXPECT_FALSE(GetOverlappedResult(h, &mine, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(dev_->KeptCount(), 1u);
  EXPECT_FALSE(GetOverlappedResult(h, &theirs, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  // Never passed to a request, so there is nothing to cancel.
  OVERLAPPED unknown{};
  EXPECT_FALSE(CancelIoEx(h, &unknown));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

  // Closing the handle cancels what is still pending on it.
  HANDLE second = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED other{};
  ASSERT_FALSE(DeviceIoControl(second, kPend, nullptr, 0, buf, sizeof buf, nullptr, &other));
  ASSERT_TRUE(CloseHandle(h));
  // The handle is already closed, yet the aborted result must still be readable through the
  // OVERLAPPED.
  EXPECT_FALSE(GetOverlappedResult(h, &theirs, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  // One from CancelIo for `mine` and one from closing h for `theirs`; the unknown OVERLAPPED added
  // none.
  EXPECT_EQ(dev_->cancels, 2);
  // The other handle's request is untouched.
  EXPECT_FALSE(GetOverlappedResult(second, &other, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  CloseHandle(second);
  EXPECT_FALSE(GetOverlappedResult(second, &other, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(dev_->closes, 2);
  w2test::CloseEvent(mine.hEvent);
}

TEST_F(Devices, BadInput) {
  char buf[8];
  DWORD got = 5;
  EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, kEcho, buf, 8, buf, 8, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  std::string path = w2test::Scratch("devbad") + "/f";
  HANDLE file = CreateFileA(w2test::Win(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // A disk file is a valid handle but takes no control codes, so the error differs from that of a
  // bad handle.
  EXPECT_FALSE(DeviceIoControl(file, kEcho, buf, 8, buf, 8, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(file);
  HANDLE sync = Open(0);
  // A null buffer with a length of 8 is refused as bad memory.
  EXPECT_FALSE(DeviceIoControl(sync, kEcho, nullptr, 8, buf, 8, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));
  // Without an OVERLAPPED the count pointer is the only way to return the size, so it is required.
  EXPECT_FALSE(DeviceIoControl(sync, kEcho, buf, 8, buf, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(sync);
  HANDLE ov = Open(FILE_FLAG_OVERLAPPED);
  // The reverse rule: a handle opened as overlapped needs an OVERLAPPED, even for a request the
  // device would answer at once.
  EXPECT_FALSE(DeviceIoControl(ov, kEcho, buf, 8, buf, 8, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(ov);
  EXPECT_EQ(dev_->KeptCount(), 0u);
}

}  // namespace
