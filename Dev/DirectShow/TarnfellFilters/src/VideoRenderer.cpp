/*
 * Plays video samples out through a card's frame buffers at the times the samples carry. An
 * incoming sample is copied by DoRenderSample into a card buffer taken from m_free and queued in
 * m_ready; workCycle takes it from there, shows it at its time and later returns it to m_free.
 * SetVideoMode(bool) derives raster, clock rate and buffers from the chosen mode, and
 * setupPosition then places the source in that raster. Geometry is shared under m_settings, which
 * is kept free during frame transfers. Pause starts the worker, and Stop ends it before the base
 * renderer stops.
 */
#include "VideoRenderer.h"

#include <algorithm>
#include <cstring>

#include "ClassTable.h"
#include "LibraryState.h"
#include "PropertyPassThrough.h"
#include "Settings.h"

namespace {

// For these card types copyFrameToCard sends a placed picture in one transfer, with the row count
// and line length set as card properties, instead of line by line.
bool NewestFamily(int cardType) { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

// On other cards m_vbiLines is 0 whatever the mode table says, so no sample is ever taken to carry
// VBI lines.
bool VbiCapableCard(int cardType) {
  for (int t : {1, 2, 6, 13, 17, 19, 20, 21})
    if (cardType == t) return true;
  return false;
}

// Chooses which 32-bit subtype the filter takes: MEDIASUBTYPE_ARGB32 on these cards,
// MEDIASUBTYPE_RGB32 on the rest. The other one is refused.
bool ArgbCard(int cardType) {
  for (int t : {6, 11, 12, 13, 17})
    if (cardType == t) return true;
  return cardType >= 19 && cardType <= 24;
}

const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

// Buffer id words of a frame that carries VBI lines (bits 12-15 the card
// buffer type, bits 16-19 the data type, as the driver reads them). The card
// sends such a frame with its VBI lines in front of its picture. A picture
// write of type 0 or 2 lands at the card offset it names (the driver skips
// no VBI lines for it; type 2 names the second field), so the picture is sent
// with the plain id to the offset after all of the frame's VBI lines. A write
// of type 6 starts at the frame's first stored line, the first VBI line, on
// every card (data type 3 only where the card takes it). The frame is shown
// with type 2, which turns the output's VBI lines on.
unsigned ShownVbiId(int id) { return unsigned(id & 0xFFF) | 0x2000; }
// The mask keeps the low 12 bits as the buffer number. Buffer 9 is written with 0x0009 for its
// picture and 0x6009 for its VBI lines, and shown with 0x2009.
unsigned PictureWriteId(int id) { return unsigned(id & 0xFFF); }
unsigned VbiWriteId(int id) { return unsigned(id & 0xFFF) | 0x6000; }

// The render video page of a card and channel.
CLSID VideoRenderPage(int card, int channelIndex) {
  const char channel = channelIndex == 1 ? 'B' : 'A';
  for (const TFClassRow& row : kTFClassTable)
    if (row.family == TFFamily::kVideoRenderer && row.page && row.card == card && row.channel == channel)
      return row.clsid;
  // With no matching table row the page falls back to the row at index 4, so reordering
  // kTFClassTable changes the fallback.
  return kTFClassTable[4].clsid;
}

}  // namespace

// --- geometry ------------------------------------------------------------------------

TFVideoLayout TFVideoLayout::of(int memoryFormat) {
  TFVideoLayout l;
  l.memoryFormat = memoryFormat;
  // A format the filters do not carry gets a group of 1 and byte counts of 0.
  l.group = tfGroupPixels(memoryFormat);
  return l;
}

uint32_t TFVideoLayout::lineBytes(int pixels) const { return tfLineBytes(memoryFormat, pixels); }

// Use this for a part of a line and lineBytes for the step between lines. For 1280 V210 pixels
// they give 3408 and 3456 bytes, so mixing them up shears the picture.
uint32_t TFVideoLayout::runBytes(int pixels) const { return tfRunBytes(memoryFormat, pixels); }

// Works out where the source lands in the target (dstX, dstY) and which part of the source is left
// out (srcX, srcY). On each axis a smaller source gets a destination shift and a larger one a
// source shift. With isOffset x and y are distances in pixels and lines; without it they name a
// cell, 0 to 2 each.
TFPlacement tfSetupPosition(int sW, int sH, int tW, int tH, bool isOffset, int x, int y, bool rgb,
                            bool includesVbi, int group) {
  TFPlacement p;
  p.widthsEqual = tW == sW;
  const int g = group > 0 ? group : 1;
  // The card takes packed formats in whole groups, so horizontal values round down: 1280 V210
  // pixels centred in 1920 start at 318, not 320.
  auto down = [g](int v) { return v / g * g; };  // whole pixel groups
  if (!isOffset) {
    if (x == 0) {
      p.dstX = p.srcX = 0;
    } else if (x == 2) {
      p.dstX = sW <= tW ? down(tW - sW) : 0;
      p.srcX = sW >= tW ? down(sW - tW) : 0;
    } else {
      p.dstX = sW <= tW ? down((tW - sW) / 2) : 0;
      p.srcX = sW >= tW ? down((sW - tW) / 2) : 0;
    }
    int row = y;
    // For RGB the top and bottom cells change places, as such rows are counted from the lower
    // edge.
    if (rgb) row = y == 0 ? 2 : y == 2 ? 0 : y;
    if (row == 0 || includesVbi) {
      p.dstY = p.srcY = 0;
    } else if (row == 2) {
      p.dstY = sH <= tH ? tH - sH : 0;
      p.srcY = sH >= tH ? sH - tH : 0;
    } else {
      p.dstY = sH <= tH ? 2 * (((tH - sH) / 2) / 2) : 0;
      p.srcY = sH >= tH ? 2 * (((sH - tH) / 2) / 2) : 0;
    }
    return p;
  }
  // A positive offset moves the picture right, at most to the target's edge; a negative one cuts
  // source pixels off the left. With groups of 6, x = -10 gives srcX 6.
  if (x >= 0) {
    p.dstX = down(std::min(x, tW));
  } else {
    p.srcX = down(std::min(-x, sW));
  }
  // The vertical offset is turned to count from the other edge: 480 RGB lines in 576 with y 10
  // give 86. A frame with VBI lines fills the height, so its offset is then reset to 0.
  if (rgb) y = tH - sH - y;
  if (includesVbi) y = 0;
  if (y >= 0)
    p.dstY = std::min(y, tH);
  else
    p.srcY = std::min(-y, sH);
  return p;
}

// --- allocator -----------------------------------------------------------------------

CVideoAllocator::CVideoAllocator(CTFVideoRenderer* renderer, HRESULT* phr)
    : CMemAllocator(TEXT("CVideoAllocator"), nullptr, phr), m_renderer(renderer) {}

CVideoAllocator::~CVideoAllocator() { freeBuffers(); }

STDMETHODIMP CVideoAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  // The caller's request is overwritten: buffer count and size follow the renderer's current mode,
  // whatever the upstream filter asked for.
  request->cBuffers = long(m_renderer->bufferCount());
  request->cbBuffer = long(m_renderer->frameBufferSize());
  request->cbAlign = 16;
  return CMemAllocator::SetProperties(request, actual);
}

