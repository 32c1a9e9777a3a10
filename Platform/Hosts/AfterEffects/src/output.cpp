// The output-module host: suites (register, utility, memory with named
// handles, output and input specs), the options round, the render and the
// death hook, with books of handles and suites.
#include "aehost/output.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace aehost {

namespace {
// The host that suite functions act on, reached through H() and, for its books, B(). Both
// dereference it unchecked, so suites work only on the thread and during the calls where a Scope
// is alive. The composition travels separately, in CompSuites::comp.
thread_local OutputHost* t_host = nullptr;
AEIO_OutSpecH const kOutSpec = reinterpret_cast<AEIO_OutSpecH>(uintptr_t(0x0575));
// Both spec handles are tokens that the suites compare and never dereference; having two values
// lets a suite refuse a spec of the wrong kind.
AEIO_InSpecH const kInSpec = reinterpret_cast<AEIO_InSpecH>(uintptr_t(0x1575));
// Given to the entry and to the death hook; both registration functions refuse any other id.
constexpr AEGP_PluginID kPluginId = 9;

// Restores the outer host on exit, so calls on two hosts can nest on one thread.
struct Scope {
  OutputHost* outer;
  explicit Scope(OutputHost* h) : outer(t_host) { t_host = h; }
  ~Scope() { t_host = outer; }
};

std::string Err(A_Err e) { return std::to_string(e); }
}  // namespace

// Memory handles, option handles and suites of one host. A handle is the address of its Block, but
// it is looked up in the map before use, so an unknown value is refused without being read.
struct OutputHost::Books {
  struct Block {
    std::string what;
    // Sized once in New and not resized later, so a pointer from LockMemHandle stays good until
    // the block is freed.
    std::vector<char> bytes;
    int locks = 0;
    int serial = 0;
    // True while the host holds the handle: FreeMemHandle then refuses it and Unbalanced() does
    // not count it. Ownership moves by flipping this flag; the bytes stay where they are.
    bool host_owned = false;
  };
  std::map<AEGP_MemHandle, std::unique_ptr<Block>> blocks;
  // Counts blocks from 1, so transcripts name them m1, m2 and so on in order of creation instead
  // of by addresses that change from run to run.
  int next = 1;
  hostbooks::SuiteBooks held;  // suites
  void* out_options = nullptr;      // the output spec's options (the host's)
  void* in_options = nullptr;       // the input's options handle (the host's)
  std::string path;

  // The bytes start as zeros. Pass host_owned false for memory that the module has to free.
  AEGP_MemHandle New(const std::string& what, uint32_t size, bool host_owned) {
    auto b = std::make_unique<Block>();
    b->what = what;
    b->bytes.assign(size, 0);
    b->serial = next++;
    b->host_owned = host_owned;
    // Taken before the move: the unique_ptr changes hands, but the Block keeps its address, which
    // serves as both key and handle.
    auto h = reinterpret_cast<AEGP_MemHandle>(b.get());
    blocks[h] = std::move(b);
    return h;
  }
  // Null is never a key, so it gives nullptr just as an unknown handle does; callers need no null
  // test of their own.
  Block* Find(const void* h) {
    auto it = blocks.find(static_cast<AEGP_MemHandle>(const_cast<void*>(h)));
    return it == blocks.end() ? nullptr : it->second.get();
  }
  // Gives text such as m3 "options" for a booked block, "unknown handle" for a value not in the
  // map and "null" for none.
  std::string Name(const void* h) {
    Block* b = Find(h);
    return b ? "m" + std::to_string(b->serial) + " \"" + b->what + "\"" : h ? "unknown handle" : "null";
  }
  // The host takes a handle the module hands over.
  void Take(void* h) {
    // Null and unknown handles are passed over, so clearing the options with null needs no special
    // case in the callers.
    if (Block* b = Find(h)) b->host_owned = true;
  }
  // Erasing destroys the block and its bytes at once; a handle that is not booked is ignored.
  void Free(void* h) { blocks.erase(static_cast<AEGP_MemHandle>(h)); }
};

