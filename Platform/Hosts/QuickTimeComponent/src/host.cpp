// The component host: registration from a module's entries, instances, selectors and books.
#include "qthost/host.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tarn/quicktime_runtime.h"

namespace qthost {

namespace {
// Eight padded digits with the prefix and terminator take 11 characters, so the 16-byte buffer
// fits any 32-bit value.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}
// Reverses FourCC by taking the high byte first: 0x76323130 gives "v210".
std::string Four(OSType t) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((t >> shift) & 0xFF));
  return s;
}
}  // namespace

const std::vector<Entry>& CardCodecEntries() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<Entry> entries = {
      {"TarnCodecDesktop", FourCC("imdc"), FourCC("DV10"), 300, "Tarnfell DV10"},
      {"TarnDesktopRGBCodec", FourCC("imdc"), FourCC("TRGB"), 340, "Tarnfell RGB"},
      {"TarnCodecDesktopV210", FourCC("imdc"), FourCC("v210"), 350, "Tarnfell v210"},
      {"TarnIMCOCodec", FourCC("imco"), FourCC("DV10"), 260, "Tarnfell DV10"},
      {"TarnIMCO_RGBCodec", FourCC("imco"), FourCC("TRGB"), 320, "Tarnfell RGB"},
      {"TarnIMCOCodecV210", FourCC("imco"), FourCC("v210"), 270, "Tarnfell v210"},
  };
  return entries;
}

std::vector<uint8_t> CodecInfoResource(const Entry& e) {
  // Starting from zeros matters: the tail of the name field, byte 59 and bytes 64 to 71 are not
  // written below.
  std::vector<uint8_t> out(72, 0);
  // Type name as a counted string in 32 bytes; numbers big-endian as QuickTime keeps them.
  size_t n = std::min<size_t>(e.name.size(), 31);
  // A count byte and at most 31 characters fill the 32-byte field, so a longer name is cut.
  // "Tarnfell v210" stores 13 here and its text in bytes 1 to 13.
  out[0] = uint8_t(n);
  std::memcpy(&out[1], e.name.data(), n);
  auto be16 = [&](size_t at, uint16_t v) { out[at] = uint8_t(v >> 8), out[at + 1] = uint8_t(v); };
  auto be32 = [&](size_t at, uint32_t v) { be16(at, uint16_t(v >> 16)), be16(at + 2, uint16_t(v)); };
  be16(32, 2);               // version
  be16(34, 1);               // revision
  be32(36, FourCC("Tarn"));  // vendor
  bool decompressor = e.type == FourCC("imdc");
  be32(40, decompressor ? 0x00000420 : 0);  // decompress flags
  be32(44, decompressor ? 0 : 0x00000420);  // compress flags
  be32(48, 0x00000008);                     // format flags
  out[52] = 128, out[53] = 128;             // accuracies
  be16(54, 0), be16(56, 0);                 // speeds
  out[58] = 0;                              // level
  be16(60, 16), be16(62, 16);               // minimum height, width
  return out;
}

// The runtime's counters may already be above zero, so their values now become the baseline that
// Unbalanced subtracts.
Host::Host() : handles_at_start_(QTRuntimeLiveHandles()), instances_at_start_(QTRuntimeOpenInstances()) {}

Host::~Host() {
  for (auto it = open_.begin(); it != open_.end();) {
    ComponentInstance ci = it->first;
    // Step on before closing, because Close erases this element from open_ and would invalidate
    // the iterator.
    ++it;
    Close(ci);
  }
  // Components go before their modules, since each was registered with a routine whose code lies
  // in one of those modules.
  for (auto& [name, c] : components_) UnregisterComponent(c);
  for (void* m : modules_) FreeLibrary(static_cast<HMODULE>(m));
}

std::string Host::TranscriptText() const {
  std::string out;
  for (const std::string& l : transcript_) out += l + "\n";
  return out;
}

