/*
 * Shows a video filter's settings in a dialog and carries the user's changes back to the filter.
 * OnConnect fetches the filter's interfaces and copies its settings into members, WM_INITDIALOG
 * puts those members into the controls, WM_DESTROY reads the controls back into the members, and
 * OnDisconnect sends the members to the filter and releases the interfaces. The dialog must
 * therefore be destroyed before OnDisconnect runs, or edits still in the controls are lost. After
 * a mode or allocator change the filter's value is read back, so the control shows what was
 * accepted.
 */
#include "VideoPages.h"

#include <string>

#include "../res/resource.h"
#include "FilterMix.h"

namespace {

// CB_GETCURSEL answers -1 when no row is selected, so a row needs a test before it serves as an
// index.
int Selection(HWND hwnd, int id) { return int(SendDlgItemMessageA(hwnd, id, CB_GETCURSEL, 0, 0)); }

void FillModes(HWND hwnd, int id) {
  SendDlgItemMessageA(hwnd, id, CB_RESETCONTENT, 0, 0);
  for (const VideoModeName& row : VideoModeNameTable)
    SendDlgItemMessageA(hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.name));
}

// Selects the row of `mode`, or none when the table has no such mode.
void SelectMode(HWND hwnd, int id, int mode) {
  // -1 makes CB_SETCURSEL clear the selection. If two rows held the same mode, the later one would
  // win.
  int row = -1;
  for (int i = 0; i < kVideoModeNameCount; ++i)
    if (VideoModeNameTable[i].mode == mode) row = i;
  SendDlgItemMessageA(hwnd, id, CB_SETCURSEL, WPARAM(row), 0);
}

bool Listed(int mode) {
  for (const VideoModeName& row : VideoModeNameTable)
    if (row.mode == mode) return true;
  return false;
}

// The mode of the selected row; `fallback` when none is selected.
int SelectedMode(HWND hwnd, int id, int fallback) {
  // The row serves directly as an index into VideoModeNameTable, which holds as long as the list
  // keeps the order in which FillModes added the names.
  const int row = Selection(hwnd, id);
  return row >= 0 && row < kVideoModeNameCount ? VideoModeNameTable[row].mode : fallback;
}

// Asks the filter for an interface and owns the reference it gets, which Drop or Release must give
// back. On failure the output is null, so later null tests can be relied on.
template <class Interface>
bool Take(IUnknown* filter, REFIID iid, Interface** out) {
  *out = nullptr;
  if (filter->QueryInterface(iid, reinterpret_cast<void**>(out)) != S_OK || !*out) {
    *out = nullptr;
    return false;
  }
  return true;
}

template <class Interface>
void Drop(Interface** held) {
  // Setting the pointer to null makes a second Drop harmless; the destructors count on this when
  // OnDisconnect has already released the interfaces.
  if (*held) (*held)->Release();
  *held = nullptr;
}

constexpr int kCells = 9;
// Cells are numbered row by row from IDC_VR_CELL0: x 2, y 1 is cell 5. WM_DESTROY reverses this
// with 5 % 3 = 2 and 5 / 3 = 1, so the dialog's cell ids must stay consecutive.
int CellId(int x, int y) { return IDC_VR_CELL0 + 3 * y + x; }

}  // namespace

// --- video render page -------------------------------------------------------------

CVideoRenderProperties::CVideoRenderProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT*)
    : CTFProperties(name, outer, IDD_VIDEO_RENDER, IDS_VIDEO_RENDER_TITLE) {}

CVideoRenderProperties::~CVideoRenderProperties() {
  Drop(&m_render);
  Drop(&m_control);
}

HRESULT CVideoRenderProperties::OnConnect(IUnknown* filter) {
  HRESULT hr = connectCommon(filter);
  if (hr != S_OK) return hr;
  if (!Take(filter, IID_ITFVideoRenderControl, &m_render)) {
    // The common interface is given back as well, so a refused filter leaves neither pointer held
    // and OnDisconnect then answers E_UNEXPECTED.
    Drop(&m_control);
    return E_NOINTERFACE;
  }
  m_render->GetVideoMode(&m_videoMode);
  m_render->GetKeyOutput(&m_keySupported, &m_keyOn);
  m_render->GetAcceptRGB(&m_rgbSupported, &m_acceptRGB);
  m_render->GetPosition(&m_isOffset, &m_x, &m_y);
  m_render->GetForceAllocator(&m_forceAllocator);
  m_render->GetSyncEmbAudio(&m_syncEmbAudio);
  return S_OK;
}

