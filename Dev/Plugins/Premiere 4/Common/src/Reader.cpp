/*
 * Fills video resources with the pictures of a timeline and queues them for playback. The current
 * time decides the source: the host's render suite, or a media file read through its adapter. The
 * worker reads a frame at m_time, pushes it to m_ready and moves on by the speed, looping or
 * ending at the preroll's in and out points. init and bind supply what it works with and preroll
 * sets the range before start is called. m_lock guards the position and is held for a whole read,
 * so a seek falls between frames.
 */
#include "Reader.h"

#include <string.h>

#include <cmath>
#include <mutex>

#include "DebugLog.h"
#include "FrameFormats.h"
#include "TimelineWalk.h"

Reader::Reader() : m_formats{fourCC('v', '2', '1', '0'), fourCC('b', 'g', 'r', 'a')} {}

Reader::~Reader() {
  // The order matters: the worker must be idle before the queue is emptied, and queued host
  // pictures need the pixel suite to be disposed of.
  ActiveWorker::stop(true);
  returnQueued();
  releaseSuites();
}

void Reader::releaseSuites() {
  if (m_basic == nullptr) return;
  if (m_render != nullptr) m_basic->releaseSuite(kPrPlaymodRenderSuite, kPrPlaymodRenderSuiteVersion);
  if (m_ppix != nullptr) m_basic->releaseSuite(kPrPPixSuite, kPrPPixSuiteVersion);
  m_render = nullptr;
  m_ppix = nullptr;
}

// Succeeds only if the host gives a positive frame length in ticks. Missing render or pixel suites
// do not fail here; the read methods test for them.
bool Reader::init(const Setup& setup) {
  m_ready = setup.ready;
  m_videoSet = setup.videoSet;
  m_playerId = setup.playerId;
  m_quality = setup.quality;
  m_width = setup.width;
  m_height = setup.height;
  m_hint0 = setup.hint0;
  m_hint1 = setup.hint1;
  m_rect = {0, 0, setup.width, setup.height};
  releaseSuites();
  const PrStandardParms* std = setup.stdParms;
  m_basic = std != nullptr && std->funcs != nullptr && std->funcs->utility != nullptr &&
                    std->funcs->utility->getBasicSuite != nullptr
                ? std->funcs->utility->getBasicSuite()
                : nullptr;
  if (m_basic == nullptr) return false;
  const void* suite = nullptr;
  if (m_basic->acquireSuite(kPrPlaymodRenderSuite, kPrPlaymodRenderSuiteVersion, &suite) == 0)
    m_render = static_cast<const PrPlaymodRenderSuite*>(suite);
  suite = nullptr;
  if (m_basic->acquireSuite(kPrPPixSuite, kPrPPixSuiteVersion, &suite) == 0)
    m_ppix = static_cast<const PrPPixSuite*>(suite);
  suite = nullptr;
  PrTicks ticks = 0;
  // This suite is needed only to turn the frame rate into ticks, so it is released straight after
  // the call.
  if (m_basic->acquireSuite(kPrLegacySuite, kPrLegacySuiteVersion, &suite) == 0 && suite != nullptr) {
    auto* legacy = static_cast<const PrLegacySuite*>(suite);
    if (legacy->ticksPerFrame != nullptr) legacy->ticksPerFrame(setup.rate.value, setup.rate.divisor, &ticks);
    m_basic->releaseSuite(kPrLegacySuite, kPrLegacySuiteVersion);
  }
  suite = nullptr;
  if (m_basic->acquireSuite(kPrTimeSuite, kPrTimeSuiteVersion, &suite) == 0)
    m_basic->releaseSuite(kPrTimeSuite, kPrTimeSuiteVersion);
  m_ticksPerFrame = ticks > 0 ? ticks : 0;
  return m_ticksPerFrame > 0;
}

void Reader::bind(SegmentList* segments, FileMap* files) {
  m_segments = segments;
  m_files = files;
}

// The caller must hold m_lock. Besides moving the position it chooses the picture source and lets
// the worker run again.
void Reader::setPosLocked(int64_t time) {
  m_time = time;
  const SegmentList::SegmentItem* item = m_segments != nullptr ? m_segments->findAt(time) : nullptr;
  // Anything but a media segment, gaps included, is rendered by the host.
  m_hostRender = !(item != nullptr && item->kind == SEGMENT_MEDIA);
  // A single clip has no segments: its one file is read.
  if (item == nullptr && m_segments != nullptr && m_segments->size() == 0 && m_files != nullptr &&
      m_files->size() == 1)
    m_hostRender = false;
  m_run = true;
  logPrint("Reader::setPos m_CurrrentTime %I64d\n", time);
}

