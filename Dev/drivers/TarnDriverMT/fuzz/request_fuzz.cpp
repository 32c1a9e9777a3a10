// Fuzz entry: requests of any kind from several handles and threads to the
// bridge-chip driver on its simulated card (see testing/request_fuzz.h). Each
// input starts from a freshly loaded driver and a freshly started card.
#include "testing/request_fuzz.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TarnDriver.h"
#include "bridge/BridgeCard.h"
#include "tarn/registry_store.h"
#include "testing/virtual_steps.h"

namespace {

class BridgeStack : public request_fuzz::Stack {
 public:
  BridgeStack() {
    char folder[] = "/dev/shm/tarn_bridge_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    root_ = folder;
    setenv("TARNFELL_REGISTRY", (root_ + "/registry").c_str(), 1);
    tarn::kernel::Start({.processors = 2});
    tarn::clock::UseVirtual(1'000'000'000);
    pauses_ = std::make_unique<testing_support::PassingPauses>();
    // The stack lives as long as the process; its pause thread must end
    // before the kernel layer's statics go at exit.
    static BridgeStack* self = this;
    std::atexit([] { self->pauses_.reset(); });
    tarn::kernel::SetSystemRoot(root_ + "/SystemRoot");
    std::filesystem::create_directories(root_ + "/SystemRoot/System32/Drivers");
    tarn::registry::CreateKey(tarn::kernel::ServiceKeyPath("TarnDriverMT"));
  }
  void Plug() override {
    scheduler_ = std::make_unique<tarnhw::EventScheduler>();
    tarnhw::BridgeCardConfig config;
    config.cardCode = 0x210;
    config.slot = 1;
    card_ = std::make_unique<tarnhw::BridgeCard>(*scheduler_, config);
    const std::string name =
        card_->Board().design == tarnhw::FpgaDesign::Miren ? "Miren_423.rbf" : "Tolv_089.rbf";
    const auto image = tarnhw::MakeFpgaImage(card_->Board().design, 0x0423, 512);
    std::ofstream(root_ + "/SystemRoot/System32/Drivers/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    driver_ = tarn::kernel::LoadDriver("TarnDriverMT", TarnDriverEntry);
    if (!driver_) abort();
    pdo_ = tarn::kernel::AddPciDevice(card_->Pci().Card());
    if (!pdo_ || tarn::kernel::StartDevice(pdo_, driver_) != STATUS_SUCCESS) abort();
  }
  void Unplug() override {
    tarn::kernel::WaitIdle();
    tarn::kernel::RemoveDevice(pdo_);
    tarn::kernel::UnloadDriver(driver_);
    tarn::kernel::WaitIdle();
    card_.reset();
    scheduler_.reset();
  }

 private:
  std::string root_;
  std::unique_ptr<testing_support::PassingPauses> pauses_;  // the driver's pauses pass
  std::unique_ptr<tarnhw::EventScheduler> scheduler_;
  std::unique_ptr<tarnhw::BridgeCard> card_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BridgeStack* stack = new BridgeStack;
  request_fuzz::Run(*stack).Go(data, size);
  return 0;
}
