// Serial ports against pseudo-terminal pairs: the test holds the master end,
// the port opens the slave through the port table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tarn/comm_ports.h"
#include "tarn/registry_store.h"
#include "w2_test_util.h"
#include "windows.h"

namespace {

// Runs the serial port calls against a pseudo-terminal pair, so that what the port sends, receives
// and sets can be checked from outside it. The fixture makes the pair and registers the slave's
// path as port 7, which the tests open as COM7. Send and Receive act on the master end, while line
// settings are read back through slave_. Overlapped reads and waits are ended by bytes, time-outs,
// purges, mask changes, line changes or closing the handle. Ports are exclusive, so a test must
// close its handle before it opens the port again.
class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    // slave_ stays open for the whole test. It gives the tests a descriptor for reading the
    // termios, and keeps the master usable while no port handle is open.
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    slave_path_ = name;
    termios raw;
    tcgetattr(master_, &raw);
    // Raw mode turns off echo, line editing and control characters. Without it a byte such as 0x10
    // could be changed, and input without a newline would be held back.
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
    ASSERT_TRUE(tarn::comm::RegisterPort(kPort, slave_path_));
  }
  void TearDown() override {
    tarn::comm::UnregisterPort(kPort);
    close(slave_);
    close(master_);
  }
  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    // The name must match kPort. The share mode is 0 and the disposition OPEN_EXISTING, as Windows
    // requires for serial ports.
    return CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  void Send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Collects up to `want` bytes, waiting at most 5 s for each piece. On a time-out or error it
  // returns what it has, so the caller's comparison shows the shortfall.
  std::string Receive(size_t want) {
    std::string out;
    while (out.size() < want) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      // Never asks for more than is still missing, so later bytes stay queued for the next call.
      ssize_t n = read(master_, buf, std::min(sizeof buf, want - out.size()));
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // Waits until the port's input queue holds `n` bytes (the pty moves them over asynchronously).
  void AwaitQueued(HANDLE h, DWORD n) {
    // 500 rounds of 2 ms give the bytes about one second to arrive before the test fails.
    for (int i = 0; i < 500; ++i) {
      COMSTAT st;
      DWORD errors;
      ASSERT_TRUE(ClearCommError(h, &errors, &st));
      if (st.cbInQue >= n) return;
      usleep(2000);
    }
    FAIL() << "bytes never arrived";
  }
  // The total read time-out is mult times the bytes asked for, plus constant, in milliseconds:
  // with 0 and 40, a read of 3 bytes may take 40 ms. The write time-outs stay 0, which means none.
  static void SetTimeouts(HANDLE h, DWORD interval, DWORD mult, DWORD constant) {
    COMMTIMEOUTS t{interval, mult, constant, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
  }
  static constexpr int kPort = 7;
  int master_ = -1, slave_ = -1;
  std::string slave_path_;
};

TEST_F(Serial, PortTableSourcesAndExclusiveOpen) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Ports are exclusive, whichever name is used.
  EXPECT_EQ(CreateFileA("\\\\.\\com7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  h = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  EXPECT_EQ(CreateFileA("COM12", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  // The environment and the registry name ports too.
  setenv("TARNFELL_COM9", slave_path_.c_str(), 1);
  // A second pair gives COM3 a device of its own, so it can still be opened while COM7 holds the
  // first one.
  int master2, slave2;
  char second[128];
  ASSERT_EQ(openpty(&master2, &slave2, second, nullptr, nullptr), 0);
  // Registry strings are UTF-16 and sizeof counts the terminator: 5 units, 10 bytes. The value's
  // name is the device path and its data is the port name.
  const char16_t com3[] = u"COM3";
  ASSERT_EQ(tarn::registry::SetValue("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", second, REG_SZ,
                                     com3, sizeof com3),
            ERROR_SUCCESS);
  EXPECT_EQ(tarn::comm::PortDevice(9), slave_path_);
  EXPECT_EQ(tarn::comm::PortDevice(3), std::string(second));
  auto ports = tarn::comm::ConfiguredPorts();
  EXPECT_NE(std::find(ports.begin(), ports.end(), "COM3"), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), "COM7"), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), "COM9"), ports.end());
  // Compares the numbers after "COM", since as plain text COM10 would sort before COM9.
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(3)) < std::stoi(b.substr(3));
  }));
  // The deck port list: every COM1..COM99 that opens, held ones left out.
  HANDLE held = Open();
  std::vector<std::string> openable;
  for (int n = 1; n <= 99; ++n) {
    std::string name = "COM" + std::to_string(n);
    HANDLE p = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (p != INVALID_HANDLE_VALUE) {
      openable.push_back(name);
      CloseHandle(p);
    }
  }
  CloseHandle(held);
  EXPECT_EQ(openable, std::vector<std::string>{"COM3"});  // COM7 is held, and COM9 is the same device
  // The environment and the registry entry outlive the fixture, so both are removed here to keep
  // COM9 and COM3 out of later tests.
  unsetenv("TARNFELL_COM9");
  tarn::registry::DeleteValue("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", second);
  close(slave2);
  close(master2);
}

