/*
 * Runs a capture session for the host: it drives the Tarn capture engine, borrows the deck from
 * TFDevice.prm, shows live frames and writes the clip through a format adapter. open() loads the
 * libraries and starts the engine, setActive() stops or restarts it, and prepare() copies the
 * host's request and creates the writer. start() then needs a running engine and that writer,
 * service() reports progress and stop() closes the file. The settings and preroll live in the
 * record module, shared by the sessions, while engine, writer and libraries belong to one Record.
 */
#include "Record.h"

#include <DeviceSelector.h>
#include <Loomset3.h>

#include <cstring>
#include <cwctype>
#include <fstream>

#include "DebugLog.h"
#include "ResourceManager.h"

namespace {

// Bits of the device-control module's shared flag word.
constexpr uint32_t kCaptureRunning = 0x2;
// Set just around the host callback in prepare() and cleared straight after it.
constexpr uint32_t kHostPrerollAsked = 0x4;

// How long the start waits beyond the preroll, and the stop at all, for the
// engine to move (on the layer's clock).
constexpr DWORD kStartSlackMs = 10000;
// A writer that does not finish within this time is closed anyway, so stop() cannot hang the host.
constexpr DWORD kStopBoundMs = 10000;
constexpr DWORD kPollMs = 10;

// The result is null when the module does not export the name, so callers test it before use. The
// step through void* lets a function pointer be cast to another signature without a compiler
// warning.
template <class F>
F bind(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Text for the small file put at the capture path when the adapter writes a folder; the host only
// needs to find a file there.
const char kPlaceholder[] =
    "This is a dummy Tarnfell .arv file.\nPremiere Pro will check if this file exists before importing.\n\n"
    "Another working .arv file is in the folder with the same name as this file name.\n\n";

}  // namespace

// One instance for the whole process, made on first use, so the channel count, timecode source and
// preroll outlast a single Record.
RecordModule& recordModule() {
  static RecordModule module;
  return module;
}

// Bit 0 chooses 6 channels over 2, and the high half of the low byte chooses the source: 0x21
// gives 6 channels and source 2. Bits outside these are ignored.
void readSettingsWord(uint32_t word, int* channels, int* source) {
  *channels = (word & 1) != 0 ? 6 : 2;
  switch (word & 0xF0) {
    case 0x00:
      *source = 0;
      break;
    case 0x20:
      *source = 2;
      break;
    case 0x30:
      *source = 3;
      break;
    // 0x10 ends up here together with the values that have no case of their own, so an unfamiliar
    // setting such as 0x40 is read as source 1.
    default:
      *source = 1;
      break;
  }
}

// Packs the two choices into the layout readSettingsWord() takes apart: 6 channels and source 2
// give 0x21. A channel count other than 6 is stored as 2 channels.
uint32_t settingsWord(int channels, int source) {
  uint32_t word = channels == 6 ? 1 : 0;
  if (source == 1) word |= 0x10;
  if (source == 2) word |= 0x20;
  return word;
}

// Sets one low bit per channel, so 6 channels give 63, binary 111111. Counts without a case, such
// as 0 or 7, fall back to the first two channels.
uint32_t channelMask(int channels) {
  switch (channels) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 7;
    case 4:
      return 15;
    case 5:
      return 31;
    case 6:
      return 63;
    case 8:
      return 255;
    default:
      return 3;
  }
}

// The drop-frame wish counts only for modes that have a drop-frame form; 3, 13 and the 24-frame
// modes ignore it. A mode that is not listed gives TC_MODE_NONE instead of a guessed rate.
int timeCodeModeFor(int videoMode, bool dropFrame) {
  switch (videoMode) {
    case 0:
    case 8:
    case 11:
      return TC_MODE_25;
    case 1:
    case 9:
    case 10:
    case 12:
      return dropFrame ? TC_MODE_2997DF : TC_MODE_30;
    case 13:
      return TC_MODE_30;
    case 2:
      return dropFrame ? TC_MODE_5994DF : TC_MODE_60;
    case 3:
      return TC_MODE_60;
    case 4:
    case 5:
    case 6:
    case 7:
      return TC_MODE_24;
    default:
      return TC_MODE_NONE;
  }
}

