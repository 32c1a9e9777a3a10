// Shared inside the COM layer.
#pragma once

#include <objbase.h>

#include <optional>
#include <string>

namespace tarn::com {

bool ParseGuidText(const OLECHAR* text, GUID* guid);
std::u16string GuidText(REFGUID guid);
// The default value (REG_SZ or REG_EXPAND_SZ) of HKEY_CLASSES_ROOT\<path>.
std::optional<std::u16string> ReadClassesRootText(const std::u16string& path);

}  // namespace tarn::com