TEST_F(Serial, LineSettingsReachTheTerminal) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.BaudRate = CBR_38400;
  dcb.ByteSize = 8;
  dcb.Parity = ODDPARITY;
  dcb.fParity = TRUE;
  dcb.StopBits = ONESTOPBIT;
  ASSERT_TRUE(SetCommState(h, &dcb));
  // Read through slave_, which shares its terminal settings with the descriptor behind the port
  // handle.
  termios tio;
  ASSERT_EQ(tcgetattr(slave_, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B38400));
  EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_TRUE(tio.c_cflag & PARODD);
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_TRUE(tio.c_iflag & INPCK);  // parity checking on
  // (The pseudo-terminal driver clears PARENB and forces CS8 in its own termios;
  // the port reports the framing that was set.)
  DCB back{};
  ASSERT_TRUE(GetCommState(h, &back));
  EXPECT_EQ(back.BaudRate, DWORD(CBR_38400));
  EXPECT_EQ(back.Parity, ODDPARITY);
  EXPECT_EQ(back.ByteSize, 8);
  EXPECT_EQ(back.StopBits, ONESTOPBIT);

  // Each row gives the framing to set and, for accepted rows, the speed and stop-bit flag expected
  // in the termios. Termios has no 1.5 stop bits, so that row expects CSTOPB just as two stop bits
  // do.
  struct Case {
    const char* what;
    DWORD baud;
    BYTE size, parity, stop;
    speed_t speed;
    bool cstopb;
    bool ok;
  } cases[] = {
      {"7E2", CBR_9600, 7, EVENPARITY, TWOSTOPBITS, B9600, true, true},
      {"8N1", CBR_115200, 8, NOPARITY, ONESTOPBIT, B115200, false, true},
      {"5 bits mark 1.5 stop", CBR_1200, 5, MARKPARITY, ONE5STOPBITS, B1200, true, true},
      {"bad size", CBR_9600, 9, NOPARITY, ONESTOPBIT, B0, false, false},
      {"bad parity", CBR_9600, 8, 7, ONESTOPBIT, B0, false, false},
      {"1.5 stop needs 5 bits", CBR_9600, 8, NOPARITY, ONE5STOPBITS, B0, false, false},
      {"odd baud", 12345, 8, NOPARITY, ONESTOPBIT, B0, false, false},
  };
  for (const Case& c : cases) {
    // Starts from settings the port has already accepted, so a refusal can only come from the four
    // fields changed below.
    DCB d = back;
    d.BaudRate = c.baud;
    d.ByteSize = c.size;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    // Clears the error code so that one left by an earlier row cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(SetCommState(h, &d), c.ok ? TRUE : FALSE) << c.what;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
      continue;
    }
    ASSERT_EQ(tcgetattr(slave_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.what;
    EXPECT_EQ(bool(tio.c_cflag & CSTOPB), c.cstopb) << c.what;
    DCB now{};
    // Size and parity are checked through the port's own report, because the pseudo-terminal does
    // not keep them in its termios.
    ASSERT_TRUE(GetCommState(h, &now));
    EXPECT_EQ(now.ByteSize, c.size) << c.what;
    EXPECT_EQ(now.Parity, c.parity) << c.what;
    EXPECT_EQ(now.StopBits, c.stop) << c.what;
  }
  EXPECT_FALSE(SetCommState(h, nullptr));
  COMMTIMEOUTS bad{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
  EXPECT_FALSE(SetCommTimeouts(h, &bad));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
  EXPECT_TRUE(EscapeCommFunction(h, CLRRTS));
  EXPECT_FALSE(EscapeCommFunction(h, 77));
  // Only the success of the call is checked here; the reported lines have a test of their own.
  DWORD modem = 99;
  EXPECT_TRUE(GetCommModemStatus(h, &modem));
  CloseHandle(h);
}

// A deck handle re-targeted to the same port opens it again and sets 8O1 again.
TEST_F(Serial, ReopenedPortTakesTheSameFramingAgain) {
  // Each round closes the handle and opens the port afresh, so settings left by the previous round
  // must not make the next SetCommState fail. The second call in a round covers setting a state
  // that is already in force.
  for (int round = 0; round < 3; ++round) {
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "round " << round;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = ODDPARITY;
    dcb.fParity = TRUE;
    dcb.StopBits = ONESTOPBIT;
    EXPECT_TRUE(SetCommState(h, &dcb)) << "round " << round << " error " << GetLastError();
    EXPECT_TRUE(SetCommState(h, &dcb)) << "round " << round << " set twice";
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.Parity, ODDPARITY);
    EXPECT_EQ(back.BaudRate, DWORD(CBR_38400));
    CloseHandle(h);
  }
}

