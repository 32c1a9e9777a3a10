// Buffers a caller hands to the direct-I/O paths: memory the caller may not
// write (read-only or not mapped at all) is refused with ERROR_NOACCESS before
// the card moves a byte, on every path that writes into the caller's buffer;
// a buffer too large to lock fails plainly (no system resources), never with a
// kernel check. The caller's process goes on.
#include <sys/mman.h>

#include <functional>

#include "driver_fixture.h"

namespace drvtest {
namespace {

class CallerBuffers : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    handle_ = Open(true);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(handle_);
    DriverTest::TearDown();
  }
  // The Win32 error of one overlapped request (0 on success).
  DWORD Finish(BOOL ok, OVERLAPPED* ov) {
    DWORD n = 0;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      testing_support::StepUntilSignalled(ov->hEvent);
      ok = GetOverlappedResult(handle_, ov, &n, TRUE);
    }
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov->hEvent);
    return error;
  }
  DWORD Read(void* buffer, DWORD length) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return Finish(ReadFile(handle_, buffer, length, nullptr, &ov), &ov);
  }
  DWORD Control(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return Finish(DeviceIoControl(handle_, code, in, inLength, out, outLength, nullptr, &ov), &ov);
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Two pages the caller can read but not write, and two that are not mapped.
struct Pages {
  Pages() {
    readOnly = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(readOnly, 0x5A, 2 * 4096);
    mprotect(readOnly, 2 * 4096, PROT_READ);
    unmapped = mmap(nullptr, 2 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(unmapped, 2 * 4096);
  }
  ~Pages() { munmap(readOnly, 2 * 4096); }
  void* readOnly;
  void* unmapped;
};

TEST_F(CallerBuffers, TransfersIntoMemoryTheCallerCannotWriteAreRefused) {
  Pages pages;
  AudioInputDataRequest input{};
  input.ring = 2;
  input.max_frames = 16;
  AudioOutputDataHeader fromCard{};
  fromCard.kind = 0;
  fromCard.flag = 1;
  fromCard.length = 4096;
  const struct {
    const char* path;
    std::function<DWORD(void*)> send;
  } kPaths[] = {
      {"frame read", [&](void* b) { return Read(b, 2 * 4096); }},
      {"audio input data",
       [&](void* b) { return Control(IOCTL_CARD_GET_AUDIO_INPUT_DATA, &input, sizeof input, b, 2 * 4096); }},
      {"audio data from the card",
       [&](void* b) {
         return Control(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &fromCard, sizeof fromCard, b, 2 * 4096);
       }},
  };
  for (const auto& p : kPaths) {
    EXPECT_EQ(p.send(pages.readOnly), DWORD(ERROR_NOACCESS)) << p.path << ", read-only buffer";
    EXPECT_EQ(p.send(pages.unmapped), DWORD(ERROR_NOACCESS)) << p.path << ", unmapped buffer";
  }
  EXPECT_EQ(static_cast<uint8_t*>(pages.readOnly)[0], 0x5A);

  // A writable buffer still goes through.
  std::vector<uint8_t> ok(2 * 4096);
  EXPECT_EQ(Read(ok.data(), DWORD(ok.size())), 0u);
}

TEST_F(CallerBuffers, AReadTooLargeToLockFailsWithoutACheck) {
  // 4 GB of address space the caller may write, more than every page frame.
  const size_t bytes = size_t(1) << 32;
  void* huge =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
  EXPECT_EQ(Read(huge, 0xFFFFFFFFu), DWORD(ERROR_NO_SYSTEM_RESOURCES));
  munmap(huge, bytes);
  EXPECT_EQ(TakeChecks("page frame"), 0);
  std::vector<uint8_t> ok(4096);
  EXPECT_EQ(Read(ok.data(), DWORD(ok.size())), 0u) << "nothing stayed locked";
}

}  // namespace
}  // namespace drvtest
