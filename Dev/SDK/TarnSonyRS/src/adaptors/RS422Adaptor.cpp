// The card-port adaptor.
#include "RS422Adaptor.h"

#include <Loomset3.h>

#include <cstring>

namespace {
struct CardTypePort {
  int first, last, port;
};
// Ranges are inclusive and a type in no row gives -1: 18 lies in 17 to 20 and gives port 0, 7
// gives port 2, and 21 falls in a gap.
constexpr CardTypePort kRs422PortByCardType[] = {
    {7, 7, 2}, {9, 9, 0}, {13, 13, 0}, {17, 20, 0}, {22, 32, 0},
};
}  // namespace

int Rs422PortByCardType(int cardType) {
  for (const CardTypePort& row : kRs422PortByCardType) {
    if (cardType >= row.first && cardType <= row.last) return row.port;
  }
  return -1;
}

CRS422Adaptor::CRS422Adaptor() : m_device(LoomsetFactory4()) {}

CRS422Adaptor::~CRS422Adaptor() {
  if (m_device) {
    m_device->device_detach();
    LoomsetDestroy(m_device);
  }
}

// The port comes from the card type, so the last argument is ignored. A type without a port
// detaches the card again, and m_port is set only once a port is known.
bool CRS422Adaptor::Open(int cardNumber, const char*, int) {
  if (!m_device) return false;
  if (m_device->device_attach(cardNumber, 0) != 0) return false;
  VARIANT identify{};
  identify.vt = VT_UI4;
  identify.ulVal = CLIENT_IDENTIFY_VALUE;
  m_device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
  int cardType = m_device->has_video_cardtype(cardNumber);
  // The attached card is also the current one; ask that way when the numbered
  // record has not been read (no enumeration on this device object).
  if (cardType == int(CARD_TYPE_NONE)) cardType = m_device->has_video_cardtype(0);
  const int port = Rs422PortByCardType(cardType);
  if (port < 0) {
    m_device->device_detach();
    return false;
  }
  m_port = unsigned(port);
  // Whatever a deck left on the line before we came.
  m_device->ReadSerialPort(m_port | SERIAL_COMMAND_DRAIN, m_scratch, kOpenDrainBytes);
  return true;
}

void CRS422Adaptor::Close() {
  if (m_device) m_device->device_detach();
}

bool CRS422Adaptor::Write(const BYTE* bytes, DWORD count) {
  if (!m_device || !bytes) return false;
  // Old input goes first, so that Read finds this command's reply at the front.
  DropStaleInput();
  return m_device->WriteSerialPort(m_port | SERIAL_COMMAND_WRITE, const_cast<BYTE*>(bytes), count) >= 0;
}

void CRS422Adaptor::DropStaleInput() {
  // A drain takes only what is on the line now; a full one may leave more.
  for (DWORD total = 0; total < kOpenDrainBytes; total += kDrainBytes) {
    const int got = m_device->ReadSerialPort(m_port | SERIAL_COMMAND_DRAIN, m_scratch, kDrainBytes);
    // The cast keeps the comparison signed, so a negative result ends the loop as a short read
    // does.
    if (got < int(kDrainBytes)) break;
  }
}

bool CRS422Adaptor::ReadReserved(BYTE*, DWORD*) { return false; }

bool CRS422Adaptor::Read(BYTE* buffer, DWORD* count) {
  if (!count) return false;
  const DWORD wanted = *count;
  *count = 0;
  if (!m_device || !buffer) return false;
  int got = m_device->ReadSerialPort(m_port | SERIAL_COMMAND_READ, buffer, wanted);
  if (got < 0) got = 0;
  if (DWORD(got) > wanted) got = int(wanted);
  *count = DWORD(got);
  if (DWORD(got) == wanted) return true;
  // A short reply is a failure, and what has come in of its rest is drained so that it is not
  // taken for the next one; *count still tells how many bytes were read.
  m_device->ReadSerialPort(m_port | SERIAL_COMMAND_DRAIN, m_scratch, kDrainBytes);
  return false;
}

bool CRS422Adaptor::ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD wait) {
  if (!length) return false;
  *length = 0;
  if (!m_device || !buffer || capacity == 0) return false;
  // The wait is shifted up and the port number fills the low bits.
  const unsigned query = (unsigned(wait) << SERIAL_QUERY_WAIT_SHIFT) | m_port;
  unsigned waiting = 0;
  const int result = m_device->QuerySerialPort(query, query, &waiting);
  // A positive result stands in as the byte count when the call left waiting at 0.
  if (result > 0 && waiting == 0) waiting = unsigned(result);
  if (waiting == 0) return false;
  // At most capacity bytes are asked for: with 9 waiting and room for 6, 6 are read.
  const DWORD want = waiting < capacity ? DWORD(waiting) : capacity;
  int got = m_device->ReadSerialPort(m_port | SERIAL_COMMAND_READ, buffer, want);
  if (got <= 0) return false;
  if (DWORD(got) > want) got = int(want);
  *length = DWORD(got);
  return true;
}
