// The embedded-audio source: the audio embedded in the SDI input of one input
// channel of a bridge-chip card, as 48 kHz 16-bit PCM. While the graph runs,
// the pin's thread takes the card's captured HANC buffer of every input
// frame, decodes the embedded audio of the selected channels and delivers one
// sample a frame, timed by the samples delivered; a frame without usable
// audio becomes silence of the frame's length.
#pragma once

#include <streams.h>

#include <cstdint>

#include "AudioSourceFilter.h"

class CTFEmbAudioSource;

// The embedded audio of a bridge-chip card's HANC word stream (audio data
// packets of AES3 subframes, groups 1 to 4) as interleaved 16-bit samples of
// the mask's channels (channels 1-8 mask bits 0-7, 9-16 bits 10-17), at most
// `maxFrames` sample frames; reads at most `words` words. Answers the
// samples written, all channels together: the frames of the channel that
// carried the most, times the mask's channels (the others padded with 0).
int tfDecodeEmbeddedAudio(const uint32_t* stream, size_t words, int16_t* samples, unsigned maxFrames,
                          uint32_t mask);

// Short-wait threshold (ms) of the pin's HANC wait for a video mode.
double tfEmbAudioFrameThreshold(int videoMode);

class CTFEmbAudioStream : public TFAudioSourceStream {
 public:
  static constexpr uint32_t kReadBytes = 262144;
  static constexpr unsigned kMaxFrames = 1920;
  static constexpr int kFieldTries = 20;

  CTFEmbAudioStream(HRESULT* phr, CTFEmbAudioSource* source);
  ~CTFEmbAudioStream() override;

  // The sample counts of the cadence, from OnThreadStartPlay.
  const int* cadence() const { return m_cadence; }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  HRESULT OnThreadStartPlay() override;
  bool keepsPace() override { return true; }
  // The card's HANC input runs while the pin delivers.
  void onRunStart() override;
  void onRunEnd() override;
  // Follows the input's fields: a card that leaves the bus while the graph
  // is paused is told then (EC_ERRORABORT), not at the next run.
  void whilePaused() override;

 private:
  friend class CTFEmbAudioSource;
  // Waits for the input's next frame (`frame`) or field; false when a
  // command for the pin's thread came first (the wait is then cancelled).
  bool waitInput(bool frame);
  double msSinceLastWait();

  OVERLAPPED m_overlapped{};
  OVERLAPPED m_waitOverlapped{};
  VideoSyncWaitInfo m_waitInfo{};
  BYTE* m_read = nullptr;
  LONGLONG m_lastWait = 0;
  CTFEmbAudioSource* m_source;
  int m_cadencePosition = 0;
  int m_cadence[5] = {1920, 1920, 1920, 1920, 1920};
  double m_threshold = 38.0;
  bool m_first = true;
};

class CTFEmbAudioSource : public TFAudioSourceFilter {
 public:
  // channel: 2 for B, anything else A.
  CTFEmbAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);

  int GetPinCount() override { return m_pin ? 1 : 0; }

  // ITFAudioSourceControl
  STDMETHODIMP SetChannelPairs(int pairs) override;
  STDMETHODIMP GetChannelPairs(int* pairs, int* most) override;
  STDMETHODIMP GetInputSource(int* source) override;
  STDMETHODIMP SetInputSource(int) override { return S_FALSE; }

  CTFEmbAudioStream* stream() const { return static_cast<CTFEmbAudioStream*>(m_pin); }

 protected:
  void restartSampleCount() override;

 private:
  friend class CTFEmbAudioStream;
  // Card types whose HANC input this source cannot read.
  bool refusedCardType() const {
    return cardType == 9 || cardType == 19 || cardType == 21 || (cardType >= 25 && cardType <= 32);
  }
  // Card property 43 for the input and the play-through switch.
  void setCaptureOptions();
  void startCounting();
  void stopCounting();

  // Guards the samples delivered and the counting flag.
  CCritSec m_filterLock;
  ULONGLONG m_samplesDelivered = 0;
  bool m_counting = false;
};
