// The bench: its description (text, file, environment), the hardware built
// from it on one clock, and the kernel's boot fitting its cards.
#include "workbench/Bench.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <termios.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal.h"
#include "testing/scratch.h"
#include "vtr/VtrPtyPort.h"

namespace {

using namespace tarnhw;

TEST(BenchDescription, ReadsCardsInputsAndDecks) {
  BenchDescription b;
  std::string error;
  ASSERT_TRUE(ParseBench(
      "# two cards and two decks\n"
      "card bridge 0x210 sdia=1080i59.94 sdib=none embedded.sdia=8 timecode.sdia=01:00:00:00 tcrate.sdia=30\n"
      "  card bridge 0x120 analog=486i59.94 reference=576i50 output=1   # a Tolv card\n"
      "\n"
      "vtr card1:3 rate=25 preroll=75\n"
      "vtr COM7 rate=30 drop=1 start=00:59:50:00\n",
      &b, &error))
      << error;
  ASSERT_EQ(b.cards.size(), 2u);
  EXPECT_EQ(b.cards[0].cardCode, 0x210);
  EXPECT_EQ(b.cards[0].inputs[0].mode, 9);
  EXPECT_EQ(b.cards[0].inputs[0].embeddedChannels, 8);
  EXPECT_EQ(b.cards[0].inputs[0].timecode, 0x01000000u);
  EXPECT_EQ(b.cards[0].inputs[1].mode, kNoVideoMode);
  EXPECT_EQ(b.cards[1].inputs[2].mode, 1);
  EXPECT_EQ(b.cards[1].reference, 0);
  EXPECT_EQ(b.cards[1].outputMode, 1);
  ASSERT_EQ(b.vtrs.size(), 2u);
  EXPECT_EQ(b.vtrs[0].card, 1);
  EXPECT_EQ(b.vtrs[0].port, 3);
  EXPECT_EQ(b.vtrs[0].config.rate, 25);
  EXPECT_EQ(b.vtrs[0].config.prerollFrames, 75u);
  EXPECT_EQ(b.vtrs[1].comName, "COM7");
  EXPECT_TRUE(b.vtrs[1].config.dropFrame);
  EXPECT_GT(b.vtrs[1].config.startPosition, 0u);
}

TEST(BenchDescription, RefusesWhatItDoesNotUnderstandNamingTheLine) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"card newest 0x210", "line 1: unknown card family"},
      {"card bridge 0x999", "unknown card code"},
      {"card bridge", "needs a family and a card code"},
      {"card bridge 0x210 sdia=1080i61", "bad card setting"},
      {"card bridge 0x210 embedded.sdia=17", "bad card setting"},
      {"card bridge 0x210 timecode.sdia=1:00:00:00", "bad card setting"},
      {"card bridge 0x210 colour=red", "bad card setting"},
      {"card bridge 0x210\nvtr card1:0", "line 2: bad card port"},
      {"card bridge 0x210\nvtr card0:4", "bad card port"},
      {"vtr /dev/ttyS0", "COMn or cardN:port"},
      {"vtr COM1 rate=29", "bad deck setting"},
      {"vtr COM1 tape=01:00:10:00-01:00:00:00", "bad deck setting"},
      {"vtr COM1 tape=01:00:00:00", "bad deck setting"},
      {"vtr COM1 tape=01:00:00:00-1:00:10:00", "bad deck setting"},
      {"desk", "unknown item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BenchDescription b;
    std::string error;
    EXPECT_FALSE(ParseBench(c.text, &b, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(BenchDescription, TheEnvironmentNamesABenchFileOrGivesTheDefault) {
  unsetenv("TARNFELL_BENCH");
  BenchDescription b;
  std::string error;
  ASSERT_TRUE(BenchFromEnvironment(&b, &error));
  ASSERT_EQ(b.cards.size(), 1u);
  EXPECT_EQ(b.cards[0].cardCode, 0x210);
  ASSERT_EQ(b.vtrs.size(), 1u);
  const std::string path = testing_support::ScratchRoot() + "/bench.txt";
  std::ofstream(path) << "card bridge 0x430 sdia=720p50\ncard bridge 0x530\n";
  setenv("TARNFELL_BENCH", path.c_str(), 1);
  ASSERT_TRUE(BenchFromEnvironment(&b, &error)) << error;
  EXPECT_EQ(b.cards.size(), 2u);
  EXPECT_EQ(b.cards[1].cardCode, 0x530);
  setenv("TARNFELL_BENCH", (path + ".missing").c_str(), 1);
  EXPECT_FALSE(BenchFromEnvironment(&b, &error));
  unsetenv("TARNFELL_BENCH");
}

class BenchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) { checks_.push_back(m); });
    tarn::kernel::Start({.processors = 1});
    tarn::clock::UseVirtual(1'000'000'000);
  }
  void TearDown() override {
    tarn::kernel::WaitIdle();
    tarn::clock::UseReal();
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "unexpected kernel check: " << m;
  }
  std::vector<std::string> checks_;
};

