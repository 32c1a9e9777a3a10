// Windows path strings -> POSIX paths. The system keeps Windows paths; every
// file call of the layer maps them here. Both '\' and '/' separate; a drive
// letter maps through the drive table (C: is "/" unless TARNFELL_DRIVE_C names
// another root; other letters exist only when TARNFELL_DRIVE_<letter> or
// SetDriveRoot gives them one). File names keep their case on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::paths {

// The POSIX form of a Windows path, or nullopt when it names a drive with no
// root. A "\\?\" prefix is dropped; relative paths stay relative to the
// process's current directory.
std::optional<std::string> ToPosix(std::string_view windows_path);
std::optional<std::string> ToPosix(std::u16string_view windows_path);

// The Windows form of a POSIX path: the drive whose root holds it (longest
// root first) and '\' separators, e.g. "/home/u/a.txt" -> "C:\home\u\a.txt".
// A relative path only has its separators turned.
std::string ToWindows(std::string_view posix_path);

// The drive table. A root set here wins over the environment; an empty root
// removes the letter. DriveRoot answers "" for a letter without a root.
void SetDriveRoot(char letter, std::string root);
std::string DriveRoot(char letter);

}  // namespace tarn::paths
