// The device's settings dialogs: output (106) and input (107).
#include <max/max.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "resource.h"
#include "tfxio.h"
#include "video_standards.h"

namespace tfxio {

namespace {

// Runs the two modal settings dialogs over the shared configuration record. Each dialog procedure
// fills its controls from that record when it opens and copies the choices back on OK. The output
// dialog keeps the border colour inside a subclassed static control, which answers two private
// messages. The input dialog polls the card on a timer, copies the captured frame into a global
// preview and lets a second subclassed control repaint from that copy. Its set-output button is
// the exception to the OK rule: it changes the record and replaces the card wrapper at once.
constexpr UINT kSetColour = 1161, kGetColour = 1162;
constexpr UINT_PTR kTimer = 12345;

// Attaches the data to the index CB_ADDSTRING returns, so text and value stay paired even where a
// list sorts its items.
void AddItem(HWND list, const char* text, LPARAM data) {
  LRESULT i = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  SendMessageA(list, CB_SETITEMDATA, WPARAM(i), data);
}
// Falls back to the first item when no entry carries the value; an empty list is left alone. For
// example, vertical bits of 12 match none of 0, 4 and 8, so "Center" is shown.
void SelectData(HWND list, LPARAM data) {
  int n = int(SendMessageA(list, CB_GETCOUNT, 0, 0)), chosen = 0;
  for (int i = 0; i < n; ++i)
    if (SendMessageA(list, CB_GETITEMDATA, WPARAM(i), 0) == data) {
      chosen = i;
      break;
    }
  if (n > 0) SendMessageA(list, CB_SETCURSEL, WPARAM(chosen), 0);
}
// CB_GETCURSEL gives -1 when nothing is selected; the caller's fallback is returned then.
LPARAM SelectedData(HWND list, LPARAM none) {
  LRESULT i = SendMessageA(list, CB_GETCURSEL, 0, 0);
  return i < 0 ? none : SendMessageA(list, CB_GETITEMDATA, WPARAM(i), 0);
}

// ---- the colour swatch ----------------------------------------------------------------------
WNDPROC g_static_proc = nullptr;
// The colour lives in the window's user data, so the control needs no storage of its own and the
// dialog reads and writes it by message.
LRESULT CALLBACK SwatchProc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      RECT r;
      GetClientRect(w, &r);
      COLORREF colour = COLORREF(GetWindowLongPtrA(w, GWLP_USERDATA));
      HBRUSH b = CreateSolidBrush(colour);
      FillRect(dc, &r, b);
      DeleteObject(b);
      // LineTo leaves out its end point and moves the pen position there, so one path covers the
      // edge: black up the left side and along the top, then white down the right side and back
      // along the bottom.
      HPEN black = CreatePen(PS_SOLID, 1, RGB(0, 0, 0)), white = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
      HGDIOBJ old = SelectObject(dc, black);
      MoveToEx(dc, r.left, r.bottom - 1, nullptr);
      LineTo(dc, r.left, r.top);
      LineTo(dc, r.right - 1, r.top);
      SelectObject(dc, white);
      LineTo(dc, r.right - 1, r.bottom - 1);
      LineTo(dc, r.left, r.bottom - 1);
      // The pens must be out of the device context before they are deleted, so the old one is
      // selected back first.
      SelectObject(dc, old);
      DeleteObject(black), DeleteObject(white);
      EndPaint(w, &ps);
      return 0;
    }
    // A plain static control reports itself as transparent to the mouse; claiming the client area
    // is what lets the button-up message arrive here.
    case WM_NCHITTEST: return HTCLIENT;
    case WM_LBUTTONUP:
      // Passes the click on as a command with the control's id and notification code 0, which
      // lands in the IDC_BORDER case of OutputProc.
      SendMessageA(GetParent(w), WM_COMMAND, WPARAM(GetDlgCtrlID(w)), reinterpret_cast<LPARAM>(w));
      return 0;
    case kSetColour:
      SetWindowLongPtrA(w, GWLP_USERDATA, lparam);
      InvalidateRect(w, nullptr, TRUE);
      return 0;
    case kGetColour: return GetWindowLongPtrA(w, GWLP_USERDATA);
  }
  return CallWindowProcA(g_static_proc, w, message, wparam, lparam);
}

// ---- output settings ----------------------------------------------------------------------
void EnableOffsets(HWND d) {
  // Value 0 is "Center", where the placement code ignores the offset, so each edit box is usable
  // only with an edge chosen.
  EnableWindow(GetDlgItem(d, IDC_OFFSET_X), SelectedData(GetDlgItem(d, IDC_HORIZONTAL), 0) != 0);
  EnableWindow(GetDlgItem(d, IDC_OFFSET_Y), SelectedData(GetDlgItem(d, IDC_VERTICAL), 0) != 0);
}

