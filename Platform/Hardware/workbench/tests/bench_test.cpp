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
#include <cstring>
#include <filesystem>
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
      "vtr COM7 rate=30 drop=1 start=00:59:50:00 nak=24.31:2 nak=20.30 video=1\n",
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
  EXPECT_EQ(b.vtrs[0].videoCard, -1) << "a deck on a card's port has its video on that card";
  EXPECT_EQ(b.vtrs[1].comName, "COM7");
  EXPECT_EQ(b.vtrs[1].videoCard, 1);
  EXPECT_TRUE(b.vtrs[1].config.dropFrame);
  EXPECT_GT(b.vtrs[1].config.startPosition, 0u);
  // Refusals: every CUE UP WITH DATA from the second on, every PREROLL.
  ASSERT_EQ(b.vtrs[1].faults.size(), 2u);
  EXPECT_EQ(b.vtrs[1].faults[0].kind, VtrFaultKind::Nak);
  EXPECT_EQ(b.vtrs[1].faults[0].cmd1, 0x24);
  EXPECT_EQ(b.vtrs[1].faults[0].cmd2, 0x31);
  EXPECT_EQ(b.vtrs[1].faults[0].skip, 1);
  EXPECT_EQ(b.vtrs[1].faults[1].cmd1, 0x20);
  EXPECT_EQ(b.vtrs[1].faults[1].cmd2, 0x30);
  EXPECT_EQ(b.vtrs[1].faults[1].skip, 0);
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
      {"vtr COM1 nak=24", "bad deck setting"},
      {"vtr COM1 nak=24.g1", "bad deck setting"},
      {"vtr COM1 nak=24.31:0", "bad deck setting"},
      {"vtr COM1 nak=124.31", "bad deck setting"},
      {"vtr COM1 video=0", "bad deck setting"},
      {"card bridge 0x210\nvtr card0:0 video=0", "bad deck setting"},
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

