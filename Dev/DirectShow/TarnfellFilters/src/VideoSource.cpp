/*
 * Captures video from a card input and delivers it as samples on an output pin. A capture worker
 * waits for each frame interrupt, starts the next capture in a ring of card buffers, reads an
 * earlier frame by DMA into a page-locked buffer and queues it as filled; the streaming thread's
 * FillBuffer copies the capture rectangle into the sample, adds timecode and times, and hands the
 * buffer back as free. OnThreadCreate makes the worker suspended, OnThreadStartPlay starts the
 * first two captures and resumes it, and OnThreadDestroy stops it. Media types, buffer sizes and
 * row copies are all derived from one geometry calculation, so they agree with each other.
 */
#include "VideoSource.h"

#include <DropFrame.h>

#include <algorithm>
#include <cstring>

#include "ClassTable.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

// Buffer id words (bits 12-15 the card buffer type, as the driver reads
// them). A capture started with type 2 stores the frame's VBI lines in front
// of its picture. A read of type 0 starts after all of the frame's VBI lines
// (type 2 would skip only the second field's); a read of type 6 starts at
// the frame's first stored line, the first VBI line.
unsigned VbiCaptureId(int id) { return unsigned(id & 0xFFF) | 0x2000; }
unsigned PictureReadId(int id) { return unsigned(id & 0xFFF); }
unsigned VbiReadId(int id) { return unsigned(id & 0xFFF) | 0x6000; }

LONGLONG Counter() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// Gives 0 when there is no counter frequency, which avoids the division by zero.
double MsSince(LONGLONG then) {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  if (f.QuadPart == 0) return 0;
  return double(Counter() - then) * 1000.0 / double(f.QuadPart);
}

}  // namespace

// --- geometry and timecode helpers ------------------------------------------------------------

DWORD tfInterlaceFlags(int mode) {
  if (mode == 0 || mode == 8 || mode == 9 || mode == 10) return AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
  if (mode == 1) return AMINTERLACE_IsInterlaced;  // 525 lines: the second field first
  return 0;                                       // progressive and segmented frames
}

// Each word holds BCD digits, units in the low nibble and tens one byte up; the masks drop flag
// bits next to the tens, such as 0x400, which FillBuffer tests. A low word of 0x02050104 gives 1 *
// 10 + 4 = 14 frames and 2 * 10 + 5 = 25 seconds.
TFTapeTime tfTapeTimeOfWords(uint32_t low, uint32_t high) {
  TFTapeTime t;
  t.frames = int((low >> 8) & 0x3) * 10 + int(low & 0xF);
  t.seconds = int((low >> 24) & 0x7) * 10 + int((low >> 16) & 0xF);
  t.minutes = int((high >> 8) & 0x7) * 10 + int(high & 0xF);
  t.hours = int((high >> 24) & 0x3) * 10 + int((high >> 16) & 0xF);
  return t;
}

// Turns two BCD digits per byte into one binary number per byte, hours on top, so that packed
// times compare in time order as plain integers. 0x10203015 (10:20:30:15) becomes 0x0A141E0F.
uint32_t tfPackedOfBcd(uint32_t bcd) {
  auto digit = [&](int shift, uint32_t mask) { return ((bcd >> (shift + 4)) & mask) * 10 + ((bcd >> shift) & 0xF); };
  return digit(24, 0x3) << 24 | digit(16, 0x7) << 16 | digit(8, 0x7) << 8 | digit(0, 0x3);
}

// Works through a frame count: label to count, add the step, wrap within 24 hours, count back to
// label. A rate of zero or less returns the label unchanged, since the divisions below need a
// positive rate.
TFTapeTime tfStepTapeTime(TFTapeTime t, int frames, int rate, bool dropFrame) {
  if (rate <= 0) return t;
  // The drop-frame count applies only to rates that have one; at other rates the flag is ignored.
  dropFrame = dropFrame && DropFrameRate(rate);
  const int64_t perMinute = int64_t(rate) * 60;
  const int64_t day = dropFrame ? DropFramePerHour(rate) * 24 : perMinute * 60 * 24;
  // Frame count of the label, moved on within the day.
  const int64_t totalMinutes = int64_t(t.hours) * 60 + t.minutes;
  int64_t n = dropFrame ? DropFrameCount(t.hours, t.minutes, t.seconds, t.frames, rate)
                        : (totalMinutes * 60 + t.seconds) * rate + t.frames;
  // The second modulo brings a negative count back into the day. At 25 frames a day has 2160000,
  // so 00:00:00:00 stepped by -1 gives 2159999, which is 23:59:59:24.
  n = ((n + frames) % day + day) % day;
  // Back to a label.
  TFTapeTime out;
  if (dropFrame) {
    const DropFrameDigits d = DropFrameLabel(uint64_t(n), rate);
    out.frames = int(d.frames);
    out.seconds = int(d.seconds);
    out.minutes = int(d.minutes);
    out.hours = int(d.hours % 24);
    return out;
  }
  out.frames = int(n % rate);
  out.seconds = int(n / rate % 60);
  out.minutes = int(n / perMinute % 60);
  out.hours = int(n / (perMinute * 60) % 24);
  return out;
}

// Fills all of g.imageBytes() in `out`, so the caller must provide that much room; whatever the
// frame does not hold becomes zeros.
void tfCopyCaptureRect(const TFCopyGeometry& g, const BYTE* frame, uint32_t frameBytes, BYTE* out) {
  const uint32_t imageBytes = g.imageBytes();
  // Full-width rows lie one behind the other in the frame just as in the output, so one copy does;
  // the length is cut to what the frame holds past the offset.
  if (g.fullWidth) {
    const uint32_t n = std::min<uint32_t>(imageBytes, frameBytes > g.offset ? frameBytes - g.offset : 0);
    std::memcpy(out, frame + g.offset, n);
    if (n < imageBytes) std::memset(out + n, 0, size_t(imageBytes - n));
    return;
  }
  for (int row = 0; row < g.rows; ++row) {
    // Computed in 64 bits so that a large offset cannot wrap and pass the range test below.
    const uint64_t from = uint64_t(g.offset) + uint64_t(row) * g.sourceLineBytes;
    BYTE* to = out + size_t(row) * g.rowBytes;
    // A row that would run past the end of the frame is not copied in part but blanked whole.
    const uint32_t n = from + g.sourceRowBytes <= frameBytes ? g.sourceRowBytes : 0;
    if (n) std::memcpy(to, frame + from, n);
    if (n < g.rowBytes) std::memset(to + n, 0, g.rowBytes - n);
  }
}

