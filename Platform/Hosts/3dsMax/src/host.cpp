// The renderer stand-in: bitmaps and storage, the bitmap manager, device
// services, the command panel with rollup pages, the colour picker, the
// script engine stand-in, and the runs of a library's classes.
#include "maxhost/host.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tarn/clock.h"
#include "tarn/ui_test.h"

namespace maxhost {

namespace {

// The services plug-ins call are free functions with no host argument, so they reach the
// transcript through this pointer. With no host alive they still answer but log nothing.
Host* g_host = nullptr;  // the host of the calls (one at a time)
// Empty means the user cancels. It is process-wide like g_host, and ~Host clears it so that one
// host's answer does not carry over to the next.
std::function<bool(DWORD*)> g_colour;

// Starts with no size, so pixel calls answer 0 until Allocate has succeeded.
class HostStorage : public BitmapStorage {
 public:
  int Allocate(BitmapInfo* info, BitmapManager*, int) override {
    // A refused size leaves the storage as it was, with its old pixels and info. The upper limit
    // also bounds the pixel count that assign is asked for below.
    if (!info || info->Width() <= 0 || info->Height() <= 0 || info->Width() > 16384 || info->Height() > 16384)
      return 0;
    bi.CopyImageInfo(info);
    // A repeated Allocate starts again from transparent black; nothing of the former picture is
    // kept.
    pixels_.assign(size_t(info->Width()) * size_t(info->Height()), BMM_Color_64{0, 0, 0, 0});
    return 1;
  }
  int PutPixels(int x, int y, int count, BMM_Color_64* p) override {
    if (!Inside(x, y, count) || !p) return 0;
    std::copy(p, p + count, pixels_.begin() + ptrdiff_t(size_t(y) * size_t(bi.Width()) + size_t(x)));
    return 1;
  }
  int GetPixels(int x, int y, int count, BMM_Color_64* p) override {
    if (!Inside(x, y, count) || !p) return 0;
    auto from = pixels_.begin() + ptrdiff_t(size_t(y) * size_t(bi.Width()) + size_t(x));
    std::copy(from, from + count, p);
    return 1;
  }
  // Null tells the device that the bitmap carries no render information. Storages from
  // BMMCreateStorage stay that way, since SetRender is called just for the bitmaps OpenOutput
  // builds.
  RenderInfo* GetRenderInfo() override { return has_render_ ? &render_ : nullptr; }
  int Width() override { return bi.Width(); }
  int Height() override { return bi.Height(); }
  void SetRender(const RenderInfo& r, bool has) { render_ = r, has_render_ = has; }

 private:
  bool Inside(int x, int y, int count) const {
    // The run must lie within one row. The count is compared with the room left instead of adding
    // x + count, which could overflow. In a row of 720, x = 700 takes 20 pixels but not 21; x =
    // 720 passes with a count of 0 alone.
    return x >= 0 && y >= 0 && count >= 0 && y < bi.Height() && x <= bi.Width() && count <= bi.Width() - x;
  }
  std::vector<BMM_Color_64> pixels_;
  RenderInfo render_{};
  bool has_render_ = false;
};

// Owns its storage, so the pointer Storage() hands out is valid as long as the bitmap lives and
// must not be deleted by the device.
class HostBitmap : public Bitmap {
 public:
  explicit HostBitmap(std::unique_ptr<HostStorage> s) : storage_(std::move(s)) {}
  BitmapStorage* Storage() override { return storage_.get(); }
  int Width() override { return storage_ ? storage_->Width() : 0; }
  int Height() override { return storage_ ? storage_->Height() : 0; }

