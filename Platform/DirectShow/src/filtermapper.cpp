// Filter registration in the registry, enumeration of a category as
// monikers, and each moniker's property bag.
//
// A registered filter is HKCR\CLSID\{category}\Instance\<instance> with the
// values FriendlyName, CLSID and FilterData (merit and pins, see below);
// the instance name is the filter's class id unless one is given.
#include <oleauto.h>

#include <cstring>
#include <vector>

#include "com_object.h"
#include "layer_classes.h"
#include "registry_util.h"

using namespace tarn::ds;

namespace {

// FilterData: DWORD version (2), merit, pin count; per pin: flags,
// instances, media type count, category (16 bytes, zero for none), then
// each media type as two GUIDs (zero for a null pointer).
std::vector<BYTE> EncodeFilterData(const REGFILTER2& rf) {
  // One pin with one media type takes 72 bytes: 12 for the header, 28 for the pin and 32 for the
  // type. DecodeFilterData reads the same fields in the same order, so the two must change
  // together.
  std::vector<BYTE> out;
  auto put = [&](const void* p, size_t n) { out.insert(out.end(), (const BYTE*)p, (const BYTE*)p + n); };
  auto put32 = [&](DWORD v) { put(&v, 4); };
  auto putGuid = [&](const GUID* g) {
    GUID z = g ? *g : GUID_NULL;
    put(&z, 16);
  };
  put32(2);
  put32(rf.dwMerit);
  // The pin lists of the two versions share a union, so only the members that belong to dwVersion
  // may be read.
  ULONG pins = rf.dwVersion == 2 ? rf.cPins2 : rf.cPins;
  put32(pins);
  for (ULONG i = 0; i < pins; ++i) {
    if (rf.dwVersion == 2) {
      const REGFILTERPINS2& p = rf.rgPins2[i];
      put32(p.dwFlags);
      put32(p.cInstances);
      put32(p.nMediaTypes);
      putGuid(p.clsPinCategory);
      for (UINT t = 0; t < p.nMediaTypes; ++t) {
        putGuid(p.lpMediaType[t].clsMajorType);
        putGuid(p.lpMediaType[t].clsMinorType);
      }
    } else {
      const REGFILTERPINS& p = rf.rgPins[i];
      // Version 1 pins are stored in the version 2 form, so readers need to know only one: the
      // four booleans become flags, the instance count is 1 and the category is null.
      DWORD flags = (p.bZero ? REG_PINFLAG_B_ZERO : 0) | (p.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                    (p.bMany ? REG_PINFLAG_B_MANY : 0) | (p.bOutput ? REG_PINFLAG_B_OUTPUT : 0);
      put32(flags);
      put32(1);
      put32(p.nMediaTypes);
      putGuid(nullptr);
      for (UINT t = 0; t < p.nMediaTypes; ++t) {
        putGuid(p.lpMediaType[t].clsMajorType);
        putGuid(p.lpMediaType[t].clsMinorType);
      }
    }
  }
  return out;
}

// One pin as read back, with its types as pairs of major and minor type. The instance count in the
// record is not kept.
struct PinData {
  DWORD flags;
  GUID category;
  std::vector<std::pair<GUID, GUID>> types;
};
struct FilterData {
  DWORD merit = MERIT_DO_NOT_USE;
  std::vector<PinData> pins;
};

// A record that does not parse (a store written by something else) reads as
// no pins at the lowest merit.
FilterData DecodeFilterData(const std::vector<BYTE>& in) {
  FilterData fd;
  size_t at = 0;
  // Copies n bytes and moves on, or returns false and moves nothing when fewer remain. Every read
  // goes through it, so a record that is cut short cannot be read past its end.
  auto get = [&](void* p, size_t n) {
    if (at + n > in.size()) return false;
    std::memcpy(p, in.data() + at, n);
    at += n;
    return true;
  };
  DWORD version = 0, merit = 0, pins = 0;
  // The limits on the counts stop a damaged record from driving very long loops. Merit goes into a
  // local first, so fd still has its defaults on every early return.
  if (!get(&version, 4) || version != 2 || !get(&merit, 4) || !get(&pins, 4) || pins > 1000) return fd;
  std::vector<PinData> parsed;
  for (DWORD i = 0; i < pins; ++i) {
    PinData p{};
    DWORD instances = 0, types = 0;
    // The instance count is read only to step over it.
    if (!get(&p.flags, 4) || !get(&instances, 4) || !get(&types, 4) || types > 1000 || !get(&p.category, 16))
      return fd;
    for (DWORD t = 0; t < types; ++t) {
      GUID major, minor;
      if (!get(&major, 16) || !get(&minor, 16)) return fd;
      p.types.emplace_back(major, minor);
    }
    parsed.push_back(std::move(p));
  }
  // Only a record parsed down to its last pin reaches fd, so a caller never sees part of the pins.
  // Bytes after the last pin are ignored.
  fd.merit = merit;
  fd.pins = std::move(parsed);
  return fd;
}

std::vector<BYTE> ReadBinary(HKEY key, const char16_t* name) {
  DWORD type = 0, bytes = 0;
  std::vector<BYTE> data;
  // The first query passes no buffer and asks only for type and size. A missing value, another
  // type or more than 1 MiB (1 << 20 bytes) gives an empty vector, which DecodeFilterData turns
  // into its defaults.
  if (RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(name), nullptr, &type, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      type != REG_BINARY || bytes > (1u << 20)) {
    return data;
  }
  data.resize(bytes);
  if (RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(name), nullptr, &type, data.data(), &bytes) !=
      ERROR_SUCCESS)
    data.clear();
  data.resize(bytes);
  return data;
}

// --- Property bag and moniker of one registered entry ---------------------------

class PropertyBag : public CUnknown, public IPropertyBag {
 public:
  // Only the path is kept. Read and Write open the key anew each time, so the bag sees later
  // changes to the entry, and Read fails with E_FAIL once the entry is gone.
  explicit PropertyBag(Text path) : CUnknown(TEXT("Property bag"), nullptr), m_path(std::move(path)) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // String values come back as VT_BSTR, DWORD values as VT_I4.
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
    if (!name || !var) return E_POINTER;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, W(m_path), 0, KEY_READ, &key) != ERROR_SUCCESS) return E_FAIL;
    // Stays the answer when the value is missing or is neither a string nor a DWORD; the caller's
    // VARIANT is then left as it was.
    HRESULT hr = E_INVALIDARG;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS) {
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::optional<Text> text = ReadString(key, reinterpret_cast<const char16_t*>(name));
        if (text) {
          // Frees what the VARIANT held before, so the caller must have initialised it. The new
          // string belongs to the caller.
          VariantClear(var);
          var->vt = VT_BSTR;
          var->bstrVal =
              SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text->c_str()), UINT(text->size()));
          hr = var->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
      } else if (type == REG_DWORD) {
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS) {
          VariantClear(var);
          var->vt = VT_I4;
          // The bits are kept and only the sign is read differently: a DWORD of 0xFFFFFFFF comes
          // back as -1.
          var->lVal = LONG(value);
          hr = S_OK;
        }
      }
    }
    RegCloseKey(key);
    return hr;
  }
  STDMETHODIMP Write(LPCOLESTR name, VARIANT* var) override {
    if (!name || !var) return E_POINTER;
    // Only strings can be written, though Read also returns numbers. The key is created if it does
    // not exist, so a write can bring an entry into being.
    if (var->vt != VT_BSTR) return E_INVALIDARG;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, W(m_path), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return E_FAIL;
    }
    LONG rc = WriteString(key, reinterpret_cast<const char16_t*>(name),
                          Text(reinterpret_cast<const char16_t*>(var->bstrVal), SysStringLen(var->bstrVal)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? S_OK : E_FAIL;
  }

 private:
  Text m_path;
};

