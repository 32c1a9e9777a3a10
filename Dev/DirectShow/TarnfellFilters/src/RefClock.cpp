#include "RefClock.h"

#include <mutex>

namespace {

LONGLONG Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

bool WriteProperty(CLoomset4* device, unsigned id, uint32_t value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return device->SetCardProperty(id, &v) == 0;
}

}  // namespace

CTFRefClock::CTFRefClock(LPUNKNOWN outer, HRESULT* phr, LoomsetFactory4Fn factory)
    : CBaseReferenceClock(TEXT("Card clock"), outer, phr),
      m_factory(factory),
      m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  m_inputWait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CTFRefClock::~CTFRefClock() {
  ActiveWorker::stop(true);
  // The advise thread reads the private time; it ends before the fields go.
  StopAdviseThread();
  CloseHandle(m_event);
  CloseHandle(m_inputWait.hEvent);
  if (m_device) {
    if (m_card > 0) m_device->device_detach();
    LoomsetDestroy(m_device);
  }
}

int CTFRefClock::configure(int card, int videoMode, int channelKind, int) {
  if (card <= 0) return -1;
  if (!m_device) {
    m_device = m_factory ? m_factory() : nullptr;
    if (!m_device) return -1;
  }
  // The worker stops before the card it waits on is let go: it reads the
  // card it serves while it runs.
  ActiveWorker::stop(true);
  if (m_card > 0 && m_card != card) {
    m_device->device_detach();
    m_card = -1;
  }
  int result = 0;
  if (m_card <= 0) {
    m_card = card;
    result = m_device->device_attach(card, 0);
    VARIANT identify{};
    identify.vt = VT_UI4;
    identify.ulVal = CLIENT_IDENTIFY_VALUE;
    m_device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
    if (channelKind == kOutputChannelA || channelKind == kOutputChannelB) {
      m_channelKind = channelKind;
      WriteProperty(m_device, VIDEO_OUTPUT_CHANNEL, uint32_t(channelKind));
    } else if (channelKind == kInputChannelA || channelKind == kInputChannelB) {
      m_channelKind = channelKind;
      WriteProperty(m_device, VIDEO_INPUT_CHANNEL, uint32_t(channelKind));
    }
  }
  m_videoMode = videoMode;
  // The card's time from now on: its fields so far, not those of the card or
  // mode before (the first field the worker waits for comes later).
  unsigned fields = 0;
  const bool output = m_channelKind == kOutputChannelA || m_channelKind == kOutputChannelB;
  const int counted = output ? m_device->get_output_video_synch_count(&fields)
                             : m_device->get_input_video_synch_count(&fields);
  {
    std::lock_guard<CCritSec> hold(m_clockLock);
    if (counted == 0) m_fieldCount = fields;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    m_frequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    m_lastCounter = Counter();
  }
  ActiveWorker::start();
  return result;
}

void CTFRefClock::setLossHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(m_lossLock);
  m_onLoss = std::move(handler);
}

int CTFRefClock::SetRate(double framesPerSecond) {
  std::lock_guard<CCritSec> hold(m_clockLock);
  m_rate = framesPerSecond;
  return 0;
}

void CTFRefClock::workCycle() {
  unsigned fields = 0;
  const bool output = m_channelKind == kOutputChannelA || m_channelKind == kOutputChannelB;
  const int result = output ? m_device->wait_output_video_synch(UPD_FMT_FIELD, &fields) : waitInputField(&fields);
  if (result > 0) return;  // told to stop
  if (result != 0) {
    VARIANT mode{};
    mode.vt = VT_UI4;
    if (m_card > 0 && m_device->QueryCardProperty(output ? VIDEO_OUTPUT_FORMAT : VIDEO_INPUT_FORMAT, &mode) != 0) {
      std::lock_guard<std::mutex> hold(m_lossLock);
      if (m_onLoss) m_onLoss();
    }
    // No interrupt came (no card attached, or the wait failed): back off for
    // a field's time rather than spin, and keep the last reading.
    waitForStop(10);
    return;
  }
  {
    std::lock_guard<CCritSec> hold(m_clockLock);
    m_lastCounter = Counter();
    m_fieldCount = fields;
  }
  TriggerThread();
}

// An input without a signal raises no interrupts: the wait is cancelled
// when the worker is told to stop (a new configuration, the end), rather
// than holding its owner until a signal comes.
int CTFRefClock::waitInputField(unsigned* fields) {
  ResetEvent(m_inputWait.hEvent);
  m_inputWaitInfo = VideoSyncWaitInfo{
      UPD_FMT_FIELD,
      m_channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
      0xFFFFFFFFu, 0};
  // Where the device takes no such wait, the plain one.
  if (tarn_wait_video_sync_async(m_device, &m_inputWait, &m_inputWaitInfo) != 0)
    return m_device->wait_input_video_synch(UPD_FMT_FIELD, fields) == 0 ? 0 : -1;
  while (WaitForSingleObject(m_inputWait.hEvent, 20) != WAIT_OBJECT_0) {
    if (stopRequested()) {
      tarn_cancel_video_sync_wait(m_device, &m_inputWait);
      WaitForSingleObject(m_inputWait.hEvent, INFINITE);
      overlappedResult(m_device->m_hDevice, &m_inputWait, FALSE);
      return 1;
    }
  }
  // A wait that ended without its interrupt (the device went) reads nothing.
  DWORD bytes = 0;
  const BOOL completed = GetOverlappedResult(m_device->m_hDevice, &m_inputWait, &bytes, TRUE);
  ResetEvent(m_inputWait.hEvent);
  if (!completed) return -1;
  *fields = m_inputWaitInfo.field_count;
  return 0;
}

REFERENCE_TIME CTFRefClock::GetPrivateTime() {
  std::lock_guard<CCritSec> hold(m_clockLock);
  if (m_rate == 0) return 0;
  const double elapsedMs = double(Counter() - m_lastCounter) * 1000.0 / double(m_frequency);
  const LONGLONG fieldTime = LONGLONG(double(m_fieldCount) / m_rate * 5000000.0 + 0.5);
  return fieldTime + LONGLONG(elapsedMs + 0.5) * 10000;
}
