// The FIFO-mode output device: allocate a card buffer, tag it with the frame's
// memory format, DMA the frame into it and queue it for display; audio goes to
// the card's output ring.
#include "PlaybackDevice.h"

#include "SdkLog.h"

const char* PlaybackDeviceResultName(int result) {
  switch (result) {
    case PLAYDEV_DONE:
      return "PLAYDEV_DONE";
    case PLAYDEV_NO_DEVICE:
      return "PLAYDEV_NO_DEVICE";
    case PLAYDEV_NO_CARD_BUFFER:
      return "PLAYDEV_NO_CARD_BUFFER";
    case PLAYDEV_NO_AUDIO_ROOM:
      return "PLAYDEV_NO_AUDIO_ROOM";
    case PLAYDEV_DMA_FAILED:
      return "PLAYDEV_DMA_FAILED";
    case PLAYDEV_PRESENT_FAILED:
      return "PLAYDEV_PRESENT_FAILED";
    case PLAYDEV_STOPPING:
      return "PLAYDEV_STOPPING";
    case PLAYDEV_DONE_UNDERRUN:
      return "PLAYDEV_DONE_UNDERRUN";
    default:
      return "UNKNOWN";
  }
}

namespace {

// Waits for the next output frame interrupt through one overlapped record;
// the field count at completion, 0 when the wait failed.
DWORD WaitOneFrame(CLoomset4* device, OVERLAPPED* overlapped) {
  VideoSyncWaitInfo info{1, 0, 0xFFFFFFFFu, 0};
  if (tarn_wait_video_sync_async(device, overlapped, &info) != 0) {
    Sleep(1);  // no card to wait on: do not let a caller's loop spin
    return 0;
  }
  WaitForSingleObject(overlapped->hEvent, INFINITE);
  ResetEvent(overlapped->hEvent);
  DWORD bytes = 0;
  if (!GetOverlappedResult(device->m_hDevice, overlapped, &bytes, TRUE)) return 0;
  return info.field_count;
}

}  // namespace