// --- the pin: media types and stream configuration ---------------------------------------------

CVideoStream::CVideoStream(HRESULT* phr, CTFVideoSource* source)
    : TFSourceStream(TEXT("Video uncompressed"), phr, source, reinterpret_cast<LPCWSTR>(u"Video uncompressed")),
      m_source(source) {
  // Both events are manual-reset and start unset: they stay signalled until the code resets them,
  // so waitInterrupt clears this one around every wait.
  m_waitOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_firstFrame = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_filled.init(kRing);
  m_free.init(kRing);
}

// The worker goes first, because its cycle uses the queues, the buffers and the wait event
// released after it.
CVideoStream::~CVideoStream() {
  m_worker.stop(false);
  recycleFilled(false);
  freeBuffers();
  delete m_fixed;
  if (m_waitOverlapped.hEvent) CloseHandle(m_waitOverlapped.hEvent);
  if (m_firstFrame) CloseHandle(m_firstFrame);
}

STDMETHODIMP CVideoStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

// VBI lines are stored at the full source width in the layout of the picture, so each adds one
// whole line to the frame size.
uint32_t CVideoStream::frameBytesPerBuffer() const {
  const CTFVideoSource* s = m_source;
  uint32_t bytes = s->m_frameSize;
  if (s->m_vbiOn && s->m_vbiLines > 0)
    bytes += uint32_t(s->m_vbiLines) * tfLineBytes(s->preferredMemoryFormat(), s->m_width);
  return bytes;
}

// Works out the copy for one layout from the current rectangle. The format is a parameter because
// the same rectangle can give another left edge and width in another layout; buildMediaType and
// CheckMediaType ask for subtypes that are not connected yet.
TFCopyGeometry CVideoStream::geometryFor(int format) const {
  const CTFVideoSource* s = m_source;
  RECT r;
  {
    // Copied under the lock so that the four edges belong to the same rectangle.
    std::lock_guard<std::mutex> hold(m_geometryLock);
    r = m_rect;
  }
  TFCopyGeometry g;
  g.sourceLineBytes = tfLineBytes(format, s->m_width);
  // An all-zero rectangle stands for the whole frame, including the VBI lines when they are
  // captured.
  if (r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0) {
    g.width = s->m_width;
    g.rows = s->m_height + (s->m_vbiOn ? s->m_vbiLines : 0);
    g.fullWidth = true;
    g.offset = 0;
    g.rowBytes = g.sourceRowBytes = g.sourceLineBytes;
  } else {
    // The left edge in whole pixel groups of the layout, so that a row never
    // starts inside a V210 word group or a 4:2:2 pixel pair.
    const int group = tfGroupPixels(format);
    // Rounding goes down while the right edge stays, so the width can grow by less than one group.
    // With groups of 6 pixels, left 100 and right 820 give left 96 and width 724.
    const int left = int(r.left) / group * group;
    g.width = int(r.right) - left;
    g.rows = int(r.bottom - r.top);
    // At the full source width the rows are contiguous, which lets tfCopyCaptureRect copy them in
    // one piece.
    g.fullWidth = g.width == s->m_width;
    const uint32_t leftBytes = tfRunBytes(format, left);
    g.offset = g.sourceLineBytes * uint32_t(r.top) + leftBytes;
    g.rowBytes = tfLineBytes(format, g.width);
    // A row takes what the source line holds from the left edge on; a V210
    // row padded to its block is filled with zeros past the line.
    g.sourceRowBytes = std::min(g.rowBytes, g.sourceLineBytes - leftBytes);
  }
  return g;
}

// Takes the lock twice instead of holding it throughout: geometryFor locks the same non-recursive
// mutex and would deadlock.
void CVideoStream::setCaptureRect(const RECT& r) {
  {
    std::lock_guard<std::mutex> hold(m_geometryLock);
    m_rect = r;
  }
  const TFCopyGeometry g = geometryFor(m_source->preferredMemoryFormat());
  std::lock_guard<std::mutex> hold(m_geometryLock);
  m_copy = g;
}

