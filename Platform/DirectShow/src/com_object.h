// Small pieces shared by the layer's own COM objects: a heap object that
// answers for one interface, a cursor over a list for the Enum* interfaces,
// and a filter's pins as a list.
#pragma once

#include <streams.h>

#include <vector>

namespace tarn::ds {

// A heap object with one interface besides IUnknown: starts with one
// reference and deletes itself when the last is released.
template <class Interface>
class SingleInterfaceObject : public Interface {
 public:
  virtual ~SingleInterfaceObject() = default;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(Interface)) return GetInterface(this, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG left = InterlockedDecrement(&m_cRef);
    if (left == 0) delete this;
    return ULONG(left);
  }

 private:
  volatile LONG m_cRef = 1;
};

// An Enum* interface over a fixed list: Next hands out Out(item) for each
// item, Skip and Reset move the cursor. Clone is left to the class.
template <class Interface, class Item, class Out>
class ListEnumerator : public SingleInterfaceObject<Interface> {
 public:
  ListEnumerator(std::vector<Item> items, size_t at) : m_items(std::move(items)), m_at(at) {}
  STDMETHODIMP Next(ULONG count, Out** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (!fetched && count > 1) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && m_at < m_items.size()) out[n++] = Hand(m_items[m_at++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    if (m_items.size() - m_at < count) {
      m_at = m_items.size();
      return S_FALSE;
    }
    m_at += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_at = 0;
    return S_OK;
  }

 protected:
  // The object handed out for an item, with a reference for the caller.
  virtual Out* Hand(const Item& item) = 0;

  std::vector<Item> m_items;
  size_t m_at;
};

// The pins of a filter, each with a reference.
inline std::vector<IPin*> PinsOf(IBaseFilter* filter) {
  std::vector<IPin*> pins;
  IEnumPins* e = nullptr;
  if (FAILED(filter->EnumPins(&e)) || !e) return pins;
  IPin* pin = nullptr;
  ULONG got = 0;
  while (e->Next(1, &pin, &got) == S_OK && got == 1) pins.push_back(pin);
  e->Release();
  return pins;
}

inline void ReleaseAll(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}

}  // namespace tarn::ds