// The deck's pictures on its card: while it plays, the tape frame under its
// heads begins each picture the card captures (one tape frame per card frame,
// in order); stopped, the card captures its own test picture. Recording, it
// takes the first bytes of the frame the card has on air; with the output
// switched off it records nothing and the tape keeps what it held.
TEST_F(BenchRun, ADeckPlaysIntoTheCardsInputAndRecordsItsOutput) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(
      ParseBench("card bridge 0x210 sdia=486i59.94 output=486i59.94\n"
                 "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:00:10:00\n",
                 &d, &error))
      << error;
  Bench bench(d);
  BridgeCard& card = *bench.Bridge(0);
  Mapped m(card);
  ASSERT_TRUE(card.Configured());
  auto setFpga = [&](uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(m.bar1 + offset / 4, value); };
  auto send = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
      ASSERT_TRUE(READ_REGISTER_ULONG(m.bar1 + bridge::kSerialData / 4) & (1u << 26));
      setFpga(bridge::kSerialData, uint32_t(b) << 16 | 1u << 27);  // port 0
      tarn::clock::Advance(kSerialByteNs);
    }
  };
  constexpr uint32_t kCaptureAt = 0x200000, kOnAirAt = 0x300000;
  constexpr int64_t kFrameNs = 1'001'000'000 / 30;
  setFpga(bridge::kInputFrameAddress[0], kCaptureAt);
  setFpga(bridge::kInputControl[0], 0x14800 | bridge::kCaptureEnable);  // SDI A, 10-bit, frames
  // The picture of each frame the card writes, from its first bytes.
  auto nextPicture = [&](std::vector<uint8_t>* head) {
    const size_t before = card.InputFrames().size();
    for (int i = 0; i < 200 && card.InputFrames().size() == before; ++i) tarn::clock::Advance(kFrameNs / 20);
    ASSERT_GT(card.InputFrames().size(), before);
    std::lock_guard l(card.Lock());
    head->resize(kBenchTapeFrameBytes);
    ASSERT_TRUE(card.Memory().Read(kCaptureAt, head->data(), head->size()));
  };

  std::vector<uint8_t> head;
  nextPicture(&head);
  nextPicture(&head);
  uint32_t magic = 0;
  std::memcpy(&magic, head.data(), 4);
  EXPECT_EQ(magic, 0x4E494654u) << "a stopped deck: the card's own test picture";

  send({0x20, 0x01, 0x21});  // PLAY
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Play);
  nextPicture(&head);  // the frame under way when the deck started
  std::vector<uint32_t> positions;
  for (int i = 0; i < 12; ++i) {
    nextPicture(&head);
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(ReadBenchTapeFrame(head.data(), head.size(), &position, &timecode)) << "picture " << i;
    EXPECT_EQ(timecode, bench.Vtr(0).Tape().TimecodeAt(position));
    positions.push_back(position);
  }
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_EQ(positions[i], positions[i - 1] + 1) << i;
  {
    std::lock_guard l(card.Lock());
    const uint32_t lineBytes = uint32_t(card.InputFrames().back().bytes / FindVideoTiming(1)->lines);
    uint32_t line1 = 0;
    ASSERT_TRUE(card.Memory().Read(kCaptureAt + lineBytes, &line1, 4));
    EXPECT_EQ(line1, 0x4E494654u) << "the rest of the picture is the card's";
  }

  // Recording: a known frame on air on output channel 0.
  VtrTape& tape = bench.Vtr(0).Tape();
  const std::vector<uint8_t> shown = BenchTapeFrame(777, 0x12345678);
  {
    std::lock_guard l(card.Lock());
    card.Memory().Write(kOnAirAt, shown.data(), shown.size());
  }
  setFpga(bridge::kOutputFrameAddress[0], kOnAirAt);
  setFpga(bridge::kOutputControl[0], 0);
  tarn::clock::Advance(kFrameNs);
  send({0x20, 0x02, 0x22});  // RECORD
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Record);
  const uint32_t from = bench.Vtr(0).Position();
  for (int i = 0; i < 10; ++i) tarn::clock::Advance(kFrameNs);
  const uint32_t to = bench.Vtr(0).Position();
  ASSERT_GE(to - from, 9u);
  for (uint32_t p = from + 1; p <= to; ++p) {
    ASSERT_NE(tape.FrameAt(p), nullptr) << p;
    EXPECT_EQ(*tape.FrameAt(p), shown) << p;
  }

  // The output switched off: the tape keeps the bench's frames.
  setFpga(bridge::kOutputControl[0], bridge::kOutputOff);
  tarn::clock::Advance(kFrameNs);
  const uint32_t offFrom = bench.Vtr(0).Position();
  for (int i = 0; i < 5; ++i) tarn::clock::Advance(kFrameNs);
  const uint32_t offTo = bench.Vtr(0).Position();
  ASSERT_GE(offTo - offFrom, 4u);
  for (uint32_t p = offFrom + 1; p <= offTo; ++p) {
    uint32_t position = 0, timecode = 0;
    ASSERT_NE(tape.FrameAt(p), nullptr) << p;
    EXPECT_TRUE(ReadBenchTapeFrame(tape.FrameAt(p)->data(), tape.FrameAt(p)->size(), &position, &timecode));
    EXPECT_EQ(position, p);
  }
}

