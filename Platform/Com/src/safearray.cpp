// SAFEARRAYs of fixed-size elements. The header is allocated with its bounds
// (stored last dimension first, as the records keep them) and the element type
// just before it; the data block is separate.
#include <oleauto.h>

#include <cstdlib>
#include <cstring>

namespace {

// Creates, copies, locks and indexes arrays whose elements are plain bytes, so a copy is one
// memcpy and destruction is two frees. SafeArrayCreate does all allocation, and the vector and
// copy calls go through it, so its limits hold for them too. Bounds arrive leftmost first and are
// stored reversed; code that maps a dimension or index to a bound must flip it with cDims - 1 - d.
// The lock count shared by the lock and access calls decides whether SafeArrayDestroy may free.
// This cap applies to the element data alone, not the header.
constexpr uint64_t kMaxDataBytes = 1ull << 31;
constexpr size_t kTypeSlot = 16;  // bytes before the header, the element type first

// Returns 0 for a type that cannot be stored, which SafeArrayCreate turns into a null result.
// Strings, interfaces and variants land there because copying their bytes would duplicate
// ownership.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

// SAFEARRAY already contains one bound, so only dims - 1 more are added. Needs dims >= 1, since 0
// would wrap around.
size_t HeaderBytes(UINT dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }

uint8_t* BlockOf(SAFEARRAY* array) { return reinterpret_cast<uint8_t*>(array) - kTypeSlot; }

// Any dimension of zero elements makes the whole count 0. The product cannot overflow for arrays
// that passed the size check in SafeArrayCreate.
uint64_t ElementCount(const SAFEARRAY* array) {
  uint64_t count = 1;
  for (UINT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
  return count;
}

// Offset of the element at `indices` (leftmost dimension first), or false.
bool ElementOffset(SAFEARRAY* array, const LONG* indices, uint64_t* offset) {
  uint64_t index = 0;
  for (UINT k = 0; k < array->cDims; ++k) {
    const SAFEARRAYBOUND& bound = array->rgsabound[array->cDims - 1 - k];
    // Widened to 64 bits, as an index minus a negative lower bound can leave the LONG range.
    int64_t i = int64_t(indices[k]) - bound.lLbound;
    if (i < 0 || uint64_t(i) >= bound.cElements) return false;
    // The rightmost index varies fastest. With zero-based bounds 2 by 3, indices {1, 2} give 0 * 2
    // + 1 = 1, then 1 * 3 + 2 = 5.
    index = index * bound.cElements + uint64_t(i);
  }
  *offset = index * array->cbElements;
  return true;
}

}  // namespace

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  ULONG size = ElementSize(vt);
  // The limit of 64 dimensions must match the local bounds array in SafeArrayCopy.
  if (!size || dims == 0 || dims > 64 || !bounds) return nullptr;
  uint64_t bytes = size;
  for (UINT d = 0; d < dims; ++d) {
    bytes *= bounds[d].cElements;
    // Checked after each factor: a product of at most 2^31 times a 32-bit count still fits in 64
    // bits, so the multiplication cannot wrap before the test sees it.
    if (bytes > kMaxDataBytes) return nullptr;
  }
  auto* block = static_cast<uint8_t*>(std::calloc(1, kTypeSlot + HeaderBytes(dims)));
  if (!block) return nullptr;
  std::memcpy(block, &vt, sizeof vt);
  auto* array = reinterpret_cast<SAFEARRAY*>(block + kTypeSlot);
  array->cDims = USHORT(dims);
  array->fFeatures = FADF_HAVEVARTYPE;
  array->cbElements = size;
  for (UINT d = 0; d < dims; ++d) array->rgsabound[d] = bounds[dims - 1 - d];
  // An empty array still gets one byte, so a null pvData can only mean that allocation failed.
  array->pvData = std::calloc(1, bytes ? size_t(bytes) : 1);
  if (!array->pvData) {
    std::free(block);
    return nullptr;
  }
  return array;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG elements) {
  SAFEARRAYBOUND bound{elements, lower_bound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  if (array->cLocks) return DISP_E_ARRAYISLOCKED;
  std::free(array->pvData);
  std::free(BlockOf(array));
  return S_OK;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (!array || !vt) return E_INVALIDARG;
  std::memcpy(vt, BlockOf(array), sizeof *vt);
  return S_OK;
}

HRESULT WINAPI SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!array || !copy) return E_INVALIDARG;
  *copy = nullptr;
  VARTYPE vt = 0;
  SafeArrayGetVartype(array, &vt);
  SAFEARRAYBOUND bounds[64];
  // Turns the stored order back to leftmost first, because SafeArrayCreate reverses it again.
  for (UINT d = 0; d < array->cDims; ++d) bounds[d] = array->rgsabound[array->cDims - 1 - d];
  SAFEARRAY* fresh = SafeArrayCreate(vt, array->cDims, bounds);
  if (!fresh) return E_OUTOFMEMORY;
  std::memcpy(fresh->pvData, array->pvData, size_t(ElementCount(array) * array->cbElements));
  *copy = fresh;
  return S_OK;
}

HRESULT WINAPI SafeArrayLock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  ++array->cLocks;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  // An unlock without a matching lock is refused, which keeps the count from wrapping below zero.
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  // Counts as a lock, so the array cannot be destroyed until SafeArrayUnaccessData is called.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

UINT WINAPI SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }
UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  *bound = array->rgsabound[array->cDims - dim].lLbound;
  return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dim];
  *bound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
  return S_OK;
}

HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (!array || !indices || !value) return E_INVALIDARG;
  uint64_t offset = 0;
  if (!ElementOffset(array, indices, &offset)) return DISP_E_BADINDEX;
  std::memcpy(value, static_cast<uint8_t*>(array->pvData) + offset, array->cbElements);
  return S_OK;
}

HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (!array || !indices || !value) return E_INVALIDARG;
  uint64_t offset = 0;
  if (!ElementOffset(array, indices, &offset)) return DISP_E_BADINDEX;
  std::memcpy(static_cast<uint8_t*>(array->pvData) + offset, value, array->cbElements);
  return S_OK;
}
