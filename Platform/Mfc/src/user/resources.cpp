// Module resources: the image that tarn_add_resources() compiles into a
// module registers itself at load; FindResource and the loaders read it.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "user_internal.h"

namespace tarn::ui {
namespace {

// One resource of a module. The data pointer leads into the registered image and is not a copy, so
// the image must stay loaded while the entry is in use. Numeric types and names are kept as text
// such as "#14".
struct Entry {
  std::string type, name;
  const uint8_t* data;
  uint32_t size;
  uint32_t language;
  HICON icon = nullptr;  // the shared icon or cursor made from it, once loaded
};

struct ModuleResources {
  // Held by pointer so that an entry keeps its address when the vector grows: an HRSRC is that
  // address.
  std::vector<std::unique_ptr<Entry>> entries;
};

struct ResourceTable {
  std::mutex m;
  // Keyed by the module's load address as dladdr reports it; lookups with an HMODULE rely on the
  // handle being the same address.
  std::map<const void*, ModuleResources> modules;
};
ResourceTable& Table() {
  // Never deleted, so modules that unregister while the process exits still find the table and its
  // mutex.
  static ResourceTable* t = new ResourceTable;
  return *t;
}

// Copies the bytes because an offset in an image need not be aligned for a direct 32-bit read.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads an image, checking every offset against its size first.
bool Parse(const uint8_t* image, size_t size, ModuleResources* out) {
  // The header is an 8-byte signature and a 4-byte count. Records of 20 bytes follow, each with
  // five 32-bit values: type offset, name offset, data offset, data size and language.
  if (size < 12 || std::memcmp(image, "TRNRES1\0", 8) != 0) return false;
  uint32_t count = U32(image + 8);
  // Dividing avoids an overflow in count * 20: an image of 52 bytes has room for (52 - 12) / 20 =
  // 2 records.
  if (count > (size - 12) / 20) return false;
  auto str = [&](uint32_t off, std::string* s) {
    if (off >= size) return false;
    // The terminator must lie inside the image, or a string at its end would be read past it.
    const void* end = std::memchr(image + off, 0, size - off);
    if (!end) return false;
    s->assign(reinterpret_cast<const char*>(image + off), static_cast<const uint8_t*>(end) - (image + off));
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = image + 12 + size_t(i) * 20;
    auto entry = std::make_unique<Entry>();
    uint32_t data_off = U32(e + 8), data_size = U32(e + 12);
    // On failure the entries read so far remain in out; tarn_register_resources parses into a
    // local object and drops it.
    if (!str(U32(e), &entry->type) || !str(U32(e + 4), &entry->name)) return false;
    // The offset is checked first so that the subtraction cannot wrap: in an image of 100 bytes,
    // offset 90 with size 20 fails because only 10 bytes remain.
    if (data_off > size || data_size > size - data_off) return false;
    entry->data = image + data_off;
    entry->size = data_size;
    entry->language = U32(e + 16);
    out->entries.push_back(std::move(entry));
  }
  return true;
}

HMODULE ModuleOrProgram(HMODULE module) { return module ? module : GetModuleHandleW(nullptr); }

// Looks for an exact match of both strings. The language is not compared, so the first of several
// matching entries wins. The result belongs to the table and ends with the module's registration.
const Entry* Find(HMODULE module, const std::string& type, const std::string& name) {
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.modules.find(ModuleOrProgram(module));
  if (it == t.modules.end()) return nullptr;
  for (auto& e : it->second.entries)
    if (e->type == type && e->name == name) return e.get();
  return nullptr;
}

// What an icon or cursor handle refers to: a resource's bytes, borrowed from the module image, or
// just the number of a stock icon, with data left null.
class IconObject : public win32::Object {
 public:
  IconObject() : win32::Object(win32::ObjectKind::Other) {}
  const uint8_t* data = nullptr;
  size_t size = 0;
  int id = 0;
  bool cursor = false;
};

HICON StockIcon(int id, bool cursor) {
  static std::mutex m;
  static std::map<int, HICON> icons;
  std::lock_guard<std::mutex> g(m);
  // Keeps icons and cursors of the same number apart: 32512 is key 32512 as an icon and 98048 as a
  // cursor.
  int key = cursor ? id + 0x10000 : id;
  auto it = icons.find(key);
  if (it != icons.end()) return it->second;
  auto o = std::make_shared<IconObject>();
  o->id = id;
  o->cursor = cursor;
  HICON h = static_cast<HICON>(win32::InsertObject(o));
  icons[key] = h;
  return h;
}

HICON LoadIconLike(HINSTANCE instance, const std::u16string& name, bool cursor) {
  if (!instance) {
    // Without a module only numbered names such as "#32512" are accepted, and they name stock
    // icons.
    if (name.size() > 1 && name[0] == u'#') return StockIcon(std::stoi(Narrow(name.substr(1))), cursor);
    SetLastError(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    return nullptr;
  }
  // The entries looked up are the group resources, type 12 for cursors and 14 for icons.
  const Entry* e = Find(instance, cursor ? "#12" : "#14", Narrow(name));
  if (!e) {
    SetLastError(1812);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
  }
  // One handle per resource, as shared icons are.
  static std::mutex m;
  // The check for an existing handle and its creation happen under one lock, so two threads
  // loading the same resource get the same handle.
  std::lock_guard<std::mutex> g(m);
  Entry* entry = const_cast<Entry*>(e);
  if (entry->icon) return entry->icon;
  auto o = std::make_shared<IconObject>();
  o->data = e->data;
  o->size = e->size;
  o->cursor = cursor;
  entry->icon = static_cast<HICON>(win32::InsertObject(o));
  return entry->icon;
}

// A menu template: items in order, popups followed by their items, the last
// item of each level flagged MF_END.
bool ReadMenu(HMENU menu, const uint8_t*& p, const uint8_t* end) {
  // Each round reads one item: 16-bit flags, an id unless it is a popup, and UTF-16 text up to a
  // zero. As p is a reference, a nested call leaves it just behind the popup's items, where this
  // level continues.
  for (;;) {
    if (end - p < 2) return false;
    uint16_t flags;
    std::memcpy(&flags, p, 2);
    p += 2;
    uint16_t id = 0;
    if (!(flags & MF_POPUP)) {
      if (end - p < 2) return false;
      std::memcpy(&id, p, 2);
      p += 2;
    }
    std::u16string text;
    for (;;) {
      if (end - p < 2) return false;
      char16_t c;
      std::memcpy(&c, p, 2);
      p += 2;
      if (!c) break;
      text.push_back(c);
    }
    // These two bits describe the template's structure and are not passed on as item state.
    UINT item_flags = flags & ~UINT(MF_END | MF_POPUP);
    if (flags & MF_POPUP) {
      HMENU sub = CreatePopupMenu();
      if (!ReadMenu(sub, p, end)) {
        // The submenu is not attached yet, so it must be freed here; menus already attached go
        // when the caller destroys the outer one.
        DestroyMenu(sub);
        return false;
      }
      AppendMenuW(menu, item_flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
    } else if (flags & MF_SEPARATOR || (!id && text.empty())) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, item_flags, id, text.c_str());
    }
    // Tested after the item is added, because the flag sits on the last item itself. A popup's own
    // flag ends this level, the flags among its items only the nested one.
    if (flags & MF_END) return true;
  }
}

uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// An icon file as the resource compiler keeps it (the directory, then the
// images): the image whose width is nearest `want` (then the deepest) as
// premultiplied ARGB. Device-independent images only; every size is checked
// against the data first.
bool DecodeIcon(const uint8_t* data, size_t size, int want, int* out_w, int* out_h,
                std::vector<uint32_t>* out) {
  // The directory starts with a zero word, then type 1 for icons, then the count. Any other type
  // is refused, cursor files included.
  if (size < 6 || U16(data) != 0 || U16(data + 2) != 1) return false;
  size_t count = U16(data + 4);
  if (count == 0 || count > (size - 6) / 16) return false;
  const uint8_t* best = nullptr;
  int best_w = 0, best_bpp = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = data + 6 + i * 16;
    // The directory keeps the width in one byte, where 0 stands for 256.
    int w = e[0] ? e[0] : 256, bpp = U16(e + 6);
    // With want = 32, a 32-pixel image beats one of 16 or 48. Those two are equally far away, so
    // between them the greater depth decides, and then the earlier place.
    bool nearer = !best || std::abs(w - want) < std::abs(best_w - want) ||
                  (std::abs(w - want) == std::abs(best_w - want) && bpp > best_bpp);
    if (nearer) best = e, best_w = w, best_bpp = bpp;
  }
  uint32_t bytes = U32(best + 8), offset = U32(best + 12);
  if (offset > size || bytes > size - offset || bytes < sizeof(BITMAPINFOHEADER)) return false;
  const uint8_t* img = data + offset;
  BITMAPINFOHEADER h;
  std::memcpy(&h, img, sizeof h);
  int bpp = h.biBitCount;
  // The stored height counts the colour rows and the mask rows together, so it must be even and
  // may reach 512 for an image 256 high.
  if (h.biSize < sizeof h || h.biSize > bytes || h.biWidth <= 0 || h.biWidth > 256 || h.biHeight <= 0 ||
      h.biHeight > 512 || h.biHeight % 2 || h.biCompression != BI_RGB ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32))
    return false;
  int w = h.biWidth, ht = h.biHeight / 2;
  // A zero colour count means the full palette of that depth, for example 16 entries at 4 bits.
  size_t colors = bpp <= 8 ? (h.biClrUsed ? h.biClrUsed : (size_t(1) << bpp)) : 0;
  if (colors > 256) return false;
  // Rows are padded to 4 bytes: 20 pixels at 4 bits are 80 bits, which gives 3 words or 12 bytes.
  size_t xor_at = h.biSize + colors * 4, xor_row = ((size_t(w) * bpp + 31) / 32) * 4;
  size_t and_at = xor_at + xor_row * ht, and_row = ((size_t(w) + 31) / 32) * 4;
  if (xor_at > bytes || xor_row * ht > bytes - xor_at) return false;
  // A missing or cut-off mask is not an error; the pixels are then opaque unless the image has
  // alpha.
  bool has_mask = and_at <= bytes && and_row * ht <= bytes - and_at;
  const uint8_t* pal = img + h.biSize;
  // A 32-bit image whose alpha bytes are all zero counts as having no alpha and uses the mask
  // instead; taken literally it would be invisible.
  bool alpha = false;
  if (bpp == 32)
    for (int y = 0; y < ht && !alpha; ++y)
      for (int x = 0; x < w && !alpha; ++x) alpha = img[xor_at + xor_row * y + size_t(x) * 4 + 3] != 0;
  out->assign(size_t(w) * ht, 0);
  for (int y = 0; y < ht; ++y) {
    const uint8_t* in = img + xor_at + xor_row * size_t(ht - 1 - y);  // bottom-up
    const uint8_t* mask = has_mask ? img + and_at + and_row * size_t(ht - 1 - y) : nullptr;
    for (int x = 0; x < w; ++x) {
      uint32_t r, g, b, a;
      if (bpp >= 24) {
        const uint8_t* q = in + size_t(x) * (bpp / 8);
        b = q[0], g = q[1], r = q[2];
        a = alpha ? q[3] : 255;
      } else {
        // The leftmost pixel is in the high bits: at 4 bits, x = 5 is the low half of byte 2.
        unsigned index = bpp == 8   ? in[x]
                         : bpp == 4 ? (in[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                    : (in[x / 8] >> (7 - x % 8)) & 1;
        // An index beyond the palette falls back to the first colour, which keeps the read within
        // the checked data.
        if (index >= colors) index = 0;
        b = pal[index * 4], g = pal[index * 4 + 1], r = pal[index * 4 + 2];
        a = 255;
      }
      if (!alpha && mask && ((mask[x / 8] >> (7 - x % 8)) & 1)) a = 0;  // transparent by the mask
      // Scales a colour by its alpha, rounded: 200 at alpha 128 becomes (25600 + 127) / 255 = 100.
      auto pm = [a](uint32_t c) { return (c * a + 127) / 255; };
      (*out)[size_t(y) * w + x] = (a << 24) | (pm(r) << 16) | (pm(g) << 8) | pm(b);
    }
  }
  *out_w = w, *out_h = ht;
  return true;
}

}  // namespace

// Turns a device-independent bitmap without a file header into a new 32-bit bitmap, which the
// caller owns. Sizes are checked against the data before any pixel is read, and unsupported
// formats give null.
HBITMAP DibToBitmap(const uint8_t* data, size_t size) {
  if (size < sizeof(BITMAPINFOHEADER)) return nullptr;
  BITMAPINFOHEADER h;
  std::memcpy(&h, data, sizeof h);
  if (h.biSize < sizeof h || h.biSize > size || h.biWidth <= 0 || h.biHeight == 0 || h.biWidth > 16384 ||
      h.biHeight < -16384 || h.biHeight > 16384 ||
      (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS))
    return nullptr;
  int bpp = h.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  size_t colors = bpp <= 8 ? (h.biClrUsed ? h.biClrUsed : (size_t(1) << bpp)) : 0;
  if (colors > 256) return nullptr;
  // With BI_BITFIELDS three 4-byte colour masks stand between the header and the palette.
  size_t palette_off = h.biSize + (h.biCompression == BI_BITFIELDS ? 12 : 0);
  size_t bits_off = palette_off + colors * 4;
  int w = h.biWidth, ht = std::abs(h.biHeight);
  size_t row = ((size_t(w) * bpp + 31) / 32) * 4;
  // The limits on width and height keep row * ht at 1 GiB or less, so the product cannot overflow.
  if (bits_off > size || row * ht > size - bits_off) return nullptr;
  HBITMAP bm = CreateBitmap(w, ht, 1, 32, nullptr);
  std::vector<uint32_t> px(size_t(w) * ht);
  const uint8_t* pal = data + palette_off;
  for (int y = 0; y < ht; ++y) {
    // A positive height means the rows are stored bottom-up: with 10 rows, y = 0 reads row 9. A
    // negative height means top-down, and y = 0 reads row 0.
    const uint8_t* in = data + bits_off + row * size_t(h.biHeight > 0 ? ht - 1 - y : y);
    for (int x = 0; x < w; ++x) {
      uint32_t v = 0;
      if (bpp == 32 || bpp == 24) {
        const uint8_t* q = in + size_t(x) * (bpp / 8);
        v = (uint32_t(q[2]) << 16) | (uint32_t(q[1]) << 8) | q[0];
      } else {
        unsigned index = bpp == 8   ? in[x]
                         : bpp == 4 ? (in[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                    : (in[x / 8] >> (7 - x % 8)) & 1;
        // An index outside the palette leaves the pixel black, where DecodeIcon takes the first
        // colour.
        if (index < colors)
          v = (uint32_t(pal[index * 4 + 2]) << 16) | (uint32_t(pal[index * 4 + 1]) << 8) | pal[index * 4];
      }
      px[size_t(y) * w + x] = v;
    }
  }
  SetBitmapBits(bm, DWORD(px.size() * 4), px.data());
  return bm;
}

// Returns a pointer into the module's image, not to be freed. If nothing is found, size is left
// unchanged.
const uint8_t* FindResourceData(HMODULE module, const std::u16string& type, const std::u16string& name,
                                size_t* size) {
  const Entry* e = Find(module, Narrow(type), Narrow(name));
  if (!e) return nullptr;
  if (size) *size = e->size;
  return e->data;
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

// Called by each module's resource image as the module loads.
__attribute__((visibility("default"))) void tarn_register_resources(const void* anchor,
                                                                    const unsigned char* image,
                                                                    unsigned long size) {
  // The anchor may be any address inside the module; dladdr turns it into the load address that
  // serves as the key.
  Dl_info info{};
  if (!dladdr(anchor, &info) || !info.dli_fbase) return;
  ModuleResources parsed;
  if (!Parse(image, size, &parsed)) {
    OutputDebugStringA("window layer: a module's resource image is malformed and was not registered\n");
    return;
  }
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  auto& mod = t.modules[info.dli_fbase];
  // A second image from the same module is added behind the first, so for equal names the earlier
  // one is found.
  for (auto& e : parsed.entries) mod.entries.push_back(std::move(e));
}

__attribute__((visibility("default"))) void tarn_unregister_resources(const void* anchor) {
  Dl_info info{};
  if (!dladdr(anchor, &info) || !info.dli_fbase) return;
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.m);
  // Frees the module's entries, and with them every HRSRC handed out for it.
  t.modules.erase(info.dli_fbase);
}

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (!name || !type) {
    SetLastError(87);
    return nullptr;
  }
  const Entry* e = Find(module, Narrow(ResourceName(type)), Narrow(ResourceName(name)));
  if (!e) {
    SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
  }
  // The handle is the entry's own address, so LoadResource and SizeofResource need neither the
  // module nor another search.
  return reinterpret_cast<HRSRC>(const_cast<Entry*>(e));
}

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (!name || !type) {
    SetLastError(87);
    return nullptr;
  }
  const Entry* e = Find(module, Narrow(ResourceName(type)), Narrow(ResourceName(name)));
  if (!e) {
    SetLastError(1814);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<Entry*>(e));
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC resource) {
  if (!resource) return nullptr;
  // Nothing is allocated: the handle is the data pointer itself, which is why LockResource returns
  // it unchanged and FreeResource has nothing to release.
  return const_cast<uint8_t*>(reinterpret_cast<Entry*>(resource)->data);
}
LPVOID WINAPI LockResource(HGLOBAL data) { return data; }
DWORD WINAPI SizeofResource(HMODULE, HRSRC resource) {
  return resource ? reinterpret_cast<Entry*>(resource)->size : 0;
}
// For this function FALSE is the answer that reports success.
BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max) {
  if (!buffer) return 0;
  // Strings are stored in blocks of 16, numbered from 1: id 100 is in block (100 >> 4) + 1 = 7, at
  // position 100 & 15 = 4.
  const Entry* e = Find(instance, "#6", "#" + std::to_string((id >> 4) + 1));
  if (!e) {
    if (max > 0) buffer[0] = 0;
    return 0;
  }
  const uint8_t* p = e->data;
  const uint8_t* end = p + e->size;
  // The strings have no index, only a length in front of each, so the earlier ones in the block
  // must be stepped over.
  for (UINT i = 0; i <= (id & 15); ++i) {
    if (end - p < 2) return 0;
    uint16_t len;
    std::memcpy(&len, p, 2);
    p += 2;
    if (size_t(end - p) < size_t(len) * 2) return 0;
    if (i == (id & 15)) {
      if (max == 0) {
        // A pointer to the string itself (not terminated) and its length.
        *reinterpret_cast<const char16_t**>(buffer) = reinterpret_cast<const char16_t*>(p);
        return len;
      }
      // Leaves room for the terminator: with max = 5, a string of 10 units is cut to 4.
      int n = std::min<int>(len, max - 1);
      std::memcpy(buffer, p, size_t(n) * 2);
      buffer[n] = 0;
      return n;
    }
    p += size_t(len) * 2;
  }
  return 0;
}

