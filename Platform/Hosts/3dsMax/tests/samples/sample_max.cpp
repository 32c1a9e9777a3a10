// A sample plug-in library (test code) with two classes: a bitmap I/O device
// that writes the host's 16-bit output through the dithered 8-bit pixels,
// choosing its field handling from the render information, and loads a
// synthetic frame into a host storage; and a utility whose panel watches CTS
// of COM7 on a 50 ms timer and runs a script through the host's engine on
// each rising edge.
#include <max/max.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stays null until the host first asks for a class through LibClassDesc, and is then used to find
// the panel's dialog resource.
HINSTANCE g_instance = nullptr;
// Result line of the latest Write, overwritten by each successful one and handed out by
// SampleLastWrite.
std::string g_last_write;
constexpr int kTimer = 12345;

// One output at a time: OpenOutput stores the bitmap in map and sets open_, Write depends on both,
// and Load is refused while open_ is set.
class SampleIO : public BitmapIO {
 public:
  int ExtCount() override { return 0; }
  const TCHAR* Ext(int) override { return nullptr; }
  const TCHAR* LongDesc() override { return "Sample I/O device"; }
  const TCHAR* ShortDesc() override { return "Sample I/O"; }
  const TCHAR* AuthorName() override { return "Tarnfell"; }
  const TCHAR* CopyrightMessage() override { return "Sample"; }
  unsigned int Version() override { return 110; }
  int Capability() override { return 0x600001C3; }
  void ShowAbout(HWND) override {}
  BOOL ShowControl(HWND parent, DWORD flag) override {
    if (flag != 0x40000000) return FALSE;
    // The picker edits a copy, so cancelling it leaves border_ as it was.
    DWORD colour = border_;
    if (!HSVDlg_Do(parent, &colour, nullptr, nullptr, "Border Colour")) return FALSE;
    border_ = colour;
    return TRUE;
  }
  // Size in bytes of the block that LoadConfigure and SaveConfigure copy; it has to stay equal to
  // the size of config_.
  DWORD EvaluateConfigure() override { return 8; }
  BOOL LoadConfigure(void* block) override {
    std::memcpy(config_, block, 8);
    return TRUE;
  }
  BOOL SaveConfigure(void* block) override {
    if (!block) return FALSE;
    std::memcpy(block, config_, 8);
    return TRUE;
  }
  void GetCfgFilename(TCHAR* name) override {
    std::string dir = TheManager->GetDir(APP_PLUGCFG_DIR);
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    std::snprintf(name, MAX_PATH, "%sSample.cfg", dir.c_str());
  }
  BOOL ReadCfg() override { return FALSE; }
  BOOL WriteCfg() override { return FALSE; }
  BMMRES GetImageInfo(BitmapInfo* info) override {
    info->SetWidth(8), info->SetHeight(4), info->SetType(BMM_TRUE_32), info->SetFlags(MAP_HAS_ALPHA);
    return BMMRES_SUCCESS;
  }
  BitmapStorage* Load(BitmapInfo* info, Bitmap*, BMMRES* status) override {
    if (open_) {
      *status = ProcessImageIOError(info, BMMRES_INVALIDFORMAT);
      return nullptr;
    }
    // The size and type must be in info before Allocate below, which takes the storage's
    // dimensions from it.
    info->SetAspect(1.0f), info->SetFlags(MAP_HAS_ALPHA), info->SetFirstFrame(0), info->SetLastFrame(100);
    info->SetWidth(8), info->SetHeight(4), info->SetType(BMM_TRUE_32);
    BitmapStorage* s = BMMCreateStorage(TheManager, BMM_TRUE_32);
    if (!s || !s->Allocate(info, TheManager, BMM_OPEN_R)) {
      delete s;
      *status = ProcessImageIOError(info, BMMRES_INTERNALERROR);
      return nullptr;
    }
    // The captured bytes become 16-bit channels shifted left by 8.
    for (int y = 0; y < 4; ++y) {
      // Pixel (2, 3) gets r = 60 << 8 = 15360 and g = 180 << 8 = 46080. The largest products are 7
      // * 30 = 210 and 3 * 60 = 180, so each still fits a WORD after the shift.
      BMM_Color_64 line[8];
      for (int x = 0; x < 8; ++x)
        line[x] = BMM_Color_64{WORD((x * 30) << 8), WORD((y * 60) << 8), WORD(200 << 8), WORD(255 << 8)};
      s->PutPixels(0, y, 8, line);
    }
    // Carries the frame range 0 to 100 and the other image details over to the storage, where the
    // caller reads them; the caller also takes over the storage itself.
    s->bi.CopyImageInfo(info);
    return s;
  }
  BMMRES OpenOutput(BitmapInfo* info, Bitmap* m) override {
    // Refusing before anything is assigned keeps the bitmap of an output that is already open.
    if (open_ || !m) return ProcessImageIOError(info, BMMRES_INVALIDFORMAT);
    bi.CopyImageInfo(info);
    // Only the pointer is kept, so the bitmap has to outlive the Write calls that follow.
    map = m;
    open_ = true;
    return BMMRES_SUCCESS;
  }
  BMMRES Write(int) override {
    if (!open_) return ProcessImageIOError(&bi, BMMRES_INVALIDFORMAT);
    BitmapStorage* s = map->Storage();
    // Without a storage both sizes are 0, so the loops below do nothing and the text reports 0x0.
    int w = s ? s->Width() : 0, h = s ? s->Height() : 0;
    int mode = 1;
    // Mode 1 is whole frames, also used when there is no render information; with field rendering,
    // odd first gives 2 and even first gives 3.
    if (RenderInfo* ri = s ? s->GetRenderInfo() : nullptr; ri && ri->fieldRender) mode = ri->fieldOdd ? 2 : 3;
    // The 16-bit storage as it is, summed, and the 8-bit pixels sent.
    unsigned long long sum16 = 0;
    std::vector<BMM_Color_64> line(static_cast<size_t>(w));
    // The channel weights 1, 3, 5 and 7 make swapped channels show up in the sum: r = 2, g = 1
    // adds 5, while r = 1, g = 2 adds 7. A row that cannot be read adds nothing.
    for (int y = 0; y < h; ++y)
      if (s->GetPixels(0, y, w, line.data()))
        for (auto& p : line) sum16 += p.r + 3ull * p.g + 5ull * p.b + 7ull * p.a;
    std::vector<BMM_Color_32> out(size_t(w) * size_t(h));
    // Rows are packed without padding, so at width 16 row 2 starts at element 32.
    for (int y = 0; y < h; ++y) GetDitheredOutputPixels(0, y, w, &out[size_t(y) * size_t(w)], 1);
    char text[160];
    // Pixel (1, 1) sits at index w + 1, which exists only if both sides are at least 2; smaller
    // images print zeros.
    std::snprintf(text, sizeof text, "%dx%d mode %d sum16 %llu px(1,1) %u,%u,%u,%u", w, h, mode, sum16,
                  w > 1 && h > 1 ? out[size_t(w) + 1].r : 0, w > 1 && h > 1 ? out[size_t(w) + 1].g : 0,
                  w > 1 && h > 1 ? out[size_t(w) + 1].b : 0, w > 1 && h > 1 ? out[size_t(w) + 1].a : 0);
    g_last_write = text;
    return BMMRES_SUCCESS;
  }
  int Close(int) override { return TRUE; }