// VirtualLock can lock no more than the process's minimum working set allows, so Alloc raises both
// limits before it locks a buffer.
void CVideoAllocator::growWorkingSet(LONGLONG bytes) {
  m_workingSet += bytes;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  SIZE_T minimum = 0, maximum = 0;
  if (!GetProcessWorkingSetSize(GetCurrentProcess(), &minimum, &maximum)) return;
  const LONGLONG page = info.dwPageSize ? LONGLONG(info.dwPageSize) : 4096;
  // Rounds to the nearest page on both sides of zero, so shrinking by the same size undoes the
  // growth exactly. With 4096-byte pages, 829440 bytes give 203 pages and -829440 give -203.
  const LONGLONG pages = (bytes >= 0 ? bytes + page / 2 : bytes - page / 2) / page;
  SetProcessWorkingSetSize(GetCurrentProcess(), SIZE_T(LONGLONG(minimum) + pages * page),
                           SIZE_T(LONGLONG(maximum) + pages * page));
}

// Makes the locked sample buffers when the allocator is committed. Buffers already there are kept
// and reused; freeBuffers is what ends their life.
HRESULT CVideoAllocator::Alloc() {
  CAutoLock hold(&m_cs);
  if (m_lSize <= 0 || m_lCount <= 0) return VFW_E_SIZENOTSET;
  if (!m_blocks.empty() && !m_bChanged) return S_OK;
  if (!m_blocks.empty()) return S_OK;
  const SIZE_T size = SIZE_T(m_lSize) + SIZE_T(m_lPrefix);
  for (long i = 0; i < m_lCount; ++i) {
    auto* memory = static_cast<LPBYTE>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    bool locked = false;
    if (memory) {
      // This must come before VirtualLock, which could otherwise fail for want of working set. A
      // failed lock takes the growth back.
      growWorkingSet(LONGLONG(size));
      // A buffer whose index equals m_failLockAt is treated as if its lock had failed; the field
      // returns to -1 after a failure.
      locked = i != m_failLockAt && VirtualLock(memory, size);
      if (!locked) {
        growWorkingSet(-LONGLONG(size));
        VirtualFree(memory, 0, MEM_RELEASE);
        memory = nullptr;
      }
    }
    if (!memory) {
      m_failLockAt = -1;
      // At least two buffers are needed to go on. Failing on the third leaves two in service;
      // failing on the first or second frees everything and reports E_OUTOFMEMORY.
      if (m_blocks.size() <= 1) {
        freeBuffers();
        return E_OUTOFMEMORY;
      }
      break;  // the buffers made so far serve
    }
    HRESULT hr = S_OK;
    auto* sample = new CMediaSample(TEXT("video sample"), this, &hr, memory + m_lPrefix, m_lSize);
    m_blocks.emplace_back(sample, memory);
    m_lFree.Add(sample);
  }
  // The real number of samples, which may be below the m_lCount that was agreed.
  m_lAllocated = long(m_blocks.size());
  m_bChanged = FALSE;
  return S_OK;
}

// The base allocator calls this on decommit. Doing nothing keeps the locked memory for the next
// commit; freeBuffers releases it.
void CVideoAllocator::Free() {}

void CVideoAllocator::freeBuffers() {
  CAutoLock hold(&m_cs);
  if (m_blocks.empty()) return;
  // The free list is emptied first, so that it keeps no pointers to samples deleted below. Samples
  // are deleted without a look at their reference counts, so none may still be in use.
  while (m_lFree.RemoveHead()) {
  }
  for (auto& block : m_blocks) {
    const SIZE_T size = SIZE_T(m_lSize) + SIZE_T(m_lPrefix);
    growWorkingSet(-LONGLONG(size));
    VirtualUnlock(block.second, size);
    VirtualFree(block.second, 0, MEM_RELEASE);
    delete block.first;
  }
  m_blocks.clear();
  m_lAllocated = 0;
}

// --- input pin -----------------------------------------------------------------------

CVideoInputPin::CVideoInputPin(CTFVideoRenderer* renderer, CCritSec*, HRESULT* phr, LPCWSTR name)
    : CRendererInputPin(renderer, phr, name), m_renderer(renderer), m_lock(renderer->interfaceLock()) {}

// Creates the renderer's allocator at the first request and hands out the same one afterwards. The
// renderer holds its own reference until its destructor, beside the one given to the caller.
STDMETHODIMP CVideoInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  CAutoLock hold(m_lock);
  if (!m_renderer->allocator()) {
    HRESULT hr = S_OK;
    auto* made = new CVideoAllocator(m_renderer, &hr);
    made->NonDelegatingAddRef();  // the renderer's reference
    m_renderer->setAllocator(made);
  }
  return m_renderer->allocator()->NonDelegatingQueryInterface(IID_IMemAllocator,
                                                             reinterpret_cast<void**>(allocator));
}

STDMETHODIMP CVideoInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  CAutoLock hold(m_lock);
  HRESULT hr = CRendererInputPin::NotifyAllocator(allocator, readOnly);
  if (FAILED(hr)) return hr;
  IMemAllocator* own = nullptr;
  if (m_renderer->allocator())
    m_renderer->allocator()->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&own));
  // Just the interface pointers are compared, which is why the reference can be released first. A
  // foreign allocator is refused when the renderer insists on its own.
  const bool ours = own && own == allocator;
  if (own) own->Release();
  if (!ours && m_renderer->forceAllocator()) return VFW_E_NO_ALLOCATOR;
  m_renderer->SetVideoMode(true);
  return S_OK;
}

HRESULT CVideoInputPin::BreakConnect() {
  if (m_renderer->allocator()) {
    // Decommit comes first, so that no new samples are handed out while the memory is freed.
    m_renderer->allocator()->Decommit();
    m_renderer->allocator()->freeBuffers();
  }
  CRendererInputPin::BreakConnect();
  return S_OK;
}

HRESULT CVideoInputPin::CompleteConnect(IPin* receivePin) {
  CRendererInputPin::CompleteConnect(receivePin);
  // The base class's result is not passed on; the connection stands or falls with the presence of
  // a device.
  return m_renderer->device ? S_OK : E_FAIL;
}

// --- filter --------------------------------------------------------------------------

CTFVideoRenderer::CTFVideoRenderer(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                                   REFCLSID clsid)
    : CBaseRenderer(clsid, name, outer, phr),
      TFFilterMix(name, g_tfLibrary.factory),
      m_connectedSubtype(MEDIASUBTYPE_V210),
      m_rgbSubtype(MEDIASUBTYPE_RGB32) {
  HRESULT hr = S_OK;
  m_clock = new CTFRefClock(nullptr, &hr, m_factory);
  m_clock->NonDelegatingAddRef();
  hr = S_OK;
  m_layout = TFVideoLayout::of(MEM_FMT_V210);
  // These two values stand for no card. detach tests both before it touches the hardware, and the
  // settings methods return early on -1.
  cardNumber = -1;
  cardType = 33;
  channelKind = channel == 2 ? kOutputChannelB : kOutputChannelA;
  m_channelIndex = channelKind;
  identityWord = 0x21000000 + (channel == 2 ? tfidentity::kChannelB : tfidentity::kChannelA) +
                 tfidentity::Card(card);
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    // Settings are loaded before the card is attached, and a failed load skips the attach.
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK && !attach(card, 0)) hr = HRESULT(0x80040274);
    // With false this works out geometry, clock and buffers without programming the card's output.
    if (hr == S_OK) SetVideoMode(false);
  }
  HRESULT pinResult = S_OK;
  m_pin = new CVideoInputPin(this, &m_InterfaceLock, &pinResult, reinterpret_cast<LPCWSTR>(u"Video Input"));
  m_pInputPin = m_pin;
  if (phr) *phr = hr;
}

