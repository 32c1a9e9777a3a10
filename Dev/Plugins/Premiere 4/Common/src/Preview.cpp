/*
 * Shows finished video frames in a host window, paced by the sync of an output card. Preview
 * unpacks a frame into its own 32-bit bitmap and then draws that bitmap, so a redraw needs no
 * frame. PreviewPlayback adds a worker that pops queued frames, drops late ones, waits for early
 * ones and shows the rest, with an underrun indicator on the picture or a host scope in its place.
 * Display settings sit behind m_shownLock; in playback m_displayLock guards the bitmap and display
 * type, and it is taken first where both are needed.
 */
#include "Preview.h"

#include <string.h>

#include <algorithm>

#include "DebugLog.h"
#include "FrameBuffer.h"
#include "FrameFormats.h"

namespace {

// Longest wait for one card sync: a card that stops giving syncs must not
// hold a worker (or the host thread stopping it) for good.
constexpr DWORD kSyncWaitLimitMs = 2000;

}  // namespace

Preview::Preview()
    : m_white(CreateSolidBrush(RGB(255, 255, 255))),
      m_black(CreateSolidBrush(RGB(0, 0, 0))),
      m_drawDib(DrawDibOpen()) {
  // If this allocation fails the preview stays disabled: convertFrame does nothing and draw writes
  // a message in the window instead.
  m_enabled = m_bitmap.allocate(kFrameBufferBytes);
  m_bitmap.memoryFormat = 6;
  m_bitmap.format6 = true;
  // The event is manual-reset, so waitForSync has to reset it itself around each request.
  m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Preview::~Preview() {
  // The worker is stopped first because it may still be using the card, the bitmap and the brushes
  // released below.
  ActiveWorker::stop(true);
  if (m_drawDib != nullptr) DrawDibClose(m_drawDib);
  DeleteObject(m_white);
  DeleteObject(m_black);
  close();  // before the request's event goes
  if (m_overlapped.hEvent != nullptr) CloseHandle(m_overlapped.hEvent);
}

void Preview::setOutput(TaskQueue* queue, ResourceManager::ResourceSet* set, int card) {
  m_queue = queue;
  m_set = set;
  openCard(card);
}

// A device that is already open is kept, whichever card is asked for. A card number outside 1 to
// count leaves the device open but not attached, and waitForSync then paces by sleeping.
int Preview::openCard(int card) {
  if (m_device != nullptr) return card;
  m_device = LoomsetFactory4();
  if (m_device == nullptr) return -1;
  int count = 0;
  m_device->device_enumerate(&count);
  if (card < 1 || card > count) return card;  // no card: the sync wait is a sleep
  const int result = m_device->device_attach(card, 0);
  if (result != 0) {
    LoomsetDestroy(m_device);
    m_device = nullptr;
    return result;
  }
  m_attached = true;
  return result;
}

void Preview::close() {
  if (m_device == nullptr) return;
  // An outstanding sync request gets up to 2000 ms to finish before the card is detached and its
  // device destroyed.
  if (m_syncPending && WaitForSingleObject(m_overlapped.hEvent, kSyncWaitLimitMs) == WAIT_OBJECT_0)
    m_syncPending = false;
  if (m_attached) m_device->device_detach();
  LoomsetDestroy(m_device);
  m_device = nullptr;
  m_attached = false;
}

// Returns the card's field count, or 0 when there is no attached card, the request fails or the
// wait times out. The 30 ms sleeps keep the worker from spinning in the first two cases.
int Preview::waitForSync() {
  if (m_device == nullptr || !m_attached) {
    Sleep(30);
    return 0;
  }
  // A request whose wait timed out is still the card's: its completion
  // writes into the request, so it is waited for again, not issued anew.
  if (!m_syncPending) {
    m_sync = {1, 0, 0xFFFFFFFFu, 0};
    ResetEvent(m_overlapped.hEvent);
    if (tarn_wait_video_sync_async(m_device, &m_overlapped, &m_sync) != 0) {
      Sleep(30);
      return 0;
    }
    m_syncPending = true;
  }
  if (WaitForSingleObject(m_overlapped.hEvent, kSyncWaitLimitMs) != WAIT_OBJECT_0) return 0;
  m_syncPending = false;
  ResetEvent(m_overlapped.hEvent);
  return int(m_sync.field_count);
}

void Preview::setDisplay(const PrDisplayRecord& record) {
  std::lock_guard<std::mutex> hold(m_shownLock);
  m_shown.display = record;
}

void Preview::setView(const PrFloatRect& view) {
  std::lock_guard<std::mutex> hold(m_shownLock);
  m_shown.view = view;
}

void Preview::setSafeAreas(const int32_t words[6]) {
  std::lock_guard<std::mutex> hold(m_shownLock);
  memcpy(m_shown.safeAreas, words, sizeof m_shown.safeAreas);
}

// Hands out a copy, so one drawing pass works with a single consistent set of display, view and
// safe areas while the setters run on other threads.
Preview::Shown Preview::shown() const {
  std::lock_guard<std::mutex> hold(m_shownLock);
  return m_shown;
}

// Finds how many source pixels fall on one window pixel. A full view of 1920x1080 in a 640x360
// window gives 3; with half the width in view it is 960 / 640, which truncates to 1. The smaller
// ratio is used so that neither direction is left with fewer pixels than the window.
int Preview::shownStep(int width, int lines, const Shown& shown) const {
  const PrDisplayRecord& display = shown.display;
  const PrFloatRect& view = shown.view;
  const int dw = display.width, dh = display.height;
  if (display.window == nullptr || dw <= 0 || dh <= 0) return 1;
  const double shownW = double(width) * double(view.right - view.left);
  const double shownH = double(lines) * double(view.bottom - view.top);
  const int step = int(std::min(shownW / double(dw), shownH / double(dh)));
  return step > 1 ? step : 1;
}

void Preview::convertFrame(const VideoRes* res) {
  if (!m_enabled || res == nullptr) return;
  const int reduction = res->reduction > 0 ? res->reduction : 1;
  // The picture is unpacked at the size it is shown at: every step-th pixel
  // of every step-th line, no more than the display window can show.
  const int step =
      reduction == 1 && unpacksSampled(res->memoryFormat) ? shownStep(res->width, res->lines, shown()) : 1;
  // A 1920x1080 frame with step 3 becomes 640x360; with reduction 2 the step is 1 and it becomes
  // 960x540.
  m_bitmap.width = res->width / reduction / step;
  m_bitmap.lines = res->lines / reduction / step;
  m_bitmap.reduction = reduction;
  m_bitmap.underruns = res->underruns;
  if (frameBytes(6, m_bitmap.width, m_bitmap.lines) > m_bitmap.bufferBytes) {
    // A zero size marks the bitmap as empty, and drawBitmap then leaves the window alone.
    m_bitmap.width = m_bitmap.lines = 0;
    return;
  }
  StripDesc strip{res->pixels(), m_bitmap.buffer, res->memoryFormat, 6,
                  res->width,    res->lines,      res->format6,      m_colourMatrix, step};
  // A frame whose data does not hold all its lines is not drawn.
  if (res->pixels() == nullptr ||
      frameBytes(res->memoryFormat, res->width, res->lines) > res->availableBytes() || !unpackStrip(strip))
    m_bitmap.width = m_bitmap.lines = 0;
}

void Preview::drawBitmap(HDC dc, const Shown& shown) {
  const int width = m_bitmap.width, lines = m_bitmap.lines;
  if (width <= 0 || lines <= 0) return;
  const PrFloatRect& view = shown.view;
  const int32_t* safeAreas = shown.safeAreas;
  // The view holds fractions of the picture, so 0.25 to 0.75 of a 640 pixel wide bitmap selects
  // columns 160 to 480.
  const int x0 = int(float(width) * view.left), y0 = int(float(lines) * view.top);
  const int x1 = int(float(width) * view.right), y1 = int(float(lines) * view.bottom);
  const int dx = shown.display.x, dy = shown.display.y, dw = shown.display.width, dh = shown.display.height;
  SetStretchBltMode(dc, HALFTONE);
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = width;
  // A positive height makes this a bottom-up bitmap: the first line in memory is the lowest one on
  // screen.
  header.biHeight = lines;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  DrawDibDraw(m_drawDib, dc, dx, dy, dw, dh, &header, m_bitmap.buffer, x0, y0, x1 - x0, y1 - y0, 0);
  if (!safeAreas[0] && !safeAreas[3]) return;
  // An empty source rectangle would make the scale below divide by zero.
  if (x1 <= x0 || y1 <= y0) return;
  // Window pixels per bitmap pixel, used to carry the safe area frames through zoom and scrolling.
  const double sx = double(dw) / double(x1 - x0), sy = double(dh) / double(y1 - y0);
  // Each group of three words is a switch followed by a width and a height in percent. Group 0 is
  // drawn last, so it lies on top where the frames meet.
  for (int first : {3, 0}) {
    if (!safeAreas[first]) continue;
    // The percentage is split between both sides: 10 on a 640 pixel wide bitmap insets the frame
    // by 32 pixels left and right.
    const double insetX = double(safeAreas[first + 1]) / 2.0 * width / 100.0;
    const double insetY = double(safeAreas[first + 2]) / 2.0 * lines / 100.0;
    RECT r;
    r.left = LONG(dx + (insetX - x0) * sx);
    r.top = LONG(dy + (insetY - y0) * sy);
    r.right = LONG(dx + dw + sx * (width - x1 - insetX));
    r.bottom = LONG(dy + dh + sy * (lines - y1 - insetY));
    FrameRect(dc, &r, m_white);
    // The black frame one pixel outside the white one keeps the outline visible on bright
    // pictures.
    InflateRect(&r, 1, 1);
    FrameRect(dc, &r, m_black);
  }
}

void Preview::draw() {
  const Shown where = shown();
  HWND window = where.display.window;
  if (!m_enabled) {
    if (window == nullptr) return;
    HDC dc = GetDC(window);
    TextOutA(dc, 20, 20, "Not enough memory", 17);
    TextOutA(dc, 20, 50, "Preview is disabled for this Video", 34);
    ReleaseDC(window, dc);
    return;
  }
  if (window == nullptr) return;
  HDC dc = GetDC(window);
  drawBitmap(dc, where);
  ReleaseDC(window, dc);
}

void Preview::previewDirect(const VideoRes* res) {
  if (res == nullptr) {
    logPrint("Preview::previewDirect Error: NULL pRes to display\n");
    return;
  }
  convertFrame(res);
  draw();
}

// ---- the real-time indicator ----

void RealTimeIndicator::paint(uint32_t* pixels, int width, int lines, uint32_t underruns) {
  // The left square turns red at the first real underrun and stays red until the frame count
  // starts again from 0. The right one is red only on a frame where the count has just grown.
  bool rightRed = false;
  if (m_frames == 0) {
    m_latched = false;
  } else {
    const bool grew = underruns > m_previous;
    // The first frame only sets the starting count. While m_frames is 1 to 4 a growth of one is
    // tolerated: from 2 to 3 stays green, from 2 to 4 latches. After that any growth latches.
    if ((m_frames > 4 && grew) || (m_frames <= 4 && underruns > m_previous + 1)) m_latched = true;
    rightRed = m_latched && grew;
  }
  const uint32_t green = 0x00FF00, red = 0xFF0000;
  const uint32_t left = m_latched ? red : green;
  const uint32_t right = rightRed ? red : green;
  m_previous = underruns;
  ++m_frames;
  const int n = width / 40;
  // The counting above is already done at this point, so a call without pixels still keeps the
  // indicator up to date.
  if (pixels == nullptr || n <= 0 || lines < 2 * n) return;
  // At a width of 640 n is 16, which gives two touching 16x16 squares at columns 16 and 32. In the
  // bottom-up bitmap these high rows appear near the top of the picture.
  for (int row = lines - 2 * n; row <= lines - n - 1; ++row) {
    uint32_t* line = pixels + size_t(row) * size_t(width);
    for (int x = 0; x < n; ++x) {
      line[n + x] = left;
      line[2 * n + x] = right;
    }
  }
}

// ---- the playback module's preview ----

PreviewPlayback::~PreviewPlayback() {
  // The worker has to end here and not in the base destructor, because its cycle uses members of
  // this class that are gone by then.
  ActiveWorker::stop(true);
  releaseSuite();
}

// The suite goes back through the same m_basic that supplied it, so setup calls this before it
// replaces m_basic.
void PreviewPlayback::releaseSuite() {
  if (m_scope != nullptr && m_basic != nullptr)
    m_basic->releaseSuite(kPrScopeRenderSuite, kPrScopeRenderSuiteVersion);
  m_scope = nullptr;
}

void PreviewPlayback::setup(const PrStandardParms* stdParms, int32_t playerId, const void* prefs) {
  m_playerId = playerId;
  releaseSuite();
  m_basic = stdParms != nullptr && stdParms->funcs != nullptr && stdParms->funcs->utility != nullptr &&
                    stdParms->funcs->utility->getBasicSuite != nullptr
                ? stdParms->funcs->utility->getBasicSuite()
                : nullptr;
  if (m_basic != nullptr) {
    const void* suite = nullptr;
    if (m_basic->acquireSuite(kPrScopeRenderSuite, kPrScopeRenderSuiteVersion, &suite) == 0 &&
        suite != nullptr)
      m_scope = static_cast<const PrScopeRenderSuite*>(suite);
  }
  if (prefs != nullptr) setPrefs(prefs);
}

void PreviewPlayback::setPrefs(const void* prefs) {
  if (prefs == nullptr) return;
  // The caller's block must hold at least as many bytes as m_prefs.
  memcpy(m_prefs, prefs, sizeof m_prefs);
  m_colourMatrix = m_prefs[1] != 0;
}

void PreviewPlayback::setDisplayType(const void* record) {
  if (record != nullptr) {
    std::lock_guard<std::mutex> hold(m_displayLock);
    memcpy(m_displayTypeRecord, record, sizeof m_displayTypeRecord);
    // The display type is the leading part of the record; the whole record is kept because
    // renderScope needs it.
    memcpy(&m_displayType, m_displayTypeRecord, sizeof m_displayType);
  }
  // Called after the lock's scope has ended, since draw takes m_displayLock itself.
  draw();
}

void PreviewPlayback::start() {
  // The indicator and the stop request are reset before the worker runs, so its first cycle does
  // not see values from the last playback.
  m_indicator.restart();
  clearStopAsked();
  ActiveWorker::start();
}

void PreviewPlayback::stop(bool) { ActiveWorker::stop(true); }

// The lock keeps draw on another thread from showing a half-unpacked bitmap.
void PreviewPlayback::convertFrame(const VideoRes* res) {
  if (!m_enabled) return;
  std::lock_guard<std::mutex> hold(m_displayLock);
  Preview::convertFrame(res);
  if (m_playing && m_prefs[5] != 0 && (m_displayType == 9 || m_displayType == 10))
    m_indicator.paint(reinterpret_cast<uint32_t*>(m_bitmap.buffer), m_bitmap.width, m_bitmap.lines,
                      m_bitmap.underruns);
}

// Returns true when the frame need not be unpacked. A disabled preview returns false, as
// convertFrame then returns at once anyway.
bool PreviewPlayback::takeUnshown(const VideoRes* res) {
  std::lock_guard<std::mutex> hold(m_displayLock);
  const bool own = m_displayType == 9 || m_displayType == 10;
  if (!m_enabled ||
      (shown().display.window != nullptr && (own || (m_displayType != 8 && m_scope != nullptr))))
    return false;
  // Nothing shows the picture: the indicator still counts the frame's
  // underruns, so that it is right when a display comes.
  if (m_playing && m_prefs[5] != 0 && own) m_indicator.paint(nullptr, 0, 0, res->underruns);
  return true;
}

void PreviewPlayback::draw() {
  std::lock_guard<std::mutex> hold(m_displayLock);
  if (!m_enabled) {
    Preview::draw();
    return;
  }
  if (m_displayType == 9 || m_displayType == 10) {
    Preview::draw();
    return;
  }
  const PrDisplayRecord display = shown().display;
  // Types other than 8, 9 and 10 are drawn by the host's scope suite from the unpacked bitmap.
  if (m_displayType == 8 || display.window == nullptr || m_scope == nullptr) return;
  const PrRect bounds{0, 0, m_bitmap.width, m_bitmap.lines};
  const PrFloatRect source{0.0f, 0.0f, float(display.width), float(display.height)};
  const PrRect destination{0, 0, display.width, display.height};
  m_scope->renderScope(&bounds, m_bitmap.width * 4, m_bitmap.buffer, &source, fourCC('b', 'g', 'r', 'a'),
                       m_displayTypeRecord, display.window, &destination);
}

void PreviewPlayback::workCycle() {
  if (stopAsked() || m_queue == nullptr || m_set == nullptr) {
    Sleep(5);
    return;
  }
  // The size is taken before the sync wait, so frames queued during that wait do not add to the
  // number that may be dropped.
  int remaining = m_queue->size();
  waitForSync();
  const int64_t target = m_target.load();
  auto* frame = static_cast<VideoRes*>(m_queue->pop(0));
  // Drops frames more than one behind the target, but keeps the last one counted. With target 10
  // and frames 7, 8 and 9 queued, 7 and 8 are released and 9 is shown. A target of 0 or less turns
  // dropping off.
  while (frame != nullptr && remaining > 1 && target > 0 && frame->presented < target - 1) {
    m_set->release(frame, 1);
    frame = static_cast<VideoRes*>(m_queue->pop(0));
    --remaining;
  }
  if (frame == nullptr) return;
  if (frame->presented > target) {
    if (m_stopping) {
      m_set->release(frame, 1);
      return;
    }
    // An early frame waits one sync for each step it is ahead, at most 20, so a wrong target
    // cannot hold the worker for long.
    for (int64_t i = 0; i < frame->presented - target && i < 20 && !stopAsked(); ++i) waitForSync();
  }
  // The frame is unpacked only when a display shows it.
  if (!takeUnshown(frame)) convertFrame(frame);
  // The frame can go back before drawing because draw uses only the bitmap.
  m_set->release(frame, 1);
  draw();
}
