// The test host: its functions, memory, pictures, basic suite and books.
#include "prhost/host.h"

#include <tarn/ui_test.h>
#include <tarn/utf.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "prhost/timeline.h"
#include "suites_internal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The test is
// nested because a compiler without __has_feature could not parse the inner condition.
#define PRHOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PRHOST_ASAN 1
#endif
#ifdef PRHOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace prhost {
namespace {

// With AddressSanitizer on, any access to these bytes is reported until Unpoison runs; otherwise
// this does nothing. Moving the vector is still fine, since a move hands over the buffer without
// touching the elements.
void Poison(std::vector<uint8_t>& bytes) {
#ifdef PRHOST_ASAN
  ASAN_POISON_MEMORY_REGION(bytes.data(), bytes.size());
#else
  (void)bytes;
#endif
}

// Must run before the bytes are written again or their vector is freed.
void Unpoison(std::vector<uint8_t>& bytes) {
#ifdef PRHOST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(bytes.data(), bytes.size());
#else
  (void)bytes;
#endif
}

// The callbacks in the tables below get no context argument, so they find their host here. The
// constructor sets it and the destructor clears it.
std::atomic<Host*> g_host{nullptr};

Host& H() {
  Host* h = g_host.load();
  if (!h) std::abort();  // a plug-in called the host outside any host's life
  return *h;
}

// ---- host functions ----
char* MemNewPtr(uint32_t size) { return H().NewPtr(size, "memory.newPtr"); }
PrMemoryHandle MemNewHandle(uint32_t size) { return H().NewHandle(size, "memory.newHandle"); }
void MemDisposeHandle(PrMemoryHandle h) { H().DisposeHandle(h, "memory.disposeHandle"); }
void MemDisposePtr(char* p) { H().DisposePtr(p, "memory.disposePtr"); }
HWND WinMain() {
  H().Log("window.getMainWindow()");
  return H().MainWindow();
}
// Both pointers are checked before either is written, so a -1 leaves the caller's values as they
// were.
PrResult PicAspect(int32_t* num, int32_t* den) {
  Host& h = H();
  if (!num || !den) {
    h.Log("picture.getPixelAspect(null) -> -1");
    return -1;
  }
  *num = h.options().pixelAspectNumerator;
  *den = h.options().pixelAspectDenominator;
  h.Log("picture.getPixelAspect() -> 0 " + std::to_string(*num) + "/" + std::to_string(*den));
  return 0;
}
PrBasicSuite* UtilBasic() { return H().BasicSuite(); }
// A setting missing from the options reads as 0, the same as one set to 0, and the transcript
// shows no difference.
int32_t UtilSetting(int32_t which) {
  Host& h = H();
  auto it = h.options().settings.find(which);
  int32_t v = it == h.options().settings.end() ? 0 : it->second;
  h.Log("utility.getSetting(" + std::to_string(which) + ") -> " + std::to_string(v));
  return v;
}
PrResult BasicAcquire(const char* name, int32_t version, const void** suite) {
  return H().AcquireSuite(name, version, suite);
}
PrResult BasicRelease(const char* name, int32_t version) { return H().ReleaseSuite(name, version); }

// These tables are filled by position, so the entries must stay in the order of the struct's
// fields.
PrMemoryFunctions g_memory = {MemNewPtr, MemNewHandle, MemDisposeHandle, MemDisposePtr};
PrWindowFunctions g_window = {WinMain};
PrPictureFunctions g_picture = {PicAspect};
PrUtilityFunctions g_utility = {UtilBasic, UtilSetting};

LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// 512 << 20 is 536,870,912 bytes. A request of exactly that size is still tried; one byte more
// gets null.
constexpr uint32_t kMaxBlock = 512u << 20;

}  // namespace

// ---- transcript ----
void Transcript::Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}
std::vector<std::string> Transcript::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}
// Lines() takes the lock and returns a copy. Locking mutex_ here as well would lock it twice on
// one thread. Each line ends in a newline, the last one too.
std::string Transcript::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}
void Transcript::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// Reads the high byte first: 0x41424344 gives 'ABCD'. Bytes outside printable ASCII become '?', so
// the transcript stays readable.
std::string FourCCText(uint32_t c) {
  char s[5] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c), 0};
  for (int i = 0; i < 4; ++i)
    if (uint8_t(s[i]) < 32 || uint8_t(s[i]) > 126) s[i] = '?';
  return std::string("'") + s + "'";
}
// Reads the low byte first, the reverse of FourCCText: 0x41424344 gives 'DCBA'.
std::string PixelFormatText(uint32_t c) {
  char s[5] = {char(c), char(c >> 8), char(c >> 16), char(c >> 24), 0};
  for (int i = 0; i < 4; ++i)
    if (uint8_t(s[i]) < 32 || uint8_t(s[i]) > 126) s[i] = '?';
  return std::string("'") + s + "'";
}
// Stops at a zero or after max units, so a full buffer without a terminator can be passed as long
// as max is no more than its length.
std::string Utf16Text(const WCHAR* text, size_t max) {
  if (!text) return "(null)";
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return tarn::win32::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
}

