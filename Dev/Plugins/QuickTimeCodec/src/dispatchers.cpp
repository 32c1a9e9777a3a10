// Selector handlers of the decompressors and compressors.
#include "dispatchers.h"

#include <cstdint>
#include <cstring>

namespace tfcodec {

namespace {

// Packs the first character into the highest byte, so "b64a" gives 0x62363461. The uint8_t casts
// keep a character above 0x7F from sign-extending over the others.
constexpr OSType FourCC(const char (&s)[5]) {
  return OSType(uint8_t(s[0])) << 24 | OSType(uint8_t(s[1])) << 16 | OSType(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}
constexpr OSType kB64a = FourCC("b64a");
constexpr ComponentResult kCodecErr = -8960;

enum Slot {
  kOpen = 1,
  kClose = 2,
  kCanDo = 3,
  kVersion = 4,
  kTarget = 6,
  kCodecSelectors = 8,  // codec selectors 0-36 at 8-44
  kPreflight = 49,      // selectors 512-521 at 49-58
};

// Nothing checks the type or the index: each handler must name the type its selector really passes
// at that position. Null comes through as null, so handlers test for it themselves.
template <typename T>
T* Arg(ComponentParameters* p, int i) {
  return reinterpret_cast<T*>(p->params[i]);
}

// A pixel map that carries 'b64a': by its format, or by its size when it has none.
bool IsB64a(const PixMap& m) { return m.pixelFormat == kB64a || (m.pixelFormat == 0 && m.pixelSize == 64); }

// The cast to a base member pointer is valid only while the handler is called on a Derived object,
// so a table must hold handlers of its own class or of the base. Inherited handlers already have
// the base type and need no cast.
template <typename Derived>
BaseDispatcher::Handler H(ComponentResult (Derived::*f)(ComponentParameters*)) {
  return static_cast<BaseDispatcher::Handler>(f);
}

}  // namespace

// Folds the sparse selector numbers into table indexes: selector 8 gives slot 16 and selector 515
// gives slot 52. Selectors -8 and 37 share slot 45. An unknown selector gives -1, which must not
// be used as an index, and kOpen is not reachable through this mapping.
int SlotOfSelector(int16_t what) {
  switch (what) {
    case kComponentCloseSelect:
      return kClose;
    case kComponentCanDoSelect:
      return kCanDo;
    case kComponentVersionSelect:
      return kVersion;
    case kComponentTargetSelect:
      return kTarget;
    case -8:
    case 37:
      return 45;
    case 40:
      return 46;
    case 41:
      return 47;
    case 43:
      return 48;
    default:
      if (what >= 0 && what <= 36) return kCodecSelectors + what;
      if (what >= 512 && what <= 521) return kPreflight + (what - 512);
      return -1;
  }
}

// ---- base ----------------------------------------------------------------------------

std::array<BaseDispatcher::Handler, kHandlerSlots> BaseDispatcher::DelegatingTable() {
  // Filling every slot first means that a selector a derived table does not override is passed on
  // rather than left as a null handler.
  std::array<Handler, kHandlerSlots> t;
  t.fill(&BaseDispatcher::Delegate);
  return t;
}

ComponentResult BaseDispatcher::Delegate(ComponentParameters* p) {
  return qt_->qt->DelegateComponentCall(p, delegate_);
}

ComponentResult BaseDispatcher::Target(ComponentParameters* p) {
  target_ = Arg<ComponentInstanceRecord>(p, 0);
  return noErr;
}

// The resource handle belongs to this call once fetched, so it is disposed of after the copy. A
// failed fetch leaves the caller's record untouched and returns the error. The leading :: on the
// type is needed because this method hides its name.
ComponentResult BaseDispatcher::CodecInfo(ComponentParameters* p) {
  void* info = Arg<void>(p, 0);
  if (!info) return paramErr;
  Handle h = nullptr;
  const OSErr err =
      qt_->qt->GetComponentResource(reinterpret_cast<Component>(self_), FourCC("cdci"), resource_id_, &h);
  if (h) {
    std::memcpy(info, *h, sizeof(::CodecInfo));
    qt_->qt->DisposeHandle(h);
  }
  return err;
}

// ---- decompressor ----------------------------------------------------------------------

const std::array<BaseDispatcher::Handler, kHandlerSlots>& DecompressDispatcher::Table() const {
  // Built on the first call and shared by all instances, so it may hold nothing that belongs to
  // one instance. Keep it in step with CanDo, which must claim the selectors overridden here.
  static const std::array<Handler, kHandlerSlots> table = [] {
    auto t = DelegatingTable();
    t[kOpen] = H(&DecompressDispatcher::Open);
    t[kClose] = H(&DecompressDispatcher::Close);
    t[kCanDo] = H(&DecompressDispatcher::CanDo);
    t[kVersion] = &DecompressDispatcher::Version;
    t[kTarget] = &DecompressDispatcher::Target;
    t[kCodecSelectors + 0] = &DecompressDispatcher::CodecInfo;
    t[kCodecSelectors + 8] = H(&DecompressDispatcher::CompressedImageSize);
    t[kPreflight + 0] = H(&DecompressDispatcher::Preflight);
    t[kPreflight + 1] = H(&DecompressDispatcher::Initialize);
    t[kPreflight + 2] = H(&DecompressDispatcher::BeginBand);
    t[kPreflight + 3] = H(&DecompressDispatcher::DrawBand);
    for (int s = 4; s <= 6; ++s) t[size_t(kPreflight + s)] = &DecompressDispatcher::Nothing;
    return t;
  }();
  return table;
}

// The pixel type list outlives Close because Preflight lends the handle to the caller; it is
// released only with the dispatcher.
DecompressDispatcher::~DecompressDispatcher() {
  if (pixel_types_) qt_->qt->DisposeHandle(pixel_types_);
}

ComponentResult DecompressDispatcher::Open(ComponentParameters* p) {
  self_ = Arg<ComponentInstanceRecord>(p, 0);
  delegate_ = qt_->qt->OpenDefaultComponent(FourCC("imdc"), FourCC("base"));
  if (!delegate_) return -2003;  // no base decompressor to delegate to
  // Makes this instance the target of the base decompressor, so that calls the base makes on
  // itself come back here first.
  qt_->qt->ComponentSetTarget(delegate_, self_);
  return noErr;
}

ComponentResult DecompressDispatcher::Close(ComponentParameters*) {
  if (delegate_) qt_->qt->CloseComponent(delegate_);
  // Cleared so that a repeated close does not close the base component twice.
  delegate_ = nullptr;
  qt_->qt->SetComponentInstanceStorage(self_, nullptr);
  return noErr;
}

ComponentResult DecompressDispatcher::CanDo(ComponentParameters* p) {
  const intptr_t s = p->params[0];
  return s == 0 || s == 8 || (s >= 512 && s <= 518) || s == -6 || (s >= -4 && s <= -1);
}

ComponentResult DecompressDispatcher::CompressedImageSize(ComponentParameters* p) {
  // (description, data, data size, data procedure, size out)
  const auto* data = Arg<const uint8_t>(p, 1);
  const intptr_t bytes = p->params[2];
  auto* size = Arg<int32_t>(p, 4);
  // The size field ends at byte 27, so 28 bytes are the least that can be read.
  if (!size || !data || bytes < 28) return paramErr;
  // The sample's own size field, plus its 32-byte header: a field no int
  // can hold with the header is a damaged sample, not a size.
  const int64_t whole =
      int64_t(uint32_t(data[24]) << 24 | uint32_t(data[25]) << 16 | uint32_t(data[26]) << 8 | data[27]) + 32;
  // The sum is made in 64 bits so that this test can work. Field bytes 00 00 10 00 give 4096 + 32
  // = 4128; the largest field accepted is 0x7FFFFFDF.
  if (whole > INT32_MAX) return kCodecErr;
  *size = int32_t(whole);
  return noErr;
}

ComponentResult DecompressDispatcher::Preflight(ComponentParameters* p) {
  auto* d = Arg<CodecDecompressParams>(p, 0);
  if (!d || !d->capabilities || !d->imageDescription || !*d->imageDescription) return paramErr;
  const ImageDescription& desc = **d->imageDescription;
  CodecCapabilities& caps = *d->capabilities;
  caps.wantedPixelSize = 32;
  caps.bandMin = 1, caps.bandInc = 1;
  // Asks for room to the right of the image for the pixels a decoded line writes past its width.
  // DrawBand checks the destination row against the same padding.
  caps.extendWidth = int16_t(codec_->Padding(desc.width));
  caps.extendHeight = 0;
  caps.flags = 0x12000;
  d->requestedBufferWidth = desc.width;
  d->requestedBufferHeight = desc.height;
  // The list and wide_pixels_ are settled together on the first preflight and kept for later ones,
  // so the format asked for and the format DrawBand writes stay the same.
  if (!pixel_types_) {
    pixel_types_ = qt_->qt->NewHandle(2 * sizeof(OSType));
    if (!pixel_types_) return memFullErr;
    auto* list = reinterpret_cast<OSType*>(*pixel_types_);
    wide_pixels_ = IsB64a(d->dstPixMap);
    list[0] = wide_pixels_ ? kB64a : 32;
    // A zero entry ends the list, hence room for two entries with one format.
    list[1] = 0;
  }
  d->wantedDestinationPixelTypes = reinterpret_cast<OSType**>(pixel_types_);
  return noErr;
}

ComponentResult DecompressDispatcher::Initialize(ComponentParameters* p) {
  auto* cap = Arg<ImageSubCodecDecompressCapabilities>(p, 0);
  if (!cap) return paramErr;
  // This is the room reserved at codecData, where BeginBand writes a FramePart. If that struct
  // grows past 72 bytes, this number must grow with it.
  cap->decompressRecordSize = 72;
  cap->canAsync = 1;
  return noErr;
}

// Copies what drawing needs into the record, because DrawBand receives only the record and not
// these parameters. The sample and pixel addresses are copied as pointers, so both buffers must
// stay valid until the band is drawn.
ComponentResult DecompressDispatcher::BeginBand(ComponentParameters* p) {
  auto* d = Arg<CodecDecompressParams>(p, 0);
  auto* drp = Arg<ImageSubCodecDecompressRecord>(p, 1);
  if (!d || !drp || !drp->codecData || !d->imageDescription || !*d->imageDescription) return paramErr;
  const ImageDescription& desc = **d->imageDescription;
  auto* part = reinterpret_cast<FramePart*>(drp->codecData);
  part->pixel_format = d->dstPixMap.pixelFormat;
  // Rounded up to even, so 1919 becomes 1920. DrawBand works from image_width, which keeps the
  // true width.
  part->width = (desc.width + 1) & ~1;
  part->height = desc.height;
  part->lines = d->stopLine - d->startLine;
  part->row_bytes = PixMapRowBytes(d->dstPixMap);
  part->frame = d->frameNumber;
  part->image_width = desc.width;
  part->data_size = d->bufferSize;
  part->data = d->data;
  drp->baseAddr = d->dstPixMap.baseAddr;
  drp->rowBytes = part->row_bytes;
  return noErr;
}

ComponentResult DecompressDispatcher::DrawBand(ComponentParameters* p) {
  auto* drp = Arg<ImageSubCodecDecompressRecord>(p, 0);
  if (!drp || !drp->codecData) return paramErr;
  const auto* part = reinterpret_cast<const FramePart*>(drp->codecData);
  if (!part->data || !drp->baseAddr) return noErr;  // a record without data draws nothing
  const int32_t width = part->image_width, height = part->height;
  // Bounds the width before it reaches the codec's row and padding arithmetic.
  if (width <= 0 || width > kMaxWidth || height <= 0) return kCodecErr;
  const PixelKind kind = wide_pixels_ ? PixelKind::kB64a : PixelKind::kArgb32;
  // The sample must hold every line read, and each destination line the
  // pixels written: a short or damaged sample is refused, not read past.
  const int64_t row = codec_->RowBytes(width);
  const int64_t drawn = int64_t(width + codec_->Padding(width)) * BytesPerPixel(kind);
  // The row size is 64-bit, so the product with the height cannot wrap and slip past the test. A
  // negative destination row also fails here, being less than the bytes drawn.
  if (part->data_size < 0 || int64_t(part->data_size) < row * height || part->row_bytes < drawn)
    return kCodecErr;
  const auto* src = reinterpret_cast<const uint8_t*>(part->data);
  auto* dst = reinterpret_cast<uint8_t*>(drp->baseAddr);
  // Draws the full image height in one call; the line count stored by BeginBand is not used.
  for (int32_t i = 0; i < height; ++i)
    codec_->DecodeLine(src + size_t(i) * size_t(row), dst + size_t(i) * size_t(part->row_bytes), kind, width);
  return noErr;
}

// ---- compressor ------------------------------------------------------------------------

const std::array<BaseDispatcher::Handler, kHandlerSlots>& CompressDispatcher::Table() const {
  static const std::array<Handler, kHandlerSlots> table = [] {
    auto t = DelegatingTable();
    t[kOpen] = H(&CompressDispatcher::Open);
    t[kClose] = H(&CompressDispatcher::Close);
    t[kCanDo] = H(&CompressDispatcher::CanDo);
    t[kVersion] = &CompressDispatcher::Version;
    t[kTarget] = &CompressDispatcher::Target;
    t[kCodecSelectors + 0] = &CompressDispatcher::CodecInfo;
    t[kCodecSelectors + 1] = H(&CompressDispatcher::CompressionTime);
    t[kCodecSelectors + 2] = H(&CompressDispatcher::MaxCompressionSize);
    t[kCodecSelectors + 3] = H(&CompressDispatcher::PreCompress);
    t[kCodecSelectors + 4] = H(&CompressDispatcher::BandCompress);
    t[kPreflight + 5] = &CompressDispatcher::Nothing;
    t[kPreflight + 6] = &CompressDispatcher::Nothing;
    return t;
  }();
  return table;
}

ComponentResult CompressDispatcher::Open(ComponentParameters* p) {
  self_ = Arg<ComponentInstanceRecord>(p, 0);
  return noErr;
}

ComponentResult CompressDispatcher::Close(ComponentParameters*) {
  qt_->qt->SetComponentInstanceStorage(self_, nullptr);
  return -2005;
}

ComponentResult CompressDispatcher::CanDo(ComponentParameters* p) {
  const intptr_t s = p->params[0];
  return s == 0 || s == 3 || s == 4 || s == 8 || s == 513 || s == 517 || s == 518 || s == -6 ||
         (s >= -4 && s <= -1);
}

// Snaps the spatial quality to one of two levels: 511 becomes 0 and 512 becomes 1024. Temporal
// quality and time are reported as 0. Each output is optional, and a null pointer is skipped.
ComponentResult CompressDispatcher::CompressionTime(ComponentParameters* p) {
  // (source, rectangle, depth, spatial quality, temporal quality, time)
  if (auto* spatial = Arg<int32_t>(p, 3)) *spatial = *spatial < 512 ? 0 : 1024;
  if (auto* temporal = Arg<int32_t>(p, 4)) *temporal = 0;
  if (auto* time = Arg<uint32_t>(p, 5)) *time = 0;
  return noErr;
}

ComponentResult CompressDispatcher::MaxCompressionSize(ComponentParameters* p) {
  // (source, rectangle, depth, quality, size)
  const auto* rect = Arg<const QTRect>(p, 1);
  auto* size = Arg<int32_t>(p, 4);
  if (!rect || !size) return paramErr;
  // An inverted rectangle gives a negative side and is refused; an empty one is accepted. The
  // result is exact rather than an estimate, since each line takes a fixed number of bytes.
  const int32_t w = rect->right - rect->left, h = rect->bottom - rect->top;
  if (w < 0 || h < 0 || w > kMaxWidth) return paramErr;
  *size = h * codec_->RowBytes(w);
  return noErr;
}

ComponentResult CompressDispatcher::PreCompress(ComponentParameters* p) {
  auto* c = Arg<CodecCompressParams>(p, 0);
  if (!c || !c->capabilities || !c->imageDescription || !*c->imageDescription) return paramErr;
  const ImageDescription& desc = **c->imageDescription;
  CodecCapabilities& caps = *c->capabilities;
  caps.flags = 0x4040000;
  // A 64-bit source is requested by format, with the depth fields zeroed; any other source is
  // requested as 32-bit pixels. Unlike in Preflight, the choice is made anew on each call, and
  // BandCompress relies on the latest one.
  if (IsB64a(c->srcPixMap)) {
    c->wantedSourcePixelType = kB64a;
    c->wantedPixelSize = 0;
    caps.wantedPixelSize = 0;
    wide_pixels_ = true;
  } else {
    c->wantedPixelSize = 32;
    caps.wantedPixelSize = 32;
    wide_pixels_ = false;
  }
  caps.bandMin = 1, caps.bandInc = 1;
  caps.extendWidth = int16_t(codec_->Padding(desc.width));
  caps.extendHeight = 0;
  // Each frame is encoded without reference to another, so temporal quality has no use.
  c->temporalQuality = 0;
  // BandCompress writes rows of this same size, and its limit on the line count keeps it within
  // this buffer.
  c->bufferSize = int32_t(desc.height) * codec_->RowBytes(desc.width);
  return noErr;
}

// Needs PreCompress to have run first, since that sets the pixel kind and requests the buffer. A
// missing buffer or source is a successful no-op that leaves dataSize as it was.
ComponentResult CompressDispatcher::BandCompress(ComponentParameters* p) {
  auto* c = Arg<CodecCompressParams>(p, 0);
  if (!c || !c->imageDescription || !*c->imageDescription) return paramErr;
  if (!c->data || !c->srcPixMap.baseAddr) return noErr;
  ImageDescription& desc = **c->imageDescription;
  const int32_t width = desc.width;
  if (width <= 0 || width > kMaxWidth || desc.height <= 0) return kCodecErr;
  const PixelKind kind = wide_pixels_ ? PixelKind::kB64a : PixelKind::kArgb32;
  const int32_t src_row = PixMapRowBytes(c->srcPixMap);
  const int32_t row = codec_->RowBytes(width);
  // Lines beyond the image would run past the buffer the codec asked for.
  const int32_t lines = c->stopLine - c->startLine;
  // The source row must cover SourcePixels(width), the pixels the encoder reads for a line, and
  // not just the image width.
  if (lines < 0 || lines > desc.height || src_row < codec_->SourcePixels(width) * BytesPerPixel(kind))
    return kCodecErr;
  const auto* src = reinterpret_cast<const uint8_t*>(c->srcPixMap.baseAddr);
  auto* dst = reinterpret_cast<uint8_t*>(c->data);
  for (int32_t i = 0; i < lines; ++i)
    codec_->EncodeLine(dst + size_t(i) * size_t(row), src + size_t(i) * size_t(src_row), width, kind);
  // Counts the full image height rather than the lines in this call. DrawBand refuses a sample
  // shorter than row bytes times height.
  desc.dataSize = row * desc.height;
  return noErr;
}

}  // namespace tfcodec
