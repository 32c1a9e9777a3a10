// A sample codec component library (test code). It reaches the QuickTime
// runtime as the card's codec does: a "QuickTime.qts" already loaded (loaded
// once more by its full path), else that file in the program's folder, else
// in the folder named by "QuickTime.qts folder" under
// "Software\Apple Computer, Inc.\QuickTime" in HKEY_LOCAL_MACHINE, then
// HKEY_CURRENT_USER; never a bare name, so never the current folder. Its
// decompressor opens the base image decompressor as its delegate, targets
// it at itself and hands it every selector it does not serve; its
// compressor has no delegate. Both read their 'cdci' resource for codec info.
// Its format is 32-bit pixels in lines of four bytes a pixel: the
// decompressor draws bands of it, the compressor packs pixel maps into it
// (their row bytes masked of flag bits).
#include <Components.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Bind fills the whole struct at once. A non-null qt is the mark that binding succeeded, so code
// that calls through g_rt relies on an earlier successful Bind.
struct Runtime {
  HMODULE module = nullptr;
  std::string path;
  const QTDispatcher* qt = nullptr;
  ComponentResult (*call_with_storage)(Handle, ComponentParameters*, ComponentFunction) = nullptr;
  ComponentResult (*call)(ComponentInstance, ComponentParameters*) = nullptr;
};
Runtime g_rt;

// The trailing separator is kept so that callers can append a file name directly:
// "C:\App\host.exe" gives "C:\App\". A path with no separator gives an empty string.
std::string FolderOf(const std::string& p) {
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Returns an empty string when the key or value is missing, of another type or blank, which Bind
// takes as no candidate. Otherwise the result ends in a separator.
std::string RegistryFolder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, "Software\\Apple Computer, Inc.\\QuickTime", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  // The array has one byte more than the size offered to the query and starts zeroed, so a value
  // stored without its terminator still ends inside it.
  char folder[MAX_PATH + 1] = {};
  DWORD type = 0, bytes = MAX_PATH;
  LONG r =
      RegQueryValueExA(key, "QuickTime.qts folder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes);
  RegCloseKey(key);
  // The test for a blank value also guards out.back() below, which is undefined on an empty
  // string.
  if (r != ERROR_SUCCESS || type != REG_SZ || !folder[0]) return {};
  std::string out(folder, strnlen(folder, sizeof folder));
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  return out;
}

// Tries the candidates in order and keeps the first that loads and exports everything needed.
// Success is remembered, failure is not, so a later open searches again.
bool Bind() {
  if (g_rt.qt) return true;
  std::string candidates[4];
  char path[MAX_PATH + 1] = {};
  // GetModuleHandleA takes no reference. Loading the same file again by its path below takes one,
  // which keeps the module in place while g_rt points into it.
  if (HMODULE loaded = GetModuleHandleA("QuickTime.qts"))
    if (DWORD n = GetModuleFileNameA(loaded, path, MAX_PATH); n && n < MAX_PATH) candidates[0] = path;
  // A result equal to the buffer size means the path was cut short, so it is dropped rather than
  // tried as a wrong file name.
  if (DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH); n && n < MAX_PATH)
    candidates[1] = FolderOf(std::string(path, n)) + "QuickTime.qts";
  if (std::string f = RegistryFolder(HKEY_LOCAL_MACHINE); !f.empty()) candidates[2] = f + "QuickTime.qts";
  if (std::string f = RegistryFolder(HKEY_CURRENT_USER); !f.empty()) candidates[3] = f + "QuickTime.qts";
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    HMODULE m = LoadLibraryA(c.c_str());  // a full path: never the current folder
    if (!m) continue;
    auto qt = reinterpret_cast<const QTDispatcher*>(GetProcAddress(m, "theQuickTimeDispatcher"));
    auto cws = reinterpret_cast<decltype(g_rt.call_with_storage)>(
        reinterpret_cast<void*>(GetProcAddress(m, "_CallComponentFunctionWithStorage")));
    auto call =
        reinterpret_cast<decltype(g_rt.call)>(reinterpret_cast<void*>(GetProcAddress(m, "_CallComponent")));
    // The size test rejects a dispatcher table shorter than the one this code was built against,
    // since calls through its later entries would read past its end. Each rejected module gives
    // back its reference before the next try.
    if (!qt || !cws || !call || qt->size < sizeof(QTDispatcher)) {
      FreeLibrary(m);
      continue;
    }
    g_rt = Runtime{m, c, qt, cws, call};
    return true;
  }
  return false;
}