 private:
  bool open_ = false;
  DWORD border_ = 0;
  uint8_t config_[8] = {};
};

class SampleIODesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  // Each call makes a separate device with its own open state, unlike the utility, which is one
  // shared object.
  void* Create(BOOL) override { return new SampleIO; }
  const TCHAR* ClassName() override { return "Sample I/O"; }
  SClass_ID SuperClassID() override { return BMM_IO_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0x11223344, 0x55667788); }
  const TCHAR* Category() override { return "Bitmap I/O"; }
  const TCHAR* InternalName() override { return "Sample_IO"; }
  HINSTANCE HInstance() override { return g_instance; }
};

// ---- the utility ---------------------------------------------------------------------
class SampleTrigger : public UtilityObj {
 public:
  void BeginEditParams(Interface* ip, IUtil* iu) override {
    ip_ = ip, iu_ = iu;
    // Passing this as the page's parameter is what lets the static PanelProc find the object in
    // WM_INITDIALOG.
    page_ = ip->AddRollupPage(g_instance, MAKEINTRESOURCEA(110), &PanelProc, "Sample Trigger",
                              reinterpret_cast<LPARAM>(this), 0, 4000);
  }
  void EndEditParams(Interface* ip, IUtil*) override {
    if (page_) ip->DeleteRollupPage(page_);
    page_ = nullptr;
    ip_ = nullptr, iu_ = nullptr;
    // The port was opened by PanelProc in WM_INITDIALOG, so each opening of the panel pairs with
    // one close here.
    if (port_) CloseHandle(port_);
    port_ = nullptr;
  }
  // Empty because the object is the static g_trigger, which must not be deleted.
  void DeleteThis() override {}