// Pending edits stay in the controls and reach the shared record only under IDOK, so Cancel leaves
// the record as it was.
INT_PTR CALLBACK OutputProc(HWND d, UINT message, WPARAM wparam, LPARAM) {
  TFXConfig& c = SharedConfig();
  switch (message) {
    case WM_INITDIALOG: {
      SetDlgItemTextA(d, IDC_DETECTED, DetectedHardware());
      HWND standard = GetDlgItem(d, IDC_STANDARD);
      for (const VideoStandard& s : kVideoStandardTable)
        if (Supported(s.mode)) AddItem(standard, s.name, s.mode);
      // If the stored mode is not among the supported ones, the first listed standard is shown
      // instead.
      SelectData(standard, c.videoMode);
      HWND h = GetDlgItem(d, IDC_HORIZONTAL), v = GetDlgItem(d, IDC_VERTICAL);
      AddItem(h, "Center", 0), AddItem(h, "Left", 1), AddItem(h, "Right", 2);
      // One field holds both directions: a placement of 6 splits into 2 (Right) here and 4 (Top)
      // below.
      SelectData(h, c.placement & 3);
      AddItem(v, "Center", 0), AddItem(v, "Top", 4), AddItem(v, "Bottom", 8);
      SelectData(v, c.placement & 12);
      char text[16];
      std::snprintf(text, sizeof text, "%d", c.offsetX);
      SetDlgItemTextA(d, IDC_OFFSET_X, text);
      std::snprintf(text, sizeof text, "%d", c.offsetY);
      SetDlgItemTextA(d, IDC_OFFSET_Y, text);
      SendDlgItemMessageA(d, IDC_OFFSET_X, EM_LIMITTEXT, 10, 0);
      SendDlgItemMessageA(d, IDC_OFFSET_Y, EM_LIMITTEXT, 10, 0);
      HWND size = GetDlgItem(d, IDC_SIZE);
      AddItem(size, "Use original size", 0), AddItem(size, "Scale to fit", 1);
      SelectData(size, c.sizeMode);
      HWND view = GetDlgItem(d, IDC_VIEW);
      AddItem(view, "RGBA", 0), AddItem(view, "Alpha", 1);
      SelectData(view, c.viewChannels);
      HWND fields = GetDlgItem(d, IDC_FIELDS);
      AddItem(fields, "Auto", 0), AddItem(fields, "Frame", 1), AddItem(fields, "Even field", 2),
          AddItem(fields, "Odd field", 3);
      SelectData(fields, c.outputFields);
      CheckDlgButton(d, IDC_KEY, c.keyOverLive ? BST_CHECKED : BST_UNCHECKED);
      HWND swatch = GetDlgItem(d, IDC_BORDER);
      // The previous procedure is kept because SwatchProc hands it the messages it does not treat
      // itself. This must come before kSetColour is sent, since the original control does not know
      // that message.
      g_static_proc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrA(swatch, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SwatchProc)));
      SendMessageA(swatch, kSetColour, 0, LPARAM(c.borderColour));
      // Reads the current selections, so both placement lists must be filled and set by now.
      EnableOffsets(d);
      CenterWindow(d, GetParent(d));
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_HORIZONTAL:
        case IDC_VERTICAL:
          if (HIWORD(wparam) == CBN_SELCHANGE) EnableOffsets(d);
          return TRUE;
        case IDC_BORDER: {
          // Edits a local copy: the swatch changes only if the colour dialog returns nonzero, and
          // the record not before OK.
          DWORD colour = DWORD(SendDlgItemMessageA(d, IDC_BORDER, kGetColour, 0, 0));
          if (HSVDlg_Do(d, &colour, nullptr, nullptr, "Border Colour"))
            SendDlgItemMessageA(d, IDC_BORDER, kSetColour, 0, LPARAM(colour));
          return TRUE;
        }
        case IDOK: {
          // With no standard selectable the fallback keeps the present mode.
          c.videoMode = int32_t(SelectedData(GetDlgItem(d, IDC_STANDARD), c.videoMode));
          char text[16] = {};
          GetDlgItemTextA(d, IDC_OFFSET_X, text, sizeof text);
          // Text that does not start with a number, or an empty box, leaves the old offset in
          // place.
          std::sscanf(text, "%d", &c.offsetX);
          GetDlgItemTextA(d, IDC_OFFSET_Y, text, sizeof text);
          std::sscanf(text, "%d", &c.offsetY);
          // The two lists use separate bits, so OR joins them without loss: Right (2) and Bottom
          // (8) give 10.
          c.placement = uint32_t(SelectedData(GetDlgItem(d, IDC_HORIZONTAL), 0) |
                                 SelectedData(GetDlgItem(d, IDC_VERTICAL), 0));
          c.sizeMode = int32_t(SelectedData(GetDlgItem(d, IDC_SIZE), 0));
          c.borderColour = uint32_t(SendDlgItemMessageA(d, IDC_BORDER, kGetColour, 0, 0));
          c.viewChannels = int32_t(SelectedData(GetDlgItem(d, IDC_VIEW), 0));
          c.outputFields = int32_t(SelectedData(GetDlgItem(d, IDC_FIELDS), 0));
          c.keyOverLive = IsDlgButtonChecked(d, IDC_KEY) == BST_CHECKED ? 1 : 0;
          EndDialog(d, 1);
          return TRUE;
        }
        case IDCANCEL: EndDialog(d, 0); return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// ---- input ---------------------------------------------------------------------------------
struct InputState {
  // Also serves as the sign that the dialog is live: timer ticks are ignored while it is null.
  HANDLE mutex = nullptr;
  DWORD next_refresh = 0;
  // The last signal mode RefreshInput read, or -1; the set-output button acts on this value
  // instead of asking the card again.
  int input_mode = -1;
};
InputState g_input;

// The last grab, painted by the preview control whenever it paints.
struct Preview {
  // A copy of the frame at 4 bytes per pixel, because the card's capture buffer is reused by the
  // next grab.
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
};
Preview g_preview;
WNDPROC g_preview_proc = nullptr;

void PaintPreview(HWND preview, HDC dc) {
  RECT r;
  GetClientRect(preview, &r);
  if (!g_preview.pixels.empty()) {
    // A BITMAPINFOHEADER followed by three colour masks is the layout BI_BITFIELDS expects.
    struct {
      BITMAPINFOHEADER header;
      DWORD masks[3];
    } info{};
    info.header.biSize = sizeof info.header;
    info.header.biWidth = g_preview.width;
    // A negative height marks the rows as top-down; a positive one would show the picture upside
    // down.
    info.header.biHeight = -g_preview.height;
    info.header.biPlanes = 1;
    info.header.biBitCount = 32;
    info.header.biCompression = BI_BITFIELDS;
    // The pixels are stored as R, G, B, alpha, while a plain 32-bit bitmap is read as B, G, R.
    // Bytes 10 20 30 load as 0x..302010, and the first mask picks 10 as red.
    info.masks[0] = 0x000000FF, info.masks[1] = 0x0000FF00, info.masks[2] = 0x00FF0000;
    SetStretchBltMode(dc, HALFTONE);
    StretchDIBits(dc, 0, 0, r.right, r.bottom, 0, 0, g_preview.width, g_preview.height, g_preview.pixels.data(),
                  reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
    return;
  }
  HBRUSH grey = CreateSolidBrush(RGB(0x80, 0x80, 0x80));
  FillRect(dc, &r, grey);
  DeleteObject(grey);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(GetParent(preview), WM_GETFONT, 0, 0)));
  DrawTextA(dc, "None or incorrect input signal", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, old);
}

