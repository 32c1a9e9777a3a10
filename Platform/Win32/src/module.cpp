// Modules over the dynamic loader: search, reference counts, DllMain, exports.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "tarn/exports.h"
#include "tarn/module_search.h"
#include "tarn/paths.h"
#include "w2_common.h"
#include "win32/module.h"

namespace tarn::modules {

namespace {

std::mutex g_folder_lock;
// Hands out the shared list itself, so callers must hold g_folder_lock for as long as they use the
// reference.
std::vector<std::string>& Added() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

// Gives "/a" for "/a/b.so", "/" for "/b.so", and an empty string for a bare "b.so", which callers
// read as having no folder.
std::string Dirname(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void AddPluginFolder(const std::string& folder) {
  std::lock_guard l(g_folder_lock);
  Added().push_back(folder);
}

void RemovePluginFolder(const std::string& folder) {
  std::lock_guard l(g_folder_lock);
  auto& v = Added();
  // erase returns the element after the removed one, so the iterator advances only when nothing
  // was removed. Every copy of a folder added more than once goes.
  for (auto it = v.begin(); it != v.end();) it = *it == folder ? v.erase(it) : it + 1;
}

std::vector<std::string> PluginFolders() {
  std::vector<std::string> out;
  {
    std::lock_guard l(g_folder_lock);
    // Copying under the lock lets callers walk the result, and touch the file system, without
    // holding it.
    out = Added();
  }
  if (const char* env = std::getenv("TARNFELL_PLUGIN_PATH")) {
    std::string s = env;
    size_t i = 0;
    // "/a::b:/c" yields "/a" and "/c": the empty piece and the relative "b" are skipped. After the
    // last piece i becomes size + 1, which ends the loop.
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string::npos) j = s.size();
      // Only absolute folders: a relative one would mean the current folder.
      if (j > i && s[i] == '/') out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
  }
  return out;
}

std::string ProgramPath() {
  char buf[4096];
  // readlink does not terminate its result, so one byte of the buffer is held back for the zero
  // written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// Builds names in order of preference without checking that they exist; Load does the checking and
// takes the first that does.
std::vector<std::string> CandidateFiles(const std::string& module_name, const std::string& asking_folder) {
  std::string name = module_name;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (!name.empty() && name.back() == '.') name.pop_back();  // "Name." means no extension
  std::vector<std::string> out;
  bool has_path = name.find('/') != std::string::npos || (name.size() >= 2 && name[1] == ':');
  // Swaps the last extension for the native form: "Foo.dll" and "Foo" both become "libFoo.so", and
  // "a.b.dll" becomes "liba.b.so". A dot in first position is not taken as an extension.
  auto lib_form = [](const std::string& file) {
    std::string stem = file;
    size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    return "lib" + stem + ".so";
  };
  if (has_path) {
    // The conversion starts from the original name, not the copy cleaned up above, so a trailing
    // dot has to be removed again from the result.
    std::optional<std::string> posix = tarn::paths::ToPosix(std::string_view(module_name));
    if (!posix || posix->empty()) return out;
    std::string p = *posix;
    if (!p.empty() && p.back() == '.') p.pop_back();
    std::string dir = Dirname(p);
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string is
    // kept as the file name.
    std::string file = p.substr(p.find_last_of('/') + 1);
    if (file.empty()) return out;
    if (dir.empty() || dir[0] != '/') {
      // A relative path names a file under the current folder, as on Windows.
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd)) return out;
      dir = std::string(cwd) + (dir.empty() ? "" : "/" + dir);
    }
    out.push_back(dir + "/" + file);
    out.push_back(dir + "/" + lib_form(file));
    return out;
  }
  if (name.empty()) return out;
  std::vector<std::string> folders;
  // Folder order decides which module wins when several hold the same name: the caller's folder,
  // the program's, folders added at run time, then those from the environment.
  if (!asking_folder.empty()) folders.push_back(asking_folder);
  std::string program = Dirname(ProgramPath());
  if (!program.empty()) folders.push_back(program);
  for (const std::string& f : PluginFolders()) folders.push_back(f);
  for (const std::string& f : folders) {
    // For a bare name the native form is tried before the literal one in each folder; a name with
    // a path is tried the other way round.
    out.push_back(f + "/" + lib_form(name));
    out.push_back(f + "/" + name);
  }
  return out;
}

}  // namespace tarn::modules

