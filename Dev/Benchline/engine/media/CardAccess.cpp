/*
 * Drives the capture and playback engines of one card and reports their errors to a window. The
 * mode given to startEngine() selects the engine, and the later transfer, state and error calls go
 * by that mode. A play-out needs start() for the picture formats, then startEngine(),
 * attachFeeder() and startReader(), in that order. m_transfer records that a transfer was begun,
 * so that stopTransfer() ends it once. Errors leave as posted window commands, not as exceptions
 * or return codes.
 */
#include "CardAccess.h"

#include <Loomset3.h>

#include "AppLog.h"
#include "Clip.h"
#include "DeckController.h"
#include "Feeder.h"
#include "FileMap.h"
#include "PreviewConverter.h"
#include "Settings.h"
#include "Status.h"

CardAp2DX::CardAp2DX() : m_videoMode(int(VID_INVALID)), m_converter(new DDConverter) {
  m_converter->card = this;
  OutputDebugStringA(LoomsetVersion());
  m_capture = TarnCaptureCreate();
  m_playback = TarnPlaybackCreate();
}

CardAp2DX::~CardAp2DX() {
  // Engine and converter are stopped while both handles still exist. The converter is released in
  // the body, while the card it points back to is still whole.
  stopEngine();
  TarnCaptureDestroy(m_capture);
  TarnPlaybackDestroy(m_playback);
  m_converter.reset();
}

void CardAp2DX::post(UINT id) {
  // Posting returns without waiting for the window's thread. Without a window the message is
  // dropped.
  if (notifyWindow != nullptr) PostMessageA(notifyWindow, WM_COMMAND, WPARAM(id), 0);
}

// Stores the formats for the next playback start; no engine is touched. A mismatch with the
// device's status is logged and the given values are kept.
void CardAp2DX::start(int videoMode, int memoryFormat) {
  m_videoMode = videoMode;
  m_memoryFormat = memoryFormat;
  Status& status = Status::instance();
  if (status.device1() != nullptr && status.videoMode != videoMode)
    logPrint("CardAp2DX start pStatus->getVideoMode() != m_VideoMode, (uVidFmt = %u m_VideoMode = %u) \n",
             unsigned(status.videoMode), unsigned(videoMode));
}

void CardAp2DX::changeMemFormat(int memoryFormat) {
  m_memoryFormat = memoryFormat;
  const Status& status = Status::instance();
  if (status.memoryFormat != memoryFormat)
    logPrint(
        "CardAp2DX changeMemFormat pStatus->getMemoryFormat() != m_MemFmt, (Status->m_MemFmt = %u m_MemFmt = "
        "%u) \n",
        unsigned(status.memoryFormat), unsigned(memoryFormat));
}

void CardAp2DX::startEngine(int mode) {
  // Stored before the controller check, so the mode changes even when there is no controller and
  // no engine starts.
  m_mode.store(mode);
  const Settings settings = settingsSnapshot();
  VTRController* deck = appDeckController();
  if (deck == nullptr) return;
  if (mode == MODE_CAPTURE && m_capture != nullptr) {
    // Capture takes its video mode and memory format from the settings snapshot, whereas playback
    // below uses those given to start() and changeMemFormat().
    TarnCaptureConfig(m_capture, settings.DeviceId, 2, settings.VideoMode, settings.MemoryFormat, 1, 202, 8,
                      settings.ChannelMask, 1, 0, deck->handle());
    TarnCaptureSetTCSource(m_capture, settings.CaptureTimecodeSource);
    TarnCaptureStart(m_capture, 1);
    // The qualified call runs the base worker's start and bypasses an override in the converter;
    // playback uses the virtual call.
    m_converter->ActiveWorker::start();
  } else if (mode == MODE_PLAYBACK && m_playback != nullptr) {
    TarnPlaybackConfig(m_playback, settings.DeviceId, 0, m_videoMode, m_memoryFormat, 1);
    const int started = TarnPlaybackStart(m_playback, 0);
    if (started != 0) logPrint("CardAp2DX startEngine: the playback engine did not start (%d)\n", started);
    m_converter->start();
  }
}

// In every mode but capture, the playback engine is the one told to stop. The mode is kept, so it
// still names the last engine chosen.
void CardAp2DX::stopEngine() {
  if (m_mode.load() == MODE_CAPTURE)
    TarnCaptureStop(m_capture);
  else
    TarnPlaybackStop(m_playback);
  m_converter->ActiveWorker::stop(true);
}

void CardAp2DX::restartEngine() {
  const int mode = m_mode.load();
  if (mode == MODE_NONE) return;
  stopEngine();
  startEngine(mode);
}

DWORD CardAp2DX::goldenSize(int videoMode, int memoryFormat) {
  const int size = LoomsetGolden(unsigned(videoMode), unsigned(memoryFormat), 1);
  // The library's -1 would turn into 4294967295 as a DWORD, so a failed lookup is answered with 0.
  return size == -1 ? 0 : DWORD(size);
}

bool CardAp2DX::attachFeeder(SCSIWorker* feeder) {
  // Outside playback there is nothing to attach, and that counts as success: true does not prove
  // that m_feeder was set.
  if (m_mode.load() != MODE_PLAYBACK) return true;
  lockCard();
  bool attached = false;
  // The feeder gets its reader before it is asked to load it. If it refuses, the previously
  // attached feeder stays in m_feeder.
  if (feeder != nullptr && feeder->setReader(m_playback)) {
    feeder->loadReader();
    feeder->hook6();
    m_feeder = feeder;
    m_transfer.store(false);
    attached = true;
  }
  unlockCard();
  return attached;
}

