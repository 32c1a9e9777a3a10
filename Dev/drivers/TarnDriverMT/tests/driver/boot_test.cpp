// The driver library as the kernel layer boots it: loaded by name for the
// bench's bridge-chip cards, one card device per card, numbered in order.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/registry_store.h>
#include <unistd.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "tarn_ioctl.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace {

// The system root and the service key are prepared before the bench machine is installed, because
// the driver reads its firmware and settings when a card starts. Each card is then opened by its
// device name and queried.
TEST(DriverBoot, TheBenchsBridgeCardsStartUnderTheDriverLibrary) {
  std::vector<std::string> checks;
  std::mutex lock;
  // The handler may run on the driver's threads, so it only collects messages under the lock.
  tarn::kernel::SetCheckHandler([&](const std::string& m) {
    std::lock_guard l(lock);
    checks.push_back(m);
  });
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
  tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/BootSystemRoot");
  tarn::registry::DeleteKey(tarn::kernel::ServiceKeyPath("TarnDriverMT"));  // default settings
  tarnhw::BenchDescription bench;
  std::string error;
  ASSERT_TRUE(tarnhw::ParseBench("card bridge 0x210 sdia=1080i59.94\ncard bridge 0x320\n", &bench, &error))
      << error;
  tarnhw::InstallBenchMachine(bench, folder);
  for (int card = 0; card < 2; ++card) {
    SCOPED_TRACE(card);
    const std::string name = "\\\\.\\TarnfellCard" + std::to_string(card);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    VideoPropertiesRecord video{};
    DWORD n = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n, nullptr));
    // A successful call must also report the whole record as returned.
    EXPECT_EQ(n, sizeof video);
    EXPECT_NE(video.capabilities, 0u);
    // Device numbers follow the order of the bench text, so card 0 is the 0x210.
    const tarnhw::BridgeCard* fitted = tarnhw::BootedBench()->Bridge(size_t(card));
    ASSERT_NE(fitted, nullptr);
    EXPECT_TRUE(fitted->Configured()) << "the driver loaded the card's image";
    CloseHandle(h);
  }
  // The machine goes first, while checks raised by its removal are still collected. The handler is
  // cleared next, as it refers to locals of this test.
  tarnhw::RemoveBenchMachine();
  tarn::kernel::SetCheckHandler(nullptr);
  for (auto& m : checks) ADD_FAILURE() << "unexpected kernel check: " << m;
}

}  // namespace
