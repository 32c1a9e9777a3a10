// IUnknown and IClassFactory, interface identifiers and the macros COM code is
// written with. Interfaces are plain structs of pure virtual functions with no
// destructor in the table, so their layout is the COM one. An interface names
// its identifier with TARN_DEFINE_UUIDOF, after which __uuidof(Interface) and
// the smart pointers find it.
#pragma once

#include <windows.h>

#include "comerror.h"

#define STDMETHODCALLTYPE
#define STDMETHODVCALLTYPE
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0
#define THIS_
#define THIS void
#define interface struct
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOVTABLE

typedef GUID* LPCLSID;
typedef IID* LPIID;
typedef const IID* REFIID_PTR;

namespace tarn::com {

// A GUID from its text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces
// optional), at compile time.
constexpr unsigned HexDigit(char c) {
  return c >= '0' && c <= '9'   ? unsigned(c - '0')
         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                : throw "not a hex digit";
}
constexpr uint64_t HexField(const char* s, int digits) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
constexpr GUID MakeGuid(const char* s) {
  if (*s == '{') ++s;
  GUID g{};
  g.Data1 = uint32_t(HexField(s, 8));
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "malformed GUID text";
  g.Data2 = uint16_t(HexField(s + 9, 4));
  g.Data3 = uint16_t(HexField(s + 14, 4));
  g.Data4[0] = uint8_t(HexField(s + 19, 2));
  g.Data4[1] = uint8_t(HexField(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(HexField(s + 24 + 2 * i, 2));
  return g;
}

template <class Interface>
struct UuidTraits;  // specialised by TARN_DEFINE_UUIDOF

template <class Interface>
inline const GUID& UuidOf() {
  return UuidTraits<Interface>::Get();
}

}  // namespace tarn::com

#define TARN_GUID(text) (::tarn::com::MakeGuid(text))
// Names the identifier of an interface or class for __uuidof.
#define TARN_DEFINE_UUIDOF(type, guid)        \
  template <>                                 \
  struct tarn::com::UuidTraits<type> {        \
    static const GUID& Get() { return guid; } \
  };
#define __uuidof(type) (::tarn::com::UuidOf<type>())

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(object));
  }
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

extern "C" {
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IEnumConnections;
extern const IID IID_IEnumConnectionPoints;
extern const GUID GUID_NULL;
}
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL

TARN_DEFINE_UUIDOF(IUnknown, IID_IUnknown)
TARN_DEFINE_UUIDOF(IClassFactory, IID_IClassFactory)
