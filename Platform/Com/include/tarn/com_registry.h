// Self-registration support: registry scripts and type-library entries.
//
// A registry script names keys and values under the roots HKCR, HKCU, HKLM
// (or their HKEY_ names), one block per key:
//
//   HKCR
//   {
//     Server.Thing.1 = s 'Thing Class'
//     {
//       CLSID = s '{...}'
//     }
//     NoRemove CLSID
//     {
//       ForceRemove {...} = s 'Thing Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// A key may carry a default value (= s 'text' or = d 'number') and named
// values (val Name = s|d ...). ForceRemove deletes the key with everything
// below it before writing it, and on removal; NoRemove keeps the key on
// removal (what the script declares inside it is still removed); Delete
// removes the key when registering. A plain key is removed with its declared
// contents when nothing else is left in it. %NAME% is replaced by the value of
// NAME, %% by a percent sign. Names and values are UTF-8.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../oaidl.h"

namespace tarn::com {

using Replacements = std::vector<std::pair<std::string, std::string>>;

// Registers (or removes) what the script declares. A script that does not
// parse changes nothing and gives DISP_E_EXCEPTION; a registry failure gives
// the Win32 error as an HRESULT, what was written before it stays.
HRESULT RunRegistryScript(const char* script, bool do_register, const Replacements& replacements);

// The description of a type library, kept by the server as its type-library
// resource: identifiers, names and help strings of its types.
enum class TypeKind { CoClass, Interface, DispInterface };
enum TypeFlags : unsigned {
  kTypeCreatable = 1,
  kTypeDual = 2,
  kTypeOleAutomation = 4,
  kTypeNonExtensible = 8,
};
struct TypeDescription {
  TypeKind kind;
  GUID guid;
  const char* name;
  const char* help;
  unsigned flags;
  unsigned methods;  // interfaces: the number of methods
};
struct TypeLibrary {
  GUID libid;
  WORD major;
  WORD minor;
  const char* name;
  const char* help;
  const TypeDescription* types;
  size_t count;
};

// Writes the registry entries of a type library, as registering it does:
// HKCR\TypeLib\{libid}\<major.minor> (help string, 0\win64 = the module path,
// FLAGS, HELPDIR) and HKCR\Interface\{iid} for each interface (name,
// ProxyStubClsid32, TypeLib with its Version).
HRESULT RegisterTypeLibrary(const TypeLibrary& library, const char* module_path);
// Removes them (the library's key only when no other version is left).
HRESULT UnregisterTypeLibrary(const TypeLibrary& library);

}  // namespace tarn::com