namespace {

OutputHost& H() { return *t_host; }
OutputHost::Books& B() { return H().books(); }

// ---- suites ----------------------------------------------------------------------------
A_Err RegisterDeathHook(AEGP_PluginID id, AEGP_DeathHook hook, void* refcon);
A_Err RegisterIO(AEGP_PluginID id, void* refcon, const AEIO_ModuleInfo* info, const AEIO_FunctionBlock* fb);
A_Err RegisterWithAEGP(void* refcon, const char* name, AEGP_PluginID* id);

A_Err NewMemHandle(AEGP_PluginID, const char* what, uint32_t size, int32_t, AEGP_MemHandle* out) {
  // The limit is 256 << 20 = 268435456 bytes, and exactly that size is still allowed. The plug-in
  // id and the flags are not looked at.
  if (!out || !what || size > (256u << 20)) {
    H().Log("memory NewMemHandle (bad arguments) -> 3");
    return A_Err_PARAMETER;
  }
  *out = B().New(what, size, false);
  H().Log("memory NewMemHandle \"" + std::string(what) + "\" " + std::to_string(size) + " -> " +
          B().Name(*out));
  return A_Err_NONE;
}
A_Err FreeMemHandle(AEGP_MemHandle h) {
  auto* b = B().Find(h);
  if (!b) return H().Log("memory FreeMemHandle " + B().Name(h) + " -> 3"), A_Err_PARAMETER;
  // The name is built and the owner read before Free(), because both come from the block that
  // Free() destroys.
  std::string name = B().Name(h);
  bool ours = b->host_owned;
  // A block the host holds is left in place and the module gets 3. This covers options it has set
  // on a spec and not taken back.
  if (!ours) B().Free(h);
  H().Log("memory FreeMemHandle " + name + (ours ? " (the host's: kept)" : ""));
  return ours ? A_Err_PARAMETER : A_Err_NONE;
}
A_Err LockMemHandle(AEGP_MemHandle h, void** p) {
  auto* b = B().Find(h);
  if (!b || !p) return H().Log("memory LockMemHandle " + B().Name(h) + " -> 3"), A_Err_PARAMETER;
  // The count is bookkeeping only: it does not stop the block from being freed. For a block of
  // size 0 the pointer handed out may be null.
  ++b->locks;
  *p = b->bytes.data();
  H().Log("memory LockMemHandle " + B().Name(h));
  return A_Err_NONE;
}
A_Err UnlockMemHandle(AEGP_MemHandle h) {
  auto* b = B().Find(h);
  if (!b) return H().Log("memory UnlockMemHandle " + B().Name(h) + " -> 3"), A_Err_PARAMETER;
  // One unlock too many is marked in the transcript but still answers 0, and the count stays at 0
  // rather than going negative.
  bool unbalanced = b->locks == 0;
  if (b->locks) --b->locks;
  H().Log("memory UnlockMemHandle " + B().Name(h) + (unbalanced ? " (not locked)" : ""));
  return A_Err_NONE;
}
A_Err GetMemHandleSize(AEGP_MemHandle h, uint32_t* size) {
  auto* b = B().Find(h);
  if (!b || !size) return H().Log("memory GetMemHandleSize " + B().Name(h) + " -> 3"), A_Err_PARAMETER;
  *size = uint32_t(b->bytes.size());
  H().Log("memory GetMemHandleSize " + B().Name(h) + " -> " + std::to_string(*size));
  return A_Err_NONE;
}

// Lends the handle without passing ownership; before any options are set the answer is 0 with a
// null handle.
A_Err GetOutSpecOptionsHandle(AEIO_OutSpecH spec, void** options) {
  if (spec != kOutSpec || !options)
    return H().Log("out GetOutSpecOptionsHandle (bad spec) -> 3"), A_Err_PARAMETER;
  *options = B().out_options;
  H().Log("out GetOutSpecOptionsHandle -> " + B().Name(*options));
  return A_Err_NONE;
}
A_Err SetOutSpecOptionsHandle(AEIO_OutSpecH spec, void* options, void** old) {
  // Null options are allowed and clear the slot. Any other value must be a booked handle, so
  // memory from elsewhere is refused before the old options are touched.
  if (spec != kOutSpec || !old || (options && !B().Find(options)))
    return H().Log("out SetOutSpecOptionsHandle (bad arguments) -> 3"), A_Err_PARAMETER;
  *old = B().out_options;
  // The old options go back to the module, which frees them.
  if (auto* b = B().Find(*old)) b->host_owned = false;
  B().out_options = options;
  // Has to follow the release of the old handle: if the module sets the same handle again, the
  // flag goes to false and back to true, and the host still holds it. In the other order the host
  // would keep a block marked as the module's.
  B().Take(options);
  H().Log("out SetOutSpecOptionsHandle " + B().Name(options) + " -> old " + B().Name(*old));
  return A_Err_NONE;
}
A_Err GetOutSpecFilePath(AEIO_OutSpecH spec, char* path, int32_t bytes) {
  // The buffer must also hold the closing zero: a path of 10 characters needs at least 11 bytes.
  // Negative sizes fail the same test.
  if (spec != kOutSpec || !path || bytes <= int32_t(B().path.size()))
    return H().Log("out GetOutSpecFilePath (bad arguments) -> 3"), A_Err_PARAMETER;
  std::memcpy(path, B().path.c_str(), B().path.size() + 1);
  // The path itself is left out, so runs that differ only in their output path log the same line
  // here.
  H().Log("out GetOutSpecFilePath -> (the output path)");
  return A_Err_NONE;
}

}  // namespace

