// The three worker threads of the deck-control handle: the timecode poll
// thread paced by the card's fields, preroll-and-play, and auto edit.
#include <SdkLog.h>

#include <algorithm>
#include <cstdlib>

#include "SonyTimecode.h"
#include "handle/SonyCommand.h"

namespace {
constexpr DWORD kUnsetFieldCount = 0xCCCCCCCCu;
DWORD CleanCount(DWORD count) { return count == kUnsetFieldCount ? 0 : count; }
DWORD Distance(DWORD a, DWORD b) { return a > b ? a - b : b - a; }
// The field count at which a frame begins (its first field).
DWORD FrameStart(DWORD count) { return count & ~DWORD(1); }
// How often the poll asks again when the deck's answer straddles a frame
// start and its frame does not tell which frame it belongs to.
constexpr int kStraddleAsks = 3;
// Unanswered current-time senses in a row that a playing deck's frame is
// carried over (one a frame); after that the deck counts as silent.
constexpr int kBridgedSilences = 2;

// A deck this many frames or more from the preroll point is prerolled; a
// nearer one is stepped there. The same at every rate.
constexpr DWORD kPrerollDistance = 10;
}  // namespace

// ---------------------------------------------------------------------------
// Timecode poll thread

bool CSonyCommand::Polling() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_polling;
}

size_t CSonyCommand::MapSize() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_fieldCountMap.size();
}

DWORD WINAPI CSonyCommand::TimecodeThreadEntry(LPVOID self) {
  static_cast<CSonyCommand*>(self)->TimecodeThread();
  return 0;
}

void CSonyCommand::StartTimecodeThread() {
  std::lock_guard<std::mutex> start(m_pollThreadMutex);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_polling) return;
    m_polling = true;
  }
  if (m_pollThread) {
    // A thread that ended polling by itself (its card went) is joined first.
    WaitForSingleObject(m_pollThread, INFINITE);
    CloseHandle(m_pollThread);
    m_pollThread = nullptr;
  }
  logPrint("StartTimecodeThread\n");
  m_pollThread = CreateThread(nullptr, 0, &TimecodeThreadEntry, this, 0, nullptr);
  if (m_pollThread) {
    SetThreadPriority(m_pollThread, THREAD_PRIORITY_TIME_CRITICAL);
  } else {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_polling = false;
  }
}

void CSonyCommand::StopTimecodeThread() {
  std::lock_guard<std::mutex> stop(m_pollThreadMutex);
  bool wasPolling;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    wasPolling = m_polling;
    m_polling = false;
  }
  if (m_pollThread) {
    // The thread may be waiting for a sync of a channel that gives none any
    // more (its engine stopped or set up anew): the wait is cancelled, so the
    // thread sees the end of polling whatever the card does.
    if (m_cardSync) m_cardSync->CancelWaits(&m_pollWait.ov);
    WaitForSingleObject(m_pollThread, INFINITE);
    if (m_cardSync) m_cardSync->AllowWaits(&m_pollWait.ov);
    CloseHandle(m_pollThread);
    if (wasPolling) logPrint("StopTimecodeThread\n");
  }
  m_pollThread = nullptr;
}