// One clock for the bench: a deck told to play through a card's RS-422
// port moves its tape while the card's output counts fields, both from the
// same steps of the clock.
// Loads an image into a card through its registers, as the driver does.
struct Mapped {
  explicit Mapped(BridgeCard& card) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(card.BarAddress(0));
    bar0 = static_cast<volatile ULONG*>(MmMapIoSpace(pa, kBridgeRegistersLength, MmNonCached));
    pa.QuadPart = LONGLONG(card.BarAddress(1));
    bar1 = static_cast<volatile ULONG*>(MmMapIoSpace(pa, kFpgaWindowLength, MmNonCached));
    WRITE_REGISTER_ULONG(bar0 + bridge::kCntrl / 4, bridge::kConfigStart);
    for (uint8_t b : MakeFpgaImage(FpgaDesign::Miren, 1, 64)) {
      static constexpr int kBitAt[8] = {2, 15, 12, 8, 7, 6, 11, 10};
      uint32_t offset = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) offset |= 1u << kBitAt[i];
      WRITE_REGISTER_ULONG(bar1 + offset / 4, 0);
    }
  }
  ~Mapped() {
    MmUnmapIoSpace(const_cast<ULONG*>(bar0), kBridgeRegistersLength);
    MmUnmapIoSpace(const_cast<ULONG*>(bar1), kFpgaWindowLength);
  }
  volatile ULONG* bar0;
  volatile ULONG* bar1;
};

TEST_F(BenchRun, OneClockStepsTheCardsAndTheDecksTogether) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("card bridge 0x210 output=1080i59.94\nvtr card0:1 rate=30\n", &d, &error)) << error;
  Bench bench(d);
  BridgeCard& card = *bench.Bridge(0);
  // Load an image and send PLAY on port 1 as a driver would.
  Mapped m(card);
  auto* bar1 = m.bar1;
  ASSERT_TRUE(card.Configured());
  const uint8_t play[] = {0x20, 0x01, 0x21};
  for (uint8_t b : play) {
    const uint32_t v = READ_REGISTER_ULONG(bar1 + bridge::kSerialData / 4);
    ASSERT_TRUE(v & (1u << 26));
    WRITE_REGISTER_ULONG(bar1 + bridge::kSerialData / 4, 1u << 24 | uint32_t(b) << 16 | 1u << 27);
    tarn::clock::Advance(kSerialByteNs);
  }
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Play);
  const uint32_t from = bench.Vtr(0).Position();
  const size_t fields = card.OnAir().size();
  for (int i = 0; i < 1001; ++i) tarn::clock::Advance(1'000'000);  // 1.001 s in 1 ms steps
  EXPECT_EQ(card.OnAir().size() - fields, 60u * 2) << "60 fields of 59.94i on each of two outputs";
  EXPECT_NEAR(double(bench.Vtr(0).Position() - from), 30.0, 1.0) << "30 frames of tape at 29.97";
}

// A deck on a COM-named pseudo-terminal: a program drives it through the
// terminal, and the bench's clock moves its tape.
TEST_F(BenchRun, ADeckOnAComPortIsDrivenThroughItsTerminalAndClockedByTheBench) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("vtr COM9 rate=25\n", &d, &error)) << error;
  Bench bench(d);
  ASSERT_NE(bench.Pty(0), nullptr);
  ASSERT_TRUE(bench.Pty(0)->IsOpen());
  const int fd = open(bench.Pty(0)->TerminalPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const uint8_t play[] = {0x20, 0x01, 0x21};
  ASSERT_EQ(write(fd, play, sizeof play), ssize_t(sizeof play));
  uint8_t ack[3] = {};
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got < 3 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      const ssize_t n = read(fd, ack + got, 3 - got);
      if (n > 0) got += size_t(n);
    }
  }
  close(fd);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(ack[0], 0x10);
  EXPECT_EQ(ack[1], 0x01);
  const uint32_t from = bench.Vtr(0).Position();
  for (int i = 0; i < 100; ++i) tarn::clock::Advance(10'000'000);  // 1 s
  EXPECT_EQ(bench.Vtr(0).Position() - from, 25u);
}

