// The video source: uncompressed frames from one SDI input channel of a card
// into a graph. A capture worker waits for each frame interrupt of the
// channel, starts the capture of the next frame into a ring of four card
// framestore buffers and reads the frame captured two interrupts earlier
// into a page-locked host buffer; the pin's stream thread copies the capture
// rectangle out of it, stamps time, media time and (newest family) the
// tape timecode and delivers. Also a card clock from the input's
// interrupts, the in/out cut against tape timecode, and the deck on the
// card's RS-422 port.
#pragma once

#include <streams.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <tarn/clock.h>

#include "ActiveWorker.h"
#include "FilterControlMix.h"
#include "FilterMix.h"
#include "PinCategory.h"
#include "RefClock.h"
#include "SourceStream.h"
#include "TFFilterInterfaces.h"
#include "TaskQueue.h"
#include "VideoModes.h"

class CTFVideoSource;

// Interlace flags of a mode's VIDEOINFOHEADER2: by the mode's scan.
DWORD tfInterlaceFlags(int mode);

// A tape timecode (binary hours, minutes, seconds, frames) moved on by
// `frames` at `rate` frames a second, in drop-frame counting when
// `dropFrame` (30 and 60 only), hours wrapping at 24.
struct TFTapeTime {
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
};
TFTapeTime tfStepTapeTime(TFTapeTime t, int frames, int rate, bool dropFrame);
// hours << 24 | minutes << 16 | seconds << 8 | frames.
inline uint32_t tfPackTapeTime(const TFTapeTime& t) {
  return uint32_t(t.hours) << 24 | uint32_t(t.minutes) << 16 | uint32_t(t.seconds) << 8 | uint32_t(t.frames);
}
// The digits of one timecode word pair of the card's store.
TFTapeTime tfTapeTimeOfWords(uint32_t low, uint32_t high);
// A BCD timecode word as packed binary.
uint32_t tfPackedOfBcd(uint32_t bcd);

// The copy of the capture rectangle out of a captured frame.
struct TFCopyGeometry {
  int width = 0, rows = 0;
  bool fullWidth = true;
  uint32_t sourceLineBytes = 0;  // one line of the captured frame
  uint32_t offset = 0;           // of the rectangle's first byte
  uint32_t rowBytes = 0;         // one delivered row (a line of `width` pixels)
  uint32_t sourceRowBytes = 0;   // bytes of each row that the source line holds
  uint32_t imageBytes() const { return rowBytes * uint32_t(rows); }
};

// The capture rectangle of a captured frame (`frameBytes` long) into `out`
// (g.imageBytes() long), as FillBuffer copies it: rows never read beyond the
// frame, what they lack filled with zeros.
void tfCopyCaptureRect(const TFCopyGeometry& g, const BYTE* frame, uint32_t frameBytes, BYTE* out);

// One page-locked host frame buffer.
class MemBuffer : public TaskQueue::Task {
 public:
  MemBuffer() : TaskQueue::Task(-1) {}
  BYTE* data = nullptr;
  uint32_t size = 0;
  int32_t frameNumber = -1;
  uint32_t fieldCount = 0;
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
};

class CVideoStream : public TFSourceStream, public TFCapturePinCategory, public IAMStreamConfig {
 public:
  static constexpr REFERENCE_TIME kFirstTime = 1200000;  // 120 ms
  static constexpr int kRing = 4;
  static constexpr int kTimecodeRecords = 21;
  static constexpr int kTimecodeStoreDepth = 50;