void Reader::setPos(int64_t time) {
  std::lock_guard<EventLock> hold(m_lock);
  setPosLocked(time);
}

void Reader::preroll(const PrPlayPrerollRecord& record) {
  m_preroll = record;
  setPos(record.startTime);
}

// Once a speed other than 1 has been set the flag stays until stop, even if the speed returns to
// 1.
void Reader::setSpeed(float speed) {
  m_speed = speed;
  if (speed != 1.0f) m_nonNormalSpeed = true;
}

int64_t Reader::position() {
  std::lock_guard<EventLock> hold(m_lock);
  return m_time;
}

void Reader::start() {
  // A worker left from an earlier run is ended first, and frames still queued are dropped so that
  // playback does not begin with old pictures.
  if (hasThread()) ActiveWorker::stop(true);
  returnQueued();
  m_ended = false;
  ActiveWorker::start();
}

void Reader::stop(bool) {
  ActiveWorker::stop(true);
  returnQueued();
  m_nonNormalSpeed = false;
  m_ended = false;
}

// Runs before a resource is refilled, so a host picture lives until its resource is next used for
// reading. Clearing hostData makes pixels() fall back to the resource's own buffer.
void Reader::disposeHostPicture(VideoRes* res) {
  if (res->hostPixels != nullptr && m_ppix != nullptr) m_ppix->dispose(res->hostPixels);
  res->hostPixels = nullptr;
  res->hostData = nullptr;
  res->hostBytes = 0;
  res->dataBytes = 0;
}

void Reader::returnQueued() {
  if (m_ready == nullptr || m_videoSet == nullptr) return;
  std::lock_guard<EventLock> hold(m_lock);
  while (auto* task = m_ready->pop(5)) {
    if (task->tag() != VideoRes::kTag) continue;
    auto* res = static_cast<VideoRes*>(task);
    // Both uses are given back, because readOne and putFrame take their resources with a count of
    // 2.
    m_videoSet->release(res, 2);
    disposeHostPicture(res);
  }
}

void Reader::describeHostPicture(VideoRes* res, PrPixelsHandle pixels) {
  res->hostPixels = pixels;
  PrRect bounds{};
  m_ppix->getBounds(pixels, &bounds);
  // Right and bottom serve as width and height, which takes the bounds to start at 0,0.
  res->lines = bounds.bottom;
  res->width = bounds.right;
  char* data = nullptr;
  m_ppix->getPixels(pixels, 0, &data);
  res->hostData = data;
  uint32_t format = 0;
  m_ppix->getPixelFormat(pixels, &format);
  res->memoryFormat = memFormatFromFourCC(format);
  int32_t rowBytes = 0;
  m_ppix->getRowBytes(pixels, &rowBytes);
  res->rowBytes = rowBytes;
  // Computed from the host's own row length, before rowBytes is replaced for format 6 below.
  res->hostBytes = rowBytes > 0 && res->lines > 0 ? size_t(rowBytes) * size_t(res->lines) : 0;
  res->dataBytes = res->hostBytes;
  if (res->memoryFormat == 6) res->rowBytes = res->width * 4;
  res->format6 = false;
  res->dataOffset = 0;
  res->fromHost = true;
}

