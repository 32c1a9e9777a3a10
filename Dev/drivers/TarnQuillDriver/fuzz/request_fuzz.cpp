// Fuzz entry: requests of any kind from several handles and threads to the
// newest-family driver on its simulated card (see testing/request_fuzz.h).
// Each input starts from a freshly loaded driver and a freshly started card.
#include "testing/request_fuzz.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quill/QuillCard.h"
#include "tarn/registry_store.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

class QuillStack : public request_fuzz::Stack {
 public:
  QuillStack() {
    char folder[] = "/dev/shm/tarn_quill_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    root_ = folder;
    setenv("TARNFELL_REGISTRY", (root_ + "/registry").c_str(), 1);
    tarn::clock::UseVirtual(1'000'000'000);
    tarn::kernel::Start({.processors = 2});
    tarn::kernel::SetMapRegisterLimit(4097);
    tarn::registry::CreateKey(tarn::kernel::ServiceKeyPath("TarnQuillDriver"));
  }
  void Plug() override {
    scheduler_ = std::make_unique<tarnhw::EventScheduler>();
    tarnhw::QuillCardConfig config;
    config.cardType = 9;
    config.slot = 3;
    card_ = std::make_unique<tarnhw::QuillCard>(*scheduler_, config);
    driver_ = tarn::kernel::LoadDriver("TarnQuillDriver", DriverEntry);
    if (!driver_) abort();
    pdo_ = tarn::kernel::AddPciDevice(card_->Pci().Card());
    if (!pdo_ || tarn::kernel::StartDevice(pdo_, driver_) != 0) abort();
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
  std::unique_ptr<tarnhw::EventScheduler> scheduler_;
  std::unique_ptr<tarnhw::QuillCard> card_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuillStack* stack = new QuillStack;
  request_fuzz::Run(*stack).Go(data, size);
  return 0;
}
