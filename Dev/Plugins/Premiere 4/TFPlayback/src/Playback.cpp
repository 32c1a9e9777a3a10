#include "Playback.h"

#include <RegistryRoot.h>
#include <string.h>

#include "DebugLog.h"
#include "PlayModule.h"
#include "TimelineWalk.h"
#include "Transport.h"

int initOutput(int videoMode, int memoryFormat, uint32_t matrixRange) {
  (void)memoryFormat;
  RegistryRoot registry;
  if (registry.open("Software\\Tarnfell\\Premiere Pro\\CS4", HKEY_CURRENT_USER))
    registry.setInt("RGBMatrixRange", int(matrixRange));
  if (VideoModeTable::find(videoMode) == nullptr) {
    logPrint("SDIOut::Init Error \n");
    return 1;
  }
  return 0;
}

Playback::Playback() = default;

Playback::~Playback() { close(); }

PrResult Playback::open(PrStandardParms* stdParms, const PrPlayOpenRecord* record) {
  if (record == nullptr) return playmod_ErrFailed;
  const PrFrameRate rate = record->frameRate != nullptr ? *record->frameRate : PrFrameRate{0, 1};
  PrResult result = openCommon(
      stdParms, {record->playerId, record->timelineId, record->width, record->height, record->fieldType,
                 record->renderHint0, record->renderHint1, rate, record->filePrefs});
  // A single clip: its media file goes into the file map.
  if (record->fileType == PrFourCC("MooV") && record->subType == PrFourCC("TRmv")) {
    char path[sizeof record->mediaPath + 1] = {};
    memcpy(path, record->mediaPath, sizeof record->mediaPath);
    m_files.open(path);
  }
  m_libraries.load();
  return result;
}

PrResult Playback::openList(PrStandardParms* stdParms, const PrPlayNewListRecord* record) {
  if (record == nullptr) return playmod_ErrFailed;
  return openCommon(stdParms,
                    {record->playerId, record->timelineId, record->width, record->height, record->fieldType,
                     record->renderHint0, record->renderHint1, record->frameRate, record->filePrefs});
}

PrResult Playback::openCommon(PrStandardParms* stdParms, const OpenArgs& args) {
  m_playerId = args.playerId;
  m_timelineId = args.timelineId;
  m_rate = args.rate;
  m_width = args.width;
  m_height = args.height;
  m_fieldType = args.fieldType;
  if (stdParms != nullptr) m_std = *stdParms;
  m_basic = stdParms != nullptr && stdParms->funcs != nullptr && stdParms->funcs->utility != nullptr &&
                    stdParms->funcs->utility->getBasicSuite != nullptr
                ? stdParms->funcs->utility->getBasicSuite()
                : nullptr;
  m_openResult = playmod_ErrFailed;
  if (m_basic == nullptr) return m_openResult;

  auto acquire = [&](const char* name, int32_t version, const void** suite) {
    *suite = nullptr;
    return m_basic->acquireSuite(name, version, suite) == 0 && *suite != nullptr;
  };
  PrResult result = 0;
  const void* suite = nullptr;
  if (acquire(kPrPlaymodRenderSuite, kPrPlaymodRenderSuiteVersion, &suite))
    m_render = static_cast<const PrPlaymodRenderSuite*>(suite);
  else
    result = playmod_ErrFailed;
  if (acquire(kPrPlaymodAudioSuite, kPrPlaymodAudioSuiteVersion, &suite))
    m_audio = static_cast<const PrPlaymodAudioSuite*>(suite);
  else
    result = playmod_ErrFailed;
  if (!acquire(kPrPlaymodDeviceControlSuite, kPrPlaymodDeviceControlSuiteVersion, &suite))
    return m_openResult = playmod_ErrFailed;
  m_deviceControl = static_cast<const PrPlaymodDeviceControlSuite*>(suite);
  if (!acquire(kPrVideoSegmentSuite, kPrVideoSegmentSuiteVersion, &suite))
    return m_openResult = playmod_ErrFailed;
  m_videoSegments = static_cast<const PrVideoSegmentSuite*>(suite);
  const PrLegacySuite* legacy = nullptr;
  const void* time = nullptr;
  if (acquire(kPrLegacySuite, kPrLegacySuiteVersion, &suite))
    legacy = static_cast<const PrLegacySuite*>(suite);
  else
    result = playmod_ErrFailed;
  const bool haveTime = acquire(kPrTimeSuite, kPrTimeSuiteVersion, &time);
  if (!haveTime) result = playmod_ErrFailed;
  auto releaseOpenSuites = [&] {
    if (legacy != nullptr) m_basic->releaseSuite(kPrLegacySuite, kPrLegacySuiteVersion);
    if (haveTime) m_basic->releaseSuite(kPrTimeSuite, kPrTimeSuiteVersion);
  };
  if (result != 0) {
    releaseOpenSuites();
    return m_openResult = result;
  }

  PrTicks ticks = 0;
  if (legacy->ticksPerFrame == nullptr || legacy->ticksPerFrame(m_rate.value, m_rate.divisor, &ticks) != 0 ||
      ticks <= 0) {
    releaseOpenSuites();
    return m_openResult = playmod_ErrFailed;  // no frame duration: nothing may divide by it
  }
  m_ticksPerFrame = ticks;

  if (args.filePrefs != nullptr) memcpy(&currentPlaybackPrefs(), args.filePrefs, sizeof(PlaybackPrefs));
  m_videoMode = sequenceVideoMode(m_width, m_height, m_rate.value, m_rate.divisor, m_fieldType,
                                  currentPlaybackPrefs().psf != 0);
  if (m_videoMode == kInvalidVideoMode && args.filePrefs != nullptr) {
    const bool tenFps = m_rate.divisor != 0 && m_rate.value == 10 * m_rate.divisor;
    MessageBoxA(nullptr,
                tenFps ? "Premiere Pro gives a frame rate of 10.\nTarnfell Player can not play it!"
                       : "Invalid video settings!\nPremiere Pro is going to crash!",
                "Attention", MB_OK);
    result = playmod_ErrBadSettings;
  }
  if (result == 0 && initOutput(m_videoMode, 6, currentPlaybackPrefs().matrixRange) != 0)
    result = playmod_ErrFailed;
  releaseOpenSuites();
  return m_openResult = result;
}

