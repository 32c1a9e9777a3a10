// The analog/AES audio source: 48 kHz 16-bit PCM from a card's audio inputs.
// While the graph runs, the pin's thread waits for each input frame
// interrupt, reads what the card captured since and delivers it, timed by
// the samples read.
#pragma once

#include <streams.h>

#include <atomic>
#include <mutex>
#include <string>

#include "FilterMix.h"
#include "PinCategory.h"
#include "SourceStream.h"
#include "TFFilterInterfaces.h"

class CTFAudioSource;

class CTFAudioStream : public TFSourceStream, public TFCapturePinCategory {
 public:
  static constexpr REFERENCE_TIME kFirstTime = 1200000;  // 120 ms
  static constexpr int kReadTries = 10;
  static constexpr unsigned kFramesPerRead = 1920;

  CTFAudioStream(HRESULT* phr, CTFAudioSource* source);
  ~CTFAudioStream() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT BreakConnect() override;

  ULONGLONG durationLimit() const { return m_limit.load(); }
  void setDurationLimit(ULONGLONG samples) { m_limit = samples; }
  long bufferSize() const { return m_bufferSize; }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  HRESULT OnThreadStartPlay() override;
  bool atLimit() override;

 private:
  friend class CTFAudioSource;
  CTFAudioSource* m_source;
  long m_bufferSize = 0;
  uint32_t m_delivered = 0;
  CCritSec m_fillLock;
  REFERENCE_TIME m_endTime = 0;
  std::atomic<ULONGLONG> m_limit{0};
  // Samples delivered under the current limit.
  ULONGLONG m_limitDelivered = 0;
};

class CTFAudioSource : public CSource,
                       public TFDispatchNotImpl<ITFAudioSourceControl>,
                       public TFDispatchNotImpl<ITFFilterControl>,
                       public TFDispatchNotImpl<ITFDropControl>,
                       public ISpecifyPropertyPages,
                       public TFFilterMix,
                       public TFDispatchNotImpl<ITFAudioSourcePropertyControl> {
 public:
  // channel: 2 for B, anything else A.
  CTFAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFAudioSource() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP GetState(DWORD ms, FILTER_STATE* state) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;
  // ITFAudioSourceControl
  STDMETHODIMP GetPlayThrough(BOOL* on) override;
  STDMETHODIMP SetPlayThrough(BOOL on) override;
  STDMETHODIMP SetChannelPairs(int) override { return S_OK; }
  STDMETHODIMP GetChannelPairs(int*, int*) override { return S_OK; }
  STDMETHODIMP SetDurationLimit(ULONGLONG samples) override;
  STDMETHODIMP GetDurationLimit(ULONGLONG* samples) override;
  STDMETHODIMP GetInputSource(int* source) override;
  STDMETHODIMP SetInputSource(int source) override;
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

  int channels() const { return m_channels.load(); }
  std::string settingsPath() const;
  CTFAudioStream* stream() const { return m_pin; }

 private:
  friend class CTFAudioStream;
  // The mask's channels, or false when it selects none.
  bool applyMask(uint32_t mask);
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

  std::atomic<int> m_channels{2};
  int m_bytesPerSample = 2;
  CTFAudioStream* m_pin = nullptr;
  BOOL m_useAVSync = TRUE;
  BOOL m_playThrough = FALSE;
  std::atomic<uint32_t> m_mask{0x3};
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
