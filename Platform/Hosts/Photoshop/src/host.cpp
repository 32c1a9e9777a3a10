// The export-module test host: the record, the host procedures (handles,
// abort test, advance state, scripting descriptors), the calls in the
// editor's order and the transcript.
#include "pshost/host.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace pshost {

namespace {
// Runs an export module against an image in memory and writes down what passes between the two.
// The constructor fills a record with pointers to the static functions of Procs, Call hands that
// record to the entry point, and each procedure finds its Host through t_current, which is set
// just for the length of a Call on that thread. Load or Use must come first, or Call answers
// paramErr. Deliver copies the rectangle left in the record into band_buffer_, and Books tracks
// the handles so that Unbalanced can tell what the module left behind.
thread_local Host* t_current = nullptr;

// Takes the high byte first, so 0x496E2020 reads "In  ". Bytes outside printable ASCII become '?',
// which keeps an odd key from breaking a transcript line.
std::string FourCC(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((v >> shift) & 0xFF);
    s.push_back(c >= 32 && c < 127 ? c : '?');
  }
  return s;
}

// Answers null for a selector outside the list; Call then prints the number, as in "selector 99".
const char* SelectorName(int16_t s) {
  switch (s) {
    case exportSelectorAbout:
      return "about";
    case exportSelectorStart:
      return "start";
    case exportSelectorContinue:
      return "continue";
    case exportSelectorFinish:
      return "finish";
    case exportSelectorPrepare:
      return "prepare";
  }
  return nullptr;
}

// The two trailing spaces are part of the key. CloseWrite compares whole 32-bit values, so the
// packing has to match the order FourCC unpacks.
constexpr uint32_t kKeyIn = ('I' << 24) | ('n' << 16) | (' ' << 8) | ' ';

// A descriptor as the host keeps it in a handle: entries of key, type,
// length and bytes (32-bit little-endian numbers).
struct Entry {
  uint32_t key, type;
  std::string bytes;
};

// An alias of 8 bytes gives 12 + 8 = 20 bytes, and no entries give an empty string. Parse depends
// on this order of key, type and length.
std::string Serialize(const std::vector<Entry>& entries) {
  std::string out;
  auto put = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  for (const Entry& e : entries) {
    put(e.key), put(e.type), put(uint32_t(e.bytes.size()));
    out += e.bytes;
  }
  return out;
}

// Every length is checked against the bytes left before it is used.
bool Parse(const char* p, size_t n, std::vector<Entry>* out) {
  // i never passes n, so n - i cannot wrap, while a sum such as i + len could. With 20 bytes, the
  // header leaves 8: a length of 8 passes and 9 fails. An empty block parses as no entries, and
  // entries read before a failure stay in out.
  size_t i = 0;
  while (i < n) {
    if (n - i < 12) return false;
    uint32_t key, type, len;
    std::memcpy(&key, p + i, 4), std::memcpy(&type, p + i + 4, 4), std::memcpy(&len, p + i + 8, 4);
    i += 12;
    if (len > n - i) return false;
    out->push_back({key, type, std::string(p + i, len)});
    i += len;
  }
  return true;
}

}  // namespace