int WINAPI LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int max) {
  if (!buffer || max <= 0) return 0;
  const char16_t* s = nullptr;
  // Asking with size 0 yields a pointer to the full string, so it is cut only after conversion,
  // when its length in bytes is known.
  int len = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&s), 0);
  if (len <= 0 || !s) {
    buffer[0] = 0;
    return 0;
  }
  std::u16string w(s, size_t(len));
  std::string a = Narrow(w);
  int n = std::min<int>(int(a.size()), max - 1);
  std::memcpy(buffer, a.data(), size_t(n));
  buffer[n] = 0;
  return n;
}

HACCEL WINAPI LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name) {
  const Entry* e = Find(instance, "#9", Narrow(ResourceName(name)));
  if (!e) return nullptr;
  std::vector<ACCEL> table;
  // Each record has four 16-bit values: flags, key, command and one that is not used. An
  // incomplete record at the end is ignored.
  for (size_t off = 0; off + 8 <= e->size; off += 8) {
    uint16_t f[4];
    std::memcpy(f, e->data + off, 8);
    table.push_back(ACCEL{BYTE(f[0] & 0x7F), f[1], f[2]});
    // The 0x80 bit marks the last record; it was masked out of the flags above.
    if (f[0] & 0x80) break;
  }
  return CreateAcceleratorTableW(table.data(), int(table.size()));
}