CFifoModePlaybackDevice::CFifoModePlaybackDevice() : m_pDevice(LoomsetFactory4()) {
  m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CFifoModePlaybackDevice::~CFifoModePlaybackDevice() {
  Detach();
  if (m_pDevice) LoomsetDestroy(m_pDevice);
  if (m_overlapped.hEvent) CloseHandle(m_overlapped.hEvent);
}

bool CFifoModePlaybackDevice::SetProperty(unsigned id, DWORD value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return m_pDevice->SetCardProperty(id, &v) == 0;
}

bool CFifoModePlaybackDevice::Attach(int card) {
  if (m_attached) return true;
  if (!m_pDevice || m_pDevice->device_attach(card, 0) != 0) return false;
  m_attached = true;
  SetProperty(CLIENT_IDENTIFY_PROPERTY, CLIENT_IDENTIFY_VALUE);
  m_cardType = m_pDevice->has_video_cardtype(0);
  return true;
}

void CFifoModePlaybackDevice::Detach() {
  if (m_attached && m_pDevice) m_pDevice->device_detach();
  m_attached = false;
}

// On some cards entering the audio output mode empties the output ring. Frames
// handed over before the start already put their audio there, so the mode is
// entered before the first write of a run, never after it.
void CFifoModePlaybackDevice::OpenAudioOutput() {
  std::lock_guard<std::mutex> lock(m_audioLock);
  if (m_audioOpen) return;
  m_audioOpen = m_pDevice->InitAudioPlaybackMode() == 0;
}

int CFifoModePlaybackDevice::Start(DWORD startFieldLow, DWORD startFieldHigh) {
  if (!m_pDevice) return -1;
  OpenAudioOutput();
  if (startFieldLow != 0 || startFieldHigh != 0) {
    VARIANT v{};
    v.vt = VT_UI8;
    v.ullVal = (static_cast<ULONGLONG>(startFieldHigh | 0x80000000u) << 32) | startFieldLow;
    m_pDevice->SetCardProperty(CARD_PROPERTY_START_FIELD, &v);
  } else {
    WaitOutputSync();
  }
  m_pDevice->StartAudioPlayback(1);
  m_pDevice->video_playback_start(0, 0);
  m_stopping = false;
  return 0;
}

int CFifoModePlaybackDevice::Stop() {
  m_stopping = true;
  if (m_pDevice) {
    WaitOutputSync();
    {
      std::lock_guard<std::mutex> lock(m_audioLock);
      m_pDevice->StopAudioPlayback();
      m_pDevice->EndAudioPlaybackMode();
      m_audioOpen = false;
    }
    m_pDevice->video_playback_stop(0, 1);
    WaitOutputSync();
  }
  m_stopping = false;
  return 0;
}

int CFifoModePlaybackDevice::PlayFrame(av_play_buffer* frame) {
  const DWORD skip = frame->videoBytes == FULL_APERTURE_FRAME_BYTES ? FULL_APERTURE_SKIP_BYTES : 0;
  if (m_stopping) return PLAYDEV_STOPPING;
  if (!m_pDevice) return PLAYDEV_NO_DEVICE;
  void* address = nullptr;
  unsigned bufferId = 0, underrun = 0;
  if (m_pDevice->video_playback_allocate(&address, &bufferId, &underrun) != 0) return PLAYDEV_NO_CARD_BUFFER;

  VARIANT format{};
  format.vt = VT_UI4;
  format.ulVal = frame->memoryFormat;
  SetVideo_MetaDataInfo(m_pDevice, nullptr, bufferId, VIDEO_MEMORY_FORMAT, &format);

  // A failed transfer must not show the stale contents of the card buffer, and
  // a failed present must not keep the buffer: give it back either way.
  const int written = m_pDevice->system_buffer_write_ex(frame->pVideoBuffer + frame->videoOffset + skip,
                                                        frame->videoBytes - skip, nullptr, bufferId, 0);
  if (written < 0) {
    m_pDevice->video_playback_release(bufferId);
    logPrint("CFifoModePlaybackDevice::PlayFrame, DMA of buffer %u failed\n", bufferId);
    return PLAYDEV_DMA_FAILED;
  }
  unsigned uniqueId = 0;
  if (m_pDevice->video_playback_present(&uniqueId, bufferId, 1, 0, 0) != 0) {
    m_pDevice->video_playback_release(bufferId);
    logPrint("CFifoModePlaybackDevice::PlayFrame, present of buffer %u failed\n", bufferId);
    return PLAYDEV_PRESENT_FAILED;
  }
  frame->uniqueId = uniqueId;
  const bool grown = underrun > m_lastUnderrun;
  m_lastUnderrun = underrun;
  return grown ? PLAYDEV_DONE_UNDERRUN : PLAYDEV_DONE;
}

int CFifoModePlaybackDevice::PlayAudio(av_play_buffer* frame) {
  if (m_stopping) return PLAYDEV_STOPPING;
  if (!m_pDevice) return PLAYDEV_NO_DEVICE;
  OpenAudioOutput();
  unsigned freeSpace = 0;
  if (m_pDevice->GetAudioOutBufferFreeSpace(&freeSpace) != 0 || freeSpace < frame->audioSamples)
    return PLAYDEV_NO_AUDIO_ROOM;
  // Samples the card refused (its audio output not started yet) are sent again
  // at the next interrupt rather than lost.
  // The card takes 16-bit samples (flag 8) or 32-bit words (no flag).
  const unsigned width = frame->audioSampleBytes == 4 ? 0 : 8;
  if (m_pDevice->WriteAudioSample(frame->audioChannelMask, frame->pAudioBuffer, frame->audioSamples, width,
                                  0) < 0)
    return PLAYDEV_NO_AUDIO_ROOM;
  return PLAYDEV_DONE;
}

bool CFifoModePlaybackDevice::Configure(int outputChannel, int videoMode, int updateFormat, int memoryFormat,
                                        int value) {
  if (!m_pDevice) return false;
  m_pDevice->video_playback_stop(0, 1);
  {
    // Audio of frames handed over under an earlier configuration is not
    // played: the next run resets the output first.
    std::lock_guard<std::mutex> lock(m_audioLock);
    m_audioOpen = false;
  }
  SetProperty(VIDEO_OUTPUT_CHANNEL, static_cast<DWORD>(outputChannel));
  SetProperty(VIDEO_OUTPUT_FORMAT, static_cast<DWORD>(videoMode));
  SetProperty(VIDEO_UPDATE_FORMAT, static_cast<DWORD>(updateFormat));
  SetProperty(VIDEO_MEMORY_FORMAT, static_cast<DWORD>(memoryFormat));
  SetProperty(CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS, static_cast<DWORD>(value));
  // The card's output FIFO runs only under the playback engine.
  unsigned engine = PLAYBACK;
  m_pDevice->set_video_engine(&engine);
  m_pDevice->video_playback_flush();
  unsigned on = 1, off = 0;
  m_pDevice->set_output_video(&on);
  m_pDevice->set_audio_playthrough(&off);
  return true;
}

void CFifoModePlaybackDevice::WaitSync(OVERLAPPED* overlapped) {
  if (!overlapped || !m_pDevice || !overlapped->hEvent) {
    Sleep(40);
    return;
  }
  WaitOneFrame(m_pDevice, overlapped);
}

DWORD CFifoModePlaybackDevice::WaitOutputSync() {
  if (!m_pDevice) {
    Sleep(40);
    return 0;
  }
  return WaitOneFrame(m_pDevice, &m_overlapped);
}