// Lets the host render m_time and keeps its picture in the resource without copying it. On failure
// the time stays where it is, so the worker tries the same frame again.
bool Reader::renderInto(VideoRes* res, bool prefetch) {
  disposeHostPicture(res);
  res->frameNumber = m_ticksPerFrame > 0 ? m_time / m_ticksPerFrame : 0;
  const int32_t code = m_quality == 0 ? 1 : m_quality == 2 ? 3 : 2;
  const int32_t flag = m_quality == 0 ? 0 : 1;
  PrPixelsHandle pixels = nullptr;
  const PrResult result = m_render->renderFrame(m_playerId, m_time, &pixels, m_formats, 2, &m_rect, m_hint0,
                                                m_hint1, code, -1, flag);
  // A prefetch serves only the render that follows it; what is left of it is cancelled before a
  // new one may be asked for.
  if (m_prefetchPending) {
    m_render->cancelPrefetch(m_playerId);
    m_prefetchTime = -1;
    m_prefetchPending = false;
  }
  if (result != 0 || pixels == nullptr) {
    logPrint(
        "Reader::readFrame : Render Frame error %lu trying to read Frame Time %I64d TicksPerFrame %I64d \n",
        static_cast<unsigned long>(result), m_time, m_ticksPerFrame);
    if (pixels != nullptr && m_ppix != nullptr) m_ppix->dispose(pixels);
    return false;
  }
  describeHostPicture(res, pixels);
  if (prefetch && m_segments != nullptr) {
    // At speed 2 this is two frames on. Only rendered segments are prefetched, since media
    // segments are read from their files.
    const int64_t next = m_time + m_ticksPerFrame * int64_t(m_speed);
    const SegmentList::SegmentItem* item = m_segments->findAt(next);
    if (item != nullptr && item->kind == SEGMENT_RENDERED &&
        m_render->prefetchFrame(m_playerId, next, m_formats, 2, &m_rect, m_hint0, m_hint1, code, flag) == 0) {
      m_prefetchTime = next;
      m_prefetchPending = true;
    }
  }
  return true;
}

bool Reader::readFileFrame(FileMap::FileInfo* file, int64_t frame, VideoRes* res) {
  // A file without an adapter is reopened on demand, and the frame fails only if that does not
  // help.
  if (file->adapter == nullptr) m_files->reopen(file);
  if (file->adapter == nullptr || file->info == nullptr) return false;
  const TFFA_FileInfo& info = *file->info;
  res->width = info.frame_width;
  res->lines = info.frame_height;
  res->memoryFormat = info.memory_format;
  res->format6 = info.memory_format == 6;
  res->rowBytes = 0;
  res->fromHost = false;
  // The adapter reads straight into the resource's buffer and reports where in it the picture
  // begins.
  TFFA_VideoFrameInfo request(res->buffer, 0);
  if (file->adapter->Seek(frame, -1) == 0 || file->adapter->ReadVideoFrame(request) == 0) {
    logPrint("Reader::readTFFrame - Error  Frame No %lu read failed \n", static_cast<unsigned long>(frame));
    return false;
  }
  res->dataOffset = request.dataOffset > 0 ? uint32_t(request.dataOffset) : 0;
  res->dataBytes = size_t(res->dataOffset) + frameBytes(res->memoryFormat, res->width, res->lines);
  // A picture that would pass the end of the buffer is marked as having no data, and
  // Preview::convertFrame then does not draw it.
  if (res->dataBytes > res->bufferBytes) res->dataBytes = 0;
  return true;
}

bool Reader::fileInto(VideoRes* res) {
  disposeHostPicture(res);
  res->frameNumber = m_ticksPerFrame > 0 ? m_time / m_ticksPerFrame : 0;
  const SegmentList::SegmentItem* item = m_segments != nullptr ? m_segments->findAt(m_time) : nullptr;
  auto* media = dynamic_cast<const MediaSegment*>(item);
  if (media != nullptr && media->kind == SEGMENT_MEDIA && media->file != nullptr)
    return readFileFrame(media->file, (m_time + media->mediaOffset - media->mediaStart) / m_ticksPerFrame,
                         res);
  if (m_segments != nullptr && m_segments->size() == 0 && m_files != nullptr && m_files->size() == 1)
    return readFileFrame(m_files->first(), m_time / m_ticksPerFrame, res);
  return false;
}

// Waits up to 40 ms for a free resource and takes it with two uses. Each path that does not queue
// the frame has to give both back, or the set would run out of resources.
bool Reader::readOne(bool prefetch) {
  if (m_videoSet == nullptr || m_ready == nullptr || m_ticksPerFrame <= 0) return false;
  auto* res = static_cast<VideoRes*>(m_videoSet->waitFree(40, 2));
  if (res == nullptr) return false;
  const bool read =
      m_hostRender ? (m_render != nullptr && m_ppix != nullptr && renderInto(res, prefetch)) : fileInto(res);
  if (!read) {
    disposeHostPicture(res);
    m_videoSet->release(res, 2);
    return false;
  }
  if (!m_ready->push(res, 30)) {
    disposeHostPicture(res);
    m_videoSet->release(res, 2);
  }
  // True even when the queue refused the frame: that frame is dropped and the position still moves
  // on.
  return true;
}

