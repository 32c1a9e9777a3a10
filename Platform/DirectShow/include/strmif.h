// The stream interfaces: media types, filters, pins, allocators, samples,
// clocks, the filter graph and its events, enumeration by category and the
// capture graph builder, with the records they pass.
#pragma once

#include <oaidl.h>
#include <objbase.h>
#include <windows.h>

#include "mmreg.h"
#include "vfwmsgs.h"

// Time in 100-nanosecond units, signed 64-bit. One second is 10,000,000, so a 40 ms video frame
// lasts 400,000 units.
typedef LONGLONG REFERENCE_TIME;
typedef REFERENCE_TIME* LPREFERENCE_TIME;
// Seconds as a floating-point number, unlike REFERENCE_TIME. Converting between the two means
// scaling by UNITS.
typedef double REFTIME;
// OAEVENT and OAHWND carry an event handle and a window handle through Automation-style interfaces
// as pointer-sized integers, so callers cast to HANDLE or HWND. Narrowing one to long would cut a
// 64-bit value.
typedef LONG_PTR OAEVENT;
typedef LONG_PTR OAHWND;
// Holds a FILTER_STATE value as a plain long, because IMediaControl is an Automation interface.
typedef long OAFilterState;
// Clock advise calls take their semaphore and event handles as integers of pointer width; the
// caller casts the Win32 HANDLE.
typedef DWORD_PTR HSEMAPHORE;
typedef DWORD_PTR HEVENT;

// REFERENCE_TIME units in one second. The constant is a 32-bit int, so UNITS * 214 still fits but
// UNITS * 215 (2,150,000,000) overflows. Cast one operand to LONGLONG before multiplying.
#define UNITS 10000000
// Units in one millisecond: 10,000,000 / 1000 = 10,000. It is an int as well, so the same widening
// is needed for long durations.
#define MILLISECONDS (UNITS / 1000)
// Both name limits count WCHARs including the terminating null, which leaves 127 characters for
// the text.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

// Declared ahead because the records and enumerators below hold pointers to these interfaces
// before their definitions appear.
struct IBaseFilter;
struct IPin;
struct IReferenceClock;
struct IFilterGraph;
struct IMediaSample;

// Describes the data on a connection. The record owns two things: the format block, allocated with
// CoTaskMemAlloc, and a reference in pUnk when that is not null. A plain struct assignment copies
// only the pointers, so a real copy must duplicate the block and AddRef pUnk, or both copies will
// free the same memory.
typedef struct _AMMediaType {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Meaningful when bFixedSizeSamples is set; samples of varying size carry zero here.
  ULONG lSampleSize;
  // Tells which structure pbFormat points to. Check this GUID and that cbFormat is large enough
  // before casting the block.
  GUID formattype;
  IUnknown* pUnk;
  // Byte length of pbFormat. Zero goes with a null pointer and means there is no format block.
  ULONG cbFormat;
  BYTE* pbFormat;
} AM_MEDIA_TYPE;

// A filter moves between stopped and running by way of paused, so the values follow the order of
// the transitions.
typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;
typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;

typedef struct _PinInfo {
  // The receiver of the record must Release this pointer when it is not null; a QueryPinInfo call
  // made just for the name still leaks the filter otherwise.
  IBaseFilter* pFilter;  // AddRef'd
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
  WCHAR achName[MAX_FILTER_NAME];
  // Null while the filter is in no graph. Otherwise the caller of QueryFilterInfo releases it, as
  // with PIN_INFO.
  IFilterGraph* pGraph;  // AddRef'd when not null
} FILTER_INFO;

// Buffer needs passed between pins and the allocator. cbBuffer excludes the prefix: with cbPrefix
// 16 and cbBuffer 1000, each buffer needs at least 1016 bytes, and the sample's data pointer comes
// after the 16.
typedef struct _AllocatorProperties {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
} ALLOCATOR_PROPERTIES;
// Four 32-bit LONGs with no padding. The check stops a member change from breaking the binary
// layout shared with other components.
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16, "ALLOCATOR_PROPERTIES is 16 bytes");

// IMemAllocator::GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
// Makes GetBuffer fail at once with VFW_E_TIMEOUT when no buffer is free, where it would otherwise
// block until a sample is returned or the allocator is decommitted.
#define AM_GBF_NOWAIT 4
#define AM_GBF_NODDSURFACELOCK 8

// IMediaSample2 property flags.
enum tagAM_SAMPLE_PROPERTY_FLAGS {
  // These are bits to be combined. A key frame with valid start and stop times has 0x1 + 0x10 +
  // 0x100 = 0x111.
  AM_SAMPLE_SPLICEPOINT = 0x1,
  AM_SAMPLE_PREROLL = 0x2,
  AM_SAMPLE_DATADISCONTINUITY = 0x4,
  AM_SAMPLE_TYPECHANGED = 0x8,
  // Covers the start time; the stop time has its own bit, AM_SAMPLE_STOPVALID, since a sample may
  // have a start and no stop.
  AM_SAMPLE_TIMEVALID = 0x10,
  AM_SAMPLE_TIMEDISCONTINUITY = 0x40,
  AM_SAMPLE_FLUSH_ON_PAUSE = 0x80,
  AM_SAMPLE_STOPVALID = 0x100,
  AM_SAMPLE_ENDOFSTREAM = 0x200,
};

// Merits of registered filters.
enum {
  // Higher merit is tried earlier when the graph looks for filters to complete a connection.
  // Filters at MERIT_DO_NOT_USE or below are passed over in that search and have to be added by
  // name or class id.
  MERIT_PREFERRED = 0x800000,
  MERIT_NORMAL = 0x600000,
  MERIT_UNLIKELY = 0x400000,
  MERIT_DO_NOT_USE = 0x200000,
  MERIT_SW_COMPRESSOR = 0x100000,
  // Ranks 0x50 above the software compressor. Both lie below MERIT_DO_NOT_USE, so automatic
  // connection does not pull a compressor into a playback graph.
  MERIT_HW_COMPRESSOR = 0x100050,
};

