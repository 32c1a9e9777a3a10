/*
 * Loads two optional modules by name and forwards calls to the functions found in them. load() may
 * run repeatedly: it retries whichever module is still absent and keeps one only when every export
 * it needs is there. The other methods test their function pointer, so they do nothing before a
 * successful load() or after unload().
 */
#include "DeviceLibraries.h"

#include "DebugLog.h"

namespace {

template <class F>
F bind(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void DeviceLibraries::load() {
  if (m_device == nullptr) {
    if (HMODULE module = LoadLibraryA(m_deviceName.c_str())) {
      auto getStart = bind<int (*)(uint32_t*)>(module, "_TFDeviceGetStartPlayFC@4");
      auto setFlag = bind<void (*)(uint8_t, uint32_t)>(module, "_TFDeviceSetHackFlag@8");
      if (getStart != nullptr && setFlag != nullptr) {
        m_device = module;
        m_getStartPlayFC = getStart;
        m_setHackFlag = setFlag;
      } else {
        logPrint("%s lacks its exports: not used\n", m_deviceName.c_str());
        FreeLibrary(module);
      }
    }
  }
  if (m_asio != nullptr) return;
  HMODULE module = LoadLibraryA(m_asioName.c_str());
  if (module == nullptr) return;
  auto isStarted = bind<BOOLEAN (*)()>(module, "_TF_ASIOIsStarted@0");
  auto play = bind<void (*)()>(module, "_TF_ASIOPlay@0");
  auto pause = bind<void (*)()>(module, "_TF_ASIOPause@0");
  // An output module that is present but not started is let go again, so a later load() can pick
  // it up once it runs.
  if (isStarted == nullptr || play == nullptr || pause == nullptr || (isStarted() & 0xFF) == 0) {
    FreeLibrary(module);
    return;
  }
  m_asio = module;
  m_asioIsStarted = isStarted;
  m_asioPlay = play;
  m_asioPause = pause;
  m_asioPause();
}

// The pointers lead into the modules' code, so they are cleared together with the handles.
void DeviceLibraries::unload() {
  if (m_device != nullptr) FreeLibrary(m_device);
  m_device = nullptr;
  m_getStartPlayFC = nullptr;
  m_setHackFlag = nullptr;
  if (m_asio != nullptr) FreeLibrary(m_asio);
  m_asio = nullptr;
  m_asioIsStarted = nullptr;
  m_asioPlay = nullptr;
  m_asioPause = nullptr;
}

void DeviceLibraries::setHackFlag(uint8_t flag, uint32_t mask) {
  if (m_setHackFlag != nullptr) m_setHackFlag(flag, mask);
}

// Only the low byte of the answer counts: 0x100 reads as false, 0x101 as true.
bool DeviceLibraries::startPlayFieldCount(uint32_t* fieldCount) {
  if (m_getStartPlayFC == nullptr || fieldCount == nullptr) return false;
  return (m_getStartPlayFC(fieldCount) & 0xFF) != 0;
}

void DeviceLibraries::pauseAsio() {
  if (m_asioPause != nullptr) m_asioPause();
}
