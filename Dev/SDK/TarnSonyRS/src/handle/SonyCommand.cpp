// The deck-control handle: construction and destruction, the card timing and
// the deck operations that run on the caller's thread.
#include "handle/SonyCommand.h"

#include <Loomset3.h>
#include <SdkLog.h>
#include <loomset_defs.h>

#include <cstring>

#include "SonyTimecode.h"

// ---------------------------------------------------------------------------
// CardSync

CardSync::CardSync(int cardNumber) : m_device(LoomsetFactory4()), m_cardNumber(cardNumber) {
  if (!m_device) return;
  if (m_device->device_attach(cardNumber, 0) != 0) return;
  m_attached = true;
  VARIANT identify{};
  identify.vt = VT_UI4;
  identify.ulVal = CLIENT_IDENTIFY_VALUE;
  m_device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
}

CardSync::~CardSync() {
  if (!m_device) return;
  if (m_attached) m_device->device_detach();
  LoomsetDestroy(m_device);
}

bool CardSync::GetVideoMode(int* mode) {
  *mode = int(VID_INVALID);
  if (!m_attached) return false;
  VARIANT value{};
  if (m_device->QueryCardProperty(VIDEO_INPUT_FORMAT, &value) == 0 && value.ulVal != VID_INVALID) {
    *mode = int(value.ulVal);
    return true;
  }
  value = VARIANT{};
  if (m_device->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &value) != 0) return false;
  *mode = int(value.ulVal);
  return true;
}

DWORD CardSync::FieldCount() {
  if (!m_attached) return 0;
  unsigned count = 0;
  const int result = ExportMode() ? m_device->get_output_video_synch_count(&count)
                                  : m_device->get_input_video_synch_count(&count);
  return result == -1 ? 0 : DWORD(count);
}

DWORD CardSync::WaitSync(OVERLAPPED* record, DWORD kind) {
  if (!m_attached) return 0;
  // The driver answers into `info` when the wait completes, so this function
  // never returns before it did: a wait that must end early is cancelled
  // (CancelWaits) and its completion still collected here.
  VideoSyncWaitInfo info{};
  info.kind = kind;
  info.channel = ExportMode() ? 0 : 2;
  info.wanted = DWORD(-1);
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_cancelled.count(record)) return 0;
    if (tarn_wait_video_sync_async(m_device, record, &info) != 0) return 0;
    m_pending.insert(record);
  }
  const bool signalled = WaitForSingleObject(record->hEvent, INFINITE) == WAIT_OBJECT_0;
  DWORD transferred = 0;
  const bool completed = GetOverlappedResult(nullptr, record, &transferred, FALSE);
  ResetEvent(record->hEvent);
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_pending.erase(record);
  }
  if (!signalled || !completed) return 0;
  return info.field_count == 0xCCCCCCCCu ? 0 : info.field_count;
}

void CardSync::CancelWaits(OVERLAPPED* record) {
  std::lock_guard<std::mutex> lock(m_waitMutex);
  m_cancelled.insert(record);
  if (m_pending.count(record)) tarn_cancel_video_sync_wait(m_device, record);
}

void CardSync::AllowWaits(OVERLAPPED* record) {
  std::lock_guard<std::mutex> lock(m_waitMutex);
  m_cancelled.erase(record);
}

bool CardSync::Lost() {
  if (!m_attached) return false;
  VARIANT value{};
  return m_device->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &value) != 0;
}

// ---------------------------------------------------------------------------
// Construction and destruction

CSonyCommand::WaitRecord::WaitRecord() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
CSonyCommand::WaitRecord::~WaitRecord() {
  if (ov.hEvent) CloseHandle(ov.hEvent);
}

CSonyCommand::CSonyCommand(CComAdaptor* adaptor) : m_adaptor(adaptor), m_link(adaptor) {
  startSdkLog(u"\\TarnSonyLog.txt");
}

CSonyCommand::~CSonyCommand() {
  // No thread of the handle outlives it, whatever the caller stopped first.
  StopPrerollAndAutoEdit();
  StopPrerollAndPlay();
  StopTimecodeThread();
  if (m_adaptor) m_adaptor->Close();
  m_beingDestroyed.store(true);
  delete m_cardSync;
  delete m_adaptor;
}

void CSonyCommand::Install(CComAdaptor* adaptor, CardSync* cardSync) {
  delete m_cardSync;
  m_cardSync = cardSync;
  if (adaptor != m_adaptor) delete m_adaptor;
  m_adaptor = adaptor;
  m_link.SetAdaptor(adaptor);
}

// ---------------------------------------------------------------------------
// Waits and reads shared by every thread