// Interlace flags of VIDEOINFOHEADER2.
#define AMINTERLACE_IsInterlaced 0x00000001
// Set when each sample holds one field; clear means a sample holds two interleaved fields.
#define AMINTERLACE_1FieldPerSample 0x00000002
#define AMINTERLACE_Field1First 0x00000004
#define AMINTERLACE_UNUSED 0x00000008
// The field pattern is a two-bit number, not separate flags, so mask first and then compare. For
// 0x25, which is interlaced, field 1 first and regular, 0x25 & 0x30 gives 0x20,
// FieldPatBothRegular. Testing for Field1Only with a bare AND can't work because its value is
// zero.
#define AMINTERLACE_FieldPatternMask 0x00000030
#define AMINTERLACE_FieldPatField1Only 0x00000000
#define AMINTERLACE_FieldPatField2Only 0x00000010
#define AMINTERLACE_FieldPatBothRegular 0x00000020
#define AMINTERLACE_FieldPatBothIrregular 0x00000030
// A second two-bit number, read by masking in the same way; zero means bob only.
#define AMINTERLACE_DisplayModeMask 0x000000c0
#define AMINTERLACE_DisplayModeBobOnly 0x00000000
#define AMINTERLACE_DisplayModeWeaveOnly 0x00000040
#define AMINTERLACE_DisplayModeBobOrWeave 0x00000080

// --- Enumerators ---------------------------------------------------------

struct IEnumPins : public IUnknown {
  // Hands out AddRef'd pins that the caller releases. S_OK means all cPins were delivered and
  // S_FALSE means fewer, so a loop must compare with S_OK: SUCCEEDED also accepts S_FALSE and
  // would run on past the end. pcFetched may be null only when cPins is 1. If the filter's pins
  // change, the call returns VFW_E_ENUM_OUT_OF_SYNC until Reset.
  STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cPins) = 0;
  STDMETHOD(Reset)() = 0;
  // The copy starts at the same position as the original and then advances on its own.
  STDMETHOD(Clone)(IEnumPins** ppEnum) = 0;
};

struct IEnumMediaTypes : public IUnknown {
  // Each returned record is a separate CoTaskMemAlloc allocation. The caller frees its format
  // block, releases pUnk and then frees the record itself.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cMediaTypes) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) = 0;
};

struct IEnumFilters : public IUnknown {
  // Follows the same contract as the pin enumerator: the filters come back AddRef'd, and adding or
  // removing filters puts the enumerator out of step until Reset.
  STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cFilters) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumFilters** ppEnum) = 0;
};

// --- Pins ----------------------------------------------------------------

struct IPin : public IUnknown {
  // Called on the output pin. It settles a media type, calls ReceiveConnection on the other pin
  // and, for memory transport, agrees on an allocator. pmt may be null or partly GUID_NULL, which
  // leaves the choice to the pins.
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
  // The input pin's half of Connect, called by the connecting output pin and not by applications.
  STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
  // Breaks only this pin's side, so the peer needs its own Disconnect; otherwise it still believes
  // it is connected. The filter should be stopped first.
  STDMETHOD(Disconnect)() = 0;
  // Returns an AddRef'd peer, or VFW_E_NOT_CONNECTED with a null pointer when there is none.
  STDMETHOD(ConnectedTo)(IPin** pPin) = 0;
  // Fills the caller's record with a copy, so the caller frees the format block but not the
  // record.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) = 0;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) = 0;
  // The string is allocated for the caller, who frees it with CoTaskMemFree. IBaseFilter::FindPin
  // turns the same id back into the pin.
  STDMETHOD(QueryId)(LPWSTR* Id) = 0;
  // S_FALSE means the type is refused, so compare with S_OK instead of using SUCCEEDED.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) = 0;
  // A two-call method: pass a null array to learn the count, then an array of that size. E_NOTIMPL
  // means that every input pin feeds every output pin.
  STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) = 0;
  // Arrives in order with the samples on the streaming thread, after the last Receive of the
  // stream.
  STDMETHOD(EndOfStream)() = 0;
  // Starts discarding data. It comes from outside the streaming thread and must not wait for a
  // Receive in progress, because its purpose is to unblock that call. Samples are refused until
  // EndFlush.
  STDMETHOD(BeginFlush)() = 0;
  // Ends the flush once queued data is gone; after it the pin accepts samples again. Each
  // BeginFlush must be paired with one, or the pin stays closed to data.
  STDMETHOD(EndFlush)() = 0;
  // Sent before the samples it applies to, whose time stamps are then relative to tStart.
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

// --- Samples and allocators ----------------------------------------------

struct IMediaSample : public IUnknown {
  // The pointer belongs to the sample and is good only while a reference to the sample is held.
  STDMETHOD(GetPointer)(BYTE** ppBuffer) = 0;
  // Capacity of the buffer in bytes. The valid part is GetActualDataLength, which may be smaller.
  STDMETHOD_(long, GetSize)() = 0;
  // Can succeed with VFW_S_NO_STOP_TIME when only the start is set, and fails with
  // VFW_E_SAMPLE_TIME_NOT_SET when neither is. These are stream times, relative to the moment
  // given to Run.
  STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  // Takes pointers so that null can clear the times, which matters because allocators recycle
  // samples.
  STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  // The answer is in the HRESULT: S_OK for yes, S_FALSE for no. IsPreroll and IsDiscontinuity work
  // alike, so SUCCEEDED can't be used as the test.
  STDMETHOD(IsSyncPoint)() = 0;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) = 0;
  STDMETHOD(IsPreroll)() = 0;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) = 0;
  STDMETHOD_(long, GetActualDataLength)() = 0;
  STDMETHOD(SetActualDataLength)(long length) = 0;
  // Returns S_FALSE and a null pointer when the type has not changed since the previous sample.
  // Otherwise the caller frees the record and its format block.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) = 0;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) = 0;
  STDMETHOD(IsDiscontinuity)() = 0;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) = 0;
  // Positions within the source, such as frame numbers, as opposed to the presentation times of
  // GetTime.
  STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
  STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