void CSonyCommand::TimecodeThread() {
  CardSync* sync = HasClock() ? m_cardSync : nullptr;
  DWORD last = 0;      // L: field count of the last reading
  // Field count of the last pass, filed or not: each pass waits for the
  // frame after it (with the map off nothing is filed, and the poll must
  // still ask the deck once a frame, not back to back).
  DWORD paced = 0;
  DWORD previous = 0;  // P: frame of the last reading
  bool matched = false;
  bool mapped = false;   // L and P come from a reading
  int silentPasses = 0;  // current-time senses unanswered in a row
  NinePinStatus lastStatus;
  if (sync) {
    last = sync->FieldCount();
    while (last & 1) last = sync->WaitField(&m_pollWait.ov);
    paced = last;
  }
  for (unsigned pass = 0;; ++pass) {
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (!m_polling) break;
    }
    DWORD f = 0;
    if (sync) {
      f = CleanCount(sync->FieldCount());
      if (f <= paced) {
        f = CleanCount(sync->WaitFrame(&m_pollWait.ov));
      } else if (f == paced + 1) {
        f = CleanCount(sync->WaitField(&m_pollWait.ov));
      }
      // A failed wait gives 0; the guard keeps a card that stopped from
      // spinning the thread forever when polling ends.
      for (int guard = 0; f < paced + 2 && guard < 8; ++guard) f = CleanCount(sync->WaitField(&m_pollWait.ov));
      if (f == paced + 3) f -= 1;
      // A card that left the bus gives no syncs and no deck any more:
      // polling ends, so readers ask the deck and learn it is gone rather
      // than being served the last reading.
      if (f == 0 && CardGone()) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_polling = false;
        m_statusStale = true;
        logPrint("TimecodeThread - the card is gone - exit thread\n");
        break;
      }
    } else {
      Sleep(30);
    }
    {
      // A stop ends the waits above early: no reading is taken then.
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (!m_polling) break;
    }
    // The deck answers with the frame it is on when the request reaches it,
    // which under load may be a frame later than the one the thread woke
    // for. The field counts just before and just after the exchange bound the
    // card frame the answer belongs to; an answer that straddles a frame start
    // is placed by the deck's own frame against the last reading (a playing
    // deck moves a frame a card frame), else asked again.
    // At 50 and 60 the deck's timecode names frame pairs, so its frame
    // places nothing to the frame: those answers are asked again.
    const bool byFrame = m_rate.load() <= 30;
    DWORD word = 0;
    bool sensed = false;
    bool placed = true;
    for (int ask = 0;; ++ask) {
      DWORD before = f;
      if (sync) before = FrameStart(std::max(f, CleanCount(sync->FieldCount())));
      sensed = m_link.SenseCurrentTime(m_timecodeSource.load(), &word);
      f = before;
      const DWORD after = sync ? FrameStart(CleanCount(sync->FieldCount())) : before;
      if (!sensed || after <= before) break;
      const DWORD n = SonyTimecodeToFrame(word & kSonyTimecodeMask, m_rate.load(), m_dropFrame.load());
      if (byFrame && mapped && n > previous) {
        const DWORD at = last + 2 * (n - previous);
        if (at >= before && at <= after) {
          f = at;
          break;
        }
      }
      if (ask + 1 >= kStraddleAsks) {
        placed = false;
        break;
      }
      f = after;
    }
    silentPasses = sensed ? 0 : silentPasses + 1;
    if (sync) paced = f;
    const bool mapOn = m_mapOn.load();
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      // A reading that could not be placed is dropped whole: the deck's time
      // and its field count are only ever published together.
      bool keep = placed;
      if (keep) {
        m_fieldCountAtRead = f;
        if (sensed) {
          word &= kSonyTimecodeMask;
          m_currentTimecode = word;
          m_currentFrame = SonyTimecodeToFrame(word, m_rate.load(), m_dropFrame.load());
          if (f == last + 2) matched = m_currentFrame == previous;
        } else if (!mapOn || silentPasses > kBridgedSilences) {
          // A deck that stopped answering gets no timecodes made up for it:
          // one reply lost now and then is bridged, a silent deck is not.
          keep = false;
        } else if (m_status.word & kStatusPlay) {
          // A playing deck moved a frame each card frame since the last
          // reading, however late this pass came round.
          m_currentFrame = previous + (byFrame && mapped && f > last + 2 ? (f - last) / 2 : 1);
        }
      }
      if (keep && mapOn) {
        if (byFrame && mapped && f > last + 2 && f - last <= 2 * kMapLimit &&
            m_currentFrame - previous == (f - last) / 2) {
          // Frames of syncs went by unread while the deck played on: each
          // gets the frame the deck was on at its start.
          for (DWORD k = last + 2, frame = previous + 1; k < f; k += 2, ++frame)
            m_fieldCountMap.emplace(k, frame);
        } else if (mapped && f == last + 4) {
          // One frame of syncs went by unread: give its field count a frame.
          // At 50 and 60 a timecode names a pair of frames: the skipped frame
          // is the second of the last reading's pair, unless that reading was
          // a pair's second already (it matched the one before).
          const DWORD skipped = byFrame ? previous + 1 : (matched ? previous + 2 : previous);
          m_fieldCountMap.emplace(last + 2, skipped);
        }
        m_fieldCountMap.emplace(f, m_currentFrame);
        last = f;
        previous = m_currentFrame;
        mapped = true;
        while (m_fieldCountMap.size() > kMapLimit) m_fieldCountMap.erase(m_fieldCountMap.begin());
      }
      // A deck silent past the bridged senses is not served from the cache:
      // a status reader asks the deck itself (and learns it is gone).
      if (silentPasses > kBridgedSilences) m_statusStale = true;
      if (!keep && mapOn && sync) {
        // Nothing filed for this frame: the next pass waits for the next
        // frame all the same (a silent deck is asked once a frame, not in a
        // loop), and the next reading is not placed against an old one.
        last = f;
        mapped = false;
      }
      if (keep && m_targetEvent && m_currentFrame == m_targetFrame) {
        SetEvent(m_targetEvent);
        m_targetEvent = nullptr;
        m_targetFrame = 0;
      }
    }
    if (m_statusPollOn.load() && pass % 5 == 0) {
      NinePinStatus status;
      const bool sensed = m_link.SenseStatus(&status);
      if (sensed) lastStatus = status;
      std::lock_guard<std::mutex> lock(m_stateMutex);
      m_status = lastStatus;
      m_statusStale = !sensed;
    }
  }
}

