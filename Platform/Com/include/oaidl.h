// OLE Automation interfaces: IDispatch and the records of a late-bound call.
#pragma once

#include <windows.h>

#include "unknwn.h"

// Declares the binary contract for calling a method by name at run time: GetIDsOfNames turns a
// name into a DISPID, and Invoke takes that id with its arguments packed in a DISPPARAMS. Failures
// inside the member can be described in an EXCEPINFO. The order of the virtual methods fixes the
// vtable, so reordering them breaks callers built separately.
typedef DISPID* LPDISPID;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;  // arguments, last first
  // Ids for the first cNamedArgs entries of rgvarg; a property put names its new value with
  // DISPID_PROPERTYPUT.
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  // When set, the caller runs it to fill in the strings before reading them.
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

struct ITypeInfo;

struct IDispatch : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                  DISPID* dispids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags,
                                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                           UINT* arg_error) = 0;
};
typedef IDispatch* LPDISPATCH;
TARN_DEFINE_UUIDOF(IDispatch, IID_IDispatch)