HACCEL WINAPI LoadAcceleratorsA(HINSTANCE instance, LPCSTR name) {
  // A numeric id is carried in the pointer value itself and must not be read as a string.
  if (IS_INTRESOURCE(name)) return LoadAcceleratorsW(instance, reinterpret_cast<LPCWSTR>(name));
  return LoadAcceleratorsW(instance, Widen(name).c_str());
}

HMENU WINAPI LoadMenuIndirectA(const void* menu_template) {
  // Without a size: read until the top level ends (templates come from a
  // checked resource image, whose size bounds LoadMenu's reads).
  const uint8_t* p = static_cast<const uint8_t*>(menu_template) + 4;
  HMENU menu = CreateMenu();
  if (!ReadMenu(menu, p, p + (1 << 20))) {
    DestroyMenu(menu);
    return nullptr;
  }
  return menu;
}

HMENU WINAPI LoadMenuW(HINSTANCE instance, LPCWSTR name) {
  const Entry* e = Find(instance, "#4", Narrow(ResourceName(name)));
  if (!e || e->size < 4) return nullptr;
  // The first 4 bytes are the template's header; the items start behind it.
  const uint8_t* p = e->data + 4;
  HMENU menu = CreateMenu();
  if (!ReadMenu(menu, p, e->data + e->size)) {
    DestroyMenu(menu);
    return nullptr;
  }
  return menu;
}

