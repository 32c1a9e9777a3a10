// The output module "Tarnfell QuickTime Export": registration with the host,
// the output options in 20-byte handles, the options dialog, and the render
// into a v210 movie of a card video mode.
#include <TXQTPremiere.h>
#include <aftereffects/aegp.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "options.h"
#include "qt_file.h"
#include "video_formats.h"

namespace tfio {

namespace {

// GPMain_IO returns this when the host gives no basic suite or when a suite cannot be acquired.
constexpr A_Err kHostError = A_Err_MISSING_SUITE;  // 0x204
constexpr const char* kName = "Tarnfell QuickTime Export";
constexpr const char* kTitle = "Tarnfell QT";

// The host suites the module uses, acquired once and released at death.
class CController {
 public:
  // Only stores the pointer and the id; no suite is usable until Acquire has returned true.
  CController(SPBasicSuite* basic, AEGP_PluginID id) : basic_(basic), id_(id) {}
  // Testing each pointer lets a controller whose Acquire stopped halfway give back just what it
  // got. The versions must match those in Acquire, as the host looks suites up by name and
  // version.
  ~CController() {
    if (mem) basic_->ReleaseSuite(kAEGPMemorySuite, 1);
    if (out) basic_->ReleaseSuite(kAEGPIOOutSuite, 4);
    if (in) basic_->ReleaseSuite(kAEGPIOInSuite, 4);
    if (item) basic_->ReleaseSuite(kAEGPItemSuite, kAEGPItemSuiteVersion10);
  }
  // Stops at the first suite the host lacks; those acquired before it stay held until the
  // destructor runs.
  bool Acquire() {
    return Get(kAEGPMemorySuite, 1, &mem) && Get(kAEGPIOOutSuite, 4, &out) && Get(kAEGPIOInSuite, 4, &in) &&
           Get(kAEGPItemSuite, kAEGPItemSuiteVersion10, &item);
  }
  // Writes *suite only on success. Each success must be paired with a release: the destructor does
  // it for the four members, GPMain_IO for the register and utility suites it borrows.
  template <typename S>
  bool Get(const char* name, int32_t version, const S** suite) {
    const void* s = nullptr;
    if (basic_->AcquireSuite(name, version, &s) != A_Err_NONE || !s) return false;
    *suite = static_cast<const S*>(s);
    return true;
  }
  SPBasicSuite* basic() const { return basic_; }
  AEGP_PluginID id() const { return id_; }

  const AEGP_MemorySuite1* mem = nullptr;
  const AEGP_IOOutSuite4* out = nullptr;
  const AEGP_IOInSuite4* in = nullptr;
  const AEGP_ItemSuite10* item = nullptr;
  // Filled in by the last step of GPMain_IO and 0 until then.
  AEGP_PluginID owner = 0;  // the id options handles are allocated under

