/*
 * Runs one player: it takes the host's suites, keeps the timeline's segments and files, and drives
 * a reader and a card output. The reader fills frames from the output's pool and puts them on its
 * ready queue, from where the output shows them and feeds the preview. Opening sets up mode and
 * suites, activate() takes the card, preroll() starts the reader, play() starts output and audio,
 * and stop() brings both back to a still frame. Times are in ticks and become frame numbers
 * through m_ticksPerFrame. Preferences, still frame and scale buffer are shared with the other
 * players.
 */
#include "Playback.h"

#include <string.h>

#include <mutex>

#include "DebugLog.h"
#include "PlayModule.h"
#include "TimelineWalk.h"
#include "Transport.h"

Playback::Playback()
    : m_output(std::make_unique<SDIOut>(&scaleBuffer())), m_reader(std::make_unique<Reader>()) {
  // The preview belongs to m_output; this is a borrowed pointer that is good only as long as the
  // output lives.
  m_preview = m_output->preview();
  m_output->chooser = cardDialogChooser("TFPlayback.prm");
}

Playback::~Playback() { close(); }

PrResult Playback::open(PrStandardParms* stdParms, const PrPlayOpenRecord* record) {
  if (record == nullptr) return playmod_ErrFailed;
  const PrFrameRate rate = record->frameRate != nullptr ? *record->frameRate : PrFrameRate{0, 1};
  PrResult result = openCommon(
      stdParms, {record->playerId, record->timelineId, record->width, record->height, record->fieldType,
                 record->renderHint0, record->renderHint1, rate, record->filePrefs});
  // A single clip: its media file goes into the file map.
  if (record->fileType == PrFourCC("MooV") && record->subType == PrFourCC("TRmv")) {
    // The extra zero byte terminates the path even when the host's field is filled to its last
    // character.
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

// Each failure is also stored in m_openResult. Suites already held in members stay there after a
// failure and are released by close(), whereas the legacy and time suites are needed only during
// this call and are released on every way out.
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
  // Set before anything can fail, so an early return leaves the player marked as not open.
  m_openResult = playmod_ErrFailed;
  if (m_basic == nullptr) return m_openResult;

  auto acquire = [&](const char* name, int32_t version, const void** suite) {
    *suite = nullptr;
    return m_basic->acquireSuite(name, version, suite) == 0 && *suite != nullptr;
  };
  PrResult result = 0;
  const void* suite = nullptr;
  // A missing render or audio suite only notes the failure and the search goes on; a missing
  // device-control or segment suite returns at once, when the two temporary suites have not been
  // acquired yet.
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
  // Past this point every suite is present, which is why legacy is used below without a null test.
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

  // This replaces the preferences of the whole process, so it must come before the video mode, the
  // matrix range and the render quality are read from them.
  if (args.filePrefs != nullptr) memcpy(&currentPlaybackPrefs(), args.filePrefs, sizeof(PlaybackPrefs));
  m_videoMode = sequenceVideoMode(m_width, m_height, m_rate.value, m_rate.divisor, m_fieldType,
                                  currentPlaybackPrefs().psf != 0);
  if (m_videoMode == kInvalidVideoMode && args.filePrefs != nullptr) {
    // Compares without dividing, so 10/1 and 300/30 both count as ten frames per second, and a
    // zero divisor never does.
    const bool tenFps = m_rate.divisor != 0 && m_rate.value == 10 * m_rate.divisor;
    MessageBoxA(nullptr,
                tenFps ? "Premiere Pro gives a frame rate of 10.\nTarnfell Player can not play it!"
                       : "Invalid video settings!\nPremiere Pro is going to crash!",
                "Attention", MB_OK);
    result = playmod_ErrBadSettings;
  }
  if (result == 0 && m_output->Init(m_videoMode, 6, currentPlaybackPrefs().matrixRange) != 0)
    result = playmod_ErrFailed;
  if (result == 0) {
    m_preview->setup(&m_std, m_playerId, &currentPlaybackPrefs());
    const Reader::Setup setup{&m_output->pool().readyQueue(),
                              &m_output->pool().videoSet(),
                              &m_std,
                              m_playerId,
                              int(currentPlaybackPrefs().renderQuality),
                              m_rate,
                              m_width,
                              m_height,
                              args.hint0,
                              args.hint1};
    m_reader->init(setup);
    m_reader->bind(&m_segments, &m_files);
    // The block has the word layout of PlaybackAudioInfo: the bits of the float rate in word 0,
    // 2001 in word 1, five words left alone, and the channel count in word 7. The rate is copied
    // as bits because assigning it would convert it to an integer.
    const float rate = 48000.0f;
    memcpy(&m_audioBlock[0], &rate, 4);
    m_audioBlock[1] = 2001;
    m_audioBlock[7] = 8;  // the card is not open yet
  }
  releaseOpenSuites();
  return m_openResult = result;
}

// Each pointer is cleared after its release, so a second call, as from the destructor after
// close(), releases nothing twice.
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

// The order matters: stop() still needs the audio and device-control suites, so these go last, and
// the reader must have stopped before the files and segments it is bound to are emptied.
PrResult Playback::close() {
  if (opened()) {
    stop();
    if (m_active) {
      m_active = false;
      m_output->deactivate(m_reader.get());
    }
    // The still frame may hold a picture this player's host rendered.
    SharedFrameBuffer& still = stillFrameBuffer();
    // The lock is missing before start-up and after shut-down. The picture must still be dropped
    // then, while the host's suites can be reached.
    if (still.lock != nullptr) {
      std::lock_guard<EventLock> hold(*still.lock);
      m_reader->dropHostPicture(&stillFrame());
    } else {
      m_reader->dropHostPicture(&stillFrame());
    }
  }
  // Mask 0 clears all the flag bits, which has to happen while the device module is still loaded.
  if (m_libraries.deviceBound()) m_libraries.setHackFlag(0, 0);
  m_libraries.unload();
  m_reader->stop(true);
  m_files.closeAll();
  m_segments.clear();
  m_openResult = playmod_ErrFailed;
  releaseSuites();
  return 0;
}

PrResult Playback::videoSequenceChanged() {
  if (m_videoSegments == nullptr) return 0;
  const PrMemoryFunctions* memory = m_std.funcs != nullptr ? m_std.funcs->memory : nullptr;
  const bool wasRunning = m_reader->running();
  // The reader works from the same segments and files that the walk rewrites, so it pauses
  // meanwhile. The call names the base class to halt just the worker and not use the reader's own
  // stop(); a reader that was idle stays idle.
  if (wasRunning) m_reader->ActiveWorker::stop(true);
  const TimelineWalk walk{m_videoSegments, memory, m_width, m_height, m_ticksPerFrame, &m_segments, &m_files};
  const PrResult result = walkTimeline(walk, m_timelineId);
  if (wasRunning) m_reader->ActiveWorker::start();
  return result;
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
  // The new preferences reach every player through the shared copy, but only this player's preview
  // and output are told about them. An unopened player keeps the mode for later and leaves the
  // output alone.
  currentPlaybackPrefs() = *prefs;
  m_videoMode = videoModeForPsf(m_videoMode, prefs->psf != 0);
  m_preview->setPrefs(prefs);
  if (opened()) m_output->Init(m_videoMode, 6, prefs->matrixRange);
  return 0;
}

// ---- transport ----

PrResult Playback::activate(bool on) {
  if (!on) {
    m_active = false;
    logPrint("Activate 0 -stop playback\n");
    // The reader is stopped before the output it feeds is given up. Bit 1 of the device flags is
    // set while the player is inactive and cleared again on activation.
    m_reader->stop(true);
    m_output->deactivate(m_reader.get());
    m_libraries.setHackFlag(1, 1);
    return 0;
  }
  if (m_active) return 0;
  logPrint("Activate 1 - start playback\n");
  PrResult result = playmod_ErrFailed;
  if (m_output->activateSDI() == 0) {
    m_active = true;
    result = 0;
    m_audioBlock[7] = uint32_t(m_output->audioChannels());
    playbackAudioInfo().channelCount = int32_t(m_audioBlock[7]);
  }
  // Runs with m_active already decided: with a card the current frame goes to the output, and
  // without one only the still frame is read for the preview.
  setPos(m_position);
  // Loading comes before the flag call, since a device module bound only now would otherwise miss
  // the cleared bit.
  m_libraries.load();
  m_libraries.setHackFlag(0, 1);
  return result;
}

PrResult Playback::preroll(const PrPlayPrerollRecord& record) {
  m_scrubbing = false;
  m_preroll = record;
  // The frame numbers round down: with 100 ticks per frame, a start of 250 gives frame 2. They
  // serve the edge test in getPos().
  if (m_ticksPerFrame != 0) {
    m_startFrame = record.startTime / m_ticksPerFrame;
    m_outFrame = record.outTime / m_ticksPerFrame;
    m_inFrame = record.inTime / m_ticksPerFrame;
  }
  m_libraries.pauseAsio();
  m_reader->stop(true);
  m_output->stopAndReset();
  // setPlaybackSpeed() writes the rounded speed back, so it gets a copy and the host's record
  // stays as it was.
  float speed = record.speed;
  setPlaybackSpeed(&speed);
  if (record.exportFlag != 0 && record.exportDevice != nullptr) {
    // For an export the tape device has to seek and then arm before any audio or reader starts.
    // Either failure leaves with the transport still stopped.
    if (m_deviceControl->seek(record.exportDevice) != 0) {
      logPrint("Playback::preroll: export Seek error\n");
      return playmod_ErrFailed;
    }
    if (m_deviceControl->arm(record.exportDevice) != 0) {
      logPrint("Playback::preroll: export Arm error\n");
      return playmod_ErrFailed;
    }
  }
  m_libraries.load();
  const PrResult result = m_audio->prepare(m_playerId, m_scrubbing ? 1 : 0, m_audioBlock);
  m_output->audioStart(true, m_rate.divisor);
  logPrint("preroll: inTime=%I64d startTime=%I64d outTime=%I64d \n", record.inTime, record.startTime,
           record.outTime);
  m_position = record.startTime;
  m_preview->setPlaying(true);
  m_reader->preroll(record);
  m_reader->start();
  // Uses m_speed, the speed as rounded above, not the one the host asked for.
  m_framesToPlay = framesToPlay(record.loop != 0, m_speed, record.inTime, record.outTime, record.startTime,
                                m_ticksPerFrame);
  logPrint("preroll: Frames to play %lu \n", static_cast<unsigned long>(m_framesToPlay));
  return result;
}

void Playback::setRange(PrTicks in, PrTicks out, PrTicks start, int32_t loop) {
  const PrPlayRange range{in, out, start, loop};
  m_audio->setRange(m_playerId, &range, 0);
}

PrResult Playback::play(const PrPlayRecord& record) {
  if (!m_active) {
    // No card took the output at activation: nothing would go on air.
    logPrint("Playback::play: the output is not active\n");
    return playmod_ErrFailed;
  }
  // Clears a start field left by an earlier export. Only an export whose device module supplies a
  // field count sets another value.
  m_output->setStartFieldCount(0);
  if (m_preroll.exportFlag != 0 && m_preroll.exportDevice != nullptr) {
    if (m_deviceControl->record(m_preroll.exportDevice) != 0) {
      logPrint("Playback::play: export Record error (m_pDeviceCtrlSuite->Record)\n");
      return playmod_ErrFailed;
    }
    uint32_t field = 0;
    if (m_libraries.startPlayFieldCount(&field)) m_output->setStartFieldCount(field);
  }
  m_output->show(1, m_framesToPlay);
  // The times come from the play record, but the loop flag is the one given at preroll. Range and
  // position are handed over before the audio starts.
  const PrPlayRange range{record.inTime, record.outTime, record.startTime, m_preroll.loop};
  m_audio->setRange(m_playerId, &range, 0);
  m_audio->setPosition(m_playerId, record.startTime, 0);
  const PrResult result = m_audio->start(m_playerId, &range, m_speed, 0, 0);
  m_output->setAudio(m_audio, m_playerId);
  return result;
}

void Playback::readStillFrame() {
  SharedFrameBuffer& still = stillFrameBuffer();
  if (still.lock == nullptr) return;
  // The still frame is shared by all players, so the lock covers both the reading and the
  // preview's use of it.
  std::lock_guard<EventLock> hold(*still.lock);
  if (VideoRes* frame = m_reader->readFrame(&stillFrame())) m_output->previewFrame(frame);
}

PrResult Playback::stop() {
  m_output->halt();
  // Clearing the export fields makes a second stop() leave the tape device alone and keeps a later
  // play() from recording again.
  if (m_preroll.exportFlag != 0 && m_preroll.exportDevice != nullptr) {
    m_deviceControl->stop(m_preroll.exportDevice);
    m_preroll.exportFlag = 0;
    m_preroll.exportDevice = nullptr;
  }
  // The reader is told to end before the output is reset, and is waited for only afterwards, when
  // the output no longer needs its frames.
  m_reader->requestEnd();
  const int64_t frame = m_output->stopAndReset();
  if (m_audio != nullptr) m_audio->stop(m_playerId);
  m_output->audioStop();
  // Frame -1 means that nothing was shown, so the position falls back to the preroll start.
  // Otherwise frame 25 at 100 ticks per frame gives 2500.
  m_position = frame == -1 ? m_preroll.startTime : frame * m_ticksPerFrame;
  if (m_preroll.loop != 0 && m_position >= m_preroll.outTime)
    m_position = wrapLoopPosition(m_position, m_preroll.inTime, m_preroll.outTime);
  m_reader->stop(true);
  m_speed = 1.0f;
  m_reader->setSpeed(1.0f);
  m_output->setSpeed(1.0f);
  // The reader has fully stopped by now, so its position can be moved and the still frame read
  // there without a clash with its thread.
  m_reader->setPos(m_position);
  readStillFrame();
  return 0;
}

PrResult Playback::getPos(PrPlayPosition* record) {
  if (record == nullptr) return 0;
  int mode = 0;
  int64_t frame = -1;
  m_output->getState(&mode, &frame);
  int32_t playing = 0;
  PrTicks position = 0;
  // Mode 1 is running playback. With a frame limit, reaching the edge ends it here, so it is the
  // host's polling that triggers this stop. Without a limit, a loop only wraps the position.
  if (mode == 1 && m_framesToPlay != 0) {
    const bool forward = m_speed >= 0;
    const bool atEdge = forward ? frame >= m_outFrame : frame != -1 && frame <= m_inFrame;
    // Checks the position of the previous poll, so a run that began outside the range is not
    // stopped. With out frame 100 and 100 ticks per frame, a poll at frame 99 stores 10000; at
    // frame 100 that still counts as inside, the player stops, and 10100 is reported. A range
    // under two frames skips the test against the in point.
    const bool inside = m_position <= m_outFrame * m_ticksPerFrame &&
                        (m_position > m_inFrame * m_ticksPerFrame || m_outFrame - m_inFrame < 2);
    if (atEdge && inside) {
      logPrint("[%s] frames limit reached\n", "Playback::getPos");
      stop();
      m_audio->stop(m_playerId);
      playing = 0;
      position = m_position;
      if (forward && frame >= m_outFrame) position = (frame + 1) * m_ticksPerFrame;
    } else {
      playing = 1;
      position = frame == -1 ? m_preroll.startTime : (frame + 1) * m_ticksPerFrame;
    }
  } else if (mode == 1) {
    playing = 1;
    position = (frame + 1) * m_ticksPerFrame;
    if (m_preroll.loop != 0) position = wrapLoopPosition(position, m_preroll.inTime, m_preroll.outTime);
  } else {
    // When not playing, the reader knows the position; a negative answer means it has none, and
    // the last known one is kept.
    position = m_reader->position();
    if (position < 0) position = m_position;
  }
  m_position = position;
  record->position = position;
  record->playing = playing;
  return 0;
}

PrResult Playback::setPos(PrTicks time) {
  m_position = time;
  if (m_reader->running()) {
    // While scrubbing only the reader is stopped, so the audio started by enterScrub() keeps
    // going.
    m_reader->stop(true);
    if (!m_scrubbing) stop();
  }
  // Set again because stop() has overwritten it with the frame the output last showed.
  m_position = time;
  m_reader->setPos(time);
  m_preview->setPlaying(false);
  if (m_active) {
    m_reader->readNow();
    m_output->show(2, 0);
    if (m_scrubbing) {
      // Scrubbing plays the sound of just one frame: at time 2500 with 100 ticks per frame the
      // range is 2500 to 2600.
      setRange(time, time + m_ticksPerFrame, time, 0);
      m_audio->setPosition(m_playerId, time, 0);
    }
    m_output->setAudio(m_audio, m_playerId);
  } else {
    readStillFrame();
  }
  return 0;
}

// Counts from the reader's position, not from m_position; a negative offset steps back.
PrResult Playback::step(PrTicks offset) { return setPos(m_reader->position() + offset); }

PrResult Playback::enterScrub() {
  if (m_scrubbing) return 0;
  m_scrubbing = true;
  // The other audio output is silenced before the card takes over the sound. The audio then starts
  // on a minimal range, and each setPos() moves it to the frame being scrubbed.
  m_libraries.pauseAsio();
  m_output->stopAndReset();
  m_audio->prepare(m_playerId, 1, m_audioBlock);
  const PrPlayRange range{0, 1, 1, 0};
  m_audio->start(m_playerId, &range, 1.0f, 0, 0);
  m_output->audioStart(true, m_rate.divisor);
  return 0;
}

PrResult Playback::leaveScrub() {
  if (!m_scrubbing) return 0;
  m_scrubbing = false;
  m_output->stopAndReset();
  m_output->audioStop();
  m_audio->endAudio(m_playerId);
  return 0;
}

PrResult Playback::setPlaybackSpeed(float* speed) {
  if (speed == nullptr) return playmod_SpeedUnchanged;
  logPrint("setPlaybackSpeed: attempt to set speed %f \n", double(*speed));
  // The host's value is replaced by the rounded speed even when the result is that nothing
  // changes.
  const SpeedChange change = roundSpeedRequest(*speed, m_speed);
  *speed = change.speed;
  if (change.unchanged) return playmod_SpeedUnchanged;
  m_speed = change.speed;
  m_reader->setSpeed(m_speed);
  m_output->setSpeed(m_speed);
  logPrint("setPlaybackSpeed: Speed has been changed to %f \n", double(m_speed));
  // Counts frames waiting in the output and in the ready queue. The wait is skipped when both are
  // empty.
  const int queued = int(m_output->queuedFrames()) + m_output->pool().readyQueue().size();
  logPrint("setPlaybackSpeed: Queued %d \n", queued);
  if (queued > 0) m_output->syncWait();
  const PrResult result = m_audio->setSpeed(m_playerId, m_speed);
  int mode = 0;
  int64_t frame = -1;
  m_output->getState(&mode, &frame);
  // Sets the sound to the frame the output is at now, so that picture and sound go on from the
  // same place at the new speed.
  m_audio->setPosition(m_playerId, frame * m_ticksPerFrame, 0);
  return result;
}

PrResult Playback::putFrame(PrPixelsHandle frame) {
  // The answer is playmod_FrameNotShown even when the card takes the frame. m_framePut records
  // that the card shows a picture from outside the timeline, which update() later replaces.
  if (m_active && m_reader->putFrame(frame)) {
    m_output->show(2, 0);
    m_framePut = true;
  }
  return playmod_FrameNotShown;
}

PrResult Playback::update() {
  m_libraries.load();
  if (!m_active || !m_framePut) {
    m_preview->draw();
    return 0;
  }
  // Brings back the frame at the current position in place of the put frame. In mode 1 playback is
  // running and replaces it by itself, and setPos() would stop it.
  if (m_output->showMode() != 1) setPos(m_position);
  m_framePut = false;
  return 0;
}

void Playback::setDisplay(const PrDisplayRecord& record) { m_preview->setDisplay(record); }

void Playback::setSafeAreas(const PrPlaySafeAreas& areas) {
  // The output expects two groups of three words, each holding the switch, the width and the
  // height, so the order here must be kept.
  const int32_t words[6] = {areas.firstOn,  areas.firstWidthPercent,  areas.firstHeightPercent,
                            areas.secondOn, areas.secondWidthPercent, areas.secondHeightPercent};
  m_output->safeAreas(words);
}

void Playback::setView(const PrFloatRect& view) { m_preview->setView(view); }

void Playback::setDisplayType(const PrPlayDisplayType& record) { m_preview->setDisplayType(&record); }