// Judges by the text after the last dot, without regard to case: clip.AVI fits AVIY. The extension
// arv fits whatever type is asked for; a null path, or one without a dot, fits none.
bool pathFitsFileType(const WCHAR* path, uint32_t fileType) {
  if (path == nullptr) return false;
  std::u16string text(reinterpret_cast<const char16_t*>(path));
  const size_t dot = text.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  std::string extension;
  for (char16_t c : text.substr(dot + 1)) {
    // Refused before the cast to char, which would cut a wide character down to its low byte:
    // U+0161 would turn into a plain a.
    if (c > 127) return false;
    extension += char(std::towlower(wint_t(c)));
  }
  if (extension == "arv") return true;
  if (extension == "mov") return fileType == PrFourCC("MooV") || fileType == PrFourCC("QT2V");
  if (extension == "avi") return fileType == PrFourCC("AVIY");
  if (extension == "cin") return fileType == PrFourCC("CINE") || fileType == PrFourCC("CINR");
  if (extension == "dpx") return fileType == PrFourCC("DPX_") || fileType == PrFourCC("DPXR");
  if (extension == "tga") return fileType == PrFourCC("TGAA") || fileType == PrFourCC("TGA_");
  return false;
}

// ---- the live picture ----

PreviewRecord::~PreviewRecord() { stop(false); }

// The engine and the frame must be in place before start(), because workCycle() uses both. The
// frame object is made once and reused at later starts.
void PreviewRecord::startOn(TarnCaptureHandle engine) {
  m_engine = engine;
  if (!m_frame) m_frame = std::make_unique<VideoRes>();
  start();
}

// The preview is stopped before the pointer is cleared, as workCycle() reads m_engine several
// times within one cycle.
void PreviewRecord::stopAndForget() {
  stop(true);
  m_engine = nullptr;
}

// One cycle borrows a frame from the engine, draws it and gives it back. Without an engine or a
// new frame it sleeps a little, so the loop does not use up a processor.
void PreviewRecord::workCycle() {
  if (m_engine == nullptr) {
    Sleep(30);
    return;
  }
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(m_engine, &info);
  av_buffer frame{};
  // The tests run left to right, so a frame is fetched only once the picture size is known;
  // leaving here therefore means no frame is held that would need releasing.
  if (info.pixelsPerLine == 0 || info.lines == 0 || TarnCaptureGetAVFrame(m_engine, &frame) != 0) {
    Sleep(kPollMs);  // nothing new this cycle
    return;
  }
  VideoRes& res = *m_frame;
  // The pixels stay the engine's memory, so the resource is told not to own them.
  res.ownsBuffer = false;
  res.buffer = static_cast<uint8_t*>(frame.video);
  res.bufferBytes = frame.videoBytes;
  res.dataBytes = frame.videoBytes;
  res.width = int(info.pixelsPerLine);
  res.lines = int(info.lines);
  res.memoryFormat = int(frame.memoryFormat);
  res.format6 = frame.memoryFormat == 6;
  previewDirect(&res);
  // Cleared before the release, so the reused resource does not keep pointing at a buffer the
  // engine may fill again.
  res.buffer = nullptr;
  TarnReleaseBuffers(m_engine, frame.bufferId);
  ++m_frames;
}

// ---- the session ----

Record::Record() {
  m_timeCode = TimeCode{};
  m_channelMask = 3;
  CLoomset4* device = LoomsetFactory4();
  if (device == nullptr) return;
  int count = 0;
  device->device_enumerate(&count);
  m_cardNumber = 1;
  // A single card needs no question; the dialog's module name is the one thing that differs from a
  // plain list of types.
  if (count > 1) {
    std::vector<CardEntry> cards;
    // The driver numbers cards from 1, so the loop includes count, and the list index is the card
    // number less one.
    for (int card = 1; card <= count; ++card)
      cards.push_back({uint32_t(device->has_video_cardtype(card)), uint32_t(device->GetHDCardType(card))});
    DeviceSelector selector;
    const int chosen = selector.getDeviceId(cards, cardDialogChooser("TFRecord.prm"));
    // An answer outside 1 to count leaves the session on card 1.
    if (chosen >= 1 && chosen <= count) m_cardNumber = chosen;
  }
  recordModule().cardType = uint32_t(device->has_video_cardtype(m_cardNumber));
  LoomsetDestroy(device);
}

