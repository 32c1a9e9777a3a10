// A sample output module (test code): it registers itself, its death hook
// and its output functions; keeps 20-byte options (rate in thousandths,
// scan, segmented, matrix, initialised) in named memory handles; asks the
// user in its options dialog (a message box) whether to write at 25 frames
// a second; and writes the rendered frames as a 10-bit 4:2:2 movie through
// the QuickTime file wrapper.
#include <TXQTPremiere.h>
#include <aftereffects/aegp.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Drives one movie writer through a host's callback table, with the settings travelling as copies
// in host memory handles. GPMain_IO acquires the suites, fills the table and creates the writer;
// Death undoes that. InitOutputSpec attaches options to an output spec, the dialog edits them, and
// StartAdding turns them into a file description and allocates the frame buffer. AddFrame converts
// into that buffer and writes it, until EndAdding closes the movie. Writer, buffer and dimensions
// are globals shared by the callbacks, so renders cannot overlap and StartAdding must come before
// AddFrame.
struct Options {
  int32_t rate;  // thousandths of a frame a second
  int32_t scan;  // 1 interlaced, 2 progressive
  uint8_t segmented, pad1[3];
  int32_t matrix;
  uint8_t initialised, pad2[3];
};
// The pads round each flag up to four bytes, giving five groups of 4, so 20. ReadOptions and
// DisposeOutputOptions recognise an options block by its size alone, so a new field changes which
// handles they accept.
static_assert(sizeof(Options) == 20);

SPBasicSuite* g_basic = nullptr;
AEGP_PluginID g_id = 0;
const AEGP_MemorySuite1* g_mem = nullptr;
const AEGP_IOOutSuite4* g_out = nullptr;
const AEGP_IOInSuite4* g_in = nullptr;
// Created once by GPMain_IO and reused: StartAdding opens a file on it, EndAdding closes that
// file, and Death deletes the object.
TXQTPremiere* g_movie = nullptr;
int32_t g_width = 0, g_height = 0;
uint8_t* g_frame = nullptr;  // one v210 frame, page-aligned
size_t g_frame_bytes = 0;

// Copies the options into a new handle that passes to the caller. The memory may be touched only
// between lock and unlock.
A_Err NewOptions(const Options& o, AEGP_MemHandle* out) {
  if (A_Err e = g_mem->AEGP_NewMemHandle(g_id, "Sample options", sizeof o, 0, out)) return e;
  void* p;
  g_mem->AEGP_LockMemHandle(*out, &p);
  std::memcpy(p, &o, sizeof o);
  g_mem->AEGP_UnlockMemHandle(*out);
  return A_Err_NONE;
}

// Copies the options out only if the handle exists and holds exactly one Options. On failure *o is
// left as it was, which InitOutputSpec and GetFlatOutputOptions rely on to keep their zeroed or
// default values.
bool ReadOptions(void* h, Options* o) {
  uint32_t size = 0;
  if (!h || g_mem->AEGP_GetMemHandleSize(static_cast<AEGP_MemHandle>(h), &size) || size != sizeof *o)
    return false;
  void* p;
  g_mem->AEGP_LockMemHandle(static_cast<AEGP_MemHandle>(h), &p);
  std::memcpy(o, p, sizeof *o);
  g_mem->AEGP_UnlockMemHandle(static_cast<AEGP_MemHandle>(h));
  return true;
}

// Default hands the call back to the host's own handling, while Nothing reports success without
// doing any work; GPMain_IO picks one of them for each callback this module does not implement.
A_Err Default(void*, AEIO_OutSpecH) { return AEIO_Err_USE_DFLT_CALLBACK; }
A_Err Nothing(void*, AEIO_OutSpecH) { return A_Err_NONE; }

