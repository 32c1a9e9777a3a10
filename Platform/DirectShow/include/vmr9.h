// The Video Mixing Renderer 9's configuration and windowless control.
#pragma once

#include "dshow.h"

typedef enum _VMR9Mode {
  VMR9Mode_Windowed = 0x1,
  VMR9Mode_Windowless = 0x2,
  VMR9Mode_Renderless = 0x4,
} VMR9Mode;

typedef enum _VMR9RenderPrefs {
  RenderPrefs9_DoNotRenderBorder = 0x1,
  RenderPrefs9_Mask = 0x1,
} VMR9RenderPrefs;

typedef enum _VMR9AspectRatioMode { VMR9ARMode_None = 0, VMR9ARMode_LetterBox = 1 } VMR9AspectRatioMode;

struct IVMRImageCompositor9;

struct IVMRFilterConfig9 : public IUnknown {
  STDMETHOD(SetImageCompositor)(IVMRImageCompositor9* lpVMRImgCompositor) = 0;
  STDMETHOD(SetNumberOfStreams)(DWORD dwMaxStreams) = 0;
  STDMETHOD(GetNumberOfStreams)(DWORD* pdwMaxStreams) = 0;
  STDMETHOD(SetRenderingPrefs)(DWORD dwRenderFlags) = 0;
  STDMETHOD(GetRenderingPrefs)(DWORD* pdwRenderFlags) = 0;
  STDMETHOD(SetRenderingMode)(DWORD Mode) = 0;
  STDMETHOD(GetRenderingMode)(DWORD* pMode) = 0;
};

struct IVMRWindowlessControl9 : public IUnknown {
  STDMETHOD(GetNativeVideoSize)(LONG* lpWidth, LONG* lpHeight, LONG* lpARWidth, LONG* lpARHeight) = 0;
  STDMETHOD(GetMinIdealVideoSize)(LONG* lpWidth, LONG* lpHeight) = 0;
  STDMETHOD(GetMaxIdealVideoSize)(LONG* lpWidth, LONG* lpHeight) = 0;
  STDMETHOD(SetVideoPosition)(const LPRECT lpSRCRect, const LPRECT lpDSTRect) = 0;
  STDMETHOD(GetVideoPosition)(LPRECT lpSRCRect, LPRECT lpDSTRect) = 0;
  STDMETHOD(GetAspectRatioMode)(DWORD* lpAspectRatioMode) = 0;
  STDMETHOD(SetAspectRatioMode)(DWORD AspectRatioMode) = 0;
  STDMETHOD(SetVideoClippingWindow)(HWND hwnd) = 0;
  STDMETHOD(RepaintVideo)(HWND hwnd, HDC hdc) = 0;
  STDMETHOD(DisplayModeChanged)() = 0;
  STDMETHOD(GetCurrentImage)(BYTE** lpDib) = 0;
  STDMETHOD(SetBorderColor)(COLORREF Clr) = 0;
  STDMETHOD(GetBorderColor)(COLORREF* lpClr) = 0;
};

extern "C" {
extern const IID IID_IVMRFilterConfig9, IID_IVMRWindowlessControl9;
}
TARN_DEFINE_UUIDOF(IVMRFilterConfig9, IID_IVMRFilterConfig9)
TARN_DEFINE_UUIDOF(IVMRWindowlessControl9, IID_IVMRWindowlessControl9)