// ---- books of handles --------------------------------------------------------------
struct Host::Books {
  // Each Block sits on the heap behind a unique_ptr, so the address of ptr, which is the Handle,
  // stays the same while the map changes and while SetHandleSize swaps the memory.
  struct Block {
    char* ptr = nullptr;  // the master pointer: a Handle points here
    int32_t size = 0;
    int locks = 0;
    int serial = 0;
    bool host_owned = false;
  };
  std::map<Handle, std::unique_ptr<Block>> blocks;
  int next = 1;
  Handle New(int32_t size, bool host_owned) {
    auto b = std::make_unique<Block>();
    // Size 0 still gets one byte, so a valid handle never points to null; the size booked is the
    // one asked for.
    b->ptr = static_cast<char*>(std::calloc(size_t(std::max(size, 1)), 1));
    if (!b->ptr) return nullptr;
    b->size = size;
    // Serials are not reused, so "h3" means one handle throughout the transcript even if a later
    // block lands at the same address.
    b->serial = next++;
    b->host_owned = host_owned;
    Handle h = &b->ptr;
    blocks[h] = std::move(b);
    return h;
  }
  Block* Find(Handle h) {
    auto it = blocks.find(h);
    return it == blocks.end() ? nullptr : it->second.get();
  }
  std::string Name(Handle h) {
    Block* b = Find(h);
    return b ? "h" + std::to_string(b->serial) : h ? "unknown handle" : "null handle";
  }
  // Frees the block whoever owns it; the check for host-owned handles is in Procs::DisposeHandle.
  // An unknown handle is ignored.
  void Dispose(Handle h) {
    auto it = blocks.find(h);
    if (it == blocks.end()) return;
    std::free(it->second->ptr);
    blocks.erase(it);
  }
  ~Books() {
    for (auto& [h, b] : blocks) std::free(b->ptr);
  }
};

// Stands behind the opaque reader given to the module. current points into entries, which must not
// change after OpenRead fills it. seen gathers the keys GetKey has handed out, for CloseRead to
// compare with wanted.
struct ReadToken {
  std::vector<Entry> entries;
  size_t next = 0;
  const Entry* current = nullptr;
  std::vector<uint32_t> wanted, seen;
};
struct WriteToken {
  std::vector<Entry> entries;
};

// ---- host procedures ------------------------------------------------------------------
struct Procs {
  static Host& H() { return *Host::Current(); }

  static Handle NewHandle(int32_t size) {
    Host& h = H();
    // The limit is 268435456 bytes, and exactly that size is still accepted.
    if (size < 0 || size > (256 << 20)) {
      h.Log("proc newHandle " + std::to_string(size) + " -> null (refused)");
      return nullptr;
    }
    Handle r = h.books_->New(size, false);
    h.Log("proc newHandle " + std::to_string(size) + " -> " + h.books_->Name(r));
    return r;
  }
  static void DisposeHandle(Handle x) {
    Host& h = H();
    auto* b = h.books_->Find(x);
    // Logged before the disposal because Name looks the handle up in the books. A host-owned
    // handle stays, since the host still refers to it and disposes of it in Call or DisposeAll.
    h.Log("proc disposeHandle " + h.books_->Name(x) + (b && b->host_owned ? " (the host's: kept)" : ""));
    if (b && !b->host_owned) h.books_->Dispose(x);
  }
  static int32_t GetHandleSize(Handle x) {
    Host& h = H();
    auto* b = h.books_->Find(x);
    h.Log("proc getHandleSize " + h.books_->Name(x) + " -> " + std::to_string(b ? b->size : 0));
    return b ? b->size : 0;
  }
  static OSErr SetHandleSize(Handle x, int32_t size) {
    Host& h = H();
    auto* b = h.books_->Find(x);
    OSErr r = noErr;
    if (!b) {
      r = nilHandleErr;
    } else if (b->locks || size < 0 || size > (256 << 20)) {
      r = memFullErr;
    } else {
      char* p = static_cast<char*>(std::realloc(b->ptr, size_t(std::max(size, 1))));
      if (!p) {
        r = memFullErr;
      } else {
        // Growth is zeroed as in New: from 10 to 16 bytes, bytes 10 to 15 are cleared. This needs
        // the old size, so it comes before size is updated.
        if (size > b->size) std::memset(p + b->size, 0, size_t(size - b->size));
        b->ptr = p;
        b->size = size;
      }
    }
    h.Log("proc setHandleSize " + h.books_->Name(x) + " " + std::to_string(size) + " -> " +
          std::to_string(r));
    return r;
  }
  static Ptr LockHandle(Handle x, Boolean) {
    Host& h = H();
    auto* b = h.books_->Find(x);
    // Locks nest: after two locks, one unlock still leaves the handle fixed in size.
    if (b) ++b->locks;
    h.Log("proc lockHandle " + h.books_->Name(x));
    return b ? b->ptr : nullptr;
  }
  static void UnlockHandle(Handle x) {
    Host& h = H();
    auto* b = h.books_->Find(x);
    // Noted before the count drops. An unlock too many is marked in the transcript and the count
    // stays at 0.
    bool unbalanced = b && b->locks == 0;
    if (b && b->locks) --b->locks;
    h.Log("proc unlockHandle " + h.books_->Name(x) + (unbalanced ? " (not locked)" : ""));
  }

