// A sample exporter for the host's tests: parameters, the sequence renderers,
// progress and its cancel.
#include <premiere/exporter.h>

#include <cstring>
#include <vector>

#include "sample_common.h"

namespace {

// Exports a sequence through suites held for the life of an instance. Beginning an instance
// allocates this struct from the host's memory suite, fills it from the suite table and stores it
// as private data, which the parameter and export selectors then use. The export itself borrows
// the render, progress and optional audio suites, walks the time range frame by frame and gives
// them back. Ending the instance releases the table's suites and the block, except what
// PRSAMPLE_LEAK tells it to keep.
struct Instance {
  const PrExportParamSuite* params = nullptr;
  const PrExportFileSuite* file = nullptr;
  const PrExportInfoSuite* info = nullptr;
  const PrPPixSuite* ppix = nullptr;
  const PrTimeSuite* time = nullptr;
  const PrMemoryManagerSuite* memory = nullptr;
  const PrWindowSuite* window = nullptr;
};

struct Ref {
  const char* name;
  int32_t version;
};
// The order here must match the slots array at begin and the held array at end, since all three
// are walked with one index. A swapped entry would put a suite behind the wrong pointer type.
const Ref kInstanceSuites[] = {{kPrExportParamSuite, 1}, {kPrExportFileSuite, 1}, {kPrExportInfoSuite, 1},
                               {kPrPPixSuite, 1},        {kPrTimeSuite, 1},       {kPrMemoryManagerSuite, 2},
                               {kPrWindowSuite, 1}};

PrBasicSuite* Basic(PrStandardParms* s) { return s ? sample::Basic(s->funcs) : nullptr; }

// The descriptor starts zeroed, so the unit after the copied name is already its terminator; at
// most 63 units are copied.
PrParamDesc Param(const char* id, const char16_t* name, int32_t type, int32_t value) {
  PrParamDesc d{};
  std::snprintf(d.identifier, sizeof d.identifier, "%s", id);
  size_t n = 0;
  while (name[n] && n < 63) {
    d.displayName[n] = name[n];
    ++n;
  }
  d.value.type = type;
  d.value.intValue = value;
  return d;
}

// The caller has checked the basic suite and the params, time and ppix pointers, so they are used
// here without tests. Suites taken here are released here, also when rendering fails or the user
// cancels.
PrResult Export(PrStandardParms* std, PrExportRecord* rec, Instance* in) {
  PrBasicSuite* b = Basic(std);
  const PrSequenceRenderSuite* render = nullptr;
  const PrSequenceAudioSuite* audio = nullptr;
  const PrExportProgressSuite* progress = nullptr;
  if (b->acquireSuite(kPrSequenceRenderSuite, 3, reinterpret_cast<const void**>(&render)) != 0)
    return export_ErrFailed;
  if (b->acquireSuite(kPrExportProgressSuite, 1, reinterpret_cast<const void**>(&progress)) != 0) {
    // The render suite is already held at this point, so it must go back before the early return.
    b->releaseSuite(kPrSequenceRenderSuite, 3);
    return export_ErrFailed;
  }
  // Audio is optional: without the suite the export goes on with pictures alone, and each later
  // audio step tests this flag.
  bool have_audio = b->acquireSuite(kPrSequenceAudioSuite, 1, reinterpret_cast<const void**>(&audio)) == 0;
  PrParamValue width{}, height{};
  in->params->getValue(rec->exporterId, "ADBEVideoWidth", &width);
  in->params->getValue(rec->exporterId, "ADBEVideoHeight", &height);
  // Stays 0 if no frame length is delivered, and the loop condition then skips the loop, which
  // would otherwise never advance.
  PrTicks frame = 0;
  in->time->getTicksPerVideoFrame(PrRate_25, &frame);
  progress->setProgressText(rec->exporterId, reinterpret_cast<const WCHAR*>(u"Exporting"));
  PrRendererID vr = 0, ar = 0;
  render->createVideoRenderer(rec->exporterId, frame, &vr);
  int32_t samples = 0;
  if (have_audio) {
    audio->createAudioRenderer(rec->exporterId, rec->startTime, 2, 3, 48000.0f, &ar);
    audio->getSamplesPerFrame(ar, frame, &samples);
    audio->prepare(ar);
  }
  // At least one sample is allocated, so both channel pointers refer to real storage even when the
  // count is 0.
  std::vector<float> left(size_t(samples > 0 ? samples : 1)), right(left.size());
  float* channels[2] = {left.data(), right.data()};
  uint32_t formats[] = {PrPixelFormat("bgra")};
  PrSequenceRenderParams params{formats, 1, width.intValue, height.intValue, {1, 1}, 3, 0, 1, 1};
  PrResult result = 0;
  // The end time is exclusive: a range of ten frame lengths gives ten passes, the last starting
  // one frame before the end.
  for (PrTicks t = rec->startTime; frame > 0 && t < rec->endTime; t += frame) {
    int32_t repeat = 1;
    render->getRepeatCount(vr, t, &repeat);
    PrPixelsHandle pix = nullptr;
    if (render->renderFrame(vr, t, &params, &pix) != 0) {
      // Leaves the loop rather than the function, so the renderers and suites below are still
      // released.
      result = export_ErrFailed;
      break;
    }
    char* data = nullptr;
    in->ppix->getPixels(pix, PrPixelsReadOnly, &data);
    // Each pass gives its picture back before the next is rendered; the data pointer must not be
    // used after this.
    in->ppix->dispose(pix);
    if (have_audio) audio->getAudio(ar, channels, samples);
    // Counts the frame just rendered as done: with ten frames the first pass reports 0.1 and the
    // last 1.0.
    float fraction = float(t + frame - rec->startTime) / float(rec->endTime - rec->startTime);
    PrResult p = progress->updateProgress(rec->exporterId, fraction);
    // After the wait the loop carries on with the next frame, because p still holds the suspended
    // value and not the cancel one.
    if (p == PrProgressSuspended) progress->waitForResume(rec->exporterId);
    // A cancel ends the loop with result still 0, so it is not reported as a failure.
    if (p == PrProgressCancel) break;
  }
  render->releaseVideoRenderer(vr);
  if (have_audio) {
    // The renderer came from the audio suite, so it is released before that suite is.
    audio->releaseAudioRenderer(ar);
    b->releaseSuite(kPrSequenceAudioSuite, 1);
  }
  b->releaseSuite(kPrExportProgressSuite, 1);
  b->releaseSuite(kPrSequenceRenderSuite, 3);
  return result;
}

}  // namespace

