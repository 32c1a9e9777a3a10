// A sample external monitor plug-in (test code): it registers its three
// callbacks; for each frame it asks the host for the active composition's
// rate through the item and composition suites (released again), chooses
// the video mode and memory format as the card would, and notes what it got.
#include <aftereffects/aegp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

SPBasicSuite* g_basic = nullptr;
std::string g_log;
bool g_live = false;

double CompositionRate() {
  const AEGP_ItemSuite10* items = nullptr;
  const AEGP_CompSuite9* comps = nullptr;
  double fps = 0;
  if (g_basic->AcquireSuite(kAEGPItemSuite, kAEGPItemSuiteVersion10, reinterpret_cast<const void**>(&items)))
    return 0;
  AEGP_ItemH item = nullptr;
  int32_t type = 0;
  if (!items->AEGP_GetActiveItem(&item) && item && !items->AEGP_GetItemType(item, &type) &&
      type == AEGP_ItemType_COMP &&
      !g_basic->AcquireSuite(kAEGPCompSuite, kAEGPCompSuiteVersion9,
                             reinterpret_cast<const void**>(&comps))) {
    AEGP_CompH comp = nullptr;
    if (!comps->AEGP_GetCompFromItem(item, &comp) && comp) comps->AEGP_GetCompFramerate(comp, &fps);
    g_basic->ReleaseSuite(kAEGPCompSuite, kAEGPCompSuiteVersion9);
  }
  g_basic->ReleaseSuite(kAEGPItemSuite, kAEGPItemSuiteVersion10);
  return fps;
}

// (video mode, memory format) as the card would take the frame; -1 none.
void Select(const EMP_Frame& f, double fps, int* mode, int* format) {
  *mode = -1;
  *format = f.depth == 64 ? 5 : f.pixel_order == 1 ? 6 : 0;
  bool depth_ok = f.depth == 32 || f.depth == 64;
  if (f.height == 486 && depth_ok) *mode = 1, *format = f.depth == 64 ? 5 : 6;
  if (f.height == 576 && depth_ok) *mode = 0;
  if (f.height == 720 && depth_ok) *mode = 2;
  if (f.height == 1080) {
    if (f.depth != 64) *format = f.pixel_order == 1 ? 6 : 0;
    *mode = fps <= 24 ? 5 : fps == 25 ? 8 : fps >= 30 ? 10 : 9;
  }
}

void Release() {
  g_log += "released\n";
  g_live = false;
}

A_Err Query(void*, int32_t* answer) {
  if (answer) *answer = 1;
  return A_Err_NONE;
}

A_Err Frame(void*, const EMP_Frame* f) {
  if (!g_live) return A_Err_NONE;
  if (!f || !f->pixels || f->width <= 0 || f->height <= 1 || f->row_bytes < f->width * (f->depth / 8)) {
    g_log += "frame refused\n";
    return A_Err_NONE;
  }
  double fps = CompositionRate();
  int mode, format;
  Select(*f, fps, &mode, &format);
  // The pixel at (2, 1), through the row bytes given.
  const uint8_t* px = static_cast<const uint8_t*>(f->pixels) + f->row_bytes + 2 * (f->depth / 8);
  unsigned c[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    if (f->depth == 64) {
      uint16_t v;
      std::memcpy(&v, px + 2 * k, 2);
      c[k] = v;
    } else if (f->depth == 32) {
      c[k] = px[k];
    }
  }
  char line[200];
  std::snprintf(line, sizeof line,
                "%dx%d depth %d order %d rowbytes %d fps %g -> mode %d format %d px %u,%u,%u,%u\n", f->width,
                f->height, f->depth, f->pixel_order, f->row_bytes, fps, mode, format, c[0], c[1], c[2], c[3]);
  g_log += line;
  return A_Err_NONE;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) A_Err GPMain_EMP(SPBasicSuite* basic, int32_t, int32_t, AEGP_PluginID,
                                                        EMP_Registration* record) {
  if (!basic) return A_Err_MISSING_SUITE;
  if (!record) return A_Err_STRUCT;
  g_basic = basic;
  g_log.clear();
  g_live = true;
  record->release = &Release;
  record->query = &Query;
  record->frame = &Frame;
  return A_Err_NONE;
}

__attribute__((visibility("default"))) const char* AeSampleMonitorLog() { return g_log.c_str(); }

}  // extern "C"
