// How a multiplexer writes into the file writer it is connected to: bytes at
// offsets of the file, then the end of the file. The writer's input pin
// answers this interface; the file is open from the first write after the
// writer is paused until Finish (or until the writer goes).
#pragma once

#include <streams.h>

namespace tarn::ds {

// {5B0C38E1-7C5D-4E0A-9E39-2F1B0B8A6D41}
inline constexpr GUID IID_IStreamSink = {
    0x5b0c38e1, 0x7c5d, 0x4e0a, {0x9e, 0x39, 0x2f, 0x1b, 0x0b, 0x8a, 0x6d, 0x41}};

struct IStreamSink : public IUnknown {
  // Writes `length` bytes at `offset`; a failure has closed the file and
  // been reported to the graph as EC_ERRORABORT.
  STDMETHOD(WriteAt)(ULONGLONG offset, const BYTE* data, ULONG length) = 0;
  // Closes the file; later writes fail.
  STDMETHOD(Finish)() = 0;
};

}  // namespace tarn::ds