// Returns the playback engine's own start code, or -1 outside playback. A missed start field is
// logged here and also returned, so the caller has to check the result.
int CardAp2DX::startReader(DWORD startFieldCount) {
  m_transfer.store(true);
  if (m_mode.load() != MODE_PLAYBACK) return -1;
  m_converter->start();
  TarnPlaybackReaderStart(m_playback);
  const int started = TarnPlaybackStart(m_playback, int(startFieldCount));
  if (started == TARNPLAYBACK_START_PASSED)
    logPrint("CardAp2DX startReader: the output passed the start field %u before the play-out started\n",
             unsigned(startFieldCount));
  m_playClipIndex.store(0);
  return started;
}

void CardAp2DX::crashRecord(Clip* clip, bool singleFrame) {
  // A missing file leaves its adapter null and the offset 0, so a clip may record picture or sound
  // alone.
  CTarnFormatAdapter* video = nullptr;
  CTarnFormatAdapter* audio = nullptr;
  int offset = 0;
  if (clip != nullptr && clip->videoFile) {
    video = clip->videoFile->adapter;
    offset = clip->videoFile->info != nullptr ? clip->videoFile->info->frameHeaderRoom : 0;
  }
  if (clip != nullptr && clip->audioFile) audio = clip->audioFile->adapter;
  m_transfer.store(true);
  if (m_mode.load() == MODE_CAPTURE) TarnCaptureCrashRecordTFF(m_capture, video, offset, audio, singleFrame);
}

void CardAp2DX::stopTransfer() {
  // The exchange lets just one of several callers through, so the engine gets a single stop for
  // each transfer begun.
  if (!m_transfer.exchange(false)) return;
  if (m_mode.load() == MODE_PLAYBACK)
    TarnPlaybackReaderStop(m_playback);
  else if (m_mode.load() == MODE_CAPTURE)
    TarnCaptureStopRecord(m_capture);
}

CaptureInfo CardAp2DX::captureInfo() const {
  // Zeroed first, so a field the engine does not fill reads as 0.
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(m_capture, &info);
  return info;
}

PlaybackInfo CardAp2DX::playbackInfo() const {
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(m_playback, &info);
  return info;
}

void CardAp2DX::stopRecord(Clip* clip) {
  const CaptureInfo before = captureInfo();
  if (before.dropCause != 0) postError(int(before.dropCause));
  // Taking the flag turns a later stopTransfer() into a no-op. Its old value tells whether there
  // is a writer worth waiting for below.
  const bool wasWriting = m_transfer.exchange(false);
  TarnCaptureStopRecord(m_capture);
  if (clip == nullptr) return;
  // The stop only signals the writer: the range is read once it has ended,
  // so that a frame it was writing is in the range as it is in the file.
  // A writer stuck in a write leaves the range as it stands after a while.
  for (int waited = 0; wasWriting && waited < kWriterEndMs && !captureInfo().writerFinished; ++waited) Sleep(1);
  const CaptureInfo after = captureInfo();
  clip->inPoint.fromFrames(after.firstFrame, clip->timeCodeMode);
  clip->outPoint.fromFrames(after.lastFrame, clip->timeCodeMode);
}

void CardAp2DX::getPlaybackState(bool* running, bool* readerActive) {
  *running = false;
  *readerActive = false;
  if (m_mode.load() != MODE_PLAYBACK) return;
  const PlaybackInfo info = playbackInfo();
  *running = info.running != 0;
  *readerActive = info.readerActive != 0;
}

// True means that an error was found. A drop cause hides a timecode break, and a code that
// postError() does not map still answers true although no message is sent.
bool CardAp2DX::checkErrors() {
  const int mode = m_mode.load();
  if (mode == MODE_PLAYBACK) {
    const PlaybackInfo info = playbackInfo();
    if (info.status == 0) return false;
    postError(int(info.status));
    return true;
  }
  if (mode == MODE_CAPTURE) {
    const CaptureInfo info = captureInfo();
    if (info.dropCause == 0) {
      if (!info.timecodeBreak) return false;
      post(CMD_TIMECODE_BREAK);
      return true;
    }
    postError(int(info.dropCause));
    return true;
  }
  return false;
}

void CardAp2DX::postError(int code) {
  switch (code) {
    case 1:
      post(CMD_DISK_TOO_SLOW);
      break;
    case 2:
      post(CMD_SIGNAL_UNSTABLE);
      break;
    case 3:
      post(CMD_FRAME_DROPPED);
      break;
    default:
      break;
  }
}

void CardAp2DX::postTimecodeBreak() { post(CMD_TIMECODE_BREAK); }

void CardAp2DX::postPlayClipIndex(int index) {
  // The index is stored before the message goes out because the message does not carry it. A
  // handler that reads it late may find a newer index.
  m_playClipIndex.store(index);
  post(CMD_PLAY_CLIP_CHANGED);
}

void CardAp2DX::notifyFeeder() {
  // m_feeder is set by a successful attachFeeder(); until then this does nothing.
  if (m_feeder != nullptr) m_feeder->notifyClipDone();
}