void Playback::releaseSuites() {
  if (m_basic == nullptr) return;
  if (m_render) m_basic->releaseSuite(kPrPlaymodRenderSuite, kPrPlaymodRenderSuiteVersion);
  if (m_audio) m_basic->releaseSuite(kPrPlaymodAudioSuite, kPrPlaymodAudioSuiteVersion);
  if (m_deviceControl)
    m_basic->releaseSuite(kPrPlaymodDeviceControlSuite, kPrPlaymodDeviceControlSuiteVersion);
  if (m_videoSegments) m_basic->releaseSuite(kPrVideoSegmentSuite, kPrVideoSegmentSuiteVersion);
  m_render = nullptr;
  m_audio = nullptr;
  m_deviceControl = nullptr;
  m_videoSegments = nullptr;
}

PrResult Playback::close() {
  if (m_libraries.deviceBound()) m_libraries.setHackFlag(0, 0);
  m_libraries.unload();
  m_files.closeAll();
  m_segments.clear();
  releaseSuites();
  return 0;
}

PrResult Playback::videoSequenceChanged() {
  if (m_videoSegments == nullptr) return 0;
  const PrMemoryFunctions* memory = m_std.funcs != nullptr ? m_std.funcs->memory : nullptr;
  const TimelineWalk walk{m_videoSegments, memory, m_width, m_height, m_ticksPerFrame, &m_segments, &m_files};
  return walkTimeline(walk, m_timelineId);
}

PrResult Playback::realTimeStatus(PrPlayRTStatus* record) const {
  if (record == nullptr) return 0;
  const RealTimeStatus status = ::realTimeStatus(m_segments, record->time);
  record->runEnd = status.end;
  record->status = status.status;
  return 0;
}

PrResult Playback::frameRequest(PrPlayFrameFormats* record) const {
  if (record == nullptr) return 0;
  record->pixelFormats[0] = PrPixelFormat("v210");
  record->pixelFormats[1] = PrPixelFormat("bgra");
  record->pixelFormatCount = 2;
  record->width = m_width;
  record->height = m_height;
  return 0;
}

PrResult Playback::setFilePrefs(const PlaybackPrefs* prefs) {
  if (prefs == nullptr) return 0;
  currentPlaybackPrefs() = *prefs;
  m_videoMode = videoModeForPsf(m_videoMode, prefs->psf != 0);
  if (opened()) initOutput(m_videoMode, 6, prefs->matrixRange);
  return 0;
}

PrResult Playback::getPos(PrPlayPosition* record) {
  if (record == nullptr) return 0;
  record->position = m_position;
  record->playing = 0;
  return 0;
}

PrResult Playback::setPos(PrTicks time) {
  if (opened()) m_position = time;
  return 0;
}

PrResult Playback::step(PrTicks offset) {
  if (opened()) m_position += offset;
  return 0;
}
