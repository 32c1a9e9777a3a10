// The video renderer: uncompressed frames from a graph out of one output
// channel of a card. Every frame goes by DMA straight from its sample into
// one of four card frame buffers (placed in the output raster when it is
// smaller); a time-critical worker waits on the card's output sync and shows
// the buffers frame by frame at their time on the graph clock, dropping the
// late ones. Also a card clock, a key output switch and a still picture.
#pragma once

#include <streams.h>

#include <tarn/clock.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

#include "ActiveWorker.h"
#include "FilterControlMix.h"
#include "FilterMix.h"
#include "RefClock.h"
#include "TFFilterInterfaces.h"
#include "TaskQueue.h"
#include "VideoModes.h"

class CTFVideoRenderer;

// One card frame buffer on its way: in the free queue, the ready queue, or
// held by the worker as next, current or previous.
class CardBuffer : public TaskQueue::Task {
 public:
  explicit CardBuffer(int id) : TaskQueue::Task(-1), cardBufferId(id) {}
  int32_t cardBufferId;
  REFERENCE_TIME start = 0, stop = 0;
  LONGLONG mediaStart = 0, mediaStop = 0;
  int32_t memoryFormat = 10;
  bool showNow = false;
};

// Where a frame lands in the output raster, and which part of it is sent.
struct TFPlacement {
  int srcX = 0, srcY = 0, dstX = 0, dstY = 0;
  bool widthsEqual = true;
};

// The pixel layout of a connected subtype: its card memory format and the
// byte counts of pixel runs and lines in it.
struct TFVideoLayout {
  int memoryFormat = 0;  // 0: not a subtype the renderer shows
  int group = 1;         // pixels in one packing group (6 for V210, 2 for 4:2:2)
  // Bytes of a line of n pixels as the card and the sample lay it out.
  uint32_t lineBytes(int pixels) const;
  // Bytes of n pixels inside a line (n a whole number of groups).
  uint32_t runBytes(int pixels) const;
  static TFVideoLayout of(int memoryFormat);
};

// The placement of an sW x sH frame in a tW x tH raster (frames with VBI
// lines go to row 0); offsets and skipped columns in whole groups of `group`
// pixels.
TFPlacement tfSetupPosition(int sW, int sH, int tW, int tH, bool isOffset, int x, int y, bool rgb,
                            bool includesVbi, int group);

class CVideoAllocator : public CMemAllocator {
 public:
  CVideoAllocator(CTFVideoRenderer* renderer, HRESULT* phr);
  ~CVideoAllocator() override;
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  // Frees every page-locked buffer (the pin disconnects).
  void freeBuffers();
  LONGLONG workingSetBytes() const { return m_workingSet; }
  // Test hook: the page lock of buffer `index` (0-based) fails once.
  void failLockAt(int index) { m_failLockAt = index; }

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  void growWorkingSet(LONGLONG bytes);

  CTFVideoRenderer* m_renderer;
  LONGLONG m_workingSet = 0;
  std::vector<std::pair<CMediaSample*, LPBYTE>> m_blocks;
  int m_failLockAt = -1;
};

class CVideoInputPin : public CRendererInputPin {
 public:
  CVideoInputPin(CTFVideoRenderer* renderer, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receivePin) override;

 private:
  CTFVideoRenderer* m_renderer;
  CCritSec* m_lock;
};

