// Start: the image onto the card's output as one still frame. The card's
// output channel becomes a framestore of the build's video mode in 8-bit
// ARGB; the frame is written to card buffer 0 by DMA and shown. Once
// attached the card is detached again whatever happens, and the device
// object is destroyed.
#include <cstring>
#include <vector>

#include "Loomset3.h"
#include "build_config.h"
#include "export_globals.h"

namespace tfexport {

namespace {

constexpr OSErr kStartFailed = -30201;

int SetProperty(CLoomset4* device, unsigned id, unsigned value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return device->SetCardProperty(id, &v);
}

// The device object of one start; detaches and destroys on every path.
class Card {
 public:
  Card() : device_(LoomsetFactory4()) {}
  ~Card() {
    if (mapped_) device_->system_buffer_unmap(mapped_);
    if (attached_) device_->device_detach();
    if (device_) LoomsetDestroy(device_);
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  bool Attach() {
    int count = 0;
    if (!device_ || device_->device_enumerate(&count) != 0 || count < 1) return false;
    attached_ = device_->device_attach(1, 0) == 0;
    return attached_;
  }

  bool ProgramFramestore() {
    SetProperty(device_, VIDEO_MEMORY_FORMAT, MEM_FMT_ARGB);  // the first answer is not looked at
    if (SetProperty(device_, VIDEO_MEMORY_FORMAT, MEM_FMT_ARGB) != 0) return false;
    if (SetProperty(device_, VIDEO_OUTPUT_FORMAT, kVideoMode) != 0) return false;
    if (SetProperty(device_, VIDEO_UPDATE_FORMAT, UPD_FMT_FRAME) != 0) return false;
    unsigned engine = 0;  // framestore
    return device_->set_video_engine(&engine) == 0;
  }

  // Maps system buffer 2; true with null when the driver gave no address.
  bool Map(uint8_t** buffer) {
    void* address = nullptr;
    if (device_->system_buffer_map(&address, 2) != 0) return false;
    mapped_ = address;
    *buffer = static_cast<uint8_t*>(address);
    return true;
  }
  size_t MappedBytes() const { return mapped_ ? device_->system_buffer_mapped_length(mapped_) : 0; }

  void Show(uint8_t* buffer, unsigned size) {
    unsigned fields = 0;
    device_->wait_output_video_synch(UPD_FMT_FRAME, &fields);
    device_->system_buffer_write_ex(buffer, size, nullptr, 0, 0);
    unsigned key = device_->has_output_key_v4444(0) ? 1 : 0;
    device_->set_output_key_on(&key);
    unsigned on = 1;
    device_->set_output_video(&on);
    device_->wait_output_video_synch(UPD_FMT_FRAME, &fields);
    device_->render_buffer_update(0);
    device_->wait_output_video_synch(UPD_FMT_FRAME, &fields);
  }

 private:
  CLoomset4* device_;
  bool attached_ = false;
  void* mapped_ = nullptr;
};

}  // namespace

void SendImageToCard(ExportGlobals* g) {
  ExportRecord* r = g->record;
  if (r->imageMode == plugInModeBitmap) {
    *g->result = kStartFailed;
    return;
  }
  if (g->fileAlias && r->handleProcs) r->handleProcs->disposeProc(g->fileAlias);
  g->fileAlias = nullptr;
  ReadScriptParameters(g);
  {
    Card card;
    if (!card.Attach() || !card.ProgramFramestore()) {
      *g->result = kStartFailed;
      return;
    }
    const int golden = LoomsetGolden(kVideoMode, MEM_FMT_ARGB, UPD_FMT_FRAME);
    uint8_t* buffer = nullptr;
    if (golden <= 0 || size_t(golden) < size_t(kFrameWidth) * size_t(kFrameHeight) * 4 ||
        !card.Map(&buffer)) {
      *g->result = kStartFailed;
      return;
    }
    // The frame goes through the mapped system buffer when that holds it;
    // a buffer smaller than the frame (a high-definition frame in a
    // driver's buffer of 1 or 2 MB) would be written past its end, so the
    // frame is then made in memory of its own.
    const unsigned size = unsigned(golden);
    std::vector<uint8_t> own;
    if (!buffer || card.MappedBytes() < size) {
      own.assign(size, 0);
      buffer = own.data();
    }
    std::memset(buffer, 0, size);
    CopyImageIntoFrame(g, buffer, kFrameWidth, kFrameHeight);
    card.Show(buffer, size);
  }
  // No more data wanted.
  r->theRectTop = r->theRectLeft = r->theRectBottom = r->theRectRight = 0;
}

}  // namespace tfexport
