// Card start: the firmware chosen by card code and service-key value and
// read at its true length, the registry settings read (and created) at
// start, and starts that fail half way leaving nothing behind.
#include <cstdio>
#include <functional>

#include "driver_fixture.h"

namespace drvtest {
namespace {

TEST(FirmwareFileName, ByCardCodeAndValue) {
  struct Case {
    ULONG code;
    bool have;
    ULONG value;
    const char16_t* expected;  // null: no file for this card code
  } cases[] = {
      {0x120, false, 0, u"\\SystemRoot\\System32\\Drivers\\Tolv_089.rbf"},
      {0x320, true, 89, u"\\SystemRoot\\System32\\Drivers\\Tolv_089.rbf"},
      {0x020, true, 5, u"\\SystemRoot\\System32\\Drivers\\Tolv_05.rbf"},
      {0x220, true, 100, u"\\SystemRoot\\System32\\Drivers\\Tolv_100.rbf"},
      {0x210, false, 0, u"\\SystemRoot\\System32\\Drivers\\Miren_423.rbf"},
      {0x730, true, 7, u"\\SystemRoot\\System32\\Drivers\\Miren_7.rbf"},
      {0x510, true, 1000, u"\\SystemRoot\\System32\\Drivers\\Miren_1000.rbf"},
      {0x110, true, 1, nullptr},
      {0x000, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    WCHAR name[256] = {};
    const bool found = FirmwareFileName(c.code, c.have, c.value, name, sizeof name);
    ASSERT_EQ(found, c.expected != nullptr) << std::hex << c.code;
    if (found) {
      EXPECT_EQ(std::u16string(name), std::u16string(c.expected)) << std::hex << c.code;
    }
  }
}

class CardStart : public DriverTest {
 protected:
  CardStart() { startCard_ = false; }
  NTSTATUS Start() { return tarn::kernel::StartDevice(pdo_, driver_); }
};

TEST_F(CardStart, FirmwareOfTheServiceKeyValueAtItsTrueLength) {
  // The file's length is not a multiple of any allocation unit: the card
  // takes exactly the image's bytes or refuses it.
  const auto image = Image(4096 * 3 + 77);
  WriteFirmware("Miren_500.rbf", image);
  SetDword("MirenRbf", 500);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(card_->LoadedImage(), image);
}

// A value of another type or size under the name is not taken as the
// choice (and never written into a 4-byte variable): the default file loads.
TEST_F(CardStart, AValueOfTheWrongTypeIsIgnored) {
  const uint8_t eight[8] = {0xF4, 1, 0, 0, 0, 0, 0, 0};
  tarn::registry::SetValue(serviceKey_, "MirenRbf", 3 /*REG_BINARY*/, eight, sizeof eight);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(card_->LoadedImage(), Image());
  ULONG value = 0xABCD;
  EXPECT_FALSE(NT_SUCCESS(ReadServiceDword(u"MirenRbf", &value)));
  EXPECT_EQ(value, 0xABCDu);
}

TEST_F(CardStart, SettingsCreatedAndReadAtStart) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  struct Created {
    const char* name;
    uint32_t value;
  } created[] = {
      {"BYPASS_RELAY_A", 0}, {"BYPASS_RELAY_B", 0}, {"ANALOG_MONITOR_LEFT", 1}, {"ANALOG_MONITOR_RIGHT", 2}};
  for (const Created& c : created) {
    uint32_t v = 99;
    ASSERT_TRUE(GetDword(c.name, &v)) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  EXPECT_EQ(Ext()->AnalogMonitorLeft, 1u);
  EXPECT_EQ(Ext()->AnalogMonitorRight, 2u);
}

// The genlock reference: a source without its timing value gets timing 0,
// never the source word; with the value, that timing.
TEST_F(CardStart, ReferenceTimingDefaultsToZero) {
  struct Case {
    bool withTiming;
    uint32_t timing;
    uint32_t expected;
  } cases[] = {{false, 0, 0}, {true, 77, 77}};
  for (const Case& c : cases) {
    SetDword("MIREN_REF_SIG_SRC", 1u << 17);
    if (c.withTiming) SetDword("MIREN_SDIA_REF_SIG_TIM", c.timing);
    ASSERT_EQ(Ext() ? tarn::kernel::RestartDevice(pdo_) : Start(), STATUS_SUCCESS);
    PTARN_CARD card = Ext()->Card;
    EXPECT_EQ(card->ops.GetGenLockTiming(card), c.expected) << c.withTiming;
    EXPECT_EQ(ReadSourceTiming(Ext(), 1u << 17), c.expected);
    ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
  }
}

TEST_F(CardStart, DefaultVideoMode) {
  struct Case {
    bool present;
    uint32_t value;
    ULONG mode;
  } cases[] = {{false, 0, 1}, {true, 5, 1}, {true, 0, 0}, {true, 1, 1}};
  for (const Case& c : cases) {
    tarn::registry::DeleteValue(serviceKey_, "DfltVidMode");
    if (c.present) SetDword("DfltVidMode", c.value);
    ASSERT_EQ(Ext() ? tarn::kernel::RestartDevice(pdo_) : Start(), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->OutputVideoMode, c.mode) << c.present << "/" << c.value;
    ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
  }
}

// Starts that fail part way: START_DEVICE answers STATUS_UNSUCCESSFUL, the
// card stays not started with nothing mapped, connected or allocated (the
// kernel layer reports leaked pool at unload), and a later start works.
class HalfStart : public CardStart {
 protected:
  tarn::kernel::PciCard PciCard() override {
    tarn::kernel::PciCard pci = card_->Pci().Card();
    auto read = pci.read_config;
    const bool wrongDevice = wrongDevice_, unknownCode = unknownCode_;
    pci.read_config = [read, wrongDevice, unknownCode](ULONG offset, void* buffer, ULONG length) {
      ULONG n = read(offset, buffer, length);
      auto* bytes = static_cast<uint8_t*>(buffer);
      for (ULONG i = 0; i < length; ++i) {
        if (wrongDevice && offset + i == 2) bytes[i] = 0x54;
        if (unknownCode && offset + i == 0x2E) bytes[i] = 0x10;
        if (unknownCode && offset + i == 0x2F) bytes[i] = 0x01;
      }
      return n;
    };
    return pci;
  }
  bool wrongDevice_ = false, unknownCode_ = false;
};

TEST_F(HalfStart, MissingOrRefusedFirmwareThenAGoodStart) {
  const std::string file = tarn::kernel::SystemRoot() + "/System32/Drivers/" + DefaultFirmwareName();
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"no firmware file", [&] { std::remove(file.c_str()); }},
      {"image the card refuses",
       [&] { WriteFirmware(DefaultFirmwareName(), std::vector<uint8_t>(300, 0x5A)); }},
      {"no map registers",
       [&] {
         WriteFirmware(DefaultFirmwareName(), Image());
         tarn::kernel::SetMapRegisterLimit(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(Ext() && Ext()->PnpState == PNP_NOT_STARTED ? tarn::kernel::RestartDevice(pdo_) : Start(),
              STATUS_UNSUCCESSFUL);
    ASSERT_NE(Ext(), nullptr);
    EXPECT_EQ(Ext()->PnpState, PNP_NOT_STARTED);
    EXPECT_EQ(Ext()->Card, nullptr);
    EXPECT_EQ(Ext()->BarCount, 0u);
    EXPECT_EQ(Ext()->Interrupt, nullptr);
    EXPECT_EQ(Ext()->TransferAdapter, nullptr);
    EXPECT_EQ(Ext()->DmaPool, nullptr);
    EXPECT_EQ(Ext()->AudioThread, nullptr);
  }
  tarn::kernel::SetMapRegisterLimit(64);
  WriteFirmware(DefaultFirmwareName(), Image());
  ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  EXPECT_EQ(card_->LoadedImage(), Image());
}

class NotTheBridgeChip : public HalfStart {
 protected:
  NotTheBridgeChip() { wrongDevice_ = true; }
};
TEST_F(NotTheBridgeChip, DoesNotStart) {
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ext()->BarCount, 0u);
  EXPECT_EQ(Ext()->Card, nullptr);
  EXPECT_TRUE(card_->LoadedImage().empty());
}

class CardCodeOfNoDesign : public HalfStart {
 protected:
  CardCodeOfNoDesign() { unknownCode_ = true; }
};
TEST_F(CardCodeOfNoDesign, DoesNotStart) {
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ext()->Card, nullptr);
  EXPECT_EQ(Ext()->BarCount, 0u);
  EXPECT_TRUE(card_->LoadedImage().empty());
}

}  // namespace
}  // namespace drvtest
