// 100 consecutive 1080 V210 frames asked for as BGRA through the importer
// (Import::getSourceVideo, the prefetcher reading ahead on its worker)
// against reading and unpacking the same frames one after another on one
// thread into the same host pictures, in the same run. Measured is the whole
// process's processor time over each side's work (the importer's until it is
// closed, its prefetcher's worker included) and the wall-clock time:
// x_reference = importer CPU / reference CPU, x_reference_wall = importer
// wall / reference wall. The movie is removed when the program ends.
#include <FrameFormats.h>
#include <TFFileAdapters.h>
#include <VideoModeTable.h>
#include <benchmark/benchmark.h>
#include <prhost/host.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Import.h"

namespace {

constexpr int kFrames = 100, kWidth = 1920, kHeight = 1080;

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A temporary folder removed with everything in it when the program ends.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// A 1080i 29.97 V210 movie of kFrames frames (made once per process, in a
// folder of its own under the temporary folder).
const std::string& movie() {
  static TempFolder temp;
  static const std::string path = [] {
    const std::string pattern = (std::filesystem::temp_directory_path() / "tfimport-bench-XXXXXX").string();
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (!mkdtemp(folder.data())) return std::string();
    temp.path = folder.data();
    const std::string file = temp.path + "/bench.mov";
    TFFA_FileInfo info;
    info.hasVideo = 1;
    info.frame_width = kWidth;
    info.frame_height = kHeight;
    info.video_mode = 9;
    info.memory_format = 3;
    info.frameDuration = 1001;
    info.timeScale = 30000;
    const std::u16string w = wide(file);
    CTarnFormatAdapter* writer = CreateWriteFileAdapterW(reinterpret_cast<const WCHAR*>(w.c_str()), info);
    if (!writer) return std::string();
    auto* frame = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0xC29000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    const uint32_t bytes = frameBytes(3, kWidth, kHeight);
    for (int n = 0; n < kFrames; ++n) {
      for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
        const uint32_t v = 64 + (i / 4 + uint32_t(n) * 17) % 876;
        const uint32_t word = v | (v << 10) | (v << 20);
        memcpy(frame + i, &word, 4);
      }
      TFFA_VideoFrameInfo request(frame, 0);
      writer->WriteVideoFrame(request);
    }
    writer->CloseWrite(0);
    DeleteFormatAdapter(writer);
    VirtualFree(frame, 0, MEM_RELEASE);
    return file;
  }();
  return path;
}

void BM_ImportConsecutiveV210AsBGRA(benchmark::State& state) {
  const std::string& path = movie();
  if (path.empty()) {
    state.SkipWithError("the movie could not be written");
    return;
  }
  const std::u16string w = wide(path);
  const auto* wpath = reinterpret_cast<const WCHAR*>(w.c_str());
  double importCpu = 0, referenceCpu = 0, importWall = 0, referenceWall = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    // The reference: read each frame and unpack it into a host picture on
    // this thread.
    {
      prhost::Host host;
      CTarnFormatAdapter* reader = CreateReadFileAdapterW(wpath, true);
      auto* buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0xC29000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      const double c0 = processSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (int n = 0; n < kFrames; ++n) {
        PrPixelsHandle picture = host.NewPicture(kWidth, kHeight, PrPixelFormat("bgra"));
        reader->Seek(n, -1);
        TFFA_VideoFrameInfo request(buffer, 0);
        reader->ReadVideoFrame(request);
        StripDesc strip{buffer + request.dataOffset, host.FindPicture(picture)->data.data(), 3, 6, kWidth, kHeight,
                        false, false};
        unpackStrip(strip);
        benchmark::DoNotOptimize(host.FindPicture(picture)->data.data());
        host.DisposePicture(picture);
      }
      referenceCpu += processSeconds() - c0;
      referenceWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      VirtualFree(buffer, 0, MEM_RELEASE);
      reader->CloseRead();
      DeleteFormatAdapter(reader);
    }
    // The importer as the host drives it.
    {
      prhost::Host host;
      Import import;
      PrImportFileRecord access{};
      access.path = wpath;
      PrImportFileInfo info{};
      if (import.getInfo(&access, &info, host.BasicSuite()) != imNoErr) {
        state.SkipWithError("the importer does not take the movie");
        return;
      }
      const double c0 = processSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (int n = 0; n < kFrames; ++n) {
        PrImportPixelFormatEntry formats[] = {{0, 0, PrPixelFormat("bgra")}};
        PrImportSourceVideo request{};
        request.time = PrTicks(n) * prhost::kTicksPerSecond * 1001 / 30000;
        request.formats = formats;
        request.formatCount = 1;
        import.getSourceVideo(&request);
      }
      importWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Closed before the processor time is read: what its worker read
      // ahead counts as the importer's work.
      import.close(nullptr);
      importCpu += processSeconds() - c0;
    }
    ++runs;
  }
  if (runs == 0) return;
  state.counters["x_reference"] = importCpu / referenceCpu;
  state.counters["x_reference_wall"] = importWall / referenceWall;
  state.counters["import_cpu_ms"] = importCpu * 1e3 / double(runs);
  state.counters["reference_cpu_ms"] = referenceCpu * 1e3 / double(runs);
  state.counters["import_wall_ms"] = importWall * 1e3 / double(runs);
  state.counters["reference_wall_ms"] = referenceWall * 1e3 / double(runs);
}
BENCHMARK(BM_ImportConsecutiveV210AsBGRA)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
