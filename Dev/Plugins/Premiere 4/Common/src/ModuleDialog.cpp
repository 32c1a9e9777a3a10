/*
 * Opens modal or modeless dialogs from a template resource held by another module that is already
 * loaded in the process, and passes that module as the dialog's instance.
 */
#include "ModuleDialog.h"

namespace {

LPCDLGTEMPLATE moduleTemplate(const char* moduleName, int templateId, HMODULE* module) {
  *module = GetModuleHandleA(moduleName);
  HRSRC resource =
      *module != nullptr ? FindResourceA(*module, MAKEINTRESOURCEA(templateId), RT_DIALOG) : nullptr;
  HGLOBAL loaded = resource != nullptr ? LoadResource(*module, resource) : nullptr;
  return static_cast<LPCDLGTEMPLATE>(loaded != nullptr ? LockResource(loaded) : nullptr);
}

}  // namespace

INT_PTR moduleDialogBox(const char* moduleName, int templateId, HWND owner, DLGPROC proc, LPARAM param) {
  HMODULE module = nullptr;
  LPCDLGTEMPLATE tmpl = moduleTemplate(moduleName, templateId, &module);
  // DialogBoxIndirectParamW also returns -1 on failure, so callers see a missing module or
  // template as the same kind of error.
  return tmpl != nullptr ? DialogBoxIndirectParamW(module, tmpl, owner, proc, param) : -1;
}

HWND moduleDialog(const char* moduleName, int templateId, HWND owner, DLGPROC proc, LPARAM param) {
  HMODULE module = nullptr;
  LPCDLGTEMPLATE tmpl = moduleTemplate(moduleName, templateId, &module);
  return tmpl != nullptr ? CreateDialogIndirectParamW(module, tmpl, owner, proc, param) : nullptr;
}
