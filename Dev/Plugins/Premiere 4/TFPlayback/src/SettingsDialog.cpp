// Selector 34: the playback settings, shown for the host's file prefs record.
#include "SettingsDialog.h"

#include <ModuleDialog.h>

#include <premiere/playmod.h>

#include "PlayModule.h"

namespace {

constexpr int kDialogId = 101;
// kLow, kMedium and kHigh must stay consecutive: settingsProc finds the button for a quality of 0
// to 2 by adding it to kLow.
constexpr int kMatrixCombo = 1004, kPsf = 1005, kProgressive = 1006, kLow = 1008, kMedium = 1009,
              kHigh = 1010, kEnable = 1013, kDisable = 1014;

void centre(HWND dialog) {
  RECT r{};
  GetWindowRect(dialog, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  RECT desktop{};
  GetWindowRect(GetDesktopWindow(), &desktop);
  int x = desktop.left + (desktop.right - desktop.left - w) / 2;
  int y = desktop.top + (desktop.bottom - desktop.top - h) / 2;
  // The position comes from the desktop window's rectangle. If the dialog would cross an edge of
  // the primary screen, it is centred from the screen metrics instead: 400 wide on 1920 gives x =
  // 760.
  if (x < 0 || y < 0 || x + w > sw || y + h > sh) {
    x = (sw - w) / 2;
    y = (sh - h) / 2;
  }
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

INT_PTR CALLBACK settingsProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until WM_INITDIALOG stores the pointer. A dialog receives other messages before that one,
  // so the OK branch tests it.
  auto* prefs = reinterpret_cast<PlaybackPrefs*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      prefs = reinterpret_cast<PlaybackPrefs*>(lparam);
      SetWindowLongPtrW(dialog, DWLP_USER, LONG_PTR(prefs));
      centre(dialog);
      // The combo index is stored directly as matrixRange, so the strings must be added in the
      // order of its values, 0 then 1.
      SendDlgItemMessageA(dialog, kMatrixCombo, CB_ADDSTRING, 0, LPARAM("CGR Matrix Range"));
      SendDlgItemMessageA(dialog, kMatrixCombo, CB_ADDSTRING, 0, LPARAM("SMPTE Matrix Range"));
      SendDlgItemMessageA(dialog, kMatrixCombo, CB_SETCURSEL, WPARAM(prefs->matrixRange), 0);
      CheckDlgButton(dialog, prefs->psf != 0 ? kPsf : kProgressive, BST_CHECKED);
      // A quality above 2 checks no button, and OK then stores 1 (Medium) through the last branch
      // of the chain below.
      if (prefs->renderQuality <= 2) CheckDlgButton(dialog, kLow + int(prefs->renderQuality), BST_CHECKED);
      // Only the low byte counts here: 0x100 shows as disabled.
      CheckDlgButton(dialog, (prefs->realTimeIndicator & 0xFF) != 0 ? kEnable : kDisable, BST_CHECKED);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK && prefs != nullptr) {
        const LRESULT matrix = SendDlgItemMessageA(dialog, kMatrixCombo, CB_GETCURSEL, 0, 0);
        // CB_GETCURSEL gives -1 when nothing is selected, as after an out-of-range matrixRange.
        // The old value then stays.
        if (matrix >= 0) prefs->matrixRange = uint32_t(matrix);
        prefs->psf = IsDlgButtonChecked(dialog, kPsf) == BST_CHECKED ? 1 : 0;
        prefs->renderQuality = IsDlgButtonChecked(dialog, kLow) == BST_CHECKED      ? 0
                               : IsDlgButtonChecked(dialog, kMedium) == BST_CHECKED ? 1
                               : IsDlgButtonChecked(dialog, kHigh) == BST_CHECKED   ? 2
                                                                                    : 1;
        // 0 needs Disable checked and Enable clear; every other combination stores 1.
        prefs->realTimeIndicator = IsDlgButtonChecked(dialog, kDisable) == BST_CHECKED &&
                                           IsDlgButtonChecked(dialog, kEnable) != BST_CHECKED
                                       ? 0
                                       : 1;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        // Cancel and WM_CLOSE end with 0 and write nothing. The controls reach the record only in
        // the OK branch.
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

PrResult showSettings(PrStandardParms* stdParms, PrPlaySettingsRecord* record) {
  if (record == nullptr) return 0;
  if (record->filePrefs == nullptr) {
    PrMemoryFunctions* memory =
        stdParms != nullptr && stdParms->funcs != nullptr ? stdParms->funcs->memory : nullptr;
    char* block =
        memory != nullptr && memory->newPtr != nullptr ? memory->newPtr(sizeof(PlaybackPrefs)) : nullptr;
    // Without host memory there is no record to edit, so the dialog is not shown and the host sees
    // no change.
    if (block == nullptr) return 0;
    // A new record starts with the defaults, which Cancel leaves in place.
    *reinterpret_cast<PlaybackPrefs*>(block) = kDefaultPlaybackPrefs;
    // The block is handed to the host through its record and is not freed here, even after Cancel.
    record->filePrefs = block;
  }
  // Set before the dialog opens, so the shared audio info points at this record whichever way the
  // dialog ends.
  playbackAudioInfo().settingsRecord = record->filePrefs;
  // The dialog edits the host's record in place through this pointer; there is no working copy to
  // commit afterwards.
  const INT_PTR ended =
      moduleDialogBox("TFPlayback.prm", kDialogId, GetActiveWindow(), settingsProc, LPARAM(record->filePrefs));
  if (ended == IDOK) return playmod_PrefsChanged;
  GetLastError();
  return 0;
}