// Suites that need the composition.
struct CompSuites {
  // Declared ahead of their bodies because the suite tables below need their addresses.
  static A_Err Dimensions(AEIO_OutSpecH spec, int32_t* w, int32_t* h);
  static A_Err Fps(AEIO_OutSpecH spec, double* fps);
  static A_Err Depth(AEIO_OutSpecH spec, int32_t* depth);
  static A_Err ActiveItem(AEGP_ItemH* item);
  static A_Err ItemType(AEGP_ItemH item, int32_t* type);
  static A_Err ItemDimensions(AEGP_ItemH item, int32_t* w, int32_t* h);
  static A_Err ItemAspect(AEGP_ItemH item, A_Ratio* r);
  // Set by Register, Options, Render and Probe before they call the module. Unlike t_host it is
  // shared by all threads and not restored afterwards, so it keeps pointing at the last host's
  // composition.
  static const OutputComposition* comp;
};
const OutputComposition* CompSuites::comp = nullptr;

namespace {
AEGP_ItemH const kItem = reinterpret_cast<AEGP_ItemH>(uintptr_t(0x2E0));

// Trades handles as SetOutSpecOptionsHandle does, with the same order of giving back the old one
// and then taking the new one. InSpecOptions() reads what is set here.
A_Err SetInSpecOptionsHandle(AEIO_InSpecH spec, void* options, void** old) {
  if (spec != kInSpec || !old || (options && !B().Find(options)))
    return H().Log("in SetInSpecOptionsHandle (bad arguments) -> 3"), A_Err_PARAMETER;
  *old = B().in_options;
  if (auto* b = B().Find(*old)) b->host_owned = false;
  B().in_options = options;
  B().Take(options);
  H().Log("in SetInSpecOptionsHandle " + B().Name(options) + " -> old " + B().Name(*old));
  return A_Err_NONE;
}

const AEGP_RegisterSuite2 kRegister2{&RegisterDeathHook};
// Version 4 keeps the death hook in the first slot and adds RegisterIO, without which Register()
// does not succeed.
const AEGP_RegisterSuite4 kRegister4{&RegisterDeathHook, &RegisterIO};
const AEGP_UtilitySuite7 kUtility7{&RegisterWithAEGP};
// Filled by position, so the order must follow the struct. FreeMemHandle and UnlockMemHandle share
// a signature: swapping them would still compile.
const AEGP_MemorySuite1 kMemory1{&NewMemHandle, &FreeMemHandle, &LockMemHandle, &UnlockMemHandle,
                                 &GetMemHandleSize};
const AEGP_IOOutSuite4 kOut4{&GetOutSpecOptionsHandle, &SetOutSpecOptionsHandle, &GetOutSpecFilePath,
                             &CompSuites::Dimensions,  &CompSuites::Fps,         &CompSuites::Depth};
const AEGP_IOInSuite4 kIn4{&SetInSpecOptionsHandle};
const AEGP_ItemSuite10 kItem10{&CompSuites::ActiveItem, &CompSuites::ItemType, &CompSuites::ItemDimensions,
                               &CompSuites::ItemAspect};

}  // namespace

