// Fixtures of the kernel layer's tests: a started kernel whose checks are
// collected (any check a test did not ask for fails it), and a test card
// started under the test driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/kernel.h"
#include "tarn/registry_store.h"
#include "test_driver.h"
#include "testing/scratch.h"

// Starts a simulated kernel before each test and stops it afterwards, turning each check message
// the test did not claim into a failure. Messages reach a mutex-guarded list through the check
// handler; a test claims the ones it expects by text, and the rest are reported at teardown. The
// card fixture builds on this: it writes a firmware file and a service key, registers a card model
// as device memory, then loads the driver and starts the device. Teardown runs the other way,
// ending with the kernel itself.
class KernelTest : public ::testing::Test {
 protected:
  explicit KernelTest(int processors = 1) : processors_(processors) {}

  // The handler goes in before the kernel starts, so a check raised during the start is collected
  // too.
  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      checks_.push_back(m);
    });
    tarn::kernel::Start({.processors = processors_});
  }

  // The kernel stops while the handler is still set, so checks raised by the shutdown count. The
  // handler captures this object and must be cleared before it goes away.
  void TearDown() override {
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "unexpected kernel check: " << m;
  }

  // The checks fired so far whose text holds `fragment` (taken off the list).
  int TakeChecks(const std::string& fragment) {
    std::lock_guard l(lock_);
    int n = 0;
    for (auto it = checks_.begin(); it != checks_.end();) {
      if (it->find(fragment) != std::string::npos) {
        ++n;
        // Erasing yields the next element, so only the other branch advances.
        it = checks_.erase(it);
      } else {
        ++it;
      }
    }
    return n;
  }
  // Leaves the messages on the list, so printing them does not claim them.
  std::string AllChecks() {
    std::lock_guard l(lock_);
    std::string s;
    for (auto& m : checks_) s += m + "\n";
    return s;
  }

 private:
  int processors_;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

class CardTest : public KernelTest {
 protected:
  explicit CardTest(int processors = 2) : KernelTest(processors) {}

  static std::string FirmwarePath() {
    return tarn::kernel::SystemRoot() + "/System32/Drivers/" + testdrv::kFirmwareName;
  }

  void SetUp() override {
    KernelTest::SetUp();
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/SystemRoot");
    std::string folder = tarn::kernel::SystemRoot() + "/System32/Drivers";
    std::string mk = "mkdir -p '" + folder + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    firmware_.resize(5000);
    // Gives 3, 10, 17 and so on, wrapping at 256: byte 37 is 262 - 256 = 6.
    for (size_t i = 0; i < firmware_.size(); ++i) firmware_[i] = char(i * 7 + 3);
    std::ofstream(FirmwarePath(), std::ios::binary)
        .write(firmware_.data(), std::streamsize(firmware_.size()));
    std::string key = tarn::kernel::ServiceKeyPath(testdrv::kServiceName);
    tarn::registry::CreateKey(key);
    uint32_t value = 1234;
    tarn::registry::SetValue(key, "BufferSize", 4 /*REG_DWORD*/, &value, 4);
    model_ = std::make_shared<testdrv::CardModel>();
    tarn::kernel::AddDeviceMemory(testdrv::kBar0, testdrv::kBar0Length, model_);
    driver_ = tarn::kernel::LoadDriver(testdrv::kServiceName, testdrv::DriverEntry);
    ASSERT_NE(driver_, nullptr);
    pdo_ = tarn::kernel::AddPciDevice(Card());
    ASSERT_NE(pdo_, nullptr);
    if (start_) {
      ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
    }
  }

  // Also runs when an assertion ended SetUp early, hence the null tests. The device goes before
  // its driver.
  void TearDown() override {
    tarn::kernel::WaitIdle();
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    if (driver_) tarn::kernel::UnloadDriver(driver_);
    tarn::kernel::RemoveDeviceMemory(testdrv::kBar0);
    tarn::kernel::SetMapRegisterLimit(64);
    KernelTest::TearDown();
  }

  tarn::kernel::PciCard Card() {
    tarn::kernel::PciCard card;
    card.subsystem_id = 0x120;
    card.write_config = [this](ULONG offset, const void* data, ULONG length) {
      // Offset 4 with two bytes is the PCI command register; other writes are accepted but not
      // counted.
      if (offset == 4 && length == 2) config_writes_++;
      return length;
    };
    card.bars = {{testdrv::kBar0, testdrv::kBar0Length}};
    card.vector = testdrv::kVector;
    return card;
  }

  bool start_ = true;
  std::atomic<int> config_writes_{0};
  std::vector<char> firmware_;
  std::shared_ptr<testdrv::CardModel> model_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};
