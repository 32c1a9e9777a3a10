// The component manager: registered components with their resources,
// instances with storage and targets, delegation, default components by
// type and subtype, the base image decompressor, and the exported entries
// components bind by name.
#include "Components.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/quicktime_runtime.h"

// Keeps a process-wide list of components and of their open instances, and passes calls to a
// component's entry routine together with that instance's storage. Opening lists the instance
// first and then sends the open selector, so the component can attach its storage during that
// call; closing sends the close selector before the instance is removed. Handles are the addresses
// of the records and are looked up in the lists before use. One mutex guards the lists and is
// released before an entry routine runs. A small base decompressor is registered with the first
// search.
struct ComponentRecord {
  ComponentDescription description{};
  ComponentRoutine entry = nullptr;
  std::string name;
  // Keyed by type and id together, so adding a resource under a pair already present replaces the
  // earlier bytes.
  std::map<std::pair<OSType, short>, std::vector<char>> resources;
  // UnregisterComponent refuses while this is above zero, which keeps the component pointer in
  // each open instance valid.
  int open_instances = 0;
};

// The storage handle belongs to the component: removing the instance drops the pointer without
// disposing of the handle. The target is another instance and is set back to null when that one
// closes.
struct ComponentInstanceRecord {
  ComponentRecord* component = nullptr;
  Handle storage = nullptr;
  ComponentInstance target = nullptr;
};

