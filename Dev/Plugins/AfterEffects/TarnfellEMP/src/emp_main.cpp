// TarnfellEMP: the compositing host's external monitor. Each preview frame
// the host hands over is shown on the card's SDI output: the card's video
// mode and memory format follow the frame's size and depth and the active
// composition's rate, and the pixels are converted into a card buffer that
// the playback thread moves to the card.
#include <aftereffects/aegp.h>
#include <windows.h>

#include <new>

#include "card_output.h"
#include "pixel_convert.h"
#include "selection.h"

namespace tfemp {

namespace {

// Connects the host to the card output. GPMain_EMP installs the heap, creates the preview object
// and registers the callbacks; FrameCallback then passes each frame to Frame, which asks for the
// composition's rate, lets Select choose mode and format, reprograms the card when needed and
// converts the pixels into a free buffer for the playback thread. The callbacks share g_preview,
// which stays null until the entry has run and becomes null again on Release.
const char kEventName[] = "Tarnfell AfterEffects plug-in";

// The host's suites, through its basic suite.
class SuiteHandler : public TarnfellHeapObject {
 public:
  explicit SuiteHandler(SPBasicSuite* basic) : basic_(basic) {}

  // The active composition's frame rate; 0 when the active item is not one.
  double CompositionRate() {
    // The host's function table is tested before use; a rate of 0 stands for unknown in what
    // follows.
    if (!basic_ || !basic_->AcquireSuite || !basic_->ReleaseSuite) return 0;
    const void* item_suite = nullptr;
    double fps = 0;
    if (basic_->AcquireSuite(kAEGPItemSuite, kAEGPItemSuiteVersion10, &item_suite) != A_Err_NONE || !item_suite)
      return 0;
    auto* items = static_cast<const AEGP_ItemSuite10*>(item_suite);
    AEGP_ItemH item = nullptr;
    int32_t type = 0;
    // The item's type is checked before it is used as a composition, and a failing step leaves fps
    // at 0.
    if (items->AEGP_GetActiveItem(&item) == A_Err_NONE && item &&
        items->AEGP_GetItemType(item, &type) == A_Err_NONE && type == AEGP_ItemType_COMP) {
      const void* comp_suite = nullptr;
      if (basic_->AcquireSuite(kAEGPCompSuite, kAEGPCompSuiteVersion9, &comp_suite) == A_Err_NONE && comp_suite) {
        auto* comps = static_cast<const AEGP_CompSuite9*>(comp_suite);
        AEGP_CompH comp = nullptr;
        double rate = 0;
        if (comps->AEGP_GetCompFromItem(item, &comp) == A_Err_NONE && comp &&
            comps->AEGP_GetCompFramerate(comp, &rate) == A_Err_NONE)
          fps = rate;
        basic_->ReleaseSuite(kAEGPCompSuite, kAEGPCompSuiteVersion9);
      }
    }
    // Reached whether or not a composition was found, so the acquired item suite is given back on
    // each path.
    basic_->ReleaseSuite(kAEGPItemSuite, kAEGPItemSuiteVersion10);
    return fps;
  }

 private:
  SPBasicSuite* basic_;
};

class CTarnfellVideoPreview : public TarnfellHeapObject {
 public:
  // The plug-in's operator new can answer null, so suites_ is tested where it is used.
  explicit CTarnfellVideoPreview(SPBasicSuite* basic) : suites_(new SuiteHandler(basic)) {}
  virtual ~CTarnfellVideoPreview() {
    // Deleting the output waits for the playback thread to end.
    delete output_;
    delete suites_;
    if (event_) {
      if (event_set_) {
        // The event is named and manual-reset: another process holding a handle would keep seeing
        // it set after this one closes.
        ResetEvent(event_);
        event_set_ = false;
      }
      CloseHandle(event_);
    }
  }
  void SetFeatures(int features) { features_ = features; }

