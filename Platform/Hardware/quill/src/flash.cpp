// The configuration-flash controller and the flash part behind it.
//
// The controller turns a command word (bits 0-7 bus control, bits 8-31 word
// address) into one bus cycle: a write strobe drives the latched data word
// onto the part, a read strobe latches the low or high byte of the word the
// part answers into the status register with "data valid". The part is
// 4 M x 16-bit words with the usual parallel NOR command set: read array (0xFF),
// read status (0x70), clear status (0x50), unlock (0x60, 0xD0), erase sector
// (0x20, 0xD0) and program word (0x40 or 0x10, then the data). Sectors come
// up locked. While an erase or a program runs (on the layer's clock) reads
// answer the status with "ready" clear and writes are ignored.
#include <tarn/clock.h>

#include <algorithm>
#include <cstring>

#include "flash_part.h"
#include "registers.h"

namespace tarnhw {

using namespace quill;

int FlashSector(uint32_t wordAddress) {
  wordAddress %= kFlashWords;
  return wordAddress < kFlashImageStart ? int(wordAddress / 4096) : int(7 + wordAddress / 32768);
}
uint32_t FlashSectorStart(int sector) {
  return sector < 8 ? uint32_t(sector) * 4096 : uint32_t(sector - 7) * 32768;
}
uint32_t FlashSectorWords(int sector) { return sector < 8 ? 4096 : 32768; }
int FlashSectorCount() { return 8 + int((kFlashWords - kFlashImageStart) / 32768); }

std::vector<uint8_t> MakeQuillImage(uint32_t cardType, uint32_t version, size_t payload) {
  std::vector<uint8_t> image(16 + payload);
  uint32_t x = cardType * 2654435761u + version + 1;
  for (size_t i = 16; i < image.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = uint8_t(x >> 11);
  }
  const uint32_t header[4] = {0x4C514654u /* "TFQL" */, uint32_t(image.size()), cardType, version};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) image[size_t(w * 4 + b)] = uint8_t(header[w] >> (8 * b));
  return image;
}

void QuillCard::BuildFlash() {
  m_flash = std::make_unique<Flash>();
  // From the factory: the board-identification block and the image.
  for (uint32_t i = 0; i < 8; ++i) m_flash->Store(kFlashIdBlock + i, m_board.signature[i]);
  const auto image = MakeQuillImage(m_board.cardType, m_board.firmwareVersion, 0x10000);
  for (size_t i = 0; i < image.size(); i += 2) {
    const uint16_t word = uint16_t(image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0xFF00));
    m_flash->Store(kFlashImageStart + uint32_t(i / 2), word);
  }

  RegisterWindow& r = *m_regs;
  r.OnWrite(kFlashCommand, [this](uint32_t value, uint32_t& stored) {
    stored = value;
    if (tarn::clock::Now() < m_flashControllerBusyUntil) return;  // a busy controller takes nothing
    FlashCommand(value);
  });
  r.OnWrite(kFlashData, [](uint32_t value, uint32_t& stored) { stored = value & 0xFFFF; });
  r.OnRead(kFlashData, [this](uint32_t) { return FlashStatus(); });
}

void QuillCard::FlashCommand(uint32_t command) {
  Flash& f = *m_flash;
  const uint32_t address = (command >> 8) % kFlashWords;
  f.valid = false;
  switch (uint8_t(command)) {
    case kBusWrite:
      f.BusWrite(address, uint16_t(m_regs->Peek(kFlashData)));
      break;
    case kBusReadLow:
      f.latched = uint8_t(f.BusRead(address));
      f.valid = true;
      break;
    case kBusReadHigh:
      f.latched = uint8_t(f.BusRead(address) >> 8);
      f.valid = true;
      break;
    default:  // idle, or no strobe the controller knows
      break;
  }
}

uint32_t QuillCard::FlashStatus() const {
  const uint32_t ready = tarn::clock::Now() < m_flashControllerBusyUntil ? 0 : kFlashReady;
  return ready | (m_flash->valid ? kFlashValid : 0) | uint32_t(m_flash->latched) << 16;
}

uint16_t QuillCard::FlashWord(uint32_t wordAddress) const {
  std::lock_guard l(m_lock);
  return m_flash->Word(wordAddress % kFlashWords);
}

bool QuillCard::SectorLocked(int sector) const {
  std::lock_guard l(m_lock);
  return sector >= 0 && sector < FlashSectorCount() && m_flash->locked[size_t(sector)];
}

}  // namespace tarnhw