HRESULT CVideoRenderProperties::OnDisconnect() {
  if (!m_render || !m_control) return E_UNEXPECTED;
  // The results are not looked at: CTFVideoRenderer answers VFW_E_WRONG_STATE to a mode or
  // allocator change while its input is connected and keeps its old value.
  m_render->SetVideoMode(m_videoMode);
  if (m_rgbSupported) m_render->SetAcceptRGB(m_acceptRGB);
  if (m_keySupported) m_render->SetKeyOutput(m_keyOn);
  m_render->SetPosition(m_isOffset, m_x, m_y);
  m_render->SetForceAllocator(m_forceAllocator);
  m_render->SetSyncEmbAudio(m_syncEmbAudio);
  Drop(&m_render);
  m_control->SetDevice(m_card);
  disconnectCommon();
  return S_OK;
}

void CVideoRenderProperties::showStick(HWND hwnd) {
  for (int i = 0; i < kCells; ++i) {
    enableControl(hwnd, IDC_VR_CELL0 + i, true);
    setCheck(hwnd, IDC_VR_CELL0 + i, false);
  }
  // m_x and m_y may still hold a pixel offset such as 100, which names no cell; then no cell is
  // checked. The mode test keeps a small offset from being taken for a cell.
  if (!m_isOffset && m_x >= 0 && m_x <= 2 && m_y >= 0 && m_y <= 2) setCheck(hwnd, CellId(m_x, m_y), true);
  enableControl(hwnd, IDC_VR_X, false);
  enableControl(hwnd, IDC_VR_Y, false);
}

void CVideoRenderProperties::showOffset(HWND hwnd) {
  for (int i = 0; i < kCells; ++i) enableControl(hwnd, IDC_VR_CELL0 + i, false);
  setInt(hwnd, IDC_VR_X, m_x);
  setInt(hwnd, IDC_VR_Y, m_y);
  enableControl(hwnd, IDC_VR_X, true);
  enableControl(hwnd, IDC_VR_Y, true);
}

