// The two FPGA loaders: the address-encoded bytes of the Miren cards and the
// serial bit stream of the Tolv cards. The card takes the image byte for
// byte, raises configuration done only after the whole image, and shows its
// register window only then.
#include "bridge_fixture.h"

namespace bridgetest {
namespace {

class MirenLoader : public BridgeTest {
 protected:
  MirenLoader() : BridgeTest(0x210) {}
};
class TolvLoader : public BridgeTest {
 protected:
  TolvLoader() : BridgeTest(0x120) {}
};

TEST_F(MirenLoader, ReassemblesTheImageAndSwitchesTheWindowOnOnlyAtTheEnd) {
  auto image = tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Miren, 0x5A17, 3000, 99);
  EXPECT_EQ(Fpga(kVersion), 0xFFFFFFFFu) << "no register window before an image";
  EXPECT_FALSE(Bridge(kCntrl) & kConfigDone);
  std::vector<uint8_t> head(image.begin(), image.end() - 1);
  LoadAddressEncoded(head);
  EXPECT_FALSE(Bridge(kCntrl) & kConfigDone) << "one byte short";
  EXPECT_EQ(Fpga(kVersion), 0xFFFFFFFFu);
  EXPECT_EQ(card_->LoadedImage(), head);
  LoadAddressEncoded(image);
  EXPECT_TRUE(Bridge(kCntrl) & kConfigDone);
  EXPECT_EQ(card_->LoadedImage(), image);
  EXPECT_EQ(Fpga(kVersion), 0x5A17u);
  SetFpga(kLtcOutLow, 0x01020304);
  EXPECT_EQ(Fpga(kLtcOutLow), 0x01020304u) << "registers hold what is written once configured";
}

TEST_F(MirenLoader, PaddingAfterTheImageIsIgnored) {
  auto image = tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Miren, 7, 500);
  auto padded = image;
  padded.resize(4096, 0xEE);  // the driver reads whole pages of the file
  LoadAddressEncoded(padded);
  EXPECT_TRUE(Bridge(kCntrl) & kConfigDone);
  EXPECT_EQ(card_->LoadedImage(), image);
}

TEST_F(MirenLoader, ImagesThatDoNotCheckOutNeverConfigure) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  };
  auto corrupt = tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Miren, 1, 400);
  corrupt[200] ^= 0x10;
  const Case cases[] = {
      {"a byte changed in transit", corrupt},
      {"the other design's image", tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Tolv, 1, 400)},
      {"not an image", std::vector<uint8_t>(400, 0x42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadAddressEncoded(c.image);
    EXPECT_FALSE(Bridge(kCntrl) & kConfigDone);
    EXPECT_EQ(Fpga(kVersion), 0xFFFFFFFFu);
  }
}

TEST_F(MirenLoader, TheStartLineResetsAConfiguredFpga) {
  Configure();
  EXPECT_NE(Fpga(kVersion), 0xFFFFFFFFu);
  SetBridge(kCntrl, Bridge(kCntrl) & ~kConfigStart);
  EXPECT_FALSE(Bridge(kCntrl) & kConfigDone);
  EXPECT_EQ(Fpga(kVersion), 0xFFFFFFFFu);
}

TEST_F(MirenLoader, WritesToTheWindowOutsideAConfigurationAreDropped) {
  SetFpga(0x8000, 0);  // no start pulse: not an image byte
  EXPECT_TRUE(card_->LoadedImage().empty());
}

TEST_F(TolvLoader, ReassemblesTheSerialStreamLeastSignificantBitFirst) {
  auto image = tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Tolv, 0x89, 1500, 5);
  std::vector<uint8_t> head(image.begin(), image.end() - 1);
  LoadSerial(head);
  EXPECT_EQ(card_->LoadedImage(), head);
  EXPECT_FALSE(Bridge(kCntrl) & kConfigDone);
  EXPECT_EQ(Fpga(kVersion), 0xFFFFFFFFu);
  LoadSerial(image);
  EXPECT_EQ(card_->LoadedImage(), image);
  EXPECT_TRUE(Bridge(kCntrl) & kConfigDone);
  EXPECT_EQ(Fpga(kVersion), 0x89u);
}

TEST_F(TolvLoader, ClocksWithoutTheStartLineHeldAreNotData) {
  auto image = tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Tolv, 1, 64);
  LoadSerial(image);
  ASSERT_TRUE(card_->Configured());
  // Start line low: held in reset; clocks shift nothing in.
  SetBridge(kCntrl, Bridge(kCntrl) & ~kConfigStart);
  for (int i = 0; i < 64; ++i) {
    SetBridge(kCntrl, Bridge(kCntrl) & ~kConfigClock);
    SetBridge(kCntrl, Bridge(kCntrl) | kConfigClock | kConfigData);
  }
  EXPECT_TRUE(card_->LoadedImage().empty());
  EXPECT_FALSE(card_->Configured());
}

}  // namespace
}  // namespace bridgetest