  static Boolean Abort() {
    Host& h = H();
    const ExportRecord& r = *h.record_;
    // The bottom row is exclusive, so with abort_at_row 10 a rectangle ending at 10 goes on and
    // one ending at 11, which includes row 10, aborts. A negative setting turns the test off.
    bool yes = h.sw_.abort_at_row >= 0 && r.theRectBottom > h.sw_.abort_at_row;
    h.Log(std::string("proc abort -> ") + (yes ? "true" : "false"));
    return yes;
  }
  static OSErr AdvanceState() { return H().Deliver(); }

  static PIReadDescriptor OpenRead(PIDescriptorHandle d, const DescriptorKeyID* keys) {
    Host& h = H();
    auto t = std::make_unique<ReadToken>();
    std::string wanted;
    // The key list ends with a zero; one without it is cut off after 65 keys.
    for (const DescriptorKeyID* k = keys; k && *k; ++k) {
      t->wanted.push_back(*k);
      wanted += (wanted.empty() ? "" : ",") + FourCC(*k);
      if (t->wanted.size() > 64) break;
    }
    auto* b = h.books_->Find(d);
    // A null descriptor is no error: it opens a reader without entries, whose first GetKey answers
    // false.
    if (d && (!b || !Parse(b->ptr, size_t(b->size), &t->entries))) {
      h.Log("proc openReadDescriptor " + h.books_->Name(d) + " {" + wanted + "} -> null (malformed)");
      return nullptr;
    }
    h.Log("proc openReadDescriptor " + h.books_->Name(d) + " {" + wanted + "} -> reader");
    return reinterpret_cast<PIReadDescriptor>(t.release());
  }
  static Boolean GetKey(PIReadDescriptor token, DescriptorKeyID* key, DescriptorTypeID* type,
                        int32_t* flags) {
    Host& h = H();
    auto* t = reinterpret_cast<ReadToken*>(token);
    if (!t || !key || !type) {
      h.Log("proc getKey (bad arguments) -> false");
      return false;
    }
    if (t->next >= t->entries.size()) {
      h.Log("proc getKey -> false");
      t->current = nullptr;
      return false;
    }
    t->current = &t->entries[t->next++];
    *key = t->current->key;
    *type = t->current->type;
    if (flags) *flags = 0;
    t->seen.push_back(*key);
    h.Log("proc getKey -> '" + FourCC(*key) + "' " + FourCC(*type));
    return true;
  }
  static OSErr GetAlias(PIReadDescriptor token, Handle* alias) {
    Host& h = H();
    auto* t = reinterpret_cast<ReadToken*>(token);
    // GetKey must have returned an alias entry just before; current is null at first and again
    // once the entries run out.
    if (!t || !alias || !t->current || t->current->type != typeAlias) {
      h.Log("proc getAlias -> " + std::to_string(paramErr));
      return paramErr;
    }
    // Booked as the module's own, so the module has to dispose of this copy or Unbalanced lists
    // it.
    Handle a = h.books_->New(int32_t(t->current->bytes.size()), false);
    if (!a) return memFullErr;
    std::memcpy(*a, t->current->bytes.data(), t->current->bytes.size());
    *alias = a;
    h.Log("proc getAlias -> " + h.books_->Name(a) + " \"" + t->current->bytes + "\"");
    return noErr;
  }
  static OSErr CloseRead(PIReadDescriptor token) {
    Host& h = H();
    auto* t = reinterpret_cast<ReadToken*>(token);
    if (!t) {
      h.Log("proc closeReadDescriptor null -> " + std::to_string(paramErr));
      return paramErr;
    }
    // One wanted key that GetKey never returned is enough for the error, even if the descriptor
    // holds it and the module merely stopped reading early.
    OSErr r = noErr;
    for (uint32_t k : t->wanted)
      if (std::find(t->seen.begin(), t->seen.end(), k) == t->seen.end()) r = errMissingParameter;
    delete t;
    h.Log("proc closeReadDescriptor -> " + std::to_string(r));
    return r;
  }
  static PIWriteDescriptor OpenWrite() {
    H().Log("proc openWriteDescriptor -> writer");
    return reinterpret_cast<PIWriteDescriptor>(new WriteToken);
  }
  static OSErr PutAlias(PIWriteDescriptor token, DescriptorKeyID key, Handle alias) {
    Host& h = H();
    auto* t = reinterpret_cast<WriteToken*>(token);
    auto* b = h.books_->Find(alias);
    if (!t || !b) {
      h.Log("proc putAlias '" + FourCC(key) + "' " + h.books_->Name(alias) + " -> " +
            std::to_string(paramErr));
      return paramErr;
    }
    // The bytes are copied here, so later changes to the handle do not reach the descriptor, and
    // the module still has to dispose of its handle.
    t->entries.push_back({key, typeAlias, std::string(b->ptr, size_t(b->size))});
    h.Log("proc putAlias '" + FourCC(key) + "' " + h.books_->Name(alias) + " \"" + t->entries.back().bytes +
          "\" -> 0");
    return noErr;
  }
  static OSErr CloseWrite(PIWriteDescriptor token, PIDescriptorHandle* out) {
    Host& h = H();
    auto* t = reinterpret_cast<WriteToken*>(token);
    if (!t || !out) {
      h.Log("proc closeWriteDescriptor (bad arguments) -> " + std::to_string(paramErr));
      delete t;
      return paramErr;
    }
    std::string bytes = Serialize(t->entries);
    // Cleared first, so a descriptor without an alias under "In  " leaves it empty; with several,
    // the last one wins.
    h.written_alias_.clear();
    for (const Entry& e : t->entries)
      if (e.key == kKeyIn && e.type == typeAlias) h.written_alias_ = e.bytes;
    delete t;
    // Booked as the host's, so Unbalanced does not count it against the module.
    Handle d = h.books_->New(int32_t(bytes.size()), true);
    if (!d) return memFullErr;
    std::memcpy(*d, bytes.data(), bytes.size());
    *out = d;
    h.Log("proc closeWriteDescriptor -> " + h.books_->Name(d));
    return noErr;
  }
};