  CVideoStream(HRESULT* phr, CTFVideoSource* source);
  ~CVideoStream() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pin) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT InitAllocator(IMemAllocator** allocator) override;

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* type) override;
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** type) override;
  STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override;
  STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override;

  // What the filter calls.
  void setCaptureRect(const RECT& rect);
  // The copy of the capture rectangle in a memory format's layout.
  TFCopyGeometry geometryFor(int memoryFormat) const;
  void rebuildBuffers();
  void restartWorker();
  ULONGLONG durationLimit() const { return m_limit.load(); }
  void setDurationLimit(ULONGLONG frames) { m_limit = frames; }
  // Captured frames not yet delivered go back to the free queue.
  void dropCaptured();
  HRESULT runCommand() { return CSourceStream::Run(); }
  HRESULT pauseCommand() { return CSourceStream::Pause(); }
  bool threadExists() { return ThreadExists() != FALSE; }
  HRESULT takeTimeCode(LONGLONG* frame, DWORD* timecode, DWORD* second, DWORD* fourth);
  TFCopyGeometry geometry() const {
    std::lock_guard<std::mutex> hold(m_geometryLock);
    return m_copy;
  }
  uint32_t frameBytesPerBuffer() const;
  int bufferCount() const { return int(m_buffers.size()); }
  uint32_t deliveredCount() const { return m_delivered; }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  HRESULT OnThreadStartPlay() override;
  bool atLimit() override;
  // The first captured frame opens delivery.
  HANDLE deliveryGate() override { return m_firstFrame; }
  // Delivery belongs to the card's time as the capture does.
  bool keepsPace() override { return true; }

 private:
  friend class CTFVideoSource;

  class CaptureWorker : public ActiveWorker {
   public:
    explicit CaptureWorker(CVideoStream* pin) : m_pin(pin) {}
    ~CaptureWorker() override { stop(false); }
    // The worker's frames belong to the card's time: it keeps its pace.
    void onThreadStart() override {
      m_pace.emplace();
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    }
    void onThreadExit() override { m_pace.reset(); }
    bool isIdle() override { return true; }
    void workCycle() override { m_pin->workCycle(); }

   private:
    CVideoStream* m_pin;
    std::optional<tarn::clock::KeepPace> m_pace;
  };

  struct TimecodeRecord {
    LONGLONG frame;
    uint32_t packed, second, fourth;
  };

  HRESULT buildMediaType(int position, CMediaType* mt);
  void workCycle();
  // True when the card left the bus, told to the graph once per stream.
  bool reportCardLoss();
  // Waits for the channel's next frame interrupt; false when the worker is
  // told to stop first (the wait is then cancelled) or the card is lost.
  bool waitInterrupt(uint32_t* fieldCount, const std::function<bool()>& stop);
  void freeBuffers();
  void recycleFilled(bool reportDrops);
  // Frames from the timecode words held to the buffer's frame (called with
  // the pin lock held; the first frame of a run may let it go while it waits
  // for the store's first entry).
  int readTimecode(MemBuffer* buffer);
  unsigned captureId(int id) const;

  CTFVideoSource* m_source;
  CCritSec m_pinLock;
  TaskQueue m_filled, m_free;
  std::deque<MemBuffer*> m_buffers;
  LONGLONG m_workingSet = 0;
  uint32_t m_captureCounter = 0;
  uint32_t m_expectedFields = 0;
  OVERLAPPED m_waitOverlapped{};
  VideoSyncWaitInfo m_waitInfo{};
  LONGLONG m_lastInterrupt = 0;
  int m_captureTarget = 0, m_nextRead = 0, m_currentRead = 0;
  bool m_deliveringStarted = false;
  // Set by the worker with the first frame read: delivery starts.
  HANDLE m_firstFrame = nullptr;
  std::atomic<ULONGLONG> m_limit{0};
  uint32_t m_delivered = 0;
  uint32_t m_timecodeWords[8] = {};
  uint32_t m_timecodeFields = 0;
  bool m_firstTimecodeAwaited = false;
  std::deque<TimecodeRecord> m_timecodes;
  mutable std::mutex m_geometryLock;
  TFCopyGeometry m_copy;
  RECT m_rect{0, 0, 0, 0};
  CMediaType* m_fixed = nullptr;
  bool m_subtypeChanged = false;
  bool m_audioCaptureStarted = false;
  CaptureWorker m_worker{this};
};