HMENU WINAPI LoadMenuA(HINSTANCE instance, LPCSTR name) {
  if (IS_INTRESOURCE(name)) return LoadMenuW(instance, reinterpret_cast<LPCWSTR>(name));
  return LoadMenuW(instance, Widen(name).c_str());
}

HICON WINAPI LoadIconW(HINSTANCE instance, LPCWSTR name) {
  return LoadIconLike(instance, ResourceName(name), false);
}
HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name) {
  return LoadIconLike(instance, ResourceName(name), false);
}
HCURSOR WINAPI LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  return LoadIconLike(instance, ResourceName(name), true);
}
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
  return LoadIconLike(instance, ResourceName(name), true);
}
BOOL WINAPI DestroyIcon(HICON) { return TRUE; }  // shared icons stay loaded
BOOL WINAPI DestroyCursor(HCURSOR) { return TRUE; }
// Drawn at the system's icon size from the image nearest it, blended by its
// alpha or its mask. Stock icons have no pixels here and draw nothing.
BOOL WINAPI DrawIcon(HDC dc, int x, int y, HICON icon) {
  // The reference keeps the object alive while it is drawn.
  auto o = std::dynamic_pointer_cast<IconObject>(tarn::win32::ReferenceObject(icon));
  if (!o || !RefDC(dc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int w = 0, h = 0;
  std::vector<uint32_t> argb;
  // An image that cannot be decoded also draws nothing and still counts as success.
  if (!o->data || !DecodeIcon(o->data, o->size, GetSystemMetrics(SM_CXICON), &w, &h, &argb)) return TRUE;
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->surface = std::make_shared<Surface>(w, h, true);
  Surface& s = *bitmap->surface;
  // Cairo needs a flush before its pixels are written directly and a dirty mark afterwards, or it
  // may work from stale contents.
  cairo_surface_flush(s.s);
  for (int row = 0; row < h; ++row) std::memcpy(s.Row(row), &argb[size_t(row) * w], size_t(w) * 4);
  cairo_surface_mark_dirty(s.s);
  HBITMAP hb = static_cast<HBITMAP>(tarn::win32::InsertObject(bitmap));
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, hb);
  // AC_SRC_ALPHA expects colours already multiplied by alpha, the form DecodeIcon produces.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  BOOL ok =
      AlphaBlend(dc, x, y, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), mem, 0, 0, w, h, blend);
  // The bitmap must be out of the DC before it can be deleted.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(hb);
  return ok;
}

HBITMAP WINAPI LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
  const Entry* e = Find(instance, "#2", Narrow(ResourceName(name)));
  // Each call makes a new bitmap for the caller to delete, unlike icons, which share one handle
  // per resource.
  return e ? DibToBitmap(e->data, e->size) : nullptr;
}
HBITMAP WINAPI LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  const Entry* e = Find(instance, "#2", Narrow(ResourceName(name)));
  return e ? DibToBitmap(e->data, e->size) : nullptr;
}

}  // extern "C"