// A deck and its card share the house reference: the deck's tape moves as
// each output frame begins, so the frame that begins on air there is the one
// a recording deck takes at the position it reaches, and the card's input
// (fed by the deck) latches that position's picture at the same instant.
// On clocks of their own the deck would record and show a frame off.
TEST_F(BenchRun, ADeckMovesWithTheCardsOutputFramesAndItsInputFollows) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(
      ParseBench("card bridge 0x210 sdia=486i59.94 output=486i59.94\n"
                 "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:00:10:00\n",
                 &d, &error))
      << error;
  Bench bench(d);
  BridgeCard& card = *bench.Bridge(0);
  Mapped m(card);
  ASSERT_TRUE(card.Configured());
  auto setFpga = [&](uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(m.bar1 + offset / 4, value); };
  auto send = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
      ASSERT_TRUE(READ_REGISTER_ULONG(m.bar1 + bridge::kSerialData / 4) & (1u << 26));
      setFpga(bridge::kSerialData, uint32_t(b) << 16 | 1u << 27);  // port 0
      tarn::clock::Advance(kSerialByteNs);
    }
  };
  constexpr uint32_t kCaptureAt = 0x200000, kOnAir[2] = {0x300000, 0x400000};
  setFpga(bridge::kInputFrameAddress[0], kCaptureAt);
  setFpga(bridge::kInputControl[0], 0x14800 | bridge::kCaptureEnable);  // SDI A, 10-bit, frames
  setFpga(bridge::kOutputControl[0], 0);
  // The newest frame start on output channel 0: its field and first bytes.
  auto lastStart = [&](uint64_t* field, std::vector<uint8_t>* head) {
    for (const OnAirField& f : card.OnAir())
      if (f.channel == 0 && !f.secondField) {
        *field = f.field;
        head->assign(f.head.begin(), f.head.end());
      }
  };
  // Runs the bench in 1 ms steps; at each output frame start notes the
  // deck's position, the head on air, and the picture the card wrote for the
  // frame latched at the start before.
  struct Start {
    uint32_t position;
    std::vector<uint8_t> head;
    std::vector<uint8_t> captured;
  };
  auto run = [&](int frames, bool alternate) {
    std::vector<Start> starts;
    uint64_t seen = 0;
    std::vector<uint8_t> head;
    lastStart(&seen, &head);
    for (int step = 0; step < (frames + 2) * 34 && int(starts.size()) < frames; ++step) {
      tarn::clock::Advance(1'000'000);
      uint64_t field = seen;
      lastStart(&field, &head);
      if (field == seen) continue;
      seen = field;
      Start s{bench.Vtr(0).Position(), head, std::vector<uint8_t>(kBenchTapeFrameBytes)};
      {
        std::lock_guard l(card.Lock());
        card.Memory().Read(kCaptureAt, s.captured.data(), s.captured.size());
      }
      starts.push_back(std::move(s));
      // The next frame shows the other buffer, from a moment inside this one.
      if (alternate) setFpga(bridge::kOutputFrameAddress[0], kOnAir[starts.size() % 2]);
    }
    return starts;
  };

  send({0x20, 0x01, 0x21});  // PLAY
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Play);
  const auto played = run(12, false);
  ASSERT_EQ(played.size(), 12u);
  for (size_t i = 2; i < played.size(); ++i) {
    EXPECT_EQ(played[i].position, played[i - 1].position + 1) << "one tape frame an output frame, " << i;
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(
        ReadBenchTapeFrame(played[i].captured.data(), played[i].captured.size(), &position, &timecode))
        << i;
    EXPECT_EQ(position, played[i - 1].position)
        << "the input latched the position reached at its start, " << i;
  }

  VtrTape& tape = bench.Vtr(0).Tape();
  for (int b = 0; b < 2; ++b) {
    const std::vector<uint8_t> frame = BenchTapeFrame(900 + uint32_t(b), 0x01000000 + uint32_t(b));
    std::lock_guard l(card.Lock());
    card.Memory().Write(kOnAir[b], frame.data(), frame.size());
  }
  setFpga(bridge::kOutputFrameAddress[0], kOnAir[0]);
  send({0x20, 0x02, 0x22});  // RECORD
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Record);
  const auto recorded = run(10, true);
  ASSERT_EQ(recorded.size(), 10u);
  for (size_t i = 1; i < recorded.size(); ++i) {
    const std::vector<uint8_t>* onTape = tape.FrameAt(recorded[i].position);
    ASSERT_NE(onTape, nullptr) << i;
    EXPECT_EQ(*onTape, recorded[i].head) << "the frame that began on air as the deck reached it, " << i;
  }
  EXPECT_NE(recorded[1].head, recorded[2].head) << "the output alternated";
}

}  // namespace

