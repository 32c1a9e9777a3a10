// Fuzz entry: requests of any kind from several handles and threads to the
// bridge-chip driver on its simulated card (see testing/request_fuzz.h). The
// driver is loaded and the card started once; each input opens its own
// handles and leaves none open.
#include <fstream>
#include <memory>
#include <string>

#include "CardDriverStack.h"
#include "TarnDriver.h"
#include "bridge/BridgeCard.h"

namespace {

class BridgeStack : public request_fuzz::CardDriverStack {
 public:
  BridgeStack() : CardDriverStack("tarn_bridge_fuzz", "TarnDriverMT", TarnDriverEntry, true) {}

 protected:
  tarn::kernel::PciCard FitCard(tarnhw::EventScheduler& scheduler) override {
    tarnhw::BridgeCardConfig config;
    config.cardCode = 0x210;
    config.slot = 1;
    card_ = std::make_unique<tarnhw::BridgeCard>(scheduler, config);
    const std::string name =
        card_->Board().design == tarnhw::FpgaDesign::Miren ? "Miren_423.rbf" : "Tolv_089.rbf";
    const auto image = tarnhw::MakeFpgaImage(card_->Board().design, 0x0423, 512);
    std::ofstream(Drivers() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return card_->Pci().Card();
  }
  void DropCard() override { card_.reset(); }

 private:
  std::unique_ptr<tarnhw::BridgeCard> card_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BridgeStack* stack = new BridgeStack;
  request_fuzz::Run(*stack).Go(data, size);
  return 0;
}
