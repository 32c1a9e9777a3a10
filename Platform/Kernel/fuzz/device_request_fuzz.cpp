// Fuzz entry: device requests of any control code, length and content, sent
// the way applications send them (DeviceIoControl, ReadFile and WriteFile on
// "\\.\TarnfellCard0") to the test driver through the I/O manager. Input: a
// run of requests, each a selector byte, input and output lengths (16 bits
// each, little-endian) and the input bytes (zeros where the input runs out).
// Every buffer is an exact heap block, so the layer's copies in and out must
// stay inside the lengths the caller gave, whatever the driver reports.
//
// Left out: the wait that pends until the card raises an event (a request on
// a synchronous handle would wait for ever), and the driver's faults made on
// purpose that hang or leak (blocking at dispatch level, leaked pool, an
// interrupt storm); their handling has its own tests.
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tarn/kernel.h"
#include "tarn/registry_store.h"
#include "test_driver.h"

namespace {

constexpr uint32_t kCodes[] = {
    testdrv::kIoctlEcho, testdrv::kIoctlLoad,       testdrv::kIoctlFetch,          testdrv::kIoctlInfo,
    testdrv::kIoctlRaw,  testdrv::kIoctlOverReport, testdrv::kIoctlPendingSuccess,
};
constexpr size_t kMaxLength = 1u << 16;

struct Card {
  Card() {
    char folder[] = "/dev/shm/tarn_kernel_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    root = folder;
    tarn::kernel::SetCheckHandler([this](const std::string&) { ++checks; });
    tarn::kernel::Start({.processors = 2});
    tarn::kernel::SetSystemRoot(root + "/SystemRoot");
    for (const char* sub : {"/SystemRoot", "/SystemRoot/System32", "/SystemRoot/System32/Drivers"})
      mkdir((root + sub).c_str(), 0777);
    std::ofstream(root + "/SystemRoot/System32/Drivers/" + testdrv::kFirmwareName, std::ios::binary)
        .write("firmware", 8);
    const std::string key = tarn::kernel::ServiceKeyPath(testdrv::kServiceName);
    tarn::registry::CreateKey(key);
    uint32_t value = 1234;
    tarn::registry::SetValue(key, "BufferSize", 4 /*REG_DWORD*/, &value, 4);
    Plug();
  }
  // A card on the bus, its driver loaded and started, and a handle open: each
  // input starts from this state, so nothing one input left in the driver or
  // the card reaches the next.
  void Plug() {
    model = std::make_shared<testdrv::CardModel>();
    tarn::kernel::AddDeviceMemory(testdrv::kBar0, testdrv::kBar0Length, model);
    driver = tarn::kernel::LoadDriver(testdrv::kServiceName, testdrv::DriverEntry);
    if (driver == nullptr) abort();
    tarn::kernel::PciCard card;
    card.subsystem_id = 0x120;
    card.bars = {{testdrv::kBar0, testdrv::kBar0Length}};
    card.vector = testdrv::kVector;
    pdo = tarn::kernel::AddPciDevice(card);
    if (pdo == nullptr || tarn::kernel::StartDevice(pdo, driver) != 0) abort();
    handle = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (handle == INVALID_HANDLE_VALUE) abort();
  }
  void Unplug() {
    CloseHandle(handle);
    tarn::kernel::WaitIdle();
    tarn::kernel::RemoveDevice(pdo);
    tarn::kernel::UnloadDriver(driver);
    tarn::kernel::RemoveDeviceMemory(testdrv::kBar0);
    model.reset();
  }
  // The kernel's threads stop before the process's objects go.
  void Stop() {
    Unplug();
    tarn::kernel::Stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string root;
  int checks = 0;
  std::shared_ptr<testdrv::CardModel> model;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

std::string g_registry;

Card* StartCard() {
  // The registry the kernel layer reads lives in a folder of its own, not in
  // the user's data folder; it is named before anything reads it.
  char folder[] = "/dev/shm/tarn_kernel_fuzz_registry_XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  g_registry = folder;
  setenv("TARNFELL_REGISTRY", folder, 1);
  static Card* card = new Card;
  std::atexit([] {
    card->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(g_registry, ignored);
  });
  return card;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Card* card = StartCard();
  static bool first = true;
  if (!first) {
    card->Unplug();
    card->Plug();
  }
  first = false;
  size_t at = 0;
  for (int request = 0; request < 16 && size - at >= 5; ++request) {
    const uint8_t selector = data[at];
    const size_t in = size_t(data[at + 1] | data[at + 2] << 8) % kMaxLength;
    const size_t out = size_t(data[at + 3] | data[at + 4] << 8) % kMaxLength;
    at += 5;
    std::vector<uint8_t> input(in);
    const size_t given = std::min(in, size - at);
    if (given > 0) std::memcpy(input.data(), data + at, given);
    at += given;
    std::vector<uint8_t> output(out);
    void* inBuffer = in != 0 ? input.data() : nullptr;
    void* outBuffer = out != 0 ? output.data() : nullptr;
    DWORD done = 0;
    const unsigned kind = selector % 16;
    if (kind < std::size(kCodes)) {
      if (DeviceIoControl(card->handle, kCodes[kind], inBuffer, DWORD(in), outBuffer, DWORD(out), &done,
                          nullptr) &&
          done > out)
        __builtin_trap();
    } else if (kind == 14) {
      if (ReadFile(card->handle, outBuffer, DWORD(out), &done, nullptr) && done > out) __builtin_trap();
    } else if (kind == 15) {
      if (WriteFile(card->handle, inBuffer, DWORD(in), &done, nullptr) && done > in) __builtin_trap();
    } else {
      // A code the driver does not know, with any device type, access and
      // transfer method: the I/O manager's buffering follows the method bits.
      uint32_t code = 0;
      if (given >= 4) std::memcpy(&code, input.data(), 4);
      if (DeviceIoControl(card->handle, code, inBuffer, DWORD(in), outBuffer, DWORD(out), &done, nullptr) &&
          done > out)
        __builtin_trap();
    }
  }
  tarn::kernel::WaitIdle();
  return 0;
}