// The positions run through the subtypes twice, first with VIDEOINFOHEADER, then with
// VIDEOINFOHEADER2. With 8 types half is 4, so position 5 is index 1 of the second round: UYVY
// when the card has both 4:2:2 subtypes.
HRESULT CVideoStream::buildMediaType(int position, CMediaType* mt) {
  const CTFVideoSource* s = m_source;
  const int count = s->m_mediaTypeCount;
  const int half = count / 2;
  if (half <= 0) return E_UNEXPECTED;
  const bool second = position >= half;
  int index = position % half;
  GUID subtypes[4];
  int n = 0;
  if (s->m_yuy2) subtypes[n++] = MEDIASUBTYPE_YUY2;
  if (s->m_uyvy) subtypes[n++] = MEDIASUBTYPE_UYVY;
  subtypes[n++] = s->m_rgbSubtype;
  subtypes[n++] = MEDIASUBTYPE_V210;
  // The type count and the subtypes listed here come from separate settings; an index past the
  // list is refused rather than read from an unset entry.
  if (index >= n) return E_UNEXPECTED;
  const GUID subtype = subtypes[index];
  const int format = subtype == MEDIASUBTYPE_V210   ? MEM_FMT_V210
                     : subtype == MEDIASUBTYPE_YUY2 ? MEM_FMT_LS8
                     : subtype == MEDIASUBTYPE_UYVY ? MEM_FMT_2VUY
                                                    : MEM_FMT_ARGB_PC;
  // The rectangle as this layout takes it.
  const TFCopyGeometry g = geometryFor(format);
  const int w = g.width, h = g.rows;
  if (w <= 0 || h <= 0) return E_UNEXPECTED;
  BITMAPINFOHEADER bmi{};
  bmi.biSize = 40;
  bmi.biWidth = w;
  bmi.biPlanes = 1;
  bmi.biSizeImage = tfLineBytes(format, w) * uint32_t(h);
  if (format == MEM_FMT_ARGB_PC) {
    // A negative height marks an RGB picture as top-down, the order in which the rows are copied;
    // readers of the height therefore take its absolute value.
    bmi.biHeight = -h;
    bmi.biBitCount = 32;
    bmi.biCompression = BI_RGB;
  } else {
    bmi.biHeight = h;
    bmi.biBitCount = format == MEM_FMT_V210 ? 10 : 16;
    // The first field of a FOURCC subtype GUID is the FOURCC itself.
    bmi.biCompression = subtype.Data1;
  }
  // Frame time in 100 ns units: 25 frames a second give 400000. The 1 remains only when neither
  // form of the rate is set.
  REFERENCE_TIME avg = 1;
  if (s->m_framesPerSecond != 0)
    avg = REFERENCE_TIME(10000000.0 / s->m_framesPerSecond);
  else if (s->m_rateNumerator != 0)
    avg = s->m_rateDenominator * 10000000 / s->m_rateNumerator;
  const uint32_t avg32 = uint32_t(avg);
  // Bytes times 8 bits times 10000000 units a second, over the frame time. A picture of 4147200
  // bytes at 400000 gives 829440000 bits a second; the 64-bit product is needed because it exceeds
  // 32 bits long before the division.
  const DWORD bitRate = avg32 ? DWORD(int64_t(bmi.biSizeImage) * 80000000 / avg32) : 0;
  const RECT rc{0, 0, w, h};
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&subtype);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(bmi.biSizeImage);
  if (!second) {
    VIDEOINFOHEADER vih{};
    vih.rcSource = vih.rcTarget = rc;
    vih.dwBitRate = bitRate;
    vih.AvgTimePerFrame = avg;
    vih.bmiHeader = bmi;
    mt->SetFormatType(&FORMAT_VideoInfo);
    if (!mt->SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih)) return E_UNEXPECTED;
  } else {
    VIDEOINFOHEADER2 vih{};
    vih.rcSource = vih.rcTarget = rc;
    vih.dwBitRate = bitRate;
    vih.AvgTimePerFrame = avg;
    vih.dwInterlaceFlags = tfInterlaceFlags(s->m_videoMode.load());
    vih.bmiHeader = bmi;
    mt->SetFormatType(&FORMAT_VideoInfo2);
    if (!mt->SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih)) return E_UNEXPECTED;
  }
  return S_OK;
}

// While SetFormat has fixed a type, that one is offered at position 0 and the enumeration ends
// there; otherwise the types are built afresh from the source's current mode.
HRESULT CVideoStream::GetMediaType(int position, CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (m_fixed) {
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = *m_fixed;
    return S_OK;
  }
  if (position >= m_source->m_mediaTypeCount) return VFW_S_NO_MORE_ITEMS;
  return buildMediaType(position, mt);
}

// A fixed type must match exactly. Otherwise the subtype must be one the source offers, and the
// size must equal the geometry of that subtype's layout, because the pin neither scales nor
// converts.
HRESULT CVideoStream::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (m_fixed) return *mt == *m_fixed ? S_OK : E_INVALIDARG;
  if (*mt->Type() != MEDIATYPE_Video) return E_INVALIDARG;
  const GUID& subtype = *mt->Subtype();
  // A type that leaves the subtype open passes before its format block is looked at; SetMediaType
  // tests the subtype again.
  if (subtype == GUID_NULL) return S_OK;
  if (!m_source->offers(subtype)) return E_INVALIDARG;
  const BITMAPINFOHEADER* bmi = nullptr;
  const RECT *src = nullptr, *dst = nullptr;
  // The length is tested before the cast, so a short format block is never read as a full header.
  if (*mt->FormatType() == FORMAT_VideoInfo && mt->FormatLength() >= sizeof(VIDEOINFOHEADER) && mt->Format()) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
    bmi = &v->bmiHeader;
    src = &v->rcSource;
    dst = &v->rcTarget;
  } else if (*mt->FormatType() == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2) &&
             mt->Format()) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format());
    bmi = &v->bmiHeader;
    src = &v->rcSource;
    dst = &v->rcTarget;
  } else {
    return E_INVALIDARG;
  }
  const TFCopyGeometry g = geometryFor(m_source->memoryFormatOf(subtype));
  // The sign of the height is ignored: it tells only the row order.
  if (bmi->biWidth != g.width || std::abs(bmi->biHeight) != g.rows) return E_INVALIDARG;
  // Source and target rectangles may be empty or cover the whole picture; a crop or a scale asked
  // for through them is refused.
  auto fits = [&](const RECT* r) {
    const bool zero = r->left == 0 && r->top == 0 && r->right == 0 && r->bottom == 0;
    return zero || (r->left == 0 && r->top == 0 && r->right == g.width && r->bottom == g.rows);
  };
  if (!fits(src) || !fits(dst)) return E_INVALIDARG;
  return S_OK;
}