Record::~Record() {
  // The engine is handed the writer in start(), so close() has to stop and destroy it before the
  // writer is deleted here.
  close();
  if (m_writer != nullptr) {
    m_writer->CloseWrite(0);
    DeleteFormatAdapter(m_writer);
    m_writer = nullptr;
  }
}

// Called from both open() and setActive(); a library that is already held is not loaded again, and
// one that was missing is tried again.
void Record::loadDeviceLibraries() {
  if (m_device == nullptr) {
    if (HMODULE module = LoadLibraryA("TFDevice.prm")) {
      auto getSonyRS = bind<BOOL (*)(void**)>(module, "_TFDeviceGetSonyRS@4");
      auto setHackFlag = bind<void (*)(uint8_t, uint32_t)>(module, "_TFDeviceSetHackFlag@8");
      auto getPrerollSet = bind<void (*)(int16_t*)>(module, "_TFDeviceGetPrerollSet@4");
      void* deck = nullptr;
      if (getSonyRS != nullptr) {
        getSonyRS(&deck);
        // Finding the deck function is enough to count as bound, even when it gives no deck: the
        // session then goes on with the engine's own deck and m_device stays null.
        m_bound = true;
      }
      // The module is kept only when the three functions and a deck are there, so later code can
      // take m_device as a sign that the set is complete.
      if (getSonyRS == nullptr || setHackFlag == nullptr || getPrerollSet == nullptr || deck == nullptr) {
        logPrint("TFDevice.prm gives no deck: the engine runs its own\n");
        FreeLibrary(module);
      } else {
        m_device = module;
        m_getSonyRS = getSonyRS;
        m_setHackFlag = setHackFlag;
        m_getPrerollSet = getPrerollSet;
      }
    }
  }
  if (m_asio == nullptr) {
    if (HMODULE module = LoadLibraryA("TarnfellASIO.dll")) {
      auto play = bind<void (*)()>(module, "_TF_ASIOPlay@0");
      auto pause = bind<void (*)()>(module, "_TF_ASIOPause@0");
      // Pause and play are needed as a pair: open() pauses the audio and close() starts it again.
      if (play != nullptr && pause != nullptr) {
        m_asio = module;
        m_asioPlay = play;
        m_asioPause = pause;
      } else {
        FreeLibrary(module);
      }
    }
  }
}

// The function pointers lead into the library, so they are cleared together with it.
void Record::releaseDevice() {
  if (m_device != nullptr) FreeLibrary(m_device);
  m_device = nullptr;
  m_getSonyRS = nullptr;
  m_setHackFlag = nullptr;
  m_getPrerollSet = nullptr;
}

// Does nothing without the device-control module, so callers need not check for it.
void Record::setHackFlag(uint8_t set, uint32_t bits) {
  if (m_device != nullptr && m_setHackFlag != nullptr) m_setHackFlag(set, bits);
}

// Without an engine the block is all zeros, which callers read as not writing and not moving, so
// their waits do not depend on a null check.
CaptureInfo Record::captureInfo() const {
  CaptureInfo info{};
  if (m_engine != nullptr) TarnCaptureGetVideoCaptureInfo(m_engine, &info);
  return info;
}

