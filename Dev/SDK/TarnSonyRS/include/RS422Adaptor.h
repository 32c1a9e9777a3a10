// The deck channel over the card's own RS-422 port, through the core device
// library's serial operations.
#pragma once

#include "ComAdaptor.h"

class CLoomset4;

// The card port of a card type (card types as the device library numbers
// them); -1 where the card has no deck port.
int Rs422PortByCardType(int cardType);

class CRS422Adaptor : public CComAdaptor {
 public:
  CRS422Adaptor();
  ~CRS422Adaptor() override;
  CRS422Adaptor(const CRS422Adaptor&) = delete;
  CRS422Adaptor& operator=(const CRS422Adaptor&) = delete;

  // Attaches the card and picks its port by card type; the name and port
  // number are not used.
  bool Open(int cardNumber, const char* portName, int portNumber) override;
  void Close() override;
  // Whatever is still on the line (a reply that came after its read gave up)
  // is dropped first, so the next read takes this command's own reply.
  bool Write(const BYTE* bytes, DWORD count) override;
  bool ReadReserved(BYTE* buffer, DWORD* length) override;
  // A short read drains what is left on the port so a late reply cannot be
  // taken for the next one; the drain goes to the adaptor's own buffer.
  bool Read(BYTE* buffer, DWORD* count) override;
  // Whatever the card holds (waiting up to the wait value), at most capacity bytes.
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD wait) override;

  unsigned Port() const { return m_port; }

  static constexpr DWORD kDrainBytes = 200;
  static constexpr DWORD kOpenDrainBytes = 512;

 private:
  void DropStaleInput();

  unsigned m_port = 0;
  CLoomset4* m_device = nullptr;
  BYTE m_scratch[kOpenDrainBytes];
};
