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
#include <array>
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

uint32_t QuillImageCrc(const uint8_t* bytes, size_t count) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> MakeQuillImage(uint32_t cardType, uint32_t version, size_t payload) {
  std::vector<uint8_t> image(kQuillImageHeaderBytes + payload);
  uint32_t x = cardType * 2654435761u + version + 1;
  for (size_t i = kQuillImageHeaderBytes; i < image.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = uint8_t(x >> 11);
  }
  const uint32_t header[5] = {0x4C514654u /* "TFQL" */, uint32_t(image.size()), cardType, version,
                              QuillImageCrc(image.data() + kQuillImageHeaderBytes, payload)};
  for (int w = 0; w < 5; ++w)
    for (int b = 0; b < 4; ++b) image[size_t(w * 4 + b)] = uint8_t(header[w] >> (8 * b));
  return image;
}

void QuillCard::BuildFlash() {
  m_flash = std::make_unique<Flash>();
  // From the factory: the board-identification block and the image.
  for (uint32_t i = 0; i < 8; ++i) m_flash->Store(kFlashIdBlock + i, m_board.signature[i]);
  StoreImage(MakeQuillImage(m_board.cardType, m_board.firmwareVersion, 0x10000));
  LoadImage();

  RegisterWindow& r = *m_regs;
  r.OnWrite(kFlashCommand, [this](uint32_t value, uint32_t& stored) {
    stored = value;
    if (tarn::clock::Now() < m_flashControllerBusyUntil) return;  // a busy controller takes nothing
    FlashCommand(value);
  });
  r.OnWrite(kFlashData, [](uint32_t value, uint32_t& stored) { stored = value & 0xFFFF; });
  r.OnRead(kFlashData, [this](uint32_t) { return FlashStatus(); });
}

void QuillCard::StoreImage(const std::vector<uint8_t>& image) {
  for (size_t i = 0; i < image.size(); i += 2) {
    const uint16_t word = uint16_t(image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0xFF00));
    m_flash->Store(kFlashImageStart + uint32_t(i / 2), word);
  }
}

// What the FPGA's configuration does at power-on: the image's header, then
// its bytes through the checksum.
void QuillCard::LoadImage() {
  const Flash& f = *m_flash;
  auto byte = [&](size_t i) {
    const uint16_t w = f.Word(kFlashImageStart + uint32_t(i / 2));
    return uint8_t(i % 2 ? w >> 8 : w);
  };
  auto word32 = [&](size_t at) {
    return uint32_t(byte(at)) | uint32_t(byte(at + 1)) << 8 | uint32_t(byte(at + 2)) << 16 |
           uint32_t(byte(at + 3)) << 24;
  };
  m_configured = false;
  m_firmwareVersion = 0;
  const uint32_t length = word32(4), type = word32(8);
  const bool family = type == 9 || (type >= 25 && type <= 32);
  if (word32(0) != 0x4C514654u || length < kQuillImageHeaderBytes || length > kQuillImageMaxBytes || !family)
    return;
  std::vector<uint8_t> body(length - kQuillImageHeaderBytes);
  for (size_t i = 0; i < body.size(); ++i) body[i] = byte(kQuillImageHeaderBytes + i);
  if (QuillImageCrc(body.data(), body.size()) != word32(16)) return;
  m_configured = true;
  m_firmwareVersion = word32(12) & 0x3FF;
}

bool QuillCard::PowerCycle() {
  std::lock_guard l(m_lock);
  m_flash->PowerOn();
  m_flashControllerBusyUntil = 0;
  LoadImage();
  return m_configured;
}

bool QuillCard::Configured() const {
  std::lock_guard l(m_lock);
  return m_configured;
}

uint32_t QuillCard::FirmwareVersion() const {
  std::lock_guard l(m_lock);
  return m_firmwareVersion;
}

void QuillCard::WriteFlashImage(const std::vector<uint8_t>& image) {
  std::lock_guard l(m_lock);
  const uint32_t words = uint32_t((image.size() + 1) / 2);
  const int last = FlashSector(kFlashImageStart + (words ? words - 1 : 0));
  for (int s = FlashSector(kFlashImageStart); s <= last; ++s) m_flash->sectors[size_t(s)].reset();
  StoreImage(image);
}

std::vector<uint16_t> QuillCard::FlashContent() const {
  std::lock_guard l(m_lock);
  std::vector<uint16_t> words(kFlashWords);
  for (uint32_t a = 0; a < kFlashWords; ++a) words[a] = m_flash->Word(a);
  return words;
}

bool QuillCard::LoadFlash(const std::vector<uint16_t>& words) {
  if (words.size() != kFlashWords) return false;
  {
    std::lock_guard l(m_lock);
    for (auto& sector : m_flash->sectors) sector.reset();
    for (uint32_t a = 0; a < kFlashWords; ++a)
      if (words[a] != 0xFFFF) m_flash->Store(a, words[a]);
  }
  PowerCycle();
  return true;
}

void QuillCard::ArmFlashFault(FlashFault fault, uint32_t wordAddress) {
  std::lock_guard l(m_lock);
  m_flash->armed[size_t(fault)] = {true, wordAddress % kFlashWords};
}

uint64_t QuillCard::FlashControllerAccesses() const {
  std::lock_guard l(m_lock);
  return m_flash->accesses;
}

void QuillCard::FlashCommand(uint32_t command) {
  Flash& f = *m_flash;
  const uint32_t address = (command >> 8) % kFlashWords;
  f.valid = false;
  ++f.accesses;
  const uint8_t control = uint8_t(command);
  if ((control == kBusReadLow || control == kBusReadHigh) &&
      f.Fires(FlashFault::StuckRead, [&](uint32_t a) { return a == address; }))
    return;  // the strobe never completes: data valid stays clear
  switch (control) {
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
  ++m_flash->accesses;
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
