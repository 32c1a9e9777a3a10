/*
 * Implements the property pages of the audio render and audio source filters. On connection a page
 * takes interface references from the filter and reads the current values into members, which fill
 * the controls when the dialog opens. When the window is destroyed the controls are read back into
 * the members, and disconnection writes those to the filter and drops the references.
 * CTFProperties carries the part both pages share: the control interface, the card and the
 * automatic setting.
 */
#include "AudioPages.h"

#include <cstdio>

#include "../res/resource.h"
#include "FilterMix.h"

// --- common ------------------------------------------------------------------------

CTFProperties::CTFProperties(LPCTSTR name, LPUNKNOWN outer, int dialog, int title)
    : CBasePropertyPage(name, outer, dialog, title) {}

// On success m_control holds a reference until disconnectCommon releases it; on failure it is null
// and nothing is held.
HRESULT CTFProperties::connectCommon(IUnknown* filter) {
  if (!filter) return E_POINTER;
  if (filter->QueryInterface(IID_ITFFilterControl, reinterpret_cast<void**>(&m_control)) != S_OK ||
      !m_control) {
    m_control = nullptr;
    return E_NOINTERFACE;
  }
  m_control->GetDevice(&m_card, &m_cardCount);
  int automatic = -1;
  m_control->GetAutoSetting(&automatic);
  // Zero means automatic, anything else not. The starting value of -1 leaves the option off if the
  // filter writes no answer.
  m_auto = automatic == 0;
  return S_OK;
}

// Hands the automatic setting back before saving, so that the save comes after the change.
// Settings are saved only while the option is on.
void CTFProperties::disconnectCommon() {
  if (!m_control) return;
  m_control->SetAutoSetting(m_auto ? 0 : -1);
  if (m_auto) m_control->SaveSettings(0);
  m_control->Release();
  m_control = nullptr;
}

