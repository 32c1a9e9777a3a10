// Raw files and folders, with narrow Windows paths.
#pragma once

#include <windows.h>

#include <string>

// Read and write access, no sharing; created (truncated) or opened existing;
// optionally unbuffered. INVALID_HANDLE_VALUE on failure.
HANDLE openRawFile(const char* path, bool create, bool unbuffered);
void closeRawFile(HANDLE file);
// Equal after lower-casing A to Z; nothing else is normalised.
bool isSamePath(const std::string& a, const std::string& b);
// Makes every folder along the path; true when the whole path exists after.
// Starts after the drive, or after the share name of a network path.
bool createFolders(const std::string& path);
// False for a path without a drive; otherwise whether the path, or anything
// in it (path followed by "*"), is found.
bool pathExists(const std::string& path);
