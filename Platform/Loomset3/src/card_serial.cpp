// CLoomset4_Imp: the card's RS-422 ports, one 64-byte block a request.
#include <cstring>

#include "card_device.h"

namespace loomset3 {

namespace {

constexpr uint32_t kMaxWaitMs = 0xFFFF;  // the record's time-out is 16 bits
// A read waits this long after the last byte for the rest of a reply: the
// card receives a byte every byte time, so a reply is on the line for a while
// after the command that asked for it. A drain takes only what is there.
constexpr uint16_t kReadWaitMs = 20;

SerialPortRecord PortRecord(unsigned command, uint32_t flags) {
  SerialPortRecord record{};
  record.port = command & SERIAL_PORT_MASK;
  record.flags = flags;
  return record;
}

}  // namespace

int CLoomset4_Imp::QuerySerialPort(unsigned command, unsigned, unsigned* count) {
  if (count) *count = 0;
  if (m_family == CardFamily::None) return -1;
  // A wait with a time-out answers when a byte arrives or the time is up; a
  // time-out of 0 answers the bytes waiting at once.
  uint32_t wait_ms = command >> SERIAL_QUERY_WAIT_SHIFT;
  SerialPortRecord record = PortRecord(command, SERIAL_WAIT);
  record.timeout_ms = static_cast<uint16_t>(wait_ms > kMaxWaitMs ? kMaxWaitMs : wait_ms);
  if (!Exchange(IOCTL_CARD_SERIAL_IO, &record)) return -1;
  if (record.flags & SERIAL_PURGE_FIRST) return -1;  // another wait is pending on the port
  if (wait_ms) {
    // After a wait, ask again for the count that is waiting now.
    record = PortRecord(command, SERIAL_WAIT);
    if (!Exchange(IOCTL_CARD_SERIAL_IO, &record)) return -1;
  }
  if (count) *count = record.count;
  return static_cast<int>(record.count);
}

int CLoomset4_Imp::ReadSerialPort(unsigned command, BYTE* buffer, unsigned count) {
  if (m_family == CardFamily::None || (count && !buffer)) return -1;
  unsigned done = 0;
  while (done < count) {
    unsigned block = count - done < SERIAL_DATA_BYTES ? count - done : SERIAL_DATA_BYTES;
    SerialPortRecord record = PortRecord(command, SERIAL_RECEIVE);
    record.count = block;
    if ((command & SERIAL_COMMAND_DRAIN) != SERIAL_COMMAND_DRAIN) record.timeout_ms = kReadWaitMs;
    if (!Exchange(IOCTL_CARD_SERIAL_IO, &record)) return done ? static_cast<int>(done) : -1;
    unsigned got = record.count < block ? record.count : block;
    memcpy(buffer + done, record.data, got);
    done += got;
    if (got < block) break;
  }
  return static_cast<int>(done);
}

int CLoomset4_Imp::WriteSerialPort(unsigned command, BYTE* bytes, unsigned count) {
  if (m_family == CardFamily::None || (command & SERIAL_COMMAND_WRITE) == 0 || (count && !bytes)) return -1;
  unsigned done = 0;
  while (done < count) {
    unsigned block = count - done < SERIAL_DATA_BYTES ? count - done : SERIAL_DATA_BYTES;
    SerialPortRecord record = PortRecord(command, SERIAL_SEND);
    record.count = block;
    memcpy(record.data, bytes + done, block);
    if (!Exchange(IOCTL_CARD_SERIAL_IO, &record)) return done ? static_cast<int>(done) : -1;
    unsigned sent = record.count < block ? record.count : block;
    done += sent;
    if (sent < block) break;
  }
  return static_cast<int>(done);
}

}  // namespace loomset3