struct IMemAllocator : public IUnknown {
  // Allowed only while decommitted and with no buffers outstanding. The allocator may settle on
  // other numbers, so use pActual and not the request.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) = 0;
  // Allocates the memory; GetBuffer fails with VFW_E_NOT_COMMITTED before this.
  STDMETHOD(Commit)() = 0;
  // Wakes threads blocked in GetBuffer, which then fail. Memory held by samples still in use is
  // freed when the last of them is returned.
  STDMETHOD(Decommit)() = 0;
  // Blocks until a sample is free, unless AM_GBF_NOWAIT is given. The sample comes with one
  // reference, and the final Release puts it back into the pool.
  STDMETHOD(GetBuffer)
  (IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime, DWORD dwFlags) = 0;
  // Called by the sample itself when its reference count reaches zero; other code uses Release.
  STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) = 0;
};

struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) = 0;
  // Tells the input pin which allocator was chosen, which need not be the one it offered. With
  // bReadOnly set the pin must not change the data in place.
  STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) = 0;
  // The caller keeps its own reference, so a pin that holds the sample after returning must AddRef
  // it. S_FALSE tells the sender to stop, as happens during a flush, and is not an error.
  STDMETHOD(Receive)(IMediaSample* pSample) = 0;
  STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) = 0;
  // S_OK if Receive may block and S_FALSE if it won't. An upstream filter uses this to decide
  // whether it needs a thread of its own for delivery.
  STDMETHOD(ReceiveCanBlock)() = 0;
};

// --- Clocks --------------------------------------------------------------

struct IReferenceClock : public IUnknown {
  // Does not run backwards; S_FALSE says the time is unchanged since the last call.
  STDMETHOD(GetTime)(REFERENCE_TIME* pTime) = 0;
  // One-shot: the event is signalled when the clock reaches baseTime + streamTime. With a base of
  // 50,000,000 and a stream time of 10,000,000 that is at 60,000,000.
  STDMETHOD(AdviseTime)
  (REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent, DWORD_PTR* pdwAdviseCookie) = 0;
  // Releases the semaphore once per period from startTime on, until Unadvise. A semaphore keeps
  // the count if the waiter falls behind, where an event would lose ticks.
  STDMETHOD(AdvisePeriodic)
  (REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
   DWORD_PTR* pdwAdviseCookie) = 0;
  STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) = 0;
};

// --- Filters -------------------------------------------------------------

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) = 0;
};

struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() = 0;
  STDMETHOD(Pause)() = 0;
  // tStart is the clock time at which stream time is zero, so a sample stamped t is due at tStart
  // + t.
  STDMETHOD(Run)(REFERENCE_TIME tStart) = 0;
  // Pausing can finish later than the call that began it. VFW_S_STATE_INTERMEDIATE means the
  // change is still under way at the timeout, and VFW_S_CANT_CUE means a paused filter, typically
  // a live source, has no data to show. Both are success codes.
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
  // Null is a valid argument and means no clock, in which case renderers show samples as they
  // arrive.
  STDMETHOD(SetSyncSource)(IReferenceClock* pClock) = 0;
  STDMETHOD(GetSyncSource)(IReferenceClock** pClock) = 0;
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) = 0;
  STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) = 0;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) = 0;
  // Called by the graph on adding the filter, and with a null graph on removal. The filter keeps
  // pGraph without AddRef, because the graph already holds the filter and a second reference would
  // form a cycle.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) = 0;
  STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) = 0;
};

struct IAMFilterMiscFlags : public IUnknown {
  STDMETHOD_(ULONG, GetMiscFlags)() = 0;
};
#define AM_FILTER_MISC_FLAGS_IS_RENDERER 0x1
#define AM_FILTER_MISC_FLAGS_IS_SOURCE 0x2

struct ISpecifyPropertyPages : public IUnknown {
  // A counted array of class ids, the array from CoTaskMemAlloc.
  STDMETHOD(GetPages)(struct tagCAUUID* pPages) = 0;
};
// The caller of GetPages frees pElems with CoTaskMemFree. The method names this struct by its tag
// because the definition comes after it.
typedef struct tagCAUUID {
  ULONG cElems;
  GUID* pElems;
} CAUUID;

// --- The graph -----------------------------------------------------------

struct IFilterGraph : public IUnknown {
  // The graph takes its own reference. If the name is already used it may pick another and return
  // VFW_S_DUPLICATE_NAME.
  STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) = 0;
  STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) = 0;
  STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) = 0;
  STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
  // Connects the two pins with no filters between them, unlike IGraphBuilder::Connect.
  STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(Reconnect)(IPin* ppin) = 0;
  // Acts on this pin alone, so a connection is broken by calling it once for each end.
  STDMETHOD(Disconnect)(IPin* ppin) = 0;
  STDMETHOD(SetDefaultSyncSource)() = 0;
};