class DeviceMoniker : public CUnknown, public IMoniker {
 public:
  // Holds the entry's path under HKEY_CLASSES_ROOT and does not touch the registry until it is
  // bound to an object or its bag is read.
  explicit DeviceMoniker(Text path) : CUnknown(TEXT("Device moniker"), nullptr), m_path(std::move(path)) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_SystemDeviceEnum;
    return S_OK;
  }
  // Creates the registered class through COM.
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, W(m_path), 0, KEY_READ, &key) != ERROR_SUCCESS) return E_FAIL;
    // The class comes from the CLSID value and not from the key's name, since an entry may be
    // registered under an instance name of its own.
    std::optional<Text> text = ReadString(key, u"CLSID");
    RegCloseKey(key);
    CLSID clsid;
    if (!text || !ParseGuid(*text, &clsid)) return VFW_E_INVALID_CLSID;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* bag = new PropertyBag(m_path);
    // The bag starts with no references. The temporary one keeps it alive during the query;
    // releasing it leaves the caller's reference, or destroys the bag when riid is not supported.
    bag->NonDelegatingAddRef();
    HRESULT hr = bag->NonDelegatingQueryInterface(riid, ppv);
    bag->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    // The caller gets a copy with its terminator and frees it with CoTaskMemFree.
    Text text = u"@device:sw:" + m_path;
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!*name) return E_OUTOFMEMORY;
    std::memcpy(*name, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    return S_OK;
  }

 private:
  Text m_path;
};

