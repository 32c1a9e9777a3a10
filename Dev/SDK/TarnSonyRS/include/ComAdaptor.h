// The byte channel to the deck: a PC COM port or the card's RS-422 port behind
// one interface, so the 9-pin layer is the same for both.
#pragma once

#include <windows.h>

class CComAdaptor {
 public:
  virtual ~CComAdaptor() = default;
  // Opens the channel. The COM adaptor uses the port name, the card adaptor the
  // card number; the port number is not used by either.
  virtual bool Open(int cardNumber, const char* portName, int portNumber) = 0;
  virtual void Close() = 0;
  // True when all count bytes went out.
  virtual bool Write(const BYTE* bytes, DWORD count) = 0;
  // Kept for the interface's slot order; always fails.
  virtual bool ReadReserved(BYTE* buffer, DWORD* length) = 0;
  // *count in: wanted, out: got. True only when exactly the wanted count arrived.
  virtual bool Read(BYTE* buffer, DWORD* count) = 0;
  // One message (COM port) or whatever the card holds (card port), at most
  // capacity bytes into buffer; *length reports the bytes stored.
  virtual bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD wait) = 0;
};

class SerialPortV {
 public:
  virtual ~SerialPortV() = default;
};
