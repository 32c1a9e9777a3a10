// Late binding from a method table: GetIDsOfNames looks a name up (case-blind)
// and Invoke converts the caller's VARIANT arguments to the C++ parameter
// types of the method, calls it through the interface, writes by-reference
// arguments back and hands the [out, retval] value to the caller.
//
//   TARN_BEGIN_DISPATCH_TABLE(IThing)
//     TARN_DISPATCH_METHOD(IThing, Start, 1)          // HRESULT Start(LONG step)
//     TARN_DISPATCH_RETVAL(IThing, Count, 2)          // HRESULT Count(LONG* count): count is [out, retval]
//   TARN_END_DISPATCH_TABLE()
//
// Parameter types: LONG (VT_I4), ULONG (VT_UI4), LONGLONG (VT_I8), SHORT,
// FLOAT, DOUBLE, BSTR, IDispatch*, IUnknown*, and pointers to them (in-out by
// reference) and VARIANT*. A by-reference argument of the right type is
// passed through; one of another type (or a by-value argument) is coerced
// into a local that is written back through a VT_BYREF|VT_VARIANT argument.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "../oaidl.h"
#include "../oleauto.h"

namespace tarn::com {

template <class T>
struct ArgTraits;

#define TARN_ARG_TRAITS(type, tag, member)            \
  template <>                                         \
  struct ArgTraits<type> {                            \
    static constexpr VARTYPE vt = tag;                \
    static type& Ref(VARIANT& v) { return v.member; } \
  };
TARN_ARG_TRAITS(LONG, VT_I4, lVal)
TARN_ARG_TRAITS(ULONG, VT_UI4, ulVal)
TARN_ARG_TRAITS(LONGLONG, VT_I8, llVal)
TARN_ARG_TRAITS(SHORT, VT_I2, iVal)
TARN_ARG_TRAITS(FLOAT, VT_R4, fltVal)
TARN_ARG_TRAITS(DOUBLE, VT_R8, dblVal)
TARN_ARG_TRAITS(BSTR, VT_BSTR, bstrVal)
TARN_ARG_TRAITS(IDispatch*, VT_DISPATCH, pdispVal)
TARN_ARG_TRAITS(IUnknown*, VT_UNKNOWN, punkVal)
#undef TARN_ARG_TRAITS

// One argument on its way in (and, for pointers, back out).
template <class P, class = void>
struct Param {
  VARIANT value;
  Param() { VariantInit(&value); }
  ~Param() { VariantClear(&value); }
  HRESULT Load(VARIANT& arg) { return VariantChangeType(&value, &arg, 0, ArgTraits<P>::vt); }
  P Get() { return ArgTraits<P>::Ref(value); }
  void Store() {}
};

template <class T>
struct Param<T*, std::void_t<decltype(ArgTraits<T>::vt)>> {
  VARIANT value;
  T* direct = nullptr;
  VARIANT* inner = nullptr;
  Param() { VariantInit(&value); }
  ~Param() { VariantClear(&value); }
  HRESULT Load(VARIANT& arg) {
    if (arg.vt == (VT_BYREF | ArgTraits<T>::vt)) {
      direct = static_cast<T*>(arg.byref);
      return direct ? S_OK : E_POINTER;
    }
    VARIANT* source = &arg;
    if (arg.vt == (VT_BYREF | VT_VARIANT)) {
      if (!arg.pvarVal) return E_POINTER;
      inner = arg.pvarVal;
      source = inner;
      if (source->vt == VT_EMPTY) {  // an unset script variable: an out-only argument
        value.vt = ArgTraits<T>::vt;
        return S_OK;
      }
    }
    return VariantChangeType(&value, source, 0, ArgTraits<T>::vt);
  }
  T* Get() { return direct ? direct : &ArgTraits<T>::Ref(value); }
  void Store() {
    if (inner) {
      VariantClear(inner);
      *inner = value;
      VariantInit(&value);
    }
  }
};

template <>
struct Param<VARIANT*, void> {
  VARIANT value;
  VARIANT* target = nullptr;
  Param() { VariantInit(&value); }
  ~Param() { VariantClear(&value); }
  HRESULT Load(VARIANT& arg) {
    if (arg.vt == (VT_BYREF | VT_VARIANT)) {
      target = arg.pvarVal;
      return target ? S_OK : E_POINTER;
    }
    target = &value;
    return VariantCopyInd(&value, &arg);
  }
  VARIANT* Get() { return target; }
  void Store() {}
};

// The [out, retval] argument: zero of its type, handed to the caller after.
template <class P>
struct Retval;
template <class T>
struct Retval<T*> {
  VARIANT value;
  Retval() {
    VariantInit(&value);
    value.vt = ArgTraits<T>::vt;
  }
  ~Retval() { VariantClear(&value); }
  T* Get() { return &ArgTraits<T>::Ref(value); }
  void MoveTo(VARIANT* result) {
    if (!result) return;
    VariantClear(result);
    *result = value;
    VariantInit(&value);
  }
};
template <>
struct Retval<VARIANT*> {
  VARIANT value;
  Retval() { VariantInit(&value); }
  ~Retval() { VariantClear(&value); }
  VARIANT* Get() { return &value; }
  void MoveTo(VARIANT* result) {
    if (!result) return;
    VariantClear(result);
    *result = value;
    VariantInit(&value);
  }
};

template <auto Method, bool HasRetval>
struct Invoker;

template <class I, class... Args, HRESULT (I::*Method)(Args...), bool HasRetval>
struct Invoker<Method, HasRetval> {
  static constexpr size_t kArgs = sizeof...(Args) - (HasRetval ? 1 : 0);