// ---- host ----
Host::Host(Options options) : options_(std::move(options)), state_(std::make_unique<SuiteState>()) {
  Host* expected = nullptr;
  if (!g_host.compare_exchange_strong(expected, this)) std::abort();  // one host per process
  // std_parms_ keeps the address of the member funcs_, so the host has to stay at one address
  // while a plug-in holds these structures.
  funcs_ = {&g_memory, &g_window, &g_picture, &g_utility};
  std_parms_ = {options_.interfaceVersion, 0, &funcs_};
  basic_ = {BasicAcquire, BasicRelease};
  WNDCLASSW wc{};
  wc.lpfnWndProc = HostWindowProc;
  wc.lpszClassName = u"PremiereTestHost";
  RegisterClassW(&wc);
  main_window_ = CreateWindowExW(0, u"PremiereTestHost", u"Premiere test host", WS_OVERLAPPEDWINDOW, 0, 0,
                                 1024, 768, nullptr, nullptr, nullptr, nullptr);
  // A child of the main window, so it has to be created second.
  display_window_ = CreateWindowExW(0, u"PremiereTestHost", u"Program monitor", WS_CHILD | WS_VISIBLE, 0, 0,
                                    640, 360, main_window_, nullptr, nullptr, nullptr);
  InitSuites(this);
  // An answer of 0 means that no responder is installed.
  if (options_.modalAnswer) {
    int answer = options_.modalAnswer;
    tarn::ui::SetModalResponder([this, answer](const tarn::ui::ModalBox& box) {
      std::string what = box.window ? "dialog " + std::to_string(box.template_id) : "message box";
      Log("modal " + what + " \"" + box.caption + "\" \"" + box.text + "\" answered " +
          std::to_string(answer));
      return answer;
    });
  }
}

// The responder goes first because its lambda holds this. The windows go before the lock is taken,
// so code run by their teardown can still call methods that lock mutex_. g_host is cleared last,
// so callbacks find the host until then.
Host::~Host() {
  if (options_.modalAnswer) tarn::ui::SetModalResponder(nullptr);
  if (display_window_) DestroyWindow(display_window_);
  if (main_window_) DestroyWindow(main_window_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& bytes : spareData_) Unpoison(bytes);
  // Frees whatever is still recorded, including blocks marked as taken, so no pointer from NewPtr
  // or NewHandle outlives the host.
  for (auto& [p, info] : blocks_) delete[] static_cast<const char*>(p);
  for (auto& [h, info] : handles_) {
    delete[] * h;
    delete h;
  }
  g_host.store(nullptr);
}

Host* Host::Current() { return g_host.load(); }

// Records the fault and carries on; Problems() reports it later. The caller must not hold mutex_,
// which is why the dispose methods leave their locked scope before calling this.
void Host::Fault(const std::string& message) {
  Log("FAULT " + message);
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(message);
}

std::vector<std::string> Host::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

// An empty result means nothing is left open. Suite counts are kept per "name@version", so two
// acquires and one release of the same version report one acquire too many. mutex_ is held
// throughout, so SuiteStateProblems must not call back into a method that locks it.
std::vector<std::string> Host::Problems() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, count] : suites_) {
    if (count > 0)
      out.push_back("suite " + name + " acquired " + std::to_string(count) + " more time(s) than released");
    if (count < 0)
      out.push_back("suite " + name + " released " + std::to_string(-count) + " more time(s) than acquired");
  }
  for (const auto& [p, info] : blocks_) {
    if (!taken_blocks_.count(p))
      out.push_back("block of " + std::to_string(info.first) + " bytes from " + info.second +
                    " not disposed of");
  }
  for (const auto& [h, info] : handles_) {
    if (!taken_handles_.count(h))
      out.push_back("handle of " + std::to_string(info.first) + " bytes from " + info.second +
                    " not disposed of");
  }
  for (const auto& [h, pic] : pictures_) {
    out.push_back("picture " + std::to_string(pic->width) + "x" + std::to_string(pic->height) + " " +
                  PixelFormatText(pic->pixelFormat) + " not disposed of");
  }
  for (const std::string& s : SuiteStateProblems(*state_)) out.push_back(s);
  for (const std::string& f : faults_) out.push_back("fault: " + f);
  return out;
}

// Keeps Problems() from reporting the block as not disposed of. The block stays in blocks_, so it
// can still be disposed of, and the destructor frees it otherwise. An unknown pointer is ignored.
void Host::TakeBlock(const void* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (blocks_.count(block)) taken_blocks_.insert(block);
}
void Host::TakeHandle(PrMemoryHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handles_.count(handle)) taken_handles_.insert(handle);
}