void CSonyCommand::WaitFrames(int frames, WaitRecord& record) {
  if (!HasClock()) {
    for (int i = 0; i < frames; ++i) Sleep(40);
    return;
  }
  // Frames of the card's time, not wake-ups: a thread that a busy host runs
  // late misses frames between two waits, and must not wait one more for
  // each (the preroll would end after the deck had played past IN). A count
  // that cannot be read leaves one wait a frame.
  DWORD start = m_cardSync->FieldCount();
  start = start == 0xCCCCCCCCu ? 0 : start & ~DWORD(1);
  for (int i = 0; i < frames; ++i) {
    const DWORD now = m_cardSync->WaitFrame(&record.ov) & ~DWORD(1);
    if (start != 0 && now != 0 && now - start >= 2 * DWORD(frames)) break;
  }
}

NinePinPacing CSonyCommand::Pacing(WaitRecord& record) {
  NinePinPacing pacing;
  pacing.waitFrames = [this, &record](int frames) { WaitFrames(frames, record); };
  pacing.readStatus = [this](NinePinStatus* status) { return ReadStatus(status); };
  return pacing;
}

bool CSonyCommand::ReadStatus(NinePinStatus* status) {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // The poll thread's status is served only while its last sense got one;
    // otherwise the deck is asked here, so a reader never waits on a stale
    // status (a cue that seems to seek for ever).
    if (m_polling && !m_statusStale) {
      *status = m_status;
      return true;
    }
  }
  NinePinStatus sensed;
  if (!m_link.SenseStatus(&sensed)) return false;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_status = sensed;
  *status = sensed;
  return true;
}

void CSonyCommand::ReadStatusOrLast(NinePinStatus* last) {
  NinePinStatus status;
  if (ReadStatus(&status)) *last = status;
}

bool CSonyCommand::GetVTRStatus(NinePinStatus* status) { return ReadStatus(status); }

bool CSonyCommand::GetTimecode(DWORD* frame, DWORD* timecode, char* text, DWORD* fieldCount) {
  DWORD word = 0, number = 0, count = 0;
  bool polling;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    polling = m_polling;
    if (polling) {
      word = m_currentTimecode;
      number = m_currentFrame;
      count = m_fieldCountAtRead == 0xCCCCCCCCu ? 0 : m_fieldCountAtRead;
    }
  }
  if (!polling) {
    if (!m_link.SenseCurrentTime(m_timecodeSource.load(), &word)) return false;
    word &= kSonyTimecodeMask;
    number = SonyTimecodeToFrame(word, m_rate.load(), m_dropFrame.load());
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_currentTimecode = word;
    m_currentFrame = number;
  }
  if (frame) *frame = number;
  if (timecode) *timecode = word;
  if (text) {
    char buffer[kSonyTimecodeTextBuffer];
    SonyTimecodeToString(word, buffer);
    std::memcpy(text, buffer, kSonyTimecodeTextBuffer);
  }
  if (fieldCount) *fieldCount = count;
  return true;
}

bool CSonyCommand::ReadFrame(DWORD* frame, DWORD* fieldCount) {
  return GetTimecode(frame, nullptr, nullptr, fieldCount);
}

bool CSonyCommand::GetTimecodeByFieldCount(DWORD fieldCount, DWORD* frame) {
  *frame = 0;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (!m_polling) return false;
  auto it = m_fieldCountMap.find(fieldCount);
  if (it == m_fieldCountMap.end()) return false;
  *frame = it->second;
  return true;
}

bool CSonyCommand::GetFrameRateDFMode(int* rate, int* dropFrame) {
  if (!m_cardSync) return false;
  int mode = 0;
  if (!m_cardSync->GetVideoMode(&mode)) return false;
  int df = 0;
  if (!m_link.SenseDropFrameFlag(&df)) return false;
  const int r = VideoModeFrameRate(mode);
  SetRate(r, df);
  if (rate) *rate = r;
  if (dropFrame) *dropFrame = df;
  return true;
}

// ---------------------------------------------------------------------------
// Presets and senses with the handle's rate

bool CSonyCommand::FrameToWord(DWORD frame, DWORD* word) {
  if (m_rate.load() == kRateUnknown) GetFrameRateDFMode(nullptr, nullptr);
  const int rate = m_rate.load();
  if (rate == kRateUnknown || rate == 0) return false;
  return FrameToSonyTimecode(rate, frame, m_dropFrame.load(), word);
}

bool CSonyCommand::PresetPoint(bool out, DWORD frame) {
  DWORD word = 0;
  // A preset never goes out with a word that stands for no frame.
  if (!FrameToWord(frame, &word)) return false;
  return m_link.PresetPoint(out, frame, m_rate.load(), m_dropFrame.load(), CallerPacing());
}

bool CSonyCommand::PresetRoll(bool postroll, DWORD frames) {
  DWORD word = 0;
  if (!FrameToWord(frames, &word)) return false;
  return m_link.PresetRoll(postroll, frames, m_rate.load(), m_dropFrame.load(), CallerPacing());
}