TEST_F(Serial, BytesBothWaysWithTimeoutsHonoured) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = w2test::MakeEvent();
  char buf[16] = {};
  DWORD got = 0;

  // All time-outs zero: a read waits for its whole count.
  SetTimeouts(h, 0, 0, 0);
  ASSERT_FALSE(ReadFile(h, buf, 3, nullptr, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  Send("\x10\x01");
  AwaitQueued(h, 0);
  // Two of the three bytes are sent by now. The pause gives a read that wrongly settles for fewer
  // time to finish and be caught below.
  usleep(30000);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  Send("\x20");
  w2test::WaitEvent(ov.hEvent);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("\x10\x01\x20", 3));

  // A total time-out ends the read with what arrived, as a success.
  SetTimeouts(h, 0, 0, 40);
  Send("ab");
  AwaitQueued(h, 2);
  ov.Internal = 0;
  // The read may finish inside the call or go pending; both are valid, and GetOverlappedResult
  // then waits for either. Only two of three bytes are there, so the 40 ms limit ends it.
  if (!ReadFile(h, buf, 3, nullptr, &ov)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");

  // MAXDWORD interval, no totals: return at once with whatever is there.
  SetTimeouts(h, MAXDWORD, 0, 0);
  // The previous read emptied the queue, so this one succeeds with 0 bytes instead of waiting.
  if (!ReadFile(h, buf, 8, nullptr, &ov)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 0u);

  // MAXDWORD interval and multiplier: the first byte ends the wait.
  SetTimeouts(h, MAXDWORD, MAXDWORD, 10000);
  // The queue is empty, so the read has to go pending. One byte then ends it although 8 were asked
  // for; the 10 s constant is only the upper limit.
  ASSERT_FALSE(ReadFile(h, buf, 8, nullptr, &ov));
  Send("Z");
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], 'Z');

  // Writing: the bytes reach the other end.
  OVERLAPPED wov{};
  if (!WriteFile(h, "\x61\x0c\x05", 3, nullptr, &wov)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(GetOverlappedResult(h, &wov, &got, TRUE));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(Receive(3), std::string("\x61\x0c\x05", 3));
  w2test::CloseEvent(ov.hEvent);
  CloseHandle(h);

  // A synchronous handle blocks in the call.
  HANDLE s = Open(0);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  SetTimeouts(s, 0, 0, 5000);
  // Sends 20 ms later from another thread, because ReadFile on this handle blocks the test's own
  // thread.
  std::thread sender([this] {
    usleep(20000);
    Send("sync");
  });
  BOOL read_ok = ReadFile(s, buf, 4, &got, nullptr);
  // Joined before any assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(read_ok);
  EXPECT_EQ(std::string(buf, got), "sync");
  ASSERT_TRUE(WriteFile(s, "back", 4, &got, nullptr));
  EXPECT_EQ(Receive(4), "back");
  CloseHandle(s);
}

