// Registry scripts and type-library entries.
#include <objbase.h>
#include <tarn/com_registry.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

namespace tarn::com {
namespace {

// Runs registry scripts, text made of nested keys, values and %NAME% placeholders, to register or
// unregister a component. Parser turns the text into a tree of Root, Key and Value, which
// RunRegistryScript then walks with RegisterKey or UnregisterKey. The whole script is parsed
// before the first registry call, so a malformed one changes nothing. A type library is registered
// through a generated script, but unregistered by deleting its keys directly.
struct Value {
  std::string name;  // empty: the key's default value
  DWORD type = REG_SZ;
  std::string text;
  DWORD number = 0;
};

// The flags come from the words before the key's name and may be combined. ForceRemove clears the
// old tree before registering and drops the whole tree on unregistering; NoRemove keeps the key on
// unregistering, even beside ForceRemove; Delete acts only when registering.
struct Key {
  std::string name;
  bool force_remove = false;
  bool no_remove = false;
  bool delete_key = false;
  std::vector<Value> values;
  std::vector<Key> children;
};

struct Root {
  HKEY hkey;
  std::vector<Key> keys;
};

// Recursive descent with one token of lookahead: a method that has read too far puts pos_ back,
// and the next reader calls Next again. quoted_ belongs to the last token read and is not restored
// with pos_, so test it before reading on. The text and the replacements are not copied and must
// outlive the parser.
class Parser {
 public:
  Parser(const char* text, const Replacements& replacements) : text_(text), replacements_(replacements) {}

  bool Parse(std::vector<Root>* roots) {
    std::string token;
    while (Next(&token)) {
      HKEY hkey = RootKey(token);
      if (!hkey) return false;
      Root root{hkey, {}};
      if (!Expect("{") || !ParseKeys(&root.keys)) return false;
      roots->push_back(std::move(root));
    }
    // Next returns false both at the end of the text and on a bad token; ok_ tells the two apart.
    return ok_;
  }