struct IGraphBuilder : public IFilterGraph {
  // May insert further filters, such as decoders, to join the pins. Those stay in the graph and
  // are not reported to the caller.
  STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) = 0;
  // Adds filters downstream until the stream ends in a renderer. Partial results can be success
  // codes, so check for more than failure.
  STDMETHOD(Render)(IPin* ppinOut) = 0;
  STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
  STDMETHOD(AddSourceFilter)(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
  // Takes a Win32 file handle and not a path. Call it with zero to stop logging before closing the
  // handle.
  STDMETHOD(SetLogFile)(DWORD_PTR hFile) = 0;
  STDMETHOD(Abort)() = 0;
  STDMETHOD(ShouldOperationContinue)() = 0;
};
// An alias, so the two names are one type and have the same methods. Code that needs the other
// interface id must pass IID_IFilterGraph2 explicitly.
typedef IGraphBuilder IFilterGraph2;

struct IMediaControl : public IDispatch {
  // Can return S_FALSE while some filters are still changing state; GetState then waits for the
  // transition.
  STDMETHOD(Run)() = 0;
  STDMETHOD(Pause)() = 0;
  STDMETHOD(Stop)() = 0;
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) = 0;
  STDMETHOD(RenderFile)(BSTR strFilename) = 0;
  STDMETHOD(AddSourceFilter)(BSTR strFilename, IDispatch** ppUnk) = 0;
  STDMETHOD(get_FilterCollection)(IDispatch** ppUnk) = 0;
  STDMETHOD(get_RegFilterCollection)(IDispatch** ppUnk) = 0;
  STDMETHOD(StopWhenReady)() = 0;
};

struct IMediaEvent : public IDispatch {
  // The graph owns this handle: wait on it, but never close it. It stays signalled while events
  // are queued.
  STDMETHOD(GetEventHandle)(OAEVENT* hEvent) = 0;
  // Removes one event from the queue. Every successful call must be followed by FreeEventParams
  // with the same three values, since the parameters may hold strings or references.
  STDMETHOD(GetEvent)(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) = 0;
  // Returns E_ABORT at the timeout, and fails if the graph isn't running. Completion does not stop
  // the graph.
  STDMETHOD(WaitForCompletion)(long msTimeout, long* pEvCode) = 0;
  STDMETHOD(CancelDefaultHandling)(long lEvCode) = 0;
  STDMETHOD(RestoreDefaultHandling)(long lEvCode) = 0;
  STDMETHOD(FreeEventParams)(long lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

struct IMediaEventEx : public IMediaEvent {
  // Posts lMsg to the window with lInstanceData as its lParam. The message only says that events
  // are waiting, so the handler should drain the queue with GetEvent. A null window ends the
  // notification, which should be done before the window goes away.
  STDMETHOD(SetNotifyWindow)(OAHWND hwnd, long lMsg, LONG_PTR lInstanceData) = 0;
  STDMETHOD(SetNotifyFlags)(long lNoNotifyFlags) = 0;
  STDMETHOD(GetNotifyFlags)(long* lplNoNotifyFlags) = 0;
};

struct IMediaEventSink : public IUnknown {
  // The filters' side of the event queue: what they send here comes out of IMediaEvent::GetEvent.
  STDMETHOD(Notify)(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

// Seeking (the renderer's position pass-through answers it from upstream).
enum AM_SEEKING_SeekingFlags {
  AM_SEEKING_NoPositioning = 0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  AM_SEEKING_IncrementalPositioning = 0x3,
  // The low two bits hold one of four positioning modes and the rest are modifiers. For 0x9, 0x9 &
  // 0x3 gives 1, absolute positioning, and the 0x8 left over is ReturnTime. Incremental has both
  // bits set, so testing only the absolute bit would match it too.
  AM_SEEKING_PositioningBitsMask = 0x3,
  AM_SEEKING_SeekToKeyFrame = 0x4,
  AM_SEEKING_ReturnTime = 0x8,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20,
};
enum AM_SEEKING_SEEKING_CAPABILITIES {
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20,
  AM_SEEKING_CanPlayBackwards = 0x40,
  AM_SEEKING_CanDoSegments = 0x80,
  AM_SEEKING_Source = 0x100,
};
struct IMediaSeeking : public IUnknown {
  STDMETHOD(GetCapabilities)(DWORD* pCapabilities) = 0;
  // pCapabilities goes in as the wanted AM_SEEKING_Can bits and comes back as those available.
  // S_OK means all of them, S_FALSE only some.
  STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) = 0;
  STDMETHOD(IsFormatSupported)(const GUID* pFormat) = 0;
  STDMETHOD(QueryPreferredFormat)(GUID* pFormat) = 0;
  STDMETHOD(GetTimeFormat)(GUID* pFormat) = 0;
  STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) = 0;
  // Changes the unit of every position and duration here, for instance to frames. Allowed only
  // while the graph is stopped.
  STDMETHOD(SetTimeFormat)(const GUID* pFormat) = 0;
  STDMETHOD(GetDuration)(LONGLONG* pDuration) = 0;
  STDMETHOD(GetStopPosition)(LONGLONG* pStop) = 0;
  STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) = 0;
  STDMETHOD(ConvertTimeFormat)
  (LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source, const GUID* pSourceFormat) = 0;
  // Each pointer is read according to its own flags word, so one call can move the current
  // position and leave the stop position alone with NoPositioning. With ReturnTime the value is
  // written back as a reference time.
  STDMETHOD(SetPositions)(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
  STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
  STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
  STDMETHOD(SetRate)(double dRate) = 0;
  STDMETHOD(GetRate)(double* pdRate) = 0;
  STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) = 0;
};

// --- Device and stream control -------------------------------------------

struct IKsPropertySet : public IUnknown {
  // The instance data and property data are sized in bytes by the caller, and their layout depends
  // on the set and the id.
  STDMETHOD(Set)
  (REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
   DWORD cbPropData) = 0;
  STDMETHOD(Get)
  (REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
   DWORD cbPropData, DWORD* pcbReturned) = 0;
  // Fills pTypeSupport with the KSPROPERTY_SUPPORT bits below; 3 means the property can be both
  // read and written.
  STDMETHOD(QuerySupported)(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) = 0;
};
#define KSPROPERTY_SUPPORT_GET 1
#define KSPROPERTY_SUPPORT_SET 2
// The pin-category property set and its one property.
#define AMPROPERTY_PIN_CATEGORY 0

// The range of formats behind one entry of GetStreamCaps. Sizes between the minimum and maximum
// step by the granularity: from a width of 160 with a step of 16, the next is 176.
typedef struct _VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  // Frame durations in 100-nanosecond units, so the minimum interval is the highest rate: 333,333
  // is about 30 frames per second.
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
} VIDEO_STREAM_CONFIG_CAPS;
// The members before MinFrameInterval take 100 bytes, and 4 bytes of padding align it at 104. Two
// 8-byte and two 4-byte members then end at 128.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128, "VIDEO_STREAM_CONFIG_CAPS is 128 bytes");