CTFVideoRenderer::~CTFVideoRenderer() {
  // The worker must end first, as its cycle uses the queues and card buffers destroyed next. The
  // queues are emptied before deleteBuffers because they hold plain pointers to those buffers.
  m_worker.stop(true);
  m_ready.clear();
  m_free.clear();
  deleteBuffers();
  if (m_allocator) {
    m_allocator->freeBuffers();
    m_allocator->NonDelegatingRelease();
  }
  setDropSink(nullptr);
  detach();
  if (m_stillFile) std::fclose(m_stillFile);
  if (m_clock) m_clock->NonDelegatingRelease();
  // The base renderer deletes its input pin.
}

STDMETHODIMP CTFVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFVideoRenderControl) return GetInterface(static_cast<ITFVideoRenderControl*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFPropertiesControl) return GetInterface(static_cast<ITFPropertiesControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  // The reference clock is a separate object owned by the filter, so the request is answered by
  // it.
  if (riid == IID_IReferenceClock && m_clock) return m_clock->NonDelegatingQueryInterface(riid, ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CTFVideoRenderer::GetPin(int n) {
  CAutoLock hold(&m_InterfaceLock);
  return n == 0 ? m_pin : nullptr;
}

bool CTFVideoRenderer::inputConnected() const { return m_pin && m_pin->IsConnected(); }

// Binds the filter to a card and finds out what the card can do. The support flags must be set
// before memoryFormatOf is called for m_layout, since that method reads them.
bool CTFVideoRenderer::attach(int card, int unused) {
  if (!TFFilterMix::attach(card, unused)) return false;
  m_connectorCapable = false;
  for (int t : {9, 13, 17, 19, 21, 25, 26})
    if (cardType == t) m_connectorCapable = true;
  tfWriteCardProperty(device, VIDEO_OUTPUT_CHANNEL, uint32_t(channelKind));
  // The channel is read back, so both members hold what the card accepted rather than what was
  // asked for.
  m_channelIndex = channelKind = int32_t(tfReadCardProperty(device, VIDEO_OUTPUT_CHANNEL));
  m_outputVideo = 0;
  m_rgbSupported = m_acceptRGB = supportsMemoryFormat(MEM_FMT_ARGB_PC);
  m_keySupported = device->has_output_key(cardNumber) != 0;
  int mode = int(tfReadCardProperty(device, VIDEO_OUTPUT_FORMAT));
  m_videoMode = mode >= 32 ? 1 : mode;
  m_rgbSubtype = ArgbCard(cardType) ? MEDIASUBTYPE_ARGB32 : MEDIASUBTYPE_RGB32;
  m_vbiCapable = VbiCapableCard(cardType);
  m_yuy2Supported = supportsMemoryFormat(MEM_FMT_LS8);
  m_uyvySupported = supportsMemoryFormat(MEM_FMT_2VUY);
  // The starting subtype is the first supported of YUY2, UYVY and the card's RGB subtype. It
  // stands until SetMediaType brings another.
  m_connectedSubtype = m_yuy2Supported ? MEDIASUBTYPE_YUY2 : m_uyvySupported ? MEDIASUBTYPE_UYVY : m_rgbSubtype;
  m_layout = TFVideoLayout::of(memoryFormatOf(m_connectedSubtype));
  if (tfReadCardProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS) != 0)
    tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS, 0);
  return true;
}

void CTFVideoRenderer::detach() {
  // Leaves a real card with its output off, its buffers black and its flip setting cleared. The
  // base detach follows last because these steps still need the device.
  if (device && cardNumber >= 0 && cardType != 33) {
    m_outputVideo = 0;
    device->set_output_video(&m_outputVideo);
    fillBlackBuffers();
    if (device->has_vertical_flip(cardNumber)) tfWriteCardProperty(device, VERTICAL_FLIP, 0);
  }
  TFFilterMix::detach();
}

// A result of 0 means the subtype is not accepted now, which is all that acceptable tests. V210
// needs no support flag, while RGB also depends on the user's m_acceptRGB.
int CTFVideoRenderer::memoryFormatOf(const GUID& subtype) const {
  if (subtype == MEDIASUBTYPE_V210) return MEM_FMT_V210;
  if (subtype == MEDIASUBTYPE_YUY2) return m_yuy2Supported ? int(MEM_FMT_LS8) : 0;
  if (subtype == MEDIASUBTYPE_UYVY) return m_uyvySupported ? int(MEM_FMT_2VUY) : 0;
  if (subtype == m_rgbSubtype) return m_acceptRGB ? int(MEM_FMT_ARGB_PC) : 0;
  return 0;
}

bool CTFVideoRenderer::acceptable(const GUID& subtype) const { return memoryFormatOf(subtype) != 0; }

uint32_t CTFVideoRenderer::frameBufferSize() const {
  CAutoLock hold(&m_settings);
  uint32_t bytes = m_frameBytes;
  // VBI lines travel in the same sample as the picture. In mode 0 with YUY2 the 32 lines of 1440
  // bytes add 46080 bytes.
  if (m_frameIncludesVbi) bytes += m_layout.lineBytes(m_TargetWidth) * uint32_t(m_vbiLines);
  return bytes;
}

void CTFVideoRenderer::waitOutputSync() {
  unsigned fields = 0;
  if (device) device->wait_output_video_synch(UPD_FMT_FRAME, &fields);
}

// Waits for the next output frame, or for about a frame's time when the card gives none. That
// pause is rounded up to whole milliseconds: 40 at 25 frames a second, 34 at 30000/1001.
void CTFVideoRenderer::workerWaitOutputSync() {
  unsigned fields = 0;
  if (device && device->wait_output_video_synch(UPD_FMT_FRAME, &fields) == 0) return;
  // A card that left the bus shows nothing more: the application hears of
  // it once, and the worker goes on idling until it is stopped.
  if (!m_worker.stopRequested() && firstCardLoss()) NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
  // No frame sync came (no card, or the wait failed): look again a frame
  // later rather than spin.
  m_worker.pause(DWORD((1000 * m_rateDenominator + m_rateNumerator - 1) / std::max<LONGLONG>(1, m_rateNumerator)));
}

// Frames use four buffer ids from m_StartIndex on, and the black and pause pictures lie outside
// them. A start of 16 gives frames 16 to 19, black 21 and pause 22.
void CTFVideoRenderer::setupBuffersRange() {
  CAutoLock hold(&m_settings);
  m_BufferCount = 4;
  m_StartIndex = 0;
  if (m_channelIndex == 1 && (cardType == 13 || cardType == 17)) m_StartIndex = 8;
  if (m_channelIndex == 1 && (cardType == 19 || cardType == 21)) m_StartIndex = 16;
  m_BlackBufferId = m_StartIndex + 5;
  m_PauseBufferId = m_StartIndex + 6;
}

void CTFVideoRenderer::deleteBuffers() {
  for (CardBuffer* b : m_buffers) delete b;
  m_buffers.clear();
  // The worker's pointers refer to the buffers just deleted, so they are cleared with them.
  m_next = m_current = m_previous = nullptr;
}