// Registration can be partial: entries that were found stay registered and can be opened even when
// the answer is false. `error` is written on failure alone, and must not be null then.
bool Host::RegisterModule(const std::string& module, const std::vector<Entry>& entries, std::string* error) {
  HMODULE m = LoadLibraryA(module.c_str());
  if (!m) {
    *error = module + ": cannot be loaded";
    Log("load " + module + " -> refused: cannot be loaded");
    return false;
  }
  // Recorded before the entries are looked up, so the destructor frees the module even if some are
  // missing.
  modules_.push_back(m);
  std::string missing;
  for (const Entry& e : entries) {
    auto routine =
        reinterpret_cast<ComponentRoutine>(reinterpret_cast<void*>(GetProcAddress(m, e.entry.c_str())));
    // A missing entry doesn't stop the loop, so the error names all of them in one run.
    if (!routine) {
      missing += (missing.empty() ? "" : ", ") + e.entry;
      continue;
    }
    ComponentDescription d{e.type, e.sub_type, FourCC("Tarn"), 0, 0};
    Component c = RegisterComponent(&d, routine, e.name.c_str());
    if (e.cdci_id) {
      std::vector<uint8_t> info = CodecInfoResource(e);
      AddComponentResource(c, FourCC("cdci"), e.cdci_id, info.data(), long(info.size()));
    }
    components_[e.entry] = c;
    Log("register " + e.entry + " '" + Four(e.type) + "' '" + Four(e.sub_type) + "'" +
        (e.cdci_id ? " cdci " + std::to_string(e.cdci_id) : ""));
  }
  if (!missing.empty()) {
    *error = module + ": no entry " + missing;
    Log("load " + module + " -> missing " + missing);
    return false;
  }
  return true;
}

// Uses find rather than operator[], so asking about an unknown or closed instance adds nothing to
// open_.
std::string Host::NameOf(ComponentInstance ci) const {
  auto it = open_.find(ci);
  return it == open_.end() ? (ci ? "an unknown instance" : "null") : it->second;
}

ComponentInstance Host::Open(const std::string& entry) {
  auto it = components_.find(entry);
  if (it == components_.end()) {
    Log("open " + entry + " -> not registered");
    return nullptr;
  }
  ComponentInstance ci = nullptr;
  OSErr err = OpenAComponent(it->second, &ci);
  Log("open " + entry + " -> " + std::to_string(err));
  // Only a real instance enters the books; open_ supplies names for the transcript and the list
  // the destructor closes.
  if (ci) open_[ci] = entry;
  return ci;
}

ComponentInstance Host::OpenDefault(OSType type, OSType sub_type) {
  ComponentInstance ci = OpenDefaultComponent(type, sub_type);
  std::string name = "default '" + Four(type) + "' '" + Four(sub_type) + "'";
  Log("open " + name + " -> " + (ci ? "0" : "none"));
  if (ci) open_[ci] = name;
  return ci;
}

// The instance is not checked against open_ here. Closed or null ones go to the runtime too, and
// its answer is logged under the name NameOf gives them.
ComponentResult Host::Select(ComponentInstance ci, int16_t what, std::initializer_list<intptr_t> args) {
  ComponentParameters p{};
  // The record was zeroed above, so parameters the caller leaves out read as zero. Arguments past
  // the eighth are dropped.
  p.what = what;
  size_t n = 0;
  for (intptr_t a : args)
    if (n < 8) p.params[n++] = a;
  // The size is in bytes and covers the arguments kept: three of them make 24 where intptr_t has 8
  // bytes.
  p.paramSize = uint8_t(n * sizeof(intptr_t));
  ComponentResult r = CallComponent(ci, &p);
  // Small codes stay decimal, such as -50, while large negative ones read better in hex:
  // -2147450878 is logged as 0x80008002.
  Log("call " + NameOf(ci) + " selector " + std::to_string(what) + " -> " +
      (r < 0 && r < -65536 ? Hex(uint32_t(r)) : std::to_string(r)));
  return r;
}

ComponentResult Host::Close(ComponentInstance ci) {
  // The name has to be fetched before the erase below, or the log would call the instance unknown.
  std::string name = NameOf(ci);
  OSErr err = CloseComponent(ci);
  Log("close " + name + " -> " + std::to_string(err));
  // Erased whatever the answer, so the destructor won't close it a second time. A component may
  // answer an error from a close that still balances.
  open_.erase(ci);
  return err;
}