// Creates the engine when there is none and, when it is not running,
// configures it on the card's SDI A input with the borrowed deck and starts it.
void Record::startEngine() {
  if (m_engine == nullptr) m_engine = TarnCaptureCreate();
  // A running engine keeps its configuration; settings changed meanwhile take effect only after it
  // has been stopped and started again.
  if (m_engine == nullptr || m_running) return;
  void* deck = nullptr;
  if (m_device != nullptr && m_getSonyRS != nullptr) m_getSonyRS(&deck);
  const RecordModule& module = recordModule();
  // On refusal the engine object is kept but m_running stays false, so the next open() or
  // setActive() can try again.
  if (TarnCaptureConfig(m_engine, m_cardNumber, 2, 0, m_memoryFormat, 1, 202, 8, int(m_channelMask), 1, 0,
                        deck) != 0) {
    logPrint("Record: the capture engine refused its configuration\n");
    return;
  }
  TarnCaptureSetTCSource(m_engine, module.timecodeSource);
  if (TarnCaptureStart(m_engine, 1) == 0) m_running = true;
}

void Record::open(const PrStandardParms* stdParms, const PrRecOpenRecord* openRecord) {
  RecordModule& module = recordModule();
  if (openRecord != nullptr && openRecord->settings != nullptr)
    readSettingsWord(openRecord->settings->flags, &module.channelCount, &module.timecodeSource);
  m_memoryFormat = 8;
  if (stdParms != nullptr) m_stdParms = *stdParms;
  // Worked out before startEngine(), which passes the mask to the engine.
  m_channelMask = channelMask(module.channelCount);
  loadDeviceLibraries();
  if (m_asioPause != nullptr) m_asioPause();
  // A failed start is not reported from here; setActive() tries again and tells the host.
  if (m_bound) startEngine();
  if (!m_preview) m_preview = std::make_unique<PreviewRecord>();
}

// Can be called twice, as the destructor does after an explicit close: m_bound and the library
// pointers are cleared the first time, so the second pass finds nothing to release.
void Record::close() {
  if (m_bound) {
    // The preview takes its frames from the engine, so it stops before the engine is destroyed.
    if (m_preview) m_preview->stopAndForget();
    m_previewRunning = false;
    m_preview.reset();
    setHackFlag(0, 0);  // clears every bit
    if (m_engine != nullptr) {
      TarnCaptureStopRecord(m_engine);
      TarnCaptureStop(m_engine);
      TarnCaptureDestroy(m_engine);
    }
    m_running = false;
    // The engine may have been configured with a deck from this library, so the library is freed
    // after the engine is gone.
    releaseDevice();
    m_bound = false;
    m_engine = nullptr;
  }
  m_preview.reset();
  if (m_asio != nullptr) {
    if (m_asioPlay != nullptr) m_asioPlay();
    FreeLibrary(m_asio);
  }
  m_asio = nullptr;
  m_asioPlay = nullptr;
  m_asioPause = nullptr;
}

PrResult Record::setActive(intptr_t active) {
  logPrint("Record::setActive %ld\n", long(active));
  if (active == 0) {
    // Going inactive stops the engine without destroying it and keeps the libraries, so the next
    // activation only has to configure and start it.
    if (m_bound) {
      if (m_preview) m_preview->stopAndForget();
      m_previewRunning = false;
      if (m_engine != nullptr) {
        TarnCaptureStopRecord(m_engine);
        TarnCaptureStop(m_engine);
      }
      m_running = false;
    }
    m_active = false;
    return rmNoErr;
  }
  m_active = true;
  loadDeviceLibraries();
  if (!m_bound) return rmFailed;
  startEngine();
  if (!m_running) {
    // No card to capture from (or it refused the engine): the host is told
    // rather than shown an empty capture window as if all were well.
    logPrint("Record: the capture engine does not run\n");
    return rmFailed;
  }
  // The flag keeps a repeated activation from starting the preview twice.
  if (m_preview && !m_previewRunning) {
    m_preview->startOn(m_engine);
    m_previewRunning = true;
  }
  return rmNoErr;
}

PrResult Record::setDisplay(const PrDisplayRecord* display) {
  if (!m_bound) {
    RecordModule& module = recordModule();
    // Shown once per process, because the host can call this many times; prepare() shows the same
    // text at each attempt, where it explains a failure.
    if (!module.messageShown) {
      module.messageShown = true;
      MessageBoxA(nullptr, "Tarnfell Device Control is not selected!\nTarnfell Record can not work properly!",
                  "Attention", MB_OK);
    }
    return rmNoErr;
  }
  if (display != nullptr && m_preview) m_preview->setDisplay(*display);
  return rmNoErr;
}

