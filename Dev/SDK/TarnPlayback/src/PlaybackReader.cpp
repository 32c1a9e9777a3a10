// The clip reader: a thread that reads the pending clips one after another
// into free output records and queues them for play, paced by the output
// interrupt; seeking, pausing, resuming and the single-frame read for jogging.
#include "PlaybackReader.h"

#include <tarn/clock.h>

#include <algorithm>
#include <bit>

#include "ModeTiming.h"
#include "StateLockGuard.h"
#include "TFFormatAdapter.h"
#include "TarnPlaybackEngine.h"

namespace {

// The reader stays at most this many frames ahead of the card's play queue.
constexpr int kReadAhead = 3;

// How a clip's sound lies in a record: the adapters read samples at the
// file's width (8-bit ones unsigned, 24-bit ones packed in three bytes); the
// card takes 16-bit samples or 32-bit words, so 8-bit sound gets 16 bits and
// anything wider than 16 bits gets a word.
struct SoundLayout {
  uint32_t channels;
  uint32_t fileBytes;  // bytes of one sample as read: 1, 2, 3 or 4
  uint32_t cardBytes;  // 2 or 4
};

SoundLayout LayoutOf(CTarnFormatAdapter* adapter, DWORD channelMask) {
  int bits = 0, rate = 0, channels = 0;
  adapter->GetAudioFormat(&bits, &rate, &channels);
  if (channels <= 0) channels = std::popcount(channelMask & 0xFFFFu);
  if (channels <= 0 || channels > 16) channels = 16;
  SoundLayout layout{static_cast<uint32_t>(channels), 2, 2};
  if (bits > 0 && bits <= 8) {
    layout.fileBytes = 1;
  } else if (bits > 16) {
    layout.fileBytes = bits <= 24 ? 3 : 4;
    layout.cardBytes = 4;
  }
  return layout;
}

// Sample frames of one read that fit the record's audio buffer at the card's
// width.
uint32_t AudioRoom(const SoundLayout& layout) {
  return TARNPLAYBACK_AUDIO_BUFFER_BYTES / (layout.channels * layout.cardBytes);
}

// Packed 24-bit samples become 32-bit words with the sample in the upper
// three bytes, in place: from the last sample back, so that no sample is
// overwritten before it has moved.
void WidenPacked24(BYTE* buffer, size_t samples) {
  for (size_t i = samples; i-- > 0;) {
    const BYTE low = buffer[3 * i], mid = buffer[3 * i + 1], high = buffer[3 * i + 2];
    BYTE* word = buffer + 4 * i;
    word[0] = 0;
    word[1] = low;
    word[2] = mid;
    word[3] = high;
  }
}

// Unsigned 8-bit samples (silence at 128) become signed 16-bit samples with
// the sample in the upper byte, in place, from the last sample back.
void WidenUnsigned8(BYTE* buffer, size_t samples) {
  for (size_t i = samples; i-- > 0;) {
    const BYTE sample = buffer[i];
    buffer[2 * i] = 0;
    buffer[2 * i + 1] = static_cast<BYTE>(sample ^ 0x80);
  }
}

}  // namespace

PlaybackReader::PlaybackReader(CTarnPlayback* engine) : m_pEngine(engine) {}

PlaybackReader::~PlaybackReader() {
  StopThread();
  for (ReaderClip* clip : m_pending) delete clip;
  for (ReaderClip* clip : m_done) delete clip;
}

void PlaybackReader::Add(const ReaderClip* clip) {
  if (!clip) return;
  ReaderClip* copy = new ReaderClip(*clip);
  m_pEngine->LeaveSingleFrame();
  StateLockGuard lock(m_lock);
  m_pending.push_back(copy);
}

