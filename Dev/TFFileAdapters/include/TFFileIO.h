// The adapters' file open, close and positioning wrappers for unbuffered I/O,
// and the sector size that unbuffered transfers are aligned to.
#pragma once

#include <windows.h>

// Bytes per sector of the volume that holds `path` (asked of the folder the
// file is in, or of the current folder): the alignment of every unbuffered
// transfer to that file. 512 when the system cannot tell.
int sectorSizeOfPath(const char* path);

// create: read/write, no sharing, always created (truncated). Otherwise
// shared: read/write with read and write sharing, or read-only with read
// sharing; the file must exist. INVALID_HANDLE_VALUE on failure (logged).
HANDLE scsi_open_file(const char* path, bool create, bool noBuffering, bool shared, bool overlapped);
void closeFileHandle(HANDLE file);
INT64 currentFilePosition(HANDLE file);
// The new position, or -1 on failure (logged).
INT64 setFilePosition(HANDLE file, INT64 distance, DWORD moveMethod);