  void Frame(const EMP_Frame& f) {
    if (!output_) {
      // Made at the first frame, not at load; if the allocation gave null, the next frame tries
      // again.
      output_ = new PreviewCardOutput;
      if (!event_) {
        event_ = CreateEventA(nullptr, TRUE, FALSE, kEventName);
        if (event_) event_set_ = SetEvent(event_) != 0;
      }
    }
    if (!output_) return;
    const double rate = suites_ ? suites_->CompositionRate() : 0;
    int card_type = -1;
    if (output_->HasCard()) card_type = output_->Device()->has_video_cardtype(0);
    Selection sel;
    // A refused frame returns before anything on the card or in the queues has changed.
    if (!Select(FrameFacts{f.width, f.height, f.depth, f.pixel_order, f.row_bytes, f.pixels != nullptr},
                card_type, rate, &sel))
      return;
    const int code = sel.Code();
    // Reprogrammed when the choice changes or when the card no longer reports what was configured.
    // Configure waits for queued buffers to go out, so it is kept off the ordinary frame path.
    if (output_->HasCard() && (code != selection_ || !output_->StillConfigured())) {
      output_->Configure(unsigned(sel.video_mode), unsigned(sel.memory_format));
      output_->StartOutput();
      selection_ = code;
    }
    if (!output_->HasCard() || output_->MemoryFormat() == kNoMemoryFormat || !output_->Configured()) return;
    // Four bytes a pixel for both depths, since 64-bit pixels are converted down: 1920 x 1080
    // needs 8294400 bytes.
    const size_t frame_bytes = size_t(f.width) * size_t(f.height) * 4;
    if (output_->BufferSize() < frame_bytes) return;
    // From here each path has to send the buffer or return it; there are at most two, and a lost
    // one stays lost until the next Configure.
    uint8_t* buffer = output_->TakeFreeBuffer();
    if (!buffer) return;  // both buffers still queued for the card: the frame is dropped
    unsigned format = kNoMemoryFormat;
    // Asked of the card itself, so the conversion fits the format in force now.
    output_->Device()->get_video_memory_format(&format);
    memory_format_ = int(format);
    const auto* src = static_cast<const uint8_t*>(f.pixels);
    bool send = false;
    if (f.depth == 32) {
      // Pixel order 1 needs its four bytes reversed for this format; the other accepted pairs are
      // copied as they are.
      if (format == MEM_FMT_ARGB && f.pixel_order == 1) {
        SwapFrame8(buffer, src, f.height, f.width, f.row_bytes, features_);
        send = true;
      } else if (format == MEM_FMT_ARGB || (format == MEM_FMT_ARGB_PC && f.pixel_order == 1)) {
        // False means that the rows have no padding and nothing was copied: the host's pixels go
        // straight to the card and the unused buffer goes back.
        if (!CopyFrame8(buffer, src, f.height, f.width, f.row_bytes)) {
          output_->SendDirect(src, unsigned(frame_bytes));
          output_->ReturnFreeBuffer(buffer);
          return;
        }
        send = true;
      }
    } else if (f.depth == 64) {
      if (format == MEM_FMT_ARGB) {
        ConvertFrame16To8(buffer, src, f.height, f.width, f.row_bytes, features_);
        send = true;
      } else if (format == MEM_FMT_DPX) {
        ConvertFrame16To10(buffer, src, f.height, f.width, f.row_bytes, features_);
        send = true;
      }
    }
    // A depth and format without a converter leave send false, and the frame is not shown.
    if (send)
      output_->SendBuffer(buffer);
    else
      output_->ReturnFreeBuffer(buffer);
  }

 private:
  HANDLE event_ = nullptr;
  bool event_set_ = false;
  PreviewCardOutput* output_ = nullptr;
  int selection_ = -1;
  int memory_format_ = int(kNoMemoryFormat);
  SuiteHandler* suites_;
  int features_ = 0;
};

CAEEMPHeapManager g_heap_manager;
CTarnfellVideoPreview* g_preview = nullptr;

void Release() {
  delete g_preview;
  // Cleared so that a late FrameCallback does nothing and a new entry call has nothing to delete
  // twice.
  g_preview = nullptr;
}

A_Err Query(void*, int32_t* answer) {
  if (answer) *answer = 1;
  return A_Err_NONE;
}

// Answers no error whatever becomes of the frame.
A_Err FrameCallback(void*, const EMP_Frame* frame) {
  if (g_preview && frame) g_preview->Frame(*frame);
  return A_Err_NONE;
}

}  // namespace
}  // namespace tfemp

extern "C" __declspec(dllexport) A_Err GPMain_EMP(SPBasicSuite*, int32_t, int32_t, AEGP_PluginID,
                                                   EMP_Registration* record) {
  using namespace tfemp;
  // Has to come first, as the new below answers null without a manager.
  InstallHeapManager(&g_heap_manager);
  // Exceptions are stopped here so that none crosses the C interface into the host.
  try {
    if (!record) return A_Err_NONE;
    // A repeated entry call replaces the earlier preview, whose playback thread ends before the
    // new one is made.
    delete g_preview;
    // May be null; the callbacks are registered all the same, and FrameCallback tests the pointer.
    g_preview = new CTarnfellVideoPreview(record->basic);
    record->frame = &FrameCallback;
    record->release = &Release;
    record->query = &Query;
    if (g_preview) g_preview->SetFeatures(ProbeProcessor());
  } catch (...) {
  }
  return A_Err_NONE;
}
