// Connection points: an object offers outgoing interfaces through
// IConnectionPointContainer; a client advises its sink on the connection
// point of an interface and gets a cookie that unadvises it.
#pragma once

#include "oaidl.h"

// Declares the contracts for sending events from an object to its clients. A client asks the
// container for the connection point of an interface, passes its sink to Advise and keeps the
// cookie for Unadvise. The enumerators list the points of an object and the sinks on a point.
// Declaration order fixes the vtables.
typedef struct tagCONNECTDATA {
  // An enumerator hands this out with a reference added, which the receiver must release.
  IUnknown* pUnk;
  DWORD dwCookie;
} CONNECTDATA, *LPCONNECTDATA;

// Needed ahead of its definition because a connection point also leads back to its container.
struct IConnectionPointContainer;

struct IEnumConnections : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** copy) = 0;
};

struct IConnectionPoint : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // The point holds a reference to the sink until Unadvise, so a sink that also holds the source
  // forms a cycle that only unadvising breaks.
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) = 0;
};

struct IEnumConnectionPoints : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** copy) = 0;
};

struct IConnectionPointContainer : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;
};

TARN_DEFINE_UUIDOF(IConnectionPointContainer, IID_IConnectionPointContainer)
TARN_DEFINE_UUIDOF(IConnectionPoint, IID_IConnectionPoint)
TARN_DEFINE_UUIDOF(IEnumConnections, IID_IEnumConnections)
TARN_DEFINE_UUIDOF(IEnumConnectionPoints, IID_IEnumConnectionPoints)
