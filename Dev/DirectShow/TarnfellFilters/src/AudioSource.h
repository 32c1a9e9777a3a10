// The analog/AES audio source: 48 kHz 16-bit PCM from a card's audio inputs.
// While the graph runs, the pin's thread waits for each input frame
// interrupt, reads what the card captured since and delivers it, timed by
// the samples read.
#pragma once

#include <streams.h>

#include <mutex>
#include <string>

#include "AudioSourceFilter.h"

class CTFAudioSource;

class CTFAudioStream : public TFAudioSourceStream {
 public:
  static constexpr int kReadTries = 10;
  static constexpr unsigned kFramesPerRead = 1920;

  CTFAudioStream(HRESULT* phr, CTFAudioSource* source);
  ~CTFAudioStream() override;

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  HRESULT OnThreadStartPlay() override;

 private:
  friend class CTFAudioSource;
  CTFAudioSource* m_source;
  REFERENCE_TIME m_endTime = 0;
};

class CTFAudioSource : public TFAudioSourceFilter {
 public:
  // channel: 2 for B, anything else A.
  CTFAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFAudioSource() override;

  // ITFAudioSourceControl
  STDMETHODIMP SetChannelPairs(int) override { return S_OK; }
  STDMETHODIMP GetChannelPairs(int*, int*) override { return S_OK; }
  STDMETHODIMP GetInputSource(int* source) override;
  STDMETHODIMP SetInputSource(int source) override;

  CTFAudioStream* stream() const { return static_cast<CTFAudioStream*>(m_pin); }

 protected:
  // The channel mask is stored with the common settings.
  void saveOwnSettings(TFSettingsKey& key) override;
  void loadOwnSettings(TFSettingsKey& key) override;
  void restartSampleCount() override;

 private:
  friend class CTFAudioStream;
  bool newestFamily() const;
  // Capture: prepare, start, read, stop.
  void prepareCapture();
  void startCapture();
  // Sample frames read into `buffer` (at most `maxFrames`), and the position
  // of the first of them; 0 when `abort` was set first (a command for the
  // pin's thread).
  unsigned readSamples(BYTE* buffer, unsigned maxFrames, ULONGLONG* position, HANDLE abort);
  // Waits for the card's next input frame, or until `abort` is set; a wait
  // left by an abort is taken up again by the next call.
  bool waitInputFrame(HANDLE abort);
  // Cancels a wait still with the card and waits for it to end.
  void endInputWait();
  void stopCapture();

  int m_bytesPerSample = 2;
  int m_inputSource = 0;
  bool m_captureStarted = false;
  std::mutex m_captureLock;
  ULONGLONG m_samplesRead = 0;
  // The frame wait with the card; it outlives the filter when the card will
  // not give it back.
  struct InputWait {
    OVERLAPPED ov{};
    VideoSyncWaitInfo info{};
    bool pending = false;
  };
  InputWait* m_wait = nullptr;
};
