// The external monitor host: the basic suite with the item and composition
// suites, registration, the query, frames and the release, and the books of
// suites acquired.
#include "aehost/monitor.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace aehost {

namespace {
// Suite functions get no host argument, so they find the running host and its composition through
// these two pointers. Scope sets them around each call into the plug-in; H() and C() dereference
// them without a check, so a suite may only be called during such a call and on the same thread.
thread_local MonitorHost* t_host = nullptr;
thread_local const Composition* t_comp = nullptr;

// Handles the suites hand out: the one active item and its composition.
AEGP_ItemH const kItem = reinterpret_cast<AEGP_ItemH>(uintptr_t(0x17E0));
// Like kItem, a made-up value: the suites compare it and hand it out but never follow it as a
// pointer.
AEGP_CompH const kComp = reinterpret_cast<AEGP_CompH>(uintptr_t(0xC0F0));

// "%g" keeps six significant digits and drops trailing zeros: 25.0 logs as "25" and 30000/1001 as
// "29.97".
std::string Fps(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Puts back the previous pointers rather than null, so a callback that drives a second host on
// this thread still finds the first one afterwards.
struct Scope {
  MonitorHost* outer_host;
  const Composition* outer_comp;
  Scope(MonitorHost* h, const Composition* c) : outer_host(t_host), outer_comp(t_comp) {
    t_host = h, t_comp = c;
  }
  ~Scope() { t_host = outer_host, t_comp = outer_comp; }
};

MonitorHost& H() { return *t_host; }
const Composition& C() { return *t_comp; }

// No active item is a successful answer with a null item. A plug-in that passes that null on gets
// 3 from the other functions, since it is not kItem.
A_Err GetActiveItem(AEGP_ItemH* item) {
  if (!item) return H().Log("item GetActiveItem (null out) -> 3"), A_Err_PARAMETER;
  *item = C().active ? kItem : nullptr;
  H().Log(std::string("item GetActiveItem -> ") + (C().active ? "item" : "none"));
  return A_Err_NONE;
}
A_Err GetItemType(AEGP_ItemH item, int32_t* type) {
  if (item != kItem || !type) return H().Log("item GetItemType (bad item) -> 3"), A_Err_PARAMETER;
  *type = C().type;
  H().Log("item GetItemType -> " + std::to_string(C().type));
  return A_Err_NONE;
}
A_Err GetItemDimensions(AEGP_ItemH item, int32_t* w, int32_t* h) {
  if (item != kItem || !w || !h) return H().Log("item GetItemDimensions (bad item) -> 3"), A_Err_PARAMETER;
  *w = C().width, *h = C().height;
  H().Log("item GetItemDimensions -> " + std::to_string(*w) + "x" + std::to_string(*h));
  return A_Err_NONE;
}
A_Err GetItemPixelAspectRatio(AEGP_ItemH item, A_Ratio* r) {
  if (item != kItem || !r) return H().Log("item GetItemPixelAspectRatio (bad item) -> 3"), A_Err_PARAMETER;
  *r = C().pixel_aspect;
  H().Log("item GetItemPixelAspectRatio -> " + std::to_string(r->num) + "/" + std::to_string(r->den));
  return A_Err_NONE;
}
// An item of another kind, such as footage, is no error: the answer is 0 with a null composition,
// which GetCompFramerate then refuses.
A_Err GetCompFromItem(AEGP_ItemH item, AEGP_CompH* comp) {
  if (item != kItem || !comp) return H().Log("comp GetCompFromItem (bad item) -> 3"), A_Err_PARAMETER;
  bool is_comp = C().type == AEGP_ItemType_COMP;
  *comp = is_comp ? kComp : nullptr;
  H().Log(std::string("comp GetCompFromItem -> ") + (is_comp ? "comp" : "none"));
  return A_Err_NONE;
}
A_Err GetCompFramerate(AEGP_CompH comp, double* fps) {
  if (comp != kComp || !fps) return H().Log("comp GetCompFramerate (bad comp) -> 3"), A_Err_PARAMETER;
  *fps = C().fps;
  H().Log("comp GetCompFramerate -> " + Fps(*fps));
  return A_Err_NONE;
}

const AEGP_ItemSuite10 kItemSuite{&GetActiveItem, &GetItemType, &GetItemDimensions, &GetItemPixelAspectRatio};
const AEGP_CompSuite9 kCompSuite{&GetCompFromItem, &GetCompFramerate};

}  // namespace

// The members are static because SPBasicSuite holds plain function pointers; being nested in
// MonitorHost lets them reach its switches and books.
struct MonitorHost::Suites {
  static A_Err Acquire(const char* name, int32_t version, const void** suite) {
    MonitorHost& h = H();
    std::string n = name ? name : "(null)";
    const void* s = nullptr;
    if (!h.sw_.no_item_suites) {
      // Name and version must both match exactly: the item suite at version 9 is answered as
      // missing.
      if (n == kAEGPItemSuite && version == kAEGPItemSuiteVersion10) s = &kItemSuite;
      if (n == kAEGPCompSuite && version == kAEGPCompSuiteVersion9) s = &kCompSuite;
    }
    // Written on failure too, so the caller sees null instead of whatever its variable held
    // before.
    if (suite) *suite = s;
    if (!s || !suite) {
      h.Log("acquire '" + n + "' " + std::to_string(version) + " -> missing");
      return A_Err_MISSING_SUITE;
    }
    // Booked only once the suite is really handed out; a refused acquire leaves nothing to
    // release.
    h.suites_held_.Acquired(name, version);
    h.Log("acquire '" + n + "' " + std::to_string(version) + " -> 0");
    return A_Err_NONE;
  }
  static A_Err Release(const char* name, int32_t version) {
    MonitorHost& h = H();
    std::string n = name ? name : "(null)";
    if (!h.suites_held_.Released(name, version)) {
      h.Log("release '" + n + "' " + std::to_string(version) + " -> not held");
      return A_Err_PARAMETER;
    }
    h.Log("release '" + n + "' " + std::to_string(version));
    return A_Err_NONE;
  }
  SPBasicSuite basic{&Acquire, &Release};
};

MonitorHost::MonitorHost(Composition comp, MonitorSwitches switches)
    : comp_(comp), sw_(switches), suites_(std::make_unique<Suites>()) {}

MonitorHost::~MonitorHost() {
  // The release callback is code inside the module, so it has to run before FreeLibrary. An
  // earlier Release() cleared registered_, which keeps the callback from running twice.
  if (registered_) Release();
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

void MonitorHost::Log(const std::string& line) { transcript_.Log(line); }

std::string MonitorHost::TranscriptText() const { return transcript_.Text(); }

bool MonitorHost::Load(const std::string& module, const std::string& entry, std::string* error) {
  HMODULE m = LoadLibraryA(module.c_str());
  if (!m) {
    *error = module + ": cannot be loaded";
    Log("load " + module + " -> refused: cannot be loaded");
    return false;
  }
  auto e = reinterpret_cast<EMP_MainProc>(reinterpret_cast<void*>(GetProcAddress(m, entry.c_str())));
  if (!e) {
    *error = module + ": no entry " + entry;
    Log("load " + module + " -> refused: no entry " + entry);
    // module_ has not been set yet, so the destructor will not free this module again.
    FreeLibrary(m);
    return false;
  }
  module_ = m;
  entry_ = e;
  Log("load " + module + " -> " + entry);
  return true;
}

// Sets an entry that comes from no loaded module; module_ is left alone, so the destructor frees
// nothing on its account.
void MonitorHost::Use(EMP_MainProc entry) { entry_ = entry; }

A_Err MonitorHost::Register() {
  Scope scope(this, &comp_);
  // Starts from an empty record, so callbacks of an earlier registration cannot survive one that
  // fills in nothing.
  record_ = EMP_Registration{};
  record_.basic = sw_.null_basic ? nullptr : &suites_->basic;
  if (!entry_) return Log("register -> no module"), A_Err_GENERIC;
  A_Err err =
      entry_(sw_.null_basic ? nullptr : &suites_->basic, 13, 0, 7, sw_.null_record ? nullptr : &record_);
  std::string got;
  if (record_.release) got += " release";
  if (record_.query) got += " query";
  if (record_.frame) got += " frame";
  // Decides only whether the destructor calls Release(). Query and Frames test their own callback,
  // so they work even when no release callback was given.
  registered_ = err == A_Err_NONE && record_.release;
  Log("register -> " + std::to_string(err) + (got.empty() ? " no callbacks" : " callbacks" + got));
  return err;
}

A_Err MonitorHost::Query(int32_t* answer) {
  Scope scope(this, &comp_);
  if (!record_.query) return Log("query -> no callback"), A_Err_GENERIC;
  *answer = 0;
  // The answer was zeroed just before, so a callback that leaves it untouched is logged as answer
  // 0. The caller must pass a valid pointer.
  A_Err err = record_.query(nullptr, answer);
  Log("query -> " + std::to_string(err) + " answer " + std::to_string(*answer));
  return err;
}

A_Err MonitorHost::Frames(const FrameSpec& spec) {
  Scope scope(this, &comp_);
  if (!record_.frame) return Log("frame -> no callback"), A_Err_GENERIC;
  int bytes_per_pixel = spec.depth / 8;
  // The 8192 limit keeps the packed row size well inside an int: 8192 pixels of 8 bytes are 65536.
  // Depths 8 and 16 pass, but the loop below writes no stamp for them, so their pixels stay zero.
  if (spec.width <= 0 || spec.height <= 0 || spec.width > 8192 || spec.height > 8192 ||
      (spec.depth != 32 && spec.depth != 64 && spec.depth != 16 && spec.depth != 8))
    return Log("frame (spec out of range)"), A_Err_PARAMETER;
  int row_bytes = spec.row_bytes ? spec.row_bytes : spec.width * bytes_per_pixel;
  // A row shorter than its pixels is handed over as asked (a bad descriptor),
  // with a buffer that covers the pixels all the same.
  size_t stride = size_t(std::max(row_bytes, spec.width * bytes_per_pixel));
  // One buffer serves all frames and dies on return, so pixel pointers hold only during the
  // callback. Padding stays zero: 1920 pixels at 32 bits take 7680 bytes, so row_bytes 8000 leaves
  // 320 unused in each line.
  std::vector<uint8_t> pixels(stride * size_t(spec.height));
  A_Err first = A_Err_NONE;
  for (int k = 0; k < spec.count; ++k) {
    int n = spec.first + k;
    for (int y = 0; y < spec.height; ++y) {
      uint8_t* row = pixels.data() + stride * size_t(y);
      for (int x = 0; x < spec.width; ++x) {
        // Values wrap at 256: x 300 in frame 2 gives red 302 & 0xFF = 46.
        uint32_t a = 0xFF, r = uint32_t(x + n) & 0xFF, g = uint32_t(y) & 0xFF, b = uint32_t(n) & 0xFF;
        uint32_t ch[4] = {a, r, g, b};  // alpha first
        if (spec.pixel_order == 1) ch[0] = b, ch[1] = g, ch[2] = r, ch[3] = a;
        if (spec.depth == 64) {
          auto* p = reinterpret_cast<uint16_t*>(row + size_t(x) * 8);
          // Scales 0..255 to 0..32768, with 127 added to round to nearest: 255 gives 32768, 128
          // gives 16448 and 0 stays 0.
          for (int c = 0; c < 4; ++c) p[c] = uint16_t((ch[c] * 32768 + 127) / 255);  // 0..32768
        } else if (spec.depth == 32) {
          for (int c = 0; c < 4; ++c) row[size_t(x) * 4 + c] = uint8_t(ch[c]);
        }
      }
    }
    EMP_Frame f{spec.width,
                spec.height,
                spec.depth,
                spec.pixel_order,
                row_bytes,
                {0, 0},
                sw_.null_pixels ? nullptr : pixels.data()};
    A_Err err = record_.frame(nullptr, sw_.null_frame ? nullptr : &f);
    Log("frame " + std::to_string(n) + " " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
        " depth " + std::to_string(spec.depth) + " order " + std::to_string(spec.pixel_order) + " rowbytes " +
        std::to_string(row_bytes) + " -> " + std::to_string(err));
    // An error does not stop the run; later frames are still sent and logged, and the first error
    // is what the caller gets.
    if (err && !first) first = err;
  }
  return first;
}

void MonitorHost::Release() {
  Scope scope(this, &comp_);
  if (record_.release) record_.release();
  Log(record_.release ? "release" : "release -> no callback");
  // Cleared after the log line, which still tests the pointer. From here Query and Frames answer
  // "no callback" until the next Register().
  record_.release = nullptr;
  record_.frame = nullptr;
  record_.query = nullptr;
  registered_ = false;
}

std::vector<std::string> MonitorHost::Unbalanced() const {
  std::vector<std::string> out;
  suites_held_.Unbalanced(&out);
  return out;
}

}  // namespace aehost
