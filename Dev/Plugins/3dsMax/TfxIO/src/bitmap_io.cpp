// The bitmap I/O device "Tarnfell I/O": single frames grabbed from the
// card's input, rendered frames sent to its output, the 44-byte settings
// kept with the host's settings and in "TfxIO.cfg".
#include <max/max.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resource.h"
#include "tfxio.h"
#include "video_standards.h"

namespace tfxio {

// Connects the host's bitmap I/O to a video card: a load turns one captured input frame into a
// host bitmap, and a write turns rendered pixels into 32-bit lines and hands them to the card.
// Device objects share one settings record, which lives from the first object's construction to
// the last one's destruction, and one card wrapper, built on first demand from those settings.
// Output has to be opened before it is written, because opening stores the bitmap the pixels are
// later pulled from.
BOOL ShowOutputDialog(HWND parent);
BOOL ShowInputDialog(HWND parent);

namespace {

// Counts the live device objects; the change from 0 to 1 allocates g_config and the change back to
// 0 frees it.
int g_objects = 0;
TFXConfig* g_config = nullptr;
TFCard* g_card = nullptr;

class BitmapIO_TFX : public BitmapIO {
 public:
  BitmapIO_TFX() {
    // The zeroed record leaves configured at 0, which is what makes OpenOutput look for the
    // settings file.
    if (g_objects++ == 0) {
      g_config = new TFXConfig;
      std::memset(g_config, 0, sizeof *g_config);
    }
  }
  ~BitmapIO_TFX() override {
    if (--g_objects == 0) {
      delete g_config;
      g_config = nullptr;
    }
  }
  int ExtCount() override { return 0; }
  const TCHAR* Ext(int) override { return nullptr; }
  const TCHAR* LongDesc() override { return LoadText(IDS_LONG_DESCRIPTION); }
  const TCHAR* ShortDesc() override { return LoadText(IDS_CLASS_NAME); }
  const TCHAR* AuthorName() override { return "Tarnfell"; }
  const TCHAR* CopyrightMessage() override { return "Copyright Tarnfell. All rights reserved."; }
  unsigned int Version() override { return 110; }
  int Capability() override { return 0x600001C3; }
  void ShowAbout(HWND parent) override {
    DialogBoxParamA(ModuleInstance(), MAKEINTRESOURCEA(IDD_ABOUT), parent, &AboutProc, 0);
  }
  BOOL ShowControl(HWND parent, DWORD flag) override {
    if (flag == 0x40000000) {
      BOOL r = ShowOutputDialog(parent);
      // The wrapper gets its video mode when it is built, so after an accepted mode change the old
      // one is dropped and the next MakeCardWrapper builds one with the new mode.
      if (r && g_card && g_card->outputMode() != g_config->videoMode) DestroyCardWrapper();
      return r;
    }
    if (flag == 0x20000000) {
      MakeCardWrapper();
      return ShowInputDialog(parent);
    }
    return FALSE;
  }
  DWORD EvaluateConfigure() override { return sizeof(TFXConfig); }
  // Takes the bytes as they are, without checking any value; the block must hold at least
  // EvaluateConfigure() bytes.
  BOOL LoadConfigure(void* block) override {
    if (!block) return FALSE;
    std::memcpy(g_config, block, sizeof(TFXConfig));
    return TRUE;
  }
  BOOL SaveConfigure(void* block) override {
    if (!block) return FALSE;
    // Marks the record as set, in memory and in the host's copy, so that a later OpenOutput keeps
    // these settings instead of reading the file over them.
    g_config->configured = 1;
    std::memcpy(block, g_config, sizeof(TFXConfig));
    return TRUE;
  }
  void GetCfgFilename(TCHAR* filename) override {
    std::string dir = TheManager ? TheManager->GetDir(APP_PLUGCFG_DIR) : "";
    // The empty test must come first, since back() on an empty string is undefined.
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    dir += "TfxIO.cfg";
    std::snprintf(filename, MAX_PATH, "%s", dir.c_str());
  }
  BOOL ReadCfg() override {
    char name[MAX_PATH + 1] = {};
    GetCfgFilename(name);
    HANDLE f = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return FALSE;
    // Read into a local block first, so a failed or partial read leaves the shared settings
    // untouched.
    uint8_t block[sizeof(TFXConfig)] = {};
    DWORD got = 0;
    const bool whole = GetFileSize(f, nullptr) == sizeof block && ReadFile(f, block, sizeof block, &got, nullptr) &&
                       got == sizeof block;
    CloseHandle(f);
    if (!whole) return FALSE;  // missing, short or longer
    return LoadConfigure(block);
  }
  BOOL WriteCfg() override {
    // The mark is cleared in a copy only: the live record keeps its own, while settings read back
    // from the file still count as not configured and are read again at the next OpenOutput.
    TFXConfig copy = *g_config;
    copy.configured = 0;
    char name[MAX_PATH + 1] = {};
    GetCfgFilename(name);
    HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return FALSE;
    DWORD written = 0;
    const bool whole = WriteFile(f, &copy, sizeof copy, &written, nullptr) && written == sizeof copy;
    // CloseHandle stands first so that the handle is closed even when the write fell short.
    return CloseHandle(f) && whole;
  }
  BMMRES GetImageInfo(BitmapInfo* info) override {
    // A mode without a known standard leaves the width and height in info as they were.
    if (const VideoStandard* s = StandardOf(g_config->videoMode)) info->SetWidth(s->width), info->SetHeight(s->height);
    info->SetAspect(1.0f);
    info->SetFlags(MAP_HAS_ALPHA);
    info->SetType(BMM_TRUE_32);
    info->SetFirstFrame(0), info->SetLastFrame(0);
    return BMMRES_SUCCESS;
  }
  BitmapStorage* Load(BitmapInfo* info, Bitmap*, BMMRES* status) override {
    if (open_) {
      *status = ProcessImageIOError(info, BMMRES_INVALIDFORMAT);
      return nullptr;
    }
    TFCard* card = MakeCardWrapper();
    int w = 0, h = 0;
    const uint8_t* frame = card ? card->captureFrame(&w, &h, g_config->inputFields) : nullptr;
    if (!frame) {
      *status = ProcessImageIOError(info, BMMRES_INVALIDFORMAT);
      return nullptr;
    }
    info->SetAspect(1.0f);
    info->SetFlags(MAP_HAS_ALPHA);
    info->SetFirstFrame(0), info->SetLastFrame(100);
    info->SetWidth(w), info->SetHeight(h);
    info->SetType(BMM_TRUE_32);
    BitmapStorage* s = BMMCreateStorage(TheManager, BMM_TRUE_32);
    if (!s || !s->Allocate(info, TheManager, BMM_OPEN_R)) {
      delete s;
      *status = ProcessImageIOError(info, BMMRES_INTERNALERROR);
      return nullptr;
    }
    // One row buffer serves all lines. Each 8-bit channel moves to the high byte of a 16-bit one,
    // so 128 becomes 32768 and 255 becomes 65280.
    std::vector<BMM_Color_64> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = frame + size_t(y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x, p += 4)
        line[size_t(x)] = BMM_Color_64{WORD(p[0] << 8), WORD(p[1] << 8), WORD(p[2] << 8), WORD(p[3] << 8)};
      s->PutPixels(0, y, w, line.data());
    }
    s->bi.CopyImageInfo(info);
    *status = BMMRES_SUCCESS;
    return s;
  }
  BMMRES OpenOutput(BitmapInfo* info, Bitmap* m) override {
    if (open_ || !m) return ProcessImageIOError(info, BMMRES_INVALIDFORMAT);
    // The result is ignored on purpose of flow: without a usable file the current settings stay in
    // force.
    if (!g_config->configured) ReadCfg();
    bi.CopyImageInfo(info);
    map = m;
    progress_ = info ? info->GetUpdateWindow() : nullptr;
    open_ = true;
    return BMMRES_SUCCESS;
  }
  BMMRES Write(int) override {
    if (!open_ || !map) return ProcessImageIOError(&bi, BMMRES_INVALIDFORMAT);
    BitmapStorage* s = map->Storage();
    const int w = s ? s->Width() : 0, h = s ? s->Height() : 0;
    // Setting 0 follows the render: a field render gives 2 when fieldOdd is set and 3 otherwise,
    // and anything else, including absent render info, gives 1, where every line is fetched.
    int mode = g_config->outputFields;
    if (mode == 0) {
      mode = 1;
      if (RenderInfo* ri = s ? s->GetRenderInfo() : nullptr; ri && ri->fieldRender) mode = ri->fieldOdd ? 2 : 3;
    }
    std::vector<BMM_Color_32> px(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0));
    auto line = [&](int y) { return &px[size_t(y) * size_t(w)]; };
    for (int i = 0; i < h; ++i) {
      if (mode == 2) {
        if (i % 2) continue;
        GetDitheredOutputPixels(0, i, w, line(i), 1);
        if (i + 1 < h) std::memcpy(line(i + 1), line(i), size_t(w) * 4);
      } else if (mode == 3) {
        if (i % 2 == 0) continue;
        GetDitheredOutputPixels(0, i, w, line(i), 1);
        std::memcpy(line(i - 1), line(i), size_t(w) * 4);
      } else {
        GetDitheredOutputPixels(0, i, w, line(i), 1);
      }
    }
    // An odd height in odd-field mode: the last line repeats the odd line above it.
    if (mode == 3 && h % 2 == 1 && h > 1) std::memcpy(line(h - 1), line(h - 2), size_t(w) * 4);
    // Shows the alpha channel as an opaque grey picture: alpha 128 becomes 128, 128, 128, 255. It
    // runs after the line doubling, so repeated lines are converted too.
    if (g_config->viewChannels == 1)
      for (auto& p : px) p = BMM_Color_32{p.a, p.a, p.a, 255};
    // Reports 50 of 100 once the pixels are ready; the full 100 follows only after the frame was
    // handed to the card.
    if (progress_) SendMessageA(progress_, 0x520, 50, 100);
    TFCard* card = MakeCardWrapper();
    // Without a card the frame goes nowhere: the host is told, as a load is.
    if (!card || !card->HasDevice()) return ProcessImageIOError(&bi, BMMRES_INVALIDFORMAT);
    card->writeFrame(w, h, reinterpret_cast<const uint8_t*>(px.data()), *g_config);
    if (progress_) SendMessageA(progress_, 0x520, 100, 100);
    return BMMRES_SUCCESS;
  }
  int Close(int) override { return TRUE; }