 private:
  std::unique_ptr<HostStorage> storage_;
};

class HostManager : public BitmapManager {
 public:
  // The pointer refers to the string in dir, so it holds until the next Host is constructed and
  // assigns a new folder. Any other folder number gives an empty string, not null.
  const TCHAR* GetDir(int which) override { return which == APP_PLUGCFG_DIR ? dir.c_str() : ""; }
  std::string dir;
};
HostManager g_manager;

// A command panel page: the dialog of the plug-in's module, a child of the panel.
HWND MakePage(HINSTANCE instance, const TCHAR* dialog, HWND panel, DLGPROC proc, LPARAM param) {
  // Type 5 is the dialog resource type. The resource is looked up in the plug-in's own module, so
  // instance must be the handle of the library that holds the template.
  HRSRC r = FindResourceA(reinterpret_cast<HMODULE>(instance), dialog, MAKEINTRESOURCEA(5));
  if (!r) return nullptr;
  auto* t = static_cast<LPCDLGTEMPLATE>(LockResource(LoadResource(reinterpret_cast<HMODULE>(instance), r)));
  if (!t) return nullptr;
  // The template is made a child page of the panel.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(static_cast<const void*>(t)),
                            static_cast<const uint8_t*>(static_cast<const void*>(t)) +
                                SizeofResource(reinterpret_cast<HMODULE>(instance), r));
  // An extended template begins with a version word and then 0xFFFF, followed by two 4-byte
  // fields, which puts its style at byte 12 (2 + 2 + 4 + 4). A plain template begins with the
  // style itself.
  bool ex = copy.size() >= 4 && copy[2] == 0xFF && copy[3] == 0xFF;
  size_t style_at = ex ? 12 : 0;
  if (copy.size() < style_at + 4) return nullptr;
  DWORD style;
  std::memcpy(&style, &copy[style_at], 4);
  // WS_CHILD and WS_POPUP exclude each other, so the popup bit has to go before the child bit is
  // set. The change is made in the copy because resource memory is mapped read-only.
  style = (style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME)) | WS_CHILD | WS_VISIBLE;
  std::memcpy(&copy[style_at], &style, 4);
  return CreateDialogIndirectParamA(instance, reinterpret_cast<LPCDLGTEMPLATE>(copy.data()), panel, proc,
                                    param);
}

}  // namespace

}  // namespace maxhost

using namespace maxhost;

extern "C" {
// Points at a static object, so plug-ins may use it whether or not a host exists; the folder is
// empty until the first Host sets it.
BitmapManager* TheManager = &g_manager;
}

// Copies every field, the name and update window included. The flags are replaced here, whereas
// SetFlags can only add bits.
void BitmapInfo::CopyImageInfo(const BitmapInfo* from) {
  if (!from || from == this) return;
  *this = *from;
}

// The caller owns the new storage and must call Allocate before using it, as it has no size yet.
// Types other than BMM_TRUE_32 answer null.
BitmapStorage* BMMCreateStorage(BitmapManager*, UINT type) {
  if (type != BMM_TRUE_32) return nullptr;
  return new HostStorage;
}

// Answers 1 when the whole run was converted and 0 when nothing was written: no bitmap or storage,
// no buffer, an empty run, or a run outside the picture. The gamma argument has no effect.
int BitmapIO::GetDitheredOutputPixels(int x, int y, int count, BMM_Color_32* out, int) {
  BitmapStorage* s = map ? map->Storage() : nullptr;
  if (!s || !out || count <= 0) return 0;
  std::vector<BMM_Color_64> in(static_cast<size_t>(count));
  if (!s->GetPixels(x, y, count, in.data())) return 0;
  // 16 bits to 8 with an ordered dither of a quarter step.
  static const int kDither[2][2] = {{0, 128}, {192, 64}};
  for (int i = 0; i < count; ++i) {
    // Together with the + 128 below, the amount added before the shift is the table entry itself:
    // 0, 128, 192 or 64. The pattern follows the picture's x and y, so it joins up between runs.
    // For 0x8040, only the 192 cell reaches 0x8100 and gives 0x81; the other three give 0x80.
    int d = kDither[y & 1][(x + i) & 1] - 128;
    // The upper clamp matters near white: 0xFFFF + 192 shifts down to 256, which would wrap to 0
    // in a byte.
    auto c8 = [d](WORD v) { return BYTE(std::clamp((int(v) + d + 128) >> 8, 0, 255)); };
    out[i] = BMM_Color_32{c8(in[size_t(i)].r), c8(in[size_t(i)].g), c8(in[size_t(i)].b), c8(in[size_t(i)].a)};
  }
  return 1;
}

// The code comes back unchanged, so a device can return this call's result directly as its own
// status.
BMMRES BitmapIO::ProcessImageIOError(BitmapInfo*, int code) {
  if (g_host) g_host->Log("service ProcessImageIOError " + std::to_string(code));
  return code;
}