HRESULT CVideoStream::SetMediaType(const CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (!mt) return E_POINTER;
  // Only a subtype the pin delivers: frames never go out under another
  // subtype's label.
  if (!m_source->offers(*mt->Subtype())) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = CSourceStream::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  // The agreed subtype becomes the source's preferred one, from which layout and buffer sizes
  // follow. The flag makes CompleteConnect program the card for it.
  if (*mt->Subtype() != m_source->m_preferred) {
    m_source->m_preferred = *mt->Subtype();
    m_subtypeChanged = true;
  }
  // The left edge is rounded by the layout's pixel group, so a new subtype needs the copy geometry
  // worked out again.
  setCaptureRect(m_source->rectInForce());
  return S_OK;
}

HRESULT CVideoStream::CompleteConnect(IPin* pin) {
  // The card captures in the connected layout: also when it is the one the
  // filter started with, which the card need not hold yet.
  const int wanted = m_source->preferredMemoryFormat();
  // Done before the base class completes the connection, because the base negotiates the allocator
  // there and DecideBufferSize needs the sizes of the final mode.
  if (m_subtypeChanged || int(tfReadCardProperty(m_source->device, VIDEO_INPUT_MEMORY_FORMAT)) != wanted) {
    m_source->SetVideoMode(true);
    m_subtypeChanged = false;
  }
  return CSourceStream::CompleteConnect(pin);
}

HRESULT CVideoStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (!allocator || !request) return E_POINTER;
  request->cBuffers = 4;
  // The delivered picture; never less than what a frame read holds.
  request->cbBuffer = LONG(std::max(frameBytesPerBuffer(), geometry().imageBytes()));
  request->cbAlign = 16;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than asked; FillBuffer refuses samples smaller
  // than the picture, so the connection fails here instead.
  if (actual.cbBuffer < request->cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT CVideoStream::InitAllocator(IMemAllocator** allocator) {
  return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(allocator));
}

// Fixes the pin to one type while the filter is stopped; a null type lifts the fix and all types
// are offered again.
STDMETHODIMP CVideoStream::SetFormat(AM_MEDIA_TYPE* type) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (!IsStopped()) return VFW_E_WRONG_STATE;
  if (!type) {
    delete m_fixed;
    m_fixed = nullptr;
    return S_OK;
  }
  CMediaType wanted(*type);
  if (m_fixed && *m_fixed == wanted) return S_OK;
  // The old type has to go before the check, since CheckMediaType accepts nothing else while one
  // is fixed. A refused type therefore leaves the pin without a fixed one.
  delete m_fixed;
  m_fixed = nullptr;
  if (CheckMediaType(&wanted) != S_OK) return VFW_E_INVALIDMEDIATYPE;
  m_fixed = new CMediaType(wanted);
  return S_OK;
}

// Without a fixed type the first one offered is returned. The caller owns the result and frees it
// with DeleteMediaType.
STDMETHODIMP CVideoStream::GetFormat(AM_MEDIA_TYPE** type) {
  if (!type) return E_POINTER;
  CAutoLock hold(m_pFilter->pStateLock());
  CMediaType mt;
  if (m_fixed) {
    mt = *m_fixed;
  } else {
    HRESULT hr = buildMediaType(0, &mt);
    if (FAILED(hr)) return hr;
  }
  *type = CreateMediaType(&mt);
  return *type ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CVideoStream::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  *count = m_source->m_mediaTypeCount;
  *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
  return S_OK;
}

// Describes one offered type. Minimum and maximum sizes are equal because the pin delivers each
// type in one size only; an index past the end gives S_FALSE, which ends the caller's enumeration.
STDMETHODIMP CVideoStream::GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* capsBytes) {
  if (!type || !capsBytes) return E_POINTER;
  if (index < 0) return E_INVALIDARG;
  if (index >= m_source->m_mediaTypeCount) return S_FALSE;
  CAutoLock hold(m_pFilter->pStateLock());
  CMediaType mt;
  if (FAILED(buildMediaType(index, &mt))) return E_OUTOFMEMORY;
  *type = CreateMediaType(&mt);
  if (!*type) return E_OUTOFMEMORY;
  const BITMAPINFOHEADER& bmi = *mt.FormatType() == FORMAT_VideoInfo
                                    ? reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader
                                    : reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format())->bmiHeader;
  const SIZE size{bmi.biWidth, std::abs(bmi.biHeight)};
  VIDEO_STREAM_CONFIG_CAPS caps{};
  caps.guid = *mt.FormatType();
  caps.VideoStandard = 17;
  caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = caps.MinOutputSize = caps.MaxOutputSize = size;
  caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
  caps.OutputGranularityX = caps.OutputGranularityY = 1;
  REFERENCE_TIME avg;
  DWORD bitRate;
  if (*mt.FormatType() == FORMAT_VideoInfo) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    avg = v->AvgTimePerFrame;
    bitRate = v->dwBitRate;
  } else {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format());
    avg = v->AvgTimePerFrame;
    bitRate = v->dwBitRate;
  }
  // One millisecond either side of the frame time: 390000 to 410000 at 25 frames a second.
  caps.MinFrameInterval = avg - 10000;
  caps.MaxFrameInterval = avg + 10000;
  caps.MinBitsPerSecond = caps.MaxBitsPerSecond = LONG(bitRate);
  std::memcpy(capsBytes, &caps, sizeof caps);
  return S_OK;
}

// --- the pin: buffers and capture --------------------------------------------------------------

void CVideoStream::freeBuffers() {
  for (MemBuffer* b : m_buffers) {
    if (b->data) {
      VirtualUnlock(b->data, b->size);
      VirtualFree(b->data, 0, MEM_RELEASE);
    }
    delete b;
  }
  m_buffers.clear();
  // Gives back the working set that rebuildBuffers added. The subtractions are capped at the
  // current limits, as the unsigned sizes would otherwise wrap to huge values.
  if (m_workingSet > 0) {
    SIZE_T minimum = 0, maximum = 0;
    HANDLE process = GetCurrentProcess();
    if (GetProcessWorkingSetSize(process, &minimum, &maximum))
      SetProcessWorkingSetSize(process, minimum - SIZE_T(std::min<LONGLONG>(m_workingSet, LONGLONG(minimum))),
                               maximum - SIZE_T(std::min<LONGLONG>(m_workingSet, LONGLONG(maximum))));
    m_workingSet = 0;
  }
}