// ---------------------------------------------------------------------------
// Preroll-and-play

DWORD WINAPI CSonyCommand::PrerollThreadEntry(LPVOID self) {
  static_cast<CSonyCommand*>(self)->WaitForPreRoll();
  return 0;
}

bool CSonyCommand::StartPrerollAndPlay(DWORD target, HANDLE callerEvent) {
  // One preroll-and-play at a time: a previous thread is stopped and joined.
  StopPrerollAndPlay();
  DWORD word = 0;
  if (!GetTimecode(nullptr, &word, nullptr, nullptr)) word = 0;
  bool atTarget = word == (target & kSonyTimecodeMask);
  {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    m_alreadyAtTarget = atTarget;
  }
  if (!atTarget && !CueUp(target)) {
    logPrint(" - CueUpWithData_SonyTimecode - return false\n");
    return false;
  }
  Sleep(20);
  std::lock_guard<std::mutex> join(m_prerollJoinMutex);
  {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    m_prerollRunning = true;
    m_prerollSucceeded = false;
    m_prerollEvent = callerEvent;
  }
  m_prerollThread = CreateThread(nullptr, 0, &PrerollThreadEntry, this, 0, nullptr);
  if (!m_prerollThread) {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    m_prerollRunning = false;
    m_prerollEvent = nullptr;
    return false;
  }
  return true;
}

void CSonyCommand::StopPrerollAndPlay() {
  {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    m_prerollRunning = false;
    m_prerollSucceeded = false;
    if (m_prerollEvent) SetEvent(m_prerollEvent);
    m_prerollEvent = nullptr;
  }
  JoinPrerollThread();
}

void CSonyCommand::JoinPrerollThread() {
  std::lock_guard<std::mutex> join(m_prerollJoinMutex);
  if (!m_prerollThread) return;
  WaitForSingleObject(m_prerollThread, INFINITE);
  CloseHandle(m_prerollThread);
  m_prerollThread = nullptr;
}

bool CSonyCommand::PrerollAndPlaySucceeded() {
  std::lock_guard<std::mutex> lock(m_prerollMutex);
  return m_prerollSucceeded;
}

bool CSonyCommand::PrerollAndPlayRunning() {
  std::lock_guard<std::mutex> lock(m_prerollMutex);
  return m_prerollRunning;
}