// In real time the scheduler's own thread runs the bench.
// A deck's tape holds the bench's known frame at every position of its
// tape range, and nothing outside it; the frame names its position and
// timecode, and a damaged one is not taken for a tape frame.
TEST_F(BenchRun, ADeckTapeHoldsTheKnownFramesOfItsRange) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(
      ParseBench("card bridge 0x210\nvtr card0:0 rate=30 drop=1 tape=00:59:59:20-01:00:00:10\n", &d, &error))
      << error;
  Bench bench(d);
  VtrTape& tape = bench.Vtr(0).Tape();
  const uint32_t first = tape.PositionOf(0x00595920), end = tape.PositionOf(0x01000010);
  ASSERT_EQ(end - first, 20u) << "10 frames either side of the hour";
  EXPECT_EQ(tape.RecordedFrames(), 20u);
  EXPECT_EQ(tape.FrameAt(first - 1), nullptr);
  EXPECT_EQ(tape.FrameAt(end), nullptr);
  for (uint32_t p = first; p < end; ++p) {
    const std::vector<uint8_t>* frame = tape.FrameAt(p);
    ASSERT_NE(frame, nullptr) << p;
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(ReadBenchTapeFrame(frame->data(), frame->size(), &position, &timecode)) << p;
    EXPECT_EQ(position, p);
    EXPECT_EQ(timecode, tape.TimecodeAt(p));
  }
  std::vector<uint8_t> damaged = *tape.FrameAt(first);
  uint32_t position = 0, timecode = 0;
  EXPECT_FALSE(ReadBenchTapeFrame(damaged.data(), damaged.size() - 1, &position, &timecode));
  damaged[5] ^= 1;
  EXPECT_FALSE(ReadBenchTapeFrame(damaged.data(), damaged.size(), &position, &timecode));
}

TEST_F(BenchRun, InRealTimeTheBenchRunsByItself) {
  tarn::clock::UseReal();
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("card bridge 0x210 output=576i50\n", &d, &error)) << error;
  Bench bench(d);
  Mapped m(*bench.Bridge(0));
  ASSERT_TRUE(bench.Bridge(0)->Configured());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bench.Bridge(0)->OnAir().size() < 4 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(bench.Bridge(0)->OnAir().size(), 4u);
}

// A driver that records what the PCI bus gave it: one device per card the
// bench fitted, each with its BARs and its interrupt.
struct Fitted {
  std::vector<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> resources;
};
Fitted* g_fitted = nullptr;

NTSTATUS BenchAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS s = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (s) return s;
  *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return 0;
}
NTSTATUS BenchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
  if (stack->MinorFunction == IRP_MN_START_DEVICE) {
    PCM_RESOURCE_LIST list = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> r;
    if (list)
      for (ULONG i = 0; i < list->List[0].PartialResourceList.Count; ++i)
        r.push_back(list->List[0].PartialResourceList.PartialDescriptors[i]);
    g_fitted->resources.push_back(r);
  }
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS s = IoCallDriver(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    return s;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}
NTSTATUS BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = BenchAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = BenchPnp;
  return 0;
}

TEST_F(BenchRun, TheKernelsBootFitsTheBenchsCards) {
  tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/SystemRoot");
  Fitted fitted;
  g_fitted = &fitted;
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("card bridge 0x210\ncard bridge 0x320\n", &d, &error));
  InstallBenchForBoot(d);
  tarn::kernel::RegisterBootDriver("TarnDriverMT", BenchDriverEntry);
  tarn::kernel::EnableBoot();
  HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // this driver names no device: boot is what counts
  ASSERT_NE(BootedBench(), nullptr);
  ASSERT_EQ(fitted.resources.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const BridgeCard& card = *BootedBench()->Bridge(i);
    int memory = 0, interrupts = 0;
    for (const auto& r : fitted.resources[i]) {
      if (r.Type == CmResourceTypeMemory) {
        EXPECT_EQ(uint64_t(r.u.Memory.Start.QuadPart), card.BarAddress(memory));
        ++memory;
      }
      if (r.Type == CmResourceTypeInterrupt) {
        EXPECT_EQ(r.u.Interrupt.Vector, const_cast<BridgeCard&>(card).Pci().Vector());
        ++interrupts;
      }
    }
    EXPECT_EQ(memory, 3) << "bridge registers, FPGA window, card memory";
    EXPECT_EQ(interrupts, 1);
  }
  // The images the driver loads by default are in place.
  EXPECT_TRUE(std::ifstream(tarn::kernel::SystemRoot() + "/System32/Drivers/Miren_423.rbf").good());
  EXPECT_TRUE(std::ifstream(tarn::kernel::SystemRoot() + "/System32/Drivers/Tolv_089.rbf").good());
  tarn::kernel::ShutdownBoot();
  EXPECT_EQ(BootedBench(), nullptr);
  tarn::kernel::SetBootBench({});
  g_fitted = nullptr;
}

}  // namespace