LRESULT CALLBACK PreviewProc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    PaintPreview(w, dc);
    EndPaint(w, &ps);
    return 0;
  }
  return CallWindowProcA(g_preview_proc, w, message, wparam, lparam);
}

// Without a frame the preview is emptied, which makes PaintPreview show the text for a missing
// signal.
void DrawPreview(HWND d, int handling) {
  int w = 0, h = 0;
  TFCard* card = CardWrapper();
  const uint8_t* frame = card ? card->captureFrame(&w, &h, handling) : nullptr;
  if (frame) {
    // Uses the height captureFrame returns, which may be halved: one field of a 720x576 frame is
    // 720 x 288 x 4 = 829440 bytes.
    g_preview.pixels.assign(frame, frame + size_t(w) * size_t(h) * 4);
    g_preview.width = w, g_preview.height = h;
  } else {
    g_preview = Preview{};
  }
  HWND preview = GetDlgItem(d, IDC_PREVIEW);
  HDC dc = GetDC(preview);
  PaintPreview(preview, dc);
  ReleaseDC(preview, dc);
  // The picture was just drawn directly, so a pending WM_PAINT for the same area is dropped.
  ValidateRect(preview, nullptr);
}

void RefreshInput(HWND d, int handling) {
  TFCard* card = CardWrapper();
  SetDlgItemTextA(d, IDC_DETECTED, DetectedHardware());
  const int m = card ? card->inputVideoMode() : -1;
  g_input.input_mode = m;
  SetDlgItemTextA(d, IDC_INPUT_SIGNAL, StandardName(m));
  SetDlgItemTextA(d, IDC_OUTPUT_MODE, StandardName(card ? card->outputMode() : -1));
  // The button is of use only if there is a card and the input differs from the present output;
  // mode 17 is excluded here and in the click handler.
  EnableWindow(GetDlgItem(d, IDC_SET_OUTPUT), card && m != card->outputMode() && m != 17);
  // Field handling has an effect in captureFrame only for interlaced standards.
  EnableWindow(GetDlgItem(d, IDC_FIELDS), Interlaced(m));
  DrawPreview(d, handling);
}