// Moves undelivered frames back to the free queue without waiting. Drops are reported only when a
// slow consumer caused them, not when a stop or rebuild empties the queue.
void CVideoStream::recycleFilled(bool reportDrops) {
  while (auto* b = static_cast<MemBuffer*>(m_filled.pop(0))) {
    if (reportDrops) {
      // Takes the frame's number back so that delivered numbers have no gap. With frames 10 to 12
      // waiting the counter is 26; three drops make it 20, the next interrupt 22, and (22 - 2) / 2
      // is 10 again.
      m_captureCounter -= 2;
      if (m_source->dropSink) m_source->dropSink->OnFrameDropped();
      debugPrint(16, "ID%X: .sr frame %d recycled undelivered\n", m_source->identityWord, b->frameNumber);
    }
    m_free.push(b, 0);
  }
}

void CVideoStream::rebuildBuffers() {
  CAutoLock hold(&m_pinLock);
  // The queues hold plain pointers to the buffers, so they are emptied before freeBuffers deletes
  // what they point to.
  recycleFilled(false);
  m_timecodes.clear();
  m_free.clear();
  m_filled.clear();
  freeBuffers();
  m_free.init(m_source->m_ringSize);
  m_filled.init(m_source->m_ringSize);
  const uint32_t bytes = std::max(frameBytesPerBuffer(), geometry().imageBytes());
  if (bytes == 0) return;
  // Locking works on whole pages, so the size is rounded up: 829440 bytes take 203 pages, 831488
  // bytes.
  const SIZE_T pages = (SIZE_T(bytes) + 4095) / 4096 * 4096;
  for (int i = 0; i < m_source->m_ringSize; ++i) {
    BYTE* data = static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // A failed allocation or page lock ends the loop, and the ring works with the buffers made so
    // far.
    if (!data) break;
    // Windows limits the pages a process can lock by its minimum working set, so that has to grow
    // before VirtualLock.
    SIZE_T minimum = 0, maximum = 0;
    HANDLE process = GetCurrentProcess();
    if (GetProcessWorkingSetSize(process, &minimum, &maximum))
      SetProcessWorkingSetSize(process, minimum + pages, maximum + pages);
    // Counted before the lock is tried, so that freeBuffers also gives back the share of a buffer
    // whose lock failed.
    m_workingSet += LONGLONG(pages);
    if (!VirtualLock(data, bytes)) {
      VirtualFree(data, 0, MEM_RELEASE);
      break;
    }
    auto* b = new MemBuffer;
    b->data = data;
    b->size = bytes;
    m_buffers.push_back(b);
    m_free.push(b, 0);
  }
}

void CVideoStream::dropCaptured() {
  CAutoLock hold(&m_pinLock);
  recycleFilled(false);
}

void CVideoStream::restartWorker() {
  // Stopped outside the pin lock, which the worker's cycle takes itself when it recycles.
  m_worker.stop(true);
  {
    CAutoLock hold(&m_pinLock);
    recycleFilled(false);
    m_timecodes.clear();
  }
  // The worker stays suspended until a later resume(), as in OnThreadStartPlay.
  m_worker.startSuspended();
}

unsigned CVideoStream::captureId(int id) const {
  return m_source->m_vbiOn ? VbiCaptureId(id) : unsigned(id);
}

// Hands out the record of the oldest delivered frame and removes it, also when the caller passes
// null for some of the values. S_FALSE means no record is waiting.
HRESULT CVideoStream::takeTimeCode(LONGLONG* frame, DWORD* timecode, DWORD* second, DWORD* fourth) {
  CAutoLock hold(&m_pinLock);
  if (m_timecodes.empty()) return S_FALSE;
  const TimecodeRecord r = m_timecodes.front();
  m_timecodes.pop_front();
  if (frame) *frame = r.frame;
  if (timecode) *timecode = r.packed;
  if (second) *second = r.second;
  if (fourth) *fourth = r.fourth;
  return S_OK;
}

// Waits for the next frame interrupt of this input, asking `stop` about every 20 ms. False means
// that the caller should give up: no device, a stop or a lost card. The field count is written
// only when a wait was started and ended.
bool CVideoStream::waitInterrupt(uint32_t* fieldCount, const std::function<bool()>& stop) {
  CLoomset4* device = m_source->device;
  if (!device) return false;
  // The event is manual-reset, so a signal left from an earlier wait would end this one at once.
  ResetEvent(m_waitOverlapped.hEvent);
  m_waitInfo = VideoSyncWaitInfo{
      UPD_FMT_FRAME,
      m_source->channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
      0xFFFFFFFFu, 0};
  if (tarn_wait_video_sync_async(device, &m_waitOverlapped, &m_waitInfo) != 0) {
    // No wait to be had: a frame's time, stoppably; a card that left the
    // bus brings no frame at all.
    const bool lost = reportCardLoss();
    Sleep(40);
    return !lost && !stop();
  }
  // The wait ends with the interrupt (an input without a signal may raise
  // none); a stop in between cancels it.
  while (WaitForSingleObject(m_waitOverlapped.hEvent, 20) != WAIT_OBJECT_0) {
    if (stop()) {
      tarn_cancel_video_sync_wait(device, &m_waitOverlapped);
      // After the cancel the driver may still write to the overlapped structure and the wait info,
      // so both must stay untouched until it signals completion.
      WaitForSingleObject(m_waitOverlapped.hEvent, INFINITE);
      overlappedResult(device->m_hDevice, &m_waitOverlapped, FALSE);
      return false;
    }
  }
  ResetEvent(m_waitOverlapped.hEvent);
  DWORD bytes = 0;
  // A failed result counts only when the card is gone; any other failure is treated like an
  // interrupt.
  if (!GetOverlappedResult(device->m_hDevice, &m_waitOverlapped, &bytes, TRUE) && reportCardLoss()) {
    // The wait ended with the card (its driver completes what it held).
    Sleep(40);
    return false;
  }
  *fieldCount = m_waitInfo.field_count;
  return true;
}