namespace tarn::win32 {
namespace {

typedef BOOL(WINAPI* DllMainFn)(HINSTANCE, DWORD, LPVOID);

// One entry per loaded object, stored under its load address, which is also the HMODULE value
// callers see. Each entry owns one dlopen reference however high refs climbs.
struct Module {
  void* handle = nullptr;  // dlopen handle
  std::string path;
  int refs = 0;      // LoadLibrary references
  bool pinned = false;
  bool attached = false;  // DllMain attach ran
};

// Recursive because module entry points run while the lock is held, and they may call LoadLibrary
// or GetProcAddress again on the same thread.
std::recursive_mutex& LoaderLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
// Modules whose entry point runs from their own load and unload
// (TARN_DLL_ENTRY_POINT) and has seen the attach.
std::map<void*, TarnDllEntry>& SelfAttached() {
  static auto* m = new std::map<void*, TarnDllEntry>;
  return *m;
}
std::map<void*, Module>& Modules() {
  static auto* m = new std::map<void*, Module>;
  return *m;
}

// Load address of the object holding `address`, and its file name.
void* BaseOf(const void* address, std::string* path) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fbase) return nullptr;
  if (path) *path = info.dli_fname ? info.dli_fname : "";
  return info.dli_fbase;
}

void* BaseOfHandle(void* handle, std::string* path) {
  link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
  // The dynamic section lies inside the object, so looking up its address gives the same base that
  // dladdr gives for any other address in the module. Table keys therefore agree whichever way a
  // module was found.
  return BaseOf(lm->l_ld, path);
}

struct ProgramInfo {
  void* base = nullptr;
};

int FirstObject(dl_phdr_info* info, size_t, void* data) {
  auto* p = static_cast<ProgramInfo*>(data);
  // dlpi_addr is only an offset added to the linked addresses. A position-independent program
  // usually has a lowest segment at 0, so the offset is the base; one linked at 0x400000 has
  // offset 0 and needs the segment address added.
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest) lowest = info->dlpi_phdr[i].p_vaddr;
  }
  p->base = reinterpret_cast<void*>(info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest));
  return 1;  // the first object is the program
}

void* ProgramBase() {
  static void* base = [] {
    ProgramInfo p;
    dl_iterate_phdr(FirstObject, &p);
    return p.base;
  }();
  return base;
}

// Under the loader lock: the table entry for a module, adding modules the
// dynamic loader brought in by itself (linked libraries, the program).
Module* Find(void* base) {
  auto& mods = Modules();
  auto it = mods.find(base);
  if (it != mods.end()) return &it->second;
  Module m;
  // A module first seen here was not opened by LoadLibrary, so FreeLibrary must not unload it.
  m.pinned = true;
  if (base == ProgramBase()) {
    m.handle = dlopen(nullptr, RTLD_LAZY);
    m.path = modules::ProgramPath();
  } else {
    std::string path;
    // Only an exact base is accepted. An address in the middle of a module resolves to a different
    // value and yields null.
    if (BaseOf(base, &path) != base || path.empty()) return nullptr;
    // RTLD_NOLOAD gets a handle only if the object is already loaded, so a lookup never brings in
    // a new module or runs its constructors.
    m.handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    m.path = path;
  }
  if (!m.handle) return nullptr;
  // std::map nodes do not move, so the returned pointer stays valid while other modules are added,
  // until this entry is erased.
  return &mods.emplace(base, std::move(m)).first->second;
}

// A symbol of `handle` that the module at `base` defines itself.
void* OwnSymbol(void* handle, void* base, const char* name) {
  void* sym = dlsym(handle, name);
  if (!sym) return nullptr;
  // dlsym also searches the libraries a module depends on. Without this comparison a module
  // lacking DllMain could be given the one belonging to a dependency.
  return BaseOf(sym, nullptr) == base ? sym : nullptr;
}

DllMainFn EntryOf(const Module& m, void* base) {
  return reinterpret_cast<DllMainFn>(OwnSymbol(m.handle, base, "DllMain"));
}