 private:
  static HKEY RootKey(const std::string& name) {
    if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
    if (name == "HKCU" || name == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
    if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
    return nullptr;
  }

  // Keys up to the closing brace of the block.
  bool ParseKeys(std::vector<Key>* keys) {
    while (true) {
      size_t before = pos_;
      std::string token;
      if (!Next(&token)) return false;
      // A quoted '}' is a key name; only the bare brace closes the block.
      if (!quoted_ && token == "}") return true;
      pos_ = before;
      if (!ParseOneKey(keys)) return false;
    }
  }

  // After a key's name: an optional default value, an optional block.
  bool ParseKeyBody(Key* key) {
    size_t mark = pos_;
    std::string token;
    if (!Next(&token)) return true;  // the caller will miss its brace
    if (!quoted_ && token == "=") {
      Value value;
      if (!ParseValue(&value)) return false;
      key->values.push_back(std::move(value));
      // Moves the mark past the value, so the rewind below gives back only the token after it.
      mark = pos_;
      if (!Next(&token)) return true;
    }
    if (quoted_ || token != "{") {
      pos_ = mark;
      return true;
    }
    // The block: named values and sub-keys.
    while (true) {
      size_t before = pos_;
      if (!Next(&token)) return false;
      if (!quoted_ && token == "}") return true;
      if (!quoted_ && token == "val") {
        Value value;
        if (!Next(&value.name) || value.name.empty() || !Expect("=") || !ParseValue(&value)) return false;
        key->values.push_back(std::move(value));
        continue;
      }
      pos_ = before;
      std::vector<Key> one;
      if (!ParseOneKey(&one)) return false;
      for (Key& k : one) key->children.push_back(std::move(k));
    }
  }

  bool ParseOneKey(std::vector<Key>* keys) {
    std::string token;
    if (!Next(&token)) return false;
    Key key;
    // Quoting lets a key carry one of these words as its name.
    while (!quoted_ && (token == "ForceRemove" || token == "NoRemove" || token == "Delete")) {
      key.force_remove |= token == "ForceRemove";
      key.no_remove |= token == "NoRemove";
      key.delete_key |= token == "Delete";
      if (!Next(&token)) return false;
    }
    if (token.empty() || (!quoted_ && (token == "{" || token == "}" || token == "=" || token == "val"))) {
      return false;
    }
    key.name = token;
    if (!ParseKeyBody(&key)) return false;
    keys->push_back(std::move(key));
    return true;
  }

  bool ParseValue(Value* value) {
    std::string kind;
    std::string data;
    if (!Next(&kind) || quoted_ || !Next(&data)) return false;
    if (kind == "s") {
      value->type = REG_SZ;
      value->text = data;
      return true;
    }
    if (kind == "d") {
      value->type = REG_DWORD;
      // Ten characters are enough for the largest DWORD, 4294967295 or 0xFFFFFFFF. Base 0 lets the
      // prefix decide: 0x10 is 16, 010 is 8 and 10 is 10.
      if (data.empty() || data.size() > 10) return false;
      char* end = nullptr;
      unsigned long long number = std::strtoull(data.c_str(), &end, 0);
      if (*end || number > 0xFFFFFFFFull) return false;
      value->number = DWORD(number);
      return true;
    }
    return false;
  }

  bool Expect(const char* what) {
    std::string token;
    return Next(&token) && !quoted_ && token == what;
  }

  // The next token: a quoted text ('...', '' for a quote), or a run of
  // characters up to white space ('=' and lone braces stand alone). Names
  // and texts get their %NAME% replacements.
  bool Next(std::string* token) {
    token->clear();
    quoted_ = false;
    while (text_[pos_] && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (!text_[pos_]) return false;
    std::string raw;
    if (text_[pos_] == '\'') {
      quoted_ = true;
      ++pos_;
      while (true) {
        if (!text_[pos_]) return Fail();
        if (text_[pos_] == '\'') {
          if (text_[pos_ + 1] == '\'') {
            raw += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        raw += text_[pos_++];
      }
    } else if (text_[pos_] == '=') {
      raw = "=";
      ++pos_;
    } else {
      // Braces do not end a run, so {val is one token; a brace needs white space between it and an
      // unquoted word.
      while (text_[pos_] && !std::isspace(static_cast<unsigned char>(text_[pos_])) && text_[pos_] != '=' &&
             text_[pos_] != '\'') {
        raw += text_[pos_++];
      }
    }
    // Placeholders are filled in after the token has been cut out, so a quote, space or '=' inside
    // a replacement cannot end it early.
    if (!Replace(raw, token)) return Fail();
    return true;
  }

  // Inserted values are not scanned again, so a path containing '%' survives. With MODULE set to
  // a.dll, "%MODULE%,1" becomes "a.dll,1", and "%%" gives one '%'. An unpaired '%' or an unknown
  // name fails the script.
  bool Replace(const std::string& raw, std::string* out) {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        *out += raw[i];
        continue;
      }
      size_t end = raw.find('%', i + 1);
      if (end == std::string::npos) return false;
      std::string name = raw.substr(i + 1, end - i - 1);
      if (name.empty()) {
        *out += '%';
      } else {
        bool found = false;
        for (const auto& [key, value] : replacements_) {
          if (key == name) {
            *out += value;
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      i = end;
    }
    return true;
  }

  // ok_ never returns to true, so Parse fails even where a caller such as ParseKeyBody takes the
  // false from Next for the end of the text.
  bool Fail() {
    ok_ = false;
    return false;
  }

  const char* text_;
  const Replacements& replacements_;
  size_t pos_ = 0;
  bool quoted_ = false;
  bool ok_ = true;
};

HRESULT FromWin32(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

HRESULT WriteValue(HKEY key, const Value& value) {
  // A null name addresses the key's default value.
  const char* name = value.name.empty() ? nullptr : value.name.c_str();
  if (value.type == REG_DWORD) {
    return FromWin32(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                                    sizeof value.number));
  }
  // The size of REG_SZ data includes the terminating null, hence the extra byte.
  return FromWin32(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                                  DWORD(value.text.size() + 1)));
}

// Creates or opens the key, writes its values, then recurses with its handle as the children's
// parent. The first failure ends the walk, and what was written before it stays in the registry.
HRESULT RegisterKey(HKEY parent, const Key& key) {
  if (key.delete_key) {
    // The result is ignored, so a key that does not exist is no error.
    RegDeleteTreeA(parent, key.name.c_str());
    return S_OK;
  }
  if (key.force_remove) RegDeleteTreeA(parent, key.name.c_str());
  HKEY handle = nullptr;
  LONG error =
      RegCreateKeyExA(parent, key.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  HRESULT hr = S_OK;
  for (const Value& value : key.values) {
    if (FAILED(hr = WriteValue(handle, value))) break;
  }
  for (const Key& child : key.children) {
    if (FAILED(hr)) break;
    hr = RegisterKey(handle, child);
  }
  RegCloseKey(handle);
  return hr;
}

bool IsEmpty(HKEY key) {
  DWORD subkeys = 0;
  DWORD values = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    // A key that cannot be queried counts as not empty, which keeps UnregisterKey from deleting
    // it.
    return false;
  }
  return subkeys == 0 && values == 0;
}

// Works from the leaves up: children, then this key's values, then the key itself if nothing is
// left, so entries added by others keep it alive. Under a NoRemove key the listed children are
// still removed, but the key and its values stay.
void UnregisterKey(HKEY parent, const Key& key) {
  if (key.delete_key) return;
  if (key.force_remove && !key.no_remove) {
    RegDeleteTreeA(parent, key.name.c_str());
    return;
  }
  HKEY handle = nullptr;
  if (RegOpenKeyExA(parent, key.name.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) return;
  for (const Key& child : key.children) UnregisterKey(handle, child);
  if (!key.no_remove) {
    for (const Value& value : key.values)
      RegDeleteValueA(handle, value.name.empty() ? nullptr : value.name.c_str());
  }
  bool empty = IsEmpty(handle);
  RegCloseKey(handle);
  if (!key.no_remove && empty) RegDeleteKeyA(parent, key.name.c_str());
}

std::string Utf8GuidText(REFGUID guid) {
  OLECHAR wide[40];
  StringFromGUID2(guid, wide, 40);
  std::string text;
  for (int i = 0; wide[i]; ++i) text += char(wide[i]);
  return text;
}

// Both numbers are written in hexadecimal: major 1 and minor 10 give "1.a".
std::string VersionText(const TypeLibrary& library) {
  char text[32];
  std::snprintf(text, sizeof text, "%x.%x", unsigned(library.major), unsigned(library.minor));
  return text;
}

// C:\a\b.dll gives C:\a; a null path or one without a separator gives empty text.
std::string FolderOf(const char* path) {
  std::string text(path ? path : "");
  size_t cut = text.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : text.substr(0, cut);
}

}  // namespace

// Registering returns the first failure, while unregistering removes what it can and still returns
// S_OK.
HRESULT RunRegistryScript(const char* script, bool do_register, const Replacements& replacements) {
  if (!script) return E_INVALIDARG;
  std::vector<Root> roots;
  Parser parser(script, replacements);
  if (!parser.Parse(&roots)) return DISP_E_EXCEPTION;
  for (const Root& root : roots) {
    for (const Key& key : root.keys) {
      if (do_register) {
        HRESULT hr = RegisterKey(root.hkey, key);
        if (FAILED(hr)) return hr;
      } else {
        UnregisterKey(root.hkey, key);
      }
    }
  }
  return S_OK;
}

// The path and help text enter as replacements, so quotes in them do not disturb the parse. For
// version 1.0 at C:\a\b.dll, the 1.0 key under the libid gets the help text, 0\win64 gets
// C:\a\b.dll and HELPDIR gets C:\a.
HRESULT RegisterTypeLibrary(const TypeLibrary& library, const char* module_path) {
  if (!module_path) return E_INVALIDARG;
  const std::string libid = Utf8GuidText(library.libid);
  const std::string version = VersionText(library);
  std::string script = "HKCR\n{\n NoRemove TypeLib\n {\n  '" + libid + "'\n  {\n   '" + version +
                       "' = s '%HELP%'\n   {\n" +
                       "    '0' { 'win64' = s '%MODULE%' }\n    'FLAGS' = s '0'\n    'HELPDIR' = s "
                       "'%HELPDIR%'\n   }\n  }\n }\n" +
                       " NoRemove Interface\n {\n";
  for (size_t i = 0; i < library.count; ++i) {
    const TypeDescription& type = library.types[i];
    if (type.kind == TypeKind::CoClass) continue;
    const std::string iid = Utf8GuidText(type.guid);
    script += "  '" + iid + "' = s '" + std::string(type.name) + "'\n  {\n" +
              "   'ProxyStubClsid' = s '{00020424-0000-0000-C000-000000000046}'\n" +
              "   'ProxyStubClsid32' = s '{00020424-0000-0000-C000-000000000046}'\n" + "   'TypeLib' = s '" +
              libid + "' { val 'Version' = s '" + version + "' }\n  }\n";
  }
  script += " }\n}\n";
  Replacements replacements = {{"HELP", library.help ? library.help : ""},
                               {"MODULE", module_path},
                               {"HELPDIR", FolderOf(module_path)}};
  HRESULT hr = RunRegistryScript(script.c_str(), true, replacements);
  return FAILED(hr) ? TYPE_E_REGISTRYACCESS : S_OK;
}

// Removes this version's subtree first; the libid key goes only if no other version or value
// remains in it. Coclasses are passed over because registering wrote no Interface entry for them.
HRESULT UnregisterTypeLibrary(const TypeLibrary& library) {
  const std::string libid = Utf8GuidText(library.libid);
  std::string path = "TypeLib\\" + libid;
  RegDeleteTreeA(HKEY_CLASSES_ROOT, (path + "\\" + VersionText(library)).c_str());
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    bool empty = IsEmpty(key);
    RegCloseKey(key);
    if (empty) RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
  }
  for (size_t i = 0; i < library.count; ++i) {
    const TypeDescription& type = library.types[i];
    if (type.kind == TypeKind::CoClass) continue;
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + Utf8GuidText(type.guid)).c_str());
  }
  return S_OK;
}

}  // namespace tarn::com
