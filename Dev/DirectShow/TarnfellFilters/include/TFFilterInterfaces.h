// The filters' control interfaces, shared with the clients that drive them
// (applications, the filters' own property pages, the DV record module).
//
// Each interface derives from IDispatch (slots 0-6) and carries its own
// methods from slot 7 on, in the order listed. The order is a binary contract
// with clients built against older filter sets: never insert, remove or
// reorder a method. Each list below generates the interface and a plain table
// of function pointers (<Interface>Slots, the shape a client walking the
// table sees); the static_asserts pin each method's slot number.
//
// The filters answer E_NOTIMPL for the four IDispatch methods
// (TFDispatchNotImpl); no type library describes these interfaces.
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <cstddef>
#include <type_traits>

// Declared here without its members, since the methods below only pass pointers to it. Code that
// reads or fills the records needs the full definition as well.
struct ConnectorSetting;  // 32 bytes, eight 32-bit words (the device library's record)
struct ITFDropFrameEvent;

// Maps an interface to its table of function pointers. The general form stays undefined, so
// TFSlotsOf on an interface that TF_INTERFACE did not generate fails to compile instead of reading
// a table of the wrong shape.
template <class Interface>
struct TFSlotsTrait;

// M(method, arguments...)
#define TF_FILTER_CONTROL_METHODS(M)      \
  M(GetUseAVSync, BOOL* on)               \
  M(SetUseAVSync, BOOL on)                \
  M(SetDevice, int card)                  \
  M(GetDevice, int* card, int* cardCount) \
  M(SaveSettings, int unused)             \
  M(LoadSettings, int unused)             \
  M(GetAutoSetting, int* value)           \
  M(SetAutoSetting, int value)

// The sink's type is generated last in the list of TF_INTERFACE lines, after this interface, which
// is why it needs the forward declaration above.
#define TF_DROP_CONTROL_METHODS(M) M(SetDropFrameEvent, ITFDropFrameEvent* sink)

// Without arguments after the name, the generator macros receive an empty argument list.
// CloseDeckControl relies on the same handling.
#define TF_DROP_FRAME_EVENT_METHODS(M) M(OnFrameDropped)

// The card pair reads with Query while the analog and connector pairs read with Get. Counting from
// slot 7, the card pair takes 7 and 8, the analog pair 9 and 10, the connector pair 11 and 12.
#define TF_PROPERTIES_CONTROL_METHODS(M)                              \
  M(SetCardProperty, int id, VARIANT* value)                          \
  M(QueryCardProperty, int id, VARIANT* value)                        \
  M(SetAnalogCardProperty, int id, VARIANT* value)                    \
  M(GetAnalogCardProperty, int id, VARIANT* value)                    \
  M(SetConnectorProperty, int count, const ConnectorSetting* records) \
  M(GetConnectorProperty, int connector, int* count, ConnectorSetting* records)

// The setter comes first here, in slot 7, with the getter in 8. ITFVideoRenderControl has two
// methods with the same names in slots 20 and 21, so a slot number means nothing without its
// interface.
#define TF_AUDIO_RENDER_CONTROL_METHODS(M) \
  M(SetWaitStartSampleTime, BOOL on)       \
  M(GetWaitStartSampleTime, BOOL* on)

// Getter and setter order changes from pair to pair: play-through and input source start with the
// getter, channel pairs and duration limit with the setter. Making them uniform would swap slots,
// for instance 7 and 8, and clients would call the wrong method.
#define TF_AUDIO_SOURCE_CONTROL_METHODS(M)      \
  M(GetPlayThrough, BOOL* on)                   \
  M(SetPlayThrough, BOOL on)                    \
  M(SetChannelPairs, int pairs)                 \
  M(GetChannelPairs, int* pairs, int* maxPairs) \
  M(SetDurationLimit, ULONGLONG samples)        \
  M(GetDurationLimit, ULONGLONG* samples)       \
  M(GetInputSource, int* source)                \
  M(SetInputSource, int source)

// The audio source page passes 0 for the reserved argument in both mask calls. The reserved
// methods still hold slots 9 and 10 and must stay in the list.
#define TF_AUDIO_SOURCE_PROPERTY_CONTROL_METHODS(M) \
  M(SetChannelMask, int reserved, int mask)         \
  M(GetChannelMask, int reserved, int* mask)        \
  M(SetReserved, int a, int b, int c)               \
  M(GetReserved, int a, int b)