std::string AskingFolder(const void* return_address) {
  std::string path;
  void* base = BaseOf(return_address, &path);
  if (!base) return {};
  // The loader names the program as it was started; use its real path.
  if (path.empty() || base == ProgramBase() || path[0] != '/') path = modules::ProgramPath();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// `path` with its last component matched case-blind in its folder; "" when
// the folder holds no such file.
std::string FindNoCase(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string folder = path.substr(0, slash ? slash : 1), base = path.substr(slash + 1);
  DIR* d = opendir(folder.c_str());
  if (!d) return {};
  std::string out;
  while (dirent* e = readdir(d)) {
    if (EqualsNoCase(e->d_name, base)) {
      std::string full = folder + (folder == "/" ? "" : "/") + e->d_name;
      struct stat st;
      // stat follows links, so a symbolic link to a regular file is accepted while a folder of the
      // same name is passed over. If several entries differ only in case, the first one readdir
      // returns wins.
      if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        out = full;
        break;
      }
    }
  }
  closedir(d);
  return out;
}

// Compares file names only and ignores any folder in either argument. A wanted name of "Foo"
// becomes "Foo.dll" and matches both "foo.dll" and "libfoo.so".
bool NameMatches(const std::string& path, const std::string& wanted) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string w = wanted;
  for (char& c : w) {
    if (c == '\\') c = '/';
  }
  w = w.substr(w.find_last_of('/') + 1);
  if (w.find('.') == std::string::npos) w += ".dll";
  std::string stem = w.substr(0, w.find_last_of('.'));
  return EqualsNoCase(base, w) || EqualsNoCase(base, "lib" + stem + ".so");
}

HMODULE Load(const std::string& name, DWORD flags, const void* return_address) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard l(LoaderLock());
  // A bare name already loaded through LoadLibrary is that module, whatever
  // the case of the name (as Windows matches its list of loaded modules).
  if (name.find_first_of("\\/:") == std::string::npos) {
    for (auto& [base, m] : Modules()) {
      // Entries with no LoadLibrary references, such as linked libraries, are skipped here and go
      // through the file search below. A match only adds a reference; DllMain does not run again.
      if (m.refs > 0 && NameMatches(m.path, name)) {
        m.refs++;
        SetLastError(ERROR_SUCCESS);
        return static_cast<HMODULE>(base);
      }
    }
  }
  std::vector<std::string> candidates = modules::CandidateFiles(name, AskingFolder(return_address));
  // Names the system passes compare case-blind, as on Windows: a folder
  // holding the file under another case still answers.
  std::vector<std::string> found;
  // Every candidate is tried with its exact case before any is tried case-blind, so an exact match
  // in a later folder beats a differently cased one in an earlier folder. At most one file ends up
  // in found.
  for (const std::string& file : candidates) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found.push_back(file);
      break;
    }
  }
  if (found.empty()) {
    for (const std::string& file : candidates) {
      std::string match = FindNoCase(file);
      if (!match.empty()) {
        found.push_back(match);
        break;
      }
    }
  }
  for (const std::string& file : found) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // RTLD_NOW makes unresolved functions fail here rather than at their first call, and
    // RTLD_LOCAL keeps the module's symbols from satisfying other modules. Constructors run inside
    // this call, so tarn_module_attach may already have recorded the module when it returns.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    std::string path;
    void* base = BaseOfHandle(handle, &path);
    if (!base) {
      dlclose(handle);
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    auto& mods = Modules();
    auto it = mods.find(base);
    // The same object can be reached by another path or may have been entered by Find, and dlopen
    // then returns the existing one. That shows only in the base address, which is why the table
    // is checked after opening.
    if (it != mods.end()) {
      dlclose(handle);  // the table holds one loader reference per module
      it->second.refs++;
      SetLastError(ERROR_SUCCESS);
      return static_cast<HMODULE>(base);
    }
    Module m;
    m.handle = handle;
    m.path = path.empty() ? file : path;
    m.refs = 1;
    // The entry is stored before DllMain runs, so calls the module makes about itself from there
    // already find it.
    Module& entry = mods.emplace(base, std::move(m)).first->second;
    // A self-attached module got its attach during dlopen and must not get a second one. The three
    // flags ask for a mapping without initialization.
    if (!SelfAttached().count(base) &&
        !(flags & (DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))) {
      if (DllMainFn entry_point = EntryOf(entry, base)) {
        // A refused attach is undone in full: detach is called, the entry is erased and the loader
        // reference is closed. The entry reference is dead after the erase, so the local handle is
        // used to close.
        if (!entry_point(static_cast<HINSTANCE>(base), DLL_PROCESS_ATTACH, nullptr)) {
          entry_point(static_cast<HINSTANCE>(base), DLL_PROCESS_DETACH, nullptr);
          mods.erase(base);
          dlclose(handle);
          SetLastError(ERROR_DLL_INIT_FAILED);
          return nullptr;
        }
        entry.attached = true;
      }
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<HMODULE>(base);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

struct FindByName {
  std::string wanted;
  void* base = nullptr;
};

int MatchObject(dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindByName*>(data);
  // The C library lists the main program with an empty name, so it is skipped here; FindLoaded
  // compares the program's real path beforehand.
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  if (!NameMatches(info->dlpi_name, f->wanted)) return 0;
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest) lowest = info->dlpi_phdr[i].p_vaddr;
  }
  f->base = reinterpret_cast<void*>(info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest));
  // A non-zero result stops the iteration, so the first matching object in load order is the
  // answer.
  return 1;
}