int HSVDlg_Do(HWND, DWORD* colour, IPoint2*, HSVCallback*, const TCHAR* name) {
  // The picker function writes the colour through the pointer itself. A null pointer or no picker
  // set counts as cancelled.
  bool ok = colour && g_colour && g_colour(colour);
  if (g_host)
    g_host->Log(std::string("service HSVDlg_Do \"") + (name ? name : "") + "\" -> " +
                (ok ? "chosen" : "cancelled"));
  return ok;
}

void CenterWindow(HWND window, HWND parent) {
  RECT w, p;
  if (!GetWindowRect(window, &w)) return;
  // Without a usable parent the window is centred on the primary screen.
  if (!parent || !GetWindowRect(parent, &p))
    p = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  // Sums of opposite edges give twice the centre. With a parent from 100 to 500 and a window 200
  // wide, x = (600 - 200) / 2 = 200, so the window spans 200 to 400 around 300.
  int x = (p.left + p.right - (w.right - w.left)) / 2, y = (p.top + p.bottom - (w.bottom - w.top)) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace maxhost {

// ---- the script engine stand-in ---------------------------------------------------------
std::vector<std::string>& ScriptRuns() {
  static std::vector<std::string> runs;
  return runs;
}

namespace {
// Evaluation opens no file; it notes the path in ScriptRuns and in the transcript, and answers
// itself so the result is not null.
class FileInValue : public Value {
 public:
  explicit FileInValue(std::string path) : path_(std::move(path)) {}
  Value* eval() override {
    ScriptRuns().push_back("fileIn " + path_);
    if (g_host) g_host->Log("script fileIn \"" + path_ + "\"");
    return this;
  }

 private:
  std::string path_;
};
thread_local MAXScript_TLS t_tls;
// Owns what compile_all returns. The pointers stay valid until the thread ends, even when the
// vector grows, because the values themselves do not move; callers must not delete them.
thread_local std::vector<std::unique_ptr<Value>> t_values;
}  // namespace

}  // namespace maxhost

Value* Parser::compile_all(CharStream* stream) {
  // Other kinds of stream count as empty text, which ends in the CompileError below.
  auto* s = dynamic_cast<StringStream*>(stream);
  std::string text = s ? s->text() : "";
  // fileIn "<path>", backslashes doubled inside the quotes.
  const std::string head = "fileIn \"";
  // The size test keeps the opening quote from being taken for the closing one when the text is
  // just the head. Text after the closing quote, even a line break, makes the statement fail.
  if (text.rfind(head, 0) == 0 && text.size() > head.size() && text.back() == '"') {
    std::string body = text.substr(head.size(), text.size() - head.size() - 1), path;
    bool ok = true;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\') {
        // A backslash must be followed by another, and the pair becomes one: C:\\a.ms in the
        // script gives C:\a.ms. A lone one marks the statement as bad; the scan goes on but its
        // path is dropped.
        if (i + 1 >= body.size() || body[i + 1] != '\\') ok = false;
        ++i;
        path.push_back('\\');
      } else if (body[i] == '"') {
        ok = false;
      } else {
        path.push_back(body[i]);
      }
    }
    if (ok) {
      t_values.push_back(std::make_unique<FileInValue>(path));
      return t_values.back().get();
    }
  }
  // Logged before the throw, so the transcript shows the failed script even if the plug-in
  // swallows the exception.
  if (g_host) g_host->Log("script cannot compile \"" + text + "\"");
  throw CompileError("-- Syntax error: cannot compile \"" + text + "\"");
}

// Resets the calling thread's locals to null pointers; compiled values are kept apart and survive
// it.
void init_thread_locals() { t_tls = MAXScript_TLS{}; }
MAXScript_TLS* thread_locals() { return &t_tls; }