char* Host::NewPtr(uint32_t size, const char* via) {
  if (size > kMaxBlock) {
    Log(std::string(via) + "(" + std::to_string(size) + ") -> null");
    return nullptr;
  }
  // A size of 0 still allocates one byte, so the caller gets a distinct non-null pointer, recorded
  // with size 0. The trailing () zeroes the memory.
  char* p = new char[size ? size : 1]();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_[p] = {size, via};
  }
  Log(std::string(via) + "(" + std::to_string(size) + ")");
  return p;
}

void Host::DisposePtr(char* ptr, const char* via) {
  if (!ptr) {
    Log(std::string(via) + "(null)");
    return;
  }
  size_t size = 0;
  bool known = false;
  {
    // Finding, erasing and freeing happen under one lock, so if two threads dispose of the same
    // pointer, one frees it and the other ends in the fault below.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(ptr);
    if (it != blocks_.end()) {
      known = true;
      size = it->second.first;
      blocks_.erase(it);
      // The allocator may give this address out again; a mark left behind would hide the new block
      // from Problems().
      taken_blocks_.erase(ptr);
      delete[] ptr;
    }
  }
  // The pointer is not freed, as it is not a live block of this host. Disposing of a block twice
  // normally ends here too.
  if (!known) {
    Fault(std::string(via) + " of a block the host never gave");
    return;
  }
  Log(std::string(via) + "(block of " + std::to_string(size) + ")");
}

PrMemoryHandle Host::NewHandle(uint32_t size, const char* via) {
  if (size > kMaxBlock) {
    Log(std::string(via) + "(" + std::to_string(size) + ") -> null");
    return nullptr;
  }
  // A handle is two allocations: a heap cell holding a pointer, and the zeroed block it points to.
  PrMemoryHandle h = new char*(new char[size ? size : 1]());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_[h] = {size, via};
  }
  Log(std::string(via) + "(" + std::to_string(size) + ")");
  return h;
}

void Host::DisposeHandle(PrMemoryHandle handle, const char* via) {
  if (!handle) {
    Log(std::string(via) + "(null)");
    return;
  }
  size_t size = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) {
      known = true;
      size = it->second.first;
      handles_.erase(it);
      taken_handles_.erase(handle);
      // The block goes first, because its address is read from the cell that the next line frees.
      delete[] * handle;
      delete handle;
    }
  }
  if (!known) {
    Fault(std::string(via) + " of a handle the host never gave");
    return;
  }
  Log(std::string(via) + "(handle of " + std::to_string(size) + ")");
}

bool Host::OwnsBlock(const void* ptr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.count(ptr) != 0;
}

// Gives 0 both for an unknown pointer and for a block requested with size 0; OwnsBlock tells them
// apart.
size_t Host::BlockSize(const void* ptr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(ptr);
  return it == blocks_.end() ? 0 : it->second.first;
}

// ---- pictures ----
PrPixelsHandle Host::NewPicture(int32_t width, int32_t height, uint32_t pixelFormat) {
  if (width < 1 || height < 1 || width > 8192 || height > 8192) return nullptr;
  auto pic = std::make_unique<Picture>();
  pic->width = width;
  pic->height = height;
  pic->pixelFormat = pixelFormat;
  if (pixelFormat == PrPixelFormat("v210")) {
    // Rows are rounded up to groups of 48 pixels, 128 bytes each. A width of 1280 gives 1327 / 48
    // = 27 groups, or 3456 bytes.
    pic->rowBytes = ((width + 47) / 48) * 128;
  } else if (pixelFormat == PrPixelFormat("bgra")) {
    pic->rowBytes = width * 4;
  } else {
    return nullptr;
  }
  const size_t bytes = size_t(pic->rowBytes) * height;
  std::lock_guard<std::mutex> lock(mutex_);
  // A picture's storage is taken from one given back, as a host's pool does:
  // a play asks for a picture a frame.
  for (auto it = spareData_.begin(); it != spareData_.end(); ++it) {
    // Only the total size has to match; the old picture may have had another shape or format.
    if (it->size() == bytes) {
      // Has to come before the fill below, which writes to these bytes.
      Unpoison(*it);
      pic->data = std::move(*it);
      spareData_.erase(it);
      break;
    }
  }
  if (pic->data.size() == bytes)
    std::fill(pic->data.begin(), pic->data.end(), uint8_t(0));
  else
    pic->data.assign(bytes, 0);
  // The handle is the address of the Picture itself, read before the move empties pic. It stays
  // valid until DisposePicture erases the entry.
  PrPixelsHandle h = pic.get();
  pictures_[h] = std::move(pic);
  return h;
}