std::vector<std::string> Host::Unbalanced() const {
  std::vector<std::string> out;
  // The counters belong to the runtime, not to this host, so handles made elsewhere since
  // construction count as well. A negative difference is also reported.
  int handles = QTRuntimeLiveHandles() - handles_at_start_;
  int instances = QTRuntimeOpenInstances() - instances_at_start_;
  if (handles) out.push_back(std::to_string(handles) + " handle(s) left");
  if (instances) out.push_back(std::to_string(instances) + " instance(s) left open");
  return out;
}

namespace {
// An image description in a runtime handle, disposed with the guard.
struct Description {
  // Null when the allocation failed; callers test it before they use the description.
  ImageDescriptionHandle h;
  Description(OSType type, int width, int height)
      : h(reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)))) {
    if (!h) return;
    (*h)->idSize = sizeof(ImageDescription);
    (*h)->cType = type;
    (*h)->width = int16_t(width);
    (*h)->height = int16_t(height);
    (*h)->depth = 32;
  }
  ~Description() { DisposeHandle(reinterpret_cast<Handle>(h)); }
};
// The map only points at the caller's pixels. Callers keep row_bytes within kRowBytesMask, so the
// count can't run into the flag bits.
PixMap MapOf(uint8_t* base, int width, int height, int row_bytes) {
  PixMap m{};
  m.baseAddr = reinterpret_cast<char*>(base);
  m.rowBytes = int16_t(row_bytes | kPixMapFlag);
  // The order is top, left, bottom, right, hence height before width.
  m.bounds = QTRect{0, 0, int16_t(height), int16_t(width)};
  m.pixelSize = 32;
  m.pixelFormat = 32;  // 32-bit ARGB
  m.cmpCount = 4, m.cmpSize = 8;
  return m;
}
}  // namespace

ComponentResult Host::Decompress(ComponentInstance ci, const std::vector<uint8_t>& data, int width,
                                 int height, int dst_row_bytes, std::vector<uint8_t>* pixels,
                                 int* used_row_bytes) {
  // The limits also protect the arithmetic: 8192 pixels make 32768 bytes a row, and both
  // dimensions fit the 16-bit fields of the description and map.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || dst_row_bytes < width * 4 ||
      dst_row_bytes > kRowBytesMask)
    return Log("decompress (size out of range)"), paramErr;
  Description desc(FourCC("v210"), width, height);
  if (!desc.h) return memFullErr;
  // Cleared first, so lines the codec doesn't draw come back as zeros.
  pixels->assign(size_t(dst_row_bytes) * size_t(height), 0);
  CodecCapabilities caps{};
  CodecDecompressParams p{};
  p.imageDescription = desc.h;
  p.data = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  p.bufferSize = int32_t(data.size());
  // The whole image is passed as a single band.
  p.startLine = 0, p.stopLine = height;
  p.capabilities = &caps;
  p.dstPixMap = MapOf(pixels->data(), width, height, dst_row_bytes);
  ComponentResult r = Select(ci, kImageCodecPreflightSelect, {reinterpret_cast<intptr_t>(&p)});
  // Logged before the result is tested, so the transcript shows the codec's requests even when
  // preflight fails.
  Log("  preflight asks " + std::to_string(p.requestedBufferWidth) + "x" +
      std::to_string(p.requestedBufferHeight) + " pixel size " + std::to_string(caps.wantedPixelSize) +
      " bands " + std::to_string(caps.bandMin) + "/" + std::to_string(caps.bandInc) + " flags " +
      Hex(uint32_t(caps.flags)));
  if (r) return r;
  // QuickTime widens the destination's rows by the pixels the codec asks to
  // draw past the image (a last partial group of a line).
  const int wanted = (width + std::max<int>(0, caps.extendWidth)) * 4;
  // For a width of 1 and an extendWidth of 5, wanted is (1 + 5) * 4 = 24, so rows of 4 bytes grow
  // to 24. Rows that are already long enough keep their length.
  if (dst_row_bytes < wanted) {
    if (wanted > kRowBytesMask) return Log("  destination rows of " + std::to_string(wanted) + " refused"), paramErr;
    dst_row_bytes = wanted;
    pixels->assign(size_t(dst_row_bytes) * size_t(height), 0);
    // The assign may have moved the pixels and the row length has changed, so the map must be
    // rebuilt before begin band sees it.
    p.dstPixMap = MapOf(pixels->data(), width, height, dst_row_bytes);
    Log("  destination rows widened to " + std::to_string(dst_row_bytes) + " bytes");
  }
  // Callers need this to step through the rows. It is left untouched when an earlier step fails.
  if (used_row_bytes) *used_row_bytes = dst_row_bytes;
  ImageSubCodecDecompressCapabilities sub{int32_t(sizeof sub), 0, 0};
  if ((r = Select(ci, kImageCodecInitializeSelect, {reinterpret_cast<intptr_t>(&sub)}))) return r;
  // The size comes from the codec; a negative one would turn into a huge size_t in the allocation
  // below.
  if (sub.decompressRecordSize < 0 || sub.decompressRecordSize > 4096)
    return Log("  initialize asks " + std::to_string(sub.decompressRecordSize) + " bytes: refused"), paramErr;
  std::vector<char> codec_data(size_t(sub.decompressRecordSize), 0);
  ImageSubCodecDecompressRecord drp{};
  // The record holds a bare pointer, so codec_data has to outlive the begin, draw and end band
  // calls.
  drp.codecData = codec_data.data();
  if ((r = Select(ci, kImageCodecBeginBandSelect,
                  {reinterpret_cast<intptr_t>(&p), reinterpret_cast<intptr_t>(&drp), 0})))
    return r;
  if ((r = Select(ci, kImageCodecDrawBandSelect, {reinterpret_cast<intptr_t>(&drp)}))) return r;
  return Select(ci, kImageCodecEndBandSelect, {reinterpret_cast<intptr_t>(&drp), 0, 0});
}

