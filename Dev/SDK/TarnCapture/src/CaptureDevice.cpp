/*
 * Runs the capture FIFO of one card input on a device object of its own. After Attach, Start
 * brings up audio on a helper thread, begins the video capture and reads the input mode, from
 * which ReadAudio works out the samples of each frame. A caller takes the current card buffer with
 * GetFrameInfo and gives its id back through ReleaseFrame. Stop ends audio and video and closes
 * the event, which the next Start makes again.
 */
#include "CaptureDevice.h"

#include "CaptureRules.h"

namespace tarncapture {

namespace {
VARIANT U4(uint32_t value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}
}  // namespace

CFifoModeCaptureDevice::CFifoModeCaptureDevice(uint32_t audioBytes)
    : m_device(LoomsetFactory4()), m_audioBytes(audioBytes) {}

CFifoModeCaptureDevice::~CFifoModeCaptureDevice() {
  if (m_overlapped.hEvent) CloseHandle(m_overlapped.hEvent);
  if (m_device) {
    if (m_attached) m_device->device_detach();
    LoomsetDestroy(m_device);
  }
}

// Once attached, later calls keep the first card and change nothing. Without a device object the
// result is still true, and Start then reports the failure.
bool CFifoModeCaptureDevice::Attach(int card, int) {
  if (m_attached || !m_device) return true;
  m_device->device_attach(card, 0);
  m_attached = true;
  VARIANT id = U4(CLIENT_IDENTIFY_VALUE);
  m_device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &id);
  return true;
}

unsigned __stdcall CFifoModeCaptureDevice::AudioStartThread(void* self) {
  CLoomset4* device = static_cast<CFifoModeCaptureDevice*>(self)->m_device;
  device->InitAudioCaptureMode();
  device->StartAudioCapture(1);
  return 0;
}

int CFifoModeCaptureDevice::Start() {
  if (!m_device) return -1;
  HANDLE audio = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, AudioStartThread, this, 0, nullptr));
  unsigned fieldCount = 0;
  m_device->wait_input_video_synch(1, &fieldCount);
  if (!m_overlapped.hEvent) m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The frame index starts over with each capture because it selects the sample count: 48 kHz at
  // 30000/1001 frames/s is 1601.6 samples a frame, so whole counts must vary from frame to frame.
  m_audioFrame = 0;
  m_samplesLost = 0;
  m_lastReadLost = false;
  int started = m_device->video_capture_start(0);
  // The audio start is joined either way, so that it never outlives the device.
  if (audio) {
    WaitForSingleObject(audio, INFINITE);
    CloseHandle(audio);
  }
  if (started == -1) return -1;
  VARIANT mode{};
  if (m_device->QueryCardProperty(VIDEO_INPUT_FORMAT, &mode) == 0) m_inputMode = mode.ulVal;
  return 0;
}

int CFifoModeCaptureDevice::Stop() {
  if (!m_device) return -1;
  if (m_overlapped.hEvent) {
    CloseHandle(m_overlapped.hEvent);
    m_overlapped.hEvent = nullptr;
  }
  m_device->StopAudioCapture();
  m_device->EndAudioCaptureMode();
  m_device->video_capture_stop();
  unsigned fieldCount = 0;
  m_device->wait_input_video_synch(1, &fieldCount);
  return 0;
}

bool CFifoModeCaptureDevice::OnSync(uint32_t) { return true; }

void CFifoModeCaptureDevice::GetFrameInfo(FrameInformation* info) {
  // The id is set to "none" first, so both early returns below leave the caller with no frame.
  info->bufferId = 0xFFFFFFFFu;
  if (!m_device) return;
  TarnCaptureFrameInfo frame{};
  int value = 0;
  if (GetVideo_CaptureFrameInfoEx(m_device, &m_overlapped, &frame, 1, &value) != 0) return;
  info->bufferId = frame.buffer_id;
  info->fieldCount = frame.field_count;
  info->cardCount = frame.count;
}

bool CFifoModeCaptureDevice::ReleaseFrame(FrameInformation info) {
  if (m_device) m_device->video_capture_compost(info.bufferId);
  return true;
}

bool CFifoModeCaptureDevice::ReadAudio(uint32_t channelMask, uint32_t* samples, void* buffer) {
  *samples = 0;
  m_lastReadLost = false;
  if (channelMask == 0) return true;
  if (!m_device) return false;
  uint32_t needed = AudioSamplesPerFrame(m_inputMode, m_audioFrame);
  // Never more than the record's audio buffer holds of 16-bit samples.
  const uint32_t channels = uint32_t(__builtin_popcount(channelMask));
  // For example mask 0x3 is two channels, four bytes per sample frame, so 67,200 bytes hold at
  // most 16,800 of them.
  if (needed * channels * 2 > m_audioBytes) needed = m_audioBytes / (channels * 2);
  VARIANT waiting{};
  // Too few waiting samples fail the call before anything is read. The frame index stays put, so
  // the next call asks for the same count.
  if (m_device->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_WAITING, &waiting) != 0 ||
      waiting.ulVal < needed)
    return false;
  int read = m_device->ReadAudioSample(channelMask, buffer, needed, 8, 0);
  if (read < 0) return false;
  *samples = uint32_t(read);
  ++m_audioFrame;
  // The device counts the silence it handed for samples its ring lost.
  VARIANT lost{};
  if (m_device->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_LOST, &lost) == 0) {
    m_lastReadLost = lost.ulVal != m_samplesLost;
    m_samplesLost = lost.ulVal;
  }
  return true;
}

}  // namespace tarncapture