bool Record::createWriter(const WCHAR* path, int channels, int timeCodeMode, int startFrame, bool wide,
                          int videoMode, int memoryFormat, bool video, bool audio) {
  // A writer left from an earlier prepare() is closed first, or its adapter would be lost when the
  // pointer is replaced.
  if (m_writer != nullptr) {
    m_writer->CloseWrite(0);
    DeleteFormatAdapter(m_writer);
    m_writer = nullptr;
  }
  // Kept in a member because start() reads the frame header room from it and closeWriter() its
  // audio and video flags.
  m_writerInfo = std::make_unique<TFFA_FileInfo>();
  TFFA_FileInfo& info = *m_writerInfo;
  info.hasVideo = 1;
  info.video_mode = videoMode;
  info.memory_format = memoryFormat;
  // The module's one file type: an AVI, which a clip description also binds.
  info.file_format = 7;
  info.timeCodeMode = timeCodeMode;
  info.quickTimeMarker = wide ? 1 : 0;
  // The clip's start frame where the adapters read it, and in the last word.
  info.start_frame_index = startFrame;
  info.startTimeCode = startFrame;
  if (audio) {
    info.hasAudio = 1;
    info.bitsPerSample = 16;
    info.sampleRate = 48000;
    info.channels = channels;
    // At 48000 samples a second, one chunk holds one second of sound.
    info.samplesPerChunk = 48000;
  }
  (void)video;
  m_writer = CreateWriteFileAdapterW(path, info);
  if (m_writer == nullptr) return false;
  // Remembered only once the adapter exists; closeWriter() uses it to delete a file that got no
  // frames.
  m_path = reinterpret_cast<const char16_t*>(path);
  if (m_writer->adapterType() == 10) {
    // The host looks for a file at the path before it imports the clip; the
    // clip itself is the folder the adapter makes.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      // The size less one leaves the string's terminating zero out of the file.
      WriteFile(file, kPlaceholder, DWORD(sizeof kPlaceholder - 1), &written, nullptr);
      CloseHandle(file);
    }
  }
  return true;
}

// The count must be the final one, since 0 deletes the file. The adapter is closed and deleted
// first, so that it no longer holds the file open.
void Record::closeWriter(uint32_t framesWritten) {
  if (m_writer == nullptr) return;
  if (m_writerInfo && (m_writerInfo->hasVideo != 0 || m_writerInfo->hasAudio != 0)) {
    m_writer->CloseWrite(0);
    DeleteFormatAdapter(m_writer);
    m_writer = nullptr;
    if (framesWritten == 0) DeleteFileW(reinterpret_cast<LPCWSTR>(m_path.c_str()));
  }
}

void Record::statusCall(const char* text, int32_t value) {
  // The callback and its context come from the copied request, so nothing is called before
  // prepare() has stored one.
  if (m_prepared && m_prep.statusProc != nullptr) m_prep.statusProc(m_prep.context, text, value);
}

