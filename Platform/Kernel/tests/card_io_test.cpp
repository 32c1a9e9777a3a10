// The test driver reached the way applications reach a card: CreateFile,
// DeviceIoControl, ReadFile/WriteFile, CancelIo and CloseHandle on
// "\\.\TarnfellCard0", through the kernel layer's I/O manager.
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <random>

#include "kernel_fixture.h"

namespace {

using testdrv::TestInfo;

// Drives the test driver through Win32 calls and checks the outcome from both ends: what the
// caller gets back, and what the card model's memory or the driver's own TestInfo counters show.
// Open, Info and Transfer carry most tests, on a card the fixture has already started. Tests that
// remove the device or unload the driver set pdo_ or driver_ to null, since those pointers no
// longer name anything live. CardWithoutFirmware holds the start back for its test to make, and
// the KernelBoot test uses no fixture, so it sets up and tears down the whole kernel itself.
class CardIo : public CardTest {
 protected:
  HANDLE Open(bool overlapped = false) {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    return h;
  }

  // The driver's state, asked on a synchronous handle of its own.
  TestInfo Info(HANDLE = nullptr) {
    // The handle parameter is unnamed and unused, so Info(h) and Info() ask the same thing. That
    // lets tests holding an overlapped handle call it without an OVERLAPPED of their own.
    TestInfo info{};
    DWORD n = 0;
    HANDLE h = Open();
    EXPECT_TRUE(DeviceIoControl(h, testdrv::kIoctlInfo, nullptr, 0, &info, sizeof info, &n, nullptr));
    EXPECT_EQ(n, sizeof info);
    CloseHandle(h);
    return info;
  }

  // A transfer by DMA on an overlapped handle; the card offset rides in the
  // file offset.
  bool Transfer(HANDLE h, bool read, void* buffer, DWORD length, DWORD card_offset, DWORD* done) {
    OVERLAPPED ov{};
    ov.Offset = card_offset;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = read ? ReadFile(h, buffer, length, nullptr, &ov) : WriteFile(h, buffer, length, nullptr, &ov);
    // ERROR_IO_PENDING is not a failure: the call waits for the transfer to end and takes its
    // result. The wait also keeps ov and its event alive for as long as the request uses them. Any
    // other error comes back as false at once.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, done, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
  }
};

TEST_F(CardIo, OpenRunsInTheCallersProcessAndBitness) {
  {
    // Info opens its handle inside this scope, so the driver sees process 4242 as a 32-bit caller.
    // The inner block ends the scope, and the checks after it run as the test's real process.
    tarn::kernel::ScopedProcess process(4242, true);
    TestInfo info = Info();
    EXPECT_EQ(info.process_id, 4242u);
    EXPECT_EQ(info.is_32bit, 1u);
  }
  EXPECT_EQ(Info().is_32bit, 0u);
  EXPECT_EQ(Info().process_id, uint64_t(GetCurrentProcessId()));
}

TEST_F(CardIo, BufferedControlCopiesInputAndAtMostTheReportedOutput) {
  HANDLE h = Open();
  // The pairs cover an output larger than the input, one of exactly the same size, an input below
  // the 4 bytes the driver wants, and an output too small for the echo.
  struct Case {
    DWORD in, out;
    bool ok;
    DWORD error;
  } cases[] = {
      {4, 8, true, 0},
      {6, 6, true, 0},
      {2, 8, false, ERROR_INVALID_PARAMETER},  // too short an input
      {8, 4, false, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[12];
    // The buffer is longer than the largest output size passed (8), so a write past the caller's
    // stated length would also disturb the fill.
    memset(out, 0xEE, sizeof out);
    // Starts at a value no case returns, so the zero expected after a failure must have been
    // written by the call.
    DWORD n = 99;
    BOOL ok = DeviceIoControl(h, testdrv::kIoctlEcho, in, c.in, out, c.out, &n, nullptr);
    ASSERT_EQ(bool(ok), c.ok) << c.in << "/" << c.out;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(out[0], 0xEE) << "a failed request copies nothing back";
      continue;
    }
    ASSERT_EQ(n, c.in);
    // The driver echoes the input reversed: for 4 bytes in, out starts 4, 3, 2, 1 and bytes 4 to
    // 11 must still be 0xEE, although the caller offered 8.
    for (DWORD i = 0; i < c.in; ++i) EXPECT_EQ(out[i], in[c.in - 1 - i]);
    for (DWORD i = c.in; i < sizeof out; ++i)
      EXPECT_EQ(out[i], 0xEE) << "byte " << i << " beyond the reported output";
  }
  // The system buffer holds the input, then poison where the caller sent nothing.
  uint8_t in[3] = {7, 8, 9}, out[8] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, testdrv::kIoctlRaw, in, 3, out, 8, &n, nullptr));
  ASSERT_EQ(n, 8u);
  // With 3 bytes in and 8 out, index 2 is the last input byte, and indexes 3 to 7 come from the
  // part of the system buffer the caller did not fill.
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(out[3], 0xCD);
  EXPECT_EQ(out[7], 0xCD);
  CloseHandle(h);
}