// Starts over with every card buffer free and none ready. Both queues get a place for each buffer,
// so pushing a buffer back never has to wait. Any CardBuffer pointer taken before the call is dead
// after it.
void CTFVideoRenderer::rebuildBuffers() {
  m_ready.clear();
  m_free.clear();
  deleteBuffers();
  m_free.init(int(m_BufferCount));
  for (uint32_t i = 0; i < m_BufferCount; ++i) {
    auto* b = new CardBuffer(int(m_StartIndex + i));
    m_buffers.push_back(b);
    m_free.push(b, 0);
  }
  m_ready.init(int(m_BufferCount));
}

void CTFVideoRenderer::showBuffer(int id) {
  bool vbi;
  {
    CAutoLock hold(&m_settings);
    // The flag is copied under the lock and the card called after it, so the lock is not held
    // across the flip.
    vbi = m_frameIncludesVbi;
  }
  if (device) device->render_buffer_update(vbi ? ShownVbiId(id) : unsigned(id));
}

// Brings all state that depends on m_videoMode into line; with `program` the card is set up too. A
// bool argument selects this overload, while the interface's SetVideoMode(int) stores a new mode
// and then calls it.
HRESULT CTFVideoRenderer::SetVideoMode(bool program) {
  const int mode = m_videoMode.load();
  m_outputVideo = m_stillMode ? 1 : 0;
  if (program && device) {
    device->set_output_video(&m_outputVideo);
    waitOutputSync();
  }
  const TFVideoModeRow row = tfVideoModeRow(mode);
  {
    CAutoLock hold(&m_settings);
    m_TargetWidth = row.width;
    m_TargetHeight = row.height;
    // A card without VBI support counts no VBI lines even where the mode has them, such as the 32
    // of mode 0.
    m_vbiLines = m_vbiCapable ? row.vbiLines : 0;
    m_rateNumerator = row.numerator;
    m_rateDenominator = row.denominator;
  }
  m_clock->SetRate(0);
  m_clock->configure(cardNumber, mode, m_channelIndex, 0);
  m_frameRate = double(m_rateNumerator) / double(m_rateDenominator);
  m_clock->SetRate(m_frameRate);
  const int memoryFormat = memoryFormatOf(m_connectedSubtype);
  {
    CAutoLock hold(&m_settings);
    // A negative answer would become a huge unsigned size, so it is cut to 0, which
    // fillBlackBuffers takes as nothing to fill.
    m_frameBytes = uint32_t(std::max(0, LoomsetFrameBytes(unsigned(mode), unsigned(memoryFormat), UPD_FMT_FRAME)));
  }
  HRESULT hr = S_OK;
  if (program) {
    if (setOutputFormat(mode, memoryFormat) != 0) hr = E_FAIL;
    waitOutputSync();
  }
  // Another thread may have changed the mode meanwhile; the buffers are then not rebuilt from
  // mixed values. A card that refused the format also ends here, with the old buffers in place.
  if (m_videoMode.load() != mode) return E_FAIL;
  if (FAILED(hr)) return hr;
  setupBuffersRange();
  rebuildBuffers();
  if (program && device) {
    if (device->has_vertical_flip(cardNumber)) tfWriteCardProperty(device, VERTICAL_FLIP, m_bottomUp ? 1 : 0);
    // In still mode the picture on the output is left alone; otherwise the output turns black
    // until the first frame.
    if (!m_stillMode) {
      fillBlackBuffers();
      m_shownBufferId = m_BlackBufferId;
      showBuffer(int(m_BlackBufferId));
    }
    if (m_keySupported) {
      const bool on = tfReadCardProperty(device, OUTPUT_KEY_ON) != 0;
      CAutoLock hold(&m_settings);
      // A key found on at the card but not yet recorded here gets the same second write that
      // SetKeyOutput makes.
      if (on && !m_keyOn) tfWriteCardProperty(device, OUTPUT_KEY_V4444, 0);
      m_keyOn = on;
    }
  }
  return S_OK;
}

// Accepts a type whose raster fits the current mode. Acceptance also records the source size, row
// direction and VBI state that setupPosition and copyFrameToCard use later.
HRESULT CTFVideoRenderer::CheckMediaType(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Video || !acceptable(*mt->Subtype())) return S_FALSE;
  const BYTE* format = mt->Format();
  size_t header = 0;
  // The bitmap header of 40 bytes lies at 48 in a VIDEOINFOHEADER and at 72 in a VIDEOINFOHEADER2,
  // hence the minimum lengths of 88 and 112.
  if (*mt->FormatType() == FORMAT_VideoInfo && mt->FormatLength() >= 88)
    header = 48;
  else if (*mt->FormatType() == FORMAT_VideoInfo2 && mt->FormatLength() >= 112)
    header = 72;
  else
    return S_FALSE;
  if (!format) return S_FALSE;
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, format + header, sizeof bih);
  const int width = int(bih.biWidth);
  // A negative height marks a top-down picture. It is widened before the sign changes, as the
  // lowest 32-bit value has no positive counterpart.
  const LONGLONG height = bih.biHeight < 0 ? -LONGLONG(bih.biHeight) : LONGLONG(bih.biHeight);
  if (width <= 0 || height <= 0) return S_FALSE;
  CAutoLock hold(&m_settings);
  // Smaller pictures pass and are placed later. The height may include VBI lines: mode 0 on a
  // capable card takes up to 576 + 32 = 608 lines.
  if (m_TargetWidth < width || LONGLONG(m_TargetHeight) + m_vbiLines < height) return S_FALSE;
  // Only the connection's own type changes the geometry.
  m_SourceWidth = width;
  m_SourceHeight = int32_t(height);
  m_bottomUp = *mt->Subtype() == m_rgbSubtype && bih.biHeight > 0;
  if (device && device->has_vertical_flip(cardNumber) &&
      tfReadCardProperty(device, VERTICAL_FLIP) != uint32_t(m_bottomUp ? 1 : 0))
    tfWriteCardProperty(device, VERTICAL_FLIP, m_bottomUp ? 1 : 0);
  // Just the exact sum counts as a frame with VBI lines. In mode 0, 608 lines carry them, while
  // 600 lines are plain picture that gets cropped.
  m_frameIncludesVbi = m_vbiLines != 0 && m_SourceHeight == m_TargetHeight + m_vbiLines;
  m_frameBytes = uint32_t(std::max(
      0, LoomsetFrameBytes(unsigned(m_videoMode.load()), unsigned(memoryFormatOf(m_connectedSubtype)), UPD_FMT_FRAME)));
  return S_OK;
}

HRESULT CTFVideoRenderer::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBaseRenderer::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (!mt || !acceptable(*mt->Subtype())) return E_INVALIDARG;
  // A type of the same subtype needs no new card format. Otherwise subtype and layout are stored
  // first, because SetVideoMode works from them.
  if (*mt->Subtype() == m_connectedSubtype) return S_OK;
  {
    CAutoLock hold(&m_settings);
    m_connectedSubtype = *mt->Subtype();
    m_layout = TFVideoLayout::of(memoryFormatOf(m_connectedSubtype));
  }
  SetVideoMode(true);
  return S_OK;
}

void CTFVideoRenderer::releaseCardBuffer(CardBuffer* buffer) {
  // m_free has a place for each card buffer, so the unlimited wait does not block. Null is
  // ignored.
  if (buffer) m_free.push(buffer, INFINITE);
}