void CSonyCommand::WaitForPreRoll() {
  auto running = [this] {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    return m_prerollRunning;
  };
  auto endRun = [this] {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    m_prerollRunning = false;
  };
  bool atTarget;
  {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    atTarget = m_alreadyAtTarget;
  }
  NinePinStatus status;
  bool seen = false;
  int waitCount = 0;
  // A status that cannot be read on a card that left the bus ends the
  // preroll as failed: the deck is out of reach and the card gives no syncs.
  auto cardGone = [&] {
    NinePinStatus fresh;
    if (ReadStatus(&fresh)) {
      status = fresh;
      return false;
    }
    if (!CardGone()) return false;
    logPrint(" - thread WaitForPreRoll - the card is gone - exit thread\n");
    endRun();
    return true;
  };
  while (running()) {
    if (cardGone()) break;
    // The cue was sent before this thread began, so a cue-up-complete flag
    // is this preroll's: finished before the first look, not never begun.
    if ((status.fifth & kFifthPreroll) || atTarget || (status.word & kStatusCueUpComplete)) {
      seen = true;
    } else if (!seen) {
      WaitFrames(5, m_prerollWait);
      continue;
    }
    if ((status.word & kStatusCueUpComplete) || (atTarget && (status.word & kStatusStop))) {
      logPrint(" - thread WaitForPreRoll - start Play (0x%x, 0x%x)\n", status.word, status.fifth);
      Send(NinePinCommand::Play);
      break;
    }
    if (!(status.fifth & kFifthPreroll)) {
      logPrint(" - thread WaitForPreRoll - preroll fail - exit thread (0x%x, 0x%x)\n", status.word,
               status.fifth);
      endRun();
    }
    WaitFrames(5, m_prerollWait);
  }
  WaitFrames(5, m_prerollWait);
  while (running()) {
    if (cardGone()) break;
    if (status.word & kStatusPlay) {
      logPrint(" - thread WaitForPreRoll - in play status (0x%x, 0x%x)\n", status.word, status.fifth);
      break;
    }
    if (waitCount < 5) {
      ++waitCount;
    } else if (status.word & kStatusStop) {
      logPrint(" - thread WaitForPreRoll - play fail - exit thread (0x%x, 0x%x)\n", status.word,
               status.fifth);
      endRun();
    }
    WaitFrames(5, m_prerollWait);
  }
  if (running()) {
    WaitFrames(23, m_prerollWait);
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    // A stop during the last wait wins: it already cleared the result.
    if (m_prerollRunning) {
      m_prerollRunning = false;
      m_prerollSucceeded = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_prerollMutex);
    if (m_prerollEvent) SetEvent(m_prerollEvent);
    m_prerollEvent = nullptr;
  }
  logPrint("Thread WaitForPreRoll - finished (wait count %i)\n", waitCount);
}

// ---------------------------------------------------------------------------
// Auto edit

DWORD WINAPI CSonyCommand::AutoEditThreadEntry(LPVOID self) {
  auto* handle = static_cast<CSonyCommand*>(self);
  handle->DoPrerollAndAutoEdit();
  std::lock_guard<std::mutex> lock(handle->m_autoEditMutex);
  handle->m_autoEditRunning = false;
  return 0;
}

bool CSonyCommand::AutoEditRunningOrUnjoined() {
  std::lock_guard<std::mutex> lock(m_autoEditMutex);
  return m_autoEditRunning || m_autoEditThread;
}

bool CSonyCommand::AutoEditRunning() {
  std::lock_guard<std::mutex> lock(m_autoEditMutex);
  return m_autoEditRunning;
}

void CSonyCommand::CheckPrerollAndAutoEdit(int* state, DWORD* startFieldCount) {
  std::lock_guard<std::mutex> lock(m_autoEditMutex);
  if (state) *state = m_autoEditState;
  if (startFieldCount) *startFieldCount = m_startFieldCount;
}

