// Failures injected into each call of the preview's start-up: the call
// answers the injected code, nothing half-made is left behind, and everything
// made before it is released cleanly.
#include <string>
#include <vector>

#include "ddraw_fixture.h"

namespace ddraw_test {
namespace {

using tarn::ddraw::Call;

// The preview's start-up, releasing what it made when a step fails.
struct StartUp {
  IDirectDraw7* dd = nullptr;
  IDirectDrawSurface7* primary = nullptr;
  IDirectDrawClipper* clipper = nullptr;
  std::vector<IDirectDrawSurface7*> surfaces;
  std::string failed;  // the step that failed
  HRESULT result = DD_OK;

  bool Step(const char* name, HRESULT hr) {
    if (SUCCEEDED(hr)) return true;
    failed = name;
    result = hr;
    return false;
  }
  void Run(HWND hwnd) {
    if (!Step("create",
              DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7, nullptr)))
      return;
    if (!Step("cooperative level", dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL))) return;
    DDSURFACEDESC2 p{};
    p.dwSize = sizeof p;
    p.dwFlags = DDSD_CAPS;
    p.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (!Step("primary", dd->CreateSurface(&p, &primary, nullptr))) return;
    if (!Step("clipper", dd->CreateClipper(0, &clipper, nullptr))) return;
    if (!Step("window", clipper->SetHWnd(0, hwnd))) return;
    if (!Step("attach", primary->SetClipper(clipper))) return;
    const Kind kinds[] = {Kind::YUY2, Kind::UYVY, Kind::Display};
    for (Kind k : kinds) {
      DDSURFACEDESC2 d = Describe(k, 720, 288);
      IDirectDrawSurface7* s = nullptr;
      if (!Step("surface", dd->CreateSurface(&d, &s, nullptr))) return;
      surfaces.push_back(s);
      DDSURFACEDESC2 l{};
      l.dwSize = sizeof l;
      if (!Step("lock", s->Lock(nullptr, &l, DDLOCK_WAIT, nullptr))) return;
      s->Unlock(nullptr);
    }
  }
  ~StartUp() {
    for (auto* s : surfaces) s->Release();
    if (clipper) clipper->Release();
    if (primary) primary->Release();
    if (dd) dd->Release();
  }
};

TEST(DirectDrawFaults, EachInjectedFailureAnswersItsCodeAndLeavesNothing) {
  const struct {
    Call call;
    HRESULT code;
    int nth;
    const char* step;
    int surfaces_made;
  } cases[] = {
      {Call::Create, DDERR_OUTOFMEMORY, 1, "create", 0},
      {Call::CooperativeLevel, DDERR_INVALIDPARAMS, 1, "cooperative level", 0},
      {Call::Primary, DDERR_OUTOFVIDEOMEMORY, 1, "primary", 0},
      {Call::Clipper, DDERR_OUTOFMEMORY, 1, "clipper", 0},
      {Call::SetHWnd, DDERR_INVALIDPARAMS, 1, "window", 0},
      {Call::SetClipper, DDERR_INVALIDOBJECT, 1, "attach", 0},
      {Call::Surface, DDERR_OUTOFVIDEOMEMORY, 1, "surface", 0},
      {Call::Surface, DDERR_INVALIDPIXELFORMAT, 2, "surface", 1},
      {Call::Surface, DDERR_OUTOFMEMORY, 3, "surface", 2},
      {Call::Lock, DDERR_SURFACEBUSY, 2, "lock", 2},
  };
  const int before = tarn::ddraw::LiveObjects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + std::string(" #") + std::to_string(c.nth));
    tarn::ddraw::InjectFault(c.call, c.code, c.nth);
    {
      StartUp s;
      s.Run(nullptr);
      EXPECT_EQ(s.failed, c.step);
      EXPECT_EQ(s.result, c.code);
      EXPECT_EQ(int(s.surfaces.size()), c.surfaces_made);
      // The failed call handed out nothing.
      if (c.call == Call::Create) {
        EXPECT_EQ(s.dd, nullptr);
      }
      if (c.call == Call::Primary) {
        EXPECT_EQ(s.primary, nullptr);
      }
      if (c.call == Call::Clipper) {
        EXPECT_EQ(s.clipper, nullptr);
      }
    }
    tarn::ddraw::ClearFaults();
    EXPECT_EQ(tarn::ddraw::LiveObjects(), before);
  }
  // With no fault armed the start-up runs through, and a failed step leaves
  // the next start-up unaffected (a failed SetClipper kept no clipper; a
  // failed primary did not count as existing).
  StartUp clean;
  clean.Run(nullptr);
  EXPECT_EQ(clean.failed, "");
  EXPECT_EQ(clean.surfaces.size(), 3u);
}

// A failed SetClipper keeps the clipper the surface had; a failed Lock leaves
// the surface unlocked.
TEST(DirectDrawFaults, FailedCallsChangeNothing) {
  StartUp s;
  s.Run(nullptr);
  ASSERT_EQ(s.failed, "");
  tarn::ddraw::InjectFault(Call::SetClipper, DDERR_GENERIC);
  EXPECT_EQ(s.primary->SetClipper(nullptr), DDERR_GENERIC);
  // Still attached: the primary's blit finds the clipper (which has no window).
  EXPECT_EQ(s.primary->Blt(nullptr, s.surfaces[2], nullptr, DDBLT_WAIT, nullptr), DDERR_NOCLIPLIST);
  ASSERT_EQ(s.primary->SetClipper(nullptr), DD_OK);
  EXPECT_EQ(s.primary->Blt(nullptr, s.surfaces[2], nullptr, DDBLT_WAIT, nullptr), DDERR_NOCLIPPERATTACHED);
  tarn::ddraw::InjectFault(Call::Lock, DDERR_GENERIC);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  EXPECT_EQ(s.surfaces[0]->Lock(nullptr, &d, 0, nullptr), DDERR_GENERIC);
  EXPECT_EQ(s.surfaces[0]->Unlock(nullptr), DDERR_NOTLOCKED);
  EXPECT_EQ(s.surfaces[0]->Lock(nullptr, &d, 0, nullptr), DD_OK);
  EXPECT_EQ(s.surfaces[0]->Unlock(nullptr), DD_OK);
  tarn::ddraw::ClearFaults();
}

}  // namespace
}  // namespace ddraw_test
