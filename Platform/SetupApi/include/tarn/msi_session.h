// Installer sessions for tests: a handle whose properties the property read
// (ordinal 79 of "msi.dll") answers.
#pragma once

#include <map>
#include <string>

#include "msi.h"

namespace tarn::msi {
MSIHANDLE OpenSession(const std::map<std::string, std::string>& properties);
void CloseSession(MSIHANDLE session);
}  // namespace tarn::msi