namespace {

// Packs four characters with the first in the highest byte: "imdc" gives 0x696D6463. The array
// bound of 5 counts the terminator, so a literal of another length does not compile.
constexpr OSType FourCC(const char (&s)[5]) {
  return OSType(uint8_t(s[0])) << 24 | OSType(uint8_t(s[1])) << 16 | OSType(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

// Components and instances are kept for the process; a handle the caller
// holds is checked against these lists before it is used.
struct Registry {
  std::recursive_mutex m;
  // Held by unique_ptr so that the records stay at their addresses when the vector grows; those
  // addresses are the handles callers keep.
  std::vector<std::unique_ptr<ComponentRecord>> components;
  std::vector<std::unique_ptr<ComponentInstanceRecord>> instances;
};
// The registry is allocated once and not deleted, so calls made while static objects are being
// destroyed at exit still find it.
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

// Compares addresses without reading through the handle, so a stale or foreign pointer yields
// null. The caller must hold the registry lock, here and in ValidInstance.
ComponentRecord* ValidComponent(Component c) {
  for (auto& p : R().components)
    if (p.get() == c) return p.get();
  return nullptr;
}
ComponentInstanceRecord* ValidInstance(ComponentInstance i) {
  for (auto& p : R().instances)
    if (p.get() == i) return p.get();
  return nullptr;
}

// Runs the component's code, so call it without the registry lock. The storage is read at each
// call, which is how a handle set during open reaches the later calls.
ComponentResult Call(ComponentInstanceRecord* inst, ComponentParameters* params) {
  ComponentRoutine entry = inst->component->entry;
  return entry ? entry(params, inst->storage) : badComponentInstance;
}

// Builds a parameter block for the selectors the manager itself sends. Unused slots stay zero and
// arguments past the eighth are dropped. paramSize is in bytes: one argument gives 8 in a 64-bit
// build and 4 in a 32-bit one.
ComponentParameters Params(int16_t what, std::initializer_list<intptr_t> args) {
  ComponentParameters p{};
  p.what = what;
  size_t n = 0;
  for (intptr_t a : args)
    if (n < 8) p.params[n++] = a;
  p.paramSize = uint8_t(n * sizeof(intptr_t));
  return p;
}

// ---- the base image decompressor ('imdc' 'base') ---------------------------------------
// Its storage holds its own instance; it answers the scheduling and gamma
// selectors with nothing to do and keeps the target it is given.
struct BaseState {
  ComponentInstance self;
  ComponentInstance target;
};

// The open selector arrives before there is any storage, so st may be null and the cases that use
// it check first.
ComponentResult BaseEntry(ComponentParameters* p, Handle storage) {
  auto* st = storage ? reinterpret_cast<BaseState*>(*storage) : nullptr;
  switch (p->what) {
    case kComponentOpenSelect: {
      Handle h = NewHandleClear(sizeof(BaseState));
      if (!h) return memFullErr;
      auto self = reinterpret_cast<ComponentInstance>(p->params[0]);
      reinterpret_cast<BaseState*>(*h)->self = self;
      // This finds the instance because OpenAComponent lists it before sending the open selector.
      SetComponentInstanceStorage(self, h);
      return noErr;
    }
    case kComponentCloseSelect:
      if (st) {
        // The instance lets go of the handle before it is disposed, so its record does not point
        // at freed memory.
        SetComponentInstanceStorage(st->self, nullptr);
        DisposeHandle(storage);
      }
      return noErr;
    case kComponentCanDoSelect: {
      intptr_t s = p->params[0];
      // Keep this in step with the switch: a selector that is answered there should be claimed
      // here. For example 521 gives 1 and is handled below, while 42 gives 0 and ends in
      // badComponentSelector.
      return (s >= -6 && s <= -1 && s != -5) || (s >= 512 && s <= 521) || s == 40 || s == 41 || s == 43;
    }
    case kComponentVersionSelect:
      return 0x00010001;
    case kComponentTargetSelect:
      if (st) st->target = reinterpret_cast<ComponentInstance>(p->params[0]);
      return noErr;
    case 40:
    case 41:
    case 43:
      return noErr;
    default:
      if (p->what >= 512 && p->what <= 521) return noErr;
      return badComponentSelector;
  }
}

void RegisterBase() {
  static std::once_flag once;
  std::call_once(once, [] {
    ComponentDescription d{FourCC("imdc"), FourCC("base"), FourCC("appl"), 0, 0};
    RegisterComponent(&d, &BaseEntry, "Base image decompressor");
  });
}

}  // namespace

extern "C" {

// Copies the description and the name, so the caller's may go away. Equal descriptions are not
// merged; each call adds a record, and a search meets the earliest one first.
Component RegisterComponent(const ComponentDescription* description, ComponentRoutine entry,
                            const char* name) {
  if (!description || !entry) return nullptr;
  std::lock_guard<std::recursive_mutex> g(R().m);
  auto c = std::make_unique<ComponentRecord>();
  c->description = *description;
  c->entry = entry;
  c->name = name ? name : "";
  Component out = c.get();
  R().components.push_back(std::move(c));
  return out;
}

OSErr UnregisterComponent(Component component) {
  std::lock_guard<std::recursive_mutex> g(R().m);
  ComponentRecord* c = ValidComponent(component);
  if (!c) return invalidComponentID;
  if (c->open_instances) return -3001;  // componentNotCaptured: still open
  auto& list = R().components;
  list.erase(std::remove_if(list.begin(), list.end(), [&](auto& p) { return p.get() == c; }), list.end());
  return noErr;
}

OSErr AddComponentResource(Component component, OSType type, short id, const void* data, long size) {
  std::lock_guard<std::recursive_mutex> g(R().m);
  ComponentRecord* c = ValidComponent(component);
  if (!c) return invalidComponentID;
  // A resource holds at most 16 MiB (16 << 20 = 16777216 bytes). Null data is accepted only with
  // size 0, which stores an empty resource.
  if (size < 0 || size > (16 << 20) || (size && !data)) return paramErr;
  c->resources[{type, id}] =
      std::vector<char>(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  return noErr;
}

// Pass null to start and the previous result to go on. Zero fields in the wanted description match
// anything, and only type, subtype and manufacturer are compared. If `after` is no longer
// registered, the walk does not get past it and returns null.
Component FindNextComponent(Component after, const ComponentDescription* want) {
  // Must come before the lock. Holding the lock while waiting for another thread's first
  // registration would deadlock, since that registration needs the same lock.
  RegisterBase();
  std::lock_guard<std::recursive_mutex> g(R().m);
  bool past = after == nullptr;
  for (auto& c : R().components) {
    if (!past) {
      past = c.get() == after;
      continue;
    }
    const ComponentDescription& d = c->description;
    if (want && want->componentType && want->componentType != d.componentType) continue;
    if (want && want->componentSubType && want->componentSubType != d.componentSubType) continue;
    if (want && want->componentManufacturer && want->componentManufacturer != d.componentManufacturer)
      continue;
    return c.get();
  }
  return nullptr;
}

OSErr OpenAComponent(Component component, ComponentInstance* instance) {
  if (!instance) return paramErr;
  *instance = nullptr;
  ComponentInstanceRecord* inst;
  {
    std::lock_guard<std::recursive_mutex> g(R().m);
    ComponentRecord* c = ValidComponent(component);
    if (!c) return invalidComponentID;
    auto rec = std::make_unique<ComponentInstanceRecord>();
    rec->component = c;
    inst = rec.get();
    // Listed before the open call, so that the component can already use its own instance handle
    // inside it.
    R().instances.push_back(std::move(rec));
    ++c->open_instances;
  }
  ComponentParameters p = Params(kComponentOpenSelect, {reinterpret_cast<intptr_t>(inst)});
  ComponentResult r = Call(inst, &p);
  if (r != noErr) {
    // A component that fails to open is closed again and its instance goes.
    std::lock_guard<std::recursive_mutex> g(R().m);
    // No close selector is sent on this path, so a component that fails to open has to release
    // whatever it allocated itself.
    --inst->component->open_instances;
    auto& list = R().instances;
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto& q) { return q.get() == inst; }),
               list.end());
    return OSErr(r);
  }
  *instance = inst;
  return noErr;
}

// Tries just the first match; if that one fails to open the result is null and later matches are
// not tried.
ComponentInstance OpenDefaultComponent(OSType type, OSType sub_type) {
  ComponentDescription want{type, sub_type, 0, 0, 0};
  Component c = FindNextComponent(nullptr, &want);
  ComponentInstance inst = nullptr;
  if (c) OpenAComponent(c, &inst);
  return inst;
}

OSErr CloseComponent(ComponentInstance instance) {
  ComponentInstanceRecord* inst;
  {
    std::lock_guard<std::recursive_mutex> g(R().m);
    inst = ValidInstance(instance);
    if (!inst) return OSErr(badComponentInstance);
  }
  ComponentParameters p = Params(kComponentCloseSelect, {reinterpret_cast<intptr_t>(instance)});
  // The instance is still listed during this call, so the component can read and clear its
  // storage. Whatever the call returns, the instance is removed afterwards and the result is
  // passed on.
  ComponentResult r = Call(inst, &p);
  std::lock_guard<std::recursive_mutex> g(R().m);
  --inst->component->open_instances;
  // Other instances may still have this one as their target, and the record is about to be freed.
  for (auto& other : R().instances)
    if (other->target == instance) other->target = nullptr;
  auto& list = R().instances;
  list.erase(std::remove_if(list.begin(), list.end(), [&](auto& q) { return q.get() == inst; }), list.end());
  return OSErr(r);
}

// Swaps the pointer only. An earlier handle is not disposed, and an unknown instance is ignored.
void SetComponentInstanceStorage(ComponentInstance instance, Handle storage) {
  std::lock_guard<std::recursive_mutex> g(R().m);
  if (auto* inst = ValidInstance(instance)) inst->storage = storage;
}

Handle GetComponentInstanceStorage(ComponentInstance instance) {
  std::lock_guard<std::recursive_mutex> g(R().m);
  auto* inst = ValidInstance(instance);
  return inst ? inst->storage : nullptr;
}

// The target is recorded first and the component told second, so the record keeps it even when the
// component answers with an error. Null clears the target.
ComponentResult ComponentSetTarget(ComponentInstance instance, ComponentInstance target) {
  ComponentInstanceRecord* inst;
  {
    std::lock_guard<std::recursive_mutex> g(R().m);
    inst = ValidInstance(instance);
    if (!inst) return badComponentInstance;
    inst->target = target;
  }
  ComponentParameters p = Params(kComponentTargetSelect, {reinterpret_cast<intptr_t>(target)});
  return Call(inst, &p);
}

// Passes the same parameter block on, so the receiver sees the original selector and arguments but
// runs with its own storage.
ComponentResult DelegateComponentCall(ComponentParameters* original, ComponentInstance to) {
  if (!original) return paramErr;
  return CallComponent(to, original);
}

Component GetComponentOf(ComponentInstance instance) {
  std::lock_guard<std::recursive_mutex> g(R().m);
  if (auto* inst = ValidInstance(instance)) return inst->component;
  return nullptr;
}

// Gives the caller a fresh handle with a copy of the bytes, which the caller disposes of; changing
// it leaves the registered resource as it was.
OSErr GetComponentResource(Component component, OSType type, short id, Handle* resource) {
  if (!resource) return paramErr;
  *resource = nullptr;
  std::lock_guard<std::recursive_mutex> g(R().m);
  ComponentRecord* c = ValidComponent(component);
  if (!c) {
    // Components pass their own instance as often as their component.
    auto* inst = ValidInstance(reinterpret_cast<ComponentInstance>(component));
    c = inst ? inst->component : nullptr;
  }
  if (!c) return invalidComponentID;
  auto it = c->resources.find({type, id});
  if (it == c->resources.end()) return resNotFound;
  Handle h = NewHandleClear(long(it->second.size()));
  if (!h) return memFullErr;
  if (!it->second.empty()) std::memcpy(*h, it->second.data(), it->second.size());
  *resource = h;
  return noErr;
}

// Only the lookup is done under the lock, so a component may call others, and other threads are
// not held up while it works.
ComponentResult CallComponent(ComponentInstance instance, ComponentParameters* params) {
  ComponentInstanceRecord* inst;
  {
    std::lock_guard<std::recursive_mutex> g(R().m);
    inst = ValidInstance(instance);
  }
  if (!inst) return badComponentInstance;
  if (!params) return paramErr;
  return Call(inst, params);
}

ComponentResult _CallComponent(ComponentInstance instance, ComponentParameters* params) {
  return CallComponent(instance, params);
}

// The storage comes first here, whereas an entry routine takes the parameters first.
ComponentResult _CallComponentFunctionWithStorage(Handle storage, ComponentParameters* params,
                                                  ComponentFunction function) {
  if (!function || !params) return paramErr;
  return function(storage, params);
}

// Filled by position, so the order must follow the members of QTDispatcher.
const QTDispatcher theQuickTimeDispatcher{
    sizeof(QTDispatcher), &SetComponentInstanceStorage, &OpenDefaultComponent, &ComponentSetTarget,
    &CloseComponent,      &DelegateComponentCall,       &GetComponentResource, &NewHandleClear,
    &DisposeHandle};

}  // extern "C"

// Also counts an instance whose open call is still running, since it is listed before that call.
int QTRuntimeOpenInstances() {
  std::lock_guard<std::recursive_mutex> g(R().m);
  return int(R().instances.size());
}