void PlaybackReader::StopThread() {
  if (m_active && !m_stopRequest) {
    m_stopRequest = true;
    if (m_hThread) {
      WaitForSingleObject(m_hThread, INFINITE);
      CloseHandle(m_hThread);
      m_hThread = nullptr;
    }
    m_active = false;
    m_clipsDone = 0;
    m_position = 0;
  }
  // A thread that ended by itself still holds its handle.
  if (!m_active && m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
}

void PlaybackReader::Clear() {
  StopThread();
  StateLockGuard lock(m_lock);
  for (ReaderClip* clip : m_pending) delete clip;
  for (ReaderClip* clip : m_done) delete clip;
  m_pending.clear();
  m_done.clear();
  m_clipsDone = 0;
  m_current = nullptr;
  lock.Unlock();
  m_pEngine->LeaveSingleFrame();
}

bool PlaybackReader::Start() {
  if (m_active) return false;
  StopThread();  // collect a thread that ended by itself
  {
    StateLockGuard lock(m_lock);
    if (m_pending.empty()) return false;
  }
  m_pEngine->LeaveSingleFrame();
  m_current = nullptr;
  m_stopRequest = false;
  m_pauseRequest = false;
  m_active = true;
  m_hThread = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
  if (!m_hThread) {
    m_active = false;
    return false;
  }
  // The reader keeps the time-critical playback thread fed: on a busy machine
  // it must not wait behind the host's ordinary work, but stays below it.
  SetThreadPriority(m_hThread, THREAD_PRIORITY_HIGHEST);
  return true;
}

void PlaybackReader::Stop() { StopThread(); }

void PlaybackReader::Pause() {
  if (m_active && !m_stopRequest) m_pauseRequest = true;
}

void PlaybackReader::PauseForStop() { Pause(); }

void PlaybackReader::Refill() {
  if (!m_pending.empty()) return;
  m_pending.insert(m_pending.end(), m_done.begin(), m_done.end());
  m_done.clear();
}

void PlaybackReader::Resume() {
  if (m_stopRequest || !m_pauseRequest) return;
  if (m_active) m_pauseRequest = false;
  StateLockGuard lock(m_lock);
  Refill();
}

void PlaybackReader::SetStartFrame(int64_t position, int clipsToSkip) {
  StateLockGuard lock(m_lock);
  m_position = position;
  m_positionPlaced = true;
  m_clipsDone = 0;
  if (clipsToSkip > 0 && static_cast<size_t>(clipsToSkip) < m_pending.size()) {
    for (int i = 0; i < clipsToSkip; ++i) {
      m_done.push_back(m_pending.front());
      m_pending.pop_front();
      ++m_clipsDone;
    }
  }
  lock.Unlock();
  Seek();
}

void PlaybackReader::Seek() {
  StateLockGuard lock(m_lock);
  const ReaderClip* clip = m_current;
  if (!clip) return;
  const int64_t frame = static_cast<int64_t>(clip->startFrame) + m_position;
  if (clip->videoAdapter) clip->videoAdapter->Seek(frame, -1);
  if (clip->audioAdapter) clip->audioAdapter->Seek(-1, playback::AudioSampleOfFrame(clip->videoMode, frame));
}

bool PlaybackReader::ReadFrame(av_play_buffer* frame, uint32_t audioFrameCounter) {
  const ReaderClip* clip = m_current;
  frame->videoBytes = 0;
  frame->audioSamples = 0;
  bool videoRead = true;
  if (clip->videoAdapter) {
    TFFA_VideoFrameInfo videoRequest(frame->pVideoBuffer, 0);
    TFFA_DPXFrameInfo dpxRequest;
    dpxRequest.buffer = frame->pVideoBuffer;
    TFFA_VideoFrameInfo& request = clip->dpx ? dpxRequest : videoRequest;
    // An adapter whose frames do not fit the record is not asked to read.
    const int64_t needed = clip->videoAdapter->GetFrameBufferSize();
    videoRead = needed >= 0 && needed <= TARNPLAYBACK_VIDEO_BUFFER_BYTES &&
                clip->videoAdapter->ReadVideoFrame(request) != 0;
    if (videoRead) {
      const int64_t end = static_cast<int64_t>(request.dataOffset) + clip->videoBytes;
      if (request.dataOffset >= 0 && end <= TARNPLAYBACK_VIDEO_BUFFER_BYTES) {
        frame->videoBytes = clip->videoBytes;
        frame->memoryFormat = clip->memoryFormat;
        frame->videoOffset = static_cast<DWORD>(request.dataOffset);
        m_pEngine->LockVideo(static_cast<DWORD>(end));
      } else {
        videoRead = false;
      }
    }
  }
  frame->audioSampleBytes = 2;
  if (clip->audioAdapter) {
    const SoundLayout layout = LayoutOf(clip->audioAdapter, clip->audioChannelMask);
    const uint32_t samples = std::min(playback::AudioSamplesPerFrame(clip->videoMode, audioFrameCounter),
                                      AudioRoom(layout));
    const int read =
        clip->audioAdapter->ReadAudioSamples(0, frame->pAudioBuffer, 0, static_cast<int>(samples));
    frame->audioSamples = read > 0 ? std::min(static_cast<uint32_t>(read), samples) : 0;
    frame->audioChannelMask = clip->audioChannelMask;
    frame->audioSampleBytes = layout.cardBytes;
    const size_t readSamples = size_t(frame->audioSamples) * layout.channels;
    if (layout.fileBytes == 1) WidenUnsigned8(frame->pAudioBuffer, readSamples);
    if (layout.fileBytes == 3) WidenPacked24(frame->pAudioBuffer, readSamples);
  }
  frame->framePosition = static_cast<DWORD>(m_position.load());
  return videoRead;
}

void PlaybackReader::WaitInterrupt() {
  if (m_pEngine->HasDevice()) {
    m_pEngine->WaitForReader();
  } else {
    Sleep(40);
  }
}

DWORD WINAPI PlaybackReader::ThreadEntry(LPVOID self) {
  static_cast<PlaybackReader*>(self)->ReaderThread();
  return 0;
}

void PlaybackReader::ReaderThread() {
  // The frames the card needs next are read before the paced clock moves on
  // (a slow read holds it); on the real clock nothing changes.
  tarn::clock::KeepPace pace;
  uint32_t audioFrameCounter = 0;
  // The first clip starts at a position a caller placed; a position left by
  // the previous run counts as not set, so the list starts at its first frame.
  int64_t lastPosition = m_positionPlaced.exchange(false) ? -1 : m_position.load();
  bool clipFinished = false;
  for (;;) {
    if (m_stopRequest) break;
    StateLockGuard lock(m_lock);
    if (m_pending.empty()) break;
    ReaderClip* clip = m_pending.front();
    m_pending.pop_front();
    m_done.push_back(clip);
    m_current = clip;
    lock.Unlock();

    if (clipFinished) ++m_clipsDone;
    if (m_position == lastPosition) m_position = 0;
    Seek();
    clipFinished = false;

    bool clipOver = false;
    while (!clipOver) {
      av_play_buffer* frame = nullptr;
      while (m_pauseRequest || !m_pEngine->GetFreeAVBuffer(&frame)) {
        if (m_stopRequest) break;
        WaitInterrupt();
      }
      if (m_stopRequest) {
        if (frame) m_pEngine->ReturnFreeAVBuffer(frame);
        break;
      }
      StateLockGuard readLock(m_lock);
      const bool videoRead = ReadFrame(frame, audioFrameCounter);
      if (clip->audioAdapter) ++audioFrameCounter;
      m_pEngine->QueueFrame(frame);
      const int64_t position = ++m_position;
      if (position >= static_cast<int64_t>(ClipFrames(clip))) clipFinished = true;
      readLock.Unlock();

      if (m_pEngine->PlayQueueSize() >= kReadAhead) WaitInterrupt();
      clipOver = !videoRead || clipFinished || m_stopRequest;
    }
    lastPosition = m_position;
  }
  m_stopRequest = false;
  m_active = false;
}

void PlaybackReader::ReadAFrame(int64_t position) {
  if (m_active) {
    StateLockGuard lock(m_lock);
    Pause();
  }
  StateLockGuard lock(m_lock);
  if (!m_current) {
    if (m_pending.empty()) Refill();
    if (m_pending.empty()) return;
    m_current = m_pending.front();
  }
  const ReaderClip* clip = m_current;
  // Frames of a clip are 0 .. count - 1.
  if (position < 0 || position >= static_cast<int64_t>(ClipFrames(clip))) return;
  m_position = position;
  m_positionPlaced = true;
  lock.Unlock();
  Seek();

  if (m_pEngine->HasDevice()) m_pEngine->EnterSingleFrame();
  av_play_buffer* frame = nullptr;
  if (!m_pEngine->GetFreeAVBuffer(&frame)) {
    m_stopRequest = false;
    return;
  }
  frame->videoOffset = 0;
  {
    StateLockGuard readLock(m_lock);
    ReadFrame(frame, 0);
  }
  m_pEngine->PutPlayAVBuffer(frame);
  m_stopRequest = false;
}

void PlaybackReader::FillInfo(PlaybackInfo* info) {
  StateLockGuard lock(m_lock);
  const ReaderClip* clip = m_current;
  info->readerActive = m_active ? 1 : 0;
  info->readerPosition = static_cast<DWORD>(m_position.load());
  info->clipFrames = clip ? ClipFrames(clip) : 0;
  info->clipsDone = m_clipsDone;
}