// This and the functions below read comp without a check, so one of the host calls that set it
// must have run first.
A_Err CompSuites::Dimensions(AEIO_OutSpecH spec, int32_t* w, int32_t* h) {
  if (spec != kOutSpec || !w || !h)
    return H().Log("out GetOutSpecDimensions (bad spec) -> 3"), A_Err_PARAMETER;
  *w = comp->width, *h = comp->height;
  H().Log("out GetOutSpecDimensions -> " + std::to_string(*w) + "x" + std::to_string(*h));
  return A_Err_NONE;
}
A_Err CompSuites::Fps(AEIO_OutSpecH spec, double* fps) {
  if (spec != kOutSpec || !fps) return H().Log("out GetOutSpecFPS (bad spec) -> 3"), A_Err_PARAMETER;
  *fps = comp->fps;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", *fps);
  H().Log(std::string("out GetOutSpecFPS -> ") + buf);
  return A_Err_NONE;
}
A_Err CompSuites::Depth(AEIO_OutSpecH spec, int32_t* depth) {
  if (spec != kOutSpec || !depth) return H().Log("out GetOutSpecDepth (bad spec) -> 3"), A_Err_PARAMETER;
  *depth = comp->depth;
  H().Log("out GetOutSpecDepth -> " + std::to_string(*depth));
  return A_Err_NONE;
}
// There is always an active item here, and its kind is always a composition. Bad arguments to the
// four item functions return 3 without a transcript line, unlike those to the output spec
// functions.
A_Err CompSuites::ActiveItem(AEGP_ItemH* item) {
  if (!item) return A_Err_PARAMETER;
  *item = kItem;
  H().Log("item GetActiveItem -> item");
  return A_Err_NONE;
}
A_Err CompSuites::ItemType(AEGP_ItemH item, int32_t* type) {
  if (item != kItem || !type) return A_Err_PARAMETER;
  *type = AEGP_ItemType_COMP;
  H().Log("item GetItemType -> 2");
  return A_Err_NONE;
}
A_Err CompSuites::ItemDimensions(AEGP_ItemH item, int32_t* w, int32_t* h) {
  if (item != kItem || !w || !h) return A_Err_PARAMETER;
  *w = comp->width, *h = comp->height;
  H().Log("item GetItemDimensions -> " + std::to_string(*w) + "x" + std::to_string(*h));
  return A_Err_NONE;
}
A_Err CompSuites::ItemAspect(AEGP_ItemH item, A_Ratio* r) {
  if (item != kItem || !r) return A_Err_PARAMETER;
  *r = comp->pixel_aspect;
  H().Log("item GetItemPixelAspectRatio -> " + std::to_string(r->num) + "/" + std::to_string(r->den));
  return A_Err_NONE;
}