  // A port that did not open, or a failed status query, reads as low, so neither can start the
  // script.
  bool Cts() {
    DWORD status = 0;
    return port_ && GetCommModemStatus(port_, &status) && (status & MS_CTS_ON);
  }
  void RunScript() {
    char path[261] = {};
    GetDlgItemTextA(page_, 1071, path, sizeof path);
    std::string text = "fileIn \"";
    // Backslashes are doubled because the path goes inside a script string literal, where a single
    // one begins an escape: C:\a.ms is written as C:\\a.ms.
    for (const char* p = path; *p; ++p) text += *p == '\\' ? "\\\\" : std::string(1, *p);
    text += "\"";
    if (text.size() > 1022) text.resize(1022);
    init_thread_locals();
    MAXScript_TLS* tls = thread_locals();
    // The engine's error frame is replaced during the run and put back at the end, whether or not
    // the script threw.
    void* saved = tls->error_frame;
    int frame = 0;
    tls->error_frame = &frame;
    StringStream source(text.c_str());
    try {
      Parser parser(tls->current_stdout);
      ip_->RedrawViews(ip_->GetTime(), 1);
      Value* code = parser.compile_all(&source);
      code->eval();
      source.close();
      ip_->RedrawViews(ip_->GetTime(), 4);
    } catch (...) {
      // Compile and run errors both end here and go no further, so the timer handler carries on as
      // after a normal run.
      source.close();
    }
    tls->error_frame = saved;
  }
  static INT_PTR CALLBACK PanelProc(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
    // Null until WM_INITDIALOG has stored the pointer, hence the check in WM_TIMER.
    auto* self = reinterpret_cast<SampleTrigger*>(GetWindowLongPtrA(page, DWLP_USER));
    switch (msg) {
      case WM_INITDIALOG:
        self = reinterpret_cast<SampleTrigger*>(lp);
        SetWindowLongPtrA(page, DWLP_USER, lp);
        self->page_ = page;
        self->port_ = CreateFileA("COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // CreateFileA reports failure with INVALID_HANDLE_VALUE, while Cts and EndEditParams test
        // for null.
        if (self->port_ == INVALID_HANDLE_VALUE) self->port_ = nullptr;
        // Starting from the present level means a line that is already high when the panel opens
        // does not count as an edge.
        self->armed_ = self->Cts();
        self->hold_off_ = 0;
        SetTimer(page, kTimer, 50, nullptr);
        return TRUE;
      case WM_TIMER: {
        if (!self || wp != kTimer) return FALSE;
        bool level = self->Cts();
        SetDlgItemTextA(page, 1074, level ? "High" : "Low");
        // After a run the next 10 ticks only count down, so another run can start on the 11th at
        // the earliest, about 550 ms later at 50 ms a tick.
        if (self->hold_off_ > 0) {
          --self->hold_off_;
        } else if (level && !self->armed_) {
          self->RunScript();
          self->armed_ = true;
          self->hold_off_ = 10;
        }
        // Also done during the countdown, so a drop and new rise in that time still runs the
        // script afterwards if the line is then high.
        if (!level) self->armed_ = false;
        return TRUE;
      }
      case WM_DESTROY:
        KillTimer(page, kTimer);
        return FALSE;
    }
    return FALSE;
  }

 private:
  Interface* ip_ = nullptr;
  IUtil* iu_ = nullptr;
  HWND page_ = nullptr;
  HANDLE port_ = nullptr;
  // True while the current high level has already been dealt with; a low reading clears it.
  bool armed_ = false;
  int hold_off_ = 0;
};
SampleTrigger g_trigger;

class SampleTriggerDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL) override { return &g_trigger; }
  const TCHAR* ClassName() override { return "Sample Trigger"; }
  SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0x4EF35B9B, 0x50E7512A); }
  const TCHAR* Category() override { return ""; }
};

SampleIODesc g_io_desc;
SampleTriggerDesc g_trigger_desc;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TCHAR* LibDescription() { return "Sample plug-in library 1.10"; }
__attribute__((visibility("default"))) int LibNumberClasses() { return 2; }
// The indexes answered here must match the count from LibNumberClasses; others give null.
__attribute__((visibility("default"))) ClassDesc* LibClassDesc(int i) {
  if (!g_instance) g_instance = reinterpret_cast<HINSTANCE>(GetModuleHandleA("MaxSample.dlu"));
  return i == 0   ? static_cast<ClassDesc*>(&g_io_desc)
         : i == 1 ? static_cast<ClassDesc*>(&g_trigger_desc)
                  : nullptr;
}
__attribute__((visibility("default"))) unsigned long LibVersion() { return VERSION_3DSMAX; }
__attribute__((visibility("default"))) int CanAutoDefer() { return 0; }
// The pointer refers to g_last_write's own buffer, so callers should copy the text before the next
// Write.
__attribute__((visibility("default"))) const char* SampleLastWrite() { return g_last_write.c_str(); }
}