TEST_F(Serial, PurgeDropsPendingBytesAndAbortsReads) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Send("stale reply");
  // "stale reply" is 11 bytes. Purging before they are all queued would let the rest arrive
  // afterwards and spoil the count of 0.
  AwaitQueued(h, 11);
  ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR));
  COMSTAT st;
  DWORD errors;
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(st.cbInQue, 0u);
  // A pending read is aborted by the purge.
  SetTimeouts(h, 0, 0, 0);
  char buf[8];
  DWORD got = 0;
  OVERLAPPED ov{};
  // With no time-outs and an empty queue this read cannot end by itself, so its completion must
  // come from the purge.
  ASSERT_FALSE(ReadFile(h, buf, 3, nullptr, &ov));
  usleep(5000);  // let the read start waiting
  ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT));
  // Done by the time the purge returns: the record can be reused at once.
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  // Fresh bytes after the purge are read normally.
  Send("new");
  // A fresh record clears the aborted status left by the previous read.
  ov = OVERLAPPED{};
  if (!ReadFile(h, buf, 3, nullptr, &ov)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(std::string(buf, got), "new");
  EXPECT_FALSE(PurgeComm(h, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Closing the handle aborts what is pending on it.
  ov = OVERLAPPED{};
  ASSERT_FALSE(ReadFile(h, buf, 3, nullptr, &ov));
  CloseHandle(h);
  // The handle is already closed, yet the outcome must still be readable from the record, as an
  // abort and not as a bad handle.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(Serial, WaitCommEventForReceivedCharacters) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD mask = 0, got = 0;
  OVERLAPPED ov{};
  ov.hEvent = w2test::MakeEvent();
  EXPECT_FALSE(WaitCommEvent(h, &mask, &ov));  // no mask set yet
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  DWORD current = 0;
  ASSERT_TRUE(GetCommMask(h, &current));
  EXPECT_EQ(current, DWORD(EV_RXCHAR));
  ASSERT_FALSE(WaitCommEvent(h, &mask, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  Send("\x10");
  w2test::WaitEvent(ov.hEvent);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(mask, DWORD(EV_RXCHAR));
  // The received byte was reported but never read. Dropping it leaves the queue empty for the next
  // wait, which has to go pending.
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  // Changing the mask ends a pending wait with an empty mask.
  mask = 123;
  // The mask holds 123 beforehand, so the 0 found later proves that the ended wait wrote it.
  ASSERT_FALSE(WaitCommEvent(h, &mask, &ov));
  ASSERT_TRUE(SetCommMask(h, 0));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(mask, 0u);
  w2test::CloseEvent(ov.hEvent);
  CloseHandle(h);

  // Bad handles and the wrong kind of handle.
  DCB dcb;
  EXPECT_FALSE(GetCommState(INVALID_HANDLE_VALUE, &dcb));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  std::string path = w2test::Scratch("notaport") + "/f";
  // A valid handle that is not a port must give the same error as an invalid one.
  HANDLE file = CreateFileA(w2test::Win(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_FALSE(SetCommMask(file, EV_RXCHAR));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(file);
}

// The modem-line hook stands in for lines a pseudo-terminal lacks: the status
// reads them, and a wait for EV_CTS ends on each edge, rising then falling.
TEST_F(Serial, ModemLinesSetByTheHookAreReportedAndEndWaits) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at a nonzero value so that the 0 below shows the call wrote it.
  DWORD status = 123;
  ASSERT_TRUE(GetCommModemStatus(h, &status));
  EXPECT_EQ(status, 0u) << "a pseudo-terminal has no lines";
  ASSERT_TRUE(tarn::comm::SetModemLines(kPort, MS_CTS_ON | MS_RLSD_ON));
  ASSERT_TRUE(GetCommModemStatus(h, &status));
  EXPECT_EQ(status, DWORD(MS_CTS_ON | MS_RLSD_ON));
  tarn::comm::ClearModemLines(kPort);
  ASSERT_TRUE(GetCommModemStatus(h, &status));
  EXPECT_EQ(status, 0u);

  ASSERT_TRUE(SetCommMask(h, EV_CTS));
  OVERLAPPED ov{};
  ov.hEvent = w2test::MakeEvent();
  // The first round waits for CTS to rise and the second for it to fall. The second relies on the
  // first having left CTS and DSR on.
  for (DWORD lines : {DWORD(MS_CTS_ON), DWORD(0)}) {
    SCOPED_TRACE(lines);
    DWORD mask = 0, got = 0;
    ASSERT_FALSE(WaitCommEvent(h, &mask, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // A line the wait does not watch ends nothing.
    tarn::comm::SetModemLines(kPort, (lines ? 0 : MS_CTS_ON) | MS_DSR_ON);
    usleep(30000);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    // Only CTS changes here, since DSR keeps the state set above; the reported mask must therefore
    // be EV_CTS alone.
    tarn::comm::SetModemLines(kPort, lines | MS_DSR_ON);
    w2test::WaitEvent(ov.hEvent);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(mask, DWORD(EV_CTS));
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status & MS_CTS_ON, lines);
  }
  // Port 0 is not a valid number, so the hook refuses it.
  EXPECT_FALSE(tarn::comm::SetModemLines(0, MS_CTS_ON));
  tarn::comm::ClearModemLines(kPort);
  w2test::CloseEvent(ov.hEvent);
  CloseHandle(h);
}

}  // namespace
