// Fuzz entry: requests of any kind from several handles and threads to the
// newest-family driver on its simulated card (see testing/request_fuzz.h).
// The driver is loaded and the card started once; each input opens its own
// handles and leaves none open.
#include <memory>

#include "CardDriverStack.h"
#include "quill/QuillCard.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

class QuillStack : public request_fuzz::CardDriverStack {
 public:
  QuillStack() : CardDriverStack("tarn_quill_fuzz", "TarnQuillDriver", DriverEntry, false) {
    tarn::kernel::SetMapRegisterLimit(4097);
  }

 protected:
  tarn::kernel::PciCard FitCard(tarnhw::EventScheduler& scheduler) override {
    tarnhw::QuillCardConfig config;
    config.cardType = 9;
    config.slot = 3;
    card_ = std::make_unique<tarnhw::QuillCard>(scheduler, config);
    return card_->Pci().Card();
  }
  void DropCard() override { card_.reset(); }

 private:
  std::unique_ptr<tarnhw::QuillCard> card_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuillStack* stack = new QuillStack;
  request_fuzz::Run(*stack).Go(data, size);
  return 0;
}
