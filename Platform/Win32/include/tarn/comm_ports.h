// The COM port table: which tty or pseudo-terminal "COMn" opens. A port's
// device comes from, in order: RegisterPort, the environment variable
// TARNFELL_COM<n> (e.g. TARNFELL_COM3=/dev/pts/5), and the registry value under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM whose data is "COMn" (the
// value's name is the device path).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::comm {

inline constexpr int kMaxPort = 255;

// Maps COM<number> to a POSIX device path; false for a number outside 1..255.
bool RegisterPort(int number, const std::string& device_path);
void UnregisterPort(int number);

// What the programs of this process moved over COM<number> since the port
// was last registered: bytes written to it, and bytes taken off it (read, or
// thrown away by a purge), and how many handles have it open. A simulated deck serving the port compares them
// with its own counts to tell whether bytes are still crossing the line.
struct PortTraffic {
  uint64_t written = 0;
  uint64_t taken = 0;
  int handles = 0;  // handles of this process open on the port now
  // A read, or a wait for a received byte, is pending on one of them: bytes
  // that reached the port are owed to it until it takes them.
  bool reading = false;
};
PortTraffic Traffic(int number);

// The device path of COM<number>, or "" when no source names one.
std::string PortDevice(int number);

// "COM1", "COM3", ...: every port with a device, in ascending order.
std::vector<std::string> ConfiguredPorts();

// Test hook: the modem lines COM<number> reports (MS_CTS_ON, MS_DSR_ON,
// MS_RING_ON, MS_RLSD_ON ORed), in place of its device's own (a
// pseudo-terminal has none). GetCommModemStatus answers them and a pending
// WaitCommEvent sees their changes (EV_CTS, EV_DSR, EV_RING, EV_RLSD) as it
// would the device's. ClearModemLines goes back to the device's lines.
bool SetModemLines(int number, uint32_t lines);
void ClearModemLines(int number);

}  // namespace tarn::comm