HRESULT CTFVideoRenderer::DoRenderSample(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // The sample shown while paused is not sent a second time when the base
  // renderer hands it over again at Run.
  if (sample == m_posterSample.exchange(nullptr)) return S_OK;
  // This reference is given back on each way out below.
  sample->AddRef();
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  auto* buffer = static_cast<CardBuffer*>(m_free.pop(kFreeBufferWait));
  if (!buffer) {
    sample->Release();
    // A null buffer means either that the wait ran out or that Stop set the abort signal;
    // m_stopping tells the two apart.
    return m_stopping ? VFW_E_WRONG_STATE : E_FAIL;
  }
  if (sample->GetMediaTime(&buffer->mediaStart, &buffer->mediaStop) != S_OK)
    buffer->mediaStart = buffer->mediaStop = 0;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT times = sample->GetTime(&start, &stop);
  if (times == VFW_E_SAMPLE_TIME_NOT_SET || FAILED(times)) {
    start = stop = 0;
    // A sample without times is shown as soon as the worker reaches it. Times of 0 and 0, which
    // OnReceiveFirstSample sets, mean the same.
    buffer->showNow = true;
  } else if (start == 0 && stop == 0) {
    buffer->showNow = true;
  } else {
    start += kShift;
    stop += kShift;
  }
  buffer->start = start;
  buffer->stop = stop;
  const long length = sample->GetActualDataLength();
  const bool sent = data && length > 0 && copyFrameToCard(data, uint32_t(length), buffer->cardBufferId);
  if (!sent && cardLost()) {
    // The card left the bus: the stream ends here.
    releaseCardBuffer(buffer);
    sample->Release();
    if (firstCardLoss()) NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
    return tfCardLostCode();
  }
  if (!sent) {
    debugPrint(16, "ID%X: VideoRender: a sample of %ld bytes is shorter than its frame, skipped\n", identityWord,
               length);
    // The card buffer goes back unused and the stream goes on: one short sample costs a frame, not
    // the playback.
    releaseCardBuffer(buffer);
    sample->Release();
    return S_OK;
  }
  AM_MEDIA_TYPE* type = nullptr;
  buffer->memoryFormat = 10;
  if (sample->GetMediaType(&type) == S_OK && type) {
    buffer->memoryFormat = memoryFormatOf(type->subtype);
    DeleteMediaType(type);
  }
  // From here on the buffer belongs to the worker and must not be touched. m_ready has room for
  // every buffer, so this does not wait.
  m_ready.push(buffer, INFINITE);
  sample->Release();
  return S_OK;
}

void CTFVideoRenderer::OnReceiveFirstSample(IMediaSample* sample) {
  REFERENCE_TIME zero = 0;
  // Zero times make the worker show the sample during pause, when stream time does not advance.
  sample->SetTime(&zero, &zero);
  // Cleared first, since DoRenderSample compares addresses only and would skip a new frame that
  // arrives in the same sample object.
  m_posterSample = nullptr;
  if (DoRenderSample(sample) == S_OK) m_posterSample = sample;
}

bool CTFVideoRenderer::streamTime(REFERENCE_TIME* now) { return StreamTime(*now) == S_OK; }

// One step of the worker: look at the oldest ready buffer, then show it, drop it or leave it for
// later. Every way out but a drop waits for the output, so late frames are cleared without delay.
CTFVideoRenderer::Cycle CTFVideoRenderer::workCycle() {
  // One frame's duration in units of 100 ns: 400000 at 25 frames a second, 333667 at 30000/1001.
  const REFERENCE_TIME frame =
      REFERENCE_TIME((10000000.0 * double(m_rateDenominator)) / double(m_rateNumerator) + 0.5);
  // A buffer is freed one cycle after its successor was shown. If A was followed by B, A goes back
  // now; while nothing follows B, previous and current are both B and it stays, as it is still on
  // the output.
  if (m_previous && m_previous != m_current) releaseCardBuffer(m_previous);
  m_previous = nullptr;
  m_next = nullptr;
  m_previous = m_current;
  // The buffer is only looked at here and stays queued until a branch below decides to take it.
  m_next = static_cast<CardBuffer*>(m_ready.front());
  if (!m_next) {
    // Nothing to show: wait for the next output frame rather than spin.
    workerWaitOutputSync();
    return Cycle::Empty;
  }
  REFERENCE_TIME now = 0;
  const bool clocked = streamTime(&now);
  if ((m_next->start == 0 && m_next->stop == 0) || m_next->showNow) {
    m_next->showNow = false;
    m_ready.pop(0);
  } else if (m_showFirstFrame.load() && m_State != State_Running) {
    m_ready.pop(0);
    // Once per start, a paused graph shows a frame whatever its time.
    m_showFirstFrame = false;
  } else if (clocked && m_next->start <= now - frame) {
    // A frame that is a whole frame or more behind is dropped. At 25 frames a second and time
    // 1200000, a start of 800000 is dropped and 800001 is still shown.
    debugPrint(16, "ID%X: VideoRender: dropped frame, now: %I64d st: %I64d (1F: %I64d, sc %I64d, st %I64d)!\n",
               identityWord, now, m_next->start, frame, m_rateDenominator, m_rateNumerator);
    CardBuffer* late = static_cast<CardBuffer*>(m_ready.pop(0));
    releaseCardBuffer(late);
    m_next = nullptr;
    return Cycle::Dropped;
  } else if (!clocked || m_next->start < now + frame) {
    m_ready.pop(0);
  } else {
    // The start is at least one frame ahead, so the buffer stays at the head of the queue and is
    // looked at again after the next output frame. Without a clock this branch is not reached and
    // frames are shown as they come.
    m_next = nullptr;
    workerWaitOutputSync();
    return Cycle::Early;
  }
  showBuffer(m_next->cardBufferId);
  m_framesShown.fetch_add(1);
  unsigned fields = 0;
  if (device) device->get_output_video_synch_count(&fields);
  m_current = m_next;
  m_next = nullptr;
  // Waiting here gives the flip its output frame before the next cycle can hand the replaced
  // buffer back for writing.
  workerWaitOutputSync();
  return Cycle::Shown;
}

HRESULT CTFVideoRenderer::BeginFlush() {
  HRESULT hr = CBaseRenderer::BeginFlush();
  // After a flush the same sample object may bring a new frame, so the shown one is forgotten; the
  // queued buffers then return to m_free unseen.
  m_posterSample = nullptr;
  while (auto* b = static_cast<CardBuffer*>(m_ready.pop(0))) releaseCardBuffer(b);
  return hr;
}

HRESULT CTFVideoRenderer::EndOfStream() {
  // The frames still queued go on air at their times before the still.
  if (m_stillFile) {
    // Waits at most 400 times 10 ms, about 4 seconds, for the queue to drain, and not at all
    // without a running worker.
    for (int i = 0; i < 400 && m_ready.size() > 0 && m_workerStarted; ++i) Sleep(10);
  }
  showStillFile();
  return CBaseRenderer::EndOfStream();
}

void CTFVideoRenderer::startWithoutWorker() {
  // The cycle's pointers are reset without a lock, so this has to run before the worker starts.
  m_next = m_current = m_previous = nullptr;
  m_showFirstFrame = true;
  m_outputVideo = 1;
  if (device) device->set_output_video(&m_outputVideo);
  m_framesShown = 0;
}

STDMETHODIMP CTFVideoRenderer::Run(REFERENCE_TIME start) { return CBaseRenderer::Run(start); }

