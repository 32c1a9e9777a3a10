// Loading plug-ins: the Win32 layer's search, the descriptor resource, the entry.
#include <tarn/utf.h>

#include <cstring>

#include "premiere/descriptor.h"
#include "prhost/drivers.h"

namespace prhost {
namespace {

// Turns a file name and a kind into a loaded plug-in, or into an error text and a log line. Load
// maps the module, fetches its raw resource bytes through Resource, lets CheckDescriptor judge
// them and read the name, then looks up the entry that kKinds gives for the kind. The descriptor
// bytes lie inside the mapped module, so they are checked before any FreeLibrary. On success the
// Plugin owns the module until its destructor runs.
struct KindInfo {
  PluginKind kind;
  const char* name;
  const char* entry;
};
const KindInfo kKinds[] = {
    {PluginKind::Playback, "playback", kPrPlayEntryName},
    {PluginKind::DeviceControl, "device", kPrDeviceEntryName},
    {PluginKind::Record, "record", kPrRecEntryName},
    {PluginKind::Recorder2, "recorder2", kPrRecEntryName},
    {PluginKind::Exporter, "export", kPrExportEntryName},
    {PluginKind::Importer, "import", kPrImportEntryName},
};

// Assembled byte by byte, so p needs no alignment.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A zero-terminated text inside [p, p + n).
bool TextIn(const uint8_t* p, size_t n, std::string* out) {
  const void* z = std::memchr(p, 0, n);
  if (!z) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(z) - p);
  return true;
}

// When the resource is missing the outputs stay untouched, so the caller's null pointer is what
// tells CheckDescriptor about it. The bytes belong to the module: they need no freeing, but they
// end with it.
bool Resource(HMODULE module, int id, const char* type, const uint8_t** data, size_t* size) {
  HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(id), type);
  if (!r) return false;
  HGLOBAL g = LoadResource(module, r);
  *data = static_cast<const uint8_t*>(LockResource(g));
  *size = SizeofResource(module, r);
  return *data != nullptr;
}

}  // namespace