Picture* Host::FindPicture(PrPixelsHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pictures_.find(handle);
  return it == pictures_.end() ? nullptr : it->second.get();
}

bool Host::DisposePicture(PrPixelsHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pictures_.find(handle);
  if (it == pictures_.end()) return false;
  // Up to kSparePictures buffers are kept for NewPicture; beyond that the storage is freed with
  // the picture. A kept buffer is poisoned, so a late access through the old data pointer shows up
  // under the sanitizer.
  if (spareData_.size() < kSparePictures && !it->second->data.empty()) {
    spareData_.push_back(std::move(it->second->data));
    Poison(spareData_.back());
  }
  pictures_.erase(it);
  return true;
}

void Host::FillFrame(Picture* p, PrTicks time) const {
  if (!p || p->data.size() < 8 || p->rowBytes < 8) return;
  // A pattern of the frame's time: one row made from it, each further row
  // that row turned by a few bytes (cheap enough for every frame of a
  // real-time play); the time in the first 8 bytes.
  const size_t rb = size_t(p->rowBytes);
  std::vector<uint8_t> base(rb);
  // The division makes times within the same thousand ticks share a pattern: 1000 and 1999 both
  // use 1. Such frames differ only in the first 8 bytes.
  uint32_t seed = uint32_t(time / 1000) * 2654435761u;
  for (size_t x = 0; x < rb; ++x) base[x] = uint8_t((seed >> (x & 15)) + x * 3);
  for (int32_t y = 0; y < p->height; ++y) {
    uint8_t* row = p->data.data() + size_t(y) * rb;
    // Row y starts k bytes into the base row and wraps round. With 5120 bytes a row, row 1 starts
    // at byte 7 and row 732 at 5124 % 5120 = 4.
    size_t k = (size_t(y) * 7) % rb;
    std::memcpy(row, base.data() + k, rb - k);
    std::memcpy(row + rb - k, base.data(), k);
  }
  // Written after the rows, since row 0 would overwrite it.
  std::memcpy(p->data.data(), &time, 8);
}

float Host::Sample(int32_t channel, int64_t index) const {
  // A saw per channel, each channel its own period; over range on request.
  int64_t period = 100 + 10 * channel;
  // The double remainder keeps negative indexes in range: for channel 0, index -1 becomes 99,
  // giving 0.99 * 1.6 - 0.8 = 0.784. Values run from -0.8 to just under 0.8, or from -1.4 to just
  // under 1.4 when over range is on.
  float v = float((index % period + period) % period) / float(period) * 1.6f - 0.8f;
  return options_.audioOverRange ? v * 1.75f : v;
}

// ---- basic suite ----
PrResult Host::AcquireSuite(const char* name, int32_t version, const void** suite) {
  if (!name || !suite) {
    Log("acquire(null) -> bad parameter");
    if (suite) *suite = nullptr;
    return PrSuiteNotFound;
  }
  std::string key = std::string(name) + "@" + std::to_string(version);
  const void* table = nullptr;
  // An entry with the bare name refuses all versions of a suite; "name@version" refuses just that
  // one.
  if (!options_.refusedSuites.count(name) && !options_.refusedSuites.count(key))
    table = FindSuite(name, version);
  *suite = table;
  if (!table) {
    Log("acquire \"" + std::string(name) + "\" " + std::to_string(version) + " -> not found");
    return PrSuiteNotFound;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suites_[key] += 1;
  }
  Log("acquire \"" + std::string(name) + "\" " + std::to_string(version) + " -> 0");
  return PrSuiteOK;
}

PrResult Host::ReleaseSuite(const char* name, int32_t version) {
  if (!name) {
    Fault("release of a suite without a name");
    return PrSuiteNotFound;
  }
  std::string key = std::string(name) + "@" + std::to_string(version);
  // Asks whether the suite exists, not whether it was acquired. A release without an acquire
  // therefore returns OK but takes the count to -1, which Problems() reports.
  bool known = FindSuite(name, version) != nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (known) suites_[key] -= 1;
  }
  Log("release \"" + std::string(name) + "\" " + std::to_string(version) +
      (known ? " -> 0" : " -> not found"));
  return known ? PrSuiteOK : PrSuiteNotFound;
}

// The balance of acquires minus releases, not a total, so it can be negative.
int Host::AcquireCount(const std::string& name, int32_t version) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = suites_.find(name + "@" + std::to_string(version));
  return it == suites_.end() ? 0 : it->second;
}

// The old timelines are replaced only after a successful parse; a bad description leaves them in
// place.
bool Host::SetTimelines(const std::string& description, std::string* error) {
  auto d = ParseTimelines(description, error);
  if (!d) return false;
  timelines_ = std::move(d);
  return true;
}

}  // namespace prhost