// Polled from each failing wait, but the graph is told only when firstCardLoss() says so;
// OnThreadCreate rearms it for the next run.
bool CVideoStream::reportCardLoss() {
  CTFVideoSource* s = m_source;
  if (!s->cardLost()) return false;
  if (s->firstCardLoss()) s->NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
  return true;
}

// One frame interrupt's work on the capture worker. A capture is read two interrupts after its
// start: with F the first ring id, F and F+1 are started in OnThreadStartPlay, and the first cycle
// starts F+2 and reads F. With no free buffer the cycle still starts its capture, so the card's
// ring keeps moving.
void CVideoStream::workCycle() {
  CTFVideoSource* s = m_source;
  CLoomset4* device = s->device;
  // 1. A free buffer; a consumer that has not taken the filled ones loses
  // them (each reported to the drop sink), the numbering running on.
  auto* buffer = static_cast<MemBuffer*>(m_free.pop(20));
  if (!buffer) {
    {
      CAutoLock hold(&m_pinLock);
      recycleFilled(true);
    }
    // This can still find nothing, when the streaming thread holds the remaining buffer; the frame
    // is then not read.
    buffer = static_cast<MemBuffer*>(m_free.pop(0));
  }
  // 2. The next interrupt.
  m_expectedFields += 2;
  uint32_t fields = 0;
  const auto stop = [this] { return m_worker.stopRequested(); };
  if (!waitInterrupt(&fields, stop)) {
    // The buffer goes back unused, or each failed wait would shrink the pool by one.
    if (buffer) m_free.push(buffer, 0);
    return;
  }
  m_captureCounter += 2;
  // 3. No input: the black buffer.
  if (s->m_blackGate.load() == 0 && tfReadCardProperty(device, VIDEO_INPUT_FORMAT) >= VID_INVALID)
    m_nextRead = s->m_blackId;
  // 4.-5. Missed and early interrupts.
  const double sinceLast = MsSince(m_lastInterrupt);
  m_lastInterrupt = Counter();
  // The count rises by two fields a frame: with 102 expected, 104 means an interrupt was missed.
  // One drop is reported however large the gap is.
  if (fields > m_expectedFields) {
    if (s->dropSink) s->dropSink->OnFrameDropped();
    debugPrint(16, "ID%X: .sv is Frame %d, should be Frame %d, \n", s->identityWord, int(fields),
               int(m_expectedFields));
  } else if (fields == m_expectedFields && sinceLast < s->m_earlyMs) {
    // An interrupt with the right count but too soon after the last is checked against the input;
    // with no valid signal the cycle waits for one more and counts that too.
    unsigned mode = 0;
    if (device->get_video_input_format(&mode) == 0 && mode == VID_INVALID) {
      m_expectedFields += 2;
      if (waitInterrupt(&fields, stop)) {
        m_lastInterrupt = Counter();
        m_captureCounter += 2;
      }
    }
  }
  // 6.
  m_expectedFields = fields;
  // 7. The next capture.
  const int first = s->m_firstRingId;
  // Steps round the ring: with first id 10 and 4 buffers, 13 leads to 10 + (3 + 1) % 4 = 10.
  m_captureTarget = first + ((m_captureTarget - first + 1) % s->m_ringSize);
  device->render_buffer_capture(captureId(m_captureTarget), 1);
  if (s->m_playThroughSupported && s->m_playThrough) device->render_buffer_update(unsigned(m_currentRead));
  // 8. The frame captured two interrupts ago.
  if (buffer) {
    const uint32_t pictureBytes = s->m_frameSize;
    if (!s->m_vbiOn || s->m_vbiLines == 0) {
      device->system_buffer_read_ex(buffer->data, std::min(buffer->size, pictureBytes), nullptr,
                                    unsigned(m_currentRead), 0);
    } else {
      const uint32_t line = tfLineBytes(s->preferredMemoryFormat(), s->m_width);
      const uint32_t vbiBytes = uint32_t(s->m_vbiLines) * line;
      // rebuildBuffers sizes the buffer with the VBI lines included, so the difference cannot wrap
      // while the mode and VBI setting are those it was built for.
      const uint32_t picture = std::min(uint32_t(s->m_height) * line, buffer->size - vbiBytes);
      device->system_buffer_read_ex(buffer->data + vbiBytes, picture, nullptr, PictureReadId(m_currentRead), 0);
      device->system_buffer_read_ex(buffer->data, vbiBytes, nullptr, VbiReadId(m_currentRead), 0);
    }
    // The event marks the first frame read in a run; the flag keeps later cycles from setting it
    // again.
    if (!m_deliveringStarted) {
      m_deliveringStarted = true;
      SetEvent(m_firstFrame);
    }
    // The count of this interrupt, not of the capture's start; readTimecode allows for the
    // difference when it searches the store.
    buffer->fieldCount = m_expectedFields;
    // The counter was raised by 2 above, so the first cycle of a run gives (2 - 2) / 2 = frame 0.
    buffer->frameNumber = int32_t((m_captureCounter - 2) / 2);
    m_filled.push(buffer, INFINITE);
  } else {
    Sleep(1);
  }
  // 9.
  m_currentRead = m_nextRead;
  // The capture started in this cycle moves through m_nextRead and m_currentRead and is read two
  // cycles on. A black buffer id put into m_nextRead in step 3 takes the place of a waiting
  // capture and is read in the next cycle.
  m_nextRead = m_captureTarget;
}

