// A sample export module (test code): it keeps its globals in a handle of
// the host, reads an alias from the scripting parameters at start and writes
// it back at finish, caps the data per request at prepare and, at start,
// copies the image band by band into a 64 x 48 frame of 4-byte pixels
// (255, p0, p1, p2 for three planes; p3, p0, p1, p2 for four), testing for
// an abort before each band and each row. Bad records answer paramErr.
#include <photoshop/export.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFrameW = 64, kFrameH = 48;
uint8_t g_frame[kFrameW * kFrameH * 4];
constexpr DescriptorKeyID kKeyIn = ('I' << 24) | ('n' << 16) | (' ' << 8) | ' ';

struct Globals {
  int16_t* result;
  ExportRecord* record;
  Handle file_alias;
};

void ReadParameters(Globals* g) {
  PIDescriptorParameters* dp = g->record->descriptorParameters;
  if (!dp || !dp->readDescriptorProcs || !dp->readDescriptorProcs->openReadDescriptorProc) return;
  ReadDescriptorProcs* r = dp->readDescriptorProcs;
  DescriptorKeyID keys[] = {kKeyIn, 0};
  PIReadDescriptor token = r->openReadDescriptorProc(dp->descriptor, keys);
  if (!token) return;
  DescriptorKeyID key;
  DescriptorTypeID type;
  int32_t flags;
  while (r->getKeyProc(token, &key, &type, &flags))
    if (key == kKeyIn) r->getAliasProc(token, &g->file_alias);
  OSErr err = r->closeReadDescriptorProc(token);
  if (err != noErr && err != errMissingParameter) *g->result = err;
}

void WriteParameters(Globals* g) {
  PIDescriptorParameters* dp = g->record->descriptorParameters;
  if (!dp || !dp->writeDescriptorProcs || !dp->writeDescriptorProcs->openWriteDescriptorProc) return;
  WriteDescriptorProcs* w = dp->writeDescriptorProcs;
  PIWriteDescriptor token = w->openWriteDescriptorProc();
  if (!token) return;
  if (g->file_alias) {
    w->putAliasProc(token, kKeyIn, g->file_alias);
    g->record->handleProcs->disposeProc(g->file_alias);
    g->file_alias = nullptr;
  }
  w->closeWriteDescriptorProc(token, &dp->descriptor);
}

bool Aborted(Globals* g) {
  ExportRecord* r = g->record;
  if (!r->abortProc || !r->abortProc()) return false;
  if (!*g->result) *g->result = userCanceledErr;
  return true;
}

void Copy(Globals* g) {
  ExportRecord* r = g->record;
  std::memset(g_frame, 0, sizeof g_frame);
  int width = r->imageSizeH, height = r->imageSizeV, planes = r->planes;
  if (width <= 0 || height <= 0 || planes <= 0) return;
  // At least one row a request, even when the maximum is below a row.
  int rows = std::max(1, int(r->maxData / width / planes));
  r->theRectLeft = 0, r->theRectRight = int16_t(width);
  r->loPlane = 0, r->hiPlane = int16_t(planes - 1);
  int written = 0;
  for (int top = 0; top < height; top += rows) {
    r->theRectTop = int16_t(top);
    r->theRectBottom = int16_t(std::min(top + rows, height));
    if (Aborted(g)) return;
    OSErr err = r->advanceState ? r->advanceState() : OSErr(userCanceledErr);
    if (err) {
      if (!*g->result) *g->result = err;
      return;
    }
    const uint8_t* src = static_cast<const uint8_t*>(r->data);
    for (int y = top; y < r->theRectBottom && written < kFrameH; ++y, ++written) {
      if (Aborted(g)) return;
      uint8_t* dst = g_frame + size_t(written) * kFrameW * 4;
      int n = std::min(width, kFrameW);
      for (int x = 0; x < n && (planes == 3 || planes == 4); ++x) {
        const uint8_t* px = src + size_t(x) * planes;
        dst[x * 4] = planes == 4 ? px[3] : 255;
        dst[x * 4 + 1] = px[0], dst[x * 4 + 2] = px[1], dst[x * 4 + 3] = px[2];
      }
      src += r->rowBytes;
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void PluginMain(int16_t selector, void* record, intptr_t* data,
                                                       int16_t* result) {
  if (!result) return;
  if (!record || !data) {
    *result = paramErr;
    return;
  }
  auto* r = static_cast<ExportRecord*>(record);
  if (selector == exportSelectorAbout) return;
  HandleProcs* hp = r->handleProcs;
  if (!hp || hp->numHandleProcs < 6 || !hp->newProc || !hp->lockProc || !hp->unlockProc) {
    *result = memFullErr;
    return;
  }
  Handle h = reinterpret_cast<Handle>(*data);
  if (!h) {
    h = hp->newProc(sizeof(Globals));
    if (!h) {
      *result = memFullErr;
      return;
    }
    *data = reinterpret_cast<intptr_t>(h);
    auto* fresh = reinterpret_cast<Globals*>(hp->lockProc(h, false));
    fresh->file_alias = nullptr;
    hp->unlockProc(h);
  }
  auto* g = reinterpret_cast<Globals*>(hp->lockProc(h, false));
  g->result = result;
  g->record = r;
  switch (selector) {
    case exportSelectorPrepare:
      if (r->maxData > 0x80000) r->maxData = 0x80000;
      break;
    case exportSelectorStart:
      if (r->imageMode == plugInModeBitmap) {
        *result = -30201;
        break;
      }
      if (g->file_alias) hp->disposeProc(g->file_alias);
      g->file_alias = nullptr;
      ReadParameters(g);
      Copy(g);
      r->theRectTop = r->theRectLeft = r->theRectBottom = r->theRectRight = 0;
      break;
    case exportSelectorContinue:
      r->theRectTop = r->theRectLeft = r->theRectBottom = r->theRectRight = 0;
      *result = userCanceledErr;
      break;
    case exportSelectorFinish:
      WriteParameters(g);
      break;
    default:
      break;
  }
  hp->unlockProc(h);
}

// The frame the last start wrote (for the tests).
__attribute__((visibility("default"))) const uint8_t* PsSampleFrame(int* width, int* height) {
  *width = kFrameW, *height = kFrameH;
  return g_frame;
}

}  // extern "C"