// ---- images ---------------------------------------------------------------------------
Image Image::Pattern(int16_t mode, int width, int height, int planes) {
  Image img;
  img.mode = mode, img.width = width, img.height = height, img.planes = planes;
  img.samples.resize(size_t(width) * height * planes);
  // With width 4 and 3 planes, sample (2, 1, 1) lands at (1 * 4 + 2) * 3 + 1 = 19 and holds 6 + 7
  // + 50 = 63.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int p = 0; p < planes; ++p)
        img.samples[(size_t(y) * width + x) * planes + p] = uint8_t((x * 3 + y * 7 + p * 50) & 0xFF);
  return img;
}

// ---- the host ---------------------------------------------------------------------------
Host::Host(Image image, Switches switches)
    : image_(std::move(image)), sw_(std::move(switches)), books_(std::make_unique<Books>()) {
  SetupRecord();
}

// Disposes of the data and descriptor handles first; blocks still booked go when books_ is
// destroyed. module_ is null after Use alone, so there is no library to release then.
Host::~Host() {
  DisposeAll();
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

Host* Host::Current() { return t_current; }

void Host::Log(const std::string& line) { transcript_.Log(line); }

std::string Host::TranscriptText() const { return transcript_.Text(); }

void Host::SetupRecord() {
  record_ = std::make_unique<ExportRecord>();
  ExportRecord& r = *record_;
  // The zeroed rectangle counts as empty, so a module that never sets one gets no continue call
  // from RunExport.
  std::memset(&r, 0, sizeof r);
  r.abortProc = &Procs::Abort;
  r.imageMode = image_.mode;
  // The clamp keeps the size within 16 bits, whose largest value is 32767.
  r.imageSizeV = int16_t(std::clamp(image_.height, 0, 30000));
  r.imageSizeH = int16_t(std::clamp(image_.width, 0, 30000));
  r.depth = 8;
  r.planes = int16_t(image_.planes);
  // The second number of each table equals the count of procedures after it (6, 4 and 3) and has
  // to change with them. The record points at these members, so they must live as long as the
  // record.
  handle_procs_ = HandleProcs{2,
                              6,
                              &Procs::NewHandle,
                              &Procs::DisposeHandle,
                              &Procs::GetHandleSize,
                              &Procs::SetHandleSize,
                              &Procs::LockHandle,
                              &Procs::UnlockHandle};
  read_procs_ =
      ReadDescriptorProcs{0, 4, &Procs::OpenRead, &Procs::CloseRead, &Procs::GetKey, &Procs::GetAlias};
  write_procs_ = WriteDescriptorProcs{0, 3, &Procs::OpenWrite, &Procs::CloseWrite, &Procs::PutAlias};
  r.handleProcs = sw_.no_handle_procs ? nullptr : &handle_procs_;
  r.advanceState = sw_.no_advance_proc ? nullptr : &Procs::AdvanceState;
  descriptor_params_ = PIDescriptorParameters{0,
                                              plugInDialogDontDisplay,
                                              plugInDialogDontDisplay,
                                              nullptr,
                                              sw_.no_descriptor_procs ? nullptr : &write_procs_,
                                              sw_.no_descriptor_procs ? nullptr : &read_procs_};
  // The same bytes CloseWrite would produce, so OpenRead parses both alike. Without an alias the
  // descriptor stays null.
  if (!sw_.alias.empty()) {
    std::string bytes = Serialize({{kKeyIn, typeAlias, sw_.alias}});
    Handle d = books_->New(int32_t(bytes.size()), true);
    std::memcpy(*d, bytes.data(), bytes.size());
    descriptor_params_.descriptor = d;
  }
  r.descriptorParameters = &descriptor_params_;
}

void Host::Use(PluginMainProc entry) { entry_ = entry; }

bool Host::Load(const std::string& name, std::string* error) {
  HMODULE m = LoadLibraryA(name.c_str());
  if (!m) {
    *error = name + ": cannot be loaded";
    Log("load " + name + " -> refused: cannot be loaded");
    return false;
  }
  // The bytes belong to the loaded module and are valid until FreeLibrary; the readers copy what
  // they keep into properties_.
  auto resource = [&](const char* type, const uint8_t** data, size_t* size) {
    HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(16000), type);
    *data = r ? static_cast<const uint8_t*>(LockResource(LoadResource(m, r))) : nullptr;
    *size = r ? SizeofResource(m, r) : 0;
    return *data != nullptr;
  };
  const uint8_t* d;
  size_t n;
  std::string why;
  properties_.clear();
  // The first failed check fills why and ends the chain. A missing "AETE" resource leaves why
  // empty and is accepted, but a malformed one refuses the module.
  if (!resource("PIPL", &d, &n)) {
    why = "no property list";
  } else if (!ReadPropertyList(d, n, &properties_, &why)) {
  } else if (properties_["kind"] != "8BEM") {
    why = "not an export module (kind '" + properties_["kind"] + "')";
  } else if (resource("AETE", &d, &n) && !ReadTerminology(d, n, &properties_, &why)) {
  }
  FARPROC entry = why.empty() ? GetProcAddress(m, properties_["entry"].c_str()) : nullptr;
  if (why.empty() && !entry) why = "no entry " + properties_["entry"];
  if (!why.empty()) {
    *error = name + ": " + why;
    Log("load " + name + " -> refused: " + why);
    FreeLibrary(m);
    return false;
  }
  // Set only after every check has passed, so a refused load leaves the previous entry point in
  // place, though properties_ has already been replaced.
  module_ = m;
  entry_ = reinterpret_cast<PluginMainProc>(reinterpret_cast<void*>(entry));
  // The lookups by [] add an empty "name" or "modes" when the property list had none, so
  // Properties() holds both after a successful load.
  Log("load " + name + " \"" + properties_["name"] + "\" modes " + properties_["modes"] + " -> " +
      properties_["entry"]);
  if (properties_.count("terminology")) Log("terminology " + properties_["terminology"]);
  return true;
}