// Nineteen methods fill slots 7 to 25. The reserved entries at 15 to 17 keep SetForceAllocator at
// 18 and everything after it in place.
#define TF_VIDEO_RENDER_CONTROL_METHODS(M)       \
  M(SetPosition, BOOL isOffset, int x, int y)    \
  M(GetPosition, BOOL* isOffset, int* x, int* y) \
  M(SetKeyOutput, BOOL on)                       \
  M(GetKeyOutput, BOOL* supported, BOOL* on)     \
  M(SetAcceptRGB, BOOL on)                       \
  M(GetAcceptRGB, BOOL* supported, BOOL* on)     \
  M(GetVideoMode, int* mode)                     \
  M(SetVideoMode, int mode)                      \
  M(GetReservedValue, int* value)                \
  M(SetReservedValue, int value)                 \
  M(SetReservedFlag, BOOL on)                    \
  M(SetForceAllocator, BOOL on)                  \
  M(GetForceAllocator, BOOL* on)                 \
  M(SetWaitStartSampleTime, BOOL on)             \
  M(GetWaitStartSampleTime, BOOL* on)            \
  M(GetShownFrames, LONGLONG* frames)            \
  M(LoadStillImage, const char* path, int flags) \
  M(GetSyncEmbAudio, BOOL* on)                   \
  M(SetSyncEmbAudio, BOOL on)

// SetVBICapture (slot 18) and SetCaptureVBI (slot 23) are separate methods despite their similar
// names, and their getters differ too: GetVBICapture also has a supported output, GetCaptureVBI
// has not. The getter follows the setter in the first pair and precedes it in the second.
#define TF_VIDEO_SOURCE_CONTROL_METHODS(M)                       \
  M(GetVideoMode, int* mode)                                     \
  M(SetVideoMode, int mode)                                      \
  M(GetPlayThrough, BOOL* on)                                    \
  M(SetPlayThrough, BOOL on)                                     \
  M(SetGenerateRGB, BOOL on)                                     \
  M(GetGenerateRGB, BOOL* supported, BOOL* on)                   \
  M(SetCaptureRect, const RECT* rect)                            \
  M(GetCaptureRect, RECT* rect, BOOL* editable)                  \
  M(SetDurationLimit, ULONGLONG frames, ULONGLONG* audioSamples) \
  M(GetDurationLimit, ULONGLONG* frames)                         \
  M(SetReservedFlag, BOOL on)                                    \
  M(SetVBICapture, BOOL on)                                      \
  M(GetVBICapture, BOOL* supported, BOOL* on)                    \
  M(GetSyncEmbAudio, BOOL* on)                                   \
  M(SetSyncEmbAudio, BOOL on)                                    \
  M(GetCaptureVBI, BOOL* on)                                     \
  M(SetCaptureVBI, BOOL on)

// The two reserved methods take slots 9 and 10 and so hold CloseDeckControl at 11. GetTimeCode's
// unused arguments are part of the call's signature and cannot be dropped without breaking
// callers.
#define TF_STREAM_CONTROL_METHODS(M)                                                           \
  M(OpenDeckControl, int unused)                                                               \
  M(SetInOutPoints, int inTimecode, int outTimecode, BOOL enable, BOOL deliverOutFrame)        \
  M(Reserved1, int a, int b)                                                                   \
  M(Reserved2, int a, int b)                                                                   \
  M(CloseDeckControl)                                                                          \
  M(GetTimeCode, LONGLONG* frame, DWORD* timecode, int unused1, DWORD* timecode2, int unused2, \
    DWORD* timecode3, int unused3)

// Turns one list entry into a pure virtual method. Virtual methods get their table slots in order
// of declaration, so the order of the list becomes the order of the slots.
#define TF_DECLARE_METHOD(name, ...) virtual HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) = 0;
// Turns the same entry into a function pointer with the object as an explicit first argument.
// __VA_OPT__ adds the comma only when arguments follow: SetDevice becomes a pointer taking (void*
// self, int card), OnFrameDropped one taking just (void* self).
#define TF_DECLARE_SLOT(name, ...) HRESULT(STDMETHODCALLTYPE* name)(void* self __VA_OPT__(, ) __VA_ARGS__);

