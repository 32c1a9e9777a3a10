// Mode changes of the video renderer and the video source on the real stack
// of both card families: a mode the card does not take is reported as a
// failure and the old mode stays, on the card and in the filter; the source
// refuses mode numbers without a raster; its page, opened and closed on an
// input without signal, leaves the configured mode alone.
#include <amvideo.h>
#include <gtest/gtest.h>

#include <string>

#include "LibraryState.h"
#include "VideoPages.h"
#include "VideoRenderer.h"
#include "VideoSource.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

const CLSID kModeTestRenderer = TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee3699");
const CLSID kModeTestSource = TARN_GUID("5760fa02-faed-4dd0-9e71-b6c65c6443bb");

uint32_t CardProperty(CLoomset4* device, unsigned id) {
  VARIANT v{};
  v.vt = VT_UI4;
  EXPECT_EQ(device->QueryCardProperty(id, &v), 0) << "property " << id;
  return v.ulVal;
}

// The width and height of the first type the source's pin offers, or 0 x 0.
std::pair<LONG, LONG> OfferedRaster(CTFVideoSource* source) {
  CMediaType mt;
  if (source->stream()->GetMediaType(0, &mt) != S_OK || *mt.FormatType() != FORMAT_VideoInfo) return {0, 0};
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
  return {vih->bmiHeader.biWidth, std::abs(vih->bmiHeader.biHeight)};
}

class StackMode : public FiltersOnBench, public ::testing::WithParamInterface<const char*> {
 protected:
  StackMode() : FiltersOnBench(GetParam()) {}
  CTFVideoRenderer* NewRenderer() {
    HRESULT hr = E_UNEXPECTED;
    auto* r = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChA"), nullptr, &hr, 1, 1, kModeTestRenderer);
    r->NonDelegatingAddRef();
    EXPECT_EQ(hr, S_OK);
    return r;
  }
  CTFVideoSource* NewSource() {
    HRESULT hr = E_UNEXPECTED;
    auto* s = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1, kModeTestSource);
    s->NonDelegatingAddRef();
    EXPECT_EQ(hr, S_OK);
    if (card) {  // the bridge-chip card's input channel takes SDI A
      VARIANT sdiA{};
      sdiA.vt = VT_UI4;
      sdiA.ulVal = 202;
      EXPECT_EQ(s->SetCardProperty(43, &sdiA), S_OK);
    }
    return s;
  }
};

// The tables of modes stop at 28 on the cards; the filters' own tables know
// 29 to 31. Asked for one of those, the renderer and the source (sending
// its input through to the output) answer E_FAIL, and the card, the
// filter's raster and the offered types stay at 486i.
TEST_P(StackMode, AModeTheCardRefusesFailsAndTheOldModeStays) {
  for (int refused : {29, 30, 31}) {
    SCOPED_TRACE("mode " + std::to_string(refused));
    {
      CTFVideoRenderer* renderer = NewRenderer();
      ASSERT_EQ(renderer->SetVideoMode(1), S_OK);
      EXPECT_EQ(renderer->SetVideoMode(refused), E_FAIL);
      EXPECT_EQ(CardProperty(own, VIDEO_OUTPUT_FORMAT), 1u) << "the card's output mode";
      int mode = -1;
      renderer->GetVideoMode(&mode);
      EXPECT_EQ(mode, 1);
      EXPECT_EQ(renderer->targetWidth(), 720);
      EXPECT_EQ(renderer->targetHeight(), 486);
      // The old mode is the filter's again: asked once more, it is no change.
      EXPECT_EQ(renderer->SetVideoMode(1), S_OK);
      renderer->NonDelegatingRelease();
    }
    {
      CTFVideoSource* source = NewSource();
      ASSERT_EQ(source->SetPlayThrough(TRUE), S_OK);
      ASSERT_EQ(source->SetVideoMode(1), S_OK);
      EXPECT_EQ(source->SetVideoMode(refused), E_FAIL);
      EXPECT_EQ(CardProperty(own, VIDEO_OUTPUT_FORMAT), 1u) << "the card's output mode";
      EXPECT_EQ(source->videoMode(), 1);
      EXPECT_EQ(OfferedRaster(source), std::make_pair(LONG(720), LONG(486)));
      source->NonDelegatingRelease();
    }
  }
}

// Mode numbers the source is given: those with a raster the card lists are
// taken; 29-31 (a raster, but no mode of the card) fail and are undone;
// numbers without a raster are refused before anything changes. The pin
// offers the raster of the mode in force after each.
TEST_P(StackMode, TheSourceTakesOnlyModesWithARasterTheCardLists) {
  const struct {
    int mode;
    HRESULT want;
    int inForce;
    LONG width, height;
  } cases[] = {
      {1, S_OK, 1, 720, 486},          {29, E_FAIL, 0, 720, 576},
      {30, E_FAIL, 0, 720, 576},       {31, E_FAIL, 0, 720, 576},      {32, E_INVALIDARG, 0, 720, 576},
      {-1, E_INVALIDARG, 0, 720, 576}, {1000, E_INVALIDARG, 0, 720, 576}, {14, E_INVALIDARG, 0, 720, 576},
  };
  CTFVideoSource* source = NewSource();
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    ASSERT_EQ(source->SetVideoMode(0), S_OK);
    EXPECT_EQ(source->SetVideoMode(c.mode), c.want);
    EXPECT_EQ(source->videoMode(), c.inForce);
    EXPECT_EQ(OfferedRaster(source), std::make_pair(c.width, c.height));
  }
  source->NonDelegatingRelease();
}

INSTANTIATE_TEST_SUITE_P(BridgeChip, StackMode, ::testing::Values("card bridge 0x210 sdia=576i50\n"));
INSTANTIATE_TEST_SUITE_P(Newest, StackMode, ::testing::Values("card quill 9 sdia=576i50\n"));

// A bridge-chip card whose inputs carry no signal.
class NoSignalPage : public FiltersOnBench {
 protected:
  NoSignalPage() : FiltersOnBench("card bridge 0x210\n") {}
};

// The source's page shows the mode found on the input and gives it back on
// OK; without a signal there is none, and the source keeps the mode it is
// configured for, with its type.
TEST_F(NoSignalPage, OkOnTheSourcePageKeepsTheConfiguredMode) {
  HRESULT hr = E_UNEXPECTED;
  auto* source = new CTFVideoSource(TEXT("Tarnfell Capture Video C1ChA"), nullptr, &hr, 1, 1, kModeTestSource);
  source->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(source->SetVideoMode(1), S_OK);
  CUnknown* object = new CVideoSourceProperties(TEXT("page"), nullptr, &hr);
  object->NonDelegatingAddRef();
  IPropertyPage* page = nullptr;
  object->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page));
  object->NonDelegatingRelease();
  ASSERT_NE(page, nullptr);
  IUnknown* filter = static_cast<IBaseFilter*>(source);
  ASSERT_EQ(page->SetObjects(1, &filter), S_OK);
  page->Apply();
  ASSERT_EQ(page->SetObjects(0, nullptr), S_OK);
  page->Release();
  EXPECT_EQ(source->videoMode(), 1);
  EXPECT_EQ(OfferedRaster(source), std::make_pair(LONG(720), LONG(486)));
  source->NonDelegatingRelease();
}

}  // namespace