A_Err GetDepths(void*, AEIO_OutSpecH, int32_t* which) {
  *which = 128;
  return A_Err_NONE;
}
A_Err NumAuxFiles(void*, AEIO_OutSpecH, int32_t* n) {
  *n = 1;
  return A_Err_NONE;
}
A_Err Idle(void*, int32_t*) { return A_Err_NONE; }
A_Err GetOutputInfo(void*, AEIO_OutSpecH, AEIO_Verbiage* v) {
  std::strcpy(v->name, "Filename");
  std::strcpy(v->type, "Sample QT File");
  std::strcpy(v->sub_type, "No Subtypes Supported");
  return A_Err_NONE;
}

A_Err InitOutputSpec(void*, AEIO_OutSpecH spec, int32_t*) {
  int32_t w, h;
  if (A_Err e = g_out->AEGP_GetOutSpecDimensions(spec, &w, &h)) return e;
  // The accepted sizes all differ in height, so the defaults below can be chosen from the height
  // alone.
  if (!((w == 1920 && h == 1080) || (w == 1280 && h == 720) || (w == 720 && (h == 486 || h == 576)))) {
    MessageBoxA(nullptr, "The frame size is not supported", "Sample QT", MB_OK | MB_ICONERROR);
    return A_Err_PARAMETER;
  }
  Options o{};
  void* current = nullptr;
  g_out->AEGP_GetOutSpecOptionsHandle(spec, &current);
  // Options already on the spec are kept. Otherwise 576 lines give 25 frames a second interlaced,
  // 720 give 59.94 progressive, and 1080 or 486 give 29.97 interlaced.
  if (!ReadOptions(current, &o))
    o = Options{h == 576 ? 25000 : h == 720 ? 59940 : 29970, h == 720 ? 2 : 1, 0, {}, 1, 0, {}};
  AEGP_MemHandle fresh;
  if (A_Err e = NewOptions(o, &fresh)) return e;
  // Setting the new handle returns the one it displaces, which nobody else frees, so it is
  // released here.
  void* old = nullptr;
  A_Err e = g_out->AEGP_SetOutSpecOptionsHandle(spec, fresh, &old);
  if (old) g_mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(old));
  return e;
}

A_Err UserOptionsDialog(void*, AEIO_OutSpecH spec, int32_t* interacted) {
  void* h = nullptr;
  g_out->AEGP_GetOutSpecOptionsHandle(spec, &h);
  Options o;
  if (!ReadOptions(h, &o)) return A_Err_PARAMETER;
  if (MessageBoxA(GetForegroundWindow(), "Write at 25 frames a second?", "Sample v210 Encoder", MB_YESNO) ==
      IDYES) {
    // Edits the spec's own handle in place. ReadOptions has just shown that it holds exactly one
    // Options, so the copy fits and no handle changes owner.
    o.rate = 25000, o.scan = 1, o.initialised = 0;
    void* p;
    g_mem->AEGP_LockMemHandle(static_cast<AEGP_MemHandle>(h), &p);
    std::memcpy(p, &o, sizeof o);
    g_mem->AEGP_UnlockMemHandle(static_cast<AEGP_MemHandle>(h));
    *interacted = 1;
  }
  return A_Err_NONE;
}

A_Err GetFlatOutputOptions(void*, AEIO_OutSpecH spec, AEGP_MemHandle* flat) {
  void* h = nullptr;
  g_out->AEGP_GetOutSpecOptionsHandle(spec, &h);
  // Zeroed first, so a spec without readable options still yields a full 20-byte block, all zeros.
  Options o{};
  ReadOptions(h, &o);
  return NewOptions(o, flat);
}

// Gives the input spec its own copy of the flat block; `flat` itself is neither kept nor freed
// here.
A_Err InflateOptions(void*, AEIO_InSpecH spec, AEGP_MemHandle flat) {
  Options o;
  if (!ReadOptions(flat, &o)) return A_Err_PARAMETER;
  AEGP_MemHandle fresh;
  if (A_Err e = NewOptions(o, &fresh)) return e;
  void* old = nullptr;
  A_Err e = g_in->AEGP_SetInSpecOptionsHandle(spec, fresh, &old);
  if (old) g_mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(old));
  return e;
}

