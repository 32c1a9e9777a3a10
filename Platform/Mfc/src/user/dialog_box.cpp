// DialogBoxIndirectParam: a dialog made from a template and run modally on
// the calling thread, its messages through the dialog manager.
#include <windows.h>

#include "user_internal.h"

// Disables the owner, creates the dialog, runs its loop until it ends and returns the result, or
// -1 when no dialog could be made. A child given as owner is first replaced by the nearest
// ancestor that is not a child. The owner is enabled again before the dialog is hidden and
// destroyed, so that activation can pass back to it. DialogBoxParamA locates the template among
// the module's resources and ends in the same function.
extern "C" INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATE tmpl, HWND owner,
                                                  DLGPROC proc, LPARAM param) {
  while (owner && (::GetWindowLongW(owner, GWL_STYLE) & WS_CHILD)) owner = ::GetParent(owner);
  if (owner && !::IsWindow(owner)) owner = nullptr;
  // An owner that was already disabled is left disabled afterwards.
  bool reenable = owner && ::IsWindowEnabled(owner);
  if (reenable) ::EnableWindow(owner, FALSE);
  HWND dlg = ::CreateDialogIndirectParamW(instance, tmpl, owner, proc, param);
  if (!dlg) {
    if (reenable) ::EnableWindow(owner, TRUE);
    return -1;
  }
  if (!::IsWindowVisible(dlg)) ::ShowWindow(dlg, SW_SHOWNORMAL);
  auto box = tarn::ui::OpenModalDialog(dlg, owner, 0);
  INT_PTR result = tarn::ui::RunModalDialog(
      dlg, box, [dlg](MSG& msg) { return ::IsDialogMessageW(dlg, &msg) != FALSE; }, true);
  tarn::ui::CloseModalDialog(box);
  if (reenable && ::IsWindow(owner)) ::EnableWindow(owner, TRUE);
  // The procedure may have destroyed the dialog itself.
  if (::IsWindow(dlg)) {
    ::ShowWindow(dlg, SW_HIDE);
    ::DestroyWindow(dlg);
  }
  tarn::ui::ReturnToOwner(owner);
  return result;
}

// DialogBoxParam: the module's DIALOG resource, run as above.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc,
                                          LPARAM param) {
  HMODULE module = reinterpret_cast<HMODULE>(instance);
  HRSRC r = ::FindResourceA(module, name, MAKEINTRESOURCEA(5));
  if (!r) return -1;
  auto* tmpl = static_cast<LPCDLGTEMPLATE>(::LockResource(::LoadResource(module, r)));
  if (!tmpl) return -1;
  return DialogBoxIndirectParamW(instance, tmpl, owner, proc, param);
}