namespace {

// A deck whose line names a tape file keeps its tape there: the file is
// read when the bench is built, written once a recording ends and when the
// bench is taken down, so the next bench (or another process) finds what was
// recorded. A file that cannot be read is reported and left as it was.
TEST_F(BenchRun, ADeckKeepsItsTapeInTheFileItsLineNames) {
  const std::string folder = testing_support::ScratchRoot() + "/tapes";
  std::filesystem::create_directories(folder);
  const std::string tapeFile = folder + "/deck0.tape";
  std::filesystem::remove(tapeFile);
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("card bridge 0x210 sdia=486i59.94 output=486i59.94\n"
                         "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:00:10:00 tapefile=" +
                             tapeFile + "\n",
                         &d, &error))
      << error;
  ASSERT_EQ(d.vtrs[0].tapeFile, tapeFile);
  constexpr int64_t kFrameNs = 1'001'000'000 / 30;
  const std::vector<uint8_t> shown = BenchTapeFrame(777, 0x12345678);
  uint32_t from = 0, to = 0;
  {
    Bench bench(d);
    EXPECT_FALSE(std::filesystem::exists(tapeFile)) << "nothing recorded yet";
    BridgeCard& card = *bench.Bridge(0);
    Mapped m(card);
    ASSERT_TRUE(card.Configured());
    auto setFpga = [&](uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(m.bar1 + offset / 4, value); };
    auto send = [&](std::initializer_list<uint8_t> bytes) {
      for (uint8_t b : bytes) {
        ASSERT_TRUE(READ_REGISTER_ULONG(m.bar1 + bridge::kSerialData / 4) & (1u << 26));
        setFpga(bridge::kSerialData, uint32_t(b) << 16 | 1u << 27);  // port 0
        tarn::clock::Advance(kSerialByteNs);
      }
    };
    {
      std::lock_guard l(card.Lock());
      card.Memory().Write(0x300000, shown.data(), shown.size());
    }
    setFpga(bridge::kOutputFrameAddress[0], 0x300000);
    setFpga(bridge::kOutputControl[0], 0);
    tarn::clock::Advance(kFrameNs);
    send({0x20, 0x02, 0x22});  // RECORD
    ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Record);
    from = bench.Vtr(0).Position();
    for (int i = 0; i < 10; ++i) tarn::clock::Advance(kFrameNs);
    EXPECT_FALSE(std::filesystem::exists(tapeFile)) << "written while the deck still records";
    send({0x20, 0x00, 0x20});  // STOP
    to = bench.Vtr(0).Position();
    for (int i = 0; i < 3; ++i) tarn::clock::Advance(kFrameNs);
    // The recording ended: the file holds the tape as the deck has it.
    std::unique_ptr<VtrTape> kept = ReadTapeFile(tapeFile, &error);
    ASSERT_NE(kept, nullptr) << error;
    EXPECT_EQ(kept->Frames(), bench.Vtr(0).Tape().Frames());
    ASSERT_GE(to - from, 9u);
    for (uint32_t p = from + 1; p <= to; ++p) {
      ASSERT_NE(kept->FrameAt(p), nullptr) << p;
      EXPECT_EQ(*kept->FrameAt(p), shown) << p;
    }
    // Recorded after the last write: kept when the bench goes.
    bench.Vtr(0).Tape().Record(20, {42});
  }
  {
    Bench again(d);
    VtrTape& tape = again.Vtr(0).Tape();
    EXPECT_EQ(again.Vtr(0).Position(), tape.PositionOf(0x01000000)) << "parked at the deck's start";
    ASSERT_NE(tape.FrameAt(20), nullptr);
    EXPECT_EQ(*tape.FrameAt(20), std::vector<uint8_t>{42});
    for (uint32_t p = from + 1; p <= to; ++p) {
      ASSERT_NE(tape.FrameAt(p), nullptr) << p;
      EXPECT_EQ(*tape.FrameAt(p), shown) << p;
    }
    uint32_t position = 0, timecode = 0;
    ASSERT_NE(tape.FrameAt(to + 5), nullptr);
    EXPECT_TRUE(ReadBenchTapeFrame(tape.FrameAt(to + 5)->data(), 16, &position, &timecode));
  }
  // A damaged file: reported, the deck runs on the bench's tape, and the
  // file is never written over.
  {
    std::ofstream(tapeFile, std::ios::binary) << "TFTAPE01 damaged";
  }
  {
    Bench damaged(d);
    EXPECT_EQ(damaged.Vtr(0).Tape().FrameAt(20), nullptr);
    EXPECT_FALSE(damaged.SaveTape(0));
  }
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_NE(checks_[0].find("deck0.tape"), std::string::npos) << checks_[0];
  EXPECT_NE(checks_[0].find("the file is kept"), std::string::npos) << checks_[0];
  checks_.clear();
  std::ifstream in(tapeFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "TFTAPE01 damaged");
}

