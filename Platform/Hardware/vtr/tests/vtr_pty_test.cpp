// The deck on a real pseudo-terminal, driven from the terminal end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "vtr/VtrPtyPort.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the deck behind a pseudo-terminal and talks to it through the terminal end, as a program
// with a serial port would. ReadFor gathers replies in 10 ms polls until it has the wanted count
// or time runs out; it may return fewer bytes, or more if they came together.
Bytes ReadFor(int fd, size_t wanted, int timeoutMs) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < wanted && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    uint8_t b[64];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) got.insert(got.end(), b, b + n);
  }
  return got;
}

TEST(VtrPtyPort, AnswersOnTheTerminalEnd) {
  tarnhw::VtrModel vtr;
  tarnhw::VtrPtyPort port(vtr);
  ASSERT_TRUE(port.Open());
  ASSERT_FALSE(port.TerminalPath().empty());
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  const int fd = ::open(port.TerminalPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // A message written a byte at a time, as the COM adaptor writes.
  const uint8_t play[3] = {0x20, 0x01, 0x21};
  // The third byte is the checksum, 0x20 + 0x01 = 0x21.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(fd, play + i, 1), 1);
  EXPECT_EQ(ReadFor(fd, 3, 2000), (Bytes{0x10, 0x01, 0x11}));
  EXPECT_EQ(vtr.Mode(), tarnhw::VtrMode::Play);
  ::close(fd);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

TEST(VtrPtyPort, FragmentFollowedBySilenceIsForgotten) {
  tarnhw::VtrConfig config;
  config.receiveGapMs = 10;
  tarnhw::VtrModel vtr(config);
  tarnhw::VtrPtyPort port(vtr);
  ASSERT_TRUE(port.Open());
  const int fd = ::open(port.TerminalPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const uint8_t play[3] = {0x20, 0x01, 0x21};
  ASSERT_EQ(::write(fd, play, 1), 1);
  // Well past the gap: the deck drops the fragment however late it looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Sends the whole message again; a leftover 0x20 in front would shift its bytes and spoil the
  // checksum.
  ASSERT_EQ(::write(fd, play, 3), 3);
  EXPECT_EQ(ReadFor(fd, 3, 2000), (Bytes{0x10, 0x01, 0x11}));
  EXPECT_EQ(vtr.Mode(), tarnhw::VtrMode::Play);
  ::close(fd);
}

TEST(VtrPtyPort, RealTimeClockMovesTheTape) {
  tarnhw::VtrModel vtr;
  tarnhw::VtrPtyPort port(vtr);
  ASSERT_TRUE(port.Open());
  const uint8_t play[3] = {0x20, 0x01, 0x21};
  // Starts play directly on the model, so only the clock is under test here.
  vtr.Receive(play, 3);
  port.RunVideoClock(1000.0);
  // The limit only bounds a failing run: the loop ends as soon as position 20 is reached.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (vtr.Position() < 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(vtr.Position(), 20u);
  port.Close();
}

}  // namespace