STDMETHODIMP CTFVideoRenderer::Pause() {
  // Read before the base class changes m_State. The set-up below is for a start from Stopped;
  // going from Run to Pause leaves the worker and buffers alone.
  const bool fromStopped = m_State == State_Stopped;
  if (fromStopped) {
    m_stopping = false;
    // Done before the base Pause, since samples can arrive as soon as it returns and must be able
    // to wait for a free buffer.
    m_free.setAbort(false);
    rearmCardLoss();
  }
  HRESULT hr = CBaseRenderer::Pause();
  if (!fromStopped) return hr;
  SetVideoMode(true);
  // Placement depends on the target size that SetVideoMode has just set, so the order matters.
  if (inputConnected()) setupPosition();
  m_startLock.lock();
  if (!m_workerStarted) {
    startWithoutWorker();
    m_worker.start();
    m_workerStarted = true;
    if (inputConnected()) setupPosition();
  }
  m_startLock.unlock();
  return hr;
}

STDMETHODIMP CTFVideoRenderer::Stop() {
  // The worker first: its cycle reads the graph clock under the filter lock.
  m_worker.stop(true);
  m_workerStarted = false;
  // No buffer comes free any more: a sample waiting for one is let go.
  m_stopping = true;
  // m_stopping is set before the signal, so a sample released by it finds the flag and returns
  // VFW_E_WRONG_STATE rather than E_FAIL.
  m_free.setAbort(true);
  if (!m_stillMode && device) showBuffer(int(m_BlackBufferId));
  HRESULT hr = CBaseRenderer::Stop();
  m_posterSample = nullptr;
  // A still picture loaded for later replaces the black frame now, unless EndOfStream has already
  // shown it.
  showStillFile();
  return hr;
}

// --- placement and transfer -------------------------------------------------------------

void CTFVideoRenderer::setupPosition() {
  // The lock can be taken again by the thread that holds it, which SetPosition relies on when it
  // calls this method.
  CAutoLock hold(&m_settings);
  m_placement = tfSetupPosition(m_SourceWidth, m_SourceHeight, m_TargetWidth, m_TargetHeight, m_isOffset != FALSE,
                                m_positionX, m_positionY, m_connectedSubtype == m_rgbSubtype, m_frameIncludesVbi,
                                m_layout.group);
}

// Writes one source frame into a card buffer at the stored placement. False means no device, no
// data or a sample shorter than its frame; a picture placed wholly outside the target counts as
// done.
bool CTFVideoRenderer::copyFrameToCard(const BYTE* data, uint32_t bytes, int id) {
  if (!device || !data) return false;
  // The frame goes out with one placement, read at once; the lock is not held
  // across the transfers, which take the card's time: the worker's flip
  // must never wait behind a frame being written.
  TFPlacement p;
  TFVideoLayout l;
  int sW, tW, tH, sH, vbiLines;
  bool vbi, bottomUp;
  {
    CAutoLock hold(&m_settings);
    p = m_placement;
    l = m_layout;
    sW = m_SourceWidth, tW = m_TargetWidth, tH = m_TargetHeight;
    vbi = m_frameIncludesVbi;
    sH = vbi ? m_TargetHeight : m_SourceHeight;  // picture rows
    vbiLines = m_vbiLines;
    bottomUp = m_bottomUp;
  }
  const uint32_t srcLine = l.lineBytes(sW), dstLine = l.lineBytes(tW);
  // Without VBI lines the frame is its picture; with them the VBI lines come
  // first (after the picture for a bottom-up RGB frame).
  const uint32_t vbiBytes = vbi ? srcLine * uint32_t(vbiLines) : 0;
  const uint32_t pictureStart = vbi && !bottomUp ? vbiBytes : 0;
  const uint32_t vbiStart = vbi && bottomUp ? srcLine * uint32_t(sH) : 0;
  // Checked before any source byte is read, in 64 bits so that the product cannot wrap. Mode 0 in
  // YUY2 with VBI lines needs 1440 * 576 + 46080 = 875520 bytes.
  if (uint64_t(srcLine) * uint64_t(sH) + vbiBytes > bytes) return false;
  // Rows that are left of the source and also fit below the start row. 600 lines centred in 576
  // give srcY 12 and min(588, 576) = 576 rows.
  const int rows = std::min(sH - p.srcY, tH - p.dstY);
  if (rows <= 0 && !vbi) return true;
  const BYTE* src = data + pictureStart + uint64_t(srcLine) * uint64_t(p.srcY);
  BYTE* from = const_cast<BYTE*>(src);
  // With equal widths and no shift, source and card lines match byte for byte, so the picture goes
  // out in one transfer. Rows cut off the top are fine, as `from` already points past them.
  if (p.widthsEqual && p.srcX == 0 && p.dstX == 0 && p.dstY == 0) {
    if (!vbi) {
      device->system_buffer_write_ex(from, srcLine * uint32_t(rows), nullptr, unsigned(id), 0);
    } else {
      device->system_buffer_write_ex(from, dstLine * uint32_t(tH), nullptr, PictureWriteId(id),
                                     dstLine * uint32_t(vbiLines));
      device->system_buffer_write_ex(const_cast<BYTE*>(data + vbiStart), vbiBytes, nullptr, VbiWriteId(id), 0);
    }
    return true;
  }
  // A frame with VBI lines keeps its picture after the card's VBI lines.
  const uint32_t cardOffset =
      (vbi ? dstLine * uint32_t(vbiLines) : 0) + dstLine * uint32_t(p.dstY) + l.runBytes(p.dstX);
  if (NewestFamily(cardType) && !vbi) {
    // One transfer of the placed rows; the card strides by the source line.
    if (rows > 0 && p.dstX < tW) {
      tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_LINES, uint32_t(rows));
      tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_LINE_BYTES, srcLine);
      const uint32_t skip = l.runBytes(p.srcX);
      // The start has moved by `skip`, so the length shrinks by as much; the transfer then ends
      // exactly with the last placed row instead of reading beyond it.
      const uint32_t length = srcLine * uint32_t(rows) - skip;
      device->system_buffer_write_ex(from + skip, length, nullptr, unsigned(id), cardOffset);
    }
    return true;
  }
  // Cut to whole groups: 1280 V210 pixels placed at 318 in 1920 send 1278 pixels.
  const int pixels = std::min(sW - p.srcX, tW - p.dstX) / l.group * l.group;
  if (pixels > 0) {
    const uint32_t run = l.runBytes(pixels);
    const unsigned word = vbi ? PictureWriteId(id) : unsigned(id);
    const BYTE* line = src + l.runBytes(p.srcX);
    uint32_t offset = cardOffset;
    // Source and card advance by their own line lengths, which differ when the widths do.
    for (int r = 0; r < rows; ++r, line += srcLine, offset += dstLine)
      device->system_buffer_write_ex(const_cast<BYTE*>(line), run, nullptr, word, offset);
  }
  if (vbi) {
    // The VBI lines, at most what the source carries.
    const uint32_t length = std::min(vbiBytes, dstLine * uint32_t(vbiLines));
    device->system_buffer_write_ex(const_cast<BYTE*>(data + vbiStart), length, nullptr, VbiWriteId(id), 0);
  }
  return true;
}