 private:
  SPBasicSuite* basic_;
  AEGP_PluginID id_;
};

// Owned by the module from registration until Death. A non-null value also marks the module as
// registered, and the callbacks reach the host's suites through it.
CController* g_controller = nullptr;
// Supplies the options wherever a handle of the right size is not at hand. InitOutputSpec fits it
// to the frame size, and GetFlatOutputOptions carries the output's rate back into it.
CTFAEBuffer g_options{};  // the module's copy, all zero at load
// File() keeps a pointer to this record, which itself points to g_conversion, so both live at file
// scope to last from StartAdding to EndAdding.
OutputVideoSettings g_settings{};
ConversionRecord g_conversion{};

CTFQTFile& File() {
  static CTFQTFile file;  // one render at a time
  return file;
}

HMODULE ThisModule() {
  HMODULE m = nullptr;
  // Looking the module up by the address of a function inside it finds this DLL and not the host's
  // executable. The reference count is left unchanged, so the caller has nothing to free.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ThisModule), &m);
  return m;
}

void Trace(const char* op) {
  char line[96];
  std::snprintf(line, sizeof line, "In CIOSink::%s\n", op);
  OutputDebugStringA(line);
}

void Refuse(const char* text) { MessageBoxA(nullptr, text, kTitle, MB_OK | MB_ICONERROR); }

// Answers 0 for a null handle or a failed query. That never equals the size of CTFAEBuffer, so
// callers can use one size comparison to turn away missing, broken and foreign handles.
uint32_t SizeOf(void* h) {
  uint32_t size = 0;
  if (!h || g_controller->mem->AEGP_GetMemHandleSize(static_cast<AEGP_MemHandle>(h), &size)) return 0;
  return size;
}

// Reads 20-byte options; false for any other handle.
bool Read(void* h, CTFAEBuffer* o) {
  // On every false return *o is left as it was, and InflateOptions relies on this to keep its
  // preset values.
  if (SizeOf(h) != sizeof *o) return false;
  void* p = nullptr;
  if (g_controller->mem->AEGP_LockMemHandle(static_cast<AEGP_MemHandle>(h), &p) || !p) return false;
  std::memcpy(o, p, sizeof *o);
  g_controller->mem->AEGP_UnlockMemHandle(static_cast<AEGP_MemHandle>(h));
  return true;
}

// Puts a copy of the options into a new host handle, locked only while the bytes are copied. On
// success the handle belongs to the caller, who passes it to the host.
A_Err NewOptions(const CTFAEBuffer& o, AEGP_MemHandle* out) {
  *out = nullptr;
  if (A_Err e = g_controller->mem->AEGP_NewMemHandle(g_controller->owner, "CTFAEBuffer Allocated", sizeof o,
                                                     0, out))
    return e;
  void* p = nullptr;
  if (A_Err e = g_controller->mem->AEGP_LockMemHandle(*out, &p)) return e;
  std::memcpy(p, &o, sizeof o);
  g_controller->mem->AEGP_UnlockMemHandle(*out);
  return A_Err_NONE;
}

// ---- CIOSink -------------------------------------------------------------------------

#define PLAIN(name, answer)          \
  A_Err name(void*, AEIO_OutSpecH) { \
    Trace(#name);                    \
    return answer;                   \
  }
// Each line defines a callback that traces its name and returns a fixed answer. A_Err_NONE accepts
// the call with nothing done; AEIO_Err_USE_DFLT_CALLBACK leaves the work to the host's own
// handling.
PLAIN(InitInSpecFromFile, A_Err_NONE)
PLAIN(InitInSpecInteractive, A_Err_NONE)
PLAIN(GetInSpecInfo, A_Err_NONE)
PLAIN(OutputInfoChanged, A_Err_NONE)
PLAIN(OutputFrame, A_Err_NONE)
PLAIN(Flush, A_Err_NONE)
PLAIN(AddSoundChunk, A_Err_NONE)
PLAIN(SeqOptionsDlg, A_Err_NONE)
PLAIN(CloseSourceFiles, A_Err_NONE)
PLAIN(CountUserData, A_Err_NONE)
PLAIN(SetUserData, A_Err_NONE)
PLAIN(GetUserData, A_Err_NONE)
PLAIN(AddMarker, A_Err_NONE)
PLAIN(DisposeInSpec, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(SynchInSpec, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetActiveExtent, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(DrawSparseFrame, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetDimensions, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetDuration, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetTime, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetSound, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(InqNextFrameTime, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(SetOutputFile, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(WriteLabels, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetSizes, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(GetOutputSuffix, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(VerifyFileImportable, AEIO_Err_USE_DFLT_CALLBACK)
PLAIN(FlattenOptions, AEIO_Err_USE_DFLT_CALLBACK)
#undef PLAIN

A_Err Idle(void*, int32_t*) { return A_Err_NONE; }

A_Err GetDepths(void*, AEIO_OutSpecH, int32_t* which) {
  Trace("GetDepths");
  if (which) *which = 128;
  return A_Err_NONE;
}

A_Err NumAuxFiles(void*, AEIO_OutSpecH, int32_t* count) {
  Trace("NumAuxFiles");
  if (count) *count = 1;
  return A_Err_NONE;
}

A_Err GetOutputInfo(void*, AEIO_OutSpecH, AEIO_Verbiage* v) {
  Trace("GetOutputInfo");
  if (!v) return A_Err_PARAMETER;
  std::snprintf(v->name, sizeof v->name, "%s", "Filename");
  std::snprintf(v->type, sizeof v->type, "%s", "Tarnfell QT File");
  std::snprintf(v->sub_type, sizeof v->sub_type, "%s", "No Subtypes Supported");
  return A_Err_NONE;
}

A_Err InflateOptions(void*, AEIO_InSpecH spec, AEGP_MemHandle flat) {
  Trace("InflateOptions");
  // Only a handle of exactly the options' size is read; any other (a
  // damaged project, another version's options) gives the module's copy.
  CTFAEBuffer o = g_options;
  // The result can be ignored: after a failed read o still holds the module's copy.
  Read(flat, &o);
  AEGP_MemHandle fresh = nullptr;
  if (A_Err e = NewOptions(o, &fresh)) return e;
  void* old = nullptr;
  return g_controller->in->AEGP_SetInSpecOptionsHandle(spec, fresh, &old);
}

// Gives the host a separate handle with the output's options, so that the one in the spec stays
// where it is.
A_Err GetFlatOutputOptions(void*, AEIO_OutSpecH spec, AEGP_MemHandle* flat) {
  Trace("GetFlatOutputOptions");
  if (!flat) return A_Err_PARAMETER;
  void* h = nullptr;
  g_controller->out->AEGP_GetOutSpecOptionsHandle(spec, &h);
  CTFAEBuffer o;
  if (Read(h, &o)) {
    // Only the rate goes back into the module's copy; scan, matrix and segmented keep their
    // values. The mark set next makes InitOutputSpec leave the scan alone from then on.
    g_options.rate = o.rate;
    g_options.initialised = 1;
    o.initialised = 1;
  } else {
    // With no readable options on the output, the module's copy is what gets saved.
    o = g_options;
  }
  return NewOptions(o, flat);
}

A_Err DisposeOutputOptions(void*, void* options) {
  Trace("DisposeOutputOptions");
  // A null handle or one of another size is left alone and still answered with success.
  if (SizeOf(options) == sizeof(CTFAEBuffer))
    g_controller->mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(options));
  return A_Err_NONE;
}

// Prepares the options for a new output: it refuses frame sizes the devices lack, brings the
// module's copy to a valid video mode for the size, and hands the spec a fresh handle with that
// copy.
A_Err InitOutputSpec(void*, AEIO_OutSpecH spec, int32_t*) {
  Trace("InitOutputSpec");
  int32_t w = 0, h = 0;
  if (A_Err e = g_controller->out->AEGP_GetOutSpecDimensions(spec, &w, &h)) return e;
  if (!SupportedSize(w, h)) {
    Refuse("The frame size of the selected composition is not supported by Tarnfell devices!");
    void* current = nullptr;
    g_controller->out->AEGP_GetOutSpecOptionsHandle(spec, &current);
    // Only a handle of the options' size is taken off the spec and freed; anything else there is
    // not this module's to free.
    if (SizeOf(current) == sizeof(CTFAEBuffer)) {
      void* old = nullptr;
      // The spec is cleared first and the handle freed after, so the spec never points to freed
      // memory.
      g_controller->out->AEGP_SetOutSpecOptionsHandle(spec, nullptr, &old);
      if (old) g_controller->mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(old));
    }
    return A_Err_PARAMETER;
  }
  // The rate, scan and segmented flag must together name a mode for this size. If they do not, for
  // example after a change of frame size, the default rate and segmented flag for the size replace
  // them.
  if (videoModeForFormat(g_options.rate, w, h, g_options.scan, g_options.segmented) == kInvalidMode) {
    int32_t scan = 0, rate = 0;
    bool segmented = false;
    defaultFormatForSize(w, h, &scan, &rate, &segmented);
    g_options.rate = rate;
    g_options.segmented = segmented;
    // The scan is replaced only until GetFlatOutputOptions has read an output's options once.
    if (!g_options.initialised) g_options.scan = scan;
  }
  AEGP_MemHandle fresh = nullptr;
  if (A_Err e = NewOptions(g_options, &fresh)) return e;
  void* old = nullptr;
  const A_Err e = g_controller->out->AEGP_SetOutSpecOptionsHandle(spec, fresh, &old);
  // The host hands back the handle that was replaced, and it is freed here. The comparison keeps
  // the handle now in the spec from being freed.
  if (old && old != fresh) g_controller->mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(old));
  return e;
}

A_Err UserOptionsDialog(void*, AEIO_OutSpecH spec, int32_t* interacted) {
  Trace("UserOptionsDialog");
  void* h = nullptr;
  g_controller->out->AEGP_GetOutSpecOptionsHandle(spec, &h);
  // The dialog edits the memory as a CTFAEBuffer, so a handle of any other size is refused before
  // it is locked.
  if (SizeOf(h) != sizeof(CTFAEBuffer)) return A_Err_PARAMETER;
  int32_t w = 0, height = 0;
  g_controller->out->AEGP_GetOutSpecDimensions(spec, &w, &height);
  void* p = nullptr;
  // The lock is held for as long as the dialog is open, because the dialog works directly on the
  // handle's memory.
  if (A_Err e = g_controller->mem->AEGP_LockMemHandle(static_cast<AEGP_MemHandle>(h), &p)) return e;
  const int answer =
      RunOutputOptionsDialog(ThisModule(), GetForegroundWindow(), static_cast<CTFAEBuffer*>(p), w, height);
  g_controller->mem->AEGP_UnlockMemHandle(static_cast<AEGP_MemHandle>(h));
  // Any answer but 1 leaves both the spec's handle and *interacted untouched.
  if (answer == 1) {
    // The edited handle is given back to the host as the output's options.
    void* old = nullptr;
    g_controller->out->AEGP_SetOutSpecOptionsHandle(spec, h, &old);
    // The host may return h itself as the old handle; freeing it then would destroy the options
    // just set.
    if (old && old != h) g_controller->mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(old));
    if (interacted) *interacted = 1;
  }
  return A_Err_NONE;
}

// Turns the options and frame size into a video mode, fills the shared settings and opens the
// movie. AddFrame and EndAdding then work on that open file.
A_Err StartAdding(void*, AEIO_OutSpecH spec, int32_t) {
  Trace("StartAdding");
  void* h = nullptr;
  g_controller->out->AEGP_GetOutSpecOptionsHandle(spec, &h);
  CTFAEBuffer o;
  // Without readable options on the output the render uses the module's copy.
  if (!Read(h, &o)) o = g_options;
  char path[MAX_PATH * 4] = {};
  if (A_Err e = g_controller->out->AEGP_GetOutSpecFilePath(spec, path, sizeof path)) return e;
  int32_t w = 0, height = 0;
  if (A_Err e = g_controller->out->AEGP_GetOutSpecDimensions(spec, &w, &height)) return e;
  const int mode = videoModeForFormat(o.rate, w, height, o.scan, o.segmented);
  if (mode == kInvalidMode) {
    Refuse("Unknown Tarnfell Video Mode");
    return A_Err_PARAMETER;
  }
  const ModeFormat* f = FormatOfMode(mode);
  bool wide = false;
  AEGP_ItemH item = nullptr;
  A_Ratio par{1, 1};
  // The aspect ratio comes from the host's active item, not from the spec. If there is none, the
  // query fails or the denominator is 0, the movie is not marked wide. A pixel ratio of 16:11
  // (1.45) counts as wide, 40:33 (1.21) does not.
  if (!g_controller->item->AEGP_GetActiveItem(&item) && item &&
      !g_controller->item->AEGP_GetItemPixelAspectRatio(item, &par) && par.den)
    wide = double(par.num) / double(par.den) >= 1.42;
  g_conversion = ConversionRecord{0, o.matrix, 0};
  g_settings =
      OutputVideoSettings{mode, 3, uint8_t(wide), f->rate100, 100, f->width, f->height, &g_conversion};
  // The options hold the rate at ten times the scale of rate100, so 25000 there equals 2500 here.
  // Where the two differ, the options' rate replaces the mode table's.
  if (o.rate / 10 != f->rate100) g_settings.rate100 = o.rate / 10;
  // The settings must be complete and attached before the file is opened.
  File().video = &g_settings;
  if (!File().open(path, 0x105)) {
    // The 16 extra bytes hold the 12 characters before the path, so even the longest path fits
    // with its terminator.
    char text[MAX_PATH * 4 + 16];
    std::snprintf(text, sizeof text, "Cannot open %s", path);
    Refuse(text);
    return A_Err_GENERIC;
  }
  return A_Err_NONE;
}

A_Err AddFrame(void*, AEIO_OutSpecH, int32_t, int32_t, const PF_EffectWorld* world) {
  Trace("AddFrame");
  // A frame that cannot be converted or written is reported: the movie
  // keeps the frames before it and the host knows the render failed.
  if (!world || !world->data || world->deep) return A_Err_GENERIC;
  // Row bytes and size come from the world itself, so padded rows are passed on as they are. The
  // two numbers the host gives with the frame are not used.
  if (!File().writeVideo(-1, static_cast<const uint8_t*>(world->data), world->rowbytes, world->width,
                         world->height))
    return A_Err_GENERIC;
  return A_Err_NONE;
}

A_Err EndAdding(void*, AEIO_OutSpecH, int32_t) {
  Trace("EndAdding");
  // The file object is static and stays for the next StartAdding; only the movie is closed.
  File().close();
  return A_Err_NONE;
}

A_Err Death(AEGP_PluginID, void*) {
  // The destructor releases the four suites, so this must run while the host's basic suite still
  // exists.
  delete g_controller;
  g_controller = nullptr;
  return A_Err_NONE;
}

}  // namespace

}  // namespace tfio

using namespace tfio;

extern "C" __declspec(dllexport) A_Err
    GPMain_IO(SPBasicSuite* basic, int32_t, int32_t, AEGP_PluginID id, void*) {
  if (!basic) return kHostError;
  if (g_controller) return A_Err_NONE;  // registered already
  // Until release() below, any early return destroys the controller and gives back the suites it
  // holds.
  auto controller = std::make_unique<CController>(basic, id);
  if (!controller->Acquire()) return kHostError;
  const AEGP_RegisterSuite2* reg2 = nullptr;
  if (!controller->Get(kAEGPRegisterSuite, 2, &reg2)) return kHostError;
  A_Err err = reg2->AEGP_RegisterDeathHook(id, &Death, nullptr);
  // Released before the error is looked at, so that both outcomes give the suite back.
  basic->ReleaseSuite(kAEGPRegisterSuite, 2);
  if (err) return err;
  // Ownership moves to the global here, after the hook that deletes it is registered and before
  // the host learns of any callback that uses it.
  g_controller = controller.release();

  // Static storage keeps both records valid after this function returns and starts them at zero,
  // so fields not set below are 0 or null.
  static AEIO_ModuleInfo info{};
  info.signature = 0x4D4F565F;  // 'MOV_'
  std::snprintf(info.name, sizeof info.name, "%s", kName);
  info.flags = 0x8000056;
  info.max_width = 1920, info.max_height = 1080;
  info.num_filetypes = 1, info.num_extensions = 1;
  info.create_kind = {0x4D4F565F, 0x4D4F5646};  // 'MOV_', 'MOVF'
  // Copies the four characters without a terminating zero.
  std::memcpy(info.create_ext, ".mov", 4);
  info.read_kind = {0x4D4F565F, 0xFFFFFFFFu};
  std::memcpy(info.read_ext, ".mov", 4);
  static AEIO_FunctionBlock fb{};
  fb.InitInSpecFromFile = &InitInSpecFromFile;
  fb.InitInSpecInteractive = &InitInSpecInteractive;
  fb.DisposeInSpec = &DisposeInSpec;
  fb.FlattenOptions = &FlattenOptions;
  fb.InflateOptions = &InflateOptions;
  fb.SynchInSpec = &SynchInSpec;
  fb.GetActiveExtent = &GetActiveExtent;
  fb.GetInSpecInfo = &GetInSpecInfo;
  fb.DrawSparseFrame = &DrawSparseFrame;
  fb.GetDimensions = &GetDimensions;
  fb.GetDuration = &GetDuration;
  fb.GetTime = &GetTime;
  fb.GetSound = &GetSound;
  fb.InqNextFrameTime = &InqNextFrameTime;
  fb.InitOutputSpec = &InitOutputSpec;
  fb.GetFlatOutputOptions = &GetFlatOutputOptions;
  fb.DisposeOutputOptions = &DisposeOutputOptions;
  fb.UserOptionsDialog = &UserOptionsDialog;
  fb.GetOutputInfo = &GetOutputInfo;
  fb.OutputInfoChanged = &OutputInfoChanged;
  fb.SetOutputFile = &SetOutputFile;
  fb.StartAdding = &StartAdding;
  fb.AddFrame = &AddFrame;
  fb.EndAdding = &EndAdding;
  fb.OutputFrame = &OutputFrame;
  fb.WriteLabels = &WriteLabels;
  fb.GetSizes = &GetSizes;
  fb.Flush = &Flush;
  fb.AddSoundChunk = &AddSoundChunk;
  fb.Idle = &Idle;
  fb.GetDepths = &GetDepths;
  fb.GetOutputSuffix = &GetOutputSuffix;
  fb.SeqOptionsDlg = &SeqOptionsDlg;
  fb.NumAuxFiles = &NumAuxFiles;
  fb.CloseSourceFiles = &CloseSourceFiles;
  fb.CountUserData = &CountUserData;
  fb.SetUserData = &SetUserData;
  fb.GetUserData = &GetUserData;
  fb.AddMarker = &AddMarker;
  fb.VerifyFileImportable = &VerifyFileImportable;
  const AEGP_RegisterSuite4* reg4 = nullptr;
  if (!g_controller->Get(kAEGPRegisterSuite, 4, &reg4)) return kHostError;
  err = reg4->AEGP_RegisterIO(id, nullptr, &info, &fb);
  basic->ReleaseSuite(kAEGPRegisterSuite, 4);
  if (err) return err;
  const AEGP_UtilitySuite7* util = nullptr;
  if (!g_controller->Get(kAEGPUtilitySuite, 7, &util)) return kHostError;
  // Provides the id NewOptions allocates under, so it has to succeed before options handles are
  // made.
  err = util->AEGP_RegisterWithAEGP(nullptr, kName, &g_controller->owner);
  basic->ReleaseSuite(kAEGPUtilitySuite, 7);
  return err;
}
