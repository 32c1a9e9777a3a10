// The QuickTime component manager as components and their hosts call it:
// components registered by type and subtype with their resources, instances
// with storage, targets and delegation, default components, and the
// runtime's exported entries a component binds by name.
#pragma once

#include "Movies.h"

extern "C" {

typedef int32_t ComponentResult;
typedef struct ComponentRecord* Component;
typedef struct ComponentInstanceRecord* ComponentInstance;

// A call to a component: its selector and its arguments, each a pointer-sized slot.
struct ComponentParameters {
  uint8_t flags;
  uint8_t paramSize;  // bytes of arguments in params
  int16_t what;       // the selector
  intptr_t params[8];
};

typedef ComponentResult (*ComponentRoutine)(ComponentParameters* params, Handle storage);
// A handler reached through _CallComponentFunctionWithStorage.
typedef ComponentResult (*ComponentFunction)(Handle storage, ComponentParameters* params);

struct ComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

enum : int16_t {
  kComponentOpenSelect = -1,
  kComponentCloseSelect = -2,
  kComponentCanDoSelect = -3,
  kComponentVersionSelect = -4,
  kComponentRegisterSelect = -5,
  kComponentTargetSelect = -6,
  kComponentUnregisterSelect = -7,
};

enum : ComponentResult {
  badComponentInstance = ComponentResult(0x80008001),
  badComponentSelector = ComponentResult(0x80008002),
};
enum : OSErr { resNotFound = -192, invalidComponentID = -3000 };

// ---- registration (hosts) --------------------------------------------------------
Component RegisterComponent(const ComponentDescription* description, ComponentRoutine entry,
                            const char* name);
OSErr UnregisterComponent(Component component);
// Adds a resource (type, id) to a registered component; its bytes are copied.
OSErr AddComponentResource(Component component, OSType type, short id, const void* data, long size);
Component FindNextComponent(Component after, const ComponentDescription* looking_for);

// ---- instances ---------------------------------------------------------------------
OSErr OpenAComponent(Component component, ComponentInstance* instance);
ComponentInstance OpenDefaultComponent(OSType type, OSType sub_type);
OSErr CloseComponent(ComponentInstance instance);
void SetComponentInstanceStorage(ComponentInstance instance, Handle storage);
Handle GetComponentInstanceStorage(ComponentInstance instance);
ComponentResult ComponentSetTarget(ComponentInstance instance, ComponentInstance target);
// Sends the call, arguments unchanged, to another instance.
ComponentResult DelegateComponentCall(ComponentParameters* original, ComponentInstance to);
// A copy of the component's resource in a new handle (dispose it); resNotFound when it has none.
OSErr GetComponentResource(Component component, OSType type, short id, Handle* resource);
// The component an instance belongs to (an instance passed as a component is taken as its component).
Component GetComponentOf(ComponentInstance instance);
ComponentResult CallComponent(ComponentInstance instance, ComponentParameters* params);

// ---- the runtime's exported entries ------------------------------------------------
// Every call a component makes of the runtime, in one table.
struct QTDispatcher {
  uint32_t size;  // sizeof(QTDispatcher)
  void (*SetComponentInstanceStorage)(ComponentInstance instance, Handle storage);
  ComponentInstance (*OpenDefaultComponent)(OSType type, OSType sub_type);
  ComponentResult (*ComponentSetTarget)(ComponentInstance instance, ComponentInstance target);
  OSErr (*CloseComponent)(ComponentInstance instance);
  ComponentResult (*DelegateComponentCall)(ComponentParameters* original, ComponentInstance to);
  OSErr (*GetComponentResource)(Component component, OSType type, short id, Handle* resource);
  Handle (*NewHandle)(long size);
  void (*DisposeHandle)(Handle h);
};
extern const QTDispatcher theQuickTimeDispatcher;
ComponentResult _CallComponent(ComponentInstance instance, ComponentParameters* params);
ComponentResult _CallComponentFunctionWithStorage(Handle storage, ComponentParameters* params,
                                                  ComponentFunction function);

}  // extern "C"