const char* KindName(PluginKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

// The match is exact, case included, and *kind is written only on success.
bool KindFromName(const std::string& name, PluginKind* kind) {
  for (const KindInfo& k : kKinds) {
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

// A null d or text means the resource was not found. The name should come in empty: it is written
// only where one is found, and the DeviceControl case tests it for empty.
bool CheckDescriptor(PluginKind kind, const uint8_t* d, size_t n, const uint8_t* text, size_t text_n,
                     std::string* name, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  switch (kind) {
    case PluginKind::Playback:
      if (!d) return fail("no \"CLSS\" 1000 resource");
      // Eleven bytes are the zero word, two four-letter codes and at least the name's terminator,
      // so n - 10 below is at least 1.
      if (n < 11 || d[0] || d[1]) return fail("\"CLSS\" resource too short or not starting with a zero word");
      if (std::memcmp(d + 2, "_KDS", 4) || std::memcmp(d + 6, "KETD", 4))
        return fail("\"CLSS\" resource does not name a playback module");
      if (!TextIn(d + 10, n - 10, name)) return fail("\"CLSS\" resource's name is not terminated");
      return true;
    case PluginKind::DeviceControl: {
      if (!d) return fail("no \"PIPL\" 16000 resource");
      if (n < 6 || d[0] != 1 || d[1] != 0) return fail("\"PIPL\" resource is not version 1");
      uint32_t count = Le32(d + 2);
      size_t at = 6;
      std::string found_kind;
      if (count > 64) return fail("\"PIPL\" resource has too many properties");
      for (uint32_t i = 0; i < count; ++i) {
        // Here at is at most n (it starts at 6 and is clamped below), so the unsigned n - at
        // cannot wrap.
        if (n - at < 8) return fail("\"PIPL\" property " + std::to_string(i) + " is cut short");
        std::string key(reinterpret_cast<const char*>(d + at), 4);
        uint32_t len = Le32(d + at + 4);
        at += 8;
        // Compared with what is left, because at + len could overflow a 32-bit size_t.
        if (len > n - at) return fail("\"PIPL\" property " + key + " runs past the resource");
        if (key == "kind") {
          found_kind.assign(reinterpret_cast<const char*>(d + at), len);
        } else if (key == "name") {
          if (!TextIn(d + at, len, name)) return fail("\"PIPL\" name is not terminated");
        }
        // Values are padded to four bytes, so a len of 5 advances by 8. The last value may lack
        // its padding: with n 19, at 14 and len 5, at becomes 22 and is set back to 19.
        at += (size_t(len) + 3) & ~size_t(3);
        if (at > n) at = n;
      }
      if (found_kind != kPrPiplKindDeviceControl) return fail("\"PIPL\" resource is not of kind 'DevC'");
      if (name->empty()) return fail("\"PIPL\" resource carries no name");
      return true;
    }
    case PluginKind::Record:
    case PluginKind::Recorder2: {
      if (!d) return fail("no \"RECM\" 1000 resource");
      if (n < 6 || d[0] || d[1]) return fail("\"RECM\" resource too short or not starting with a zero word");
      for (int i = 2; i < 6; ++i)
        if (d[i] < 32 || d[i] > 126) return fail("\"RECM\" resource's code is not text");
      if (!text) return fail("no \"TEXT\" 1000 resource");
      // A zero-length name passes here, unlike for DeviceControl.
      if (text_n < 3 || text[0] || text[1] || !TextIn(text + 2, text_n - 2, name))
        return fail("\"TEXT\" resource is not a zero word and a terminated name");
      return true;
    }
    // No descriptor is required of these kinds; the name stays empty and Load's log line leaves it
    // out.
    case PluginKind::Exporter:
    case PluginKind::Importer:
      return true;
  }
  return fail("unknown kind");
}

std::unique_ptr<Plugin> Plugin::Load(Host& host, PluginKind kind, const std::string& file,
                                     std::string* error) {
  std::u16string wide = tarn::win32::Utf8ToUtf16(file);
  HMODULE m = LoadLibraryW(reinterpret_cast<LPCWSTR>(wide.c_str()));
  if (!m) {
    *error = file + ": not found (error " + std::to_string(GetLastError()) + ")";
    host.Log("load " + file + " -> not found");
    return nullptr;
  }
  const uint8_t *d = nullptr, *t = nullptr;
  size_t n = 0, tn = 0;
  switch (kind) {
    case PluginKind::Playback:
      Resource(m, kPrClassResourceId, kPrClassResourceType, &d, &n);
      break;
    case PluginKind::DeviceControl:
      Resource(m, kPrPiplResourceId, kPrPiplResourceType, &d, &n);
      break;
    case PluginKind::Record:
    case PluginKind::Recorder2:
      Resource(m, kPrRecordResourceId, kPrRecordResourceType, &d, &n);
      Resource(m, kPrRecordResourceId, kPrRecordTextResourceType, &t, &tn);
      break;
    default:
      break;
  }
  std::string name, why;
  if (!CheckDescriptor(kind, d, n, t, tn, &name, &why)) {
    *error = file + ": " + why;
    host.Log("load " + file + " -> refused: " + why);
    FreeLibrary(m);
    return nullptr;
  }
  const char* entry_name = nullptr;
  // Each kind that CheckDescriptor accepts has a row in kKinds, so entry_name is set by now. A new
  // kind needs both.
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) entry_name = k.entry;
  void* entry = reinterpret_cast<void*>(GetProcAddress(m, entry_name));
  if (!entry) {
    *error = file + ": no entry " + entry_name;
    host.Log("load " + file + " -> refused: no entry " + entry_name);
    FreeLibrary(m);
    return nullptr;
  }
  // From here on the Plugin's destructor frees the module; the failure paths above had to do it
  // themselves.
  std::unique_ptr<Plugin> p(new Plugin());
  p->kind_ = kind;
  p->module_ = m;
  p->entry_ = entry;
  p->file_ = file;
  p->descriptor_name_ = name;
  host.Log("load " + file + " as " + KindName(kind) + (name.empty() ? "" : " \"" + name + "\"") + " -> " +
           entry_name);
  return p;
}

// Unmaps the code that entry_ points into, so whatever calls it must be gone first.
Plugin::~Plugin() {
  if (module_) FreeLibrary(module_);
}

}  // namespace prhost
