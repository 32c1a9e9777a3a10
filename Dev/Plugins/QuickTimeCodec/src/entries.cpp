// The six component entries: one decompressor and one compressor per format.
// Open makes the instance's dispatcher and codec object and keeps the
// dispatcher as the instance storage; close destroys both; everything else
// is routed through the runtime to the dispatcher's handler slots.
#include <Components.h>
#include <windows.h>

#include <memory>

#include "colour_tables.h"
#include "dispatchers.h"
#include "quicktime.h"

namespace {

using namespace tfcodec;

HMODULE g_module = nullptr;

enum class Format { kDV10, kRGB, kV210 };

std::unique_ptr<RowCodec> MakeCodec(Format f) {
  switch (f) {
    case Format::kDV10:
      return std::make_unique<DV10Codec>();
    case Format::kRGB:
      return std::make_unique<RGBCodec>();
    case Format::kV210:
    default:
      return std::make_unique<V210Codec>();
  }
}

ComponentResult Serve(Handle storage, ComponentParameters* p) {
  auto* d = reinterpret_cast<BaseDispatcher*>(storage);
  const int slot = SlotOfSelector(p->what);
  return slot < 0 ? badComponentSelector : d->Dispatch(slot, p);
}

ComponentResult Entry(ComponentParameters* p, Handle storage, Format format, bool decompressor, short cdci) {
  if (!p) return paramErr;
  if (p->what == kComponentOpenSelect) {
    const QuickTime* qt = BindQuickTime();
    if (!qt) return -2003;  // no runtime to work with
    auto self = reinterpret_cast<ComponentInstance>(p->params[0]);
    std::unique_ptr<BaseDispatcher> d;
    if (decompressor)
      d = std::make_unique<DecompressDispatcher>(qt, MakeCodec(format), cdci);
    else
      d = std::make_unique<CompressDispatcher>(qt, MakeCodec(format), cdci);
    qt->qt->SetComponentInstanceStorage(self, reinterpret_cast<Handle>(d.get()));
    const ComponentResult r = d->Dispatch(1, p);
    if (r != noErr) {
      // The runtime forgets an instance that fails to open: nothing may stay.
      qt->qt->SetComponentInstanceStorage(self, nullptr);
      ComponentParameters close{};
      close.what = kComponentCloseSelect;
      d->Dispatch(2, &close);
      return r;
    }
    d.release();
    return noErr;
  }
  if (SlotOfSelector(p->what) < 0) return badComponentSelector;
  if (!storage) return badComponentInstance;
  if (p->what == kComponentCloseSelect) {
    auto* d = reinterpret_cast<BaseDispatcher*>(storage);
    const ComponentResult r = d->Dispatch(2, p);
    delete d;  // the codec object goes with it
    return r;
  }
  const QuickTime* qt = BindQuickTime();
  return qt->call_with_storage(storage, p, &Serve);
}

}  // namespace

extern "C" {

__declspec(dllexport) ComponentResult TarnCodecDesktop(ComponentParameters* p, Handle storage) {
  return Entry(p, storage, Format::kDV10, true, 300);
}
__declspec(dllexport) ComponentResult TarnDesktopRGBCodec(ComponentParameters* p, Handle storage) {
  return Entry(p, storage, Format::kRGB, true, 340);
}
__declspec(dllexport) ComponentResult TarnCodecDesktopV210(ComponentParameters* p, Handle storage) {
  return Entry(p, storage, Format::kV210, true, 350);
}
__declspec(dllexport) ComponentResult TarnIMCOCodec(ComponentParameters* p, Handle storage) {
  return Entry(p, storage, Format::kDV10, false, 260);
}
__declspec(dllexport) ComponentResult TarnIMCO_RGBCodec(ComponentParameters* p, Handle storage) {
  return Entry(p, storage, Format::kRGB, false, 320);
}
__declspec(dllexport) ComponentResult TarnIMCOCodecV210(ComponentParameters* p, Handle storage) {
  return Entry(p, storage, Format::kV210, false, 270);
}

}  // extern "C"

BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    Tables();  // the colour tables, built once
  }
  return TRUE;
}

namespace {
__attribute__((constructor)) void CodecAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
}  // namespace