PrResult Record::prepare(const PrRecPrepRecord* prep) {
  if (!m_bound) {
    MessageBoxA(nullptr, "Tarnfell Device Control is not selected!\nTarnfell Record can not work properly!",
                "Attention", MB_OK);
    return rmFailed;
  }
  // This module records AVIY, so of the known extensions only avi and arv pass.
  if (prep == nullptr || !pathFitsFileType(prep->capturePath, PrFourCC("AVIY"))) return rmFailed;
  if (!m_running) {
    logPrint("Record: no capture engine runs to prepare\n");
    return rmFailed;
  }
  // Copied because start(), service() and stop() need these fields after this call has returned.
  m_prep = *prep;
  // Forces an end on the path, which createWriter() reads as a terminated string.
  m_prep.capturePath[259] = 0;
  m_prepared = true;
  RecordModule& module = recordModule();
  // Settings never shown: the file is told the two channels the engine takes.
  const int channels = module.channelCount != 0 ? module.channelCount : 2;
  if (m_prep.audioWanted != nullptr) m_channelMask = channelMask(channels);
  void* deck = nullptr;
  if (m_device != nullptr && m_getSonyRS != nullptr) m_getSonyRS(&deck);
  // The deck needs a preroll to be playing steadily at IN, whichever deck it
  // is: with none from the device-control module the engine opens its own,
  // which gets the same two seconds; the host's preroll is asked for only
  // through the device-control module's deck.
  module.prerollSeconds = 2;
  if (deck != nullptr) {
    if (m_prep.deviceControlProc != nullptr) {
      // The bit is up only while the host's callback runs. The preroll is read back afterwards and
      // can replace the two seconds set above.
      setHackFlag(1, kHostPrerollAsked);
      m_prep.deviceControlProc(m_prep.context);
      if (m_getPrerollSet != nullptr) m_getPrerollSet(&module.prerollSeconds);
      setHackFlag(0, kHostPrerollAsked);
    }
  }
  int videoMode = 0;
  if (m_running) videoMode = int(captureInfo().videoMode);
  const bool dropFrame = m_prep.dropFrame == 1;
  const int mode = timeCodeModeFor(videoMode, dropFrame);
  m_in = 0;
  m_out = 0;
  // -1 means the host gave no in point: both words stay 0 and start() records freely, without deck
  // control.
  if (m_prep.inFrame != -1) {
    TimeCode code;
    // The out point is the first frame after the clip: in 100 with a duration of 50 gives 150.
    code.fromFrames(unsigned(m_prep.inFrame + m_prep.durationFrames), mode);
    m_out = code.toWord();
    code.fromFrames(unsigned(m_prep.inFrame), mode);
    m_in = code.toWord();
  }
  bool wide = false;
  const PrHostFunctions* funcs = m_stdParms.funcs;
  if (funcs != nullptr && funcs->picture != nullptr && funcs->picture->getPixelAspect != nullptr) {
    int32_t numerator = 0, denominator = 0;
    funcs->picture->getPixelAspect(&numerator, &denominator);
    // Only modes 0 and 1 can be marked wide, and a zero denominator is kept out of the division. A
    // pixel aspect of 64/45, about 1.42, counts as wide; 16/15, about 1.07, does not.
    if (denominator != 0 && (videoMode == 0 || videoMode == 1)) {
      const double ratio = double(numerator) / double(denominator);
      wide = ratio >= 1.1 && ratio <= 1.5;
    }
  }
  const int startFrame = m_prep.inFrame != -1 ? m_prep.inFrame : 0;
  m_timeCode.fromFrames(unsigned(startFrame), mode);
  // Stopped before createWriter() deletes the previous writer, which the engine could still be
  // writing to.
  if (m_engine != nullptr) TarnCaptureStopRecord(m_engine);
  // A missing writer is only logged here; start() refuses to run without one.
  if (!createWriter(m_prep.capturePath, channels, mode, startFrame, wide, videoMode, m_memoryFormat,
                    m_prep.videoWanted != nullptr, m_prep.audioWanted != nullptr))
    logPrint("Record: no writer for the capture path\n");
  // Raised only for deck-controlled captures; start() clears it when it fails and stop() clears it
  // at the end.
  if (m_prep.inFrame != -1) setHackFlag(1, kCaptureRunning);
  return rmNoErr;
}

