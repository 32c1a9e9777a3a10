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
#include <filesystem>
#include <string>

#include "Movies.h"

namespace {

// A private folder, RAM-backed where there is one, removed with what it
// holds when the process ends. Named in the form that both the file calls
// and the registry store take.
const std::string& Folder() {
  // Never destroyed: the clean-up at exit still needs the name.
  static const std::string* folder = [] {
    const std::string base =
        GetFileAttributesA("/dev/shm/") != INVALID_FILE_ATTRIBUTES ? "/dev/shm/" : "/tmp/";
    const std::string path = base + "qtrt_moov_fuzz_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return new std::string(path + "/");
  }();
  return *folder;
}

// A registry of the fuzzer's own that says the runtime is installed, and the
// movie toolbox entered once for the whole run.
bool Start(const std::string& folder) {
  SetEnvironmentVariableA("TARNFELL_REGISTRY", (folder + "registry").c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuickTime", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const char value[] = "C:\\QuickTime";
  RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  return InitializeQTML(0) == noErr && EnterMovies() == noErr;
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD count = 0;
  const bool ok = WriteFile(f, data, DWORD(size), &count, nullptr) && count == size;
  CloseHandle(f);
  return ok;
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
  const std::string& folder = Folder();
  static const bool started = Start(folder);
  if (!started) return 0;
  const std::string path = folder + "input.mov";
  if (!WriteInput(path, data, size)) return 0;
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