extern "C" PrResult xSDKExport(int32_t selector, PrStandardParms* std, void* record) {
  PrBasicSuite* b = Basic(std);
  switch (selector) {
    case export_Startup: {
      auto* r = static_cast<PrExportInfoRecord*>(record);
      if (!r) return export_ErrFailed;
      r->fileType = PrFourCC("MooV");
      // Sizes are in bytes and include the terminator: 16 characters and a zero at two bytes each
      // make 34. The extension below is 4 times 2, or 8.
      std::memcpy(r->name, u"Sample QuickTime", 34);
      std::memcpy(r->extension, u"mov", 8);
      r->classId = PrFourCC("TARN");
      r->canExportVideo = r->canExportAudio = 1;
      r->interfaceVersion = 2;
      return 0;
    }
    case export_Shutdown:
      return 0;
    case export_BeginInstance: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      if (!r || !b) return export_ErrFailed;
      const PrMemoryManagerSuite* mm = nullptr;
      if (b->acquireSuite(kPrMemoryManagerSuite, 2, reinterpret_cast<const void**>(&mm)) != 0)
        return export_ErrMemory;
      // Allocated through the host rather than with new, so that the host can account for the
      // block. The memory suite is borrowed for this call alone and acquired again below for the
      // instance.
      auto* in = reinterpret_cast<Instance*>(mm->newPtr(sizeof(Instance)));
      b->releaseSuite(kPrMemoryManagerSuite, 2);
      if (!in) return export_ErrMemory;
      *in = Instance{};
      const void** slots[] = {
          reinterpret_cast<const void**>(&in->params), reinterpret_cast<const void**>(&in->file),
          reinterpret_cast<const void**>(&in->info),   reinterpret_cast<const void**>(&in->ppix),
          reinterpret_cast<const void**>(&in->time),   reinterpret_cast<const void**>(&in->memory),
          reinterpret_cast<const void**>(&in->window)};
      // Results are not checked here; the selectors that depend on a suite test its pointer before
      // use.
      for (int i = 0; i < 7; ++i)
        b->acquireSuite(kInstanceSuites[i].name, kInstanceSuites[i].version, slots[i]);
      r->privateData = in;
      r->fileType = PrFourCC("MooV");
      return 0;
    }
    case export_EndInstance: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      if (!r || !r->privateData || !b) return 0;
      auto* in = static_cast<Instance*>(r->privateData);
      const void* held[] = {in->params, in->file, in->info, in->ppix, in->time, in->memory, in->window};
      const PrMemoryManagerSuite* mm = in->memory;
      for (int i = 0; i < 7; ++i) {
        // The leak switch skips index 0, the param suite, so that exactly one acquire stays open.
        // Suites that were not obtained are skipped as well.
        if (held[i] && !(i == 0 && sample::Leak("suite")))
          b->releaseSuite(kInstanceSuites[i].name, kInstanceSuites[i].version);
      }
      if (mm && !sample::Leak("block")) mm->disposePtr(reinterpret_cast<char*>(in));
      r->privateData = nullptr;
      return 0;
    }
    case export_GenerateDefaultParams: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      auto* in = r ? static_cast<Instance*>(r->privateData) : nullptr;
      if (!in || !in->params || !in->info) return export_ErrFailed;
      PrInfoValue w{}, h{};
      // The source's own size becomes the default width and height; the zeroed values stand if the
      // host supplies nothing.
      in->info->getSourceInfo(r->exporterId, PrSource_Width, &w);
      in->info->getSourceInfo(r->exporterId, PrSource_Height, &h);
      // The group is added first because both parameters name it as their parent.
      in->params->addGroup(r->exporterId, "ADBETopParamGroup", "ADBEVideoTabGroup",
                           reinterpret_cast<const WCHAR*>(u"Video param group"));
      PrParamDesc width = Param("ADBEVideoWidth", u"Width", PrParam_Int, w.intValue);
      PrParamDesc height = Param("ADBEVideoHeight", u"Height", PrParam_Int, h.intValue);
      in->params->addParam(r->exporterId, "ADBEVideoTabGroup", &width);
      in->params->addParam(r->exporterId, "ADBEVideoTabGroup", &height);
      in->params->endParamSetup(r->exporterId, 1);
      return 0;
    }
    case export_FillValueLists: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      auto* in = r ? static_cast<Instance*>(r->privateData) : nullptr;
      if (!in || !in->params) return export_ErrFailed;
      // Emptied before adding, so that filling the lists again does not repeat the HD entry.
      in->params->clearValueList(r->exporterId, "ADBEVideoWidth");
      PrParamValue v{};
      v.type = PrParam_Int;
      v.intValue = 1920;
      in->params->addListValue(r->exporterId, "ADBEVideoWidth", &v, reinterpret_cast<const WCHAR*>(u"HD"));
      return 0;
    }
    case export_ValidateParamChanged:
    case export_GetParamSummary:
    case export_ParamButton:
      return 0;
    case export_Export: {
      auto* r = static_cast<PrExportRecord*>(record);
      auto* in = r ? static_cast<Instance*>(r->privateData) : nullptr;
      if (!in || !b || !in->params || !in->time || !in->ppix) return export_ErrFailed;
      return Export(std, r, in);
    }
    case export_QueryFileExtension: {
      auto* r = static_cast<PrExportExtensionRecord*>(record);
      if (!r) return export_ErrFailed;
      std::memcpy(r->extension, u"mov", 8);
      return 0;
    }
    case export_QueryOutputSettings: {
      auto* r = static_cast<PrExportOutputSettings*>(record);
      // For another file type the record is left untouched and the call still succeeds.
      if (!r || r->fileType != PrFourCC("MooV")) return 0;
      r->width = 1920;
      r->height = 1080;
      r->frameRate = 25;
      r->pixelAspectNumerator = r->pixelAspectDenominator = 1;
      r->audioSampleRate = 48000.0;
      r->audioSampleType = 3;
      r->audioChannelType = 2;
      return 0;
    }
    case export_ValidateFileType: {
      auto* r = static_cast<PrExportFileTypeRecord*>(record);
      return r && r->fileType == PrFourCC("MooV") ? 0 : export_ErrBadFileType;
    }
    default:
      return export_Unsupported;
  }
}
