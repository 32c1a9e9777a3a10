// The settings pages of the audio families: the render page (both audio
// renderers) and the source page (both audio sources). Each reads the
// filter through its control interfaces when it connects, keeps its own
// copy while the dialog is shown, and writes everything back when it
// disconnects; with Auto settings on, the filter then saves its settings.
#pragma once

#include <streams.h>

#include "TFFilterInterfaces.h"

// What every settings page shares: the filter's common control interface,
// its card and card count, and the Auto settings flag.
class CTFProperties : public CBasePropertyPage {
 protected:
  CTFProperties(LPCTSTR name, LPUNKNOWN outer, int dialog, int title);
  // E_POINTER for no filter, E_NOINTERFACE without ITFFilterControl;
  // reads the card and the Auto settings flag.
  HRESULT connectCommon(IUnknown* filter);
  // SetAutoSetting (0 with the flag, else -1), SaveSettings with the flag;
  // releases the common interface.
  void disconnectCommon();

  ITFFilterControl* m_control = nullptr;
  int m_card = 0;
  int m_cardCount = 0;
  bool m_auto = false;
};

class CAudioRenderProperties : public CTFProperties {
 public:
  CAudioRenderProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr);
  ~CAudioRenderProperties() override;

  HRESULT OnConnect(IUnknown* filter) override;
  HRESULT OnDisconnect() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void selectCard(HWND hwnd);
  ITFAudioRenderControl* m_render = nullptr;
};

class CAudioProperties : public CTFProperties {
 public:
  // channelValue: 2 for a channel-A page, 3 otherwise.
  CAudioProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int channelValue = 2);
  ~CAudioProperties() override;

  HRESULT OnConnect(IUnknown* filter) override;
  HRESULT OnDisconnect() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;

  // The check box of each mask bit, channel 1 first (bits 0-7, then 10-17).
  static const int kChannelBoxes[16];
  static const uint32_t kChannelBoxBits[16];

 private:
  void showSource(HWND hwnd);
  void enableUpperChannels(HWND hwnd, bool enable);

  ITFAudioSourceControl* m_source = nullptr;
  ITFAudioSourcePropertyControl* m_properties = nullptr;
  int m_inputSource = 0;
  BOOL m_playThrough = FALSE;
  int m_channelValue;
};

// The embedded-audio families use the same designs.
class CEmbAudioRenderProperties : public CAudioRenderProperties {
 public:
  using CAudioRenderProperties::CAudioRenderProperties;
};
class CEmbAudioProperties : public CAudioProperties {
 public:
  using CAudioProperties::CAudioProperties;
};