void* FindLoaded(const std::string& name) {
  if (NameMatches(modules::ProgramPath(), name)) return ProgramBase();
  FindByName f{name};
  dl_iterate_phdr(MatchObject, &f);
  return f.base;
}

}  // namespace

// The path of a loaded module (for the version calls); empty when unknown.
std::string ModulePath(HMODULE module) {
  std::lock_guard l(LoaderLock());
  // A null handle stands for the program. Find may add a table entry here, which is why a plain
  // path query needs the loader lock.
  Module* m = Find(module ? static_cast<void*>(module) : ProgramBase());
  return m ? m->path : std::string();
}

void* LoadedModuleByName(const std::string& name) {
  std::lock_guard l(LoaderLock());
  return FindLoaded(name);
}

}  // namespace tarn::win32

using namespace tarn::win32;

void tarn_module_attach(TarnDllEntry entry, const void* address) {
  std::lock_guard l(LoaderLock());
  void* base = BaseOf(address, nullptr);
  if (!base || !entry || SelfAttached().count(base)) return;
  // Recorded before the entry runs, so a nested or repeated call for the same module returns early
  // instead of attaching twice.
  SelfAttached()[base] = entry;
  entry(static_cast<HINSTANCE>(base), DLL_PROCESS_ATTACH, nullptr);
}

void tarn_module_detach(TarnDllEntry entry, const void* address) {
  std::lock_guard l(LoaderLock());
  void* base = BaseOf(address, nullptr);
  auto it = SelfAttached().find(base);
  if (it == SelfAttached().end()) return;
  // Removed before the entry runs, so a detach happens only after a recorded attach and at most
  // once for it.
  SelfAttached().erase(it);
  entry(static_cast<HINSTANCE>(base), DLL_PROCESS_DETACH, nullptr);
}

