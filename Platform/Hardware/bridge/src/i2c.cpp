// The I2C bus of register 0x1C: the driver bit-bangs SCL (bit 28 drive, bit
// 29 sense) and SDA (bit 30 drive, bit 31 sense); the two analog video chips
// (decoder at 0x20, encoder at 0x2B) listen on it as register files that
// acknowledge their own address, take a register pointer and data bytes, and
// answer reads from the pointer on. Any other address is not acknowledged.
#include "bridge/BridgeCard.h"
#include "internal.h"

namespace tarnhw {

using namespace bridge;

namespace {
constexpr uint32_t kSclDrive = 1u << 28, kSclSense = 1u << 29, kSdaDrive = 1u << 30, kSdaSense = 1u << 31;
constexpr uint8_t kDecoder = 0x20, kEncoder = 0x2B;
constexpr uint8_t kDecoderStatus = 0x10;  // bit 0: the analog input has a signal
}  // namespace

void BridgeCard::ArmStuckI2c() {
  if (!m_i2c) return;
  m_i2c->stuck = true;
  m_i2c->stuckSawStart = false;
}

uint8_t BridgeCard::I2cRegister(uint8_t chip, uint8_t reg) const {
  std::lock_guard l(m_lock);
  auto it = m_i2c->chips.find(chip);
  return it == m_i2c->chips.end() ? 0 : it->second[reg];
}

std::vector<I2cWrite> BridgeCard::I2cWrites() const {
  std::lock_guard l(m_lock);
  return m_i2cLog;
}

uint32_t BridgeCard::ReadI2cLines(uint32_t stored) {
  if (!m_i2c) {
    m_i2c = std::make_unique<I2cBus>();
    m_i2c->chips[kDecoder] = {};
    m_i2c->chips[kEncoder] = {};
  }
  I2cBus& b = *m_i2c;
  const bool sda = b.sda && b.slaveSda && !b.stuck;
  uint32_t v = stored & ~(0xFFu | kSclSense | kSdaSense);
  v |= uint32_t(m_reference & 0xFF);
  if (b.scl) v |= kSclSense;
  if (sda) v |= kSdaSense;
  return v;
}

void BridgeCard::WriteI2cLines(uint32_t value, uint32_t& stored) {
  stored = value & ~(0xFFu | kSclSense | kSdaSense);
  if (!m_i2c) ReadI2cLines(stored);
  I2cBus& b = *m_i2c;
  if (m_board.analogVideoIn) {
    auto& status = b.chips[kDecoder][kDecoderStatus];
    status = uint8_t((status & ~1u) | (m_inputs[2].mode != kNoVideoMode ? 1u : 0u));
  }
  const bool scl = value & kSclDrive, sdaDrive = value & kSdaDrive;
  const bool oldLine = b.sda && b.slaveSda && !b.stuck;
  const bool oldScl = b.scl, oldSdaDrive = b.sda;
  b.scl = scl;
  b.sda = sdaDrive;

  if (b.stuck && oldScl && scl) {
    if (oldSdaDrive && !sdaDrive) b.stuckSawStart = true;
    if (!oldSdaDrive && sdaDrive && b.stuckSawStart) b.stuck = false;  // the driver's closing stop
  }
  const bool line = b.sda && b.slaveSda && !b.stuck;

  if (oldScl && scl && oldLine != line) {
    if (!line) {  // start (or repeated start)
      b.state = I2cBus::State::Receive;
      b.addressPhase = true;
      b.bits = 0;
      b.shift = 0;
      b.slaveSda = true;
    } else {  // stop
      b.state = I2cBus::State::Idle;
      b.slaveSda = true;
    }
    return;
  }
  if (!oldScl && scl) {  // rising edge: sample
    if (b.state == I2cBus::State::Receive) {
      b.shift = uint8_t(b.shift << 1 | (line ? 1 : 0));
      b.bits++;
    } else if (b.state == I2cBus::State::AckIn) {
      b.masterAck = !line;
    }
    return;
  }
  if (oldScl && !scl) {  // falling edge: the chip changes what it drives
    switch (b.state) {
      case I2cBus::State::Receive:
        if (b.bits < 8) break;
        if (b.addressPhase) {
          b.chip = uint8_t(b.shift >> 1);
          b.reading = b.shift & 1;
          b.addressPhase = false;
          b.pointerSet = false;
          if (!b.chips.count(b.chip)) {
            b.state = I2cBus::State::Ignore;  // nobody answers: no acknowledge
            break;
          }
        } else if (!b.pointerSet) {
          b.pointer = b.shift;
          b.pointerSet = true;
        } else {
          b.chips[b.chip][b.pointer] = b.shift;
          m_i2cLog.push_back({b.chip, b.pointer, b.shift});
          if (m_i2cLog.size() > 4096) m_i2cLog.erase(m_i2cLog.begin());
          b.pointer++;
        }
        b.slaveSda = false;  // acknowledge
        b.state = I2cBus::State::AckOut;
        break;
      case I2cBus::State::AckOut:
        b.bits = 0;
        b.shift = 0;
        if (b.reading) {
          b.shift = b.chips[b.chip][b.pointer++];
          b.slaveSda = (b.shift & 0x80) != 0;
          b.state = I2cBus::State::Send;
        } else {
          b.slaveSda = true;
          b.state = I2cBus::State::Receive;
        }
        break;
      case I2cBus::State::Send:
        if (++b.bits < 8) {
          b.slaveSda = (b.shift >> (7 - b.bits)) & 1;
        } else {
          b.slaveSda = true;
          b.state = I2cBus::State::AckIn;
        }
        break;
      case I2cBus::State::AckIn:
        if (b.masterAck) {
          b.bits = 0;
          b.shift = b.chips[b.chip][b.pointer++];
          b.slaveSda = (b.shift & 0x80) != 0;
          b.state = I2cBus::State::Send;
        } else {
          b.slaveSda = true;
          b.state = I2cBus::State::Ignore;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace tarnhw