INT_PTR CVideoRenderProperties::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      SendDlgItemMessageA(hwnd, IDC_VR_DEVICE, CB_RESETCONTENT, 0, 0);
      for (int card = 1; card <= m_cardCount; ++card) {
        char text[] = "Device 0";
        // The array holds eight characters and the end mark, so sizeof text - 2 is index 7, the
        // digit. With one digit of room, card 10 would show as 0.
        text[sizeof text - 2] = char('0' + card % 10);
        SendDlgItemMessageA(hwnd, IDC_VR_DEVICE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      }
      SendDlgItemMessageA(hwnd, IDC_VR_DEVICE, CB_SETCURSEL, WPARAM(m_card - 1), 0);
      FillModes(hwnd, IDC_VR_VIDEO_MODE);
      SelectMode(hwnd, IDC_VR_VIDEO_MODE, m_videoMode);
      setCheck(hwnd, IDC_VR_STICK, !m_isOffset);
      setCheck(hwnd, IDC_VR_OFFSET, m_isOffset != FALSE);
      if (m_isOffset)
        showOffset(hwnd);
      else
        showStick(hwnd);
      setCheck(hwnd, IDC_VR_KEY_OUTPUT, m_keyOn != FALSE);
      enableControl(hwnd, IDC_VR_KEY_OUTPUT, m_keySupported != FALSE);
      setCheck(hwnd, IDC_VR_ACCEPT_RGB, m_acceptRGB != FALSE);
      enableControl(hwnd, IDC_VR_ACCEPT_RGB, m_rgbSupported != FALSE);
      setCheck(hwnd, IDC_VR_FORCE_ALLOCATOR, m_forceAllocator != FALSE);
      setCheck(hwnd, IDC_VR_SYNC_EMB_AUDIO, m_syncEmbAudio != FALSE);
      setCheck(hwnd, IDC_VR_AUTO, m_auto);
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      if (id == IDC_VR_DEVICE && code == CBN_SELCHANGE && m_control) {
        // Rows count from 0 and cards from 1. The card is read back, so the list returns to the
        // one the filter reports if the request had no effect.
        m_control->SetDevice(Selection(hwnd, IDC_VR_DEVICE) + 1);
        m_control->GetDevice(&m_card, &m_cardCount);
        SendDlgItemMessageA(hwnd, IDC_VR_DEVICE, CB_SETCURSEL, WPARAM(m_card - 1), 0);
      } else if (id == IDC_VR_VIDEO_MODE && code == CBN_SELCHANGE && m_render) {
        m_render->SetVideoMode(SelectedMode(hwnd, IDC_VR_VIDEO_MODE, m_videoMode));
        m_render->GetVideoMode(&m_videoMode);
        SelectMode(hwnd, IDC_VR_VIDEO_MODE, m_videoMode);
      } else if (id == IDC_VR_STICK && code == BN_CLICKED) {
        m_isOffset = FALSE;
        showStick(hwnd);
      } else if (id == IDC_VR_OFFSET && code == BN_CLICKED) {
        m_isOffset = TRUE;
        // Cell numbers and pixel offsets share m_x and m_y, so the offset starts at 0 instead of
        // inheriting a cell number as a distance.
        m_x = m_y = 0;
        showOffset(hwnd);
      } else if (id == IDC_VR_FORCE_ALLOCATOR && code == BN_CLICKED && m_render) {
        bool on = m_forceAllocator != FALSE;
        getCheck(hwnd, IDC_VR_FORCE_ALLOCATOR, &on);
        // CTFVideoRenderer refuses this while its input is connected; reading the flag back then
        // returns the box to the setting in force.
        m_render->SetForceAllocator(on);
        m_render->GetForceAllocator(&m_forceAllocator);
        setCheck(hwnd, IDC_VR_FORCE_ALLOCATOR, m_forceAllocator != FALSE);
      }
      return 0;
    }
    case WM_DESTROY: {
      // The child controls still exist while the dialog handles WM_DESTROY, so this is the last
      // chance to read them. A list without a selection leaves m_card as it was.
      const int row = Selection(hwnd, IDC_VR_DEVICE);
      if (row >= 0) m_card = row + 1;
      m_videoMode = SelectedMode(hwnd, IDC_VR_VIDEO_MODE, m_videoMode);
      bool offset = m_isOffset != FALSE;
      getCheck(hwnd, IDC_VR_OFFSET, &offset);
      m_isOffset = offset;
      if (offset) {
        getInt(hwnd, IDC_VR_X, &m_x);
        getInt(hwnd, IDC_VR_Y, &m_y);
      } else {
        // The first checked cell; none checked keeps the position read at
        // connection.
        for (int i = 0; i < kCells; ++i) {
          bool on = false;
          if (getCheck(hwnd, IDC_VR_CELL0 + i, &on) && on) {
            m_x = i % 3;
            m_y = i / 3;
            break;
          }
        }
      }
      bool value = false;
      // One variable serves all the boxes; a member changes only when getCheck reports success.
      if (getCheck(hwnd, IDC_VR_KEY_OUTPUT, &value)) m_keyOn = value;
      if (getCheck(hwnd, IDC_VR_ACCEPT_RGB, &value)) m_acceptRGB = value;
      if (getCheck(hwnd, IDC_VR_FORCE_ALLOCATOR, &value)) m_forceAllocator = value;
      if (getCheck(hwnd, IDC_VR_SYNC_EMB_AUDIO, &value)) m_syncEmbAudio = value;
      if (getCheck(hwnd, IDC_VR_AUTO, &value)) m_auto = value;
      return 0;
    }
    default:
      return CTFProperties::OnReceiveMessage(hwnd, msg, wparam, lparam);
  }
}

// --- video source page -------------------------------------------------------------

CVideoSourceProperties::CVideoSourceProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT*)
    : CTFProperties(name, outer, IDD_VIDEO_SOURCE, IDS_VIDEO_SOURCE_TITLE) {}

// Gives back whatever is still held when the page goes away without a completed OnDisconnect;
// after one, the pointers are already null.
CVideoSourceProperties::~CVideoSourceProperties() {
  Drop(&m_source);
  Drop(&m_control);
  releasePin();
}

std::string CVideoSourceProperties::mediaTypeText(const AM_MEDIA_TYPE& type) {
  std::string text;
  if (type.subtype == MEDIASUBTYPE_YUY2)
    text = "YUY2 ";
  else if (type.subtype == MEDIASUBTYPE_UYVY)
    text = "UYVY ";
  else if (type.subtype == MEDIASUBTYPE_ARGB32)
    text = "ARGB32 ";
  else if (type.subtype == MEDIASUBTYPE_RGB32)
    text = "RGB32 ";
  else if (type.subtype == MEDIASUBTYPE_V210)
    text = "V210 ";
  // A format other than FORMAT_VideoInfo2 is labelled VideoInfo, and a subtype not listed above
  // leaves just this part. UYVY with the second header reads "UYVY VideoInfo2 ".
  text += type.formattype == FORMAT_VideoInfo2 ? "VideoInfo2 " : "VideoInfo ";
  return text;
}