void Reader::advance() {
  m_run = false;
  if (m_speed >= 0 ? m_time > m_preroll.outTime : m_time < m_preroll.inTime) return;
  // The speed is rounded to whole frames: 2 moves two frames ahead, -1 one frame back, and 0.4
  // stays on the same frame.
  setPosLocked(m_time + m_ticksPerFrame * int64_t(std::lround(m_speed)));
}

void Reader::workCycle() {
  if (m_ended.load() || !m_run) {
    Sleep(5);
    return;
  }
  std::lock_guard<EventLock> hold(m_lock);
  if (m_nonNormalSpeed) {
    // At changed speeds the worker lets the queue run down to one frame, so that few frames read
    // at the old speed are left. It gives up after 200 sleeps of 5 ms, about a second, or on a
    // stop request.
    for (int i = 0; i < 200 && m_ready->size() > 1 && !stopRequested(); ++i) Sleep(5);
  }
  if (m_speed >= 0) {
    // The out point is inclusive: a frame exactly at outTime is still read.
    if (m_time <= m_preroll.outTime) {
      if (readOne(m_hostRender)) advance();
    } else if (m_preroll.loop) {
      // Only the position changes here; the frame at the in point is read by the next cycle.
      setPosLocked(m_preroll.inTime);
    } else {
      logPrint("Reader::workCycle - End of  video clip reached \n");
      // The thread keeps running but only sleeps until start or stop clears the flag.
      m_ended = true;
    }
  } else {
    if (m_time >= m_preroll.inTime) {
      if (readOne(m_hostRender)) advance();
    } else if (m_preroll.loop) {
      setPosLocked(m_preroll.outTime);
    } else {
      logPrint("Reader::workCycle - Start of  video clip reached (if moving backward)\n");
      m_ended = true;
    }
  }
}

// Queues the frame at the current position without moving on and without a prefetch.
void Reader::readNow() {
  std::lock_guard<EventLock> hold(m_lock);
  readOne(false);
}

bool Reader::putFrame(PrPixelsHandle pixels) {
  if (m_videoSet == nullptr || m_ready == nullptr || m_ppix == nullptr || pixels == nullptr) return false;
  auto* res = static_cast<VideoRes*>(m_videoSet->waitFree(40, 2));
  if (res == nullptr) {
    logPrint("Reader::putFrame Can't lock resource \n");
    return false;
  }
  disposeHostPicture(res);
  describeHostPicture(res, pixels);
  // The host keeps its picture only for the call: the frame is copied into
  // the resource's own buffer.
  const size_t bytes = res->hostBytes;
  const bool fits = res->hostData != nullptr && bytes != 0 && bytes <= res->bufferBytes;
  if (fits) memcpy(res->buffer, res->hostData, bytes);
  // Cleared without a dispose, because this picture belongs to the caller.
  res->hostPixels = nullptr;
  res->hostData = nullptr;
  res->hostBytes = 0;
  res->dataBytes = fits ? bytes : 0;
  res->frameNumber = m_ticksPerFrame > 0 ? m_time / m_ticksPerFrame : 0;
  // A frame that does not fit or cannot be queued is dropped and both uses are returned; the call
  // still counts as successful.
  if (!fits || !m_ready->push(res, 30)) m_videoSet->release(res, 2);
  return true;
}

// Reads the current frame into the given resource or, without one, into a free one from the set.
VideoRes* Reader::readFrame(VideoRes* into) {
  std::lock_guard<EventLock> hold(m_lock);
  if (m_ticksPerFrame <= 0) return nullptr;
  VideoRes* res = into;
  if (res == nullptr && m_videoSet != nullptr) res = static_cast<VideoRes*>(m_videoSet->waitFree(40, 1));
  if (res == nullptr) return nullptr;
  const bool read =
      m_hostRender ? (m_render != nullptr && m_ppix != nullptr && renderInto(res, false)) : fileInto(res);
  // The borrowed resource is released before it is returned, so its picture lasts only until the
  // set hands it out again.
  if (into == nullptr && m_videoSet != nullptr) m_videoSet->release(res, 1);
  return read ? res : nullptr;
}