// The return address tells Load which module is asking, and that module's folder is searched
// first. Inlining this function would make it report some outer caller instead.
__attribute__((noinline)) HMODULE WINAPI LoadLibraryA(LPCSTR name) {
  HMODULE h = Load(name ? name : "", 0, __builtin_return_address(0));
  asm volatile("");  // keeps the call above from becoming a tail call
  return h;
}
// Calls Load directly rather than LoadLibraryA, because going through that function would make
// this library appear to be the one asking.
__attribute__((noinline)) HMODULE WINAPI LoadLibraryW(LPCWSTR name) {
  HMODULE h = Load(name ? Narrow(name) : std::string(), 0, __builtin_return_address(0));
  asm volatile("");
  return h;
}
__attribute__((noinline)) HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE, DWORD flags) {
  HMODULE h = Load(name ? name : "", flags, __builtin_return_address(0));
  asm volatile("");
  return h;
}
__attribute__((noinline)) HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE, DWORD flags) {
  HMODULE h = Load(name ? Narrow(name) : std::string(), flags, __builtin_return_address(0));
  asm volatile("");
  return h;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  std::lock_guard l(LoaderLock());
  auto& mods = Modules();
  auto it = mods.find(static_cast<void*>(module));
  if (!module || it == mods.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  Module& m = it->second;
  if (m.pinned || m.refs <= 0) return TRUE;  // linked or pinned modules stay
  if (--m.refs > 0) return TRUE;
  // Set only when Load itself ran DllMain. Self-attached modules have it false and get their
  // detach from their own unload during dlclose.
  if (m.attached) {
    if (DllMainFn entry = EntryOf(m, it->first)) entry(static_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr);
  }
  // Erasing the entry destroys the Module that m refers to, so the handle is copied out first. The
  // entry is gone before dlclose runs the module's destructors.
  void* handle = m.handle;
  mods.erase(it);
  dlclose(handle);
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  std::lock_guard l(LoaderLock());
  void* base = module ? static_cast<void*>(module) : ProgramBase();
  Module* m = Find(base);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The export table is consulted before the symbol table, so its names and ordinals take
  // precedence. OwnSymbol ensures a dependency's table is not used by mistake.
  auto* table = static_cast<const TarnExportTable*>(OwnSymbol(m->handle, base, TARN_EXPORT_TABLE_SYMBOL));
  if (table && table->magic != TARN_EXPORT_MAGIC) table = nullptr;
  // A name whose pointer value fits in 16 bits is an ordinal, not a string: the value 5 asks for
  // ordinal 5. This must be settled before name is read as text. Ordinal 0 is never found.
  if (IS_INTRESOURCE(name)) {
    uint32_t ordinal = uint32_t(reinterpret_cast<uintptr_t>(name));
    if (table && ordinal) {
      for (uint32_t i = 0; i < table->count; ++i) {
        if (table->entries[i].ordinal == ordinal) return reinterpret_cast<FARPROC>(const_cast<void*>(table->entries[i].address));
      }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (table) {
    for (uint32_t i = 0; i < table->count; ++i) {
      if (table->entries[i].name && strcmp(table->entries[i].name, name) == 0) {
        return reinterpret_cast<FARPROC>(const_cast<void*>(table->entries[i].address));
      }
    }
  }
  if (void* sym = OwnSymbol(m->handle, base, name)) return reinterpret_cast<FARPROC>(sym);
  // stdcall decoration: "_Name@8" or "Name@8" -> "Name".
  std::string n = name;
  size_t at = n.find_last_of('@');
  // The part after the last '@' must be non-empty and all digits, otherwise the name is left
  // alone.
  if (at != std::string::npos && at + 1 < n.size() && n.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    // For "_Name@8" at is 5, so 4 characters are taken from index 1; for "Name@8" at is 4 and they
    // are taken from index 0. Both give "Name".
    std::string plain = n.substr(n[0] == '_' ? 1 : 0, at - (n[0] == '_' ? 1 : 0));
    if (!plain.empty()) {
      if (void* sym = OwnSymbol(m->handle, base, plain.c_str())) return reinterpret_cast<FARPROC>(sym);
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  // Neither this path nor the ones below take a reference, so a handle from here must not be
  // matched with a FreeLibrary call.
  if (!name) return static_cast<HMODULE>(ProgramBase());
  void* base = LoadedModuleByName(name);
  if (!base) {
    std::lock_guard l(LoaderLock());
    for (auto& [b, m] : Modules()) {
      if (NameMatches(m.path, name)) return static_cast<HMODULE>(b);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
  }
  return static_cast<HMODULE>(base);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  return name ? GetModuleHandleA(Narrow(name).c_str()) : GetModuleHandleA(nullptr);
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* result) {
  if (!result) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *result = nullptr;
  void* base;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // With this flag name is not a string but any address inside the module, such as that of one
    // of its functions.
    base = BaseOf(name, nullptr);
  } else {
    base = GetModuleHandleA(name);
  }
  if (!base) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  std::lock_guard l(LoaderLock());
  if (Module* m = Find(base)) {
    // Pinning is permanent, since nothing clears the mark. Otherwise the count rises only for
    // modules LoadLibrary opened; linked ones were pinned by Find and need no count.
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
      m->pinned = true;
    } else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && m->refs > 0) {
      m->refs++;
    }
  }
  *result = static_cast<HMODULE>(base);
  return TRUE;
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* result) {
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // The pointer is an address here, so it must be passed on as it is; narrowing it would read
    // module memory as text.
    return GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(name), result);
  }
  std::string n = name ? Narrow(name) : std::string();
  return GetModuleHandleExA(flags, name ? n.c_str() : nullptr, result);
}

namespace {
template <class Char>
DWORD CopyModulePath(const std::basic_string<Char>& path, Char* buffer, DWORD size) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs room too. A 10-character path fits a size of 11 and returns 10; with a
  // size of 5 it writes 4 characters and a zero and returns 5. A result equal to size therefore
  // means the path was cut.
  if (path.size() + 1 > size) {
    std::copy_n(path.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return DWORD(path.size());
}
}  // namespace

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyModulePath(tarn::paths::ToWindows(path), buffer, size);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Widening comes last so that size and the returned length count wide characters, as the
  // caller's buffer does.
  return CopyModulePath(Widen(tarn::paths::ToWindows(path)), buffer, size);
}

// Load and FreeLibrary call DllMain only for process attach and detach, so there are no thread
// notifications to turn off.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
