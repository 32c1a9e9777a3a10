// What the analog and the embedded audio sources share. The filter: its
// control interfaces (play-through, AV sync, the channel mask, the duration
// limit, the settings key and what is stored under it), its property pages,
// and the run and pause that start and end its pin's delivery. The pin: one
// 48 kHz 16-bit PCM type of the mask's channels, eight buffers of a second,
// the capture category and a duration limit counted in sample frames.
#pragma once

#include <streams.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ClassTable.h"
#include "FilterControlMix.h"
#include "FilterMix.h"
#include "PinCategory.h"
#include "Settings.h"
#include "SourceStream.h"
#include "TFFilterInterfaces.h"

class TFAudioSourceFilter;

class TFAudioSourceStream : public TFSourceStream, public TFCapturePinCategory {
 public:
  // The time of the first sample delivered after a run (120 ms).
  static constexpr REFERENCE_TIME kFirstTime = 1200000;

  TFAudioSourceStream(HRESULT* phr, TFAudioSourceFilter* source);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // The one type offered: the mask's channels. Accepted: 16-bit samples of
  // the connection's channels (the pin always fills 16-bit samples).
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT BreakConnect() override;

  ULONGLONG durationLimit() const { return m_limit.load(); }
  void setDurationLimit(ULONGLONG frames) { m_limit = frames; }
  long bufferSize() const { return m_bufferSize; }

 protected:
  bool atLimit() override;

  // The filter starts and ends the pin's delivery.
  friend class TFAudioSourceFilter;
  TFAudioSourceFilter* m_audioSource;
  long m_bufferSize = 0;
  // Held by FillBuffer.
  CCritSec m_fillLock;
  uint32_t m_delivered = 0;
  std::atomic<ULONGLONG> m_limit{0};
  // Sample frames delivered under the current limit.
  ULONGLONG m_limitDelivered = 0;
};

class TFAudioSourceFilter : public CSource,
                            public TFDispatchNotImpl<ITFAudioSourceControl>,
                            public TFFilterControlMix<TFAudioSourceFilter>,
                            public ISpecifyPropertyPages,
                            public TFFilterMix,
                            public TFDispatchNotImpl<ITFAudioSourcePropertyControl> {
 public:
  // `settingsWords` names the settings key ("Capture Audio"), `pages` the
  // class table's family of the source's property page.
  TFAudioSourceFilter(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, REFCLSID clsid, const char* settingsWords,
                      TFFamily pages);
  ~TFAudioSourceFilter() override;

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
  STDMETHODIMP SetDurationLimit(ULONGLONG samples) override;
  STDMETHODIMP GetDurationLimit(ULONGLONG* samples) override;
  // ITFAudioSourcePropertyControl
  STDMETHODIMP SetChannelMask(int reserved, int mask) override;
  STDMETHODIMP GetChannelMask(int reserved, int* mask) override;
  STDMETHODIMP SetReserved(int, int, int) override { return S_OK; }
  STDMETHODIMP GetReserved(int, int) override { return S_OK; }
  // ITFFilterControl
  STDMETHODIMP GetUseAVSync(BOOL* on) override;
  STDMETHODIMP SetUseAVSync(BOOL on) override;
  STDMETHODIMP SetDevice(int) override { return S_OK; }
  STDMETHODIMP SaveSettings(int) override;
  STDMETHODIMP LoadSettings(int) override;

  // The mask's channels (the offered type's), and the connection's: the
  // same but where the source lets a connection take other pairs.
  int channels() const { return m_channels.load(); }
  int connectionChannels() const { return m_connectionChannels.load(); }
  std::string settingsPath() const;

 protected:
  // Sets the mask and both channel counts from it, or answers false and
  // keeps them when the mask selects no channel.
  bool applyMask(uint32_t mask);
  // What a source stores and restores beyond the common settings.
  virtual void saveOwnSettings(TFSettingsKey&) {}
  virtual void loadOwnSettings(TFSettingsKey&) {}
  // Clears the count of samples that times the delivered buffers (a pause
  // from running starts the next run from 0).
  virtual void restartSampleCount() = 0;

  TFAudioSourceStream* m_pin = nullptr;
  BOOL m_useAVSync = TRUE;
  BOOL m_playThrough = FALSE;
  std::atomic<uint32_t> m_mask{0x3};
  std::atomic<int> m_channels{2};
  std::atomic<int> m_connectionChannels{2};

 private:
  const char* m_settingsWords;
  TFFamily m_pageFamily;
};
