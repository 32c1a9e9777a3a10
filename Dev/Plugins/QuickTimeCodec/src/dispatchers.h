// The selector handlers of one open component instance. The base dispatcher
// hands every call to its delegate; the decompressor and compressor serve
// their own selectors through a table of 59 handler slots.
#pragma once

#include <Components.h>

#include <array>
#include <memory>

#include "quicktime.h"
#include "row_codecs.h"

namespace tfcodec {

constexpr int kHandlerSlots = 59;
// The slot a selector is served by, or -1 for a selector no component serves.
int SlotOfSelector(int16_t what);

class BaseDispatcher {
 public:
  using Handler = ComponentResult (BaseDispatcher::*)(ComponentParameters*);
  BaseDispatcher(const QuickTime* qt, std::unique_ptr<RowCodec> codec, short resource_id)
      : qt_(qt), codec_(std::move(codec)), resource_id_(resource_id) {}
  virtual ~BaseDispatcher() = default;

  ComponentResult Dispatch(int slot, ComponentParameters* p) { return (this->*Table()[size_t(slot)])(p); }

 protected:
  virtual const std::array<Handler, kHandlerSlots>& Table() const = 0;
  static std::array<Handler, kHandlerSlots> DelegatingTable();

  ComponentResult Delegate(ComponentParameters* p);
  ComponentResult Version(ComponentParameters*) { return 0x00020001; }
  ComponentResult Target(ComponentParameters* p);
  ComponentResult CodecInfo(ComponentParameters* p);
  ComponentResult Nothing(ComponentParameters*) { return noErr; }

  const QuickTime* qt_;
  ComponentInstance self_ = nullptr;
  ComponentInstance delegate_ = nullptr;
  ComponentInstance target_ = nullptr;
  std::unique_ptr<RowCodec> codec_;
  short resource_id_;
  bool wide_pixels_ = false;  // the other side is 'b64a'
};

class DecompressDispatcher final : public BaseDispatcher {
 public:
  using BaseDispatcher::BaseDispatcher;
  ~DecompressDispatcher() override;

 private:
  const std::array<Handler, kHandlerSlots>& Table() const override;
  ComponentResult Open(ComponentParameters* p);
  ComponentResult Close(ComponentParameters* p);
  ComponentResult CanDo(ComponentParameters* p);
  ComponentResult CompressedImageSize(ComponentParameters* p);
  ComponentResult Preflight(ComponentParameters* p);
  ComponentResult Initialize(ComponentParameters* p);
  ComponentResult BeginBand(ComponentParameters* p);
  ComponentResult DrawBand(ComponentParameters* p);

  Handle pixel_types_ = nullptr;  // the destination pixel types asked for
};

class CompressDispatcher final : public BaseDispatcher {
 public:
  using BaseDispatcher::BaseDispatcher;

 private:
  const std::array<Handler, kHandlerSlots>& Table() const override;
  ComponentResult Open(ComponentParameters* p);
  ComponentResult Close(ComponentParameters* p);
  ComponentResult CanDo(ComponentParameters* p);
  ComponentResult CompressionTime(ComponentParameters* p);
  ComponentResult MaxCompressionSize(ComponentParameters* p);
  ComponentResult PreCompress(ComponentParameters* p);
  ComponentResult BandCompress(ComponentParameters* p);
};

// The codec's part of each frame's decompress record (72 bytes are asked for).
struct FramePart {
  OSType pixel_format;
  int32_t width;  // the image width rounded up to even
  int32_t height;
  int32_t lines;
  int32_t row_bytes;  // of the destination
  int32_t frame;
  int32_t image_width;
  int32_t data_size;  // bytes of the frame's data
  const char* data;
};
static_assert(sizeof(FramePart) <= 72);

}  // namespace tfcodec