// Packs the first character into the highest byte: "cdci" becomes 0x63646369. The casts to uint8_t
// stop characters above 0x7F from sign-extending into the other bytes, and the array length of 5
// admits only four-character literals.
constexpr OSType FourCC(const char (&s)[5]) {
  return OSType(uint8_t(s[0])) << 24 | OSType(uint8_t(s[1])) << 16 | OSType(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

// Kept in a Handle that serves as the component instance's storage, from open to close. A null
// delegate is what marks an instance as a compressor; Serve chooses by it.
struct Instance {
  ComponentInstance self;
  ComponentInstance delegate;
  ComponentInstance target;
  short cdci_id;
};

// The caller's buffer must have room for 72 bytes. It is left untouched when no resource handle
// comes back, and the lookup's error is returned.
ComponentResult CodecInfo(Instance* in, void* info) {
  if (!info) return paramErr;
  Handle h = nullptr;
  OSErr err =
      g_rt.qt->GetComponentResource(reinterpret_cast<Component>(in->self), FourCC("cdci"), in->cdci_id, &h);
  if (h) {
    std::memcpy(info, *h, 72);
    g_rt.qt->DisposeHandle(h);
  }
  return err;
}

// The codec's part of a frame's decompress record.
struct FramePart {
  OSType format;
  int32_t width, height, lines, row_bytes, frame;  // width rounded up to even
  char* source;
  int32_t image_width;
  int32_t source_bytes;
};
// DrawBand and BeginBand overlay this struct on codecData, whose size is the 72 bytes Initialize
// asks for. Growing it past that means raising both numbers together.
static_assert(sizeof(FramePart) <= 72);

// The sample's format: 32-bit pixels, a line of w x 4 bytes.
int32_t LineBytes(int32_t width) { return width * 4; }

ComponentResult Preflight(CodecDecompressParams* p) {
  if (!p || !p->capabilities || !p->imageDescription) return paramErr;
  ImageDescription& d = **p->imageDescription;
  p->capabilities->wantedPixelSize = 32;
  // A minimum and step of one line allow bands of any height.
  p->capabilities->bandMin = 1, p->capabilities->bandInc = 1;
  p->capabilities->extendWidth = 0, p->capabilities->extendHeight = 0;
  p->capabilities->flags = 0x12000;
  p->requestedBufferWidth = d.width, p->requestedBufferHeight = d.height;
  return noErr;
}

ComponentResult Initialize(ImageSubCodecDecompressCapabilities* cap) {
  if (!cap) return paramErr;
  cap->decompressRecordSize = 72;
  cap->canAsync = 1;
  return noErr;
}

// DrawBand receives only the record, so whatever it needs from the parameters has to be copied
// into it here.
ComponentResult BeginBand(CodecDecompressParams* p, ImageSubCodecDecompressRecord* drp) {
  if (!p || !drp || !drp->codecData || !p->imageDescription) return paramErr;
  ImageDescription& d = **p->imageDescription;
  auto* part = reinterpret_cast<FramePart*>(drp->codecData);
  part->format = p->dstPixMap.pixelFormat;
  // Rounds up to even: 5 becomes 6, 6 stays 6. The exact width is kept separately in image_width,
  // because source lines carry no padding.
  part->width = (d.width + 1) & ~1;
  part->height = d.height;
  part->lines = p->stopLine - p->startLine;
  part->row_bytes = PixMapRowBytes(p->dstPixMap);
  part->frame = p->frameNumber;
  part->source = p->data;
  part->image_width = d.width;
  part->source_bytes = p->bufferSize;
  drp->baseAddr = p->dstPixMap.baseAddr;
  drp->rowBytes = PixMapRowBytes(p->dstPixMap);
  return noErr;
}

ComponentResult DrawBand(ImageSubCodecDecompressRecord* drp) {
  if (!drp || !drp->codecData) return paramErr;
  auto* part = reinterpret_cast<FramePart*>(drp->codecData);
  if (!part->source || !drp->baseAddr) return noErr;  // a record without data does nothing
  // Uses the exact width: 5 pixels make 20 bytes, not 24. With 16-byte lines and 40 source bytes,
  // two rows are copied, as a third would need 48. Each copy takes the shorter of source line and
  // destination row, so neither row is overrun and extra destination bytes stay as they were.
  int32_t line = LineBytes(part->image_width);
  // Only lines the data holds.
  for (int32_t i = 0; i < part->height && int64_t(i + 1) * line <= part->source_bytes; ++i)
    std::memcpy(drp->baseAddr + size_t(i) * size_t(part->row_bytes), part->source + size_t(i) * size_t(line),
                size_t(std::min(line, part->row_bytes)));
  return noErr;
}

ComponentResult PreCompress(CodecCompressParams* p) {
  if (!p || !p->capabilities || !p->imageDescription) return paramErr;
  ImageDescription& d = **p->imageDescription;
  p->capabilities->flags = 0x4040000;
  p->capabilities->wantedPixelSize = 32;
  p->capabilities->bandMin = 1, p->capabilities->bandInc = 1;
  p->capabilities->extendWidth = 0, p->capabilities->extendHeight = 0;
  p->temporalQuality = 0;
  // Room for the whole packed image, the same product BandCompress reports as dataSize: 1920 x
  // 1080 needs 8,294,400 bytes.
  p->bufferSize = d.height * LineBytes(d.width);
  return noErr;
}

ComponentResult BandCompress(CodecCompressParams* p) {
  if (!p || !p->imageDescription) return paramErr;
  if (!p->data || !p->srcPixMap.baseAddr) return noErr;
  ImageDescription& d = **p->imageDescription;
  int32_t line = LineBytes(d.width), src_row = PixMapRowBytes(p->srcPixMap);
  for (int32_t i = 0; i < p->stopLine - p->startLine; ++i)
    std::memcpy(p->data + size_t(i) * size_t(line), p->srcPixMap.baseAddr + size_t(i) * size_t(src_row),
                size_t(std::min(line, src_row)));
  d.dataSize = line * d.height;
  return noErr;
}

// Reached from Entry through the runtime's call_with_storage. Open, close and the registration
// selectors are dealt with in Entry and don't get here.
ComponentResult Serve(Handle storage, ComponentParameters* p) {
  auto* in = storage ? reinterpret_cast<Instance*>(*storage) : nullptr;
  if (!in) return badComponentInstance;
  switch (p->what) {
    case kComponentCanDoSelect: {
      intptr_t s = p->params[0];
      return s == 0 || s == kComponentOpenSelect || s == kComponentCloseSelect ||
             s == kComponentCanDoSelect || s == kComponentVersionSelect || s == kComponentTargetSelect;
    }
    case kComponentVersionSelect:
      // Interface version 2 in the high 16 bits, code version 1 in the low 16.
      return 0x00020001;
    case kComponentTargetSelect:
      in->target = reinterpret_cast<ComponentInstance>(p->params[0]);
      return noErr;
    // Selector 0 asks for the codec info, and both kinds of component answer it.
    case 0:
      return CodecInfo(in, reinterpret_cast<void*>(p->params[0]));
    case kImageCodecPreflightSelect:
      return in->delegate ? Preflight(reinterpret_cast<CodecDecompressParams*>(p->params[0]))
                          : badComponentSelector;
    case kImageCodecInitializeSelect:
      return in->delegate ? Initialize(reinterpret_cast<ImageSubCodecDecompressCapabilities*>(p->params[0]))
                          : badComponentSelector;
    case kImageCodecBeginBandSelect:
      return in->delegate ? BeginBand(reinterpret_cast<CodecDecompressParams*>(p->params[0]),
                                      reinterpret_cast<ImageSubCodecDecompressRecord*>(p->params[1]))
                          : badComponentSelector;
    case kImageCodecDrawBandSelect:
      return in->delegate ? DrawBand(reinterpret_cast<ImageSubCodecDecompressRecord*>(p->params[0]))
                          : badComponentSelector;
    case kImageCodecPreCompressSelect:
      // The test is reversed from the cases above: an instance with a delegate is a decompressor
      // and refuses to compress.
      return in->delegate ? badComponentSelector
                          : PreCompress(reinterpret_cast<CodecCompressParams*>(p->params[0]));
    case kImageCodecBandCompressSelect:
      return in->delegate ? badComponentSelector
                          : BandCompress(reinterpret_cast<CodecCompressParams*>(p->params[0]));
    default:
      // The base decompressor gets the parameters unchanged. As its target is this instance, the
      // calls it makes on its target come back through Entry.
      return in->delegate ? g_rt.qt->DelegateComponentCall(p, in->delegate) : badComponentSelector;
  }
}

// Open and close are handled here because they create and destroy the storage that Serve depends
// on.
ComponentResult Entry(ComponentParameters* p, Handle storage, short cdci_id, bool decompressor) {
  if (!p) return paramErr;
  if (p->what == kComponentOpenSelect) {
    // Must come first: the allocation and every later step go through the bound table.
    if (!Bind()) return -2003;  // cantFindHandler: no runtime
    auto self = reinterpret_cast<ComponentInstance>(p->params[0]);
    Handle h = g_rt.qt->NewHandle(sizeof(Instance));
    if (!h) return memFullErr;
    auto* in = reinterpret_cast<Instance*>(*h);
    *in = Instance{self, nullptr, nullptr, cdci_id};
    g_rt.qt->SetComponentInstanceStorage(self, h);
    if (decompressor) {
      in->delegate = g_rt.qt->OpenDefaultComponent(FourCC("imdc"), FourCC("base"));
      if (!in->delegate) {
        // The instance lets go of the storage before the handle is freed, so it is not left
        // pointing at freed memory.
        g_rt.qt->SetComponentInstanceStorage(self, nullptr);
        g_rt.qt->DisposeHandle(h);
        return -2003;
      }
      g_rt.qt->ComponentSetTarget(in->delegate, self);
    }
    return noErr;
  }
  if (p->what == kComponentCloseSelect) {
    // An instance whose open failed has no storage, so there is nothing to undo.
    if (!storage) return noErr;
    auto* in = reinterpret_cast<Instance*>(*storage);
    // The delegate is closed first, while the storage still holds it. The handle goes last,
    // because in points into it and in->self is read just before.
    if (in->delegate) g_rt.qt->CloseComponent(in->delegate);
    g_rt.qt->SetComponentInstanceStorage(in->self, nullptr);
    g_rt.qt->DisposeHandle(storage);
    return decompressor ? noErr : -2005;
  }
  // Answered before the dispatch, since Serve would return badComponentInstance for a call that
  // has no storage.
  if (p->what == kComponentRegisterSelect || p->what == kComponentUnregisterSelect)
    return badComponentSelector;
  return g_rt.call_with_storage(storage, p, &Serve);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ComponentResult SampleDecompressor(ComponentParameters* p,
                                                                          Handle storage) {
  // The number is the id of the 'cdci' resource CodecInfo loads; the flag makes open attach the
  // base decompressor.
  return Entry(p, storage, 350, true);
}
__attribute__((visibility("default"))) ComponentResult SampleCompressor(ComponentParameters* p,
                                                                        Handle storage) {
  return Entry(p, storage, 270, false);
}
// Where the runtime was found and the table bound (for the tests).
__attribute__((visibility("default"))) const char* SampleRuntimePath() { return g_rt.path.c_str(); }
// Null until a component has been opened with the runtime found.
__attribute__((visibility("default"))) const void* SampleRuntimeDispatcher() { return g_rt.qt; }

}  // extern "C"