// Resets everything that counts within one run, before the worker can touch it. Cleared timecode
// words mean that a frame without a store entry gets 00:00:00:00.
HRESULT CVideoStream::OnThreadCreate() {
  CAutoLock hold(&m_pinLock);
  m_source->rearmCardLoss();
  m_captureCounter = 0;
  m_delivered = 0;
  m_timecodeFields = 0;
  m_firstTimecodeAwaited = false;
  std::memset(m_timecodeWords, 0, sizeof m_timecodeWords);
  recycleFilled(false);
  m_timecodes.clear();
  m_worker.startSuspended();
  return S_OK;
}

HRESULT CVideoStream::OnThreadStartPlay() {
  CTFVideoSource* s = m_source;
  CLoomset4* device = s->device;
  if (!device) return E_FAIL;
  m_captureTarget = m_currentRead = s->m_firstRingId;
  const uint32_t analog = tfReadCardProperty(device, CARD_PROPERTY_ANALOG_INPUT);
  // Gate 0 lets workCycle put the black buffer in place of a frame when the input has no valid
  // format; 1 turns that off for the run.
  s->m_blackGate = analog == 202 || analog == 203 ? 0 : 1;
  if (s->m_playThrough && tfReadCardProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS) != 0)
    tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS, 0);
  // The newest family keeps each frame's timecodes only while the channel's
  // HANC input runs: a video-only graph starts it, before the capture's first
  // frame, so that the store holds an entry for every frame delivered (the
  // first frames would otherwise find none and carry zero words).
  unsigned firstQ = 0, secondQ = 0, state = 0;
  const unsigned channel = s->channelKind == kInputChannelB ? VIDEO_CHANNEL_INPUT_B : VIDEO_CHANNEL_INPUT_A;
  if (GetHancQueuesInfo(device, nullptr, channel, &firstQ, &secondQ, &state) == 0 && state == 5) {
    // Remembered so that OnThreadDestroy ends only an audio capture that was started here.
    m_audioCaptureStarted = true;
    device->InitAudioCaptureMode();
    device->StartAudioCapture(0);
  }
  // Two frame interrupts before the worker takes over: the first starts the
  // capture into the ring's first buffer, the second into its next. A
  // command that comes first (an input without a signal raises none) ends
  // the start.
  const auto commandCame = [this] {
    // CheckRequest only looks at a pending command. A run command is answered and the start goes
    // on; any other is left unanswered for the thread's command loop.
    Command com;
    if (!CheckRequest(&com)) return false;
    if (com != CMD_RUN) return true;
    Reply(S_OK);
    return false;
  };
  uint32_t fields = 0;
  if (!waitInterrupt(&fields, commandCame)) return S_FALSE;
  device->render_buffer_capture(captureId(m_captureTarget), 1);
  if (!waitInterrupt(&fields, commandCame)) return S_FALSE;
  // The count of the second interrupt is the base from which the worker expects two more fields a
  // cycle.
  m_expectedFields = fields;
  m_deliveringStarted = false;
  ResetEvent(m_firstFrame);
  // The modulo keeps a ring of one buffer on its first id.
  m_captureTarget = m_nextRead = s->m_firstRingId + (1 % s->m_ringSize);
  device->render_buffer_capture(captureId(m_captureTarget), 1);
  m_lastInterrupt = Counter();
  // Resumed last, because the worker reads the ids, counts and times set above without a lock.
  m_worker.resume();
  return S_OK;
}

HRESULT CVideoStream::OnThreadDestroy() {
  // The frame limit holds for one run only.
  m_limit = 0;
  // The worker ends before the capture is shut down, since its cycle would start another one.
  m_worker.stop(true);
  CLoomset4* device = m_source->device;
  if (device && m_audioCaptureStarted) {
    device->StopAudioCapture();
    device->EndAudioCaptureMode();
    m_audioCaptureStarted = false;
  }
  if (device && m_source->m_connectorRouting) device->render_buffer_capture(0xFFFFFFFFu, 0);
  return S_OK;
}

bool CVideoStream::atLimit() {
  const ULONGLONG limit = m_limit.load();
  return limit != 0 && m_delivered >= limit;
}

// Leaves the best stored timecode in m_timecodeWords and returns how many frames it must be moved
// to fit this one. A frame with field count 206 looks for 204; an entry of 200 gives (204 - 200) /
// 2 = 2 frames on. Call with the pin lock held exactly once.
int CVideoStream::readTimecode(MemBuffer* buffer) {
  CTFVideoSource* s = m_source;
  const unsigned channel = s->channelKind == kInputChannelB ? VIDEO_CHANNEL_INPUT_B : VIDEO_CHANNEL_INPUT_A;
  // The store's entry of a frame carries the frame's field count less two
  // (it is tagged as the card hands the frame's audio block over). The
  // store is read oldest first, each entry once: at most its depth of reads,
  // never past the frame's own entry. The frames between the entry found and
  // the frame are counted on (or back, from a later entry).
  const uint32_t wanted = buffer->fieldCount - 2;
  const auto readStore = [&] {
    for (int i = 0; i < kTimecodeStoreDepth; ++i) {
      uint32_t words[8] = {};
      uint32_t fields = 0;
      if (tarn_Aurex_GetTimecodes(s->device, channel, words, &fields) != 0 || fields == 0) break;
      // Kept in members, so that a later frame that finds the store empty can still count on from
      // the last entry.
      std::memcpy(m_timecodeWords, words, sizeof words);
      m_timecodeFields = fields;
      // The signed difference keeps the order right when the field count wraps past 32 bits.
      if (int32_t(fields - wanted) >= 0) break;
    }
  };
  readStore();
  // The first frame of a run can be read before the driver has decoded its
  // audio block into the store: with no entry read yet there is nothing to
  // count from (the words are zero). It waits, a few frames' time at most
  // and without the pin lock (the capture worker takes it to recycle), for
  // the store's first entry and counts from that.
  if (m_timecodeFields == 0 && !m_firstTimecodeAwaited) {
    // Set before waiting, so that an input without timecode costs this delay once in a run and not
    // on every frame.
    m_firstTimecodeAwaited = true;
    const double fps = s->m_framesPerSecond > 0 ? s->m_framesPerSecond : 25.0;
    const LONGLONG since = Counter();
    // Four frames' time in milliseconds, 160 at 25 frames a second.
    while (m_timecodeFields == 0 && MsSince(since) < 4000.0 / fps) {
      // Unlock gives up one level of this recursive lock; held twice, it would stay closed to the
      // capture worker during the sleep.
      m_pinLock.Unlock();
      Sleep(2);
      m_pinLock.Lock();
      readStore();
    }
  }
  if (m_timecodeFields == 0) return 0;
  return int32_t(wanted - m_timecodeFields) / 2;
}