OSErr Host::Deliver() {
  ExportRecord& r = *record_;
  int top = r.theRectTop, left = r.theRectLeft, bottom = r.theRectBottom, right = r.theRectRight;
  int lo = r.loPlane, hi = r.hiPlane;
  std::string what = "proc advanceState rect=(" + std::to_string(top) + "," + std::to_string(left) + "," +
                     std::to_string(bottom) + "," + std::to_string(right) + ") planes " + std::to_string(lo) +
                     ".." + std::to_string(hi);
  // Counted before any check, so refused requests use up an index too and delivery_error_at refers
  // to requests, not to bands delivered.
  int index = requests_++;
  if (index == sw_.delivery_error_at && sw_.delivery_error) {
    Log(what + " -> " + std::to_string(sw_.delivery_error) + " (asked)");
    return sw_.delivery_error;
  }
  // bottom and right are exclusive but hiPlane is inclusive: three planes allow hi up to 2. An
  // empty rectangle is refused as well.
  if (top < 0 || left < 0 || bottom > image_.height || right > image_.width || top >= bottom ||
      left >= right || lo < 0 || hi < lo || hi >= image_.planes) {
    r.data = nullptr;
    Log(what + " -> " + std::to_string(paramErr) + " (outside the image)");
    return paramErr;
  }
  // The product is taken in 64 bits because 30000 * 30000 * 3 no longer fits in 32.
  int rows = bottom - top, cols = right - left, planes = hi - lo + 1;
  int64_t bytes = int64_t(rows) * cols * planes;
  // The maximum is the record's, which the module may have changed. 48 rows of 64 columns and 3
  // planes make 9216 bytes and fail against 4096, while 21 rows (4032) pass. A single row is
  // delivered whatever its size, as it cannot be split into fewer rows.
  if (bytes > r.maxData && rows > 1) {
    Log(what + " -> " + std::to_string(memFullErr) + " (" + std::to_string(bytes) +
        " bytes over the maximum)");
    return memFullErr;
  }
  // The buffer is reused, so the data pointer a module got earlier holds only until the next
  // delivery.
  band_buffer_.assign(size_t(bytes), 0);
  // Packs the chosen columns and planes without gaps. In an image 64 wide with 3 planes, row 2,
  // column 5, plane 1 is read from (2 * 64 + 5) * 3 + 1 = 400.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      for (int p = 0; p < planes; ++p)
        band_buffer_[(size_t(y) * cols + x) * planes + p] =
            image_.samples[(size_t(top + y) * image_.width + left + x) * image_.planes + lo + p];
  r.data = band_buffer_.data();
  r.rowBytes = cols * planes;
  bands_.push_back({top, left, bottom, right, lo, hi, r.rowBytes});
  Log(what + " -> 0");
  return noErr;
}