namespace maxhost {

// ---- frames ---------------------------------------------------------------------------------
Frame Frame::Pattern(int width, int height, int frame) {
  Frame f;
  f.width = width, f.height = height;
  // A negative size gives an empty frame, which lets a test offer a device a bad size without
  // touching pixels.
  f.pixels.resize(size_t(std::max(width, 0)) * size_t(std::max(height, 0)));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f.pixels[size_t(y) * size_t(width) + size_t(x)] =
          BMM_Color_64{WORD(x * 256 + frame), WORD(y * 256), 0x8000, 0xFFFF};
  return f;
}

// ---- the host -------------------------------------------------------------------------------
Host::Host(std::string plugcfg_dir) : plugcfg_(std::move(plugcfg_dir)) {
  g_host = this;
  g_manager.dir = plugcfg_;
}

// The order matters: closing the utility runs library code and may use the panel, so it comes
// before the panel and the library go. Storages are released while the library is still loaded, as
// a device may answer a class of its own. Devices are not tracked here; destroy them first, since
// their code lives in the library.
Host::~Host() {
  if (utility_) CloseUtility();
  if (panel_) DestroyWindow(panel_);
  loaded_.clear();
  output_.reset();
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
  // Done late so that closing the utility can still log. The test leaves the pointer alone if a
  // newer host has taken it.
  if (g_host == this) g_host = nullptr;
  g_colour = nullptr;
}

void Host::SetColourPicker(std::function<bool(DWORD*)> answer) { g_colour = std::move(answer); }

void Host::Log(const std::string& line) { transcript_.Log(line); }

std::string Host::TranscriptText() const { return transcript_.Text(); }

// On refusal the error text is set, the library is freed again and the host keeps no class from
// it. Each outcome is logged.
bool Host::Load(const std::string& module, std::string* error) {
  HMODULE m = LoadLibraryA(module.c_str());
  if (!m) {
    *error = module + ": cannot be loaded";
    Log("load " + module + " -> refused: cannot be loaded");
    return false;
  }
  auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
  auto desc = reinterpret_cast<LibDescriptionProc>(get("LibDescription"));
  auto count = reinterpret_cast<LibNumberClassesProc>(get("LibNumberClasses"));
  auto cls = reinterpret_cast<LibClassDescProc>(get("LibClassDesc"));
  auto version = reinterpret_cast<LibVersionProc>(get("LibVersion"));
  // Optional, unlike the other four exports; its answer appears in the transcript only when it
  // exists.
  auto defer = reinterpret_cast<CanAutoDeferProc>(get("CanAutoDefer"));
  if (!desc || !count || !cls || !version) {
    *error = module + ": not a plug-in library (exports missing)";
    Log("load " + module + " -> refused: exports missing");
    FreeLibrary(m);
    return false;
  }
  // Checked before any other export is called, so a library built for another version runs none of
  // them.
  if (version() != VERSION_3DSMAX) {
    *error = module + ": built for another version";
    Log("load " + module + " -> refused: version");
    FreeLibrary(m);
    return false;
  }
  module_ = m;
  const TCHAR* d = desc();
  int n = count();
  Log("load " + module + " \"" + (d ? d : "(null)") + "\" classes " + std::to_string(n) +
      (defer ? " defer " + std::to_string(defer()) : ""));
  // The clamp bounds the loop against a wild count; the transcript line above still shows the
  // count as the library gave it.
  for (int i = 0; i < std::clamp(n, 0, 64); ++i) {
    ClassDesc* c = cls(i);
    if (!c) {
      Log("class " + std::to_string(i) + " -> null");
      // Null descriptors are skipped, so positions in classes_ can differ from the library's own
      // indices.
      continue;
    }
    char ids[64];
    std::snprintf(ids, sizeof ids, "super %lX id (%08lX, %08lX)", c->SuperClassID(), c->ClassID().PartA(),
                  c->ClassID().PartB());
    // The internal name exists only on the newer descriptor; a plain ClassDesc is logged without
    // it.
    auto* c2 = dynamic_cast<ClassDesc2*>(c);
    Log("class " + std::to_string(i) + " \"" + (c->ClassName() ? c->ClassName() : "") + "\" " + ids +
        " public " + std::to_string(c->IsPublic()) + " category \"" + (c->Category() ? c->Category() : "") +
        "\"" + (c2 && c2->InternalName() ? std::string(" internal \"") + c2->InternalName() + "\"" : ""));
    // Borrowed: the descriptor belongs to the library and is not deleted here.
    classes_.push_back(c);
  }
  // Asks for one class past the end, where null is expected. Any other answer is noted but does
  // not refuse the library.
  if (cls(n)) Log("class " + std::to_string(n) + " -> not null past the count");
  return true;
}

ClassDesc* Host::Find(SClass_ID super) const {
  for (ClassDesc* c : classes_)
    if (c->SuperClassID() == super) return c;
  return nullptr;
}

BitmapIO* Host::CreateDevice() {
  ClassDesc* c = Find(BMM_IO_CLASS_ID);
  if (!c) return Log("create device -> no class"), nullptr;
  // The class hands out a void pointer, and this cast makes no adjustment, so Create must return
  // the address of the BitmapIO part. The caller ends the device with DestroyDevice.
  auto* d = static_cast<BitmapIO*>(c->Create(FALSE));
  if (!d) return Log("create device -> null"), nullptr;
  Log("create device \"" + std::string(d->ShortDesc() ? d->ShortDesc() : "") + "\" version " +
      std::to_string(d->Version()) + " capability " + std::to_string(d->Capability()) + " config " +
      std::to_string(d->EvaluateConfigure()) + " bytes");
  return d;
}

BMMRES Host::OpenOutput(BitmapIO* device, const Frame& frame) {
  auto storage = std::make_unique<HostStorage>();
  BitmapInfo info;
  info.SetWidth(frame.width), info.SetHeight(frame.height), info.SetType(BMM_TRUE_32);
  info.SetName("render");
  // An empty size skips allocation: the device sees the requested size in the info and a bitmap of
  // 0x0. Otherwise frame.pixels must hold width times height entries, since rows are read from it
  // directly.
  if (frame.width > 0 && frame.height > 0) {
    storage->Allocate(&info, TheManager, 0);
    for (int y = 0; y < frame.height; ++y)
      storage->PutPixels(0, y, frame.width,
                         const_cast<BMM_Color_64*>(&frame.pixels[size_t(y) * size_t(frame.width)]));
  }
  storage->SetRender(frame.render, frame.has_render_info);
  // The bitmap lives while the device has it open: one the device refuses
  // does not replace the one it holds.
  auto bitmap = std::make_unique<HostBitmap>(std::move(storage));
  // The info is a local, so a device that needs it after this call must copy it; the bitmap
  // outlives the call once accepted.
  BMMRES r = device->OpenOutput(&info, bitmap.get());
  if (r == BMMRES_SUCCESS) output_ = std::move(bitmap);
  Log("call OpenOutput " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " -> " +
      std::to_string(r));
  return r;
}

BMMRES Host::Write(BitmapIO* device, int n) {
  BMMRES r = device->Write(n);
  Log("call Write " + std::to_string(n) + " -> " + std::to_string(r));
  return r;
}

int Host::Close(BitmapIO* device) {
  // The output bitmap is not released here; it stays until the next accepted OpenOutput or the end
  // of the host.
  int r = device->Close(0);
  Log("call Close -> " + std::to_string(r));
  return r;
}

BitmapStorage* Host::Load(BitmapIO* device, BMMRES* status) {
  BitmapInfo info;
  *status = BMMRES_SUCCESS;
  BitmapStorage* s = device->Load(&info, nullptr, status);
  Log("call Load -> " +
      std::string(s ? "storage " + std::to_string(s->Width()) + "x" + std::to_string(s->Height()) : "null") +
      " status " + std::to_string(*status) + " info " + std::to_string(info.Width()) + "x" +
      std::to_string(info.Height()) + " type " + std::to_string(info.Type()) + " frames " +
      std::to_string(info.FirstFrame()) + ".." + std::to_string(info.LastFrame()));
  // The host now owns the storage and frees it in its destructor, so the device must answer a new
  // one for each call and the caller must not delete it.
  if (s) loaded_.emplace_back(s);
  return s;
}

BOOL Host::ShowControl(BitmapIO* device, DWORD flag) {
  // The parent is the command panel, which is null until OpenUtility has first created it.
  BOOL r = device->ShowControl(panel_, flag);
  char f[16];
  std::snprintf(f, sizeof f, "%08X", unsigned(flag));
  Log(std::string("call ShowControl ") + f + " -> " + std::to_string(r));
  return r;
}

BOOL Host::Configure(BitmapIO* device) {
  DWORD size = device->EvaluateConfigure();
  if (size > 65536) return Log("call EvaluateConfigure -> " + std::to_string(size) + " (too large)"), FALSE;
  // Sixteen guard bytes follow the size the device asked for. With a size of 100 the block has 116
  // bytes, and bytes 100 to 115 must still be 0xCD after saving.
  std::vector<uint8_t> block(size + 16, 0xCD);
  BOOL saved = device->SaveConfigure(block.data());
  // A null block must be refused; an answer of TRUE here makes the whole run fail.
  BOOL refused = device->SaveConfigure(nullptr);
  bool kept = std::all_of(block.begin() + size, block.end(), [](uint8_t b) { return b == 0xCD; });
  BOOL loaded = device->LoadConfigure(block.data());
  // Zeroed, so a device that writes no name shows up as an empty one in the transcript.
  TCHAR name[MAX_PATH + 1] = {};
  device->GetCfgFilename(name);
  Log("call EvaluateConfigure -> " + std::to_string(size) + "; SaveConfigure -> " + std::to_string(saved) +
      (kept ? "" : " (wrote past its size)") + ", null block -> " + std::to_string(refused) +
      "; LoadConfigure -> " + std::to_string(loaded) + "; GetCfgFilename -> " + name);
  return saved && loaded && kept && !refused;
}

void Host::DestroyDevice(BitmapIO* device) {
  delete device;
  Log("destroy device");
}

// One utility at a time: close the open one before opening another. The panel window is made on
// first use and kept for later openings.
UtilityObj* Host::OpenUtility() {
  ClassDesc* c = Find(UTILITY_CLASS_ID);
  if (!c) return Log("open utility -> no class"), nullptr;
  if (!panel_)
    panel_ = CreateWindowExA(0, "STATIC", "Command Panel", WS_POPUP | WS_VISIBLE, 0, 0, 240, 400, nullptr,
                             nullptr, nullptr, nullptr);
  utility_ = static_cast<UtilityObj*>(c->Create(FALSE));
  if (!utility_) return Log("open utility -> null"), nullptr;
  Log("open utility \"" + std::string(c->ClassName() ? c->ClassName() : "") + "\"");
  // utility_ and the panel must be set by now, because the plug-in may call back from here to add
  // its page or to close itself.
  utility_->BeginEditParams(this, this);
  return utility_;
}

void Host::CloseUtility() {
  if (!utility_) return;
  UtilityObj* u = utility_;
  // Cleared before the callback, so a CloseUtility call made from within EndEditParams returns at
  // once.
  utility_ = nullptr;
  u->EndEditParams(this, this);
  Log("close utility");
}

// Whole steps are run, so 25 ms in steps of 10 moves the clock by 30. step_ms must be positive or
// the loop does not end.
void Host::Run(int ms, int step_ms) {
  for (int t = 0; t < ms; t += step_ms) {
    // Milliseconds to nanoseconds. On the real clock nothing is advanced or waited for; the
    // messages due are just pumped.
    if (tarn::clock::IsVirtual()) tarn::clock::Advance(int64_t(step_ms) * 1000000);
    tarn::ui::PumpUntilIdle();
  }
}

HWND Host::AddRollupPage(HINSTANCE instance, const TCHAR* dialog, DLGPROC proc, const TCHAR* title,
                         LPARAM param, DWORD flags, int category) {
  // One page is remembered at a time. The dialog procedure gets WM_INITDIALOG during this call,
  // before page_ holds the new handle.
  page_ = MakePage(instance, dialog, panel_, proc, param);
  Log(std::string("service AddRollupPage \"") + (title ? title : "") + "\" category " +
      std::to_string(category) + " -> " + (page_ ? "page" : "null"));
  return page_;
}

void Host::DeleteRollupPage(HWND page) {
  Log(std::string("service DeleteRollupPage") + (page && page == page_ ? "" : " (not a page)"));
  // Only the current page is destroyed; any other handle is logged as not a page and left alone.
  if (page && page == page_) {
    DestroyWindow(page);
    page_ = nullptr;
  }
}

void Host::RedrawViews(TimeValue t, DWORD flag) {
  Log("service RedrawViews " + std::to_string(t) + " flag " + std::to_string(flag));
}

// Empty when page and utility have both been closed. Ask before the host is destroyed, as its
// destructor closes an open utility itself. Devices and storages are not covered.
std::vector<std::string> Host::Unbalanced() const {
  std::vector<std::string> out;
  if (page_) out.push_back("a rollup page left");
  if (utility_) out.push_back("the utility left open");
  return out;
}

}  // namespace maxhost
