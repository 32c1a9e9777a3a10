// The virtual stack stepped a frame at a time: the deck on the card's RS-422
// port and the card's field count move as one. On its own clock, paced: a
// thread of the engines with work due holds the card's next field.
#include "virtual_stack.h"

#include <Loomset3.h>
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "workbench/Bench.h"

namespace stackrun {
namespace {

using namespace std::chrono_literals;

constexpr char kBench[] =
    "card bridge 0x210 sdia=486i59.94 embedded.sdia=8 timecode.sdia=01:00:00:00 tcrate.sdia=30\n"
    "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n";

struct Device {
  Device() : at(LoomsetFactory4()) {}
  ~Device() {
    if (!at) return;
    at->device_detach();
    LoomsetDestroy(at);
  }
  CLoomset4* at;
};

// One 9-pin message, its checksum added, through the card's port 0; the
// deck's reply.
std::vector<uint8_t> Exchange(CLoomset4* device, std::vector<uint8_t> message) {
  uint8_t sum = 0;
  for (uint8_t b : message) sum = uint8_t(sum + b);
  message.push_back(sum);
  device->WriteSerialPort(SERIAL_COMMAND_WRITE, message.data(), unsigned(message.size()));
  uint8_t reply[32] = {};
  const int n = device->ReadSerialPort(SERIAL_COMMAND_READ, reply, sizeof reply);
  return std::vector<uint8_t>(reply, reply + std::max(n, 0));
}

// The deck's time asked for just as a frame begins (the deck's poll, woken
// by the last frame and run late by a busy host): the answer names the frame
// of the field count the card shows once it is in. The deck had moved and
// the card not yet counted the frame: an answer given then filed the next
// frame's timecode under the last frame's count, and the capture filed a
// picture under its neighbour's timecode.
TEST(VirtualStackDeck, ATimeSenseAsAFrameBeginsNamesTheFrameOfTheCountAfterIt) {
  tarnhw::BenchDescription description;
  std::string error;
  ASSERT_TRUE(tarnhw::ParseBench(kBench, &description, &error)) << error;
  const std::vector<FamilyBench> families = FamiliesOf(description);
  ASSERT_EQ(families.size(), 1u);
  VirtualStack stack(families[0]);
  ASSERT_TRUE(stack.Open(0, &error)) << error;
  {
    Device device;
    int cards = 0;
    ASSERT_NE(device.at, nullptr);
    ASSERT_EQ(device.at->device_enumerate(&cards), 0);
    ASSERT_EQ(device.at->device_attach(1, 0), 0);
    const std::vector<uint8_t> ack = Exchange(device.at, {0x20, 0x01});  // PLAY
    ASSERT_EQ(ack, (std::vector<uint8_t>{0x10, 0x01, 0x11}));
    for (int i = 0; i < 10; ++i) stack.Tick();

    std::vector<uint8_t> reply;
    unsigned countAfter = 0;
    std::atomic<bool> answered{false};
    std::thread asker;
    stack.SetInsideTickForTesting([&] {
      asker = std::thread([&] {
        reply = Exchange(device.at, {0x61, 0x0C, 0x01});  // CURRENT TIME SENSE, LTC
        device.at->get_input_video_synch_count(&countAfter);
        answered.store(true);
      });
      // The answer may well wait for the tick: it is given its chance here.
      for (int i = 0; i < 200 && !answered.load(); ++i) std::this_thread::sleep_for(1ms);
    });
    unsigned countBefore = 0;
    device.at->get_input_video_synch_count(&countBefore);
    const uint32_t positionBefore = stack.Deck().Position();
    stack.Tick();
    asker.join();
    stack.SetInsideTickForTesting(nullptr);
    const uint32_t positionAfter = stack.Deck().Position();
    ASSERT_EQ(positionAfter, positionBefore + 1) << "the deck plays";

    ASSERT_GE(reply.size(), 7u);
    ASSERT_EQ(reply[0], 0x74);
    const uint32_t word =
        uint32_t(reply[2]) | uint32_t(reply[3]) << 8 | uint32_t(reply[4]) << 16 | uint32_t(reply[5]) << 24;
    const uint32_t shown = countAfter == countBefore ? positionBefore : positionAfter;
    EXPECT_EQ(word & 0x3F7F7F3Fu, stack.Deck().Tape().TimecodeAt(shown) & 0x3F7F7F3Fu)
        << "field count " << countAfter << " after the answer, " << countBefore << " before the frame";
  }
  stack.Close();
}

// With TARNFELL_CLOCK=paced the stack's clock waits for a thread that keeps
// pace and has work due (here: out of the layer's waits for half a second
// and more, as a play-out reader the disk holds back): no field reaches the
// card meanwhile, past the one of a tick already under way. Unpaced, the card
// counted some thirty fields over the same while and the reader came back
// to an output that had run dry.
TEST(VirtualStackClock, PacedTheCardsFieldsWaitForAThreadWithWorkDue) {
  tarnhw::BenchDescription description;
  std::string error;
  ASSERT_TRUE(tarnhw::ParseBench(kBench, &description, &error)) << error;
  const std::vector<FamilyBench> families = FamiliesOf(description);
  ASSERT_EQ(families.size(), 1u);
  VirtualStack stack(families[0]);
  setenv("TARNFELL_CLOCK", "paced", 1);
  const bool opened = stack.Open(1.0, &error);
  unsetenv("TARNFELL_CLOCK");
  ASSERT_TRUE(opened) << error;
  {
    Device device;
    int cards = 0;
    ASSERT_NE(device.at, nullptr);
    ASSERT_EQ(device.at->device_enumerate(&cards), 0);
    ASSERT_EQ(device.at->device_attach(1, 0), 0);
    auto fields = [&] {
      unsigned count = 0;
      device.at->get_input_video_synch_count(&count);
      return count;
    };
    // The clock runs.
    const unsigned first = fields();
    for (int i = 0; i < 1000 && fields() == first; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(fields(), first) << "the stack's clock does not run";

    // The thread keeps its work due (busy on a processor, outside the
    // layer's waits) until both counts are read, however late the host
    // runs this thread.
    std::atomic<bool> busy{false}, release{false};
    std::thread reader([&] {
      tarn::clock::KeepPace pace;
      busy.store(true);
      while (!release.load()) std::this_thread::yield();
    });
    while (!busy.load()) std::this_thread::sleep_for(1ms);
    const unsigned before = fields();
    std::this_thread::sleep_for(500ms);
    const unsigned during = fields();
    release.store(true);
    reader.join();
    EXPECT_LE(during - before, 2u) << "fields counted while a thread had work due";
    // Its work done, the fields come again.
    for (int i = 0; i < 1000 && fields() == during; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(fields(), during) << "the clock stayed held";
  }
  stack.Close();
}

}  // namespace
}  // namespace stackrun
