// Buffers and transfers. Every address a client passes in must lie inside a
// buffer the object handed out, with room for what the device will touch;
// the object notes the buffers as the device hands them out and forgets them
// when they are unmapped or the card is detached.
#include <algorithm>
#include <bit>

#include "device_slots.h"
#include "loomset_interface.h"

using loomsetcom::In;
using loomsetcom::InOut;

namespace {

// Automation carries addresses as signed 64-bit integers. Going through uintptr_t keeps the bits,
// so on a 64-bit build an address with its top bit set is a negative LONGLONG and still converts
// back.
void* Pointer(LONGLONG address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
LONGLONG Address(const void* pointer) { return LONGLONG(reinterpret_cast<uintptr_t>(pointer)); }

// Room for the table of render_buffer_map_all.
constexpr unsigned kMaxFrameBuffers = 256;

}  // namespace

// Needs device_ still set whenever mapped_ has entries, since each of those goes back through it.
// Other noted buffers are dropped from the list without a device call.
void CLoomsetInterface::ForgetBuffers() {
  for (uint64_t address : mapped_) DEVICE_SLOT(83, system_buffer_unmap)(Pointer(LONGLONG(address)));
  mapped_.clear();
  buffers_.Clear();
}

// Bytes in one framestore buffer under the settings in force now. A nonzero golden size wins over
// the actual size; a failed query gives 0.
uint64_t CLoomsetInterface::FrameBytes() {
  unsigned count = 0, length = 0, actual = 0, golden = 0;
  if (DEVICE_SLOT(100, render_buffer_sizeof)(&count, &length, &actual, &golden) != 0) return 0;
  return golden ? golden : actual;
}

// The length is fixed when the buffer is noted, so a later change of frame size shows only once
// the same address is noted again. When FrameBytes gives 0, Add leaves the list as it was.
void CLoomsetInterface::NoteFrameBuffer(void* address) {
  if (address) buffers_.Add(uint64_t(reinterpret_cast<uintptr_t>(address)), FrameBytes());
}

// length counts 32-bit words, so 1000 needs 4000 bytes behind the address. A null buffer passes
// whatever the length and reaches the device as null.
bool CLoomsetInterface::AudioWordsFit(LONGLONG buffer, LONG length) const {
  if (!buffer) return true;
  return length >= 0 && buffers_.Contains(uint64_t(buffer), uint64_t(length) * 4);
}

// The bytes needed are samples times the bits set in mask times the sample width, which flag 8
// makes 2 instead of 4. For 1600 samples, mask 3 and flag 8 that is 1600 * 2 * 2 = 6400. An empty
// mask counts as one channel, and unlike AudioWordsFit a null buffer is refused.
bool CLoomsetInterface::AudioSamplesFit(LONGLONG buffer, LONG samples, LONG mask, LONG flags) const {
  if (samples < 0) return false;
  uint64_t channels = uint64_t(std::popcount(uint32_t(mask)));
  if (channels == 0) channels = 1;
  uint64_t width = (flags & 8) ? 2 : 4;
  return buffers_.Contains(uint64_t(buffer), uint64_t(samples) * channels * width);
}

// Common path of the system_buffer read and write methods. The HRESULT says only whether the
// device was called; what the device returned, good or bad, goes to *bytes. The offset and buffer
// id are passed on unchanged.
HRESULT CLoomsetInterface::Transfer(bool write, LONGLONG pixels, LONG size, LONG offset, bool by_id,
                                    LONG buffer_id, LONG* bytes) {
  if (!device_) return E_UNEXPECTED;
  if (!bytes) return E_POINTER;
  // The sign is tested before the cast, because -1 would turn into 2^64 - 1. A size of 0 still
  // needs an address inside a noted buffer or exactly at its end.
  if (size < 0 || !buffers_.Contains(uint64_t(pixels), uint64_t(size))) return E_INVALIDARG;
  int result;
  if (by_id) {
    // The _ex slots take the buffer id ahead of the offset, the reverse of the order in Transfer's
    // own parameters.
    result = write ? DEVICE_SLOT(87, system_buffer_write_ex)(Pointer(pixels), In{size}, nullptr,
                                                             In{buffer_id}, In{offset})
                   : DEVICE_SLOT(88, system_buffer_read_ex)(Pointer(pixels), In{size}, nullptr, In{buffer_id},
                                                            In{offset});
  } else {
    result = write ? DEVICE_SLOT(85, system_buffer_write)(Pointer(pixels), In{size}, In{offset})
                   : DEVICE_SLOT(86, system_buffer_read)(Pointer(pixels), In{size}, In{offset});
  }
  *bytes = result;
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::system_buffer_write(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                    LONG* pResult) {
  return Transfer(true, pPixels, lSize, lOffset, false, 0, pResult);
}
STDMETHODIMP CLoomsetInterface::system_buffer_read(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                   LONG* pResult) {
  return Transfer(false, pPixels, lSize, lOffset, false, 0, pResult);
}
// Same arguments and same path as system_buffer_write; the read pair matches in the same way.
STDMETHODIMP CLoomsetInterface::system_buffer_write_lng(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                        LONG* pResult) {
  return Transfer(true, pPixels, lSize, lOffset, false, 0, pResult);
}
STDMETHODIMP CLoomsetInterface::system_buffer_read_lng(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                       LONG* pResult) {
  return Transfer(false, pPixels, lSize, lOffset, false, 0, pResult);
}
STDMETHODIMP CLoomsetInterface::system_buffer_write_ex(LONGLONG pPixels, LONG lSize, LONG bufferId,
                                                       LONG lOffset, LONG* pResult) {
  // The client gives the buffer id before the offset, while Transfer wants the offset first. Both
  // are LONG, so swapping them would compile without complaint.
  return Transfer(true, pPixels, lSize, lOffset, true, bufferId, pResult);
}
STDMETHODIMP CLoomsetInterface::system_buffer_read_ex(LONGLONG pPixels, LONG lSize, LONG bufferId,
                                                      LONG lOffset, LONG* pResult) {
  return Transfer(false, pPixels, lSize, lOffset, true, bufferId, pResult);
}
// Here the buffer id comes before the size, unlike system_buffer_write_ex, and there is no result
// parameter.
STDMETHODIMP CLoomsetInterface::system_buffer_write_lng_ex(LONGLONG pPixels, LONG bufferId, LONG lSize,
                                                           LONG lOffset) {
  // Transfer refuses a null result pointer, so the device's value needs somewhere to land before
  // it is dropped.
  LONG ignored = 0;
  HRESULT hr = Transfer(true, pPixels, lSize, lOffset, true, bufferId, &ignored);
  // E_POINTER cannot occur with &ignored, so the two codes tested are the failures Transfer can
  // give here. A transfer the device itself rejects still returns S_OK.
  return hr == E_UNEXPECTED || hr == E_INVALIDARG ? hr : S_OK;
}

STDMETHODIMP CLoomsetInterface::system_buffer_assign_lng(LONGLONG address, LONG id, LONG length,
                                                         LONG target) {
  if (!device_) return E_UNEXPECTED;
  if (length < 0 || !buffers_.Contains(uint64_t(address), uint64_t(length))) return E_INVALIDARG;
  // The device's integer becomes the HRESULT as it is, without going through Result.
  return HRESULT(DEVICE_SLOT(84, system_buffer_assign)(Pointer(address), In{id}, In{length}, In{target}));
}

// --- mapped buffers ----------------------------------------------------------------

STDMETHODIMP CLoomsetInterface::system_buffer_map(LONGLONG* pAddress, LONG bufferId) {
  if (!device_) return E_UNEXPECTED;
  if (!pAddress) return E_POINTER;
  void* address = nullptr;
  // The slot's return value is not used: a null address is the sign of failure. The client then
  // gets 0 in *pAddress along with S_OK, so it has to test the address.
  DEVICE_SLOT(82, system_buffer_map)(&address, In{bufferId});
  *pAddress = Address(address);
  if (address) {
    // A transfer through the buffer stays inside what the driver mapped,
    // whatever frame the current settings describe.
    buffers_.Add(uint64_t(*pAddress), device_->system_buffer_mapped_length(address));
    // The device may give the same address again. Listing it once means one unmap, here or in
    // ForgetBuffers, while Add has already refreshed its length.
    if (std::find(mapped_.begin(), mapped_.end(), uint64_t(*pAddress)) == mapped_.end()) {
      mapped_.push_back(uint64_t(*pAddress));
    }
  }
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::system_buffer_unmap(LONGLONG address) {
  if (!device_) return E_UNEXPECTED;
  // Only a buffer this object mapped (and has not unmapped) goes back.
  auto mapped = std::find(mapped_.begin(), mapped_.end(), uint64_t(address));
  if (mapped == mapped_.end()) return E_INVALIDARG;
  // The address leaves both lists before the device unmaps it, so no later check accepts memory
  // that is gone and ForgetBuffers does not unmap it a second time.
  mapped_.erase(mapped);
  buffers_.Remove(uint64_t(address));
  DEVICE_SLOT(83, system_buffer_unmap)(Pointer(address));
  return S_OK;
}

// Another name for the same call, with the same refusal of addresses not in mapped_.
STDMETHODIMP CLoomsetInterface::system_buffer_unmap_lng(LONGLONG address) {
  return system_buffer_unmap(address);
}

STDMETHODIMP CLoomsetInterface::render_buffer_map(LONGLONG* pAddress, LONG bufferId) {
  if (!device_) return E_UNEXPECTED;
  if (!pAddress) return E_POINTER;
  void* address = nullptr;
  int result = DEVICE_SLOT(94, render_buffer_map)(&address, In{bufferId});
  *pAddress = Address(address);
  // NoteFrameBuffer fills buffers_ but not mapped_, so this call does not make the address
  // acceptable to system_buffer_unmap. *pAddress is written even when the device fails, but only a
  // result of 0 gets the buffer noted.
  if (result == 0) NoteFrameBuffer(address);
  return Result(result);
}

// Follows render_buffer_map step for step through the aperture slot.
STDMETHODIMP CLoomsetInterface::render_buffer_map_aperture(LONGLONG* pAddress, LONG bufferId) {
  if (!device_) return E_UNEXPECTED;
  if (!pAddress) return E_POINTER;
  void* address = nullptr;
  int result = DEVICE_SLOT(95, render_buffer_map_aperture)(&address, In{bufferId});
  *pAddress = Address(address);
  if (result == 0) NoteFrameBuffer(address);
  return Result(result);
}

// The device fills a table of one address per framestore buffer; it goes to
// the client's table only when that lies in a buffer with room for it.
HRESULT CLoomsetInterface::MapAll(bool aperture, LONGLONG table, LONG* count) {
  if (!device_) return E_UNEXPECTED;
  if (!count) return E_POINTER;
  unsigned buffers = 0;
  // The limit protects the fixed array below: 256 buffers fill it exactly, and 257 end here before
  // the device writes anything.
  if (DEVICE_SLOT(89, render_buffer_count)(&buffers) != 0 || buffers > kMaxFrameBuffers) return E_FAIL;
  void* addresses[kMaxFrameBuffers] = {};
  unsigned filled = buffers;
  int result = aperture ? DEVICE_SLOT(97, render_buffer_map_aperture_all)(addresses, &filled)
                        : DEVICE_SLOT(96, render_buffer_map_all)(addresses, &filled);
  if (result != 0) return E_FAIL;
  // The device rewrites filled, so it is checked again before it bounds the copy loop.
  if (filled > buffers) return E_FAIL;
  // The room needed depends on filled, so this check can only follow the device call. Four buffers
  // need 4 * 8 = 32 bytes. On refusal the client's table and *count are untouched and no address
  // is noted.
  if (!buffers_.Contains(uint64_t(table), uint64_t(filled) * sizeof(LONGLONG))) return E_INVALIDARG;
  auto* out = static_cast<LONGLONG*>(Pointer(table));
  for (unsigned i = 0; i < filled; ++i) {
    out[i] = Address(addresses[i]);
    // A null entry is copied to the client as 0 but not noted.
    NoteFrameBuffer(addresses[i]);
  }
  *count = LONG(filled);
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::render_buffer_map_all(LONGLONG pTable, LONG* count) {
  return MapAll(false, pTable, count);
}
STDMETHODIMP CLoomsetInterface::render_buffer_map_aperture_all(LONGLONG pTable, LONG* count) {
  return MapAll(true, pTable, count);
}

STDMETHODIMP CLoomsetInterface::device_get_bar(LONG bar, LONGLONG* pAddress, LONG* pLength) {
  if (!device_) return E_UNEXPECTED;
  if (!pAddress || !pLength) return E_POINTER;
  void* address = nullptr;
  unsigned length = 0;
  int result = DEVICE_SLOT(9, device_get_bar)(In{bar}, &address, &length);
  *pAddress = Address(address);
  *pLength = LONG(length);
  // The range takes the device's unsigned length, not *pLength, which as a LONG turns negative
  // from 2 GiB upward. A window of length 0 is not noted.
  if (result == 0) buffers_.Add(uint64_t(*pAddress), length);
  return Result(result);
}

// --- FIFOs -------------------------------------------------------------------------------

STDMETHODIMP CLoomsetInterface::video_playback_allocate(LONGLONG* pAddress, LONG* pBufferId,
                                                        LONG* pUnderrun) {
  if (!device_) return E_UNEXPECTED;
  void* address = nullptr;
  // pBufferId and pUnderrun go to the device as given, without a null check here.
  int result = DEVICE_SLOT(135, video_playback_allocate)(&address, InOut{pBufferId}, InOut{pUnderrun});
  // pAddress may be null; the buffer is noted all the same.
  if (pAddress) *pAddress = Address(address);
  if (result == 0) NoteFrameBuffer(address);
  return Result(result);
}

STDMETHODIMP CLoomsetInterface::video_playback_allocate_ex(LONGLONG* pAddress, LONG* pBufferId,
                                                           LONG* pUnderrun) {
  HRESULT hr = video_playback_allocate(pAddress, pBufferId, pUnderrun);
  // Only E_UNEXPECTED gets through, as when no device is attached. Any other outcome reads as
  // S_OK, so callers that need the device's result use video_playback_allocate.
  return hr == E_UNEXPECTED ? hr : S_OK;
}

STDMETHODIMP CLoomsetInterface::video_capture_harvest(LONGLONG* pAddress, LONG* pBufferId, LONG* pCount,
                                                      LONG* pFrames) {
  if (!device_) return E_UNEXPECTED;
  void* address = nullptr;
  int result =
      DEVICE_SLOT(146, video_capture_harvest)(&address, InOut{pBufferId}, InOut{pCount}, InOut{pFrames}, 0);
  if (pAddress) *pAddress = Address(address);
  // The device's result decides only whether the buffer is noted. The client gets S_OK either way.
  if (result == 0) NoteFrameBuffer(address);
  return S_OK;
}

// --- audio buffers ----------------------------------------------------------------------

STDMETHODIMP CLoomsetInterface::audio_playback_buffer(LONG global, LONGLONG pBuffer, LONG length, LONG chunk,
                                                      LONG loop) {
  if (!device_) return E_UNEXPECTED;
  // The six audio buffer methods share this check, which must come before the slot call because
  // the device receives a bare pointer. A negative length fails unless the buffer is null.
  if (!AudioWordsFit(pBuffer, length)) return E_INVALIDARG;
  return Result(DEVICE_SLOT(107, audio_playback_buffer)(In{global}, static_cast<unsigned*>(Pointer(pBuffer)),
                                                        In{length}, In{chunk}, In{loop}));
}

STDMETHODIMP CLoomsetInterface::audio_playback_buffer_mono(LONG channel, LONG global, LONGLONG pBuffer,
                                                           LONG length, LONG chunk, LONG loop) {
  if (!device_) return E_UNEXPECTED;
  if (!AudioWordsFit(pBuffer, length)) return E_INVALIDARG;
  return Result(DEVICE_SLOT(108, audio_playback_buffer_mono)(
      In{channel}, In{global}, static_cast<unsigned*>(Pointer(pBuffer)), In{length}, In{chunk}, In{loop}));
}

STDMETHODIMP CLoomsetInterface::audio_playback_buffer_stereo(LONG pair, LONG global, LONGLONG pBuffer,
                                                             LONG length, LONG chunk, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  // length is taken as the word count of the whole buffer, not doubled for the pair: 2000 means
  // 8000 bytes.
  if (!AudioWordsFit(pBuffer, length)) return E_INVALIDARG;
  return Result(DEVICE_SLOT(109, audio_playback_buffer_stereo)(
      In{pair}, In{global}, static_cast<unsigned*>(Pointer(pBuffer)), In{length}, In{chunk}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_buffer(LONG global, LONGLONG pBuffer, LONG length, LONG chunk,
                                                     LONG flags) {
  if (!device_) return E_UNEXPECTED;
  // Capture uses the same word count and the same null rule as playback.
  if (!AudioWordsFit(pBuffer, length)) return E_INVALIDARG;
  return Result(DEVICE_SLOT(119, audio_capture_buffer)(In{global}, static_cast<unsigned*>(Pointer(pBuffer)),
                                                       In{length}, In{chunk}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_buffer_mono(LONG channel, LONG global, LONGLONG pBuffer,
                                                          LONG length, LONG chunk, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  if (!AudioWordsFit(pBuffer, length)) return E_INVALIDARG;
  return Result(DEVICE_SLOT(120, audio_capture_buffer_mono)(
      In{channel}, In{global}, static_cast<unsigned*>(Pointer(pBuffer)), In{length}, In{chunk}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_buffer_stereo(LONG pair, LONG global, LONGLONG pBuffer,
                                                            LONG length, LONG chunk, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  if (!AudioWordsFit(pBuffer, length)) return E_INVALIDARG;
  return Result(DEVICE_SLOT(121, audio_capture_buffer_stereo)(
      In{pair}, In{global}, static_cast<unsigned*>(Pointer(pBuffer)), In{length}, In{chunk}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::WriteAudioSample(LONG nSampleType, LONGLONG pBuffer, LONG nNoSample,
                                                 LONG bFlag) {
  if (!device_) return E_UNEXPECTED;
  // nSampleType doubles as the channel mask, so its set bits scale the room required.
  if (!AudioSamplesFit(pBuffer, nNoSample, nSampleType, bFlag)) return E_INVALIDARG;
  // The device's return value is dropped, so S_OK means only that the arguments passed and the
  // call was made.
  DEVICE_SLOT(180, WriteAudioSample)(In{nSampleType}, Pointer(pBuffer), In{nNoSample}, In{bFlag}, 0u);
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::ReadAudioSample(LONG map, LONGLONG pBuffer, LONG nNoSample, LONG bFlag,
                                                LONG* pSamples) {
  if (!device_) return E_UNEXPECTED;
  if (!pSamples) return E_POINTER;
  // With map 15, 800 samples and flag 8 clear, the buffer must hold 800 * 4 * 4 = 12800 bytes from
  // pBuffer on.
  if (!AudioSamplesFit(pBuffer, nNoSample, map, bFlag)) return E_INVALIDARG;
  *pSamples = DEVICE4_SLOT(15, ReadAudioSample)(In{map}, Pointer(pBuffer), In{nNoSample}, In{bFlag}, 0u);
  // Whatever the device returned is already in *pSamples, so the client judges success from that
  // value and not from the HRESULT.
  return S_OK;
}