// ---- registration -------------------------------------------------------------------
struct OutputSuites {
  // OutputSuites is a friend of OutputHost, which lets these functions store the registration in
  // its private members. Registering again replaces the earlier hook and refcon.
  static A_Err DeathHook(AEGP_PluginID id, AEGP_DeathHook hook, void* refcon) {
    OutputHost& h = H();
    if (id != kPluginId || !hook)
      return h.Log("register RegisterDeathHook (bad arguments) -> 3"), A_Err_PARAMETER;
    h.death_ = hook, h.death_refcon_ = refcon;
    h.Log("register RegisterDeathHook -> 0");
    return A_Err_NONE;
  }
  static A_Err IO(AEGP_PluginID id, void* refcon, const AEIO_ModuleInfo* info, const AEIO_FunctionBlock* fb) {
    OutputHost& h = H();
    if (id != kPluginId || !info || !fb)
      return h.Log("register RegisterIO (bad arguments) -> 3"), A_Err_PARAMETER;
    // Both structures are copied, so the module need not keep its own alive after the call.
    h.info_ = *info;
    // A name that fills all 32 bytes has no closing zero; this cuts it to 31 characters before it
    // is read as a string.
    h.info_.name[sizeof h.info_.name - 1] = 0;
    h.fb_ = *fb;
    h.io_refcon_ = refcon;
    // Options, Render and Probe depend on this flag, and Register() turns a missing one into an
    // error.
    h.io_registered_ = true;
    char kinds[96];
    // The extension is four characters with no closing zero, so "%.4s" bounds the read. The
    // longest text comes to 81 characters and fits the buffer.
    std::snprintf(kinds, sizeof kinds, "sig %08X creator %08X flags %08X max %dx%d ext %.4s", info->signature,
                  info->create_kind.creator, info->flags, info->max_width, info->max_height,
                  info->create_ext);
    h.Log("register RegisterIO \"" + std::string(h.info_.name) + "\" " + kinds + " -> 0");
    return A_Err_NONE;
  }
  static A_Err WithAEGP(void*, const char* name, AEGP_PluginID* id) {
    OutputHost& h = H();
    if (!name || !id) return h.Log("utility RegisterWithAEGP (bad arguments) -> 3"), A_Err_PARAMETER;
    h.name_ = name;
    *id = kPluginId + 100;
    // The id handed out is 9 + 100 = 109, while RegisterDeathHook and RegisterIO accept only the 9
    // given to the entry. A module that mixes up the two is refused there.
    h.Log("utility RegisterWithAEGP \"" + h.name_ + "\" -> " + std::to_string(*id));
    return A_Err_NONE;
  }
  static A_Err Acquire(const char* name, int32_t version, const void** suite) {
    OutputHost& h = H();
    std::string n = name ? name : "(null)";
    const void* s = nullptr;
    // Each suite is matched by name and exact version; only the register suite comes in two. The
    // composition suite is not among them, so a module asking for it gets the missing answer.
    if (n == kAEGPRegisterSuite && version == 2) s = &kRegister2;
    if (n == kAEGPRegisterSuite && version == 4) s = &kRegister4;
    if (n == kAEGPUtilitySuite && version == 7) s = &kUtility7;
    if (n == kAEGPMemorySuite && version == 1 && !h.sw_.no_memory_suite) s = &kMemory1;
    if (n == kAEGPIOOutSuite && version == 4) s = &kOut4;
    if (n == kAEGPIOInSuite && version == 4) s = &kIn4;
    if (n == kAEGPItemSuite && version == kAEGPItemSuiteVersion10) s = &kItem10;
    if (suite) *suite = s;
    if (!s || !suite) {
      h.Log("acquire '" + n + "' " + std::to_string(version) + " -> missing");
      return A_Err_MISSING_SUITE;
    }
    // Entered after the checks, so only suites really handed out can show up as unreleased.
    B().held.Acquired(name, version);
    h.Log("acquire '" + n + "' " + std::to_string(version) + " -> 0");
    return A_Err_NONE;
  }
  static A_Err Release(const char* name, int32_t version) {
    OutputHost& h = H();
    std::string n = name ? name : "(null)";
    // The 3 returned here is A_Err_PARAMETER.
    if (!B().held.Released(name, version))
      return h.Log("release '" + n + "' " + std::to_string(version) + " -> not held"), 3;
    h.Log("release '" + n + "' " + std::to_string(version));
    return A_Err_NONE;
  }
  // One table serves all hosts, because its functions find the current one through t_host.
  static inline SPBasicSuite basic{&Acquire, &Release};
};

namespace {
// This and the next two only forward. The tables above need free functions declared early, while
// the work needs the friend access of OutputSuites.
A_Err RegisterDeathHook(AEGP_PluginID id, AEGP_DeathHook hook, void* refcon) {
  return OutputSuites::DeathHook(id, hook, refcon);
}
A_Err RegisterIO(AEGP_PluginID id, void* refcon, const AEIO_ModuleInfo* info, const AEIO_FunctionBlock* fb) {
  return OutputSuites::IO(id, refcon, info, fb);
}
A_Err RegisterWithAEGP(void* refcon, const char* name, AEGP_PluginID* id) {
  return OutputSuites::WithAEGP(refcon, name, id);
}
}  // namespace

// ---- the host ---------------------------------------------------------------------------
OutputHost::OutputHost(OutputComposition comp, OutputSwitches switches)
    : comp_(std::move(comp)), sw_(switches), books_(std::make_unique<Books>()) {
  // Reads the member, not the parameter, which has just been moved from.
  books_->path = comp_.path;
}

