// The player the host creates for one timeline (or one clip): its host
// suites, the card mode of the sequence, the timeline's segments and files.
#pragma once

#include <premiere/playmod.h>

#include <memory>

#include "DeviceLibraries.h"
#include "MediaFileMap.h"
#include "PlaybackPrefs.h"
#include "SegmentList.h"
#include "VideoModes.h"

// Output set-up without a card: the matrix range is remembered for the card,
// the mode must have a row. 0 done, 1 no row.
int initOutput(int videoMode, int memoryFormat, uint32_t matrixRange);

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
  // Selector 57 while no sequence is shown: not playing, at the position last set.
  PrResult getPos(PrPlayPosition* record);
  // Selectors 56 and 59: the position the next still frame is read from.
  PrResult setPos(PrTicks time);
  PrResult step(PrTicks offset);

  bool opened() const { return m_openResult == 0; }
  int videoMode() const { return m_videoMode; }
  int64_t ticksPerFrame() const { return m_ticksPerFrame; }
  const SegmentList& segments() const { return m_segments; }
  const FileMap& files() const { return m_files; }

 private:
  struct OpenArgs {
    int32_t playerId, timelineId, width, height, fieldType, hint0, hint1;
    PrFrameRate rate;
    const void* filePrefs;
  };
  PrResult openCommon(PrStandardParms* stdParms, const OpenArgs& args);
  void releaseSuites();

  int32_t m_timelineId = 0;
  int m_videoMode = kInvalidVideoMode;
  PrStandardParms m_std{};
  PrBasicSuite* m_basic = nullptr;
  int32_t m_playerId = 0;
  PrFrameRate m_rate{0, 1};
  int32_t m_width = 0, m_height = 0, m_fieldType = 0;
  int64_t m_ticksPerFrame = 0;
  PrTicks m_position = 0;
  const PrPlaymodRenderSuite* m_render = nullptr;
  const PrPlaymodAudioSuite* m_audio = nullptr;
  const PrPlaymodDeviceControlSuite* m_deviceControl = nullptr;
  const PrVideoSegmentSuite* m_videoSegments = nullptr;
  PrResult m_openResult = playmod_ErrFailed;
  SegmentList m_segments;
  FileMap m_files;
  DeviceLibraries m_libraries;
};
