// The player the host creates for one timeline (or one clip): its host
// suites, the card mode of the sequence, the output engine and its preview,
// the reader, the timeline's segments and files, and the host's transport
// requests turned into calls on those workers.
#pragma once

#include <premiere/playmod.h>

#include <memory>

#include "DeviceLibraries.h"
#include "MediaFileMap.h"
#include "PlaybackPrefs.h"
#include "Reader.h"
#include "SDIOut.h"
#include "SegmentList.h"
#include "VideoModes.h"

class Playback {
 public:
  Playback();
  ~Playback();

  // Selectors 3 and 21: 0, 5 (no card mode for the sequence) or 99 (a suite
  // or the output failed).
  PrResult open(PrStandardParms* stdParms, const PrPlayOpenRecord* record);
  PrResult openList(PrStandardParms* stdParms, const PrPlayNewListRecord* record);
  PrResult close();
  // Selector 79: the segment list from the host's timeline.
  PrResult videoSequenceChanged();
  // Selector 80.
  PrResult realTimeStatus(PrPlayRTStatus* record) const;
  // Selector 67.
  PrResult frameRequest(PrPlayFrameFormats* record) const;
  // Selector 46.
  PrResult setFilePrefs(const PlaybackPrefs* prefs);

  // The transport. A player whose open failed answers 99 to activate and
  // play and does nothing for the rest (the entry sees to that).
  PrResult activate(bool on);
  PrResult preroll(const PrPlayPrerollRecord& record);
  PrResult play(const PrPlayRecord& record);
  PrResult stop();
  PrResult getPos(PrPlayPosition* record);
  PrResult setPos(PrTicks time);
  PrResult step(PrTicks offset);
  PrResult enterScrub();
  PrResult leaveScrub();
  PrResult setPlaybackSpeed(float* speed);
  PrResult putFrame(PrPixelsHandle frame);
  PrResult update();

  // Display calls.
  void setDisplay(const PrDisplayRecord& record);
  void setSafeAreas(const PrPlaySafeAreas& areas);
  void setView(const PrFloatRect& view);
  void setDisplayType(const PrPlayDisplayType& record);

  bool opened() const { return m_openResult == 0; }
  bool active() const { return m_active; }
  int videoMode() const { return m_videoMode; }
  int64_t ticksPerFrame() const { return m_ticksPerFrame; }
  const SegmentList& segments() const { return m_segments; }
  const FileMap& files() const { return m_files; }
  SDIOut& output() { return *m_output; }
  DeviceLibraries& libraries() { return m_libraries; }

 private:
  struct OpenArgs {
    int32_t playerId, timelineId, width, height, fieldType, hint0, hint1;
    PrFrameRate rate;
    const void* filePrefs;
  };
  PrResult openCommon(PrStandardParms* stdParms, const OpenArgs& args);
  void releaseSuites();
  void readStillFrame();
  void setRange(PrTicks in, PrTicks out, PrTicks start, int32_t loop);

  int32_t m_timelineId = 0;
  std::unique_ptr<SDIOut> m_output;
  int m_videoMode = kInvalidVideoMode;
  std::unique_ptr<Reader> m_reader;
  PreviewPlayback* m_preview = nullptr;
  SegmentList m_segments;
  FileMap m_files;
  DeviceLibraries m_libraries;
  bool m_active = false;
  bool m_framePut = false;
  PrStandardParms m_std{};
  PrBasicSuite* m_basic = nullptr;
  int32_t m_playerId = 0;
  PrFrameRate m_rate{0, 1};
  int32_t m_width = 0, m_height = 0, m_fieldType = 0;
  PrPlayPrerollRecord m_preroll{};
  int64_t m_startFrame = 0, m_inFrame = 0, m_outFrame = 0;
  uint32_t m_framesToPlay = 0;
  int64_t m_ticksPerFrame = 0;
  PrTicks m_position = 0;
  const PrPlaymodRenderSuite* m_render = nullptr;
  const PrPlaymodAudioSuite* m_audio = nullptr;
  const PrPlaymodDeviceControlSuite* m_deviceControl = nullptr;
  const PrVideoSegmentSuite* m_videoSegments = nullptr;
  uint32_t m_audioBlock[8] = {};
  bool m_scrubbing = false;
  float m_speed = 1.0f;
  PrResult m_openResult = playmod_ErrFailed;
};
