// The embedded-audio renderer: 48 kHz PCM from a graph as audio embedded in
// the SDI output of a card's channel B, in the two standard-definition output
// modes. Samples are cut into time-stamped blocks of at most 960 sample
// frames; a time-critical render thread hands the blocks that are due to the
// embedded-audio encoder while the card's HANC output has room, and starts the
// card's HANC output once the stream time reaches zero.
#pragma once

#include <streams.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <tarn/clock.h>

#include <optional>

#include "ActiveWorker.h"
#include "BlockQueue.h"
#include "AudioRenderer.h"
#include "EmbAudioEncoder.h"
#include "FilterControlMix.h"
#include "FilterMix.h"
#include "TFFilterInterfaces.h"

struct EmbAudioBlock {
  static constexpr int kBytes = 0x1E000;
  static constexpr int kMaxFrames = 960;
  BYTE data[kBytes];
  int32_t frames = 0;
  int32_t channels = 0;
  int32_t bytesPerSample = 0;  // as delivered: 2, 3 or 4
  REFERENCE_TIME start = 0, end = 0;
};

class CTFEmbAudioRenderer : public CBaseRenderer,
                            public ISpecifyPropertyPages,
                            public TFFilterControlMix<CTFEmbAudioRenderer>,
                            public TFDispatchNotImpl<ITFAudioRenderControl>,
                            public TFFilterMix,
                            public TFDispatchNotImpl<ITFPropertiesControl> {
 public:
  // A block this far behind the stream time is dropped; one less is played.
  static constexpr REFERENCE_TIME kLate = 200000;
  static constexpr uint32_t kPrefillFrames = 960;

  CTFEmbAudioRenderer(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFEmbAudioRenderer() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // CBaseRenderer
  CBasePin* GetPin(int n) override;
  int GetPinCount() override { return 1; }
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  void OnReceiveFirstSample(IMediaSample*) override {}
  HRESULT BeginFlush() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // The group mask that carries `channels` channels: one group per started
  // four channels.
  static uint32_t groupMaskFor(int channels);

  // What one timed round of the render thread did.
  // The thread sleeps 1 ms after Idle and Early, 10 ms after a frame sync
  // wait that failed.
  enum class Round { Waited, Idle, Dropped, Encoded, Early, NoSync };
  Round renderRound();

  // For tests.
  EmbAudioEncoder* encoder() const { return m_encoder; }
  const TFPcmFormat& format() const { return m_format; }
  int videoStandard() const { return m_videoStandard; }
  size_t queuedBlocks();
  // Blocks taken off the queue, oldest first (the test frees them).
  std::deque<EmbAudioBlock*> takeQueuedBlocks();
  int32_t blocksEncoded() const { return m_blocksEncoded.load(); }
  bool fifoStarted() const { return m_started.load(); }
  std::string settingsPath() const;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;
  // ITFFilterControl
  STDMETHODIMP GetUseAVSync(BOOL* on) override;
  STDMETHODIMP SetUseAVSync(BOOL on) override;
  STDMETHODIMP SetDevice(int card) override;
  STDMETHODIMP SaveSettings(int) override;
  STDMETHODIMP LoadSettings(int) override;
  // ITFAudioRenderControl
  STDMETHODIMP SetWaitStartSampleTime(BOOL on) override;
  STDMETHODIMP GetWaitStartSampleTime(BOOL* on) override;
  // ITFPropertiesControl
  STDMETHODIMP SetCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP QueryCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP SetAnalogCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP GetAnalogCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP SetConnectorProperty(int count, const ConnectorSetting* records) override;
  STDMETHODIMP GetConnectorProperty(int connector, int* count, ConnectorSetting* records) override;

 private:
  class RenderWorker : public ActiveWorker {
   public:
    explicit RenderWorker(CTFEmbAudioRenderer* owner) : m_owner(owner) {}
    ~RenderWorker() override { stop(false); }
    void onThreadStart() override;
    void workCycle() override;
    void onThreadExit() override;
    bool pause(DWORD ms) { return waitForStop(ms); }

   private:
    CTFEmbAudioRenderer* m_owner;
    // The thread's writes belong to the card's time: it keeps its pace
    // (made and ended on the thread).
    std::optional<tarn::clock::KeepPace> m_pace;
  };

  void queueSamples(const BYTE* data, int channels, int b, uint32_t frames, REFERENCE_TIME start);
  void clearQueue();
  EmbAudioBlock* frontBlock();
  EmbAudioBlock* popBlock();
  void encodeBlock(EmbAudioBlock* block);
  bool hancFifoHasRoom();
  void startRenderThread();
  void stopRenderThread();
  bool streamTime(REFERENCE_TIME* now) { return StreamTime(*now) == S_OK; }

  CCritSec m_filterLock;
  CRendererInputPin* m_pin = nullptr;
  std::atomic<int32_t> m_blocksEncoded{0};
  TFBlockQueue<EmbAudioBlock> m_queue;
  OVERLAPPED m_overlapped{};
  bool m_connectorCapable = false;
  BOOL m_useAVSync = TRUE;
  TFPcmFormat m_format;
  EmbAudioEncoder* m_encoder = nullptr;
  int32_t m_videoStandard = 0;
  BOOL m_waitStartSampleTime = FALSE;
  std::mutex m_encoderLock;
  RenderWorker m_worker{this};
  // The render thread's own.
  uint32_t m_encoderFlags = 0, m_groupMask = 0;
  uint32_t m_primed = 0;
  std::atomic<bool> m_started{false};
  unsigned m_fieldCount = 0;
};