typedef struct _AUDIO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG MinimumChannels;
  ULONG MaximumChannels;
  ULONG ChannelsGranularity;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG BitsPerSampleGranularity;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
  ULONG SampleFrequencyGranularity;
} AUDIO_STREAM_CONFIG_CAPS;

struct IAMStreamConfig : public IUnknown {
  STDMETHOD(SetFormat)(AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(GetFormat)(AM_MEDIA_TYPE** ppmt) = 0;
  // piSize gives the bytes needed for the pSCC buffer of GetStreamCaps; piCount bounds its index.
  STDMETHOD(GetNumberOfCapabilities)(int* piCount, int* piSize) = 0;
  // pSCC is untyped because it receives the video or the audio record, depending on the stream.
  // The caller frees the media type.
  STDMETHOD(GetStreamCaps)(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) = 0;
};

// External devices (deck control).
struct IAMExtDevice : public IUnknown {
  STDMETHOD(GetCapability)(long Capability, long* pValue, double* pdblValue) = 0;
  STDMETHOD(get_ExternalDeviceID)(LPOLESTR* ppszData) = 0;
  STDMETHOD(get_ExternalDeviceVersion)(LPOLESTR* ppszData) = 0;
  STDMETHOD(put_DevicePower)(long PowerMode) = 0;
  STDMETHOD(get_DevicePower)(long* pPowerMode) = 0;
  STDMETHOD(Calibrate)(HEVENT hEvent, long Mode, long* pStatus) = 0;
  STDMETHOD(put_DevicePort)(long DevicePort) = 0;
  STDMETHOD(get_DevicePort)(long* pDevicePort) = 0;
};

struct IAMExtTransport : public IUnknown {
  STDMETHOD(GetCapability)(long Capability, long* pValue, double* pdblValue) = 0;
  STDMETHOD(put_MediaState)(long State) = 0;
  STDMETHOD(get_MediaState)(long* pState) = 0;
  STDMETHOD(put_LocalControl)(long State) = 0;
  STDMETHOD(get_LocalControl)(long* pState) = 0;
  STDMETHOD(GetStatus)(long StatusItem, long* pValue) = 0;
  STDMETHOD(GetTransportBasicParameters)(long Param, long* pValue, LPOLESTR* ppszData) = 0;
  STDMETHOD(SetTransportBasicParameters)(long Param, long Value, LPCOLESTR pszData) = 0;
  STDMETHOD(GetTransportVideoParameters)(long Param, long* pValue) = 0;
  STDMETHOD(SetTransportVideoParameters)(long Param, long Value) = 0;
  STDMETHOD(GetTransportAudioParameters)(long Param, long* pValue) = 0;
  STDMETHOD(SetTransportAudioParameters)(long Param, long Value) = 0;
  STDMETHOD(put_Mode)(long Mode) = 0;
  STDMETHOD(get_Mode)(long* pMode) = 0;
  STDMETHOD(put_Rate)(double dblRate) = 0;
  STDMETHOD(get_Rate)(double* pdblRate) = 0;
  STDMETHOD(GetChase)(long* pEnabled, long* pOffset, HEVENT* phEvent) = 0;
  STDMETHOD(SetChase)(long Enable, long Offset, HEVENT hEvent) = 0;
  STDMETHOD(GetBump)(long* pSpeed, long* pDuration) = 0;
  STDMETHOD(SetBump)(long Speed, long Duration) = 0;
  STDMETHOD(get_AntiClogControl)(long* pEnabled) = 0;
  STDMETHOD(put_AntiClogControl)(long Enable) = 0;
  STDMETHOD(GetEditPropertySet)(long EditID, long* pState) = 0;
  // The id is passed by pointer because registering a new edit property set returns its id here.
  STDMETHOD(SetEditPropertySet)(long* pEditID, long State) = 0;
  STDMETHOD(GetEditProperty)(long EditID, long Param, long* pValue) = 0;
  STDMETHOD(SetEditProperty)(long EditID, long Param, long Value) = 0;
  STDMETHOD(get_EditStart)(long* pValue) = 0;
  STDMETHOD(put_EditStart)(long Value) = 0;
};

// Timecode as the timecode reader gives it.
typedef struct tagTIMECODE {
  WORD wFrameRate;
  WORD wFrameFract;
  DWORD dwFrames;
} TIMECODE;
typedef struct tagTIMECODE_SAMPLE {
  LONGLONG qwTick;
  TIMECODE timecode;
  DWORD dwUser;
  DWORD dwFlags;
} TIMECODE_SAMPLE;
// The 8-byte tick, the 8-byte TIMECODE and two DWORDs, with no padding.
static_assert(sizeof(TIMECODE_SAMPLE) == 24, "TIMECODE_SAMPLE is 24 bytes");
#define ED_DEVCAP_TIMECODE_READ 4121
#define ED_TIMECODE_SMPTE 4160

struct IAMTimecodeReader : public IUnknown {
  STDMETHOD(GetTCRMode)(long Param, long* pValue) = 0;
  STDMETHOD(SetTCRMode)(long Param, long Value) = 0;
  STDMETHOD(put_VITCLine)(long Line) = 0;
  STDMETHOD(get_VITCLine)(long* pLine) = 0;
  STDMETHOD(GetTimecode)(TIMECODE_SAMPLE* pTimecodeSample) = 0;
};

// --- Registration, enumeration by category, capture graphs ---------------

typedef struct _REGPINTYPES {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
} REGPINTYPES;

typedef struct _REGFILTERPINS {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
} REGFILTERPINS;

typedef struct _REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
} REGPINMEDIUM;

