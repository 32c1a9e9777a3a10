// The two rules by which the class factory's creation functions make a
// filter. `Make(outer, &hr)` allocates and constructs one (null when it cannot
// be allocated: the class factory then answers E_OUTOFMEMORY); the filter
// class has a `device` member, its device object.
#pragma once

#include <streams.h>

#include <new>

// Any failure is E_FAIL: no object unless it has its device object and its
// constructor left S_OK.
template <class Filter, class Make>
CUnknown* tfCreateOrFail(HRESULT* phr, Make make) {
  HRESULT hr = S_OK;
  Filter* filter = make(&hr);
  if (!filter) {
    *phr = S_OK;
    return nullptr;
  }
  if (filter->device && hr == S_OK) {
    *phr = S_OK;
    return filter;
  }
  delete filter;
  *phr = E_FAIL;
  return nullptr;
}

// Without a device object E_FAIL; any other result the constructor left
// (S_FALSE included) is answered as it is, without an object.
template <class Filter, class Make>
CUnknown* tfCreateKeepingResult(HRESULT* phr, Make make) {
  HRESULT hr = S_OK;
  Filter* filter = make(&hr);
  if (!filter) {
    *phr = S_OK;
    return nullptr;
  }
  if (!filter->device) {
    delete filter;
    *phr = E_FAIL;
    return nullptr;
  }
  if (hr != S_OK) {
    delete filter;
    *phr = hr;
    return nullptr;
  }
  *phr = S_OK;
  return filter;
}
