// Dialog 101: the output options (rate, scan, segmented frames, matrix),
// edited in place; OK keeps only settings that map to a card video mode of
// the composition's size.
#include <windows.h>

#include "options.h"
#include "resource.h"
#include "video_formats.h"

namespace tfio {

namespace {

struct RateButton {
  int id;
  int32_t rate;  // thousandths
};
// 60 must stay last, after exactly six others: OnOK tests only the first six entries and takes
// 60000 when none of them is checked.
constexpr RateButton kRates[] = {{IDC_RATE_23976, 23976}, {IDC_RATE_24, 24000}, {IDC_RATE_25, 25000},
                                 {IDC_RATE_2997, 29970},  {IDC_RATE_30, 30000}, {IDC_RATE_5994, 59940},
                                 {IDC_RATE_60, 60000}};

// State of one run of the dialog, living on the stack of RunOutputOptionsDialog. The caller's
// options are read when the dialog opens and written only by an accepted OnOK; the size is fixed
// for the run and serves to look up the video mode.
class COutputOptionsDlg {
 public:
  COutputOptionsDlg(CTFAEBuffer* options, int32_t width, int32_t height)
      : options_(options), width_(width), height_(height) {}

  static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam) {
    // lparam carries the object only in WM_INITDIALOG, so it is kept in the window's own slot.
    // Messages that arrive earlier, such as WM_SETFONT, find null there and get the default
    // handling.
    if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, DWLP_USER, lparam);
    auto* self = reinterpret_cast<COutputOptionsDlg*>(GetWindowLongPtrA(dlg, DWLP_USER));
    if (!self) return FALSE;
    switch (msg) {
      case WM_INITDIALOG:
        self->OnInitDialog(dlg);
        return TRUE;
      case WM_COMMAND:
        switch (LOWORD(wparam)) {
          case IDC_INTERLACED:
          case IDC_PROGRESSIVE:
            self->UpdateSegmented(dlg);
            return TRUE;
          case IDOK:
            self->OnOK(dlg);
            return TRUE;
          case IDCANCEL:
            EndDialog(dlg, 2);
            return TRUE;
        }
        break;
    }
    return FALSE;
  }

 private:
  void OnInitDialog(HWND dlg) {
    // A rate outside the table leaves every button clear, and OK would then store 60000.
    for (const RateButton& b : kRates) CheckDlgButton(dlg, b.id, options_->rate == b.rate ? BST_CHECKED : 0);
    CheckRadioButton(dlg, IDC_PROGRESSIVE, IDC_INTERLACED,
                     options_->scan == 1 ? IDC_INTERLACED : IDC_PROGRESSIVE);
    CheckDlgButton(dlg, IDC_SEGMENTED, options_->scan == 2 && options_->segmented ? BST_CHECKED : 0);
    EnableWindow(GetDlgItem(dlg, IDC_SEGMENTED), options_->scan == 2);
    CheckRadioButton(dlg, IDC_MATRIX_CGR, IDC_MATRIX_SMPTE,
                     options_->matrix == 0 ? IDC_MATRIX_CGR : IDC_MATRIX_SMPTE);
    // Centred on the window that owns it.
    if (HWND owner = GetWindow(dlg, GW_OWNER)) {
      RECT o{}, d{};
      GetWindowRect(owner, &o);
      GetWindowRect(dlg, &d);
      // With an owner from 100 to 900 and a dialog 300 wide, left is (100 + 900 - 300) / 2 = 350.
      SetWindowPos(dlg, nullptr, (o.left + o.right - (d.right - d.left)) / 2,
                   (o.top + o.bottom - (d.bottom - d.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
  }

  void UpdateSegmented(HWND dlg) {
    // Only enables or disables; the tick survives a detour through interlaced, which is why OnOK
    // asks for enabled as well as checked.
    EnableWindow(GetDlgItem(dlg, IDC_SEGMENTED), IsDlgButtonChecked(dlg, IDC_INTERLACED) != BST_CHECKED);
  }

  void OnOK(HWND dlg) {
    int32_t rate = 60000;  // none of the first six checked
    for (int i = 0; i < 6; ++i)
      if (IsDlgButtonChecked(dlg, kRates[i].id) == BST_CHECKED) {
        rate = kRates[i].rate;
        break;
      }
    const int32_t scan = IsDlgButtonChecked(dlg, IDC_INTERLACED) == BST_CHECKED ? 1 : 2;
    const bool segmented = IsWindowEnabled(GetDlgItem(dlg, IDC_SEGMENTED)) &&
                           IsDlgButtonChecked(dlg, IDC_SEGMENTED) == BST_CHECKED;
    const int32_t matrix = IsDlgButtonChecked(dlg, IDC_MATRIX_CGR) == BST_CHECKED ? 0 : 1;
    // Tested before the first write, so a refusal leaves the options as they were: 25000 at 1280 x
    // 720 has no mode and changes nothing.
    if (videoModeForFormat(rate, width_, height_, scan, segmented) == kInvalidMode) {
      MessageBoxA(dlg, "These settings cannot be saved for the selected video mode", "Tarnfell QT",
                  MB_OK | MB_ICONERROR);
      return;  // the dialog stays open
    }
    options_->rate = rate;
    options_->scan = scan;
    options_->segmented = segmented ? 1 : 0;
    options_->matrix = matrix;
    options_->initialised = 0;
    EndDialog(dlg, 1);
  }

  CTFAEBuffer* options_;
  int32_t width_, height_;
};

}  // namespace

int RunOutputOptionsDialog(void* module, void* owner, CTFAEBuffer* options, int32_t width, int32_t height) {
  auto m = static_cast<HMODULE>(module);
  HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(IDD_OUTPUT_OPTIONS), RT_DIALOG);
  const void* tmpl = r ? LockResource(LoadResource(m, r)) : nullptr;
  // Without the dialog resource the answer is the same as Cancel, and the options are untouched.
  if (!tmpl) return 2;
  COutputOptionsDlg dlg(options, width, height);
  const INT_PTR answer = DialogBoxIndirectParamW(reinterpret_cast<HINSTANCE>(m),
                                                 static_cast<LPCDLGTEMPLATE>(tmpl), static_cast<HWND>(owner),
                                                 &COutputOptionsDlg::Proc, reinterpret_cast<LPARAM>(&dlg));
  // DialogBoxIndirectParamW gives -1 or 0 when the dialog cannot be created; both count as Cancel.
  return answer == 1 ? 1 : 2;
}

}  // namespace tfio
