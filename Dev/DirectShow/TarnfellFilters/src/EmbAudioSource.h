// The embedded-audio source: the audio embedded in the SDI input of one input
// channel of a bridge-chip card, as 48 kHz 16-bit PCM. While the graph runs,
// the pin's thread takes the card's captured HANC buffer of every input
// frame, decodes the embedded audio of the selected channels and delivers one
// sample a frame, timed by the samples delivered; a frame without usable
// audio becomes silence of the frame's length.
#pragma once

#include <streams.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "FilterMix.h"
#include "PinCategory.h"
#include "SourceStream.h"
#include "TFFilterInterfaces.h"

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

class CTFEmbAudioStream : public TFSourceStream, public TFCapturePinCategory {
 public:
  static constexpr REFERENCE_TIME kFirstTime = 1200000;  // 120 ms
  static constexpr uint32_t kReadBytes = 262144;
  static constexpr unsigned kMaxFrames = 1920;
  static constexpr int kFieldTries = 20;

  CTFEmbAudioStream(HRESULT* phr, CTFEmbAudioSource* source);
  ~CTFEmbAudioStream() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT BreakConnect() override;

  ULONGLONG durationLimit() const { return m_limit.load(); }
  void setDurationLimit(ULONGLONG frames) { m_limit = frames; }
  long bufferSize() const { return m_bufferSize; }
  // The sample counts of the cadence, from OnThreadStartPlay.
  const int* cadence() const { return m_cadence; }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  HRESULT OnThreadStartPlay() override;
  bool atLimit() override;
  bool keepsPace() override { return true; }
  // The card's HANC input runs while the pin delivers.
  void onRunStart() override;
  void onRunEnd() override;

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
  long m_bufferSize = 0;
  CCritSec m_fillLock;
  uint32_t m_delivered = 0;
  std::atomic<ULONGLONG> m_limit{0};
  // Sample frames delivered under the current limit.
  ULONGLONG m_limitDelivered = 0;
  int m_cadencePosition = 0;
  int m_cadence[5] = {1920, 1920, 1920, 1920, 1920};
  double m_threshold = 38.0;
  bool m_first = true;
};

class CTFEmbAudioSource : public CSource,
                          public TFDispatchNotImpl<ITFAudioSourceControl>,
                          public TFDispatchNotImpl<ITFFilterControl>,
                          public TFDispatchNotImpl<ITFDropControl>,
                          public ISpecifyPropertyPages,
                          public TFFilterMix,
                          public TFDispatchNotImpl<ITFAudioSourcePropertyControl> {
 public:
  // channel: 2 for B, anything else A.
  CTFEmbAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFEmbAudioSource() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return m_pin ? 1 : 0; }
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP GetState(DWORD ms, FILTER_STATE* state) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;
  // ITFAudioSourceControl
  STDMETHODIMP GetPlayThrough(BOOL* on) override;
  STDMETHODIMP SetPlayThrough(BOOL on) override;
  STDMETHODIMP SetChannelPairs(int pairs) override;
  STDMETHODIMP GetChannelPairs(int* pairs, int* most) override;
  STDMETHODIMP SetDurationLimit(ULONGLONG samples) override;
  STDMETHODIMP GetDurationLimit(ULONGLONG* samples) override;
  STDMETHODIMP GetInputSource(int* source) override;
  STDMETHODIMP SetInputSource(int) override { return S_FALSE; }
  // ITFAudioSourcePropertyControl
  STDMETHODIMP SetChannelMask(int reserved, int mask) override;
  STDMETHODIMP GetChannelMask(int reserved, int* mask) override;
  STDMETHODIMP SetReserved(int, int, int) override { return S_OK; }
  STDMETHODIMP GetReserved(int, int) override { return S_OK; }
  // ITFFilterControl
  STDMETHODIMP GetUseAVSync(BOOL* on) override;
  STDMETHODIMP SetUseAVSync(BOOL on) override;
  STDMETHODIMP SetDevice(int) override { return S_OK; }
  STDMETHODIMP GetDevice(int* card, int* cardCount) override;
  STDMETHODIMP SaveSettings(int) override;
  STDMETHODIMP LoadSettings(int) override;
  STDMETHODIMP GetAutoSetting(int* value) override;
  STDMETHODIMP SetAutoSetting(int value) override;
  // ITFDropControl
  STDMETHODIMP SetDropFrameEvent(ITFDropFrameEvent* sink) override;

  int decoderChannels() const { return m_decoderChannels.load(); }
  int connectionChannels() const { return m_connectionChannels.load(); }
  std::string settingsPath() const;
  CTFEmbAudioStream* stream() const { return m_pin; }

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

  std::atomic<int> m_decoderChannels{2};
  std::atomic<int> m_connectionChannels{2};
  CTFEmbAudioStream* m_pin = nullptr;
  BOOL m_useAVSync = TRUE;
  BOOL m_playThrough = FALSE;
  std::atomic<uint32_t> m_mask{0x3};
  // Guards the samples delivered and the counting flag.
  CCritSec m_filterLock;
  ULONGLONG m_samplesDelivered = 0;
  bool m_counting = false;
};