void CVideoSourceProperties::freeMediaTypes() {
  // m_listed owns its media types; DeleteMediaType frees the format block together with the
  // structure.
  for (AM_MEDIA_TYPE* type : m_listed) DeleteMediaType(type);
  m_listed.clear();
}

// Rebuilds the list from the output pin. The old types are freed first, so pointers taken from
// m_listed earlier are dead after this call.
void CVideoSourceProperties::listMediaTypes() {
  freeMediaTypes();
  if (!m_pin) return;
  Drop(&m_types);
  if (FAILED(m_pin->EnumMediaTypes(&m_types)) || !m_types) {
    m_types = nullptr;
    return;
  }
  AM_MEDIA_TYPE* type = nullptr;
  ULONG got = 0;
  while (m_types->Next(1, &type, &got) == S_OK && type) {
    m_listed.push_back(type);
    // The pointer now belongs to m_listed; clearing it keeps the loop test from seeing the old
    // type again.
    type = nullptr;
  }
}

void CVideoSourceProperties::releasePin() {
  freeMediaTypes();
  Drop(&m_types);
  Drop(&m_config);
  Drop(&m_pin);
}

HRESULT CVideoSourceProperties::OnConnect(IUnknown* filter) {
  HRESULT hr = connectCommon(filter);
  if (hr != S_OK) return hr;
  if (!Take(filter, IID_ITFVideoSourceControl, &m_source)) {
    Drop(&m_control);
    return E_NOINTERFACE;
  }
  IBaseFilter* base = nullptr;
  if (Take(filter, IID_IBaseFilter, &base)) {
    // The pin stays held after the base filter is released, until releasePin drops it. Without an
    // output pin the media type list stays empty and m_config stays null.
    m_pin = findPinByDirection(base, PINDIR_OUTPUT);
    base->Release();
  }
  listMediaTypes();
  if (m_pin && m_pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&m_config)) != S_OK)
    m_config = nullptr;
  m_source->GetGenerateRGB(&m_rgbSupported, &m_generateRGB);
  m_source->GetVideoMode(&m_videoMode);
  m_source->GetPlayThrough(&m_playThrough);
  m_source->GetCaptureRect(&m_rect, &m_rectEditable);
  m_source->GetSyncEmbAudio(&m_syncEmbAudio);
  m_source->GetCaptureVBI(&m_captureVBI);
  return S_OK;
}

HRESULT CVideoSourceProperties::OnDisconnect() {
  if (!m_source) return E_UNEXPECTED;
  // The page shows the mode found on the input; without one (no signal) it
  // has no mode to give, and the source keeps the one it is configured for.
  if (Listed(m_videoMode)) m_source->SetVideoMode(m_videoMode);
  m_source->SetPlayThrough(m_playThrough);
  m_source->SetSyncEmbAudio(m_syncEmbAudio);
  m_source->SetCaptureVBI(m_captureVBI);
  if (m_rgbSupported) m_source->SetGenerateRGB(m_generateRGB);
  m_source->SetCaptureRect(&m_rect);
  Drop(&m_source);
  disconnectCommon();
  // The pin goes last, together with the enumerator, the stream configuration and the listed types
  // that came from it.
  releasePin();
  return S_OK;
}

void CVideoSourceProperties::fillMediaTypes(HWND hwnd) {
  SendDlgItemMessageA(hwnd, IDC_VS_MEDIA_TYPE, CB_RESETCONTENT, 0, 0);
  SendDlgItemMessageA(hwnd, IDC_VS_MEDIA_TYPE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("No preferences"));
  for (AM_MEDIA_TYPE* type : m_listed)
    SendDlgItemMessageA(hwnd, IDC_VS_MEDIA_TYPE, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(mediaTypeText(*type).c_str()));
  // Row 0 is the entry without a preference, so types start at row 1. A pin that offers exactly
  // one type shows it as selected; with none or several, row 0 is selected.
  SendDlgItemMessageA(hwnd, IDC_VS_MEDIA_TYPE, CB_SETCURSEL, m_listed.size() == 1 ? 1 : 0, 0);
}

