// The file writer: one input pin of byte streams; a multiplexer upstream
// writes at file offsets through the pin (IStreamSink). The file is created
// (replacing any file of the name) at the first write of a run and closed
// when the multiplexer finishes it, when a write fails, or when the writer
// goes. A failed write closes the file and reaches the graph as
// EC_ERRORABORT.
#include <cstring>
#include <mutex>
#include <string>

#include "../layer_classes.h"
#include "stream_sink.h"

namespace {

using tarn::ds::IStreamSink;

// Carries out the writes that reach the pin through IStreamSink: WriterInput forwards WriteAt and
// Finish to FileWriter, which does the file work. SetFileName must come before the first write;
// WriteAt then opens the file, and Finish closes it and bars further writes until Pause starts a
// new run from the stopped state. m_fileLock guards the path, the handle and the m_failed and
// m_finished marks, so these calls may come from different threads. The renderer's own sample path
// does nothing.
class FileWriter;

class WriterInput : public CRendererInputPin, public IStreamSink {
 public:
  WriterInput(FileWriter* writer, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == tarn::ds::IID_IStreamSink) return GetInterface(static_cast<IStreamSink*>(this), ppv);
    return CRendererInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP WriteAt(ULONGLONG offset, const BYTE* data, ULONG length) override;
  STDMETHODIMP Finish() override;

 private:
  FileWriter* m_writer;
};

class FileWriter : public CBaseRenderer, public IFileSinkFilter {
 public:
  explicit FileWriter(LPUNKNOWN outer, HRESULT* phr)
      : CBaseRenderer(CLSID_FileWriter, TEXT("File writer"), outer, phr) {
    // The renderer's own pin is replaced by one that takes writes.
    delete m_pInputPin;
    // The base renderer makes a pin of its own only while m_pInputPin is null, and its destructor
    // deletes whatever pin is set here.
    m_pInputPin = new WriterInput(this, phr);
  }
  ~FileWriter() override { Close(); }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
  }

  // IFileSinkFilter
  STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    std::u16string path(reinterpret_cast<const char16_t*>(name));
    // MAX_PATH is 260 and counts the closing null, so the longest name taken has 259 characters.
    if (path.empty() || path.size() >= MAX_PATH) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_fileLock);
    if (m_file != INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    m_path = path;
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* pmt) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (pmt) {
      std::memset(pmt, 0, sizeof *pmt);
      pmt->majortype = MEDIATYPE_Stream;
    }
    std::lock_guard<std::mutex> hold(m_fileLock);
    if (m_path.empty()) return S_OK;
    // The closing null is copied too: a name of 5 characters needs 12 bytes. The caller frees the
    // block with CoTaskMemFree.
    size_t bytes = (m_path.size() + 1) * sizeof(char16_t);
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*name) return E_OUTOFMEMORY;
    std::memcpy(*name, m_path.c_str(), bytes);
    return S_OK;
  }

  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  // Bytes come through IStreamSink, not as samples.
  HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }

  STDMETHODIMP Pause() override {
    {
      // The state must be read before the base class changes it: a pause out of running keeps
      // m_finished and m_failed as they are.
      std::lock_guard<std::mutex> hold(m_fileLock);
      if (IsStopped()) {  // a new run writes a new file
        m_finished = false;
        m_failed = S_OK;
      }
    }
    return CBaseRenderer::Pause();
  }

  HRESULT WriteAt(ULONGLONG offset, const BYTE* data, ULONG length) {
    std::lock_guard<std::mutex> hold(m_fileLock);
    // The first failure of a run sticks. Without this test the next write would find the file
    // closed and create it again, wiping what was written.
    if (m_failed) return m_failed;
    if (m_file == INVALID_HANDLE_VALUE) {
      if (m_finished || m_path.empty()) return VFW_E_WRONG_STATE;
      m_file = CreateFileW(reinterpret_cast<LPCWSTR>(m_path.c_str()), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (m_file == INVALID_HANDLE_VALUE) return FailLocked(HRESULT_FROM_WIN32(GetLastError()));
    }
    LARGE_INTEGER at;
    // Offsets count from the start of the file and may come in any order, so a multiplexer can go
    // back to fill in a header. An offset of 2^63 or more turns negative here, and the seek fails.
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN))
      return FailLocked(HRESULT_FROM_WIN32(GetLastError()));
    DWORD written = 0;
    if (!WriteFile(m_file, data, length, &written, nullptr))
      return FailLocked(HRESULT_FROM_WIN32(GetLastError()));
    // WriteFile can report success with fewer bytes than asked for, so the count is checked as
    // well.
    if (written != length) return FailLocked(HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    return S_OK;
  }
  HRESULT Finish() {
    std::lock_guard<std::mutex> hold(m_fileLock);
    m_finished = true;
    CloseLocked();
    return m_failed ? m_failed : S_OK;
  }

 private:
  // Needs m_fileLock held. The error code was read before this call, so CloseHandle can't replace
  // the one that is kept and reported.
  HRESULT FailLocked(HRESULT hr) {
    CloseLocked();
    m_failed = hr;
    NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
  }
  // Needs m_fileLock held. A std::mutex can't be locked twice by one thread, so FailLocked and
  // Finish call this and not Close.
  void CloseLocked() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
  }
  void Close() {
    std::lock_guard<std::mutex> hold(m_fileLock);
    CloseLocked();
  }

  std::mutex m_fileLock;
  std::u16string m_path;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  HRESULT m_failed = S_OK;
  bool m_finished = false;
};

WriterInput::WriterInput(FileWriter* writer, HRESULT* phr)
    : CRendererInputPin(writer, phr, u"in"), m_writer(writer) {}

STDMETHODIMP WriterInput::WriteAt(ULONGLONG offset, const BYTE* data, ULONG length) {
  // Null data is accepted with a length of 0; such a write still creates the file if none is open.
  if (!data && length) return E_POINTER;
  return m_writer->WriteAt(offset, data, length);
}
STDMETHODIMP WriterInput::Finish() { return m_writer->Finish(); }

}  // namespace

CUnknown* CALLBACK CreateFileWriter(LPUNKNOWN outer, HRESULT* phr) { return new FileWriter(outer, phr); }