TEST_F(CardIo, DirectControlMovesTheCallersBuffer) {
  HANDLE h = Open();
  std::vector<uint32_t> data(16384), back(16384);
  // The odd multiplier gives each word a different value, so pages swapped or repeated on the way
  // would show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint32_t(i * 2654435761u);
  // The card offset travels as the input buffer; the data uses the output buffer in both
  // directions, even for the load, where the driver reads from it.
  DWORD offset = 4096, n = 0;
  ASSERT_TRUE(
      DeviceIoControl(h, testdrv::kIoctlLoad, &offset, 4, data.data(), DWORD(data.size() * 4), &n, nullptr));
  // Looks at the model's memory directly, so a load and a fetch that are wrong in the same way
  // cannot hide each other.
  EXPECT_EQ(memcmp(model_->memory.data() + offset, data.data(), data.size() * 4), 0);
  ASSERT_TRUE(
      DeviceIoControl(h, testdrv::kIoctlFetch, &offset, 4, back.data(), DWORD(back.size() * 4), &n, nullptr));
  EXPECT_EQ(n, back.size() * 4);
  EXPECT_EQ(back, data);
  // The input rule holds for direct codes too.
  uint16_t short_offset = 0;
  EXPECT_FALSE(DeviceIoControl(h, testdrv::kIoctlFetch, &short_offset, 2, back.data(), 64, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

TEST_F(CardIo, PendedWaitCompletesFromTheDpcAfterTheCardsInterrupt) {
  HANDLE h = Open(true);
  uint32_t count = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(DeviceIoControl(h, testdrv::kIoctlWaitEvent, nullptr, 0, &count, 4, nullptr, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  // A zero time-out only polls: the request must still be pending before the card raises its
  // event, otherwise the completion checked below would prove nothing.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_TIMEOUT));
  model_->RaiseEvent();
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(count, 1u);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST_F(CardIo, CancelIoAndCloseCancelAPendedWait) {
  for (bool by_close : {false, true}) {
    HANDLE h = Open(true);
    uint32_t count = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(DeviceIoControl(h, testdrv::kIoctlWaitEvent, nullptr, 0, &count, 4, nullptr, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // The event is a handle of its own, so it can still be waited on after the device handle is
    // closed.
    if (by_close) {
      CloseHandle(h);
    } else {
      ASSERT_TRUE(CancelIo(h));
    }
    // The time limit turns a lost cancellation into a failed test instead of a hang.
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), DWORD(WAIT_OBJECT_0)) << "by close " << by_close;
    // Internal holds the request's final NTSTATUS, here STATUS_CANCELLED.
    EXPECT_EQ(uint32_t(ov.Internal), 0xC0000120u) << "completed as cancelled";
    CloseHandle(ov.hEvent);
    if (!by_close) CloseHandle(h);
  }
  // The event still reaches a wait issued afterwards.
  HANDLE h = Open();
  // Nothing in this test raises an event, so the count shows that cancelled waits are not taken
  // for events.
  EXPECT_EQ(Info(h).event_count, 0u);
  CloseHandle(h);
}

TEST_F(CardIo, DmaThroughFragmentedScatterGatherListsIsByteExact) {
  // 16 map registers of 4 KB each limit a part to 64 KB. The limit has to be set before the
  // restart below, because the adapter obtained at the first start does not pick it up.
  tarn::kernel::SetMapRegisterLimit(16);  // 64 KB parts, each restarted from the DPC
  ASSERT_EQ(tarn::kernel::StopDevice(pdo_), 0);
  ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), 0);  // the adapter is got again at start
  HANDLE h = Open(true);
  std::mt19937 rng(7);
  // About 1.5 MB plus 13 bytes, so the transfer needs many parts and does not end on a page
  // boundary.
  const DWORD length = 1500 * 1024 + 13;
  // The extra 100 bytes leave room for the unaligned starts at 37 and 51 and for a guard byte on
  // either side of the data read back.
  std::vector<uint8_t> source(length + 100), back(length + 100, 0);
  for (auto& b : source) b = uint8_t(rng());
  DWORD n = 0, card_offset = 8192;
  // An unaligned start, so the first and last elements are partial pages.
  ASSERT_TRUE(Transfer(h, false, source.data() + 37, length, card_offset, &n));
  EXPECT_EQ(n, length);
  size_t first_bad = length;
  // Stops at the first difference and reports its index once, rather than logging a failure for
  // each wrong byte; length stands for no difference.
  for (size_t i = 0; i < length && first_bad == length; ++i)
    if (model_->memory[card_offset + i] != source[37 + i]) first_bad = i;
  ASSERT_EQ(first_bad, length) << "first differing byte on the card";
  ASSERT_TRUE(Transfer(h, true, back.data() + 51, length, card_offset, &n));
  EXPECT_EQ(n, length);
  EXPECT_EQ(memcmp(back.data() + 51, source.data() + 37, length), 0);
  EXPECT_EQ(back[50], 0) << "nothing written before the buffer";
  EXPECT_EQ(back[51 + length], 0) << "nothing written after the buffer";
  TestInfo info = Info(h);
  // length / 64 KB rounds down to 23, so the write and the read together must take at least 46
  // parts.
  EXPECT_GE(info.dma_parts, 2u * (length / (64 * 1024)));
  // A full part spans 16 pages or more; if they were contiguous it would need a single element. An
  // average above 4 shows that the lists really are fragmented.
  EXPECT_GT(info.dma_elements, info.dma_parts * 4) << "locked pages should not be physically contiguous";
  CloseHandle(h);
}

TEST_F(CardIo, RefusedScatterGatherListFailsTheTransfer) {
  HANDLE h = Open(true);
  std::vector<uint8_t> buffer(8192, 1);
  DWORD n = 0;
  // Arms a refusal for the next list only, so it must come directly before the transfer meant to
  // fail; another transfer in between would use it up.
  tarn::kernel::FailNextScatterGatherList();
  EXPECT_FALSE(Transfer(h, false, buffer.data(), DWORD(buffer.size()), 0, &n));
  EXPECT_TRUE(Transfer(h, false, buffer.data(), DWORD(buffer.size()), 0, &n)) << "the refusal is one-shot";
  EXPECT_FALSE(Transfer(h, false, buffer.data(), 0, 0, &n)) << "an empty transfer is refused by the driver";
  CloseHandle(h);
}

TEST_F(CardIo, StartReadsConfigurationSpaceRegistryAndFirmwareFile) {
  HANDLE h = Open();
  TestInfo info = Info(h);
  EXPECT_EQ(info.device_id, 0x9056u);
  EXPECT_EQ(config_writes_, 1) << "the command register is written back once";
  EXPECT_EQ(info.registry_value, 1234u);
  uint32_t sum = 0;
  // The cast matters where char is signed: a byte of 0xFF would otherwise add -1 instead of 255.
  for (char c : firmware_) sum += uint8_t(c);
  EXPECT_EQ(info.firmware_length, firmware_.size());
  EXPECT_EQ(info.firmware_sum, sum);
  CloseHandle(h);
}

TEST_F(CardIo, PnpStopRestartAndRemove) {
  HANDLE h = Open(true);
  std::vector<uint8_t> buffer(4096, 9);
  DWORD n = 0;
  // The handle stays open across the stop and the restart, so the later transfer also shows that a
  // restart does not invalidate it.
  ASSERT_EQ(tarn::kernel::StopDevice(pdo_), 0);
  EXPECT_FALSE(Transfer(h, false, buffer.data(), 4096, 0, &n)) << "a stopped card refuses DMA";
  ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), 0);
  EXPECT_TRUE(Transfer(h, false, buffer.data(), 4096, 0, &n));
  // One start came from the fixture and one from RestartDevice.
  EXPECT_EQ(Info(h).start_count, 2u);
  CloseHandle(h);
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_), 0);
  pdo_ = nullptr;
  EXPECT_EQ(CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

// Open handles do not hold the card: after removal their requests fail
// without reaching the driver, and closing them is safe.
TEST_F(CardIo, HandleOpenAcrossRemovalFailsItsRequests) {
  HANDLE h = Open();
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_), 0);
  pdo_ = nullptr;
  // With the driver unloaded as well, the request below has no driver code left to run and must be
  // failed by the I/O manager.
  tarn::kernel::UnloadDriver(driver_);
  driver_ = nullptr;
  testdrv::TestInfo info{};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, testdrv::kIoctlInfo, nullptr, 0, &info, sizeof info, &n, nullptr));
  EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(CardIo, SurpriseRemovalStopsTheCard) {
  // The second argument makes this a surprise removal; the device name must be gone afterwards, as
  // after an orderly one.
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_, true), 0);
  pdo_ = nullptr;
  EXPECT_EQ(CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

TEST_F(CardIo, ShutdownReachesTheRegisteredDevice) {
  tarn::kernel::Shutdown();
  EXPECT_EQ(Info().shutdowns, 1u);
}

TEST_F(CardIo, PowerCycleTakesTheCardToD3AndBack) {
  HANDLE h = Open();
  ASSERT_EQ(tarn::kernel::SetSystemPower(pdo_, PowerSystemSleeping3), 0);
  // Power is checked on both sides: the layer's record of the card, then the driver's own state.
  // Info must therefore be answered even while the card is in D3.
  EXPECT_EQ(tarn::kernel::CardPowerState(pdo_), PowerDeviceD3);
  EXPECT_EQ(Info(h).power_state, uint32_t(PowerDeviceD3));
  ASSERT_EQ(tarn::kernel::SetSystemPower(pdo_, PowerSystemWorking), 0);
  EXPECT_EQ(tarn::kernel::CardPowerState(pdo_), PowerDeviceD0);
  EXPECT_EQ(Info(h).power_state, uint32_t(PowerDeviceD0));
  CloseHandle(h);
}

class CardWithoutFirmware : public CardTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which would otherwise start the card while the firmware
    // file is still there.
    start_ = false;
    CardTest::SetUp();
  }
};

