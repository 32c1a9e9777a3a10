// The settings pages of the video families: the render page (dialog 151)
// and the source page (dialog 152). Like the audio pages they read the
// filter when they connect, keep their own copy while the dialog is shown
// and write it back when they disconnect; the video mode, the card, the
// preferred media type and the allocator switch are applied at once.
#pragma once

#include <streams.h>

#include <string>
#include <vector>

#include "AudioPages.h"

class CVideoRenderProperties : public CTFProperties {
 public:
  CVideoRenderProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr);
  ~CVideoRenderProperties() override;

  HRESULT OnConnect(IUnknown* filter) override;
  HRESULT OnDisconnect() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void showStick(HWND hwnd);
  void showOffset(HWND hwnd);

  ITFVideoRenderControl* m_render = nullptr;
  int m_videoMode = 0;
  BOOL m_keySupported = FALSE, m_keyOn = FALSE;
  BOOL m_rgbSupported = FALSE, m_acceptRGB = FALSE;
  BOOL m_isOffset = FALSE;
  int m_x = 1, m_y = 1;
  BOOL m_forceAllocator = TRUE;
  BOOL m_syncEmbAudio = FALSE;
};

class CVideoSourceProperties : public CTFProperties {
 public:
  CVideoSourceProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr);
  ~CVideoSourceProperties() override;

  HRESULT OnConnect(IUnknown* filter) override;
  HRESULT OnDisconnect() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;

  // The combo text of a media type: subtype, then format kind.
  static std::string mediaTypeText(const AM_MEDIA_TYPE& type);

 private:
  void listMediaTypes();
  void freeMediaTypes();
  void fillMediaTypes(HWND hwnd);
  void releasePin();

  ITFVideoSourceControl* m_source = nullptr;
  IPin* m_pin = nullptr;
  IEnumMediaTypes* m_types = nullptr;
  IAMStreamConfig* m_config = nullptr;
  std::vector<AM_MEDIA_TYPE*> m_listed;
  BOOL m_rgbSupported = FALSE, m_generateRGB = FALSE;
  int m_videoMode = 0;
  BOOL m_playThrough = FALSE;
  RECT m_rect = {};
  BOOL m_rectEditable = FALSE;
  BOOL m_syncEmbAudio = FALSE;
  BOOL m_captureVBI = FALSE;
};