OSErr Host::Call(int16_t selector) {
  const char* name = SelectorName(selector);
  std::string label = name ? name : "selector " + std::to_string(selector);
  ExportRecord& r = *record_;
  Log("call " + label + (selector == exportSelectorPrepare ? " maxData=" + std::to_string(r.maxData) : ""));
  if (!entry_) {
    Log("-> no module");
    return paramErr;
  }
  // Starts as success, so a module that never writes its answer counts as having answered 0.
  int16_t result = 0;
  // The former host is put back afterwards, so a call to one host made inside another's call
  // leaves the outer one working.
  Host* outer = t_current;
  t_current = this;
  PIDescriptorHandle offered = descriptor_params_.descriptor;
  // data_ keeps its value between calls, which is how the module finds its own data again at the
  // next selector.
  entry_(selector, sw_.null_record ? nullptr : &r, &data_, &result);
  t_current = outer;
  // A descriptor the module wrote becomes the host's; the one it replaced goes.
  if (descriptor_params_.descriptor != offered) {
    if (auto* b = books_->Find(descriptor_params_.descriptor)) b->host_owned = true;
    if (offered) books_->Dispose(offered);
  }
  // Read from the host's record even when the module was passed null; the rectangle then shows
  // what was there before.
  std::string state = " rect=(" + std::to_string(r.theRectTop) + "," + std::to_string(r.theRectLeft) + "," +
                      std::to_string(r.theRectBottom) + "," + std::to_string(r.theRectRight) + ")";
  if (selector == exportSelectorPrepare) state += " maxData=" + std::to_string(r.maxData);
  Handle data = reinterpret_cast<Handle>(data_);
  if (auto* b = books_->Find(data); b && b->locks) state += " data " + books_->Name(data) + " left locked";
  if (data_ && !books_->Find(data)) state += " data not a handle of the host";
  Log("-> " + std::to_string(result) + state);
  return result;
}

