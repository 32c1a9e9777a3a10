// Media types: the record with its format block in task memory.
#include <streams.h>

#include <cstring>

// Manages media type records, each owning its format block and one reference on pUnk. The free
// functions release and copy plain records, and CMediaType builds its construction, assignment and
// destruction on them. Format blocks come from CoTaskMemAlloc, so either side of a COM call can
// free them.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// The record itself must come from task memory, as from CreateMediaType; for a record on the stack
// or inside another object, use FreeMediaType.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (!pmtTarget || !pmtSource) return E_POINTER;
  *pmtTarget = *pmtSource;
  // The plain copy above shares the source's block, so the target must get its own or the same
  // memory would be freed twice. A length without a block, or a block without a length, becomes an
  // empty format.
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
    pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (!pmtTarget->pbFormat) {
      pmtTarget->cbFormat = 0;
      return E_OUTOFMEMORY;
    }
    std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
  } else {
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
  }
  // The reference is taken last, so a copy that failed above holds a pUnk it does not own.
  if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  if (!pSrc) {
    std::memset(pmt, 0, sizeof *pmt);
    return pmt;
  }
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    // Just the record is freed: a failed copy has neither a format block nor a reference of its
    // own.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &rt);
  if (FAILED(hr)) {
    // Clears the pUnk copied without a reference, which the destructor would otherwise release.
    InitMediaType();
    if (phr) *phr = hr;
  }
}

CMediaType::CMediaType(const CMediaType& rt, HRESULT* phr)
    : CMediaType(static_cast<const AM_MEDIA_TYPE&>(rt), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

void CMediaType::InitMediaType() {
  std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
  lSampleSize = 1;
  bFixedSizeSamples = TRUE;
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) {
  // Setting a type to itself must stop here, since the next step frees the format block that would
  // be copied.
  if (&rt == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &rt);
  if (FAILED(hr)) InitMediaType();
  return hr;
}

// The cast selects the overload above; without it this method would call itself.
HRESULT CMediaType::Set(const CMediaType& rt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rt)); }

CMediaType& CMediaType::operator=(const CMediaType& rt) {
  Set(rt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
  Set(rt);
  return *this;
}

BOOL CMediaType::operator==(const CMediaType& rt) const {
  // Sample size, the flags and pUnk do not take part; two types are equal when their GUIDs and
  // format bytes are.
  return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
         cbFormat == rt.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  // A block of the right length is reused with its old contents, so callers have to fill it
  // themselves.
  if (cbFormat == length && pbFormat) return pbFormat;
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  // The old block goes after the new one is obtained, so a failed allocation leaves the type
  // unchanged.
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  if (pbFormat) {
    // Copies the shorter of the two lengths. Growing from 88 to 100 bytes keeps the 88 and leaves
    // the last 12 uninitialised; shrinking to 40 keeps the first 40.
    std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  pbFormat = block;
  cbFormat = length;
  return block;
}

BOOL CMediaType::SetFormat(BYTE* pFormat, ULONG length) {
  if (!AllocFormatBuffer(length)) return FALSE;
  if (length) std::memcpy(pbFormat, pFormat, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// GUID_NULL in p matches anything, but a GUID_NULL in this type is no wildcard. When p names a
// format type, the format blocks must agree byte for byte too.
BOOL CMediaType::MatchesPartial(const CMediaType* p) const {
  if (p->majortype != GUID_NULL && majortype != p->majortype) return FALSE;
  if (p->subtype != GUID_NULL && subtype != p->subtype) return FALSE;
  if (p->formattype != GUID_NULL) {
    if (formattype != p->formattype || cbFormat != p->cbFormat) return FALSE;
    if (cbFormat && std::memcmp(pbFormat, p->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}
