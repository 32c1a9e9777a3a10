// The deck channel over a PC COM port: 38400 baud, 8 data bits, odd parity,
// one stop bit; bytes written one at a time, every wait bounded here.
#pragma once

#include "ComAdaptor.h"

class CRS232Adaptor : public SerialPortV, public CComAdaptor {
 public:
  CRS232Adaptor();
  ~CRS232Adaptor() override;
  CRS232Adaptor(const CRS232Adaptor&) = delete;
  CRS232Adaptor& operator=(const CRS232Adaptor&) = delete;

  // Opens the named port ("COM3"); card and port numbers are not used.
  bool Open(int cardNumber, const char* portName, int portNumber) override;
  void Close() override;
  bool Write(const BYTE* bytes, DWORD count) override;
  bool ReadReserved(BYTE* buffer, DWORD* length) override;
  // Waits at most max(5 ms per byte, 20 ms); a time-out purges both directions.
  bool Read(BYTE* buffer, DWORD* count) override;
  // One whole 9-pin message, waiting up to wait ms (at least 20) for its first
  // byte; at most capacity bytes are stored.
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD wait) override;

  bool IsOpen() const { return m_open; }

  static constexpr DWORD kByteWriteWaitMs = 20;
  static constexpr DWORD kReadWaitPerByteMs = 5;
  static constexpr DWORD kReadWaitFloorMs = 20;

 private:
  void Purge();
  // Starts an overlapped read of count bytes and waits at most waitMs for it.
  bool ReadWithin(BYTE* buffer, DWORD count, DWORD waitMs, DWORD* got);

  bool m_open = false;
  HANDLE m_port;
  OVERLAPPED m_readOv;
  OVERLAPPED m_writeOv;
  OVERLAPPED m_eventOv;
  HANDLE m_portLock;
};
