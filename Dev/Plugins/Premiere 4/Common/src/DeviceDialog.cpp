// Dialog 102: which card the plug-ins of this process attach to.
#include "DeviceSelector.h"
#include "ModuleDialog.h"

namespace {

constexpr int kDialogId = 102;
constexpr int kCardList = 1011;
constexpr int kOnlyWithShift = 1012;

// Lives on the chooser's stack while the dialog runs. The procedure reads the lines and the
// preselected row from it and leaves the answer in choice.
struct DialogState {
  const std::vector<std::string>* lines;
  int preselected;
  INT_PTR result = 0;
  CardChoice choice{false, 0, false};
};

INT_PTR CALLBACK cardDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until WM_INITDIALOG has stored it: a dialog gets some messages, such as WM_SETFONT,
  // earlier, hence the null tests below.
  auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      state = reinterpret_cast<DialogState*>(lparam);
      SetWindowLongPtrW(dialog, DWLP_USER, LONG_PTR(state));
      RECT r{};
      GetWindowRect(dialog, &r);
      const int w = r.right - r.left, h = r.bottom - r.top;
      SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2,
                   (GetSystemMetrics(SM_CYSCREEN) - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      for (const std::string& line : *state->lines)
        SendDlgItemMessageA(dialog, kCardList, LB_ADDSTRING, 0, LPARAM(line.c_str()));
      if (state->preselected >= 0 && state->preselected < int(state->lines->size()))
        SendDlgItemMessageA(dialog, kCardList, LB_SETCURSEL, WPARAM(state->preselected), 0);
      CheckDlgButton(dialog, kOnlyWithShift, BST_UNCHECKED);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK && state != nullptr) {
        // OK only marks the result; the controls are read in WM_CLOSE, which every way out passes
        // through.
        state->result = IDOK;
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {  // Escape or the close box: a close without OK
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      if (state != nullptr) {
        const LRESULT selected = SendDlgItemMessageA(dialog, kCardList, LB_GETCURSEL, 0, 0);
        // Cards count from 1 and list rows from 0: row 0 becomes card 1, and no selection (LB_ERR,
        // -1) becomes 0.
        state->choice.card = selected >= 0 ? int(selected) + 1 : 0;
        state->choice.remember = IsDlgButtonChecked(dialog, kOnlyWithShift) == BST_CHECKED;
        state->choice.ok = state->result == IDOK;
        EndDialog(dialog, state->result);
      } else {
        EndDialog(dialog, 0);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

CardChooser cardDialogChooser(const char* moduleName) {
  // Copied, because the returned chooser may be called after the caller's string has gone.
  const std::string name = moduleName;
  return [name](const std::vector<std::string>& lines, int preselected) {
    // Starts as not OK with card 0, which is the answer if the dialog never gets to run.
    DialogState state{&lines, preselected};
    moduleDialogBox(name.c_str(), kDialogId, GetDesktopWindow(), cardDialogProc, LPARAM(&state));
    return state.choice;
  };
}