A_Err DisposeOutputOptions(void*, void* options) {
  uint32_t size = 0;
  // Frees only a handle whose size matches an options block; null or any other size is ignored and
  // still reported as success.
  if (options && !g_mem->AEGP_GetMemHandleSize(static_cast<AEGP_MemHandle>(options), &size) && size == 20)
    g_mem->AEGP_FreeMemHandle(static_cast<AEGP_MemHandle>(options));
  return A_Err_NONE;
}

A_Err StartAdding(void*, AEIO_OutSpecH spec, int32_t) {
  void* h = nullptr;
  g_out->AEGP_GetOutSpecOptionsHandle(spec, &h);
  Options o;
  if (!ReadOptions(h, &o)) return A_Err_PARAMETER;
  char path[1024];
  if (A_Err e = g_out->AEGP_GetOutSpecFilePath(spec, path, sizeof path)) return e;
  g_out->AEGP_GetOutSpecDimensions(spec, &g_width, &g_height);
  TXFileInfoTag info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.recordSize = sizeof info;
  info.hasVideo = 1;
  info.video.kind = 1, info.video.bits = 10, info.video.wordSize = 32;
  info.video.width = g_width, info.video.height = g_height;
  // The rate is timeScale / frameDuration. Thousandths divided by 10 over a fixed 100 keep two
  // decimals: 29970 becomes 2997 / 100 = 29.97.
  info.video.timeScale = o.rate / 10, info.video.frameDuration = 100;
  // v210 rows are padded to blocks of 48 pixels in 128 bytes: width 1280 gives (1280 + 47) / 48 =
  // 27 blocks, or 3456 bytes. ToV210 computes the same pitch, and the two must stay equal.
  info.video.frameBytes = (g_width + 47) / 48 * 128 * g_height;
  info.video.slotBytes = info.video.frameBytes;
  info.video.fieldMode = o.scan == 2 ? 1 : 0;
  g_frame_bytes = size_t(info.video.frameBytes);
  // The buffer outlives EndAdding, so the one from an earlier render is dropped here before its
  // size may change.
  std::free(g_frame);
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to whole
  // pages; one more page is added after that.
  g_frame = static_cast<uint8_t*>(std::aligned_alloc(4096, (g_frame_bytes + 4095) / 4096 * 4096 + 4096));
  if (!g_frame) return A_Err_ALLOC;
  if (TXQTOpen(g_movie, path, 0x105, &info, 0) != 0) {
    MessageBoxA(nullptr, "Cannot open the output file", "Sample QT", MB_OK | MB_ICONERROR);
    return A_Err_GENERIC;
  }
  return A_Err_NONE;
}