// The seven slots every table starts with.
struct TFDispatchSlots {
  // Slots 0 to 2 come from IUnknown and the four after them from IDispatch. Together they are
  // seven pointers wide, which puts an interface's first own method at slot 7.
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID riid, void** object);
  ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
  ULONG(STDMETHODCALLTYPE* Release)(void* self);
  HRESULT(STDMETHODCALLTYPE* GetTypeInfoCount)(void* self, UINT* count);
  HRESULT(STDMETHODCALLTYPE* GetTypeInfo)(void* self, UINT index, LCID lcid, ITypeInfo** info);
  HRESULT(STDMETHODCALLTYPE* GetIDsOfNames)
  (void* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* dispids);
  HRESULT(STDMETHODCALLTYPE* Invoke)
  (void* self, DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
   EXCEPINFO* exception, UINT* arg_error);
};

// Expands one method list twice, as virtual methods and as function pointers, so the interface and
// its table cannot drift apart. It also defines the IID constant, links the table through
// TFSlotsTrait and ties the IID to the type. A virtual member added outside the list would shift
// the real table but not the generated one.
#define TF_INTERFACE(Name, METHODS, iid_text)            \
  inline constexpr IID IID_##Name = TARN_GUID(iid_text); \
  struct Name : public IDispatch {                       \
    METHODS(TF_DECLARE_METHOD)                           \
  };                                                     \
  struct Name##Slots {                                   \
    TFDispatchSlots dispatch;                            \
    METHODS(TF_DECLARE_SLOT)                             \
  };                                                     \
  template <>                                            \
  struct TFSlotsTrait<Name> {                            \
    using type = Name##Slots;                            \
  };                                                     \
  TARN_DEFINE_UUIDOF(Name, IID_##Name)

// Clients ask for an interface by its IID, so these texts are as fixed as the slot order: with a
// changed one, clients built against the old value no longer find the interface.
TF_INTERFACE(ITFFilterControl, TF_FILTER_CONTROL_METHODS, "D2B534B3-2820-4F84-A15B-0FFBDBF4D76F")
TF_INTERFACE(ITFDropControl, TF_DROP_CONTROL_METHODS, "CDCB84A4-D1FA-4B11-93DA-3C20707D73B6")
TF_INTERFACE(ITFPropertiesControl, TF_PROPERTIES_CONTROL_METHODS, "3A995D47-F9FC-46D4-8F69-7EF6DBC4BCA8")
TF_INTERFACE(ITFAudioRenderControl, TF_AUDIO_RENDER_CONTROL_METHODS, "0447E478-8DBF-4D7A-B36D-4EF7384E15E6")
TF_INTERFACE(ITFAudioSourceControl, TF_AUDIO_SOURCE_CONTROL_METHODS, "79FB99B9-35A1-4E34-9ED1-82E13444B2DC")
TF_INTERFACE(ITFAudioSourcePropertyControl, TF_AUDIO_SOURCE_PROPERTY_CONTROL_METHODS,
             "2E72F079-AE59-457E-85AD-BD7DF0478DBA")
TF_INTERFACE(ITFVideoRenderControl, TF_VIDEO_RENDER_CONTROL_METHODS, "2EA965DA-51BD-4BDD-94CF-6A4D6541260C")
TF_INTERFACE(ITFVideoSourceControl, TF_VIDEO_SOURCE_CONTROL_METHODS, "67E48FCA-9E00-4F81-9B3C-53285E85A8B3")
TF_INTERFACE(ITFStreamControl, TF_STREAM_CONTROL_METHODS, "30D851B3-6298-4B3A-9B98-39B60CC5E4CE")
TF_INTERFACE(ITFDropFrameEvent, TF_DROP_FRAME_EVENT_METHODS, "63A93BE6-2984-4B67-8A23-1F05E9EBB3D3")

#undef TF_INTERFACE
#undef TF_DECLARE_SLOT
#undef TF_DECLARE_METHOD

// Slot numbers clients rely on.
#define TF_SLOT(Name, method) (offsetof(Name##Slots, method) / sizeof(void*))
static_assert(TF_SLOT(ITFFilterControl, GetUseAVSync) == 7 && TF_SLOT(ITFFilterControl, SetDevice) == 9 &&
              TF_SLOT(ITFFilterControl, SaveSettings) == 11 &&
              TF_SLOT(ITFFilterControl, SetAutoSetting) == 14);
// The size checks catch a method added or removed at the end of a list, which the offsets of
// earlier methods would not show. Here 7 common slots and 8 own methods make 15.
static_assert(sizeof(ITFFilterControlSlots) == 15 * sizeof(void*));
static_assert(TF_SLOT(ITFDropControl, SetDropFrameEvent) == 7 &&
              sizeof(ITFDropControlSlots) == 8 * sizeof(void*));
static_assert(TF_SLOT(ITFDropFrameEvent, OnFrameDropped) == 7 &&
              sizeof(ITFDropFrameEventSlots) == 8 * sizeof(void*));
// Six own methods after the seven common ones give 13 slots, the last being number 12.
static_assert(TF_SLOT(ITFPropertiesControl, SetCardProperty) == 7 &&
              TF_SLOT(ITFPropertiesControl, SetConnectorProperty) == 11 &&
              TF_SLOT(ITFPropertiesControl, GetConnectorProperty) == 12 &&
              sizeof(ITFPropertiesControlSlots) == 13 * sizeof(void*));
static_assert(TF_SLOT(ITFAudioRenderControl, SetWaitStartSampleTime) == 7 &&
              sizeof(ITFAudioRenderControlSlots) == 9 * sizeof(void*));
static_assert(TF_SLOT(ITFAudioSourceControl, GetPlayThrough) == 7 &&
              TF_SLOT(ITFAudioSourceControl, SetDurationLimit) == 11 &&
              TF_SLOT(ITFAudioSourceControl, SetInputSource) == 14 &&
              sizeof(ITFAudioSourceControlSlots) == 15 * sizeof(void*));
static_assert(TF_SLOT(ITFAudioSourcePropertyControl, SetChannelMask) == 7 &&
              TF_SLOT(ITFAudioSourcePropertyControl, GetReserved) == 10 &&
              sizeof(ITFAudioSourcePropertyControlSlots) == 11 * sizeof(void*));
// Pins chosen points along the longest list, so an insertion moves the next pinned method. An
// extra entry before SetVideoMode, for example, would push it from 14 to 15 and stop the build.
static_assert(TF_SLOT(ITFVideoRenderControl, SetPosition) == 7 &&
              TF_SLOT(ITFVideoRenderControl, SetVideoMode) == 14 &&
              TF_SLOT(ITFVideoRenderControl, SetForceAllocator) == 18 &&
              TF_SLOT(ITFVideoRenderControl, GetShownFrames) == 22 &&
              TF_SLOT(ITFVideoRenderControl, SetSyncEmbAudio) == 25 &&
              sizeof(ITFVideoRenderControlSlots) == 26 * sizeof(void*));
static_assert(TF_SLOT(ITFVideoSourceControl, GetVideoMode) == 7 &&
              TF_SLOT(ITFVideoSourceControl, SetCaptureRect) == 13 &&
              TF_SLOT(ITFVideoSourceControl, SetDurationLimit) == 15 &&
              TF_SLOT(ITFVideoSourceControl, SetVBICapture) == 18 &&
              TF_SLOT(ITFVideoSourceControl, SetCaptureVBI) == 23 &&
              sizeof(ITFVideoSourceControlSlots) == 24 * sizeof(void*));
// The pins at 11 and 12 hold the two reserved entries in place: without them CloseDeckControl
// would move to 9.
static_assert(TF_SLOT(ITFStreamControl, OpenDeckControl) == 7 &&
              TF_SLOT(ITFStreamControl, CloseDeckControl) == 11 &&
              TF_SLOT(ITFStreamControl, GetTimeCode) == 12 &&
              sizeof(ITFStreamControlSlots) == 13 * sizeof(void*));
#undef TF_SLOT

// The table a client walking an interface pointer sees.
template <class Interface>
inline const typename TFSlotsTrait<Interface>::type& TFSlotsOf(Interface* object) {
  // An interface pointer points at an object whose first word is the address of its function
  // table. The first dereference reads that address, the second gives the table itself. The object
  // must not be null, and it must be passed again as self in the call, as in
  // TFSlotsOf(p).SetDevice(p, 1).
  return **reinterpret_cast<const typename TFSlotsTrait<Interface>::type* const*>(object);
}

// "Not supported": a non-negative result, so callers compare with 0.
constexpr HRESULT TF_NOT_SUPPORTED = HRESULT(ERROR_NOT_SUPPORTED);

// The four IDispatch methods of a filter interface: no type information, no
// late binding.
template <class Interface>
class TFDispatchNotImpl : public Interface {
 public:
  // Only the IDispatch part is answered here. The IUnknown methods and the interface's own methods
  // remain for the deriving class. The count output is left unwritten, so callers must check the
  // result first.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  // With this refused as well, a method can be reached only through its slot in the table, never
  // by name or dispatch id.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
};