class CTFVideoSource : public CSource,
                       public ISpecifyPropertyPages,
                       public TFDispatchNotImpl<ITFVideoSourceControl>,
                       public TFFilterControlMix<CTFVideoSource>,
                       public TFDispatchNotImpl<ITFPropertiesControl>,
                       public TFDispatchNotImpl<ITFStreamControl>,
                       public IAMExtDevice,
                       public IAMExtTransport,
                       public IAMTimecodeReader,
                       public TFFilterMix {
 public:
  // channel: 2 for B, anything else A.
  CTFVideoSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel, REFCLSID clsid);
  ~CTFVideoSource() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;

  bool attach(int card, int programInputFormat = 0) override;
  // The mode's geometry, rate, clock and buffers; with `apply`, the card's
  // input format and the black buffers as well.
  HRESULT SetVideoMode(bool apply);

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;
  // ITFVideoSourceControl
  STDMETHODIMP GetVideoMode(int* mode) override;
  STDMETHODIMP SetVideoMode(int mode) override;
  STDMETHODIMP GetPlayThrough(BOOL* on) override;
  STDMETHODIMP SetPlayThrough(BOOL on) override;
  STDMETHODIMP SetGenerateRGB(BOOL on) override;
  STDMETHODIMP GetGenerateRGB(BOOL* supported, BOOL* on) override;
  STDMETHODIMP SetCaptureRect(const RECT* rect) override;
  STDMETHODIMP GetCaptureRect(RECT* rect, BOOL* editable) override;
  STDMETHODIMP SetDurationLimit(ULONGLONG frames, ULONGLONG* audioSamples) override;
  STDMETHODIMP GetDurationLimit(ULONGLONG* frames) override;
  STDMETHODIMP SetReservedFlag(BOOL on) override;
  STDMETHODIMP SetVBICapture(BOOL on) override;
  STDMETHODIMP GetVBICapture(BOOL* supported, BOOL* on) override;
  STDMETHODIMP GetSyncEmbAudio(BOOL* on) override;
  STDMETHODIMP SetSyncEmbAudio(BOOL on) override;
  STDMETHODIMP GetCaptureVBI(BOOL* on) override;
  STDMETHODIMP SetCaptureVBI(BOOL on) override;
  // ITFFilterControl
  STDMETHODIMP GetUseAVSync(BOOL* on) override;
  STDMETHODIMP SetUseAVSync(BOOL on) override;
  STDMETHODIMP SetDevice(int) override { return S_OK; }
  STDMETHODIMP SaveSettings(int) override;
  STDMETHODIMP LoadSettings(int) override;
  // ITFPropertiesControl
  STDMETHODIMP SetCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP QueryCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP SetAnalogCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP GetAnalogCardProperty(int id, VARIANT* value) override;
  STDMETHODIMP SetConnectorProperty(int count, const ConnectorSetting* records) override;
  STDMETHODIMP GetConnectorProperty(int connector, int* count, ConnectorSetting* records) override;
  // ITFStreamControl
  STDMETHODIMP OpenDeckControl(int) override;
  STDMETHODIMP SetInOutPoints(int inTimecode, int outTimecode, BOOL enable, BOOL deliverOutFrame) override;
  STDMETHODIMP Reserved1(int, int) override { return S_FALSE; }
  STDMETHODIMP Reserved2(int, int) override { return S_FALSE; }
  STDMETHODIMP CloseDeckControl() override;
  STDMETHODIMP GetTimeCode(LONGLONG* frame, DWORD* timecode, int, DWORD* timecode2, int, DWORD* timecode3,
                           int) override;
  // IAMExtDevice: nothing.
  STDMETHODIMP GetCapability(long, long*, double*) override { return E_NOTIMPL; }
  STDMETHODIMP get_ExternalDeviceID(LPOLESTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_ExternalDeviceVersion(LPOLESTR*) override { return E_NOTIMPL; }
  STDMETHODIMP put_DevicePower(long) override { return E_NOTIMPL; }
  STDMETHODIMP get_DevicePower(long*) override { return E_NOTIMPL; }
  STDMETHODIMP Calibrate(HEVENT, long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP put_DevicePort(long) override { return E_NOTIMPL; }
  STDMETHODIMP get_DevicePort(long*) override { return E_NOTIMPL; }
  // IAMExtTransport (GetCapability is IAMExtDevice's, E_NOTIMPL for both).
  STDMETHODIMP put_MediaState(long) override { return E_NOTIMPL; }
  STDMETHODIMP get_MediaState(long*) override { return E_NOTIMPL; }
  STDMETHODIMP put_LocalControl(long) override { return E_NOTIMPL; }
  STDMETHODIMP get_LocalControl(long*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStatus(long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTransportBasicParameters(long, long*, LPOLESTR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTransportBasicParameters(long, long, LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP GetTransportVideoParameters(long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTransportVideoParameters(long, long) override { return E_NOTIMPL; }
  STDMETHODIMP GetTransportAudioParameters(long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTransportAudioParameters(long, long) override { return E_NOTIMPL; }
  STDMETHODIMP put_Mode(long mode) override;
  STDMETHODIMP get_Mode(long* mode) override;
  STDMETHODIMP put_Rate(double) override { return E_NOTIMPL; }
  STDMETHODIMP get_Rate(double*) override { return E_NOTIMPL; }
  STDMETHODIMP GetChase(long*, long*, HEVENT*) override { return E_NOTIMPL; }
  STDMETHODIMP SetChase(long, long, HEVENT) override { return E_NOTIMPL; }
  STDMETHODIMP GetBump(long*, long*) override { return E_NOTIMPL; }
  STDMETHODIMP SetBump(long, long) override { return E_NOTIMPL; }
  STDMETHODIMP get_AntiClogControl(long*) override { return E_NOTIMPL; }
  STDMETHODIMP put_AntiClogControl(long) override { return E_NOTIMPL; }
  STDMETHODIMP GetEditPropertySet(long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP SetEditPropertySet(long*, long) override { return E_NOTIMPL; }
  STDMETHODIMP GetEditProperty(long editId, long param, long* value) override;
  STDMETHODIMP SetEditProperty(long editId, long param, long value) override;
  STDMETHODIMP get_EditStart(long*) override { return E_NOTIMPL; }
  STDMETHODIMP put_EditStart(long) override { return E_NOTIMPL; }
  // IAMTimecodeReader
  STDMETHODIMP GetTCRMode(long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTCRMode(long, long) override { return E_NOTIMPL; }
  STDMETHODIMP put_VITCLine(long) override { return E_NOTIMPL; }
  STDMETHODIMP get_VITCLine(long*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTimecode(TIMECODE_SAMPLE* sample) override;

  std::string settingsPath() const;
  CVideoStream* stream() const { return m_pin; }
  bool streaming() const { return m_State != State_Stopped; }
  int videoMode() const { return m_videoMode.load(); }
  const GUID& preferredSubtype() const { return m_preferred; }
  int mediaTypeCount() const { return m_mediaTypeCount; }
  bool newestFamily() const { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

 private:
  friend class CVideoStream;
  int memoryFormatOf(const GUID& subtype) const;
  int preferredMemoryFormat() const { return memoryFormatOf(m_preferred); }
  bool offers(const GUID& subtype) const;
  void fillBlackBuffers();
  // The rectangle in force: the stored one when it fits the mode, else the
  // whole frame.
  RECT rectInForce() const;
  bool rectFits(const RECT& r) const;
  void closeDeck();
  bool ringSharesOutputStore() const;
  void selectFramestore();

  CTFRefClock* m_clock = nullptr;
  CVideoStream* m_pin = nullptr;
  int32_t m_width = 0, m_height = 0;
  int32_t m_ringSize = 4;
  int32_t m_firstRingId = 0, m_blackId = 5;
  uint32_t m_frameSize = 0;
  int32_t m_vbiLines = 0;
  LONGLONG m_rateNumerator = 25, m_rateDenominator = 1;
  double m_framesPerSecond = 0;
  double m_earlyMs = 38.0;
  float m_timecodeRate = 25;
  int m_mediaTypeCount = 2;
  bool m_yuy2 = false, m_uyvy = false;
  GUID m_rgbSubtype;
  GUID m_preferred;
  std::atomic<bool> m_generateRGB{false};
  BOOL m_useAVSync = TRUE;
  BOOL m_playThrough = FALSE;
  RECT m_rect{0, 0, 0, 0};
  BOOL m_reservedFlag = FALSE;
  bool m_vbiSupported = false;
  std::atomic<bool> m_vbiOn{false};
  bool m_connectorRouting = false;
  bool m_playThroughSupported = true;
  bool m_rgbSupported = false;
  std::atomic<int> m_blackGate{1};
  std::atomic<int> m_videoMode{-1};
  std::atomic<bool> m_inGraphRun{false};  // paused or running, for the card clock's thread
  // Deck.
  CLoomset4* m_deckDevice = nullptr;
  void* m_deck = nullptr;
  WORD m_deckType = 0;
  int m_deckRate = 0;
  int m_deckDropFrame = 1;
  long m_editIn = 0, m_editOut = 0;
  bool m_editInSet = false, m_editOutSet = false;
  std::atomic<uint32_t> m_streamIn{0}, m_streamOut{0};
  std::atomic<bool> m_armed{false}, m_deliverOut{false};
};
