// Pieces the audio filter tests share: PCM media types, samples from a
// memory allocator, and a reference clock the test sets.
#pragma once

#include <mmreg.h>
#include <streams.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace audio_test {

// A PCM type; formatBytes 0 leaves the format block out, 16 gives the short
// wave format, 18 and 40 the two full ones.
inline CMediaType PcmType(int channels, DWORD rate, int bits, ULONG formatBytes = 18,
                          const GUID& subtype = MEDIASUBTYPE_PCM) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  if (formatBytes == 0) return mt;
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  std::vector<BYTE> block(formatBytes, 0);
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = formatBytes == 40 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  wave.Format.nChannels = WORD(channels);
  wave.Format.nSamplesPerSec = rate;
  wave.Format.wBitsPerSample = WORD(bits);
  wave.Format.nBlockAlign = WORD(channels * bits / 8);
  wave.Format.nAvgBytesPerSec = rate * DWORD(wave.Format.nBlockAlign);
  wave.Format.cbSize = formatBytes == 40 ? 22 : 0;
  std::memcpy(block.data(), &wave, formatBytes < sizeof wave ? formatBytes : sizeof wave);
  mt.SetFormat(block.data(), formatBytes);
  return mt;
}

// Samples of a committed memory allocator.
class Samples {
 public:
  explicit Samples(long bytes, long count = 8) {
    HRESULT hr = S_OK;
    m_allocator = new CMemAllocator(TEXT("test samples"), nullptr, &hr);
    m_allocator->NonDelegatingAddRef();
    ALLOCATOR_PROPERTIES want{LONG(count), LONG(bytes), 1, 0}, got{};
    m_allocator->SetProperties(&want, &got);
    m_allocator->Commit();
  }
  ~Samples() {
    m_allocator->Decommit();
    m_allocator->NonDelegatingRelease();
  }
  // A sample holding `bytes` with the times given (none when start < 0).
  IMediaSample* Make(const void* bytes, long length, REFERENCE_TIME start, REFERENCE_TIME end) {
    IMediaSample* sample = nullptr;
    if (m_allocator->GetBuffer(&sample, nullptr, nullptr, 0) != S_OK) return nullptr;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::memcpy(data, bytes, size_t(length));
    sample->SetActualDataLength(length);
    if (start >= 0) sample->SetTime(&start, &end);
    return sample;
  }

 private:
  CMemAllocator* m_allocator;
};

// A clock that reads what the test set.
class SetClock : public IReferenceClock {
 public:
  std::atomic<REFERENCE_TIME> now{0};
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTime(REFERENCE_TIME* time) override {
    *time = now.load();
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return S_OK; }
};

}  // namespace audio_test