// The instances of a category, each handed out as a new moniker.
class MonikerEnum : public ListEnumerator<IEnumMoniker, Text, IMoniker> {
 public:
  explicit MonikerEnum(std::vector<Text> paths, size_t at = 0) : ListEnumerator(std::move(paths), at) {}
  // The copy has its own list of paths and goes on from the same position.
  STDMETHODIMP Clone(IEnumMoniker** out) override {
    if (!out) return E_POINTER;
    *out = new MonikerEnum(m_items, m_at);
    return S_OK;
  }

 private:
  IMoniker* Hand(const Text& path) override {
    // The moniker starts with no references, so the one added by the query is its only one and
    // passes to the caller.
    IMoniker* moniker = nullptr;
    (new DeviceMoniker(path))->NonDelegatingQueryInterface(IID_IMoniker, reinterpret_cast<void**>(&moniker));
    return moniker;
  }
};

std::vector<Text> EntriesOf(REFCLSID category) {
  Text root = InstanceRoot(category);
  std::vector<Text> paths;
  // Paths are relative to HKEY_CLASSES_ROOT, the form in which DeviceMoniker and PropertyBag open
  // them.
  for (const Text& name : SubKeys(HKEY_CLASSES_ROOT, root)) paths.push_back(root + u"\\" + name);
  return paths;
}

// --- The mapper and the enumerator ---------------------------------------------

