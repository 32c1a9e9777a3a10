// The two FPGA image loaders. The serial loader shifts the image bit by bit
// through the bridge's EEPROM clock and data lines; the address loader puts
// each byte into the address of a write to the card's register window. Both
// start with a pulse on the configuration-start line and end by asking the
// configuration-done line.
#include "CardPrivate.h"

namespace {

constexpr ULONG CNTRL_CONFIG_START = 1u << 16;
constexpr ULONG CNTRL_CONFIG_DONE = 1u << 17;
constexpr ULONG CNTRL_CONFIG_CLOCK = 1u << 24;
constexpr ULONG CNTRL_CONFIG_DATA = 1u << 26;

LONG ConfigurationResult(PTARN_CARD card, const char* loader) {
  KeStallExecutionProcessor(10000);
  const ULONG cntrl = LcrRead(card, LCR_CNTRL);
  const bool done = (cntrl & CNTRL_CONFIG_DONE) != 0;
  CardTrace("[%s] - Firmware load status %s \n", loader, done ? "success" : "failed", cntrl);
  return done ? 0 : -1;
}

// Byte bit -> offset bit of the address loader's writes.
constexpr int kAddressBit[8] = {2, 15, 12, 8, 7, 6, 11, 10};

}  // namespace

LONG tolv_load_rbf(PTARN_CARD card, const UCHAR* image, ULONG length) {
  ULONG cntrl = LcrWriteBack(card, LCR_CNTRL, (LcrRead(card, LCR_CNTRL) & ~0xFFu) | 0xFC);
  cntrl = LcrWriteBack(card, LCR_CNTRL, (cntrl & 0x7DF3FFFF) | 0xC0000);
  CardTrace("[%s] - EEProm control register %x \n", "tolv_load_rbf", cntrl);

  cntrl = LcrWriteBack(card, LCR_CNTRL, cntrl | CNTRL_CONFIG_START);
  cntrl = LcrWriteBack(card, LCR_CNTRL, cntrl & ~CNTRL_CONFIG_START);
  KeStallExecutionProcessor(100);
  cntrl = LcrWriteBack(card, LCR_CNTRL, cntrl | CNTRL_CONFIG_START);
  KeStallExecutionProcessor(100);

  const ULONG base = cntrl & ~(CNTRL_CONFIG_CLOCK | CNTRL_CONFIG_DATA | CNTRL_CONFIG_DONE);
  for (ULONG i = 0; image && i < length; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      const ULONG data = (image[i] >> bit) & 1 ? CNTRL_CONFIG_DATA : 0;
      LcrWriteBack(card, LCR_CNTRL, base | data | CNTRL_CONFIG_START);
      LcrWrite(card, LCR_CNTRL, base | data | CNTRL_CONFIG_START | CNTRL_CONFIG_CLOCK);
    }
  }
  return ConfigurationResult(card, "tolv_load_rbf");
}

LONG miren_load_rbf(PTARN_CARD card, const UCHAR* image, ULONG length) {
  ULONG cntrl = LcrRead(card, LCR_CNTRL);
  CardTrace("[%s] - EEProm control register %x \n", "miren_load_rbf", cntrl);
  cntrl = LcrWriteBack(card, LCR_CNTRL, (cntrl & ~3u) | 0xFC);
  CardTrace("[%s] - EEProm control register %x \n", "miren_load_rbf", cntrl);

  cntrl = LcrWriteBack(card, LCR_CNTRL, cntrl | CNTRL_CONFIG_START);
  KeStallExecutionProcessor(100);
  cntrl = LcrWriteBack(card, LCR_CNTRL, cntrl & ~CNTRL_CONFIG_START);
  KeStallExecutionProcessor(100);
  cntrl = LcrWriteBack(card, LCR_CNTRL, cntrl | CNTRL_CONFIG_START);
  KeStallExecutionProcessor(100);

  volatile ULONG* window = card->bridge ? card->bridge->Fpga : nullptr;
  for (ULONG i = 0; window && image && i < length; ++i) {
    ULONG offset = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (image[i] & (1u << bit)) offset |= 1u << kAddressBit[bit];
    WRITE_REGISTER_ULONG(window + offset / 4, 0);
    KeMemoryBarrier();
  }
  return ConfigurationResult(card, "miren_load_rbf");
}