// Clears the four frame buffers and the black one. copyFrameToCard writes just the placed area, so
// whatever lies around a smaller picture is what this method left there.
void CTFVideoRenderer::fillBlackBuffers() {
  uint32_t frameBytes, first, blackId;
  int format;
  {
    CAutoLock hold(&m_settings);
    frameBytes = m_frameBytes;
    format = memoryFormatOf(m_connectedSubtype);
    first = m_StartIndex;
    blackId = m_BlackBufferId;
  }
  if (!device || frameBytes == 0) return;
  auto* black = static_cast<BYTE*>(VirtualAlloc(nullptr, frameBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!black) return;
  static const BYTE kV210[8] = {0x00, 0x02, 0x01, 0x20, 0x40, 0x00, 0x08, 0x04};
  for (uint32_t i = 0; i < frameBytes; ++i) {
    switch (format) {
      // The two 8-bit formats hold the same pair of bytes in opposite order: 0x10 sits at even
      // offsets here and at odd ones in MEM_FMT_2VUY.
      case MEM_FMT_LS8: black[i] = (i & 1) ? 0x80 : 0x10; break;
      case MEM_FMT_2VUY: black[i] = (i & 1) ? 0x10 : 0x80; break;
      case MEM_FMT_V210: black[i] = kV210[i & 7]; break;
      default: black[i] = 0; break;
    }
  }
  if (NewestFamily(cardType)) {
    // Undoes the row count and line length that copyFrameToCard set for a placed picture, as whole
    // frames follow.
    tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_LINES, 0);
    tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_LINE_BYTES, 0);
  }
  for (uint32_t i = 0; i < 4; ++i) device->system_buffer_write_ex(black, frameBytes, nullptr, first + i, 0);
  device->system_buffer_write_ex(black, frameBytes, nullptr, blackId, 0);
  VirtualFree(black, 0, MEM_RELEASE);
}

// --- still picture ---------------------------------------------------------------------