ComponentResult Host::Compress(ComponentInstance ci, const std::vector<uint8_t>& pixels, int width,
                               int height, int src_row_bytes, std::vector<uint8_t>* data) {
  // The pixels must cover full rows, padding included: 4 lines of 16 bytes need 64, so a vector of
  // 8 is refused.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || src_row_bytes < width * 4 ||
      src_row_bytes > kRowBytesMask || pixels.size() < size_t(src_row_bytes) * size_t(height))
    return Log("compress (size out of range)"), paramErr;
  Description desc(FourCC("v210"), width, height);
  if (!desc.h) return memFullErr;
  CodecCapabilities caps{};
  CodecCompressParams p{};
  p.imageDescription = desc.h;
  p.startLine = 0, p.stopLine = height;
  p.capabilities = &caps;
  p.temporalQuality = 512;
  p.srcPixMap = MapOf(const_cast<uint8_t*>(pixels.data()), width, height, src_row_bytes);
  // The first of two passes: the codec states its buffer size in p.bufferSize, and p.data stays
  // null until that buffer exists.
  ComponentResult r = Select(ci, kImageCodecPreCompressSelect, {reinterpret_cast<intptr_t>(&p)});
  Log("  pre-compress asks " + std::to_string(p.bufferSize) + " bytes, temporal quality " +
      std::to_string(p.temporalQuality) + ", flags " + Hex(uint32_t(caps.flags)));
  if (r) return r;
  // The buffer the codec asked for (bounded), and a guard page's worth past it.
  if (p.bufferSize < 0 || p.bufferSize > (64 << 20)) return Log("  buffer size refused"), paramErr;
  // The 0xEE fill marks the extra 4096 bytes, so a changed byte there reveals a write past the
  // requested size.
  std::vector<uint8_t> buffer(size_t(p.bufferSize) + 4096, 0xEE);
  p.data = reinterpret_cast<char*>(buffer.data());
  if ((r = Select(ci, kImageCodecBandCompressSelect, {reinterpret_cast<intptr_t>(&p)}))) return r;
  // The codec reports the compressed size through the description, which began cleared; if it sets
  // nothing, the size is 0 and the output is empty.
  int32_t size = (*desc.h)->dataSize;
  bool overran =
      std::any_of(buffer.begin() + p.bufferSize, buffer.end(), [](uint8_t b) { return b != 0xEE; });
  Log("  band compress wrote " + std::to_string(size) + " bytes" + (overran ? " past its buffer" : ""));
  // A reported size beyond the buffer is refused even if the marked bytes are intact. `data` is
  // assigned only after this test, so a failure leaves the caller's vector as it was.
  if (overran || size < 0 || size > p.bufferSize) return paramErr;
  data->assign(buffer.begin(), buffer.begin() + size);
  return noErr;
}

}  // namespace qthost