bool CSonyCommand::StartPrerollAndAutoEdit(DWORD in, DWORD out, DWORD preroll) {
  if (!(in < out) || AutoEditRunning()) return false;
  StopPrerollAndAutoEdit();
  JoinAutoEditThread();
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    m_autoIn = in;
    m_autoOut = out;
    m_autoPreroll = preroll;
    m_startFieldCount = 0;
    m_autoEditState = kAutoEditReset;
    m_stopRequest = false;
  }
  SetExportMode(true);
  std::lock_guard<std::mutex> lock(m_autoEditMutex);
  m_autoEditRunning = true;
  m_autoEditThread = CreateThread(nullptr, 0, &AutoEditThreadEntry, this, 0, nullptr);
  if (!m_autoEditThread) m_autoEditRunning = false;
  return m_autoEditThread != nullptr;
}

void CSonyCommand::JoinAutoEditThread() {
  HANDLE thread;
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    thread = m_autoEditThread;
    m_autoEditThread = nullptr;
  }
  if (!thread) return;
  while (WaitForSingleObject(thread, 5000) == WAIT_TIMEOUT) {
  }
  CloseHandle(thread);
}

bool CSonyCommand::StopPrerollAndAutoEdit() {
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    wasRunning = m_autoEditRunning;
    if (wasRunning) {
      m_stopRequest = true;
    } else if (!m_autoEditThread) {
      return true;
    }
  }
  JoinAutoEditThread();
  // A thread that ended by itself is collected; its last state stays readable.
  if (!wasRunning) return true;
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    m_autoEditState = kAutoEditReset;
    m_stopRequest = false;
    m_autoEditRunning = false;
  }
  SendByte(NinePinCommand::JogForward, kJogStill);
  Send(NinePinCommand::AutoModeOff);
  ResetInIndicator();
  ResetOutIndicator();
  return true;
}

void CSonyCommand::PublishAutoEdit(int state) {
  std::lock_guard<std::mutex> lock(m_autoEditMutex);
  m_autoEditState = state;
}

bool CSonyCommand::AutoEditStopRequested() {
  std::lock_guard<std::mutex> lock(m_autoEditMutex);
  return m_stopRequest;
}

