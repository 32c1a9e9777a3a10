// The player's optional partners, bound by name at run time: the
// device-control plug-in (the shared HackFlag bits and the field count at
// which an export to tape starts) and the ASIO output module, paused while
// the card plays the sound. Every use is skipped while a binding is absent.
// Names are looked for by the Win32 layer's module search (beside this
// module, the program's folder, the plug-in folders; never the current folder).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class DeviceLibraries {
 public:
  explicit DeviceLibraries(std::string deviceModule = "TFDevice.prm",
                           std::string asioModule = "TarnfellASIO.dll")
      : m_deviceName(std::move(deviceModule)), m_asioName(std::move(asioModule)) {}
  ~DeviceLibraries() { unload(); }
  DeviceLibraries(const DeviceLibraries&) = delete;
  DeviceLibraries& operator=(const DeviceLibraries&) = delete;

  // Binds whichever is not bound yet; an ASIO output that runs is paused once.
  void load();
  // Unloads both (the caller clears the HackFlag bits first).
  void unload();

  bool deviceBound() const { return m_device != nullptr; }
  bool asioBound() const { return m_asio != nullptr; }

  // Mask 0 clears every bit; otherwise a non-zero flag sets the mask bits and
  // zero clears them. Nothing while unbound.
  void setHackFlag(uint8_t flag, uint32_t mask);
  // The field count at which an export to tape starts; false while unbound or
  // when the device has none.
  bool startPlayFieldCount(uint32_t* fieldCount);
  void pauseAsio();

 private:
  std::string m_deviceName;
  std::string m_asioName;
  HMODULE m_device = nullptr;
  int (*m_getStartPlayFC)(uint32_t* fieldCount) = nullptr;
  void (*m_setHackFlag)(uint8_t flag, uint32_t mask) = nullptr;
  HMODULE m_asio = nullptr;
  BOOLEAN (*m_asioIsStarted)() = nullptr;
  void (*m_asioPlay)() = nullptr;
  void (*m_asioPause)() = nullptr;
};
