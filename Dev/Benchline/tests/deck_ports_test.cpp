// The deck port list from the bench's pseudo-terminals and its cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <tarn/comm_ports.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

#include "DeckPorts.h"
#include "VirtualCard.h"

namespace {

// A pseudo-terminal given a COM number for the life of the object.
class BenchPort {
 public:
  explicit BenchPort(int number) : number_(number) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // A failure here leaves registered_ false, which the tests see through ok(); the destructor
    // still closes a master that was opened.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    registered_ = tarn::comm::RegisterPort(number, ptsname(master_));
  }
  ~BenchPort() {
    // The number is withdrawn before the master closes, so it never names a terminal whose other
    // end is gone.
    tarn::comm::UnregisterPort(number_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return registered_; }

 private:
  int number_;
  int master_ = -1;
  bool registered_ = false;
};

std::vector<std::string> build() {
  // The list outlives a single build, so entries from an earlier case must go first.
  DeckPortList().clear();
  buildDeckPortList();
  return DeckPortList();
}

TEST(DeckPorts, PortsThatOpenThenTheCardsPort) {
  BenchPort com1(1), com3(3), com12(12), com99(99), com100(100), busy(5);
  for (const BenchPort* p : {&com1, &com3, &com12, &com99, &com100, &busy}) ASSERT_TRUE(p->ok());
  // Another program holds COM5 while the list is built.
  HANDLE held =
      CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  // COM5 is missing because it is held, and COM100 although it is registered: the highest number
  // expected is 99. Two cards still give one card entry, placed last.
  struct Case {
    unsigned cards;
    std::vector<std::string> names;
  } cases[] = {
      {1, {"COM1", "COM3", "COM12", "COM99", kCardDeckPortName}},
      {2, {"COM1", "COM3", "COM12", "COM99", kCardDeckPortName}},
      {0, {"COM1", "COM3", "COM12", "COM99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cards);
    // Each case gets its own bench; installed is destroyed before it, so no cards carry over to
    // the next count.
    tarn::VirtualCardBench bench;
    for (unsigned i = 0; i < c.cards; ++i) bench.AddCard();
    auto installed = bench.Install();
    EXPECT_EQ(build(), c.names);
  }
  CloseHandle(held);
  // The list does not hold the ports open.
  HANDLE again =
      CreateFileA("\\\\.\\COM12", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Share mode 0 asks for exclusive use, so a handle left open by the build would make this fail.
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST(DeckPorts, NoPortAndNoCardGiveAnEmptyList) {
  tarn::VirtualCardBench bench;
  auto installed = bench.Install();
  EXPECT_TRUE(build().empty());
}

}  // namespace
