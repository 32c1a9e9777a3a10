// The compiler's COM support classes: _com_error (a failed HRESULT raised as
// an exception, as the wrappers of imported interfaces do), _com_ptr_t smart
// pointers (_COM_SMARTPTR_TYPEDEF(IFoo, __uuidof(IFoo)) declares IFooPtr),
// _bstr_t and _variant_t. Exceptions stay inside the module that raises them.
#pragma once

#include <string>
#include <utility>

#include "ole2.h"

// Ties interface references, BSTRs and VARIANTs to the lifetime of C++ objects and turns failed
// HRESULTs into exceptions. Constructors and conversions that check their result go through
// _com_util_check, while members returning an HRESULT leave the check to the caller. The wrappers
// own what they hold: a copy adds a reference or duplicates the data, and the destructor gives it
// up. Raw values can also be adopted or handed out, and then the ownership moves with them.
class _com_error {
 public:
  explicit _com_error(HRESULT hr) : hr_(hr) {}
  HRESULT Error() const { return hr_; }
  // Only interface-specific codes carry a value: 0x80040201 has facility 4 (FACILITY_ITF) and
  // gives 0x0201, while E_POINTER gives 0.
  WORD WCode() const { return HRESULT_FACILITY(hr_) == FACILITY_ITF ? WORD(hr_ & 0xFFFF) : 0; }

 private:
  HRESULT hr_;
};

// Raises a _com_error for a failed HRESULT.
[[noreturn]] inline void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
inline HRESULT _com_util_check(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
  return hr;
}

// Holds one counted reference, or null. Each path that stores a pointer either adds a reference or
// takes over one the caller already has.
template <class I>
class _com_ptr_t {
 public:
  _com_ptr_t() = default;
  _com_ptr_t(std::nullptr_t) {}
  // Pass false for add_ref to adopt a reference that is already counted; otherwise the count would
  // stay one too high and the object would never be freed.
  _com_ptr_t(I* p, bool add_ref = true) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  // Queries another interface pointer for I (null when it has none).
  template <class Q>
  explicit _com_ptr_t(Q* other) {
    if (other) other->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&p_));
  }
  _com_ptr_t(const _com_ptr_t& other) : _com_ptr_t(other.p_) {}
  // From a smart pointer of another interface: queried for I (null when the
  // object has no I).
  template <class Q>
  _com_ptr_t(const _com_ptr_t<Q>& other) : _com_ptr_t(other.GetInterfacePtr()) {}
  _com_ptr_t(_com_ptr_t&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Creates an instance of the class named by clsid; raises on failure.
  explicit _com_ptr_t(REFCLSID clsid) { _com_util_check(CreateInstance(clsid)); }
  ~_com_ptr_t() { Release(); }

  _com_ptr_t& operator=(I* other) {
    // AddRef comes before Release, so assigning the pointer already held cannot drop the last
    // reference in between.
    if (other) other->AddRef();
    Release();
    p_ = other;
    return *this;
  }
  _com_ptr_t& operator=(const _com_ptr_t& other) { return *this = other.p_; }
  template <class Q>
  _com_ptr_t& operator=(const _com_ptr_t<Q>& other) {
    // The temporary does the query and its result is moved in, so a failed query leaves this
    // pointer null rather than keeping the old one.
    return *this = _com_ptr_t(other);
  }
  _com_ptr_t& operator=(_com_ptr_t&& other) noexcept {
    if (this != &other) {
      Release();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }

  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    // The old object is let go before the new one is requested, so a failure does not bring it
    // back.
    Release();
    return CoCreateInstance(clsid, outer, context, __uuidof(I), reinterpret_cast<void**>(&p_));
  }
  HRESULT CreateInstance(LPCOLESTR prog_id, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    CLSID clsid;
    HRESULT hr = CLSIDFromString(prog_id, &clsid);
    // A text that does not convert returns before anything is released, and the pointer held so
    // far stays.
    return FAILED(hr) ? hr : CreateInstance(clsid, outer, context);
  }
  template <class Q>
  HRESULT QueryInterface(REFIID iid, Q** out) const {
    return p_ ? p_->QueryInterface(iid, reinterpret_cast<void**>(out)) : E_POINTER;
  }

  // Takes over the caller's reference without AddRef; Detach is the reverse and leaves the caller
  // to release.
  void Attach(I* p) {
    Release();
    p_ = p;
  }
  I* Detach() { return std::exchange(p_, nullptr); }
  void Release() {
    // The member is cleared before the call, so code that runs during the object's destruction and
    // reaches this pointer again finds null and cannot release twice.
    if (I* old = std::exchange(p_, nullptr)) old->Release();
  }
  I* GetInterfacePtr() const { return p_; }
  operator I*() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Made for out parameters: the held reference is released first, since the callee overwrites the
  // slot. Taking the address merely to look at the pointer therefore empties it.
  I** operator&() {
    Release();
    return &p_;
  }
  // Raises E_POINTER on a null pointer rather than crashing.
  I* operator->() const {
    if (!p_) _com_issue_error(E_POINTER);
    return p_;
  }

 private:
  I* p_ = nullptr;
};