  template <size_t... K>
  static HRESULT CallWith(I* object, DISPPARAMS* params, VARIANT* result, UINT* arg_error,
                          std::index_sequence<K...>) {
    using All = std::tuple<Args...>;
    std::tuple<Param<std::tuple_element_t<K, All>>...> in;
    HRESULT hr = S_OK;
    UINT failed = 0;
    // Arguments come last first in rgvarg.
    ((SUCCEEDED(hr) ? (hr = std::get<K>(in).Load(params->rgvarg[kArgs - 1 - K]), failed = UINT(kArgs - 1 - K))
                    : 0),
     ...);
    if (FAILED(hr)) {
      if (arg_error) *arg_error = failed;
      return hr == E_POINTER ? hr : DISP_E_TYPEMISMATCH;
    }
    if constexpr (HasRetval) {
      using Last = std::tuple_element_t<sizeof...(Args) - 1, All>;
      Retval<Last> out;
      hr = (object->*Method)(std::get<K>(in).Get()..., out.Get());
      (std::get<K>(in).Store(), ...);
      if (SUCCEEDED(hr)) out.MoveTo(result);
    } else {
      hr = (object->*Method)(std::get<K>(in).Get()...);
      (std::get<K>(in).Store(), ...);
    }
    return hr;
  }

  static HRESULT Call(I* object, DISPPARAMS* params, VARIANT* result, UINT* arg_error) {
    if (params->cArgs != kArgs) return DISP_E_BADPARAMCOUNT;
    return CallWith(object, params, result, arg_error, std::make_index_sequence<kArgs>());
  }
};

template <class I>
struct DispatchEntry {
  const char16_t* name;
  DISPID dispid;
  HRESULT (*invoke)(I* object, DISPPARAMS* params, VARIANT* result, UINT* arg_error);
};

bool SameNameBlind(const char16_t* a, const char16_t* b);

// GetIDsOfNames over a table: the first name is the member; names of
// parameters are not known (DISP_E_UNKNOWNNAME, their ids DISPID_UNKNOWN).
template <class I>
HRESULT TableIDsOfNames(std::span<const DispatchEntry<I>> table, REFIID riid, LPOLESTR* names, UINT count,
                        DISPID* ids) {
  if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  for (const DispatchEntry<I>& entry : table) {
    if (names[0] && SameNameBlind(entry.name, names[0])) {
      ids[0] = entry.dispid;
      break;
    }
  }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  for (UINT k = 1; k < count; ++k) {
    ids[k] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

template <class I>
HRESULT TableInvoke(std::span<const DispatchEntry<I>> table, I* object, DISPID dispid, REFIID riid,
                    WORD flags, DISPPARAMS* params, VARIANT* result, UINT* arg_error) {
  if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
  for (const DispatchEntry<I>& entry : table) {
    if (entry.dispid == dispid) return entry.invoke(object, params, result, arg_error);
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace tarn::com

#define TARN_BEGIN_DISPATCH_TABLE(I)                                      \
  static std::span<const ::tarn::com::DispatchEntry<I>> DispatchTable() { \
    using TarnDispatchInterface_ = I;                                     \
    static const ::tarn::com::DispatchEntry<I> entries[] = {
// The same table defined out of the class (declared in it with
// TARN_DECLARE_DISPATCH_TABLE(I)).
#define TARN_DECLARE_DISPATCH_TABLE(I) static std::span<const ::tarn::com::DispatchEntry<I>> DispatchTable();
#define TARN_BEGIN_DISPATCH_TABLE_OF(Class, I)                            \
  std::span<const ::tarn::com::DispatchEntry<I>> Class::DispatchTable() { \
    using TarnDispatchInterface_ = I;                                     \
    static const ::tarn::com::DispatchEntry<I> entries[] = {
#define TARN_DISPATCH_METHOD(I, name, dispid) \
  {u"" #name, dispid, &::tarn::com::Invoker<&I::name, false>::Call},
#define TARN_DISPATCH_RETVAL(I, name, dispid) \
  {u"" #name, dispid, &::tarn::com::Invoker<&I::name, true>::Call},
#define TARN_END_DISPATCH_TABLE()                                                      \
  }                                                                                    \
  ;                                                                                    \
  return std::span<const ::tarn::com::DispatchEntry<TarnDispatchInterface_>>(entries); \
  }
