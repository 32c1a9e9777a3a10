/*
 * Captures 48 kHz sound from a card input and delivers it as timed media samples. The pin's thread
 * hooks drive the filter: OnThreadCreate prepares the card, OnThreadStartPlay starts the capture,
 * FillBuffer reads through readSamples, and OnThreadDestroy stops the card. readSamples waits for
 * an input frame before each read, and the running count m_samplesRead gives each buffer its
 * position and so its times. m_captureLock guards that count and the starting, reading and
 * stopping of the card, but not the frame wait.
 */
#include "AudioSource.h"

#include <mmreg.h>

#include <cstring>

#include "AudioChannels.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

uint32_t ReadProperty(CLoomset4* device, unsigned id) { return tfReadCardProperty(device, id); }
void WriteProperty(CLoomset4* device, unsigned id, uint32_t value) { tfWriteCardProperty(device, id, value); }

}  // namespace

// --- the filter ------------------------------------------------------------------

CTFAudioSource::CTFAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                               REFCLSID clsid)
    : TFAudioSourceFilter(name, outer, phr, clsid, "Capture Audio", TFFamily::kAudioSource) {
  HRESULT hr = S_OK;
  // The wait record lives on the heap because endInputWait may have to leave it behind. Its event
  // is manual-reset, so waitInputFrame resets it before each new request.
  m_wait = new InputWait;
  m_wait->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  cardNumber = -1;
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  channelKind = channel == 2 ? kInputChannelB : kInputChannelA;
  syncEmbAudio = FALSE;
  identityWord = 0x12100000 + (channelKind == kInputChannelB ? 0x200 : 0x100) + tfidentity::Card(card);
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK) {
      // Attaching follows LoadSettings. The listed card types end in S_FALSE, and then no pin is
      // created below, since that needs exactly S_OK.
      if (!attach(card, 0))
        hr = VFW_E_NO_AUDIO_HARDWARE;
      else if (cardType == 17 || cardType == 18 || cardType == 19 || cardType == 21)
        hr = S_FALSE;
    }
  }
  if (hr == S_OK) {
    HRESULT pinResult = S_OK;
    m_pin = new CTFAudioStream(&pinResult, this);
    if (FAILED(pinResult)) hr = pinResult;
  }
  if (hr == S_OK && device) {
    WriteProperty(device, VIDEO_INPUT_CHANNEL, uint32_t(channelKind));
    int source = 0;
    // Called for its side effect: it loads m_inputSource from the card.
    GetInputSource(&source);
    const bool aes = m_inputSource == 2 || m_inputSource == 3;
    // The newest family keeps only 2 or 3 and the others keep anything but these; the rest becomes
    // 0. A card reading 1 thus gives 0 in the newest family and stays 1 elsewhere. Only the member
    // changes here, not the card.
    if (newestFamily() ? !aes : aes) m_inputSource = 0;
  }
  if (phr) *phr = hr;
}

CTFAudioSource::~CTFAudioSource() {
  // A request still with the card would write into the record, so it is ended before the event is
  // closed and the record deleted.
  endInputWait();
  if (m_wait) {
    CloseHandle(m_wait->ov.hEvent);
    delete m_wait;
  }
}