OSErr Host::RunExport() {
  requests_ = 0;
  bands_.clear();
  ExportRecord& r = *record_;
  // Set anew for each run, since the module may have lowered it in the last one.
  r.maxData = sw_.max_data;
  OSErr result = Call(exportSelectorPrepare);
  // The answer goes to the transcript alone and does not affect the run.
  if (sw_.extra_selector >= 0) Call(sw_.extra_selector);
  if (result == noErr) result = Call(exportSelectorStart);
  // Continue while the module still asks for rows (bounded: a module that
  // never stops asking is reported, not followed for ever).
  for (int n = 0; result == noErr && n < 100000; ++n) {
    // A rectangle left empty by start or continue ends the loop, so a module that delivers all its
    // rows in start gets no continue.
    if (r.theRectTop >= r.theRectBottom || r.theRectLeft >= r.theRectRight) break;
    result = Call(exportSelectorContinue);
  }
  // Sent even after a failure or abort, so the module can release its data. Its answer is only
  // logged; the run returns the earlier result.
  Call(exportSelectorFinish);
  return result;
}

// Dispose also erases the booking, so the destructor of Books does not free these blocks a second
// time.
void Host::DisposeAll() {
  if (data_) {
    books_->Dispose(reinterpret_cast<Handle>(data_));
    data_ = 0;
  }
  if (descriptor_params_.descriptor) {
    books_->Dispose(descriptor_params_.descriptor);
    descriptor_params_.descriptor = nullptr;
  }
}

std::vector<std::string> Host::Unbalanced() const {
  std::vector<std::string> out;
  // The map is ordered by address, so the lines do not come in the order the handles were made.
  for (auto& [h, b] : books_->blocks) {
    if (b->host_owned) continue;
    // The module may keep its data handle between calls, so that one is listed only when it is
    // still locked.
    if (reinterpret_cast<intptr_t>(h) == data_) {
      if (b->locks) out.push_back("the module's data h" + std::to_string(b->serial) + " left locked");
      continue;
    }
    out.push_back("h" + std::to_string(b->serial) + " of " + std::to_string(b->size) + " bytes not disposed");
  }
  return out;
}

std::string Host::WrittenAlias() const { return written_alias_; }

}  // namespace pshost
