// The COM port table: which tty or pseudo-terminal "COMn" opens. A port's
// device comes from, in order: RegisterPort, the environment variable
// TARNFELL_COM<n> (e.g. TARNFELL_COM3=/dev/pts/5), and the registry value under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM whose data is "COMn" (the
// value's name is the device path).
#pragma once

#include <string>
#include <vector>

namespace tarn::comm {

inline constexpr int kMaxPort = 255;

// Maps COM<number> to a POSIX device path; false for a number outside 1..255.
bool RegisterPort(int number, const std::string& device_path);
void UnregisterPort(int number);

// The device path of COM<number>, or "" when no source names one.
std::string PortDevice(int number);

// "COM1", "COM3", ...: every port with a device, in ascending order.
std::vector<std::string> ConfiguredPorts();

}  // namespace tarn::comm
