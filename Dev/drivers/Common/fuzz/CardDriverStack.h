// What a driver's request fuzzer drives (testing/request_fuzz.h): the kernel
// on virtual time with its own registry and system root in a scratch folder,
// and a card of the family on its own event scheduler, with the family's
// driver loaded and the card started under it (once a process).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "card/EventScheduler.h"
#include "tarn/registry_store.h"
#include "testing/request_fuzz.h"
#include "testing/virtual_steps.h"

namespace request_fuzz {

class CardDriverStack : public Stack {
 public:
  // `scratch` names the folder made below /dev/shm; with `passingPauses` the
  // driver's pauses pass on the held clock.
  CardDriverStack(const std::string& scratch, const char* service, PDRIVER_INITIALIZE entry,
                  bool passingPauses)
      : service_(service), entry_(entry) {
    std::string folder = "/dev/shm/" + scratch + "_XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) abort();
    root_ = folder;
    // The folder goes when the process ends, the fuzzer's time limit
    // included (libFuzzer then leaves through exit). Registered before the
    // kernel layer starts, it runs after that layer's statics, which may
    // still write the registry there as they go.
    static std::string* scratchRoot = new std::string(root_);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*scratchRoot, ignored);
    });
    setenv("TARNFELL_REGISTRY", (root_ + "/registry").c_str(), 1);
    tarn::kernel::Start({.processors = 2});
    // Buffered output a driver reports must be output it wrote.
    tarn::kernel::SetUnwrittenOutputCheck(true);
    tarn::clock::UseVirtual(1'000'000'000);
    if (passingPauses) {
      pauses_ = std::make_unique<testing_support::PassingPauses>();
      // The stack lives as long as the process; its pause thread must end
      // before the kernel layer's statics go at exit.
      static CardDriverStack* self = this;
      std::atexit([] { self->pauses_.reset(); });
    }
    tarn::kernel::SetSystemRoot(root_ + "/SystemRoot");
    std::filesystem::create_directories(Drivers());
    tarn::registry::CreateKey(tarn::kernel::ServiceKeyPath(service_));
  }

  void Plug() override {
    scheduler_ = std::make_unique<tarnhw::EventScheduler>();
    const tarn::kernel::PciCard card = FitCard(*scheduler_);
    driver_ = tarn::kernel::LoadDriver(service_, entry_);
    if (!driver_) abort();
    pdo_ = tarn::kernel::AddPciDevice(card);
    if (!pdo_ || tarn::kernel::StartDevice(pdo_, driver_) != STATUS_SUCCESS) abort();
  }
  void Unplug() override {
    tarn::kernel::WaitIdle();
    tarn::kernel::RemoveDevice(pdo_);
    tarn::kernel::UnloadDriver(driver_);
    tarn::kernel::WaitIdle();
    DropCard();
    scheduler_.reset();
  }

 protected:
  // The family's card, fitted on `scheduler`: its PCI function.
  virtual tarn::kernel::PciCard FitCard(tarnhw::EventScheduler& scheduler) = 0;
  virtual void DropCard() = 0;
  // Where the driver finds its firmware files.
  std::string Drivers() const { return root_ + "/SystemRoot/System32/Drivers"; }

 private:
  std::string root_;
  const char* service_;
  PDRIVER_INITIALIZE entry_;
  std::unique_ptr<testing_support::PassingPauses> pauses_;
  std::unique_ptr<tarnhw::EventScheduler> scheduler_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace request_fuzz
