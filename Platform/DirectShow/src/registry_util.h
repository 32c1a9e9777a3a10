// Small helpers over the layer's registry for the filter mapper and the
// device enumerator (HKEY_CLASSES_ROOT paths as UTF-16 text).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::ds {

using Text = std::u16string;

Text GuidText(REFGUID guid);
bool ParseGuid(const Text& text, GUID* guid);
inline LPCWSTR W(const Text& t) { return reinterpret_cast<LPCWSTR>(t.c_str()); }

// HKCR\CLSID\{category}\Instance
Text InstanceRoot(REFCLSID category);

LONG WriteString(HKEY key, const char16_t* name, const Text& value);
std::optional<Text> ReadString(HKEY key, const char16_t* name);
std::vector<Text> SubKeys(HKEY parent, const Text& path);
// Deletes the key with everything below it, then each parent up to (not
// including) `stop` that is left empty.
void DeleteKeyAndEmptyParents(const Text& path, const Text& stop);

}  // namespace tarn::ds