// A newest-family card whose line names a flash file keeps its configuration
// flash there, as the part keeps it over power off: the next bench (another
// process) starts the card from the image written before. A file that is
// not a flash is reported, the card starts from its factory flash and the
// file is left as it was.
TEST_F(BenchRun, ANewestFamilyCardKeepsItsFlashInTheFileItsLineNames) {
  const std::string folder = testing_support::ScratchRoot() + "/flashes";
  std::filesystem::create_directories(folder);
  const std::string flashFile = folder + "/card0.flash";
  std::filesystem::remove(flashFile);
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("card quill 30 flashfile=" + flashFile + "\n", &d, &error)) << error;
  const std::vector<uint8_t> image = MakeQuillImage(30, 300, 3001);
  uint32_t factory = 0;
  {
    Bench bench(d);
    factory = bench.Quill(0)->FirmwareVersion();
    ASSERT_NE(factory, 300u);
    bench.Quill(0)->WriteFlashImage(image);
  }
  ASSERT_EQ(std::filesystem::file_size(flashFile), size_t(kFlashWords) * 2);
  {
    Bench again(d);
    EXPECT_TRUE(again.Quill(0)->Configured());
    EXPECT_EQ(again.Quill(0)->FirmwareVersion(), 300u) << "the card started from the kept image";
    for (size_t i = 0; i < image.size(); i += 2)
      ASSERT_EQ(again.Quill(0)->FlashWord(kFlashImageStart + uint32_t(i / 2)),
                uint16_t(image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0xFF00)))
          << i;
  }
  {
    std::ofstream(flashFile, std::ios::binary | std::ios::trunc) << "not a flash";
  }
  {
    Bench damaged(d);
    EXPECT_EQ(damaged.Quill(0)->FirmwareVersion(), factory);
  }
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_NE(checks_[0].find("card0.flash"), std::string::npos) << checks_[0];
  checks_.clear();
  std::ifstream in(flashFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not a flash");
  EXPECT_FALSE(ParseBench("card quill 30 flashfile=\n", &d, &error));
  EXPECT_FALSE(ParseBench("card bridge 0x210 flashfile=x.flash\n", &d, &error));
}

// A bench file names tape files from its own folder.
TEST(BenchDescription, TapeFilesAreNamedFromTheBenchFilesFolder) {
  const std::string folder = testing_support::ScratchRoot() + "/benchfolder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/b.bench") << "card bridge 0x210\nvtr card0:0 tapefile=deck.tape\n"
                                        "vtr COM4 tapefile=/abs/other.tape\n";
  setenv("TARNFELL_BENCH", (folder + "/b.bench").c_str(), 1);
  BenchDescription b;
  std::string error;
  ASSERT_TRUE(BenchFromEnvironment(&b, &error)) << error;
  unsetenv("TARNFELL_BENCH");
  ASSERT_EQ(b.vtrs.size(), 2u);
  EXPECT_EQ(b.vtrs[0].tapeFile, folder + "/deck.tape");
  EXPECT_EQ(b.vtrs[1].tapeFile, "/abs/other.tape");
  EXPECT_FALSE(ParseBench("vtr COM4 tapefile=\n", &b, &error));
}

}  // namespace
