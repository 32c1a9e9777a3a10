// The analog/AES audio renderer: 48 kHz PCM from a graph out of the card's
// audio outputs. Samples come in at their time on the graph clock, are moved
// 80 ms later, cut into chunks of at most 960 sample frames and queued; a
// time-critical render thread writes the chunks that are due into the card's
// output buffer, starts the card's output once enough is buffered, keeps the
// buffer topped up, drops chunks 20 ms late and gathers a fresh start after a
// pause.
#pragma once

#include <streams.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <tarn/clock.h>

#include <optional>

#include "ActiveWorker.h"
#include "BlockQueue.h"
#include "FilterControlMix.h"
#include "FilterMix.h"
#include "TFFilterInterfaces.h"

// {f27a8be3-9177-4f60-950a-16c8ca4250e4}
inline constexpr CLSID CLSID_TFAudioRenderer = TARN_GUID("f27a8be3-9177-4f60-950a-16c8ca4250e4");

struct AudioChunk {
  static constexpr int kBytes = 122880;
  static constexpr int kMaxFrames = 960;
  BYTE buffer[kBytes];
  uint32_t id = 0;
  uint32_t frames = 0;
  uint32_t channels = 0;
  uint32_t bytesPerSample = 0;  // as received: 2, 3 or 4
  REFERENCE_TIME start = 0;
  REFERENCE_TIME end = 0;
};

// The accepted form of a media type.
struct TFPcmFormat {
  int channels = 0;
  uint32_t mask = 0;
  uint32_t sampleFlags = 0;  // 8: 16-bit, 0x80: 24-bit, 0: 32-bit
};

class CTFAudioRenderer : public CBaseRenderer,
                         public ISpecifyPropertyPages,
                         public TFFilterControlMix<CTFAudioRenderer>,
                         public TFDispatchNotImpl<ITFAudioRenderControl>,
                         public TFFilterMix {
 public:
  // Frames a chunk may fall behind the stream time before it is dropped
  // (20 ms), and ahead of it before it is held back (80 ms); the shift of
  // every sample (80 ms).
  static constexpr REFERENCE_TIME kLate = 200000, kEarly = 800000, kShift = 800000;
  static constexpr uint32_t kPrefillSamples = 1920;
  static constexpr uint32_t kLowWater = 23040;
  static constexpr uint32_t kRestartFrames = 3840;
  static constexpr int kStagingBytes = 368640;

  CTFAudioRenderer(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFAudioRenderer() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // The accepted 48 kHz PCM types; refusals change nothing.
  HRESULT CheckMediaType(const CMediaType* mt) override;
  // Stores the connection's channels, mask and sample size and sets the
  // card's embedded-audio output control from them.
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  void OnReceiveFirstSample(IMediaSample*) override {}
  HRESULT BeginFlush() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // Whether `mt` is a type this renderer plays on a card with `outputs`
  // audio outputs, and its form.
  static bool acceptedForm(const CMediaType* mt, int outputs, TFPcmFormat* form);
  // The embedded-audio output control for `channels` channels.
  static uint32_t embeddedOutputControl(int channels, uint32_t current, int cardType);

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

  // What one round of the render thread did.
  enum class Round { Idle, Waited, Early, Dropped, Wrote, Restarted, NoSync };
  // One round of the render loop after the prefill (the thread sleeps 1 ms
  // after Idle and Early, 10 ms after a frame sync wait that failed). For
  // tests as well.
  Round renderRound();
  // What the render thread does before its first and after its last round:
  // the staging buffer, the write flags and the card buffer's capacity; the
  // end of the card's output mode.
  void prepareRendering();
  void endRendering();

  // For tests.
  const TFPcmFormat& format() const { return m_format; }
  void armResync() { m_resyncArmed = true; }
  size_t queuedChunks();
  std::deque<AudioChunk*> takeQueuedChunks();
  bool outputStarted() const { return m_outputStarted.load(); }
  std::string settingsPath() const;

 private:
  class RenderWorker : public ActiveWorker {
   public:
    explicit RenderWorker(CTFAudioRenderer* owner) : m_owner(owner) {}
    ~RenderWorker() override { stop(false); }
    void onThreadStart() override;
    void workCycle() override;
    void onThreadExit() override;
    bool pause(DWORD ms) { return waitForStop(ms); }

   private:
    CTFAudioRenderer* m_owner;
    // The thread's writes belong to the card's time: it keeps its pace
    // (made and ended on the thread).
    std::optional<tarn::clock::KeepPace> m_pace;
  };

  void selectOutputChannel();
  void clearQueue();
  AudioChunk* frontChunk();
  AudioChunk* popChunk();
  void writeChunk(AudioChunk* chunk);
  // After a pause: stop the output, gather at least kRestartFrames and write
  // them in one go, start again. False when the stop came first.
  bool restartWith(AudioChunk* first);
  bool streamTime(REFERENCE_TIME* now);
  uint32_t usedSamples();
  void stopRenderThread();

  CCritSec m_filterLock;
  RenderWorker m_worker{this};
  uint32_t m_chunksWritten = 0;
  int32_t m_capacity = 0;
  std::atomic<bool> m_resyncArmed{false};
  std::atomic<bool> m_sampleArrived{false};
  BOOL m_useAVSync = TRUE;
  int32_t m_outputVideoMode = 0;
  TFPcmFormat m_format;
  TFBlockQueue<AudioChunk> m_queue;
  std::mutex m_deviceLock;
  std::mutex m_endLock;
  BOOL m_waitStartSampleTime = FALSE;
  uint32_t m_nextId = 0;

  // The render thread's own.
  BYTE* m_staging = nullptr;
  uint32_t m_writeFlags = 0;
  uint64_t m_prefilled = 0;
  REFERENCE_TIME m_startReference = 0;
  std::atomic<bool> m_outputStarted{false};
  unsigned m_fieldCount = 0;
};
