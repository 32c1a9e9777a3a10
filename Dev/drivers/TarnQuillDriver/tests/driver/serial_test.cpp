// The RS-422 ports: a receive that pends until its count is complete or no
// byte came for its time-out, a wait that lasts its time-out whatever
// arrives, purge, and sends that reach the far end.
#include <thread>

#include "driver_fixture.h"

namespace quilldrv {
namespace {

class QuillSerial : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    card_->ConnectSerialPort(1, [this](const uint8_t* b, size_t n) {
      std::lock_guard l(sentLock_);
      sent_.insert(sent_.end(), b, b + n);
    });
  }
  void Arrive(std::vector<uint8_t> bytes) {
    card_->SerialReceive(1, bytes.data(), bytes.size());
    tarn::kernel::WaitIdle();
  }
  // An overlapped serial request; true when it went pending.
  bool Issue(SerialPortRecord* r, OVERLAPPED* ov) {
    *ov = OVERLAPPED{};
    ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(Async(), IOCTL_CARD_SERIAL_IO, r, sizeof *r, r, sizeof *r, &n, ov);
    return !ok && GetLastError() == ERROR_IO_PENDING;
  }
  bool Done(OVERLAPPED* ov) { return WaitForSingleObject(ov->hEvent, 0) == WAIT_OBJECT_0; }
  std::mutex sentLock_;
  std::vector<uint8_t> sent_;
};

TEST_F(QuillSerial, AReceivePendsUntilItsCountOrItsTimeOut) {
  Arrive({1, 2, 3, 4});
  SerialPortRecord r{};
  r.port = 1;
  r.flags = SERIAL_RECEIVE;
  r.count = 10;
  r.timeout_ms = 50;
  OVERLAPPED ov;
  ASSERT_TRUE(Issue(&r, &ov));
  Arrive({5, 6, 7, 8, 9, 10});
  ASSERT_TRUE(Done(&ov));
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(Async(), &ov, &n, FALSE));
  EXPECT_EQ(r.count, 10u);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(r.data[i], i + 1);
  CloseHandle(ov.hEvent);

  // Two bytes, then nothing for the time-out and its 3 ms: what came is answered.
  SerialPortRecord partial{};
  partial.port = 1;
  partial.flags = SERIAL_RECEIVE;
  partial.count = 10;
  partial.timeout_ms = 50;
  ASSERT_TRUE(Issue(&partial, &ov));
  Arrive({0xA1, 0xA2});
  Step(40'000'000);
  EXPECT_FALSE(Done(&ov)) << "a byte re-arms the time-out";
  Step(14'000'000);
  ASSERT_TRUE(Done(&ov));
  ASSERT_TRUE(GetOverlappedResult(Async(), &ov, &n, FALSE));
  EXPECT_EQ(partial.count, 2u);
  EXPECT_EQ(partial.data[1], 0xA2);
  CloseHandle(ov.hEvent);
}

TEST_F(QuillSerial, AWaitLastsItsTimeOutAndReportsWhatWaits) {
  SerialPortRecord w{};
  w.port = 1;
  w.flags = SERIAL_WAIT;
  w.timeout_ms = 50;
  OVERLAPPED ov;
  ASSERT_TRUE(Issue(&w, &ov));
  Arrive({1, 2, 3});
  EXPECT_FALSE(Done(&ov)) << "bytes do not end a wait";
  // A second wait on the port is refused at once.
  SerialPortRecord second = w;
  DWORD n = 0;
  ASSERT_TRUE(Exchange(IOCTL_CARD_SERIAL_IO, &second));
  EXPECT_EQ(second.flags, uint32_t(SERIAL_PURGE_FIRST));
  Step(54'000'000);
  ASSERT_TRUE(Done(&ov));
  ASSERT_TRUE(GetOverlappedResult(Async(), &ov, &n, FALSE));
  EXPECT_EQ(w.flags, uint32_t(SERIAL_NOTHING));
  EXPECT_EQ(w.count, 3u);
  CloseHandle(ov.hEvent);
  // Time-out 0 answers at once; a purge with a send clears what waits.
  SerialPortRecord now{};
  now.port = 1;
  now.flags = SERIAL_WAIT;
  ASSERT_TRUE(Exchange(IOCTL_CARD_SERIAL_IO, &now));
  EXPECT_EQ(now.count, 3u);
  SerialPortRecord send{};
  send.port = 1;
  send.flags = SERIAL_SEND | SERIAL_PURGE_FIRST;
  send.count = 3;
  send.data[0] = 0x61;
  send.data[1] = 0x0C;
  send.data[2] = 0x6D;
  ASSERT_TRUE(Exchange(IOCTL_CARD_SERIAL_IO, &send));
  EXPECT_EQ(send.count, 3u);
  ASSERT_TRUE(Exchange(IOCTL_CARD_SERIAL_IO, &now));
  EXPECT_EQ(now.count, 0u);
  Step(10'000'000);
  std::lock_guard l(sentLock_);
  EXPECT_EQ(sent_, (std::vector<uint8_t>{0x61, 0x0C, 0x6D}));
}

// A pended receive ends at once when cancelled, long before its time-out,
// and the port takes the next receive.
TEST_F(QuillSerial, AReceiveEndsWhenCancelled) {
  SerialPortRecord r{};
  r.port = 1;
  r.flags = SERIAL_RECEIVE;
  r.count = 8;
  r.timeout_ms = 20000;
  OVERLAPPED ov;
  ASSERT_TRUE(Issue(&r, &ov));
  Step(1'000'000);
  ASSERT_FALSE(Done(&ov));
  ASSERT_TRUE(CancelIoEx(Async(), &ov));
  tarn::kernel::WaitIdle();
  ASSERT_TRUE(Done(&ov)) << "the receive waits for its time-out";
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(Async(), &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
  SerialPortRecord next{};
  next.port = 1;
  next.flags = SERIAL_RECEIVE;
  next.count = 2;
  next.timeout_ms = 20;
  ASSERT_TRUE(Issue(&next, &ov));
  Arrive({7, 8});
  ASSERT_TRUE(Done(&ov));
  EXPECT_EQ(next.count, 2u);
  EXPECT_EQ(next.data[0], 7) << "no receive was left pending on the port";
  CloseHandle(ov.hEvent);
}

}  // namespace
}  // namespace quilldrv