INT_PTR CALLBACK InputProc(HWND d, UINT message, WPARAM wparam, LPARAM) {
  TFXConfig& c = SharedConfig();
  switch (message) {
    case WM_INITDIALOG: {
      HWND fields = GetDlgItem(d, IDC_FIELDS);
      AddItem(fields, "Intact", 0), AddItem(fields, "Even field", 1), AddItem(fields, "Odd field", 2),
          AddItem(fields, "Even field doubled", 3), AddItem(fields, "Odd field doubled", 4);
      SelectData(fields, c.inputFields);
      g_preview_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
          GetDlgItem(d, IDC_PREVIEW), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PreviewProc)));
      RefreshInput(d, c.inputFields);
      // The timer ticks every 100 ms, but a refresh is due only after 250 ms, so about every third
      // tick does the work.
      g_input.next_refresh = GetTickCount() + 250;
      SetTimer(d, kTimer, 100, nullptr);
      g_input.mutex = CreateMutexA(nullptr, FALSE, nullptr);
      CenterWindow(d, GetParent(d));
      return TRUE;
    }
    case WM_TIMER:
      if (wparam != kTimer || !g_input.mutex) return FALSE;
      if (WaitForSingleObject(g_input.mutex, 500) == WAIT_OBJECT_0) {
        // The signed difference survives the wrap of the tick counter: with now = 5 and a deadline
        // of 0xFFFFFFF0 it is 21, so the refresh is due.
        if (int(GetTickCount() - g_input.next_refresh) >= 0) {
          // Passes the choice in the list, not the stored one, so the preview follows a selection
          // before OK.
          RefreshInput(d, int(SelectedData(GetDlgItem(d, IDC_FIELDS), 0)));
          // Counted from the end of the refresh, so a slow capture does not build up a backlog.
          g_input.next_refresh = GetTickCount() + 250;
        }
        ReleaseMutex(g_input.mutex);
      }
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_SET_OUTPUT:
          if (g_input.input_mode != 17 && g_input.input_mode >= 0) {
            // Takes effect at once and is not undone by Cancel.
            c.videoMode = g_input.input_mode;
            // The old wrapper must give up the device before the new one attaches to it.
            DestroyCardWrapper();
            CardWrapper() = new TFCard(c.videoMode, true);
            EnableWindow(GetDlgItem(d, IDC_SET_OUTPUT), FALSE);
          }
          return TRUE;
        case IDOK:
        case IDCANCEL:
          if (LOWORD(wparam) == IDOK) c.inputFields = int32_t(SelectedData(GetDlgItem(d, IDC_FIELDS), 0));
          // Ticks already queued survive KillTimer; the mutex handle is set to null below so that
          // WM_TIMER turns them away.
          KillTimer(d, kTimer);
          g_preview = Preview{};
          if (g_input.mutex) CloseHandle(g_input.mutex);
          g_input.mutex = nullptr;
          EndDialog(d, LOWORD(wparam) == IDOK ? TRUE : FALSE);
          return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

}  // namespace

// DialogBoxParam returns -1 when the dialog cannot be created; testing for more than 0 makes that
// count as cancelled.
BOOL ShowOutputDialog(HWND parent) {
  return BOOL(DialogBoxParamA(ModuleInstance(), MAKEINTRESOURCEA(IDD_OUTPUT), parent, &OutputProc, 0) > 0);
}
BOOL ShowInputDialog(HWND parent) {
  return BOOL(DialogBoxParamA(ModuleInstance(), MAKEINTRESOURCEA(IDD_INPUT), parent, &InputProc, 0) > 0);
}

}  // namespace tfxio