namespace {

// "Device 0" with its last character replaced by the card number.
void FillDevices(HWND hwnd, int id, int count) {
  SendDlgItemMessageA(hwnd, id, CB_RESETCONTENT, 0, 0);
  for (int card = 1; card <= count; ++card) {
    char text[] = "Device 0";
    // The array is 9 bytes with its terminator, so index 7 is the digit. Card 3 gives "Device 3";
    // the remainder keeps it to one digit, so card 10 would show 0.
    text[sizeof text - 2] = char('0' + card % 10);
    SendDlgItemMessageA(hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
}

int Selection(HWND hwnd, int id) { return int(SendDlgItemMessageA(hwnd, id, CB_GETCURSEL, 0, 0)); }

}  // namespace

// --- audio render page ---------------------------------------------------------------

CAudioRenderProperties::CAudioRenderProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT*)
    : CTFProperties(name, outer, IDD_AUDIO_RENDER, IDS_AUDIO_RENDER_TITLE) {}

// Covers a page destroyed while still connected. OnDisconnect clears the pointers it releases, so
// nothing is released twice.
CAudioRenderProperties::~CAudioRenderProperties() {
  if (m_render) m_render->Release();
  if (m_control) m_control->Release();
}

HRESULT CAudioRenderProperties::OnConnect(IUnknown* filter) {
  HRESULT hr = connectCommon(filter);
  if (hr != S_OK) return hr;
  if (filter->QueryInterface(IID_ITFAudioRenderControl, reinterpret_cast<void**>(&m_render)) != S_OK ||
      !m_render) {
    m_render = nullptr;
    // Gives back the reference connectCommon took, so a failed connection leaves the page
    // unconnected and OnDisconnect refuses.
    m_control->Release();
    m_control = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT CAudioRenderProperties::OnDisconnect() {
  if (!m_control) return E_UNEXPECTED;
  // The card must be set before disconnectCommon, which may save the settings and then releases
  // m_control.
  m_control->SetDevice(m_card);
  if (m_render) m_render->Release();
  m_render = nullptr;
  disconnectCommon();
  return S_OK;
}

void CAudioRenderProperties::selectCard(HWND hwnd) {
  // Cards count from 1 and list rows from 0: card 2 is row 1.
  SendDlgItemMessageA(hwnd, IDC_AR_DEVICE, CB_SETCURSEL, WPARAM(m_card - 1), 0);
}

INT_PTR CAudioRenderProperties::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The card is chosen by the filter's class: the list only shows it.
  if (GetDlgItem(hwnd, IDC_AR_DEVICE)) enableControl(hwnd, IDC_AR_DEVICE, false);
  switch (msg) {
    case WM_INITDIALOG:
      FillDevices(hwnd, IDC_AR_DEVICE, m_cardCount);
      selectCard(hwnd);
      setCheck(hwnd, IDC_AR_AUTO, m_auto);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDC_AR_DEVICE && HIWORD(wparam) == CBN_SELCHANGE && m_control) {
        m_control->SetDevice(Selection(hwnd, IDC_AR_DEVICE) + 1);
        // Reading the card back makes the list show what the filter reports, not merely what was
        // picked.
        m_control->GetDevice(&m_card, &m_cardCount);
        selectCard(hwnd);
      }
      return 0;
    case WM_DESTROY: {
      const int row = Selection(hwnd, IDC_AR_DEVICE);
      // Without a selection the row is negative and the card stays as it was.
      if (row >= 0) m_card = row + 1;
      bool on = m_auto;
      getCheck(hwnd, IDC_AR_AUTO, &on);
      m_auto = on;
      return 0;
    }
    default:
      return CTFProperties::OnReceiveMessage(hwnd, msg, wparam, lparam);
  }
}

// --- audio source page -----------------------------------------------------------------

const int CAudioProperties::kChannelBoxes[16] = {
    IDC_AS_CH0, IDC_AS_CH1, IDC_AS_CH2,  IDC_AS_CH3,  IDC_AS_CH4,  IDC_AS_CH5,  IDC_AS_CH6,  IDC_AS_CH7,
    IDC_AS_CH8, IDC_AS_CH9, IDC_AS_CH10, IDC_AS_CH11, IDC_AS_CH12, IDC_AS_CH13, IDC_AS_CH14, IDC_AS_CH15};
// Matches kChannelBoxes index by index. The bits skip 0x100 and 0x200, so box 8 is 0x400 and a bit
// cannot be computed by shifting with the box index.
const uint32_t CAudioProperties::kChannelBoxBits[16] = {0x1,    0x2,    0x4,     0x8,    0x10,   0x20,
                                                        0x40,   0x80,   0x400,   0x800,  0x1000, 0x2000,
                                                        0x4000, 0x8000, 0x10000, 0x20000};

namespace {
// The row number is the source number passed to SetInputSource, so the order of these texts is
// fixed.
const char* const kInputSources[8] = {"AES",          "Analog",       "StereoPair 0", "StereoPair 1",
                                      "StereoPair 2", "StereoPair 3", "SDI_A",        "SDI_B"};
bool UpperChannels(int source) { return source == 2 || source == 3; }
}  // namespace

CAudioProperties::CAudioProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT*, int channelValue)
    : CTFProperties(name, outer, IDD_AUDIO_SOURCE, IDS_AUDIO_SOURCE_TITLE), m_channelValue(channelValue) {}

CAudioProperties::~CAudioProperties() {
  if (m_source) m_source->Release();
  if (m_properties) m_properties->Release();
  if (m_control) m_control->Release();
}

HRESULT CAudioProperties::OnConnect(IUnknown* filter) {
  HRESULT hr = connectCommon(filter);
  if (hr != S_OK) return hr;
  if (filter->QueryInterface(IID_ITFAudioSourceControl, reinterpret_cast<void**>(&m_source)) != S_OK ||
      !m_source) {
    m_source = nullptr;
    m_control->Release();
    m_control = nullptr;
    return E_NOINTERFACE;
  }
  m_source->GetInputSource(&m_inputSource);
  m_source->GetPlayThrough(&m_playThrough);
  // This interface is optional: without it the page still connects, but the channel mask is
  // neither read nor set.
  if (filter->QueryInterface(IID_ITFAudioSourcePropertyControl, reinterpret_cast<void**>(&m_properties)) !=
      S_OK)
    m_properties = nullptr;
  return S_OK;
}

HRESULT CAudioProperties::OnDisconnect() {
  if (!m_source) return E_UNEXPECTED;
  // Both settings go to the filter before disconnectCommon, which may save them.
  m_source->SetInputSource(m_inputSource);
  m_source->SetPlayThrough(m_playThrough);
  m_source->Release();
  m_source = nullptr;
  disconnectCommon();
  if (m_properties) m_properties->Release();
  m_properties = nullptr;
  return S_OK;
}