class CTFVideoRenderer : public CBaseRenderer,
                         public ISpecifyPropertyPages,
                         public TFDispatchNotImpl<ITFVideoRenderControl>,
                         public TFFilterControlMix<CTFVideoRenderer>,
                         public TFDispatchNotImpl<ITFPropertiesControl>,
                         public TFFilterMix {
 public:
  static constexpr REFERENCE_TIME kShift = 800000;  // samples are shown 80 ms later
  static constexpr DWORD kFreeBufferWait = 10000;

  CTFVideoRenderer(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFVideoRenderer() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // CBaseRenderer
  CBasePin* GetPin(int n) override;
  int GetPinCount() override { return 1; }
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  void OnReceiveFirstSample(IMediaSample* sample) override;
  HRESULT ShouldDrawSampleNow(IMediaSample*, REFERENCE_TIME*, REFERENCE_TIME*) override { return S_OK; }
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  // TFFilterMix
  bool attach(int card, int unused = 0) override;
  void detach() override;

  // Geometry, rate, clock and buffer set of the current mode; with
  // `program`, the card's output format, black buffers and key as well.
  HRESULT SetVideoMode(bool program);

  // What one work cycle did; the worker calls it again at once.
  enum class Cycle { Empty, Early, Dropped, Shown };
  Cycle workCycle();

  // Placement (frame placement and transfer).
  void setupPosition();
  // Sends a frame of `bytes` bytes to card buffer `id`; false (nothing
  // sent) when the frame is shorter than its media type says.
  bool copyFrameToCard(const BYTE* data, uint32_t bytes, int id);
  void fillBlackBuffers();
  // The still picture; S_OK when it went on air.
  HRESULT showStillFile();
  void releaseCardBuffer(CardBuffer* buffer);

  // The bytes of one sample buffer: the frame with its VBI lines.
  uint32_t frameBufferSize() const;
  uint32_t bufferCount() const { return m_BufferCount; }
  bool forceAllocator() const { return m_forceAllocator; }
  CVideoAllocator* allocator() const { return m_allocator; }
  void setAllocator(CVideoAllocator* allocator) { m_allocator = allocator; }
  CCritSec* interfaceLock() { return &m_InterfaceLock; }

  // For tests.
  TFPlacement placement() const {
    CAutoLock hold(&m_settings);
    return m_placement;
  }
  int startIndex() const { return int(m_StartIndex); }
  int blackBufferId() const { return int(m_BlackBufferId); }
  int pauseBufferId() const { return int(m_PauseBufferId); }
  int targetWidth() const { return m_TargetWidth; }
  int targetHeight() const { return m_TargetHeight; }
  bool frameIncludesVbi() const { return m_frameIncludesVbi; }
  int freeBuffers() const { return m_free.size(); }
  int readyBuffers() const { return m_ready.size(); }
  void setShowFirstFrame(bool on) { m_showFirstFrame = on; }
  // Runs the work cycle as the worker does, on the caller's thread.
  void startWithoutWorker();

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;
  // ITFVideoRenderControl
  STDMETHODIMP SetPosition(BOOL isOffset, int x, int y) override;
  STDMETHODIMP GetPosition(BOOL* isOffset, int* x, int* y) override;
  STDMETHODIMP SetKeyOutput(BOOL on) override;
  STDMETHODIMP GetKeyOutput(BOOL* supported, BOOL* on) override;
  STDMETHODIMP SetAcceptRGB(BOOL on) override;
  STDMETHODIMP GetAcceptRGB(BOOL* supported, BOOL* on) override;
  STDMETHODIMP GetVideoMode(int* mode) override;
  STDMETHODIMP SetVideoMode(int mode) override;
  STDMETHODIMP GetReservedValue(int* value) override;
  STDMETHODIMP SetReservedValue(int value) override;
  STDMETHODIMP SetReservedFlag(BOOL on) override;
  STDMETHODIMP SetForceAllocator(BOOL on) override;
  STDMETHODIMP GetForceAllocator(BOOL* on) override;
  STDMETHODIMP SetWaitStartSampleTime(BOOL on) override;
  STDMETHODIMP GetWaitStartSampleTime(BOOL* on) override;
  STDMETHODIMP GetShownFrames(LONGLONG* frames) override;
  STDMETHODIMP LoadStillImage(const char* path, int flags) override;
  STDMETHODIMP GetSyncEmbAudio(BOOL* on) override;
  STDMETHODIMP SetSyncEmbAudio(BOOL on) override;
  // ITFFilterControl
  STDMETHODIMP GetUseAVSync(BOOL* on) override;
  STDMETHODIMP SetUseAVSync(BOOL on) override;
  STDMETHODIMP SetDevice(int card) override;
  STDMETHODIMP SaveSettings(int) override;
  STDMETHODIMP LoadSettings(int) override;
  // ITFPropertiesControl
  STDMETHODIMP SetCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP QueryCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP SetAnalogCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP GetAnalogCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP SetConnectorProperty(int count, const ConnectorSetting* records) override;
  STDMETHODIMP GetConnectorProperty(int connector, int* count, ConnectorSetting* records) override;

  std::string settingsPath() const;

 private:
  class RenderWorker : public ActiveWorker {
   public:
    explicit RenderWorker(CTFVideoRenderer* owner) : m_owner(owner) {}
    ~RenderWorker() override { stop(false); }
    // Every flip goes up just after a frame sync, the first (the picture
    // shown while paused) too, so each picture is on air for whole frames.
    // The flips belong to the card's time: the worker keeps its pace.
    void onThreadStart() override {
      m_pace.emplace();
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
      m_owner->workerWaitOutputSync();
    }
    void onThreadExit() override { m_pace.reset(); }
    bool isIdle() override { return true; }
    void workCycle() override { m_owner->workCycle(); }
    // Waits up to `ms` on the layer's clock; true when a stop came.
    bool pause(DWORD ms) { return waitForStop(ms); }

   private:
    CTFVideoRenderer* m_owner;
    std::optional<tarn::clock::KeepPace> m_pace;  // made and ended on the worker's thread
  };

  const TFVideoLayout& layout() const { return m_layout; }
  int memoryFormatOf(const GUID& subtype) const;
  bool acceptable(const GUID& subtype) const;
  void setupBuffersRange();
  void rebuildBuffers();
  void deleteBuffers();
  void showBuffer(int id);
  bool inputConnected() const;
  void waitOutputSync();
  // The worker's wait for the next frame sync.
  void workerWaitOutputSync();
  bool streamTime(REFERENCE_TIME* now);

  // Guards what application threads change while frames stream: geometry,
  // placement, position and key state (never held across a card wait).
  mutable CCritSec m_settings;
  CVideoInputPin* m_pin = nullptr;
  FILE* m_stillFile = nullptr;
  BOOL m_stillMode = FALSE;
  int32_t m_SourceWidth = 0, m_SourceHeight = 0;
  TFPlacement m_placement;
  int32_t m_TargetWidth = 0, m_TargetHeight = 0;
  BOOL m_bottomUp = FALSE;
  std::atomic<int32_t> m_videoMode{-1};
  uint32_t m_BufferCount = 4, m_StartIndex = 0;
  int32_t m_channelIndex = 0;
  uint32_t m_BlackBufferId = 5, m_PauseBufferId = 6;
  int32_t m_reservedValue = 0;
  uint32_t m_frameBytes = 0;
  uint32_t m_shownBufferId = 0;
  bool m_useAVSync = true, m_forceAllocator = true, m_waitStartSampleTime = false, m_reservedFlag = false;
  double m_frameRate = 25;
  bool m_vbiCapable = false, m_frameIncludesVbi = false;
  int32_t m_vbiLines = 0;
  CTFRefClock* m_clock = nullptr;
  GUID m_connectedSubtype;
  TFVideoLayout m_layout;
  bool m_yuy2Supported = false, m_uyvySupported = false;
  GUID m_rgbSubtype;
  bool m_rgbSupported = false, m_keySupported = false, m_keyOn = false;
  std::atomic<bool> m_acceptRGB{false};
  bool m_connectorCapable = false;
  LONGLONG m_rateNumerator = 25, m_rateDenominator = 1;
  BOOL m_isOffset = FALSE;
  int32_t m_positionX = 1, m_positionY = 1;
  uint32_t m_outputVideo = 0;
  CVideoAllocator* m_allocator = nullptr;
  std::atomic<bool> m_showFirstFrame{false};
  // The sample shown while paused (compared only, never dereferenced).
  std::atomic<IMediaSample*> m_posterSample{nullptr};
  std::vector<CardBuffer*> m_buffers;
  TaskQueue m_ready, m_free;
  bool m_workerStarted = false;
  std::atomic<bool> m_stopping{false};  // Stop under way: no free buffer comes back
  EventLock m_startLock;
  std::atomic<int32_t> m_framesShown{0};
  CardBuffer* m_next = nullptr;
  CardBuffer* m_current = nullptr;
  CardBuffer* m_previous = nullptr;
  RenderWorker m_worker{this};
};
