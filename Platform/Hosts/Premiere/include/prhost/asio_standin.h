// Test access to the TarnfellASIO stand-in: switch its output on or off and
// read the calls the plug-ins made. The module is reached through the Win32
// layer (the same module the plug-ins load by name).
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

namespace prhost {

class AsioStandIn {
 public:
  AsioStandIn() : module_(LoadLibraryA("TarnfellASIO.dll")) {}
  ~AsioStandIn() {
    if (module_) FreeLibrary(module_);
  }
  bool loaded() const { return module_ != nullptr; }
  void SetStarted(bool on) {
    auto f = reinterpret_cast<void (*)(int)>(
        reinterpret_cast<void*>(GetProcAddress(module_, "TF_ASIOStandInSetStarted")));
    if (f) f(on ? 1 : 0);
  }
  // The calls since the last read ("IsStarted", "Pause", "Play", one a line).
  std::string TakeCalls() {
    auto f = reinterpret_cast<size_t (*)(char*, size_t, int)>(
        reinterpret_cast<void*>(GetProcAddress(module_, "TF_ASIOStandInCallLog")));
    if (!f) return "";
    std::string s(f(nullptr, 0, 0) + 1, '\0');
    f(s.data(), s.size(), 1);
    s.resize(std::strlen(s.c_str()));
    return s;
  }

 private:
  HMODULE module_;
};

}  // namespace prhost