bool CSonyCommand::PresetInPoint(DWORD frame) { return PresetPoint(false, frame); }
bool CSonyCommand::PresetOutPoint(DWORD frame) { return PresetPoint(true, frame); }
bool CSonyCommand::PresetPreroll(DWORD frames) { return PresetRoll(false, frames); }
bool CSonyCommand::PresetPostroll(DWORD frames) { return PresetRoll(true, frames); }

bool CSonyCommand::SenseInPoint(DWORD* frame) {
  DWORD word = 0;
  if (!m_link.SenseInPoint(&word)) return false;
  *frame = SonyTimecodeToFrame(word & kSonyTimecodeMask, m_rate.load(), m_dropFrame.load());
  return true;
}

bool CSonyCommand::SenseOutPoint(DWORD* frame) {
  DWORD word = 0;
  if (!m_link.SenseOutPoint(&word)) return false;
  *frame = SonyTimecodeToFrame(word & kSonyTimecodeMask, m_rate.load(), m_dropFrame.load());
  return true;
}

// ---------------------------------------------------------------------------
// Status waits and single-frame steps

bool CSonyCommand::WaitForStatusOn(DWORD mask, WaitRecord& record) {
  NinePinStatus last;
  for (int pass = 0; pass < 100; ++pass) {
    WaitFrames(1, record);
    ReadStatusOrLast(&last);
    // Found on any pass, the last one included.
    if ((last.word & mask) == mask) return true;
  }
  return false;
}

namespace {
constexpr int kStepReadings = 100;
}

bool CSonyCommand::StepForwardOn(WaitRecord& record) {
  if (!SendByte(NinePinCommand::JogForward, kJogStill)) return false;
  WaitForStatusOn(kStatusJog | kStatusStill, record);
  WaitFrames(5, record);
  if (!SendByte(NinePinCommand::JogForward, kJogSingleFrame)) return false;
  DWORD first = 0, now = 0;
  ReadFrame(&first);
  for (int i = 0; i < kStepReadings; ++i) {
    if (i > 0) WaitFrames(1, record);
    ReadFrame(&now);
    if (now != first) break;
  }
  return SendByte(NinePinCommand::JogForward, kJogStill);
}

bool CSonyCommand::StepRewindOn(WaitRecord& record) {
  if (!SendByte(NinePinCommand::JogForward, kJogStill)) return false;
  WaitForStatusOn(kStatusJog | kStatusStill, record);
  // The frame the deck stands on is read before the jog: a deck that steps
  // at once has moved by the time it reports the reverse jog, and a frame
  // read then waited out every reading for a second move that never came.
  DWORD f0 = 0, seen = 0;
  ReadFrame(&f0);
  if (!SendByte(NinePinCommand::JogReverse, kJogSingleFrame)) return false;
  WaitForStatusOn(kStatusJog | kStatusReverse, record);
  // Reads until the frame differs from `from` (at most 100 readings a frame
  // apart); true when it did.
  auto readUntilMoved = [this, &record](DWORD from, DWORD* seen) {
    for (int i = 0; i < kStepReadings; ++i) {
      if (i > 0) WaitFrames(1, record);
      ReadFrame(seen);
      if (*seen != from) return true;
    }
    return false;
  };
  const bool moved = readUntilMoved(f0, &seen);
  if (!SendByte(NinePinCommand::JogForward, kJogStill)) return false;
  if (moved) {
    WaitForStatusOn(kStatusJog | kStatusStill, record);
    DWORD now = 0;
    ReadFrame(&now);
    if (now == f0) {
      // The deck came back to where it was: jog back once more.
      if (!SendByte(NinePinCommand::JogReverse, kJogSingleFrame) &&
          !SendByte(NinePinCommand::JogReverse, kJogSingleFrame)) {
        return false;
      }
      WaitForStatusOn(kStatusJog | kStatusReverse, record);
      DWORD last = now;
      for (int twice = 0; twice < 2; ++twice) {
        readUntilMoved(last, &seen);
        last = seen;
      }
      if (!SendByte(NinePinCommand::JogForward, kJogStill)) return false;
    }
  }
  return true;
}

bool CSonyCommand::SetExportMode(bool on) {
  if (!m_cardSync) {
    logPrint("[%s] Set SetExportMode %d. But no Tarncard.\n", "CSonyCommand::SetExportMode", int(on));
    return false;
  }
  if (Polling()) {
    StopTimecodeThread();
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      m_fieldCountMap.clear();
    }
    m_cardSync->SetExportMode(on);
    logPrint("[%s] Clear FC TC map and SetExportMode %d.\n", "CSonyCommand::SetExportMode", int(on));
    StartTimecodeThread();
  } else {
    m_cardSync->SetExportMode(on);
  }
  if (!on) PresetEdit(0, 0);
  return true;
}

bool CSonyCommand::SetTimecodeEvent(HANDLE event, DWORD frame) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (event && m_targetEvent && m_targetEvent != event) return false;
  m_targetEvent = event;
  m_targetFrame = event ? frame : 0;
  return true;
}