TEST_F(CardWithoutFirmware, StartFailsWhenTheFirmwareFileIsMissing) {
  ASSERT_EQ(remove(FirmwarePath().c_str()), 0);
  // The driver reads the firmware during start, so the missing file shows as STATUS_UNSUCCESSFUL
  // from StartDevice itself.
  EXPECT_EQ(uint32_t(tarn::kernel::StartDevice(pdo_, driver_)), 0xC0000001u);
}

// The first open of a card device file boots the kernel with the registered
// driver (given by its entry, or as a library loaded by name) and card.
TEST(KernelBoot, FirstOpenOfACardStartsDriverAndCard) {
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string library = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/libTestCardDriver.so";
  // Both rounds use the same names and addresses, so the second can only boot if the teardown at
  // the end of the first was complete.
  for (bool from_library : {false, true}) {
    std::vector<std::string> checks;
    // The handler captures checks by reference, so it has to be taken out before the vector goes
    // out of scope at the end of the round.
    tarn::kernel::SetCheckHandler([&](const std::string& m) { checks.push_back(m); });
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/BootRoot");
    std::string mk = "mkdir -p '" + tarn::kernel::SystemRoot() + "/System32/Drivers'";
    ASSERT_EQ(system(mk.c_str()), 0);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // boot reads it. Its 5 bytes are the firmware_length expected below.
    std::ofstream(tarn::kernel::SystemRoot() + "/System32/Drivers/TESTCARD.rbf") << "image";
    auto model = std::make_shared<testdrv::CardModel>();
    tarn::kernel::AddDeviceMemory(testdrv::kBar0, testdrv::kBar0Length, model);
    tarn::kernel::PciCard card;
    card.bars = {{testdrv::kBar0, testdrv::kBar0Length}};
    card.vector = testdrv::kVector;
    if (from_library) {
      tarn::kernel::RegisterBootDriverLibrary(testdrv::kServiceName, library);
    } else {
      tarn::kernel::RegisterBootDriver(testdrv::kServiceName, testdrv::DriverEntry);
    }
    tarn::kernel::RegisterBootCard(testdrv::kServiceName, card);
    // Comes after the driver and the card are registered; the CreateFileA that follows is what
    // actually boots them.
    tarn::kernel::EnableBoot();
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "from library " << from_library;
    EXPECT_TRUE(tarn::kernel::IsRunning());
    testdrv::TestInfo info{};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, testdrv::kIoctlInfo, nullptr, 0, &info, sizeof info, &n, nullptr));
    EXPECT_EQ(info.firmware_length, 5u);
    CloseHandle(h);
    // The boot is shut down while the kernel's threads still run; they stop next, and only then is
    // the card's memory taken away.
    tarn::kernel::ShutdownBoot();
    tarn::kernel::Stop();
    tarn::kernel::RemoveDeviceMemory(testdrv::kBar0);
    tarn::kernel::SetCheckHandler(nullptr);
    // Reported after the teardown, so that complaints raised during shutdown fail the test too.
    for (auto& m : checks) ADD_FAILURE() << m;
  }
}

}  // namespace
