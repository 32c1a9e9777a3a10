// The simulated deck on a pseudo-terminal: the far end of a serial line that a
// program opens by a COM name, as it would a deck's serial port.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "vtr/VtrModel.h"

namespace tarnhw {

class VtrPtyPort {
 public:
  explicit VtrPtyPort(VtrModel& vtr);
  ~VtrPtyPort();
  VtrPtyPort(const VtrPtyPort&) = delete;
  VtrPtyPort& operator=(const VtrPtyPort&) = delete;

  // Makes the pseudo-terminal pair and starts answering on it. With a COM name
  // ("COM3" or "\\.\COM3"), that port is entered in the serial-port table so
  // that opening it reaches this deck. False when the pair cannot be made or
  // the name is not a COM port's.
  bool Open(const char* comName = nullptr);
  void Close();
  bool IsOpen() const { return m_master >= 0; }
  // The terminal a program opens (/dev/pts/N).
  const std::string& TerminalPath() const { return m_path; }

  // Paces the deck's video clock in real time at the given rate (frames per
  // second) until Close; 0 leaves the clock to the owner.
  void RunVideoClock(double framesPerSecond);

  // The line settings the program set, as "38400 8O1" (baud, data bits,
  // parity N/O/E, stop bits).
  std::string LineSettings() const;
  // Parity checking of received bytes is on.
  bool ParityChecked() const;

  // Replies written to the line, and bytes received (for tests); received
  // bytes count once the deck has answered them or dropped the answer.
  uint64_t BytesReceived() const { return m_received.load(); }
  uint64_t BytesSent() const { return m_sent.load(); }
  // Puts bytes on the line towards the program, as noise or a stray late
  // reply; returns once they can be read on the program's side.
  bool SendNoise(const uint8_t* bytes, size_t count);
  // Bytes on the program's side of the line, not yet read by it.
  size_t PendingToProgram() const;
  // Waits until at least count bytes are pending there (false if they have
  // not come in 15 seconds).
  bool WaitPendingToProgram(size_t count) const;
  // Holds every reply until released (a deck that answers late or not at all).
  void HoldReplies(bool hold) { m_hold.store(hold); }

 private:
  void Serve();
  void Clock(double framesPerSecond);
  // Bytes a program of this process wrote that the deck has not yet taken
  // in and answered, or answers still crossing to it: the line owes them,
  // and the layer's time-outs wait for them (a busy host holds this thread
  // or the terminal's own transfer back, never a deck). With `settle`, an
  // imbalance that has stood still for a while is taken as settled (bytes
  // dropped on the way, a program in another process).
  int64_t Owed(bool settle);

  VtrModel& m_vtr;
  int m_master = -1;
  int m_slave = -1;  // kept open so the line stays up while no program has it
  int m_wake = -1;   // eventfd that stops the server
  std::string m_path;
  std::string m_comName;
  std::thread m_server;
  std::thread m_clock;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_hold{false};
  std::atomic<uint64_t> m_received{0};
  std::atomic<uint64_t> m_sent{0};
  int m_comNumber = 0;
  int m_workSource = -1;
  // Counted by Owed: imbalances settled, and the last one seen and since when.
  std::atomic<int64_t> m_settledToDeck{0}, m_settledToProgram{0};
  int64_t m_lastToDeck = 0, m_lastToProgram = 0, m_lastSeenNs = 0;
  int m_passesSeen = 0;
};

}  // namespace tarnhw