 private:
  static INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_INITDIALOG) {
      CenterWindow(dialog, GetParent(dialog));
      return TRUE;
    }
    // IDCANCEL also arrives for the Esc key, so that closes the dialog as well, with result 0.
    if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
      EndDialog(dialog, LOWORD(wparam) == IDOK ? 1 : 0);
      return TRUE;
    }
    return FALSE;
  }
  bool open_ = false;
  HWND progress_ = nullptr;
};

class TFXClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL) override { return new BitmapIO_TFX; }
  const TCHAR* ClassName() override { return LoadText(IDS_CLASS_NAME); }
  SClass_ID SuperClassID() override { return BMM_IO_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0x5FD118DC, 0x24876352); }
  const TCHAR* Category() override { return LoadText(IDS_CATEGORY); }
  const TCHAR* InternalName() override { return "Tfx_IO"; }
  HINSTANCE HInstance() override { return ModuleInstance(); }
};
TFXClassDesc g_desc;

}  // namespace

// With no device object alive this returns a zeroed stand-by record, separate from the real
// settings. Don't keep the reference: the record behind it is freed with the last device object.
TFXConfig& SharedConfig() {
  static TFXConfig none{};
  return g_config ? *g_config : none;
}
// Returns the pointer by reference, so a caller can replace the shared wrapper itself.
TFCard*& CardWrapper() { return g_card; }
// Mode and keying are passed on only when the wrapper is built; an existing one is returned
// unchanged, whatever the settings say by then.
TFCard* MakeCardWrapper() {
  if (!g_card) {
    g_card = new TFCard(SharedConfig().videoMode, true);
    g_card->setKeyOverLive(SharedConfig().keyOverLive);
  }
  return g_card;
}
void DestroyCardWrapper() {
  delete g_card;
  // Without this reset MakeCardWrapper would hand out the deleted wrapper instead of building a
  // new one.
  g_card = nullptr;
}
ClassDesc* DeviceClassDesc() { return &g_desc; }

}  // namespace tfxio