#define _COM_SMARTPTR_TYPEDEF(Interface, iid) typedef _com_ptr_t<Interface> Interface##Ptr

_COM_SMARTPTR_TYPEDEF(IUnknown, __uuidof(IUnknown));
_COM_SMARTPTR_TYPEDEF(IDispatch, __uuidof(IDispatch));

class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(const OLECHAR* text) : bstr_(text ? SysAllocString(text) : nullptr) {}
  // Narrow text is UTF-8 (the ANSI code page).
  _bstr_t(const char* text) {
    if (!text) return;
    int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (chars <= 0) return;
    // With length -1 the count includes the terminating null: "abc" gives 4, so 3 characters are
    // allocated. SysAllocStringLen adds room for the null that the second conversion writes.
    bstr_ = SysAllocStringLen(nullptr, UINT(chars - 1));
    if (bstr_) MultiByteToWideChar(CP_ACP, 0, text, -1, bstr_, chars);
  }
  // With copy false the string is adopted and freed by this object, so the caller must not free
  // it. Copies go by stored length, which keeps embedded nulls.
  _bstr_t(BSTR bstr, bool copy) : bstr_(copy && bstr ? SysAllocStringLen(bstr, SysStringLen(bstr)) : bstr) {}
  _bstr_t(const _bstr_t& other) : _bstr_t(other.bstr_, true) {}
  _bstr_t(_bstr_t&& other) noexcept : bstr_(std::exchange(other.bstr_, nullptr)) {}
  ~_bstr_t() { SysFreeString(bstr_); }
  _bstr_t& operator=(const _bstr_t& other) {
    if (this != &other) {
      SysFreeString(bstr_);
      bstr_ = other.bstr_ ? SysAllocStringLen(other.bstr_, SysStringLen(other.bstr_)) : nullptr;
    }
    return *this;
  }
  operator const OLECHAR*() const { return bstr_; }
  BSTR GetBSTR() const { return bstr_; }
  // Frees the current string so that a callee can fill the slot without leaking it.
  BSTR* GetAddress() {
    SysFreeString(bstr_);
    bstr_ = nullptr;
    return &bstr_;
  }
  BSTR copy() const { return bstr_ ? SysAllocStringLen(bstr_, SysStringLen(bstr_)) : nullptr; }
  UINT length() const { return SysStringLen(bstr_); }
  // The text as UTF-8.
  std::string narrow() const {
    if (!bstr_) return std::string();
    // The explicit length leaves the terminator out of the byte count, so the result has no
    // trailing null and embedded ones survive.
    int bytes = WideCharToMultiByte(CP_ACP, 0, bstr_, int(SysStringLen(bstr_)), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
      WideCharToMultiByte(CP_ACP, 0, bstr_, int(SysStringLen(bstr_)), text.data(), bytes, nullptr, nullptr);
    return text;
  }

 private:
  BSTR bstr_ = nullptr;
};

class _variant_t : public VARIANT {
 public:
  _variant_t() { VariantInit(this); }
  _variant_t(const VARIANT& other) {
    VariantInit(this);
    _com_util_check(VariantCopy(this, &other));
  }
  _variant_t(const _variant_t& other) : _variant_t(static_cast<const VARIANT&>(other)) {}
  // Only tags the value with type and does not convert it; ChangeType is the call that coerces.
  _variant_t(LONG value, VARTYPE type = VT_I4) {
    VariantInit(this);
    vt = type;
    lVal = value;
  }
  _variant_t(double value) {
    VariantInit(this);
    vt = VT_R8;
    dblVal = value;
  }
  _variant_t(const OLECHAR* text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(text);
  }
  _variant_t(const _bstr_t& text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = text.copy();
  }
  ~_variant_t() { VariantClear(this); }
  _variant_t& operator=(const _variant_t& other) {
    _com_util_check(VariantCopy(this, &other));
    return *this;
  }
  void Clear() { VariantClear(this); }
  // Converts in place; raises on failure.
  void ChangeType(VARTYPE type, const _variant_t* source = nullptr) {
    _com_util_check(VariantChangeType(this, source ? source : this, 0, type));
  }
  VARIANT Detach() {
    // The bitwise copy takes the contents along, and resetting this object keeps its destructor
    // from freeing them. The caller must then call VariantClear on the result.
    VARIANT out = *this;
    VariantInit(this);
    return out;
  }
};
