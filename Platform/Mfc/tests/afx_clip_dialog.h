// The test dialog: an edit for each kind of exchanged value, checks, a radio
// group, an owner-drawn combo box with item data and a progress bar.
#pragma once
#include <afxcmn.h>
#include <afxwin.h>

#include <vector>

#include "data/test_resource.h"

// Lets tests watch a dialog trade values with its controls and paint an owner-drawn combo box.
// ClipDialog's base OnInitDialog runs the exchange, which attaches deck and progress to their
// controls; only then can the items be added. A paint request is copied into draws before anything
// is painted, so a test can inspect it after the dialog has closed.
class DeckCombo : public CComboBox {
 public:
  std::vector<DRAWITEMSTRUCT> draws;
  void DrawItem(LPDRAWITEMSTRUCT dis) override {
    draws.push_back(*dis);
    CDC* dc = CDC::FromHandle(dis->hDC);
    COLORREF colors[] = {RGB(200, 60, 60), RGB(60, 160, 60), RGB(60, 60, 200)};
    CRect r(dis->rcItem);
    dc->FillSolidRect(&r, (dis->itemState & ODS_SELECTED) ? RGB(0, 0, 128) : RGB(255, 255, 255));
    // Without an item there is no item data to turn into a deck, so the background is all that
    // gets painted.
    if (dis->itemID == UINT(-1)) return;
    CRect swatch(r.left + 2, r.top + 2, r.left + 14, r.bottom - 2);
    // Item data counts from 0x1001: 0x1002 gives index 1, the green swatch, and the text "Deck 2".
    dc->FillSolidRect(&swatch, colors[(dis->itemData - 0x1001) % 3]);
    CString text;
    text.Format("Deck %u", unsigned(dis->itemData - 0x1000));
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor((dis->itemState & ODS_SELECTED) ? RGB(255, 255, 255) : RGB(0, 0, 0));
    CRect tr(r.left + 18, r.top, r.right, r.bottom);
    dc->DrawText(text, &tr, DT_SINGLELINE | DT_VCENTER);
  }
};

class ClipDialog : public CDialog {
 public:
  explicit ClipDialog(UINT id = IDD_TESTDLG) : CDialog(id) {}
  int frames = 25;
  double gain = 1.5;
  CString name = "clip";
  int audio = 1, loop = 0, standard = 1;
  DeckCombo deck;
  CProgressCtrl progress;

  void DoDataExchange(CDataExchange* dx) override {
    // The other templates skip the exchange, so deck stays unattached and OnInitDialog does not
    // fill it.
    if (m_lpszTemplateName != MAKEINTRESOURCEA(IDD_TESTDLG)) return;
    DDX_Text(dx, IDC_FRAMES, frames);
    DDX_Text(dx, IDC_GAIN, gain);
    DDX_Text(dx, IDC_NAME, name);
    DDX_Check(dx, IDC_AUDIO, audio);
    DDX_Check(dx, IDC_LOOP, loop);
    DDX_Radio(dx, IDC_PAL, standard);
    DDX_Control(dx, IDC_DECK, deck);
    DDX_Control(dx, IDC_PROGRESS, progress);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (deck.m_hWnd) {
      // The number itself is the item data, not a pointer to text.
      for (ULONG_PTR data : {0x1001, 0x1002, 0x1003}) deck.AddString(reinterpret_cast<LPCSTR>(data));
      deck.SetCurSel(1);
      progress.SetRange(0, 100);
      progress.SetPos(40);
    }
    return TRUE;
  }
};
