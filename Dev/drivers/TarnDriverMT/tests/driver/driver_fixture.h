// Fixture of the driver's tests: a started kernel on virtual time (the
// driver's pauses passing on it), one
// simulated bridge-chip card on the bus with its firmware file in place, the
// driver loaded and the card started through PnP; requests reach it the way
// applications send them (CreateFile, DeviceIoControl, ReadFile, WriteFile).
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/registry_store.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnDriver.h"
#include "bridge/BridgeCard.h"
#include "hwtest/CardTestBase.h"
#include "testing/scratch.h"
#include "testing/virtual_steps.h"

namespace drvtest {

constexpr const char* kService = "TarnDriverMT";

class DriverTest : public tarnhw::CardTestBase {
 protected:
  explicit DriverTest(int processors = 1, uint16_t cardCode = 0x210)
      : CardTestBase({.processors = processors, .passingPauses = true}),
        processors_(processors),
        code_(cardCode) {}

  void SetUp() override {
    CardTestBase::SetUp();
    static std::atomic<int> serial{0};
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/SystemRoot" + std::to_string(serial++));
    const std::string folder = tarn::kernel::SystemRoot() + "/System32/Drivers";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    tarnhw::BridgeCardConfig config;
    config.cardCode = code_;
    config.slot = 1;
    card_ = std::make_unique<tarnhw::BridgeCard>(*scheduler_, config);
    WriteFirmware(DefaultFirmwareName(), Image());
    serviceKey_ = tarn::kernel::ServiceKeyPath(kService);
    tarn::registry::DeleteKey(serviceKey_);
    tarn::registry::CreateKey(serviceKey_);
    BeforeStart();
    driver_ = tarn::kernel::LoadDriver(kService, TarnDriverEntry);
    ASSERT_NE(driver_, nullptr);
    pdo_ = tarn::kernel::AddPciDevice(PciCard());
    ASSERT_NE(pdo_, nullptr);
    if (startCard_) {
      ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), STATUS_SUCCESS);
    }
  }

  void TearDown() override {
    CardTestBase::TearDown();
    tarn::registry::DeleteKey(serviceKey_);  // no setting of this test reaches the next
  }

  void ReleaseCard() override {
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    if (driver_) tarn::kernel::UnloadDriver(driver_);
    tarn::kernel::WaitIdle();
    card_.reset();
  }

  virtual void BeforeStart() {}
  virtual tarn::kernel::PciCard PciCard() { return card_->Pci().Card(); }

  std::vector<uint8_t> Image(size_t payload = 512) {
    return tarnhw::MakeFpgaImage(card_->Board().design, 0x0423, payload);
  }
  std::string DefaultFirmwareName() const {
    return card_->Board().design == tarnhw::FpgaDesign::Miren ? "Miren_423.rbf" : "Tolv_089.rbf";
  }
  void WriteFirmware(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(tarn::kernel::SystemRoot() + "/System32/Drivers/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void SetDword(const std::string& name, uint32_t value) {
    tarn::registry::SetValue(serviceKey_, name, 4 /*REG_DWORD*/, &value, 4);
  }
  bool GetDword(const std::string& name, uint32_t* value) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (tarn::registry::QueryValue(serviceKey_, name, &type, &data) != 0 || data.size() != 4) return false;
    memcpy(value, data.data(), 4);
    return true;
  }

  // The card device the driver made for the card, and its extension.
  PDEVICE_OBJECT Device() const { return pdo_ ? pdo_->AttachedDevice : nullptr; }
  PDEVICE_EXTENSION Ext() const { return Device() ? ExtensionOf(Device()) : nullptr; }

  HANDLE Open(bool overlapped = false, int card = 0) {
    const std::string name = "\\\\.\\TarnfellCard" + std::to_string(card);
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }

  // A control request; false with *error set when it failed.
  bool Control(HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
               DWORD* returned = nullptr, DWORD* error = nullptr) {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength, &n, nullptr);
    if (returned) *returned = n;
    if (error) *error = ok ? 0 : GetLastError();
    return ok;
  }

  int processors_;
  uint16_t code_;
  bool startCard_ = true;
  std::unique_ptr<tarnhw::BridgeCard> card_;
  std::string serviceKey_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::mutex lock_;
};

}  // namespace drvtest