PrResult Record::start() {
  if (!m_bound || !m_prepared || m_engine == nullptr || !m_running || m_writer == nullptr) return rmFailed;
  const int userValue = m_writerInfo ? m_writerInfo->frameHeaderRoom : 0;
  const bool deckControlled = m_prep.inFrame != -1;
  // Without an in point the engine records from now on; otherwise it is given the in and out words
  // and the preroll, and finds the clip on the tape itself.
  if (!deckControlled) {
    if (TarnCaptureCrashRecordTFF(m_engine, m_writer, userValue, m_writer, false) != 0) return rmFailed;
  } else if (TarnCaptureGetClipTFF(m_engine, m_in, m_out, recordModule().prerollSeconds, 0, m_writer, userValue,
                                   m_writer) != 0) {
    setHackFlag(0, kCaptureRunning);
    return rmFailed;
  }
  // Under deck control, until the deck has prerolled and the engine writes
  // the clip (or the engine gave the clip up: the service tells). The wait
  // is bounded from its start by the preroll and some slack: a deck still
  // locating, or one that moves without ever reaching IN, ends it as surely
  // as one that stands still.
  const DWORD bound = DWORD(recordModule().prerollSeconds > 0 ? recordModule().prerollSeconds : 0) * 1000 +
                      kStartSlackMs;
  // With a preroll of two seconds the bound is 2 * 1000 + 10000, so the wait ends after about 12
  // seconds at the latest.
  const ULONGLONG begun = GetTickCount64();
  for (;;) {
    const CaptureInfo info = captureInfo();
    // Under deck control a cleared prerollAndPlayStarted ends the wait as well, since the engine
    // has then given up or already finished; service() reports the outcome.
    if (info.writing != 0 || (deckControlled && info.prerollAndPlayStarted == 0)) break;
    if (!deckControlled && info.prerollAndPlayStarted != 0) break;
    if (GetTickCount64() - begun >= bound) {
      logPrint("Record: the deck never prerolled\n");
      // The engine is told to stop before the failure is returned, so that it does not begin
      // writing later on.
      TarnCaptureStopRecord(m_engine);
      setHackFlag(0, kCaptureRunning);
      return rmFailed;
    }
    Sleep(kPollMs);
  }
  if (m_prep.deviceControlProc != nullptr) m_prep.deviceControlProc(m_prep.context);
  return rmNoErr;
}

PrResult Record::service() {
  if (!m_bound) return rmNoErr;
  // Nothing is captured without a running engine: a failure, not progress.
  if (!m_running) return rmFailed;
  const CaptureInfo info = captureInfo();
  // Dropped frames are reported ahead of completion, so a clip that ended with a drop is not
  // announced as done.
  if (info.dropCause != 0) return rmStatusDropped;
  // Only a capture with an in point ends by itself; one without runs until the host calls stop().
  if (m_prepared && m_prep.inFrame != -1 &&
      (info.writerFinished != 0 || (info.prerollAndPlayStarted == 0 && info.writing == 0)))
    return rmCaptureDone;
  statusCall(" Tarnfell", int32_t(info.framesWritten));
  return rmNoErr;
}

PrResult Record::stop() {
  if (!m_bound) return rmNoErr;
  // Taken before the stop request, because afterwards the writing flag may already be down and the
  // choice of wait below would go wrong.
  const CaptureInfo before = captureInfo();
  if (m_engine != nullptr) TarnCaptureStopRecord(m_engine);
  const ULONGLONG begun = GetTickCount64();
  const bool deckControlled = m_prepared && m_prep.inFrame != -1;
  if (deckControlled) {
    // Waits until the engine neither writes nor moves the deck, for 10 seconds at most.
    for (;;) {
      const CaptureInfo info = captureInfo();
      if ((info.writing == 0 && info.prerollAndPlayStarted == 0) || GetTickCount64() - begun >= kStopBoundMs) break;
      Sleep(kPollMs);
    }
    setHackFlag(0, kCaptureRunning);
  } else if (before.writing != 0) {
    while (captureInfo().writerFinished == 0 && GetTickCount64() - begun < kStopBoundMs) Sleep(kPollMs);
  } else {
    // Nothing was being written, so there is no finish to wait for, just a fixed second for the
    // engine to settle.
    Sleep(1000);
  }
  // Frames counted once the writer has stopped, so a last frame is not taken
  // for none.
  closeWriter(captureInfo().framesWritten);
  // Null text with 0 is the last status call, made after the file is closed.
  statusCall(nullptr, 0);
  return rmNoErr;
}
