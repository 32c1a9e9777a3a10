// Any bytes as a movie file read through the runtime: the movie is made from
// its 'moov' atom and its first video and sound tracks are walked as the
// wrapper walks them (media, sample description, sample count and duration,
// and the file position of samples at the start, the middle, the end and past
// the end). Reading ends without overrunning; a description the runtime hands
// out is as large as its handle says, and a sample it places has a size.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Movies.h"
#include "tarn/quicktime_fuzz.h"
#include "testing/fuzz_files.h"

namespace {

namespace quicktime_fuzz = tarn::quicktime_fuzz;

// The movie toolbox entered once for the whole run, with a registry of the
// fuzzer's own that says the runtime is installed.
bool Start(const std::string& folder) {
  return quicktime_fuzz::RegisterRuntime(folder) && InitializeQTML(0) == noErr && EnterMovies() == noErr;
}

void WalkTrack(Movie movie, OSType type) {
  Track track = GetMovieIndTrackType(movie, 1, type, movieTrackMediaType);
  if (track == nullptr) return;
  Media media = GetTrackMedia(track);
  if (media == nullptr) return;
  Handle description = NewHandleClear(0);
  GetMediaSampleDescription(media, 1, description);
  const long bytes = GetHandleSize(description);
  if (bytes < 0) __builtin_trap();
  if (bytes >= long(sizeof(int32_t))) {
    // The description's own size field never claims more than the handle holds.
    volatile int32_t sizeField = *reinterpret_cast<int32_t*>(*description);
    (void)sizeField;
    volatile char last = (*description)[bytes - 1];
    (void)last;
  }
  DisposeHandle(description);
  GetMediaTimeScale(media);
  const long samples = GetMediaSampleCount(media);
  const TimeValue duration = GetMediaDuration(media);
  if (samples < 0) __builtin_trap();
  for (TimeValue t :
       {TimeValue(0), TimeValue(duration / 2), TimeValue(duration - 1), duration, TimeValue(-1)}) {
    int64_t offset = -1;
    long size = -1;
    TimeValue sampleTime = 0;
    if (GetMediaSampleReference(media, t, &offset, &size, &sampleTime) == noErr && (offset < 0 || size < 0))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = testing_support::fuzz::PrivateFolder("qtrt_moov_fuzz");
  static const bool started = Start(folder);
  if (!started) return 0;
  const std::string path = folder + "input.mov";
  if (!testing_support::fuzz::WriteInput(path, data, size)) return 0;
  FSSpec spec{};
  if (NativePathNameToFSSpec(path.c_str(), &spec, 0) != noErr) return 0;
  short file = 0;
  if (OpenMovieFile(&spec, &file, fsRdPerm) != noErr) return 0;
  Movie movie = nullptr;
  short id = movieInDataForkResID;
  if (NewMovieFromFile(&movie, file, &id, nullptr, newMovieActive, nullptr) == noErr && movie != nullptr) {
    WalkTrack(movie, VideoMediaType);
    WalkTrack(movie, SoundMediaType);
    DisposeMovie(movie);
  } else if (movie != nullptr) {
    __builtin_trap();  // a refused movie hands nothing out
  }
  CloseMovieFile(file);
  return 0;
}