INT_PTR CVideoSourceProperties::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      SendDlgItemMessageA(hwnd, IDC_VS_DEVICE, CB_RESETCONTENT, 0, 0);
      for (int card = 1; card <= m_cardCount; ++card) {
        const std::string text = "Card " + std::to_string(card);
        SendDlgItemMessageA(hwnd, IDC_VS_DEVICE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
      }
      SendDlgItemMessageA(hwnd, IDC_VS_DEVICE, CB_SETCURSEL, WPARAM(m_card - 1), 0);
      FillModes(hwnd, IDC_VS_VIDEO_MODE);
      SelectMode(hwnd, IDC_VS_VIDEO_MODE, m_videoMode);
      fillMediaTypes(hwnd);
      setCheck(hwnd, IDC_VS_GENERATE_RGB, m_generateRGB != FALSE);
      enableControl(hwnd, IDC_VS_GENERATE_RGB, m_rgbSupported != FALSE);
      setCheck(hwnd, IDC_VS_PLAY_THROUGH, m_playThrough != FALSE);
      setCheck(hwnd, IDC_VS_SYNC_EMB_AUDIO, m_syncEmbAudio != FALSE);
      setCheck(hwnd, IDC_VS_CAPTURE_VBI, m_captureVBI != FALSE);
      setCheck(hwnd, IDC_VS_AUTO, m_auto);
      const struct {
        int id;
        LONG value;
      } edges[] = {{IDC_VS_TOP, m_rect.top},
                   {IDC_VS_LEFT, m_rect.left},
                   {IDC_VS_RIGHT, m_rect.right},
                   {IDC_VS_BOTTOM, m_rect.bottom}};
      for (const auto& edge : edges) {
        setInt(hwnd, edge.id, int(edge.value));
        enableControl(hwnd, edge.id, m_rectEditable != FALSE);
      }
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      // Check boxes and edit fields send other codes and need no work here, as WM_DESTROY collects
      // them.
      if (code != CBN_SELCHANGE) return 0;
      if (id == IDC_VS_DEVICE) {
        // The card is the filter's class: the list goes back to it.
        SendDlgItemMessageA(hwnd, IDC_VS_DEVICE, CB_SETCURSEL, WPARAM(m_card - 1), 0);
      } else if (id == IDC_VS_VIDEO_MODE && m_source) {
        m_source->SetVideoMode(SelectedMode(hwnd, IDC_VS_VIDEO_MODE, m_videoMode));
        m_source->GetVideoMode(&m_videoMode);
        SelectMode(hwnd, IDC_VS_VIDEO_MODE, m_videoMode);
      } else if (id == IDC_VS_MEDIA_TYPE && m_config) {
        const int row = Selection(hwnd, IDC_VS_MEDIA_TYPE);
        // Row 0 clears the preference and row n stands for m_listed[n - 1], so row 2 passes
        // m_listed[1]. No selection gives -1 and changes nothing.
        if (row == 0)
          m_config->SetFormat(nullptr);
        else if (row > 0 && size_t(row) <= m_listed.size())
          m_config->SetFormat(m_listed[size_t(row) - 1]);
        // The pin may offer other types after SetFormat. This must follow that call, since it
        // frees the type just passed.
        listMediaTypes();
        fillMediaTypes(hwnd);
      }
      return 0;
    }
    case WM_DESTROY: {
      m_videoMode = SelectedMode(hwnd, IDC_VS_VIDEO_MODE, m_videoMode);
      bool value = false;
      // A disabled box on a filter without RGB support is not read, so m_generateRGB keeps the
      // value from the connection.
      if (m_rgbSupported && getCheck(hwnd, IDC_VS_GENERATE_RGB, &value)) m_generateRGB = value;
      if (getCheck(hwnd, IDC_VS_PLAY_THROUGH, &value)) m_playThrough = value;
      if (getCheck(hwnd, IDC_VS_SYNC_EMB_AUDIO, &value)) m_syncEmbAudio = value;
      if (getCheck(hwnd, IDC_VS_CAPTURE_VBI, &value)) m_captureVBI = value;
      if (getCheck(hwnd, IDC_VS_AUTO, &value)) m_auto = value;
      int edge = 0;
      // Each edge changes by itself: a field that getInt cannot read leaves its edge at the
      // previous value.
      if (getInt(hwnd, IDC_VS_TOP, &edge)) m_rect.top = edge;
      if (getInt(hwnd, IDC_VS_LEFT, &edge)) m_rect.left = edge;
      if (getInt(hwnd, IDC_VS_RIGHT, &edge)) m_rect.right = edge;
      if (getInt(hwnd, IDC_VS_BOTTOM, &edge)) m_rect.bottom = edge;
      return 0;
    }
    default:
      return CTFProperties::OnReceiveMessage(hwnd, msg, wparam, lparam);
  }
}