void CAudioProperties::enableUpperChannels(HWND hwnd, bool enable) {
  for (int i = 8; i < 16; ++i) {
    // Unchecks before disabling, because the mask built at WM_DESTROY counts checked boxes whether
    // enabled or not.
    if (!enable) setCheck(hwnd, kChannelBoxes[i], false);
    enableControl(hwnd, kChannelBoxes[i], enable);
  }
}

void CAudioProperties::showSource(HWND hwnd) {
  // A source outside 1 to 7 falls back to row 0, so 9 would show as the first entry.
  const int row = m_inputSource >= 1 && m_inputSource <= 7 ? m_inputSource : 0;
  SendDlgItemMessageA(hwnd, IDC_AS_INPUT_SOURCE, CB_SETCURSEL, WPARAM(row), 0);
}

INT_PTR CAudioProperties::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      const char* device = m_card == 1   ? "Card 1"
                           : m_card == 2 ? "Card 2"
                           : m_card == 3 ? "Card 3"
                                         : "Not Attached";
      SetDlgItemTextA(hwnd, IDC_AS_DEVICE, device);
      SendDlgItemMessageA(hwnd, IDC_AS_INPUT_SOURCE, CB_RESETCONTENT, 0, 0);
      for (const char* text : kInputSources)
        SendDlgItemMessageA(hwnd, IDC_AS_INPUT_SOURCE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      showSource(hwnd);
      for (int box : kChannelBoxes) setCheck(hwnd, box, false);
      enableUpperChannels(hwnd, false);
      // Falls back to the first two channels when the interface is absent or the call fails.
      int mask = 0x3;
      if (m_properties && m_properties->GetChannelMask(0, &mask) != S_OK) mask = 0x3;
      const bool upper = UpperChannels(m_inputSource);
      if (upper) enableUpperChannels(hwnd, true);
      // Boxes 8 to 15 are checked only for sources that use them. A mask of 0x403 checks boxes 0
      // and 1 for source 0, and box 8 as well for source 2.
      for (int i = 0; i < 16; ++i)
        if ((uint32_t(mask) & kChannelBoxBits[i]) && (i < 8 || upper)) setCheck(hwnd, kChannelBoxes[i], true);
      setCheck(hwnd, IDC_AS_PLAY_THROUGH, m_playThrough != FALSE);
      setCheck(hwnd, IDC_AS_AUTO, m_auto);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDC_AS_INPUT_SOURCE && HIWORD(wparam) == CBN_SELCHANGE && m_source) {
        int row = Selection(hwnd, IDC_AS_INPUT_SOURCE);
        m_source->SetInputSource(row > 6 ? 7 : row);
        // The source is read back so that the list and the upper boxes follow the filter's answer.
        m_source->GetInputSource(&m_inputSource);
        showSource(hwnd);
        enableUpperChannels(hwnd, UpperChannels(m_inputSource));
      }
      return 0;
    case WM_DESTROY: {
      const int row = Selection(hwnd, IDC_AS_INPUT_SOURCE);
      if (row >= 0) m_inputSource = row > 6 ? 7 : row;
      // Rebuilds the mask from the boxes: 0, 1 and 8 checked give 0x1 + 0x2 + 0x400 = 0x403. It is
      // sent from here, while source and play-through wait in members for OnDisconnect.
      uint32_t mask = 0;
      for (int i = 0; i < 16; ++i) {
        bool on = false;
        if (getCheck(hwnd, kChannelBoxes[i], &on) && on) mask |= kChannelBoxBits[i];
      }
      bool playThrough = m_playThrough != FALSE, automatic = m_auto;
      getCheck(hwnd, IDC_AS_PLAY_THROUGH, &playThrough);
      getCheck(hwnd, IDC_AS_AUTO, &automatic);
      m_playThrough = playThrough;
      m_auto = automatic;
      // A mask without a channel is refused by the filter, which keeps its own.
      if ((m_inputSource == 0 || m_inputSource == 2) && m_properties)
        m_properties->SetChannelMask(0, int(mask));
      return 0;
    }
    default:
      return CTFProperties::OnReceiveMessage(hwnd, msg, wparam, lparam);
  }
}
