// The Reg* calls over the registry store.
#include <cstring>

#include "registry_store_internal.h"
#include "tarn/object.h"
#include "w2_common.h"
#include "win32/registry.h"

namespace tarn::registry {
namespace {

using tarn::win32::FoldCase;
using tarn::win32::Narrow;
using tarn::win32::Object;
using tarn::win32::ObjectKind;
using tarn::win32::Widen;

// An open key stores its hive and path, not a pointer into the tree. The tree can be reloaded or
// the key deleted while the handle is open, so each operation walks the path again.
class RegKey : public Object {
 public:
  RegKey(Hive h, std::vector<std::string> p, REGSAM a) : Object(ObjectKind::Other), hive(h), parts(std::move(p)), access(a) {}
  Hive hive;
  std::vector<std::string> parts;
  REGSAM access;
};

// A copy of what a handle names, taken once per call. The predefined flag marks roots that count
// as existing even when the hive has no such key yet.
struct Resolved {
  Hive hive = Hive::Machine;
  std::vector<std::string> parts;
  REGSAM access = 0;
  bool predefined = false;
};

bool IsPredefined(HKEY key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  // The constants are sign-extended from 32 bits, so on a 64-bit build the range starts at
  // 0xFFFFFFFF80000000 rather than 0x80000000.
  return v >= uintptr_t(intptr_t(LONG(0x80000000))) && v <= uintptr_t(intptr_t(LONG(0x80000006)));
}

// Turns a handle into hive, path and rights. HKEY_CLASSES_ROOT is not a hive of its own but the
// path Software\Classes inside the machine hive.
LONG Resolve(HKEY key, Resolved* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    *out = Resolved{Hive::Machine, {}, KEY_ALL_ACCESS, true};
  } else if (key == HKEY_CURRENT_USER) {
    *out = Resolved{Hive::User, {}, KEY_ALL_ACCESS, true};
  } else if (key == HKEY_CLASSES_ROOT) {
    *out = Resolved{Hive::Machine, {"Software", "Classes"}, KEY_ALL_ACCESS, true};
  } else if (IsPredefined(key)) {
    // Other values in the predefined range are refused here, before they can reach the object
    // table as if they were real handles.
    return ERROR_INVALID_HANDLE;
  } else {
    DWORD saved = GetLastError();  // the Reg calls leave the last error alone
    auto k = tarn::win32::ReferenceObject(reinterpret_cast<HANDLE>(key), ObjectKind::Other);
    // Kind Other does not by itself prove that the object is a registry key, so the cast decides.
    // It yields null for a failed lookup as well.
    auto rk = std::dynamic_pointer_cast<RegKey>(k);
    SetLastError(saved);
    if (!rk) return ERROR_INVALID_HANDLE;
    *out = Resolved{rk->hive, rk->parts, rk->access, false};
  }
  return ERROR_SUCCESS;
}

// Compares just the low 16 bits, where the key-specific rights live, and wants every needed bit
// present. Needing 0xA while holding 0x2 gives 0x2, which differs from 0xA, so the answer is no.
bool Allowed(REGSAM have, REGSAM need) { return (have & need & 0xFFFF) == (need & 0xFFFF); }

const Key& EmptyKey() {
  static const Key* empty = new Key;
  return *empty;
}

// Runs `fn` on the key `r` names; ERROR_KEY_DELETED when it is gone.
LONG ReadKey(const Resolved& r, const std::function<LONG(const Key&)>& fn) {
  // The callback runs while ReadHive holds the cache lock, so it should copy results out and must
  // not call back into the same hive.
  return ReadHive(r.hive, [&](const Key& root) {
    const Key* k = Walk(root, r.parts);
    if (!k) {
      if (!r.predefined) return LONG(ERROR_KEY_DELETED);
      // A predefined root that has not been written yet reads as a key without subkeys or values
      // instead of failing.
      k = &EmptyKey();
    }
    return fn(*k);
  });
}

// Walks down from root and adds each missing part. Existing keys keep their stored spelling; new
// ones take the caller's. The changed flag is set only when something was added, which lets the
// caller skip a needless save.
Key* MakePath(Key& root, const std::vector<std::string>& parts, bool* changed) {
  Key* k = &root;
  for (const std::string& p : parts) {
    Key* child = k->Find(p);
    if (!child) {
      auto made = std::make_unique<Key>();
      made->name = p;
      child = made.get();
      k->subkeys.emplace(FoldCase(p), std::move(made));
      *changed = true;
    }
    k = child;
  }
  return k;
}

LONG WriteKey(const Resolved& r, const std::function<LONG(Key&, bool*)>& fn) {
  return WriteHive(r.hive, [&](Key& root, bool* changed) {
    Key* k = Walk(root, r.parts);
    if (!k) {
      // A key opened through a normal handle is not brought back once it has been deleted. Only a
      // predefined root is created on demand.
      if (!r.predefined) return LONG(ERROR_KEY_DELETED);
      k = MakePath(root, r.parts, changed);
    }
    return fn(*k, changed);
  });
}

HKEY NewHandle(Hive hive, std::vector<std::string> parts, REGSAM access) {
  // Creating the object may alter the thread's last error, so it is saved and put back, as in
  // Resolve.
  DWORD saved = GetLastError();
  HANDLE h = tarn::win32::InsertObject(std::make_shared<RegKey>(hive, std::move(parts), access));
  SetLastError(saved);
  return reinterpret_cast<HKEY>(h);
}

// Maps generic rights to registry rights before they are stored in a handle. The generic bits may
// remain in the result; Allowed ignores them because they lie above the low 16 bits.
REGSAM Normalize(REGSAM sam) {
  if (sam & (MAXIMUM_ALLOWED | 0x10000000 /*GENERIC_ALL*/)) return KEY_ALL_ACCESS;
  REGSAM out = sam;
  if (sam & 0x80000000u) out |= KEY_READ;   // GENERIC_READ
  if (sam & 0x40000000u) out |= KEY_WRITE;  // GENERIC_WRITE
  return out;
}

// Opens without creating. The new handle's path is built from the names stored in the tree, so
// opening "SOFTWARE" where "Software" exists records "Software".
LONG OpenCore(HKEY key, const char* sub, REGSAM sam, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  std::vector<std::string> parts;
  if (!SplitPath(sub ? sub : "", &parts)) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> full = r.parts;
  LONG rc = ReadHive(r.hive, [&](const Key& root) {
    const Key* k = Walk(root, r.parts);
    if (!k) {
      if (!r.predefined) return LONG(ERROR_KEY_DELETED);
      // A predefined root absent from the hive can itself be opened, but nothing can be found
      // below it.
      if (!parts.empty()) return LONG(ERROR_FILE_NOT_FOUND);
      return LONG(ERROR_SUCCESS);
    }
    for (const std::string& p : parts) {
      k = k->Find(p);
      if (!k) return LONG(ERROR_FILE_NOT_FOUND);
      full.push_back(k->name);
    }
    return LONG(ERROR_SUCCESS);
  });
  // On failure *result stays null, as it was cleared at the start.
  if (rc) return rc;
  *result = NewHandle(r.hive, std::move(full), Normalize(sam));
  return ERROR_SUCCESS;
}

// Opens the parts of the path that exist and creates the rest. With A present, "A\B\C" adds B and
// C and reports REG_CREATED_NEW_KEY; if all three exist, nothing changes and the report is
// REG_OPENED_EXISTING_KEY.
LONG CreateCore(HKEY key, const char* sub, REGSAM sam, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  std::vector<std::string> parts;
  if (!SplitPath(sub ? sub : "", &parts)) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> full;
  bool created = false;
  LONG rc = WriteKey(r, [&](Key& k, bool* changed) {
    Key* cur = &k;
    for (const std::string& p : parts) {
      Key* child = cur->Find(p);
      if (!child) {
        // The create right matters only once a part is missing, so a handle without it can still
        // reach existing keys through the create calls. The refusal comes before this loop has
        // added anything.
        if (!Allowed(r.access, KEY_CREATE_SUB_KEY) && !created) return LONG(ERROR_ACCESS_DENIED);
        auto made = std::make_unique<Key>();
        made->name = p;
        child = made.get();
        cur->subkeys.emplace(FoldCase(p), std::move(made));
        *changed = true;
        created = true;
      }
      full.push_back(child->name);
      cur = child;
    }
    return LONG(ERROR_SUCCESS);
  });
  // WriteKey has saved the hive by the time it succeeds, so a handle is not given out for a key
  // whose save failed.
  if (rc) return rc;
  std::vector<std::string> all = r.parts;
  all.insert(all.end(), full.begin(), full.end());
  *result = NewHandle(r.hive, std::move(all), Normalize(sam));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Decides which values the A calls convert between UTF-8 and UTF-16. Data of other types passes
// through byte for byte.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stored UTF-16LE text -> UTF-8 bytes (terminators kept).
std::vector<uint8_t> NarrowData(const std::vector<uint8_t>& data) {
  // Two bytes make one unit, low byte first, so 41 00 becomes 0x0041. An odd last byte is dropped:
  // 5 bytes give 2 units.
  std::u16string w(data.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
  std::string n = Narrow(w);
  return std::vector<uint8_t>(n.begin(), n.end());
}

// The reverse of NarrowData: UTF-8 text becomes UTF-16 units stored low byte first, so 0x20AC is
// written as AC 20. The size is explicit, so terminators inside the data are converted and kept.
std::vector<uint8_t> WideData(const BYTE* data, DWORD size) {
  std::u16string w = Widen(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint8_t> out(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    out[2 * i] = uint8_t(w[i]);
    out[2 * i + 1] = uint8_t(w[i] >> 8);
  }
  return out;
}

// Shared by both set calls. String data from the A form is widened first, so the store holds
// UTF-16LE whichever call wrote it.
LONG SetValueCore(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size, bool narrow) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  if (!Allowed(r.access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Null data is accepted only with size 0, which stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  // Name length is measured in UTF-16 units, not UTF-8 bytes, so a two-byte "é" counts as one.
  if (Widen(name).size() > kMaxValueNameChars || size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes = narrow && IsStringType(type) ? WideData(data, size)
                                                             : std::vector<uint8_t>(data, data + size);
  return WriteKey(r, [&](Key& k, bool* changed) {
    // An existing value keeps its position and the spelling of its name; only type and data are
    // replaced. A new value goes to the end, which is also where enumeration shows it.
    if (Value* v = k.FindValue(name)) {
      v->type = type;
      v->data = std::move(bytes);
    } else {
      k.values.push_back(Value{name, type, std::move(bytes)});
    }
    *changed = true;
    return LONG(ERROR_SUCCESS);
  });
}

// Copies value data out with the Windows rules for sizes.
LONG CopyData(const std::vector<uint8_t>& bytes, BYTE* data, DWORD* size) {
  // On entry *size is the buffer's capacity, on return the full data size. For 10 stored bytes, a
  // 4-byte buffer gets ERROR_MORE_DATA with *size 10 and no bytes copied, while a null buffer gets
  // success with *size 10.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (!size) return ERROR_SUCCESS;
  DWORD have = *size;
  *size = DWORD(bytes.size());
  if (!data) return ERROR_SUCCESS;
  if (have < bytes.size()) return ERROR_MORE_DATA;
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Copies the value out inside the callback, so conversion and copying to the caller's buffer
// happen after the hive lock is released.
LONG QueryValueCore(HKEY key, const std::string& name, DWORD* type, BYTE* data, DWORD* size, bool narrow) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  if (!Allowed(r.access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Value found;
  LONG rc = ReadKey(r, [&](const Key& k) {
    // FindValue has no const form, hence the cast; the value is only read.
    Value* v = const_cast<Key&>(k).FindValue(name);
    if (!v) return LONG(ERROR_FILE_NOT_FOUND);
    found = *v;
    return LONG(ERROR_SUCCESS);
  });
  if (rc) return rc;
  // Set before the copy, so the caller learns the type even when the buffer turns out to be too
  // small.
  if (type) *type = found.type;
  // Sizes refer to the converted form. "AB" with its terminator is stored as 6 bytes, but the A
  // call reports 3.
  return CopyData(narrow && IsStringType(found.type) ? NarrowData(found.data) : found.data, data, size);
}

// Counts are in characters. On entry *count must have room for the terminator, on success it
// excludes it: "abc" needs 4 and returns 3. Unlike CopyData, a short buffer leaves *count
// unchanged, so the needed length is not reported.
template <class Char>
LONG CopyName(const std::basic_string<Char>& name, Char* out, DWORD* count) {
  if (!count || !out) return ERROR_INVALID_PARAMETER;
  if (*count < name.size() + 1) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  *count = DWORD(name.size());
  return ERROR_SUCCESS;
}

// The index is a position in the present set of subkeys, looked up afresh on each call. Adding or
// deleting keys between calls can therefore change which key an index names.
LONG EnumKeyCore(HKEY key, DWORD index, std::string* name) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  if (!Allowed(r.access, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return ReadKey(r, [&](const Key& k) {
    if (index >= k.subkeys.size()) return LONG(ERROR_NO_MORE_ITEMS);
    auto it = k.subkeys.begin();
    std::advance(it, index);
    *name = it->second->name;
    return LONG(ERROR_SUCCESS);
  });
}

// Values come in stored order, and the whole value is copied out so the caller can convert it
// without the lock.
LONG EnumValueCore(HKEY key, DWORD index, Value* out) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  if (!Allowed(r.access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return ReadKey(r, [&](const Key& k) {
    if (index >= k.values.size()) return LONG(ERROR_NO_MORE_ITEMS);
    *out = k.values[index];
    return LONG(ERROR_SUCCESS);
  });
}

// Handles both plain and tree deletion. A plain delete needs a subkey name and refuses a key that
// still has subkeys; a tree delete removes the key with everything below it.
LONG DeleteKeyCore(HKEY key, const char* sub, bool tree) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  std::vector<std::string> parts;
  if (!sub && !tree) return ERROR_INVALID_PARAMETER;
  if (!SplitPath(sub ? sub : "", &parts)) return ERROR_FILE_NOT_FOUND;
  return WriteHive(r.hive, [&](Key& root, bool* changed) {
    Key* base = Walk(root, r.parts);
    // A missing predefined root merely has nothing to delete, whereas a missing ordinary key means
    // the handle outlived its key.
    if (!base) return LONG(r.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    if (parts.empty()) {
      if (!tree) return LONG(ERROR_ACCESS_DENIED);
      // RegDeleteTree without a subkey empties the key itself.
      if (!Allowed(r.access, KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS)) return LONG(ERROR_ACCESS_DENIED);
      // The key itself stays, so the handle remains usable afterwards.
      base->subkeys.clear();
      base->values.clear();
      *changed = true;
      return LONG(ERROR_SUCCESS);
    }
    Key* parent = base;
    // Stops one part early, since erasing needs the parent. For "A\B\C" the loop ends at B, and C
    // is looked up separately.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      parent = parent->Find(parts[i]);
      if (!parent) return LONG(ERROR_FILE_NOT_FOUND);
    }
    Key* target = parent->Find(parts.back());
    if (!target) return LONG(ERROR_FILE_NOT_FOUND);
    if (!tree && !target->subkeys.empty()) return LONG(ERROR_ACCESS_DENIED);
    // The parent owns its children, so erasing the entry frees the whole subtree and target must
    // not be used after this.
    parent->subkeys.erase(FoldCase(parts.back()));
    *changed = true;
    return LONG(ERROR_SUCCESS);
  });
}

LONG DeleteValueCore(HKEY key, const std::string& name) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  if (!Allowed(r.access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return WriteKey(r, [&](Key& k, bool* changed) {
    for (auto it = k.values.begin(); it != k.values.end(); ++it) {
      if (tarn::win32::EqualsNoCase(it->name, name)) {
        // Erasing invalidates the iterator, so the callback returns at once instead of continuing
        // the loop.
        k.values.erase(it);
        *changed = true;
        return LONG(ERROR_SUCCESS);
      }
    }
    return LONG(ERROR_FILE_NOT_FOUND);
  });
}

// Lengths exclude the terminator. The maxima must start at zero because InfoCore only raises them.
struct KeyInfo {
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_value = 0;
};

// Gathers counts and maxima in the units of the calling form: "é" counts 2 for the A call and 1
// for the W call. String data is measured after conversion, so max_value matches the sizes that
// RegEnumValueA reports.
LONG InfoCore(HKEY key, KeyInfo* info, bool narrow) {
  Resolved r;
  if (LONG rc = Resolve(key, &r)) return rc;
  return ReadKey(r, [&](const Key& k) {
    info->subkeys = DWORD(k.subkeys.size());
    for (const auto& [f, child] : k.subkeys) {
      size_t n = narrow ? child->name.size() : Widen(child->name).size();
      info->max_subkey = std::max(info->max_subkey, DWORD(n));
    }
    info->values = DWORD(k.values.size());
    for (const Value& v : k.values) {
      size_t n = narrow ? v.name.size() : Widen(v.name).size();
      info->max_value_name = std::max(info->max_value_name, DWORD(n));
      size_t d = narrow && IsStringType(v.type) ? NarrowData(v.data).size() : v.data.size();
      info->max_value = std::max(info->max_value, DWORD(d));
    }
    return LONG(ERROR_SUCCESS);
  });
}

// Null becomes an empty string, so a null value name selects the unnamed value. Callers that must
// tell null from empty test the pointer before calling this.
std::string N(const WCHAR* s) { return s ? Narrow(s) : std::string(); }

}  // namespace
}  // namespace tarn::registry

using namespace tarn::registry;

// The reserved, class, options and security arguments are accepted but have no effect.
LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD, LPSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES, PHKEY result,
                            LPDWORD disposition) {
  return CreateCore(key, sub, sam, result, disposition);
}
LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD, LPWSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                            PHKEY result, LPDWORD disposition) {
  // The temporary string from N lives until the full call expression ends, so the pointer stays
  // valid throughout CreateCore.
  return CreateCore(key, N(sub).c_str(), sam, result, disposition);
}
// The short forms take no access mask, so they ask for KEY_ALL_ACCESS.
LONG WINAPI RegCreateKeyA(HKEY key, LPCSTR sub, PHKEY result) {
  return CreateCore(key, sub, KEY_ALL_ACCESS, result, nullptr);
}
LONG WINAPI RegCreateKeyW(HKEY key, LPCWSTR sub, PHKEY result) {
  return CreateCore(key, N(sub).c_str(), KEY_ALL_ACCESS, result, nullptr);
}
LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD, REGSAM sam, PHKEY result) {
  return OpenCore(key, sub, sam, result);
}
LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD, REGSAM sam, PHKEY result) {
  return OpenCore(key, N(sub).c_str(), sam, result);
}
LONG WINAPI RegOpenKeyA(HKEY key, LPCSTR sub, PHKEY result) { return OpenCore(key, sub, KEY_ALL_ACCESS, result); }
LONG WINAPI RegOpenKeyW(HKEY key, LPCWSTR sub, PHKEY result) {
  return OpenCore(key, N(sub).c_str(), KEY_ALL_ACCESS, result);
}

// Predefined keys are not objects, so closing one succeeds and does nothing. For the rest, the
// type check runs before CloseHandle so that a handle to another kind of object is refused and
// stays open.
LONG WINAPI RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  DWORD saved = GetLastError();
  auto k = std::dynamic_pointer_cast<RegKey>(
      tarn::win32::ReferenceObject(reinterpret_cast<HANDLE>(key), tarn::win32::ObjectKind::Other));
  LONG rc = k && CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  SetLastError(saved);
  return rc;
}

// Only the local machine can be reached, named by a null or empty string. The result is the same
// predefined key, not a new handle.
LONG WINAPI RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  if (machine && *machine) return ERROR_BAD_NETPATH;  // no remote registry
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_CURRENT_USER && key != HKEY_CLASSES_ROOT) return ERROR_INVALID_HANDLE;
  *result = key;
  return ERROR_SUCCESS;
}
LONG WINAPI RegConnectRegistryW(LPCWSTR machine, HKEY key, PHKEY result) {
  return RegConnectRegistryA(machine ? N(machine).c_str() : nullptr, key, result);
}
LONG WINAPI RegFlushKey(HKEY key) {
  Resolved r;
  return Resolve(key, &r);  // every change is already on disk
}

// The two set calls differ in their last argument: true means that string data arrives as UTF-8
// and must be widened.
LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return SetValueCore(key, name ? name : "", type, data, size, true);
}
LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return SetValueCore(key, N(name), type, data, size, false);
}
LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return QueryValueCore(key, name ? name : "", type, data, size, true);
}
LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return QueryValueCore(key, N(name), type, data, size, false);
}

LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD count, LPDWORD, LPSTR cls, LPDWORD cls_count,
                          PFILETIME last_write) {
  std::string n;
  if (LONG rc = EnumKeyCore(key, index, &n)) return rc;
  // Class and write time have no place in the hive file, so they are reported as empty and zero.
  // They are filled in before the name is copied, and so are set even if the name does not fit.
  if (cls && cls_count && *cls_count) *cls = 0;
  if (cls_count) *cls_count = 0;
  if (last_write) *last_write = FILETIME{};
  return CopyName(n, name, count);
}
LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD count, LPDWORD, LPWSTR cls, LPDWORD cls_count,
                          PFILETIME last_write) {
  std::string n;
  if (LONG rc = EnumKeyCore(key, index, &n)) return rc;
  if (cls && cls_count && *cls_count) *cls = 0;
  if (cls_count) *cls_count = 0;
  if (last_write) *last_write = FILETIME{};
  // Widened before the length check, so *count is compared in UTF-16 units.
  return CopyName(Widen(n), name, count);
}

LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD count, LPDWORD, LPDWORD type, LPBYTE data,
                          LPDWORD size) {
  Value v;
  if (LONG rc = EnumValueCore(key, index, &v)) return rc;
  // The name goes first. If it does not fit, type, data and size are left untouched; if only the
  // data does not fit, name and type have already been written.
  if (LONG rc = CopyName(v.name, name, count)) return rc;
  if (type) *type = v.type;
  return CopyData(IsStringType(v.type) ? NarrowData(v.data) : v.data, data, size);
}
LONG WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD count, LPDWORD, LPDWORD type, LPBYTE data,
                          LPDWORD size) {
  Value v;
  if (LONG rc = EnumValueCore(key, index, &v)) return rc;
  if (LONG rc = CopyName(Widen(v.name), name, count)) return rc;
  if (type) *type = v.type;
  return CopyData(v.data, data, size);
}

LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR sub) { return DeleteKeyCore(key, sub, false); }
// Null is passed on as null, because DeleteKeyCore rejects it for a plain delete but takes it as
// "empty this key" for a tree delete.
LONG WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub) { return DeleteKeyCore(key, sub ? N(sub).c_str() : nullptr, false); }
LONG WINAPI RegDeleteTreeA(HKEY key, LPCSTR sub) { return DeleteKeyCore(key, sub, true); }
LONG WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub) { return DeleteKeyCore(key, sub ? N(sub).c_str() : nullptr, true); }
LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR name) { return DeleteValueCore(key, name ? name : ""); }
LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR name) { return DeleteValueCore(key, N(name)); }

namespace {
// Fills whichever outputs the caller supplied; each pointer may be null. Nothing is written if the
// key cannot be read.
LONG InfoOut(HKEY key, bool narrow, LPDWORD cls_count, LPDWORD subkeys, LPDWORD max_subkey, LPDWORD max_class,
             LPDWORD values, LPDWORD max_value_name, LPDWORD max_value, LPDWORD security, PFILETIME last_write) {
  KeyInfo info;
  if (LONG rc = InfoCore(key, &info, narrow)) return rc;
  if (cls_count) *cls_count = 0;
  if (subkeys) *subkeys = info.subkeys;
  if (max_subkey) *max_subkey = info.max_subkey;
  if (max_class) *max_class = 0;
  if (values) *values = info.values;
  if (max_value_name) *max_value_name = info.max_value_name;
  if (max_value) *max_value = info.max_value;
  if (security) *security = 0;
  if (last_write) *last_write = FILETIME{};
  return ERROR_SUCCESS;
}
}  // namespace

LONG WINAPI RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD cls_count, LPDWORD, LPDWORD subkeys, LPDWORD max_subkey,
                             LPDWORD max_class, LPDWORD values, LPDWORD max_value_name, LPDWORD max_value,
                             LPDWORD security, PFILETIME last_write) {
  // Must run before InfoOut, which sets *cls_count to 0 and would hide the buffer's capacity from
  // this test.
  if (cls && cls_count && *cls_count) *cls = 0;
  return InfoOut(key, true, cls_count, subkeys, max_subkey, max_class, values, max_value_name, max_value, security,
                 last_write);
}
LONG WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cls_count, LPDWORD, LPDWORD subkeys, LPDWORD max_subkey,
                             LPDWORD max_class, LPDWORD values, LPDWORD max_value_name, LPDWORD max_value,
                             LPDWORD security, PFILETIME last_write) {
  if (cls && cls_count && *cls_count) *cls = 0;
  return InfoOut(key, false, cls_count, subkeys, max_subkey, max_class, values, max_value_name, max_value, security,
                 last_write);
}
