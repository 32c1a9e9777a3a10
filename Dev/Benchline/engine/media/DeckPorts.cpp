/*
 * Finds the usable deck ports by opening each COM name for exclusive use and closing it at once,
 * so a port that another program holds at that moment is left out.
 */
#include "DeckPorts.h"

#include <Loomset3.h>
#include <windows.h>

std::vector<std::string>& DeckPortList() {
  static std::vector<std::string> list;
  return list;
}

void buildDeckPortList() {
  std::vector<std::string>& list = DeckPortList();
  // Room for 99 COM names and the card's one, so appending to an empty list never reallocates.
  list.reserve(100);
  for (int n = 1; n <= 99; ++n) {
    const std::string name = "COM" + std::to_string(n);
    // Through the device namespace: only COM1 to COM9 open by the plain name.
    const std::string device = "\\\\.\\" + name;
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) continue;
    list.push_back(name);
    CloseHandle(port);
  }
  CLoomset4* device = LoomsetFactory4();
  if (device == nullptr) return;
  int count = 0;
  if (device->device_enumerate(&count) == 0 && count != 0) list.push_back(kCardDeckPortName);
  LoomsetDestroy(device);
}