class FilterMapper : public CUnknown, public IFilterMapper2 {
 public:
  explicit FilterMapper(LPUNKNOWN outer) : CUnknown(TEXT("Filter mapper"), outer) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override {
    // A category is itself an entry under CLSID_ActiveMovieCategories, named by its GUID.
    // Enumerating that class therefore lists the categories as monikers, whose bags return
    // FriendlyName as a string and Merit as VT_I4.
    Text path = InstanceRoot(CLSID_ActiveMovieCategories) + u"\\" + GuidText(category);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, W(path), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return E_FAIL;
    }
    WriteString(key, u"CLSID", GuidText(category));
    WriteString(key, u"FriendlyName",
                description ? Text(reinterpret_cast<const char16_t*>(description)) : Text());
    RegSetValueExW(key, reinterpret_cast<LPCWSTR>(u"Merit"), 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&merit), 4);
    RegCloseKey(key);
    return S_OK;
  }

  STDMETHODIMP UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) override {
    // Category and instance must be those given to RegisterFilter, or the path names another key.
    Text path = EntryPath(category, instance, filter);
    HKEY key = nullptr;
    // The key is opened only to learn whether it exists, and closed again before the deletion.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, W(path), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    RegCloseKey(key);
    DeleteKeyAndEmptyParents(path, u"CLSID");
    return S_OK;
  }

  STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                              LPCOLESTR instance, const REGFILTER2* rf2) override {
    if (!name || !rf2) return E_POINTER;
    // The version decides which member of the union EncodeFilterData reads, so any other value is
    // refused before the registry is touched.
    if (rf2->dwVersion != 1 && rf2->dwVersion != 2) return E_INVALIDARG;
    if (moniker) *moniker = nullptr;
    Text path = EntryPath(category, instance, filter);
    HKEY key = nullptr;
    // An existing key is opened instead, so registering the same filter again overwrites its
    // values.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, W(path), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return E_FAIL;
    }
    LONG rc = WriteString(key, u"FriendlyName", Text(reinterpret_cast<const char16_t*>(name)));
    // Each write runs only if the ones before it succeeded, so rc keeps the first error until the
    // key is closed.
    if (rc == ERROR_SUCCESS) rc = WriteString(key, u"CLSID", GuidText(filter));
    std::vector<BYTE> data = EncodeFilterData(*rf2);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExW(key, reinterpret_cast<LPCWSTR>(u"FilterData"), 0, REG_BINARY, data.data(),
                          DWORD(data.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    if (moniker) {
      auto* m = new DeviceMoniker(path);
      m->NonDelegatingQueryInterface(IID_IMoniker, reinterpret_cast<void**>(moniker));
    }
    return S_OK;
  }

  // The filters of the general filter category with at least the merit and
  // with pins of the asked types (major type, and subtype unless null).
  STDMETHODIMP EnumMatchingFilters(IEnumMoniker** out, DWORD, BOOL exact, DWORD merit, BOOL input_needed,
                                   DWORD input_types, const GUID* inputs, const REGPINMEDIUM*,
                                   const CLSID* input_cat, BOOL, BOOL output_needed, DWORD output_types,
                                   const GUID* outputs, const REGPINMEDIUM*,
                                   const CLSID* output_cat) override {
    if (!out) return E_POINTER;
    std::vector<Text> matching;
    // Only the category that EntryPath uses by default is searched; filters registered under
    // another one are not found here.
    for (const Text& path : EntriesOf(CLSID_LegacyAmFilterCategory)) {
      HKEY key = nullptr;
      // An entry that cannot be opened, such as one deleted since the keys were listed, is passed
      // over.
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, W(path), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
      FilterData fd = DecodeFilterData(ReadBinary(key, u"FilterData"));
      RegCloseKey(key);
      // An entry without usable FilterData counts as MERIT_DO_NOT_USE with no pins. It is still
      // listed when the asked merit is no higher and nothing is asked of the pins.
      if (fd.merit < merit) continue;
      if (!HasPin(fd, false, input_needed, input_types, inputs, input_cat, exact)) continue;
      if (!HasPin(fd, true, output_needed, output_types, outputs, output_cat, exact)) continue;
      matching.push_back(path);
    }
    *out = new MonikerEnum(std::move(matching));
    // No match still gives S_OK and an empty enumerator, unlike CreateClassEnumerator.
    return S_OK;
  }

 private:
  static Text EntryPath(const CLSID* category, LPCOLESTR instance, REFCLSID filter) {
    // A null or empty instance falls back to the class id, which gives a filter one default entry
    // per category.
    Text name = instance && *instance ? Text(reinterpret_cast<const char16_t*>(instance)) : GuidText(filter);
    return InstanceRoot(category ? *category : CLSID_LegacyAmFilterCategory) + u"\\" + name;
  }

  static bool HasPin(const FilterData& fd, bool output, BOOL needed, DWORD count, const GUID* pairs,
                     const CLSID* category, BOOL exact) {
    // With nothing asked for this direction every filter passes, even one that has no such pin.
    bool any_asked = needed || count > 0 || category;
    if (!any_asked) return true;
    for (const PinData& pin : fd.pins) {
      // A single pin has to meet direction, category and type together; two pins that each meet a
      // part do not count.
      if (bool(pin.flags & REG_PINFLAG_B_OUTPUT) != output) continue;
      if (category && pin.category != *category) continue;
      if (count == 0) return true;
      for (DWORD i = 0; i < count; ++i) {
        // The array holds count pairs in a row: for i = 1 the major type is pairs[2] and the minor
        // type pairs[3]. One asked pair that fits one registered type is enough, and a pin
        // registered without types fits none.
        const GUID& major = pairs[2 * i];
        const GUID& minor = pairs[2 * i + 1];
        for (const auto& [m, s] : pin.types) {
          // GUID_NULL in the request matches anything. In the registration it does so only when
          // exact is false: a pin registered for video with a null subtype then answers a request
          // for one particular video subtype, but not in an exact search.
          bool major_ok = major == GUID_NULL || m == major || (!exact && m == GUID_NULL);
          bool minor_ok = minor == GUID_NULL || s == minor || (!exact && s == GUID_NULL);
          if (major_ok && minor_ok) return true;
        }
      }
    }
    return false;
  }
};

class DeviceEnumerator : public CUnknown, public ICreateDevEnum {
 public:
  explicit DeviceEnumerator(LPUNKNOWN outer) : CUnknown(TEXT("System device enumerator"), outer) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<Text> entries = EntriesOf(category);
    // S_FALSE passes the SUCCEEDED test although the enumerator is null, so callers must compare
    // with S_OK or check the pointer.
    if (entries.empty()) return S_FALSE;
    *out = new MonikerEnum(std::move(entries));
    return S_OK;
  }
};

}  // namespace

// Both factories return an object without references, and the caller must add the first. Neither
// sets its HRESULT argument.
CUnknown* CALLBACK CreateFilterMapper(LPUNKNOWN outer, HRESULT*) { return new FilterMapper(outer); }
CUnknown* CALLBACK CreateDeviceEnumerator(LPUNKNOWN outer, HRESULT*) { return new DeviceEnumerator(outer); }
