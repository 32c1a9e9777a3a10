// Runs a fuzz entry point without libFuzzer: every file named on the command
// line (or every file in a named folder), then --runs=N inputs made by mutating
// them with a fixed-seed generator (--seed=S, 12345 by default), stopping
// once --seconds=T of wall time have passed since the corpus began, when
// given (the corpus always runs whole; what it leaves of T goes to the
// mutated inputs, as libFuzzer's -max_total_time counts from the start). Used so CI exercises every fuzz
// target briefly with the ordinary compiler (and under ThreadSanitizer, which
// libFuzzer builds do not combine with), and for long runs on demand, where
// --last=FILE keeps each input in FILE before it runs (after a crash, the
// input that crashed); a libFuzzer build runs them for real.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Mutate(std::vector<uint8_t>& d, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  switch (op(rng)) {
    case 0:  // flip a bit
      if (!d.empty()) d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8));
      break;
    case 1:  // random byte
      if (!d.empty()) d[rng() % d.size()] = uint8_t(rng());
      break;
    case 2:  // truncate
      if (!d.empty()) d.resize(rng() % d.size());
      break;
    case 3:  // insert bytes
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i)
        d.insert(d.begin() + (d.empty() ? 0 : rng() % d.size()), uint8_t(rng()));
      break;
    case 4:  // interesting 32-bit value
      if (d.size() >= 4) {
        static const uint32_t values[] = {0, 1, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xffffu, 0x10000u};
        uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
        std::memcpy(&d[rng() % (d.size() - 3)], &v, 4);
      }
      break;
    default:  // append random tail
      for (int i = 0, n = 1 + int(rng() % 64); i < n; ++i) d.push_back(uint8_t(rng()));
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1000;
  unsigned long seed = 12345;
  double seconds = 0;
  std::string last;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoul(argv[i] + 7, nullptr, 10);
      continue;
    }
    if (std::strncmp(argv[i], "--last=", 7) == 0) {
      last = argv[i] + 7;
      continue;
    }
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::strtod(argv[i] + 10, nullptr);
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) corpus.push_back(ReadFile(e.path()));
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      corpus.push_back(ReadFile(p));
    }
  }
  if (corpus.empty()) corpus.push_back({});
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::mt19937 rng(seed);
  long done = 0;
  for (long i = 0; i < runs; ++i, ++done) {
    if (seconds > 0 && std::chrono::steady_clock::now() >= until) break;
    if (seconds > 0 && i && i % 1000 == 0) std::printf("fuzz replay: %ld mutated runs\n", i);
    std::vector<uint8_t> d = corpus[rng() % corpus.size()];
    int rounds = 1 + int(rng() % 4);
    for (int r = 0; r < rounds; ++r) Mutate(d, rng);
    if (!last.empty())
      std::ofstream(last, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    LLVMFuzzerTestOneInput(d.data(), d.size());
  }
  std::printf("fuzz replay: %zu corpus inputs, %ld mutated runs (seed %lu), no crash\n", corpus.size(), done,
              seed);
  return 0;
}