OutputHost::~OutputHost() {
  // Unload() calls into the module, so it comes before FreeLibrary. It clears death_, so a host
  // already unloaded skips it.
  if (death_) Unload();
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

void OutputHost::Log(const std::string& line) { transcript_.Log(line); }

std::string OutputHost::TranscriptText() const { return transcript_.Text(); }

bool OutputHost::Load(const std::string& module, const std::string& entry, std::string* error) {
  HMODULE m = LoadLibraryA(module.c_str());
  if (!m) {
    *error = module + ": cannot be loaded";
    Log("load " + module + " -> refused: cannot be loaded");
    return false;
  }
  auto e = reinterpret_cast<AEGP_MainProc>(reinterpret_cast<void*>(GetProcAddress(m, entry.c_str())));
  if (!e) {
    *error = module + ": no entry " + entry;
    Log("load " + module + " -> refused: no entry " + entry);
    // Drops the module at once, since module_ is not yet set and the destructor would not know of
    // it.
    FreeLibrary(m);
    return false;
  }
  module_ = m;
  entry_ = e;
  Log("load " + module + " -> " + entry);
  return true;
}

A_Err OutputHost::Register() {
  Scope scope(this);
  CompSuites::comp = &comp_;
  if (!entry_) return Log("entry -> no module"), A_Err_GENERIC;
  A_Err err = entry_(sw_.null_basic ? nullptr : &OutputSuites::basic, 13, 0, kPluginId, nullptr);
  Log("entry -> " + Err(err) + (io_registered_ ? "" : " (no output functions)"));
  // The entry's own error comes first. An entry that answers 0 without registering output
  // functions still gives 1.
  return err ? err : io_registered_ ? A_Err_NONE : A_Err_GENERIC;
}

A_Err OutputHost::Options(bool dialog) {
  Scope scope(this);
  CompSuites::comp = &comp_;
  if (!io_registered_) return Log("options -> not registered"), A_Err_GENERIC;
  // Puts a 7-byte block in the options slot, which the module then meets when it asks for its
  // options. Options already set are kept, so a second round does not make another block.
  if (sw_.foreign_options && !books_->out_options) books_->out_options = books_->New("host options", 7, true);
  A_Err err = A_Err_NONE;
  int32_t depths = 0;
  if (fb_.GetDepths) {
    // Errors from this call and from GetOutputInfo are only logged; InitOutputSpec overwrites err.
    err = fb_.GetDepths(io_refcon_, kOutSpec, &depths);
    Log("call GetDepths -> " + Err(err) + " depths " + std::to_string(depths));
  }
  if (fb_.GetOutputInfo) {
    AEIO_Verbiage v{};
    err = fb_.GetOutputInfo(io_refcon_, kOutSpec, &v);
    // Ends the three texts by force, in case the module filled all 32 bytes of one.
    v.name[31] = v.type[31] = v.sub_type[31] = 0;
    Log("call GetOutputInfo -> " + Err(err) + " \"" + v.name + "\" \"" + v.type + "\" \"" + v.sub_type +
        "\"");
  }
  int32_t interacted = 0;
  // The first slot the round cannot do without: a missing one or an error from it ends the round
  // before the dialog and the flat options.
  if (!fb_.InitOutputSpec) return Log("call InitOutputSpec -> no slot"), A_Err_GENERIC;
  err = fb_.InitOutputSpec(io_refcon_, kOutSpec, &interacted);
  Log("call InitOutputSpec -> " + Err(err));
  if (err) return err;
  if (dialog && fb_.UserOptionsDialog) {
    // interacted still holds what InitOutputSpec left, so a dialog that does not write it logs
    // that earlier value.
    err = fb_.UserOptionsDialog(io_refcon_, kOutSpec, &interacted);
    Log("call UserOptionsDialog -> " + Err(err) + " interacted " + std::to_string(interacted));
    if (err) return err;
  }
  // The project keeps the options flat and inflates them when read back.
  if (fb_.GetFlatOutputOptions) {
    AEGP_MemHandle flat = nullptr;
    err = fb_.GetFlatOutputOptions(io_refcon_, kOutSpec, &flat);
    // From here the host holds the flat handle, so it does not count as the module's unfreed
    // memory. This also runs after an error; a null handle is ignored.
    books_->Take(flat);
    Log("call GetFlatOutputOptions -> " + Err(err) + " " + books_->Name(flat));
    AEGP_MemHandle project = flat;
    if (!err && sw_.flat_options_bytes) {
      // Stands in for the module's flat handle as input to InflateOptions; flat itself is kept and
      // freed below.
      project = books_->New("project options", sw_.flat_options_bytes, true);
      auto& bytes = books_->Find(project)->bytes;
      std::fill(bytes.begin(), bytes.end(), char(0x7F));
    }
    if (!err && project && fb_.InflateOptions) {
      // A failure here goes to the transcript only. The value returned stays that of
      // GetFlatOutputOptions, so a module may refuse damaged options without failing the round.
      A_Err e2 = fb_.InflateOptions(io_refcon_, kInSpec, project);
      Log("call InflateOptions " + books_->Name(project) + " -> " + Err(e2));
    }
    // Without a substitute, project and flat are the same block, which must be freed once only.
    // Find() also covers a null handle and a block that is already gone.
    if (project != flat && books_->Find(project)) books_->Free(project);
    if (books_->Find(flat)) books_->Free(flat);
  }
  return err;
}

A_Err OutputHost::Render() {
  Scope scope(this);
  CompSuites::comp = &comp_;
  if (!io_registered_ || !fb_.StartAdding || !fb_.AddFrame || !fb_.EndAdding)
    return Log("render -> no output functions"), A_Err_GENERIC;
  // When this fails, neither AddFrame nor EndAdding is called.
  A_Err err = fb_.StartAdding(io_refcon_, kOutSpec, 0);
  Log("call StartAdding -> " + Err(err));
  if (err) return err;
  // A depth of 64 means 8 bytes a pixel; any other value is rendered as 4. Rows are packed: 1920
  // pixels take 7680 or 15360 bytes.
  int bpp = comp_.depth == 64 ? 8 : 4;
  int32_t row_bytes = comp_.width * bpp;
  // A negative height counts as 0, which gives an empty buffer that the loops below never touch.
  // The buffer is reused for each frame, so a module may not keep the pointer after AddFrame.
  std::vector<uint8_t> pixels(size_t(row_bytes) * size_t(std::max(comp_.height, 0)));
  A_Err first = A_Err_NONE;
  for (int n = 0; n < comp_.frames; ++n) {
    // Stamped: red follows x and the frame, green the line, blue the frame.
    for (int y = 0; y < comp_.height; ++y)
      for (int x = 0; x < comp_.width; ++x) {
        // Alpha comes first and is full. The others wrap at 256: in frame 1, x 250 gives red 266 &
        // 0xFF = 10, and frame 7 gives blue 280 & 0xFF = 24.
        uint32_t ch[4] = {255, uint32_t(x + n * 16) & 0xFF, uint32_t(y) & 0xFF, uint32_t(n * 40) & 0xFF};
        uint8_t* p = pixels.data() + size_t(y) * row_bytes + size_t(x) * bpp;
        for (int c = 0; c < 4; ++c) {
          if (bpp == 8) {
            // Maps 0..255 to 0..32768, rounded to nearest: 1 becomes 129 and 255 becomes 32768.
            // The two bytes are stored in the machine's own order.
            uint16_t v = uint16_t((ch[c] * 32768 + 127) / 255);
            std::memcpy(p + 2 * c, &v, 2);
          } else {
            p[c] = uint8_t(ch[c]);
          }
        }
      }
    PF_EffectWorld world{comp_.width, comp_.height, row_bytes, bpp == 8, pixels.data()};
    A_Err e = fb_.AddFrame(io_refcon_, kOutSpec, n, 1, sw_.null_world ? nullptr : &world);
    Log("call AddFrame " + std::to_string(n) + " -> " + Err(e));
    // The remaining frames are still added after an error, and EndAdding always follows, so the
    // module gets its chance to finish the output.
    if (e && !first) first = e;
  }
  err = fb_.EndAdding(io_refcon_, kOutSpec, 0);
  Log("call EndAdding -> " + Err(err));
  // A frame's error outranks the one from EndAdding, which is returned only when all frames went
  // through.
  return first ? first : err;
}

void OutputHost::Probe() {
  Scope scope(this);
  CompSuites::comp = &comp_;
  if (!io_registered_) return;
  // Covers the slots of the plain form, which can share one call. All are given the output spec,
  // even those named for input. Slots with their own signatures are left to Options and Render,
  // apart from Idle and NumAuxFiles below.
  struct Slot {
    const char* name;
    AEIO_PlainProc proc;
  } slots[] = {{"InitInSpecFromFile", fb_.InitInSpecFromFile},
               {"InitInSpecInteractive", fb_.InitInSpecInteractive},
               {"DisposeInSpec", fb_.DisposeInSpec},
               {"FlattenOptions", fb_.FlattenOptions},
               {"SynchInSpec", fb_.SynchInSpec},
               {"GetActiveExtent", fb_.GetActiveExtent},
               {"GetInSpecInfo", fb_.GetInSpecInfo},
               {"DrawSparseFrame", fb_.DrawSparseFrame},
               {"GetDimensions", fb_.GetDimensions},
               {"GetDuration", fb_.GetDuration},
               {"GetTime", fb_.GetTime},
               {"GetSound", fb_.GetSound},
               {"InqNextFrameTime", fb_.InqNextFrameTime},
               {"OutputInfoChanged", fb_.OutputInfoChanged},
               {"SetOutputFile", fb_.SetOutputFile},
               {"OutputFrame", fb_.OutputFrame},
               {"WriteLabels", fb_.WriteLabels},
               {"GetSizes", fb_.GetSizes},
               {"Flush", fb_.Flush},
               {"AddSoundChunk", fb_.AddSoundChunk},
               {"GetOutputSuffix", fb_.GetOutputSuffix},
               {"SeqOptionsDlg", fb_.SeqOptionsDlg},
               {"CloseSourceFiles", fb_.CloseSourceFiles},
               {"CountUserData", fb_.CountUserData},
               {"SetUserData", fb_.SetUserData},
               {"GetUserData", fb_.GetUserData},
               {"AddMarker", fb_.AddMarker},
               {"VerifyFileImportable", fb_.VerifyFileImportable}};
  for (const Slot& s : slots) {
    if (!s.proc) {
      // An empty slot is noted and passed over, not counted as an error.
      Log(std::string("probe ") + s.name + " -> empty slot");
      continue;
    }
    A_Err e = s.proc(io_refcon_, kOutSpec);
    // The code 9992 is spelled "default"; any other answer, 0 included, is shown as its number.
    Log(std::string("probe ") + s.name + " -> " + (e == AEIO_Err_USE_DFLT_CALLBACK ? "default" : Err(e)));
  }
  int32_t flags = 0, count = 0;
  if (fb_.Idle) Log("probe Idle -> " + Err(fb_.Idle(io_refcon_, &flags)));
  if (fb_.NumAuxFiles) {
    A_Err e = fb_.NumAuxFiles(io_refcon_, kOutSpec, &count);
    Log("probe NumAuxFiles -> " + Err(e) + " count " + std::to_string(count));
  }
}

// The order matters: the module disposes of its options while it is still live, then runs its
// death hook, and last the host drops the input options. Whatever handles the module still owns
// afterwards are reported by Unbalanced().
void OutputHost::Unload() {
  Scope scope(this);
  if (fb_.DisposeOutputOptions && books_->out_options) {
    void* options = books_->out_options;
    // Emptied before the call, so a module asking for the options meanwhile gets null and a second
    // Unload() does not dispose of them again.
    books_->out_options = nullptr;
    // Without this, FreeMemHandle would refuse the block as the host's.
    if (auto* b = books_->Find(options)) b->host_owned = false;  // handed back to be disposed
    A_Err e = fb_.DisposeOutputOptions(io_refcon_, options);
    Log("call DisposeOutputOptions -> " + Err(e));
    // The block made for foreign_options is the host's own, so it goes here if the module left it
    // alone. A block of the module's stays booked and shows as not freed.
    if (auto* b = books_->Find(options); b && b->what == "host options") books_->Free(options);
  }
  if (death_) {
    A_Err e = death_(kPluginId, death_refcon_);
    Log("death hook -> " + Err(e));
    // Keeps the hook from running a second time from the destructor.
    death_ = nullptr;
  }
  if (books_->in_options) {
    // The host took this handle when the module set it, so it is freed here without asking the
    // module.
    books_->Free(books_->in_options);
    books_->in_options = nullptr;
  }
  io_registered_ = false;
}

std::vector<uint8_t> OutputHost::InSpecOptions() const {
  // Returns a copy, so it outlives the handle. With no options set the lookup is for null, which
  // finds nothing and gives an empty result.
  auto it = books_->blocks.find(static_cast<AEGP_MemHandle>(books_->in_options));
  if (it == books_->blocks.end()) return {};
  return std::vector<uint8_t>(it->second->bytes.begin(), it->second->bytes.end());
}

std::vector<std::string> OutputHost::Unbalanced() const {
  std::vector<std::string> out;
  // Blocks still held by the host are not the module's to free and are skipped. Call this after
  // Unload(): before it, memory the module is still using is listed too.
  for (auto& [h, b] : books_->blocks)
    if (!b->host_owned)
      out.push_back("memory handle \"" + b->what + "\" of " + std::to_string(b->bytes.size()) +
                    " bytes not freed");
  books_->held.Unbalanced(&out);
  return out;
}

}  // namespace aehost