bool CTFAudioSource::newestFamily() const { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

STDMETHODIMP CTFAudioSource::GetInputSource(int* source) {
  if (!source) return E_POINTER;
  m_inputSource = int(ReadProperty(device, AUDIO_INPUT_SOURCE));
  *source = m_inputSource;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetInputSource(int source) {
  if (newestFamily() && source != 0 && source != 2) return S_FALSE;
  if (int(ReadProperty(device, AUDIO_INPUT_SOURCE)) == source) {
    m_inputSource = source;
    return S_OK;
  }
  WriteProperty(device, AUDIO_INPUT_SOURCE, uint32_t(source));
  // The value is read back because the card may not take it; then S_FALSE is returned and
  // m_inputSource keeps its old value.
  if (int(ReadProperty(device, AUDIO_INPUT_SOURCE)) != source) return S_FALSE;
  m_inputSource = source;
  return S_OK;
}

void CTFAudioSource::saveOwnSettings(TFSettingsKey& key) { key.writeInt("ChannelMask", int(m_mask.load())); }

void CTFAudioSource::loadOwnSettings(TFSettingsKey& key) {
  int mask = 3;
  key.readInt("ChannelMask", 3, &mask);
  applyMask(uint32_t(mask));  // a stored mask without a channel keeps the current one
}

void CTFAudioSource::restartSampleCount() {
  std::lock_guard<std::mutex> capture(m_captureLock);
  // The next buffer read starts again at position 0, and its times start again with it.
  m_samplesRead = 0;
}

// --- capture ---------------------------------------------------------------------------

void CTFAudioSource::prepareCapture() {
  if (!device) return;
  const int cardSource = int(ReadProperty(device, AUDIO_INPUT_SOURCE));
  if (newestFamily()) {
    m_inputSource = cardSource;
  } else if (m_inputSource != cardSource || m_inputSource != 0) {
    WriteProperty(device, AUDIO_INPUT_SOURCE, 0);
    m_inputSource = int(ReadProperty(device, AUDIO_INPUT_SOURCE));
  }
  unsigned playThrough = m_playThrough ? 1 : 0;
  device->set_audio_playthrough(&playThrough);
  device->InitAudioCaptureMode();
}

void CTFAudioSource::startCapture() {
  std::lock_guard<std::mutex> hold(m_captureLock);
  // A repeated start returns here without setting the count back; stopCapture clears the flag for
  // the next run.
  if (m_captureStarted || !device) return;
  m_captureStarted = true;
  device->StartAudioCapture(0);
  m_samplesRead = 0;
}

bool CTFAudioSource::waitInputFrame(HANDLE abort) {
  if (!device || !m_wait || !m_wait->ov.hEvent) return false;
  // A request left over from an aborted wait is still with the card, so it is waited for again
  // rather than issued twice with the same record.
  if (!m_wait->pending) {
    ResetEvent(m_wait->ov.hEvent);
    m_wait->info = VideoSyncWaitInfo{
        1, channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
        0xFFFFFFFFu, 0};
    if (tarn_wait_video_sync_async(device, &m_wait->ov, &m_wait->info) != 0) {
      // No wait to be had: back off for a frame's time, stoppably.
      WaitForSingleObject(abort, 40);
      return false;
    }
    m_wait->pending = true;
  }
  HANDLE events[2] = {m_wait->ov.hEvent, abort};
  // If both events are set, the lower index wins and the finished frame is taken. On an abort the
  // request stays pending until a later call or endInputWait deals with it.
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD bytes = 0;
  GetOverlappedResult(device->m_hDevice, &m_wait->ov, &bytes, FALSE);
  m_wait->pending = false;
  return true;
}

void CTFAudioSource::endInputWait() {
  if (!m_wait || !m_wait->pending) return;
  if (device) CancelIoEx(device->m_hDevice, &m_wait->ov);
  // Cancelling only asks for the end of the request; the record is in use until its event is set,
  // hence this wait of up to two seconds.
  if (WaitForSingleObject(m_wait->ov.hEvent, 2000) == WAIT_OBJECT_0) {
    m_wait->pending = false;
    return;
  }
  // The card keeps the request: its record must stay where the card
  // writes, so it is left to the card and a new one taken.
  m_wait = new InputWait;
  m_wait->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

unsigned CTFAudioSource::readSamples(BYTE* buffer, unsigned maxFrames, ULONGLONG* position, HANDLE abort) {
  if (!device) return 0;
  const int channels = m_channels.load();
  // The device library is asked for bytes-per-sample x channels x 1,920,
  // never more than the buffer holds.
  unsigned want = unsigned(m_bytesPerSample) * unsigned(channels) * CTFAudioStream::kFramesPerRead;
  // 16-bit stereo asks for 2 x 2 x 1,920 = 7,680; with room for 4,800 frames in the buffer, want
  // becomes 4,800.
  if (want > maxFrames) want = maxFrames;
  int got = 0;
  for (int i = 0; i < CTFAudioStream::kReadTries && got == 0; ++i) {
    // The frame wait is outside the capture lock, so that a pause or stop
    // never waits for a card that has no input frames.
    if (!waitInputFrame(abort)) return 0;
    std::lock_guard<std::mutex> hold(m_captureLock);
    got = device->ReadAudioSample(m_mask.load(), buffer, want, 8, 0);
    // A failed read counts as an empty one, so the next try waits for another frame. Zero is
    // returned once the tries run out or the wait is aborted.
    if (got < 0) got = 0;
    if (unsigned(got) > want) got = int(want);
    if (got > 0) {
      *position = m_samplesRead;
      // Advanced after the position is handed out, so the caller gets the number of the buffer's
      // first frame.
      m_samplesRead += unsigned(got);
    }
  }
  return unsigned(got);
}

void CTFAudioSource::stopCapture() {
  // Done before taking the lock, as it can wait up to two seconds and would hold up
  // restartSampleCount for that time.
  endInputWait();
  std::lock_guard<std::mutex> hold(m_captureLock);
  if (device) {
    device->StopAudioCapture();
    device->EndAudioCaptureMode();
  }
  m_captureStarted = false;
}

// --- the pin ----------------------------------------------------------------------------

CTFAudioStream::CTFAudioStream(HRESULT* phr, CTFAudioSource* source)
    : TFAudioSourceStream(phr, source), m_source(source) {}

CTFAudioStream::~CTFAudioStream() = default;

HRESULT CTFAudioStream::OnThreadCreate() {
  m_endTime = 0;
  m_delivered = 0;
  m_limitDelivered = 0;
  m_source->prepareCapture();
  return S_OK;
}

HRESULT CTFAudioStream::OnThreadDestroy() {
  m_source->stopCapture();
  // A limit holds for one run of the thread; the next run is unlimited unless it is set again.
  m_limit = 0;
  return S_OK;
}

HRESULT CTFAudioStream::OnThreadStartPlay() {
  m_source->startCapture();
  return S_OK;
}

HRESULT CTFAudioStream::FillBuffer(IMediaSample* sample) {
  CAutoLock hold(&m_fillLock);
  const ULONGLONG limit = m_limit.load();
  if (limit != 0 && m_limitDelivered >= limit) return S_FALSE;
  BYTE* data = nullptr;
  if (sample->GetPointer(&data) != S_OK || !data) return E_POINTER;
  const unsigned channels = unsigned(m_source->channels());
  const unsigned frameBytes = 2 * channels;
  const unsigned maxFrames = unsigned(sample->GetSize()) / frameBytes;
  ULONGLONG position = 0;
  // The thread's request event serves as the abort handle, so a command to the thread ends a wait
  // for input. The count is then 0 and S_FALSE goes back, the source-stream sign for the end of
  // the stream.
  unsigned count = m_source->readSamples(data, maxFrames, &position, GetRequestHandle());
  if (count == 0) return S_FALSE;
  // Each buffer takes only what remains of the limit, so that a limited
  // capture delivers exactly its samples.
  if (limit != 0 && ULONGLONG(count) > limit - m_limitDelivered) count = unsigned(limit - m_limitDelivered);
  m_limitDelivered += count;
  // 48 frames last 10,000 units of 100 ns, so position 1,920 lies 400,000 after kFirstTime. Times
  // come from the position and not from adding up durations, so rounding does not build up. An end
  // can still fall one unit short of the next start: 1,000 frames from position 2,000 end at
  // 624,999, and position 3,000 starts at 625,000.
  REFERENCE_TIME start = REFERENCE_TIME(position * 10000 / 48) + kFirstTime;
  REFERENCE_TIME end =
      REFERENCE_TIME(position * 10000 / 48) + REFERENCE_TIME(uint32_t(count * 10000u / 48u)) + kFirstTime;
  sample->SetTime(&start, &end);
  LONGLONG mediaStart = LONGLONG(position), mediaEnd = LONGLONG(position + count);
  sample->SetMediaTime(&mediaStart, &mediaEnd);
  sample->SetSyncPoint(TRUE);
  sample->SetActualDataLength(long(frameBytes * count));
  m_endTime = end;
  ++m_delivered;
  return S_OK;
}