void CSonyCommand::DoPrerollAndAutoEdit() {
  static const char* const kName = "CSonyCommand::DoPrerollAndAutoEdit";
  DWORD in, out, preroll;
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    in = m_autoIn;
    out = m_autoOut;
    preroll = m_autoPreroll;
  }
  WaitRecord& wait = m_autoEditWait;
  NinePinPacing pacing = Pacing(wait);
  const int rate = m_rate.load();
  const bool highRate = rate == 60 || rate == 50;
  const DWORD movementLimit = highRate ? 160 : 80;
  const DWORD tolerance = highRate ? 30 : 10;
  const DWORD pp = in > preroll ? in - preroll : 0;
  int s = kAutoEditFailed;
  DWORD c = 0;
  NinePinStatus status;

  // Ends the edit after the deck was told to edit: still, IN and OUT cleared.
  auto abandon = [&](int state) {
    SendByte(NinePinCommand::JogForward, kJogStill);
    m_link.ResetPoint(false, pacing);
    m_link.ResetPoint(true, pacing);
    PublishAutoEdit(state);
  };

  // 1. Auto mode and the presets.
  bool ready = Send(NinePinCommand::AutoModeOn);
  if (ready) {
    m_link.ResetPoint(false, pacing);
    m_link.ResetPoint(true, pacing);
    ready = m_link.PresetPoint(false, in, rate, m_dropFrame.load(), pacing) &&
            m_link.PresetPoint(true, out, rate, m_dropFrame.load(), pacing) &&
            m_link.PresetRoll(false, preroll, rate, m_dropFrame.load(), pacing);
  }
  // 2. Where the deck is.
  if (ready) {
    if (AutoEditStopRequested()) {
      s = kAutoEditStopped;
    } else if (SendByte(NinePinCommand::JogForward, kJogStill) && ReadFrame(&c)) {
      s = kAutoEditPositioning;
    }
  }
  // 3. Preroll to the preroll point unless the deck is near it already.
  if (s == kAutoEditPositioning && Distance(c, pp) >= kPrerollDistance) {
    Send(NinePinCommand::Preroll);
    PublishAutoEdit(kAutoEditPositioning);
    DWORD k = 0;
    while (c != pp && k < movementLimit) {
      DWORD now = c;
      ReadFrame(&now);
      if (now == c) {
        WaitFrames(1, wait);
        if (AutoEditStopRequested()) {
          s = kAutoEditStopped;
          break;
        }
        ++k;
        if (k % 10 == 0) {
          ReadStatusOrLast(&status);
          if (status.word & kStatusCueUpComplete) break;
        }
      } else {
        k = 0;
      }
      c = now;
    }
    if (s == kAutoEditPositioning && Distance(c, pp) > tolerance) s = kAutoEditOutsideTolerance;
  }
  // 4.
  PublishAutoEdit(s);
  if (s != kAutoEditPositioning) {
    logPrint("[%s] - preroll fail\n", kName);
    return;
  }
  // 5. Step onto the preroll point, by the frame the deck reports after each
  // step, until it reports the point or a frame past it (above 30 frames a
  // second its timecode counts frame pairs, so it reports every other step);
  // at most two steps a frame, for a deck that does not move.
  if (c != pp) {
    const bool back = c > pp;
    const DWORD limit = 2 * Distance(c, pp);
    for (DWORD steps = 0; steps < limit && c != pp && (c > pp) == back; ++steps) {
      if (back) {
        StepRewindOn(wait);
      } else {
        StepForwardOn(wait);
      }
      WaitFrames(15, wait);
      if (AutoEditStopRequested()) {
        PublishAutoEdit(kAutoEditStopped);
        logPrint("[%s] - preroll fail\n", kName);
        return;
      }
      ReadFrame(&c);
    }
  }
  // 6. Auto edit, then wait for play.
  WaitFrames(20, wait);
  DWORD lastFrame = 0, lastCount = 0, startFieldCount = 0;
  bool found = false;
  if (!Send(NinePinCommand::AutoEdit)) {
    s = kAutoEditFailed;
  } else {
    s = kAutoEditWaitingForPlay;
    PublishAutoEdit(s);
    bool play = false;
    if (AutoEditStopRequested()) {
      s = kAutoEditStopped;
    } else {
      for (int i = 0; i < 200; ++i) {
        ReadStatusOrLast(&status);
        if (status.word & kStatusPlay) {
          play = true;
          break;
        }
        if (AutoEditStopRequested()) break;
        WaitFrames(1, wait);
      }
      if (!play) s = AutoEditStopRequested() ? kAutoEditStopped : kAutoEditFailed;
    }
    if (play) {
      WaitFrames(int(preroll / 4), wait);
      Sleep(50);
      DWORD q = 0, m = 0;
      if (AutoEditStopRequested()) {
        s = kAutoEditStopped;
      } else if (!ReadFrame(&q, &m) || q > in) {
        s = kAutoEditFailed;
      } else {
        lastFrame = q;
        lastCount = m;
        WaitFrames(1, wait);
        // 7. The field count at which the deck passes IN, from two
        // consistent readings in a row.
        int consistent = 0, sameFrame = 0, noNewReading = 0;
        bool moved = true;
        // Weighs one reading of the poll thread against the one before it;
        // false when the edit has failed.
        auto weigh = [&](DWORD frame, DWORD count) {
          if (!highRate) {
            if (frame - lastFrame == (count - lastCount) / 2) {
              if (++consistent == 2) {
                startFieldCount = count + 2 * (in - frame);
                found = true;
              }
            } else {
              consistent = 0;
            }
          } else if (count == lastCount + 2) {
            const bool isConsistent = moved ? frame == lastFrame : frame == lastFrame + 2;
            if (isConsistent) {
              if (++consistent == 2) {
                // The frame number stands for its pair; when the deck frame
                // had moved at the recorded reading the pass lands one frame later.
                startFieldCount = count + 2 * (in - frame) + (moved ? 2 : 0);
                found = true;
              } else {
                moved = frame != lastFrame;
              }
            } else {
              consistent = 0;
              moved = frame != lastFrame;
            }
          }
          if (frame == lastFrame) {
            if (++sameFrame >= 10) return false;
          } else {
            sameFrame = 0;
          }
          lastFrame = frame;
          lastCount = count;
          return true;
        };
        while (!found) {
          if (AutoEditStopRequested()) break;
          if (!ReadFrame(&q, &m) || q > in) {
            s = kAutoEditFailed;
            break;
          }
          if (m <= lastCount) {
            // The reading is not newer than the last one; a card that stopped
            // counting gives up after a while.
            if (++noNewReading > 200) {
              s = kAutoEditFailed;
              break;
            }
            WaitFrames(1, wait);
            continue;
          }
          noNewReading = 0;
          // This thread wakes on the same sync as the poll thread, so the
          // reading it sees may be one frame older or newer than the poll
          // thread's last one. The readings it did not see are taken from the
          // field-count map, in order, so that which thread ran first after the
          // sync never decides the outcome.
          bool failed = false;
          for (DWORD k = lastCount + 2; k < m && !found && !failed; k += 2) {
            DWORD between = 0;
            if (GetTimecodeByFieldCount(k, &between)) failed = !weigh(between, k);
          }
          if (!found && !failed) failed = !weigh(q, m);
          if (failed) {
            s = kAutoEditFailed;
            break;
          }
        }
      }
    }
  }
  // 8.
  if (AutoEditStopRequested()) s = kAutoEditStopped;
  if (!found) {
    abandon(s);
    logPrint("[%s] - fail to find start field count\n", kName);
    return;
  }
  // 9. Follow the deck to IN, then to OUT. A stop request ends the edit
  // where the deck is: the deck is stilled below, so it records no further.
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    m_autoEditState = kAutoEditStartKnown;
    m_startFieldCount = startFieldCount;
  }
  // The deck stands still when the poll's newer readings keep its frame; a
  // frame with no newer reading is the poll late (a busy host held it off the
  // processor), not the deck, and is not counted as a stall: the deck records
  // on meanwhile. A poll that gives no reading at all gives up as in 7.
  bool stopped = false;
  auto follow = [&](DWORD point, DWORD* p) {
    int stalls = 0, noNewReading = 0;
    for (;;) {
      DWORD m = 0;
      ReadFrame(p, &m);
      if (*p >= point) return true;
      if (AutoEditStopRequested()) {
        stopped = true;
        return false;
      }
      if (m <= lastCount) {
        if (++noNewReading > 200) return false;
        WaitFrames(1, wait);
        continue;
      }
      noNewReading = 0;
      if (*p == lastFrame) {
        WaitFrames(1, wait);
        if (++stalls >= 10) return false;
      } else {
        stalls = 0;
      }
      lastFrame = *p;
      lastCount = m;
    }
  };
  DWORD p = 0;
  if (!follow(in, &p)) {
    if (!stopped) logPrint("[%s] - fail to trace IN point (%d), current frame %d\n", kName, int(in), int(p));
    abandon(stopped ? kAutoEditStopped : kAutoEditFailed);
    return;
  }
  PublishAutoEdit(kAutoEditPassedIn);
  const bool reachedOut = follow(out, &p);
  if (reachedOut) PublishAutoEdit(kAutoEditDone);
  // 11.
  SendByte(NinePinCommand::JogForward, kJogStill);
  Send(NinePinCommand::AutoModeOff);
  m_link.ResetPoint(false, pacing);
  m_link.ResetPoint(true, pacing);
  {
    std::lock_guard<std::mutex> lock(m_autoEditMutex);
    m_autoEditState = reachedOut ? kAutoEditDone : stopped ? kAutoEditStopped : kAutoEditFailed;
    m_stopRequest = false;
  }
  logPrint("[%s] - exit thread\n", kName);
}