// Turns the oldest filled buffer into a sample. S_FALSE comes back when the limit is reached, no
// frame arrives within 100 ms, the sample is too small or the in and out points exclude the frame;
// the buffer returns to the free queue in each case.
HRESULT CVideoStream::FillBuffer(IMediaSample* sample) {
  const ULONGLONG limit = m_limit.load();
  if (limit != 0 && m_delivered >= limit) return S_FALSE;
  if (!sample) return E_POINTER;
  CTFVideoSource* s = m_source;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const long capacity = sample->GetSize();
  CAutoLock hold(&m_pinLock);
  const TFCopyGeometry g = geometry();
  const long imageBytes = long(g.imageBytes());
  HRESULT result = S_OK;
  auto* buffer = static_cast<MemBuffer*>(m_filled.pop(100));
  if (!buffer || !data || capacity < imageBytes) {
    // A refused sample is blanked as far as it reaches, so no earlier picture stays in it.
    if (data) std::memset(data, 0, size_t(std::min(capacity, imageBytes)));
    if (buffer) m_free.push(buffer, INFINITE);
    sample->SetActualDataLength(std::min(capacity, imageBytes));
    return S_FALSE;
  }
  tfCopyCaptureRect(g, buffer->data, buffer->size, data);
  // The frame's tape timecode.
  const int ahead = s->newestFamily() ? readTimecode(buffer) : 0;
  // Index of the word pair used as the frame's timecode: words 4 and 5 for a picture 720 wide,
  // words 0 and 1 for other widths.
  const int pair = g.width == 720 ? 2 : 0;
  // Rounded to the nominal rate on which labels count: 29.97 becomes 30.
  const int rate = int(s->m_timecodeRate + 0.5f);
  const bool dropFrame = (m_timecodeWords[2 * pair] & 0x400) != 0 || (s->m_deck && s->m_deckDropFrame && rate == 30);
  const TFTapeTime t = tfStepTapeTime(tfTapeTimeOfWords(m_timecodeWords[2 * pair], m_timecodeWords[2 * pair + 1]),
                                      ahead, rate, dropFrame);
  buffer->hours = t.hours;
  buffer->minutes = t.minutes;
  buffer->seconds = t.seconds;
  buffer->frames = t.frames;
  // Copied out before the push, after which the worker may take the buffer and overwrite its
  // fields.
  const int32_t n = buffer->frameNumber;
  m_free.push(buffer, INFINITE);
  // Both times are computed from the frame number, not added up, so rounding does not build up and
  // each stop equals the start of the next number.
  REFERENCE_TIME start =
      frameToReferenceTime(s->m_rateNumerator, s->m_rateDenominator, s->m_framesPerSecond, n) + kFirstTime;
  REFERENCE_TIME stop =
      frameToReferenceTime(s->m_rateNumerator, s->m_rateDenominator, s->m_framesPerSecond, n + 1) + kFirstTime;
  // The in and out points, while armed.
  const uint32_t T = tfPackTapeTime(t);
  if (s->m_armed.load()) {
    // The points are held as BCD and converted to the packed form, so they can be compared with T.
    // An in point of 0 means none is set.
    const uint32_t in = tfPackedOfBcd(s->m_streamIn.load()), out = tfPackedOfBcd(s->m_streamOut.load());
    if (in != 0 && T < in) result = S_FALSE;
    else if (in != 0 && T > out) result = S_FALSE;
    else if (T == out && !s->m_deliverOut.load()) {
      debugPrint(16, "%X: ITFSTREAMCONTROL(0x%X 0x%X): EC_STREAM_CONTROL_STOPPED (0x%X)\n", s->identityWord, in,
                 out, T);
      s->NotifyEvent(EC_STREAM_CONTROL_STOPPED, LONG_PTR(static_cast<IBaseFilter*>(s)), 0);
      s->m_armed = false;
      result = S_FALSE;
    } else if (T > out) {
      debugPrint(16, "%X: ITFSTREAMCONTROL(0x%X 0x%X): EC_STREAM_CONTROL_STOPPED __LATE!__ (0x%X)\n",
                 s->identityWord, in, out, T);
      s->NotifyEvent(EC_STREAM_CONTROL_STOPPED, LONG_PTR(static_cast<IBaseFilter*>(s)), 0);
      s->m_armed = false;
      result = S_FALSE;
    }
  }
  if (result == S_OK) {
    sample->SetTime(&start, &stop);
    auto pack = [&](int p) {
      // These two pairs are packed as read, without the step of `ahead` frames that T has had.
      return tfPackTapeTime(tfTapeTimeOfWords(m_timecodeWords[2 * p], m_timecodeWords[2 * p + 1]));
    };
    // Keeps the queue at 21 records at most when nobody calls takeTimeCode; the oldest is lost
    // first.
    if (m_timecodes.size() > 20) m_timecodes.pop_front();
    m_timecodes.push_back({LONGLONG(n), T, pack(1), pack(3)});
    LONGLONG mediaStart = n, mediaStop = LONGLONG(n) + 1;
    sample->SetMediaTime(&mediaStart, &mediaStop);
    sample->SetSyncPoint(TRUE);
    // Only frames returned with S_OK count toward the limit.
    ++m_delivered;
  }
  sample->SetActualDataLength(imageBytes);
  return result;
}