// 8- or 16-bit ARGB to 10-bit 4:2:2 (BT.709), six pixels in four words.
void ToV210(const PF_EffectWorld& w) {
  // Clears the previous frame, so rows below a world shorter than the output are zero rather than
  // stale.
  std::memset(g_frame, 0, g_frame_bytes);
  size_t pitch = size_t((g_width + 47) / 48 * 128);
  for (int y = 0; y < std::min(w.height, g_height); ++y) {
    auto* out = reinterpret_cast<uint32_t*>(g_frame + pitch * size_t(y));
    const uint8_t* row = static_cast<const uint8_t*>(w.data) + size_t(w.rowbytes) * size_t(y);
    std::vector<uint32_t> samples;  // Cb Y Cr Y ...
    for (int x = 0; x < g_width; x += 2) {
      double rgb[2][3];
      for (int k = 0; k < 2; ++k) {
        // A world narrower than the output repeats its last pixel to the right edge instead of
        // reading past the row.
        int xx = std::min(x + k, w.width - 1);
        for (int c = 0; c < 3; ++c) {
          if (w.deep) {
            // Deep pixels are 8 bytes with white at 32768, not 65535. The c + 1 in both branches
            // skips alpha, which comes first.
            uint16_t v;
            std::memcpy(&v, row + size_t(xx) * 8 + 2 * (c + 1), 2);
            rgb[k][c] = v / 32768.0;
          } else {
            rgb[k][c] = row[size_t(xx) * 4 + c + 1] / 255.0;
          }
        }
      }
      auto luma = [](const double* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
      double y0 = luma(rgb[0]), y1 = luma(rgb[1]);
      // Both chroma samples come from the left pixel of the pair, without averaging; only luma is
      // kept for both pixels.
      double cb = (rgb[0][2] - y0) / 1.8556, cr = (rgb[0][0] - y0) / 1.5748;
      // Rounds to the nearest code and clamps to 4 to 1019, as the codes outside are reserved for
      // sync. Luma 1.0 gives 876 + 64 = 940, and neutral chroma gives 512.
      auto q = [](double v, double scale, double offset) {
        return uint32_t(std::clamp(v * scale + offset + 0.5, 4.0, 1019.0));
      };
      samples.push_back(q(cb, 896, 512));
      samples.push_back(q(y0, 876, 64));
      samples.push_back(q(cr, 896, 512));
      samples.push_back(q(y1, 876, 64));
    }
    // Three samples fill a word, lowest bits first, and a short last word is topped up with 64.
    // Width 1280 makes 2560 samples: 853 full words and one holding a single sample.
    for (size_t i = 0; i + 2 < samples.size() + 2; i += 3) {
      uint32_t a = i < samples.size() ? samples[i] : 64, b = i + 1 < samples.size() ? samples[i + 1] : 64,
               c = i + 2 < samples.size() ? samples[i + 2] : 64;
      out[i / 3] = a | (b << 10) | (c << 20);
    }
  }
}

A_Err AddFrame(void*, AEIO_OutSpecH, int32_t, int32_t, const PF_EffectWorld* world) {
  // A frame that cannot be converted or written is dropped; the host is told 0.
  if (!world || !world->data || world->width <= 0 || world->height <= 0 || !g_frame) return A_Err_NONE;
  ToV210(*world);
  TXImageFormatTag tag{};
  tag.buffer = g_frame;
  tag.frameNumber = -1;
  tag.wait = 1;
  TXQTWriteImageFrame(g_movie, &tag);
  return A_Err_NONE;
}

A_Err EndAdding(void*, AEIO_OutSpecH, int32_t) {
  TXQTClose(g_movie);
  return A_Err_NONE;
}

A_Err Death(AEGP_PluginID, void*) {
  TXQTDelete(g_movie);
  g_movie = nullptr;
  TXQTDeinitialize();
  std::free(g_frame);
  g_frame = nullptr;
  g_basic->ReleaseSuite(kAEGPMemorySuite, 1);
  g_basic->ReleaseSuite(kAEGPIOOutSuite, 4);
  g_basic->ReleaseSuite(kAEGPIOInSuite, 4);
  return A_Err_NONE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) A_Err GPMain_IO(SPBasicSuite* basic, int32_t, int32_t,
                                                                  AEGP_PluginID id, void*) {
  if (!basic) return A_Err_MISSING_SUITE;
  g_basic = basic;
  g_id = id;
  const AEGP_RegisterSuite2* reg2 = nullptr;
  const AEGP_RegisterSuite4* reg4 = nullptr;
  const AEGP_UtilitySuite7* util = nullptr;
  if (basic->AcquireSuite(kAEGPMemorySuite, 1, reinterpret_cast<const void**>(&g_mem)))
    return A_Err_MISSING_SUITE;
  if (basic->AcquireSuite(kAEGPIOOutSuite, 4, reinterpret_cast<const void**>(&g_out)) ||
      basic->AcquireSuite(kAEGPIOInSuite, 4, reinterpret_cast<const void**>(&g_in))) {
    basic->ReleaseSuite(kAEGPMemorySuite, 1);
    return A_Err_MISSING_SUITE;
  }
  A_Err err = A_Err_NONE;
  // AcquireSuite returns nonzero on failure. Without this suite the hook is skipped and err stays
  // clear; only a failed registration stops the steps below, which each test err first.
  if (!basic->AcquireSuite(kAEGPRegisterSuite, 2, reinterpret_cast<const void**>(&reg2))) {
    err = reg2->AEGP_RegisterDeathHook(id, &Death, nullptr);
    basic->ReleaseSuite(kAEGPRegisterSuite, 2);
  }
  // Static storage keeps both blocks alive after this function returns and starts every unset
  // field at zero.
  static AEIO_ModuleInfo info{};
  info.signature = 0x4D4F565F;
  std::strcpy(info.name, "Sample QuickTime Export");
  info.flags = 0x8000056;
  info.max_width = 1920, info.max_height = 1080;
  info.num_filetypes = 1, info.num_extensions = 1;
  info.create_kind = {0x4D4F565F, 0x4D4F5646};
  std::memcpy(info.create_ext, ".mov", 4);
  info.read_kind = {0x4D4F565F, 0xFFFFFFFFu};
  std::memcpy(info.read_ext, ".mov", 4);
  static AEIO_FunctionBlock fb{};
  fb.InitInSpecFromFile = fb.InitInSpecInteractive = fb.GetInSpecInfo = fb.OutputInfoChanged = &Nothing;
  fb.OutputFrame = fb.Flush = fb.AddSoundChunk = fb.SeqOptionsDlg = fb.CloseSourceFiles = &Nothing;
  fb.CountUserData = fb.SetUserData = fb.GetUserData = fb.AddMarker = &Nothing;
  fb.DisposeInSpec = fb.SynchInSpec = fb.GetActiveExtent = fb.DrawSparseFrame = fb.GetDimensions = &Default;
  fb.GetDuration = fb.GetTime = fb.GetSound = fb.InqNextFrameTime = fb.SetOutputFile = fb.WriteLabels =
      &Default;
  fb.GetSizes = fb.GetOutputSuffix = fb.VerifyFileImportable = fb.FlattenOptions = &Default;
  fb.InflateOptions = &InflateOptions;
  fb.InitOutputSpec = &InitOutputSpec;
  fb.GetFlatOutputOptions = &GetFlatOutputOptions;
  fb.DisposeOutputOptions = &DisposeOutputOptions;
  fb.UserOptionsDialog = &UserOptionsDialog;
  fb.GetOutputInfo = &GetOutputInfo;
  fb.StartAdding = &StartAdding;
  fb.AddFrame = &AddFrame;
  fb.EndAdding = &EndAdding;
  fb.Idle = &Idle;
  fb.GetDepths = &GetDepths;
  fb.NumAuxFiles = &NumAuxFiles;
  if (!err && !basic->AcquireSuite(kAEGPRegisterSuite, 4, reinterpret_cast<const void**>(&reg4))) {
    err = reg4->AEGP_RegisterIO(id, nullptr, &info, &fb);
    basic->ReleaseSuite(kAEGPRegisterSuite, 4);
  }
  if (!err && !basic->AcquireSuite(kAEGPUtilitySuite, 7, reinterpret_cast<const void**>(&util))) {
    AEGP_PluginID own;
    err = util->AEGP_RegisterWithAEGP(nullptr, "Sample QuickTime Export", &own);
    basic->ReleaseSuite(kAEGPUtilitySuite, 7);
  }
  // The writer is created last, so a failed registration leaves g_movie null.
  if (!err) {
    TXQTInitialize();
    if (TXQTNew(&g_movie) != 0) err = A_Err_ALLOC;
  }
  return err;
}