HRESULT CTFVideoRenderer::showStillFile() {
  if (!m_stillFile) return S_FALSE;
  FILE* file = m_stillFile;
  // The file is taken over here, so it is shown once: a second call, say from Stop after
  // EndOfStream, finds none and returns S_FALSE.
  m_stillFile = nullptr;
  auto refuse = [&] {
    std::fclose(file);
    return S_FALSE;
  };
  if (!device) return refuse();
  BYTE header[56] = {};
  if (std::fread(header, 1, sizeof header, file) != sizeof header) return refuse();
  auto word = [&](int at) {
    return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16 |
           uint32_t(header[at + 3]) << 24;
  };
  // Bitmap header fields, low byte first: pixel data offset at 10, width at 18, height at 22, bits
  // per pixel at 28.
  const uint32_t offset = word(10);
  const int32_t width = int32_t(word(18)), height = int32_t(word(22));
  const uint32_t bits = uint32_t(header[28]) | uint32_t(header[29]) << 8;
  const int mode = m_videoMode.load();
  const int lines = tfVideoModeRow(mode).height;
  // Modes 0 and 1 need a picture of full height, 576 or 486 lines; the others take any height up
  // to the raster. A negative height is refused.
  bool heightOk = mode == 0 ? height == 576 : mode == 1 ? height == 486 : height >= 1 && height <= lines;
  if (header[0] != 'B' || header[1] != 'M' || width != 720 || bits != 24 || !heightOk) return refuse();
  // 720 pixels of 3 bytes make 2160, a multiple of 4, so bitmap rows have no padding. 576 rows
  // give 1244160 bytes.
  const uint64_t pixelBytes = uint64_t(height) * 2160;
  std::fseek(file, 0, SEEK_END);
  const long fileBytes = std::ftell(file);
  if (fileBytes < 0 || uint64_t(offset) + pixelBytes > uint64_t(fileBytes)) return refuse();
  const uint64_t pauseBytes = uint64_t(std::max(0, LoomsetFrameBytes(unsigned(mode), MEM_FMT_BGR, UPD_FMT_FRAME)));
  // Checked against the card's frame size before the picture is read, so the write below stays
  // within one frame.
  if (pauseBytes == 0 || pixelBytes > pauseBytes) return refuse();
  auto* pixels = static_cast<BYTE*>(VirtualAlloc(nullptr, SIZE_T(pixelBytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!pixels) return refuse();
  std::fseek(file, long(offset), SEEK_SET);
  if (std::fread(pixels, 1, size_t(pixelBytes), file) != size_t(pixelBytes)) {
    VirtualFree(pixels, 0, MEM_RELEASE);
    return refuse();
  }
  waitOutputSync();
  tfWriteCardProperty(device, OUTPUT_VIDEO, 1);
  waitOutputSync();
  // Bitmap rows are stored from the bottom up, so the card is told to flip them.
  if (device->has_vertical_flip(cardNumber)) tfWriteCardProperty(device, VERTICAL_FLIP, 1);
  m_free.clear();
  tfWriteCardProperty(device, VIDEO_MEMORY_FORMAT, MEM_FMT_BGR);
  // The pause buffer lies outside the ids used for video frames, so the still overwrites none of
  // them.
  device->system_buffer_write_ex(pixels, unsigned(pixelBytes), nullptr, m_PauseBufferId, 0);
  waitOutputSync();
  device->render_buffer_update(m_PauseBufferId);
  VirtualFree(pixels, 0, MEM_RELEASE);
  std::fclose(file);
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::LoadStillImage(const char* path, int flags) {
  if (m_stillFile) std::fclose(m_stillFile);
  m_stillFile = nullptr;
  if (!path) {
    // Without a path the call only switches still mode by bit 0x10 of the flags, after closing a
    // file that was waiting.
    m_stillMode = (flags & 0x10) != 0;
    return S_OK;
  }
  m_stillFile = std::fopen(path, "rb");
  // Bit 1 shows the picture at once; otherwise the open file waits for EndOfStream or Stop.
  if (flags & 1) return showStillFile();
  return m_stillFile ? S_OK : S_FALSE;
}

// --- interfaces --------------------------------------------------------------------------

STDMETHODIMP CTFVideoRenderer::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 2;
  // The caller frees this array with CoTaskMemFree, so it has to come from the COM allocator.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = VideoRenderPage(cardNumber, m_channelIndex);
  pages->pElems[1] = kAboutPage;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetPosition(BOOL isOffset, int x, int y) {
  HRESULT hr = S_OK;
  {
    CAutoLock hold(&m_settings);
    const BOOL before = m_isOffset;
    const int bx = m_positionX, by = m_positionY;
    // Just the value 1 selects offset mode; another non-zero value such as -1 counts as a cell
    // position.
    m_isOffset = isOffset == 1;
    if (m_isOffset) {
      m_positionX = x;
      m_positionY = y;
    } else if (x < 0 || x > 2 || y < 0 || y > 2) {
      // A cell outside 0 to 2 falls back to the centre, which is stored even though the call
      // reports E_FAIL.
      m_positionX = m_positionY = 1;
      hr = E_FAIL;
    } else {
      m_positionX = x;
      m_positionY = y;
    }
    // Without a connection the values are just stored; Pause works out the placement once there is
    // a source.
    if ((before == m_isOffset && bx == m_positionX && by == m_positionY) || !inputConnected()) return hr;
    setupPosition();
  }
  FILTER_STATE state;
  // Moving the picture would leave its old edges in the card buffers, so they are blackened unless
  // the graph is running. It is done outside the lock because GetState may wait up to 40 ms.
  if (GetState(40, &state) == S_OK && state != State_Running) fillBlackBuffers();
  return hr;
}

STDMETHODIMP CTFVideoRenderer::GetPosition(BOOL* isOffset, int* x, int* y) {
  if (!isOffset || !x || !y) return E_POINTER;
  CAutoLock hold(&m_settings);
  *isOffset = m_isOffset;
  *x = m_positionX;
  *y = m_positionY;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetKeyOutput(BOOL on) {
  if (!m_keySupported || !device) return S_FALSE;
  // The card's own state decides, not m_keyOn, so a key switched elsewhere is not written twice.
  const bool current = tfReadCardProperty(device, OUTPUT_KEY_ON) != 0;
  if (on && !current) {
    tfWriteCardProperty(device, OUTPUT_KEY_ON, 1);
    tfWriteCardProperty(device, OUTPUT_KEY_V4444, 0);
  } else if (!on && current) {
    tfWriteCardProperty(device, OUTPUT_KEY_ON, 0);
  }
  CAutoLock hold(&m_settings);
  m_keyOn = on != FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetKeyOutput(BOOL* supported, BOOL* on) {
  if (!supported || !on) return E_POINTER;
  *supported = m_keySupported;
  if (m_keySupported && device) {
    const bool keyOn = tfReadCardProperty(device, OUTPUT_KEY_ON) != 0;
    CAutoLock hold(&m_settings);
    m_keyOn = keyOn;
    *on = m_keyOn;
  } else {
    *on = FALSE;
  }
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetAcceptRGB(BOOL on) {
  if (m_rgbSupported) m_acceptRGB = on != FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetAcceptRGB(BOOL* supported, BOOL* on) {
  if (!supported || !on) return E_POINTER;
  *supported = m_rgbSupported;
  *on = m_rgbSupported && m_acceptRGB;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetVideoMode(int* mode) {
  if (!mode) return E_POINTER;
  *mode = int(tfReadCardProperty(device, VIDEO_OUTPUT_FORMAT));
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetVideoMode(int mode) {
  if (inputConnected()) return VFW_E_WRONG_STATE;
  // The new mode has to be stored before the call below, which reads m_videoMode. On failure the
  // old mode is stored and programmed again, and the caller gets the first error.
  const int old = m_videoMode.exchange(mode);
  if (old == mode) return S_OK;
  HRESULT hr = SetVideoMode(true);
  if (FAILED(hr)) {
    m_videoMode = old;
    SetVideoMode(true);
  }
  return hr;
}

STDMETHODIMP CTFVideoRenderer::GetReservedValue(int* value) {
  if (!value) return E_POINTER;
  *value = m_reservedValue;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetReservedValue(int value) {
  // Values outside 3 to 31, and any value on a card with m_connectorCapable set, are ignored with
  // S_OK.
  if (value >= 3 && value <= 31 && !m_connectorCapable) m_reservedValue = value;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetReservedFlag(BOOL on) {
  if (m_State != State_Stopped) return S_FALSE;
  m_reservedFlag = on != FALSE;
  SetVideoMode(true);
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetForceAllocator(BOOL on) {
  // NotifyAllocator reads this flag while the pins connect, so it may not change under a standing
  // connection.
  if (inputConnected()) return VFW_E_WRONG_STATE;
  m_forceAllocator = on != FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetForceAllocator(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_forceAllocator;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetWaitStartSampleTime(BOOL on) {
  if (m_State == State_Running) return VFW_E_WRONG_STATE;
  m_waitStartSampleTime = on != FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetWaitStartSampleTime(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_waitStartSampleTime;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetShownFrames(LONGLONG* frames) {
  // Counts from the last start of the worker, as startWithoutWorker sets it back to 0.
  if (frames) *frames = LONGLONG(m_framesShown.load());
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetSyncEmbAudio(BOOL* on) {
  if (!on) return E_POINTER;
  *on = syncEmbAudio;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetSyncEmbAudio(BOOL on) {
  syncEmbAudio = on;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetUseAVSync(BOOL on) {
  m_useAVSync = on != FALSE;
  return S_OK;
}

// Accepted without effect: the card comes from the constructor. CVideoRenderProperties reads the
// card back after this call.
STDMETHODIMP CTFVideoRenderer::SetDevice(int) { return S_OK; }

std::string CTFVideoRenderer::settingsPath() const {
  // Without a valid card the path is that of card 1, channel A.
  const int card = cardNumber >= 1 && cardNumber <= 3 ? cardNumber : 1;
  const char channel = cardNumber >= 1 && cardNumber <= 3 && m_channelIndex == 1 ? 'B' : 'A';
  return tfSettingsPath("Render Video", card, channel);
}

STDMETHODIMP CTFVideoRenderer::SaveSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  CAutoLock hold(&m_settings);
  if (key.open(settingsPath())) {
    key.writeInt("Version", 904);
    key.writeInt("AcceptRGB", m_acceptRGB ? 1 : 0);
    key.writeInt("KeyOut", m_keyOn ? 1 : 0);
    key.writeInt("IsOffset", m_isOffset ? 1 : 0);
    key.writeInt("PosX", m_positionX);
    key.writeInt("PosY", m_positionY);
    key.writeInt("ForceTFAllocator", m_forceAllocator ? 1 : 0);
  }
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::LoadSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  HKEY found = nullptr;
  // Tells whether the key exists before it is opened for use; a missing key gives E_FAIL and
  // leaves the members untouched.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, settingsPath().c_str(), 0, KEY_READ, &found) != ERROR_SUCCESS)
    return E_FAIL;
  RegCloseKey(found);
  TFSettingsKey key;
  if (!key.open(settingsPath())) return E_FAIL;
  CAutoLock hold(&m_settings);
  int value = 0;
  key.readInt("AcceptRGB", m_rgbSupported ? 1 : 0, &value);
  m_acceptRGB = value != 0;
  key.readInt("KeyOut", 0, &value);
  m_keyOn = value != 0;
  key.readInt("IsOffset", 0, &value);
  m_isOffset = value != 0;
  int x = m_positionX, y = m_positionY;
  key.readInt("PosX", x, &x);
  key.readInt("PosY", y, &y);
  m_positionX = x;
  m_positionY = y;
  if (key.readInt("ForceTFAllocator", m_forceAllocator ? 1 : 0, &value)) m_forceAllocator = value != 0;
  return S_OK;
}

STDMETHODIMP CTFVideoRenderer::SetCardProperty(int id, VARIANT* value) {
  return tfPassSetCardProperty(device, id, value, VIDEO_OUTPUT_CHANNEL);
}

STDMETHODIMP CTFVideoRenderer::QueryCardProperty(int id, VARIANT* value) {
  return tfPassQueryCardProperty(device, id, value);
}

STDMETHODIMP CTFVideoRenderer::SetAnalogCardProperty(int id, VARIANT* value) {
  // The helper receives a function instead of a value, so it can ask for the connection state
  // itself.
  return tfPassSetAnalogCardProperty(device, id, value, [this] { return inputConnected(); }, VFW_E_WRONG_STATE);
}

STDMETHODIMP CTFVideoRenderer::GetAnalogCardProperty(int id, VARIANT* value) {
  return tfPassGetAnalogCardProperty(device, id, value);
}

STDMETHODIMP CTFVideoRenderer::SetConnectorProperty(int count, const ConnectorSetting* records) {
  // Connector settings are addressed by card number rather than through the device.
  return tfPassSetConnectorProperty(m_connectorCapable, cardNumber, count, records);
}

STDMETHODIMP CTFVideoRenderer::GetConnectorProperty(int connector, int* count, ConnectorSetting* records) {
  return tfPassGetConnectorProperty(m_connectorCapable, cardNumber, connector, count, records);
}
