// The QuickTime runtime as the wrapper reaches it: bound at run time, not
// linked. The runtime module is looked up among the modules already loaded,
// then in the program's folder, then in the folder the QuickTime installation
// names in the registry. Each call below goes to the runtime's export of that
// name; while the runtime cannot be found (or lacks a call) a call answers as
// a missing runtime does: fnfErr, or nothing.
#pragma once

#include <type_traits>

#include "Movies.h"

namespace txqt::rt {

// return type, name, parameters, arguments
#define TXQT_RUNTIME_CALLS(X)                                                                               \
  X(OSErr, InitializeQTML, (long flags), (flags))                                                           \
  X(void, TerminateQTML, (), ())                                                                            \
  X(OSErr, EnterMovies, (), ())                                                                             \
  X(void, ExitMovies, (), ())                                                                               \
  X(Handle, NewHandleClear, (long size), (size))                                                            \
  X(long, GetHandleSize, (Handle h), (h))                                                                   \
  X(void, DisposeHandle, (Handle h), (h))                                                                   \
  X(OSErr, NativePathNameToFSSpec, (const char* path, FSSpec* fileSpec, long flags),                        \
    (path, fileSpec, flags))                                                                                \
  X(OSErr, OpenMovieFile, (const FSSpec* fileSpec, short* refNum, int8_t permission),                       \
    (fileSpec, refNum, permission))                                                                         \
  X(OSErr, NewMovieFromFile,                                                                                \
    (Movie * movie, short refNum, short* resId, unsigned char* resName, short flags,                        \
     unsigned char* dataRefWasChanged),                                                                     \
    (movie, refNum, resId, resName, flags, dataRefWasChanged))                                              \
  X(OSErr, CreateMovieFile,                                                                                 \
    (const FSSpec* fileSpec, OSType creator, short scriptTag, long flags, short* refNum, Movie* movie),     \
    (fileSpec, creator, scriptTag, flags, refNum, movie))                                                   \
  X(OSErr, AddMovieResource, (Movie movie, short refNum, short* resId, const unsigned char* resName),       \
    (movie, refNum, resId, resName))                                                                        \
  X(OSErr, CloseMovieFile, (short refNum), (refNum))                                                        \
  X(void, DisposeMovie, (Movie movie), (movie))                                                             \
  X(void, SetMovieTimeScale, (Movie movie, TimeScale scale), (movie, scale))                                \
  X(Track, GetMovieIndTrackType, (Movie movie, long index, OSType type, long flags),                        \
    (movie, index, type, flags))                                                                            \
  X(Track, NewMovieTrack, (Movie movie, Fixed width, Fixed height, short volume),                           \
    (movie, width, height, volume))                                                                         \
  X(Media, GetTrackMedia, (Track track), (track))                                                           \
  X(Media, NewTrackMedia,                                                                                   \
    (Track track, OSType mediaType, TimeScale scale, Handle dataRef, OSType dataRefType),                   \
    (track, mediaType, scale, dataRef, dataRefType))                                                        \
  X(OSErr, BeginMediaEdits, (Media media), (media))                                                         \
  X(OSErr, EndMediaEdits, (Media media), (media))                                                           \
  X(TimeScale, GetMediaTimeScale, (Media media), (media))                                                   \
  X(TimeValue, GetMediaDuration, (Media media), (media))                                                    \
  X(long, GetMediaSampleCount, (Media media), (media))                                                      \
  X(void, GetMediaSampleDescription, (Media media, long index, SampleDescriptionHandle description),        \
    (media, index, description))                                                                            \
  X(OSErr, GetMediaSampleReference,                                                                         \
    (Media media, TimeValue time, int64_t * dataOffset, long* size, TimeValue* sampleTime),                 \
    (media, time, dataOffset, size, sampleTime))                                                            \
  X(OSErr, AddMediaSampleReference,                                                                         \
    (Media media, long dataOffset, unsigned long size, TimeValue durationPerSample,                         \
     SampleDescriptionHandle description, long numberOfSamples, short sampleFlags, TimeValue* sampleTime),  \
    (media, dataOffset, size, durationPerSample, description, numberOfSamples, sampleFlags, sampleTime))    \
  X(OSErr, InsertMediaIntoTrack,                                                                            \
    (Track track, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed mediaRate),     \
    (track, trackStart, mediaTime, mediaDuration, mediaRate))                                               \
  X(OSErr, AddImageDescriptionExtension,                                                                    \
    (ImageDescriptionHandle description, Handle extension, long idType), (description, extension, idType))  \
  X(OSErr, GetImageDescriptionExtension,                                                                    \
    (ImageDescriptionHandle description, Handle * extension, long idType, long index),                      \
    (description, extension, idType, index))                                                                \
  X(OSErr, SoundConverterOpen,                                                                              \
    (const AudioStreamDescription* input, const AudioStreamDescription* output, SoundConverter* converter), \
    (input, output, converter))                                                                             \
  X(OSErr, SoundConverterConvertBuffer,                                                                     \
    (SoundConverter converter, const void* input, unsigned long inputFrames, void* output,                  \
     unsigned long* outputFrames, unsigned long* outputBytes),                                              \
    (converter, input, inputFrames, output, outputFrames, outputBytes))                                     \
  X(OSErr, SoundConverterClose, (SoundConverter converter), (converter))

// One pointer for each entry of TXQT_RUNTIME_CALLS, null until bound. The same list makes these
// members, the export lookups in BindCalls and the forwarders below, so a call is added or changed
// in one place. Each entry is also a requirement: if the runtime lacks a single export, Bound()
// answers null and every forwarder acts as if no runtime were there. Bound() fills a local table
// and copies it to the shared one only when complete, so callers don't meet a half-filled table.
struct Calls {
// Turns X(OSErr, CloseMovieFile, (short refNum), (refNum)) into the member "OSErr(*CloseMovieFile)
// (short refNum) = nullptr;". The params column brings its own parentheses, and args is not used
// here. BindCalls casts the export's address to this same pointer type without any check against
// the module, so a wrong signature in the list still compiles and binds.
#define TXQT_RUNTIME_POINTER(ret, name, params, args) ret(*name) params = nullptr;
  TXQT_RUNTIME_CALLS(TXQT_RUNTIME_POINTER)
#undef TXQT_RUNTIME_POINTER
};

// The bound calls, binding on first use; null while the runtime cannot be
// found or lacks one of the calls.
const Calls* Bound();

// The answer of a forwarder when Bound() gives null, picked from the return type alone.
// EnterMovies answers fnfErr, ExitMovies does nothing, and GetHandleSize answers 0. For calls that
// don't return OSErr, a zero or null answer therefore doesn't by itself tell a caller that the
// runtime is missing.
template <typename R>
R Missing() {
  // The choice has to be made with if constexpr: branches not taken are dropped for each R, so
  // Missing<void> contains no return with a value. With a plain if, all branches would have to
  // compile for every type, and void would not. For void, neither branch remains and the function
  // simply ends.
  if constexpr (std::is_same_v<R, OSErr>)
    return fnfErr;
  else if constexpr (!std::is_void_v<R>)
    return R{};
}

// Defines a function with the listed name and parameters. It asks Bound() on each call, which
// costs one atomic load once the runtime is bound; before that each call searches again, so a
// runtime installed later is picked up without a restart. When the runtime is missing the
// arguments are not touched: OpenMovieFile answers fnfErr and leaves *refNum as the caller set it,
// so the result must be checked before outputs are used. "calls->name" picks the table's member,
// not this function, so the forwarder doesn't call itself. Returning a void call's expression is
// legal, which lets one macro serve all return types.
#define TXQT_RUNTIME_FORWARD(ret, name, params, args) \
  inline ret name params {                            \
    const Calls* calls = Bound();                     \
    if (calls == nullptr) return Missing<ret>();      \
    return calls->name args;                          \
  }
// Has to follow Calls, Bound() and Missing(), which the generated bodies use. The functions land
// in txqt::rt, where callers use them like linked ones without testing Bound() themselves. Only
// the helper macro is undefined afterwards; TXQT_RUNTIME_CALLS stays defined because
// runtime_binding.cpp expands it again to look up the exports.
TXQT_RUNTIME_CALLS(TXQT_RUNTIME_FORWARD)
#undef TXQT_RUNTIME_FORWARD

}  // namespace txqt::rt
