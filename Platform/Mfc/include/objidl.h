// Streams: IStream and CreateStreamOnHGlobal, as image loading uses them.
#pragma once

#include <unknwn.h>

// Declares the COM stream interfaces that the image classes read from, with the structure that
// Stat fills and the functions that tie a stream to a global memory block. IStream adds seeking,
// sizing, copying and cloning to the plain Read and Write of ISequentialStream. A reader starts at
// the current position, so code that has just written a stream must Seek back before handing it
// over.
typedef struct tagSTATSTG {
  LPWSTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
} STATSTG;

#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STATFLAG_DEFAULT 0
// Tells Stat to leave out pwcsName; with STATFLAG_DEFAULT the caller frees that string with
// CoTaskMemFree.
#define STATFLAG_NONAME 1
#define STGTY_STREAM 2
#ifndef STG_E_INVALIDFUNCTION
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001L)
#endif
#ifndef STG_E_MEDIUMFULL
#define STG_E_MEDIUMFULL ((HRESULT)0x80030070L)
#endif
#ifndef STG_E_INVALIDPOINTER
#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009L)
#endif

// COM calls go by vtable slot, so the order of the methods here and in IStream is part of the
// interface and must not change.
struct ISequentialStream : public IUnknown {
  // The count in pcbRead may be less than cb; the image loaders call again until it is zero.
  virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

struct IStream : public ISequentialStream {
  virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                           ULARGE_INTEGER* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit(DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IStream** out) = 0;
};
typedef IStream* LPSTREAM;

extern "C" {
extern const IID IID_ISequentialStream;
extern const IID IID_IStream;
// With delete_on_release TRUE the final Release also frees the memory block, so the caller must
// not free it; with FALSE the caller still owns it.
HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL global, BOOL delete_on_release, LPSTREAM* stream);
// Gives the stream's own handle, not a copy.
HRESULT WINAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* global);
}
TARN_DEFINE_UUIDOF(ISequentialStream, IID_ISequentialStream)
TARN_DEFINE_UUIDOF(IStream, IID_IStream)
