// One capture session of the record module: the capture engine on the chosen
// card, the deck borrowed from the device-control module, the file the engine
// writes, and the live picture in the host's capture window.
#pragma once

#include <TFFileAdapters.h>
#include <TarnCapture.h>
#include <TimeCode.h>
#include <premiere/recmod.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Preview.h"

struct VideoRes;

// What the module keeps across sessions: the settings the host hands back,
// the chosen card's type, the preroll for deck capture.
struct RecordModule {
  HINSTANCE instance = nullptr;
  int channelCount = 0;      // 0 until settings are known, then 2 or 6
  int timecodeSource = 0;    // 0 RS422, 1 RP188 VITC, 2 RP188 LTC, 3 from stored settings
  uint32_t cardType = 0;     // of the chosen card
  int16_t prerollSeconds = 0;
  bool messageShown = false;  // the "not selected" message of SetDisp, once
};
RecordModule& recordModule();

// The settings word of the 16-byte block: bit 0 six channels; bits 4-7 the
// timecode source.
void readSettingsWord(uint32_t word, int* channels, int* source);
uint32_t settingsWord(int channels, int source);
// Audio channel mask for a channel count (3 for any count without one).
uint32_t channelMask(int channels);
// Time-code mode of the file adapters for a card video mode.
int timeCodeModeFor(int videoMode, bool dropFrame);
// Whether a capture path's extension fits the file type.
bool pathFitsFileType(const WCHAR* path, uint32_t fileType);

// The live picture: the engine's newest frames drawn into the host's window.
class PreviewRecord : public Preview {
 public:
  ~PreviewRecord() override;
  void startOn(TarnCaptureHandle engine);
  void stopAndForget();
  void workCycle() override;
  int frames() const { return m_frames; }

 private:
  TarnCaptureHandle m_engine = nullptr;
  std::unique_ptr<VideoRes> m_frame;
  int m_frames = 0;
};

class Record {
 public:
  Record();
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  void open(const PrStandardParms* stdParms, const PrRecOpenRecord* openRecord);
  void close();
  PrResult setActive(intptr_t active);
  PrResult setDisplay(const PrDisplayRecord* display);
  PrResult prepare(const PrRecPrepRecord* prep);
  PrResult start();
  PrResult service();
  PrResult stop();

  bool bound() const { return m_bound; }
  int cardNumber() const { return m_cardNumber; }

 private:
  void loadDeviceLibraries();
  void releaseDevice();
  void setHackFlag(uint8_t set, uint32_t bits);
  void startEngine();
  CaptureInfo captureInfo() const;
  bool createWriter(const WCHAR* path, int channels, int timeCodeMode, int startFrame, bool wide,
                    int videoMode, int memoryFormat, bool video, bool audio);
  void closeWriter(uint32_t framesWritten);
  void statusCall(const char* text, int32_t value);

  int m_cardNumber = 1;
  // The device-control module and its exports.
  HMODULE m_device = nullptr;
  BOOL (*m_getSonyRS)(void** handle) = nullptr;
  void (*m_setHackFlag)(uint8_t set, uint32_t bits) = nullptr;
  void (*m_getPrerollSet)(int16_t* seconds) = nullptr;
  bool m_bound = false;
  // The ASIO output module, paused while the session runs.
  HMODULE m_asio = nullptr;
  void (*m_asioPlay)() = nullptr;
  void (*m_asioPause)() = nullptr;

  TarnCaptureHandle m_engine = nullptr;
  bool m_running = false;
  std::unique_ptr<PreviewRecord> m_preview;
  bool m_previewRunning = false;

  CTarnFormatAdapter* m_writer = nullptr;
  std::unique_ptr<TFFA_FileInfo> m_writerInfo;
  std::u16string m_path;

  PrStandardParms m_stdParms{};
  PrRecPrepRecord m_prep{};
  bool m_prepared = false;
  DWORD m_in = 0;
  DWORD m_out = 0;
  bool m_active = false;
  int m_memoryFormat = 8;
  uint32_t m_channelMask = 3;
  TimeCode m_timeCode;
};