#define REG_PINFLAG_B_ZERO 0x1
#define REG_PINFLAG_B_RENDERER 0x2
#define REG_PINFLAG_B_MANY 0x4
#define REG_PINFLAG_B_OUTPUT 0x8

typedef struct _REGFILTERPINS2 {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM* lpMedium;
  const CLSID* clsPinCategory;
} REGFILTERPINS2;

// dwVersion says which half of the union is live. The two counts overlap, as do the two array
// pointers, so a wrong version makes one kind of pin record be read as the other.
typedef struct _REGFILTER2 {
  DWORD dwVersion;  // 1: rgPins, 2: rgPins2
  DWORD dwMerit;
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS* rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2* rgPins2;
    };
  };
} REGFILTER2;

struct IEnumRegFilters;
struct IMoniker;
struct IEnumMoniker;

struct IFilterMapper2 : public IUnknown {
  STDMETHOD(CreateCategory)(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
  STDMETHOD(UnregisterFilter)(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
  STDMETHOD(RegisterFilter)
  (REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
   LPCOLESTR szInstance, const REGFILTER2* prf2) = 0;
  // The counts are of type pairs and not of GUIDs: with cInputTypes 2, pInputTypes holds four
  // GUIDs, major then subtype for each pair.
  STDMETHOD(EnumMatchingFilters)
  (IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit, BOOL bInputNeeded,
   DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn,
   BOOL bRender, BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
   const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) = 0;
};

struct IErrorLog;
struct IPropertyBag : public IUnknown {
  // The type set in pVar on entry is the one asked for, with VT_EMPTY accepting any. The caller
  // clears the variant afterwards, since strings arrive as BSTRs.
  STDMETHOD(Read)(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
  STDMETHOD(Write)(LPCOLESTR pszPropName, VARIANT* pVar) = 0;
};

struct IBindCtx;
// A moniker as the device enumerator hands one out: bound to its object or to
// its property bag. The naming and comparison methods of a full moniker are
// not part of it.
struct IMoniker : public IPersist {
  // Creates the object, for a device its capture filter. Reading the property bag through
  // BindToStorage is cheaper when just the name is wanted.
  STDMETHOD(BindToObject)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
  STDMETHOD(BindToStorage)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
  STDMETHOD(GetDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
};

struct IEnumMoniker : public IUnknown {
  STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) = 0;
  STDMETHOD(Skip)(ULONG celt) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumMoniker** ppenum) = 0;
};

#define CDEF_CLASS_DEFAULT 0x0001
#define CDEF_BYPASS_CLASS_MANAGER 0x0002
#define CDEF_MERIT_ABOVE_DO_NOT_USE 0x0008
#define CDEF_DEVMON_CMGR_DEVICE 0x0010
#define CDEF_DEVMON_DMO 0x0020
#define CDEF_DEVMON_PNP_DEVICE 0x0040
#define CDEF_DEVMON_FILTER 0x0080

struct ICreateDevEnum : public IUnknown {
  // S_FALSE with no enumerator when the category is empty or unknown.
  STDMETHOD(CreateClassEnumerator)
  (REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD dwFlags) = 0;
};

struct IAMCopyCaptureFileProgress;
struct IFileSinkFilter;
// Builds capture graphs on a graph supplied by the caller. SetFiltergraph comes first if the
// caller wants its own graph used.
struct ICaptureGraphBuilder2 : public IUnknown {
  STDMETHOD(SetFiltergraph)(IGraphBuilder* pfg) = 0;
  STDMETHOD(GetFiltergraph)(IGraphBuilder** ppfg) = 0;
  STDMETHOD(SetOutputFileName)
  (const GUID* pType, LPCOLESTR lpstrFile, IBaseFilter** ppf, IFileSinkFilter** ppSink) = 0;
  STDMETHOD(FindInterface)
  (const GUID* pCategory, const GUID* pType, IBaseFilter* pf, REFIID riid, void** ppint) = 0;
  // pSource is an IUnknown because it may be a filter or a pin. Null for pfCompressor means no
  // compression, and null for pfRenderer picks a default renderer.
  STDMETHOD(RenderStream)
  (const GUID* pCategory, const GUID* pType, IUnknown* pSource, IBaseFilter* pfCompressor,
   IBaseFilter* pfRenderer) = 0;
  STDMETHOD(ControlStream)
  (const GUID* pCategory, const GUID* pType, IBaseFilter* pFilter, REFERENCE_TIME* pstart,
   REFERENCE_TIME* pstop, WORD wStartCookie, WORD wStopCookie) = 0;
  STDMETHOD(AllocCapFile)(LPCOLESTR lpstr, DWORDLONG dwlSize) = 0;
  STDMETHOD(CopyCaptureFile)
  (LPOLESTR lpwstrOld, LPOLESTR lpwstrNew, int fAllowEscAbort, IAMCopyCaptureFileProgress* pCallback) = 0;
  // num is a zero-based index among the pins that match the other conditions, so 0 asks for the
  // first.
  STDMETHOD(FindPin)
  (IUnknown* pSource, PIN_DIRECTION pindir, const GUID* pCategory, const GUID* pType, BOOL fUnconnected,
   int num, IPin** ppPin) = 0;
};

// A source that reads a file.
struct IFileSourceFilter : public IUnknown {
  STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};

// --- Writing files ---------------------------------------------------------

// A filter that writes to a named file.
struct IFileSinkFilter : public IUnknown {
  STDMETHOD(SetFileName)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};

// The AVI multiplexer's settings: the master stream and the AVI 1.0 index
// (idx1) written beside the stream.
struct IConfigAviMux : public IUnknown {
  STDMETHOD(SetMasterStream)(LONG iStream) = 0;
  STDMETHOD(GetMasterStream)(LONG* pStream) = 0;
  STDMETHOD(SetOutputCompatibilityIndex)(BOOL fOldIndex) = 0;
  STDMETHOD(GetOutputCompatibilityIndex)(BOOL* pfOldIndex) = 0;
};

typedef enum _InterleavingMode {
  INTERLEAVE_NONE = 0,
  INTERLEAVE_CAPTURE = 1,
  INTERLEAVE_FULL = 2,
  INTERLEAVE_NONE_BUFFERED = 3
} InterleavingMode;

struct IConfigInterleaving : public IUnknown {
  STDMETHOD(put_Mode)(InterleavingMode mode) = 0;
  STDMETHOD(get_Mode)(InterleavingMode* pMode) = 0;
  // Both values are in 100-nanosecond units; interleaving every half second is 5,000,000.
  STDMETHOD(put_Interleaving)(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll) = 0;
  STDMETHOD(get_Interleaving)(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll) = 0;
};

// --- Compressors -----------------------------------------------------------

struct IAMVideoCompression : public IUnknown {
  STDMETHOD(put_KeyFrameRate)(long KeyFrameRate) = 0;
  STDMETHOD(get_KeyFrameRate)(long* pKeyFrameRate) = 0;
  STDMETHOD(put_PFramesPerKeyFrame)(long PFramesPerKeyFrame) = 0;
  STDMETHOD(get_PFramesPerKeyFrame)(long* pPFramesPerKeyFrame) = 0;
  STDMETHOD(put_Quality)(double Quality) = 0;
  STDMETHOD(get_Quality)(double* pQuality) = 0;
  STDMETHOD(put_WindowSize)(DWORDLONG WindowSize) = 0;
  STDMETHOD(get_WindowSize)(DWORDLONG* pWindowSize) = 0;
  STDMETHOD(GetInfo)
  (LPWSTR pszVersion, int* pcbVersion, LPWSTR pszDescription, int* pcbDescription, long* pDefaultKeyFrameRate,
   long* pDefaultPFramesPerKey, double* pDefaultQuality, long* pCapabilities) = 0;
  STDMETHOD(OverrideKeyFrame)(long FrameNumber) = 0;
  STDMETHOD(OverrideFrameSize)(long FrameNumber, long Size) = 0;
};

// The DV stream's description (the DVINFO format block): the source and
// source-control packs of the first and second audio blocks and of video.
typedef struct tag_DVINFO {
  DWORD dwDVAAuxSrc;
  DWORD dwDVAAuxCtl;
  DWORD dwDVAAuxSrc1;
  DWORD dwDVAAuxCtl1;
  DWORD dwDVVAuxSrc;
  DWORD dwDVVAuxCtl;
  DWORD dwDVReserved[2];
} DVINFO, *PDVINFO;
// Eight DWORDs, counting the two reserved ones: 8 * 4 = 32.
static_assert(sizeof(DVINFO) == 32, "DVINFO is 32 bytes");

enum _DVENCODERVIDEOFORMAT { DVENCODERVIDEOFORMAT_NTSC = 2000, DVENCODERVIDEOFORMAT_PAL = 2001 };
enum _DVENCODERFORMAT {
  DVENCODERFORMAT_DVSD = 2007,
  DVENCODERFORMAT_DVHD = 2008,
  DVENCODERFORMAT_DVSL = 2009
};
enum _DVENCODERRESOLUTION {
  DVENCODERRESOLUTION_720x480 = 2012,
  DVENCODERRESOLUTION_360x240 = 2013,
  DVENCODERRESOLUTION_180x120 = 2014,
  DVENCODERRESOLUTION_88x60 = 2015
};

// The format and resolution arguments are ints carrying the _DVENCODER enum values above. fDVInfo
// says whether sDVInfo is to be used.
struct IDVEnc : public IUnknown {
  STDMETHOD(get_IFormatResolution)
  (int* VideoFormat, int* DVFormat, int* Resolution, BYTE fDVInfo, DVINFO* sDVInfo) = 0;
  STDMETHOD(put_IFormatResolution)
  (int VideoFormat, int DVFormat, int Resolution, BYTE fDVInfo, DVINFO* sDVInfo) = 0;
};

// --- The sample grabber ----------------------------------------------------

struct ISampleGrabberCB : public IUnknown {
  // Runs on the streaming thread, so slow work here holds up the stream. AddRef the sample to keep
  // it after returning.
  STDMETHOD(SampleCB)(double SampleTime, IMediaSample* pSample) = 0;
  // The buffer is valid only during the call, and BufferLen is in bytes.
  STDMETHOD(BufferCB)(double SampleTime, BYTE* pBuffer, long BufferLen) = 0;
};

struct ISampleGrabber : public IUnknown {
  STDMETHOD(SetOneShot)(BOOL OneShot) = 0;
  // Set before the pins are connected, since it limits which types the grabber accepts.
  STDMETHOD(SetMediaType)(const AM_MEDIA_TYPE* pType) = 0;
  STDMETHOD(GetConnectedMediaType)(AM_MEDIA_TYPE* pType) = 0;
  STDMETHOD(SetBufferSamples)(BOOL BufferThem) = 0;
  // Needs SetBufferSamples to have been turned on. Pass a null pBuffer to learn the size, then
  // call again. The size is in bytes although pBuffer is a long pointer.
  STDMETHOD(GetCurrentBuffer)(long* pBufferSize, long* pBuffer) = 0;
  STDMETHOD(GetCurrentSample)(IMediaSample** ppSample) = 0;
  // WhichMethodToCallback is 0 for SampleCB and 1 for BufferCB. A null callback cancels.
  STDMETHOD(SetCallback)(ISampleGrabberCB* pCallback, long WhichMethodToCallback) = 0;
};

extern "C" {
// Declarations only, so a program using these ids must link their definitions. C linkage keeps the
// names unmangled.
extern const IID IID_IPin, IID_IEnumPins, IID_IEnumMediaTypes, IID_IEnumFilters, IID_IMediaSample,
    IID_IMediaSample2, IID_IMemAllocator, IID_IMemInputPin, IID_IReferenceClock, IID_IPersist,
    IID_IMediaFilter, IID_IBaseFilter, IID_IAMFilterMiscFlags, IID_ISpecifyPropertyPages, IID_IFilterGraph,
    IID_IGraphBuilder, IID_IFilterGraph2, IID_IMediaControl, IID_IMediaEvent, IID_IMediaEventEx,
    IID_IMediaEventSink, IID_IMediaSeeking, IID_IMediaPosition, IID_IKsPropertySet, IID_IAMStreamConfig,
    IID_IAMExtDevice, IID_IAMExtTransport, IID_IAMTimecodeReader, IID_IFilterMapper2, IID_IPropertyBag,
    IID_IMoniker, IID_IEnumMoniker, IID_ICreateDevEnum, IID_ICaptureGraphBuilder2, IID_ISampleGrabber,
    IID_ISampleGrabberCB, IID_IFileSourceFilter, IID_IFileSinkFilter, IID_IConfigAviMux,
    IID_IConfigInterleaving, IID_IAMVideoCompression, IID_IDVEnc;
}

// Pairs each interface type with its id. An interface added above needs its IID in the list and a
// line here. IFilterGraph2 has no line, being the same type as IGraphBuilder.
TARN_DEFINE_UUIDOF(IPin, IID_IPin)
TARN_DEFINE_UUIDOF(IEnumPins, IID_IEnumPins)
TARN_DEFINE_UUIDOF(IEnumMediaTypes, IID_IEnumMediaTypes)
TARN_DEFINE_UUIDOF(IEnumFilters, IID_IEnumFilters)
TARN_DEFINE_UUIDOF(IMediaSample, IID_IMediaSample)
TARN_DEFINE_UUIDOF(IMemAllocator, IID_IMemAllocator)
TARN_DEFINE_UUIDOF(IMemInputPin, IID_IMemInputPin)
TARN_DEFINE_UUIDOF(IReferenceClock, IID_IReferenceClock)
TARN_DEFINE_UUIDOF(IPersist, IID_IPersist)
TARN_DEFINE_UUIDOF(IMediaFilter, IID_IMediaFilter)
TARN_DEFINE_UUIDOF(IBaseFilter, IID_IBaseFilter)
TARN_DEFINE_UUIDOF(IAMFilterMiscFlags, IID_IAMFilterMiscFlags)
TARN_DEFINE_UUIDOF(ISpecifyPropertyPages, IID_ISpecifyPropertyPages)
TARN_DEFINE_UUIDOF(IFilterGraph, IID_IFilterGraph)
TARN_DEFINE_UUIDOF(IGraphBuilder, IID_IGraphBuilder)
TARN_DEFINE_UUIDOF(IMediaControl, IID_IMediaControl)
TARN_DEFINE_UUIDOF(IMediaEvent, IID_IMediaEvent)
TARN_DEFINE_UUIDOF(IMediaEventEx, IID_IMediaEventEx)
TARN_DEFINE_UUIDOF(IMediaEventSink, IID_IMediaEventSink)
TARN_DEFINE_UUIDOF(IMediaSeeking, IID_IMediaSeeking)
TARN_DEFINE_UUIDOF(IKsPropertySet, IID_IKsPropertySet)
TARN_DEFINE_UUIDOF(IAMStreamConfig, IID_IAMStreamConfig)
TARN_DEFINE_UUIDOF(IAMExtDevice, IID_IAMExtDevice)
TARN_DEFINE_UUIDOF(IAMExtTransport, IID_IAMExtTransport)
TARN_DEFINE_UUIDOF(IAMTimecodeReader, IID_IAMTimecodeReader)
TARN_DEFINE_UUIDOF(IFilterMapper2, IID_IFilterMapper2)
TARN_DEFINE_UUIDOF(IPropertyBag, IID_IPropertyBag)
TARN_DEFINE_UUIDOF(IMoniker, IID_IMoniker)
TARN_DEFINE_UUIDOF(IEnumMoniker, IID_IEnumMoniker)
TARN_DEFINE_UUIDOF(ICreateDevEnum, IID_ICreateDevEnum)
TARN_DEFINE_UUIDOF(ICaptureGraphBuilder2, IID_ICaptureGraphBuilder2)
TARN_DEFINE_UUIDOF(ISampleGrabber, IID_ISampleGrabber)
TARN_DEFINE_UUIDOF(ISampleGrabberCB, IID_ISampleGrabberCB)
TARN_DEFINE_UUIDOF(IFileSourceFilter, IID_IFileSourceFilter)
TARN_DEFINE_UUIDOF(IFileSinkFilter, IID_IFileSinkFilter)
TARN_DEFINE_UUIDOF(IConfigAviMux, IID_IConfigAviMux)
TARN_DEFINE_UUIDOF(IConfigInterleaving, IID_IConfigInterleaving)
TARN_DEFINE_UUIDOF(IAMVideoCompression, IID_IAMVideoCompression)
TARN_DEFINE_UUIDOF(IDVEnc, IID_IDVEnc)
