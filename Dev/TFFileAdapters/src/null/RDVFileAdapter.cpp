/*
 * Each override returns 1 at once and leaves the caller's buffers unchanged, so after a read the
 * buffer still holds what it held before.
 */
#include "RDVFileAdapter.h"

#include <new>

CRDVFileAdapter::CRDVFileAdapter() { m_adapterType = 1; }

int CRDVFileAdapter::SetAudioFormat(int, int, int, int) { return 1; }
int CRDVFileAdapter::WriteVideoBuffer(void*, int) { return 1; }
int CRDVFileAdapter::ReadVideoBuffer(void*, int) { return 1; }
int CRDVFileAdapter::ReadAudioSamples(int, void*, int, int) { return 1; }
int CRDVFileAdapter::CloseRead() { return 1; }

CTarnFormatAdapter* newRDVFileAdapter() { return new (std::nothrow) CRDVFileAdapter(); }
