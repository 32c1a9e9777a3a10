// GetFileVersionInfo and VerQueryValue over the modules' version records.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tarn/module_search.h"
#include "tarn/paths.h"
#include "version_info.h"
#include "w2_common.h"
#include "win32/module.h"
#include "win32/version.h"

namespace tarn::win32 {

// Reads a version record out of a named section of an ELF module and serves it through the Win32
// version calls. A name is resolved to a file, the file is mapped and parsed, and the record is
// expanded into a self-contained block in the caller's buffer. Queries later work on that block
// alone, without going back to the file, and hand out pointers into it. A caller therefore asks
// for the size, fills a buffer, then queries it, and must keep the buffer alive while it uses the
// results.
std::string ModulePath(HMODULE module);
void* LoadedModuleByName(const std::string& name);

// Checks each offset from the file against size before following it, and writes out only on Ok.
// Headers and record are copied with memcpy because their file offsets need not be aligned for the
// structs.
VersionReadResult ParseVersionRecord(const uint8_t* image, size_t size, tarn_version_record_v1* out) {
  if (size < sizeof(Elf64_Ehdr) || memcmp(image, ELFMAG, SELFMAG) != 0) return VersionReadResult::NotElf;
  Elf64_Ehdr eh;
  memcpy(&eh, image, sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) return VersionReadResult::NotElf;
  // The section lambda steps by sizeof(Elf64_Shdr), so any other entry size would be misread.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    return VersionReadResult::NoRecord;
  }
  uint64_t table_end = eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr);
  // The last test catches a sum that wrapped past 64 bits.
  if (eh.e_shoff > size || table_end > size || table_end < eh.e_shoff) return VersionReadResult::NoRecord;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    memcpy(&sh, image + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  Elf64_Shdr strtab = section(eh.e_shstrndx);
  // Offset first, then size against what remains: the subtraction cannot wrap, whereas adding
  // offset and size could.
  if (strtab.sh_type == SHT_NOBITS || strtab.sh_offset > size || strtab.sh_size > size - strtab.sh_offset) {
    return VersionReadResult::NoRecord;
  }
  const char* names = reinterpret_cast<const char*>(image + strtab.sh_offset);
  static const char kName[] = TARN_VERSION_SECTION;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    // Makes sure the full name and its terminator lie inside the string table before they are
    // compared.
    if (sh.sh_name >= strtab.sh_size || strtab.sh_size - sh.sh_name < sizeof kName) continue;
    // sizeof kName includes the terminator, so a section whose name merely starts with the wanted
    // one does not match.
    if (memcmp(names + sh.sh_name, kName, sizeof kName) != 0) continue;
    // The first section with the right name decides; a bad one ends the search. A larger section
    // is accepted and its extra bytes are ignored.
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > size || sh.sh_size > size - sh.sh_offset ||
        sh.sh_size < sizeof(tarn_version_record_v1)) {
      return VersionReadResult::NoRecord;
    }
    tarn_version_record_v1 rec;
    memcpy(&rec, image + sh.sh_offset, sizeof rec);
    if (memcmp(rec.magic, TARN_VERSION_MAGIC, sizeof rec.magic) != 0) return VersionReadResult::NoRecord;
    // Texts are fixed fields; never trust their terminators.
    rec.module_name[sizeof rec.module_name - 1] = 0;
    rec.original_filename[sizeof rec.original_filename - 1] = 0;
    rec.file_description[sizeof rec.file_description - 1] = 0;
    rec.product_name[sizeof rec.product_name - 1] = 0;
    rec.company_name[sizeof rec.company_name - 1] = 0;
    rec.legal_copyright[sizeof rec.legal_copyright - 1] = 0;
    *out = rec;
    return VersionReadResult::Ok;
  }
  return VersionReadResult::NoRecord;
}

VersionReadResult ReadVersionRecord(const std::string& path, tarn_version_record_v1* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return VersionReadResult::NoFile;
  struct stat st;
  // mmap refuses a length of zero, so an empty file has to leave here; it is reported as NotElf.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    close(fd);
    return st.st_size == 0 ? VersionReadResult::NotElf : VersionReadResult::NoFile;
  }
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return VersionReadResult::NoFile;
  VersionReadResult r = ParseVersionRecord(static_cast<const uint8_t*>(map), size_t(st.st_size), out);
  // The parser copied the record into out, so nothing points into the mapping any more.
  munmap(map, size_t(st.st_size));
  return r;
}

namespace {

// The block GetFileVersionInfo fills: the fixed record, the translation and
// every string in both widths, so VerQueryValue answers pointers into it.
constexpr char kBlockMagic[4] = {'T', 'V', 'I', 'B'};
constexpr int kStrings = 8;
constexpr size_t kStringChars = 160;
// The position in this list is the string index used by the wide and narrow arrays, by the values
// in Fill and by Resolve. Change their order together.
const char* const kStringNames[kStrings] = {"FileVersion",  "ProductVersion", "FileDescription", "ProductName",
                                            "CompanyName",  "LegalCopyright", "OriginalFilename", "InternalName"};

// The layout is private to Fill, CheckBlock and the query calls. The narrow rows hold three bytes
// for each wide unit, 480 in all, since one UTF-16 unit can take up to three bytes in UTF-8.
struct VersionBlock {
  char magic[4];
  uint32_t size;
  VS_FIXEDFILEINFO fixed;
  uint32_t translation;  // language | code page << 16
  WCHAR wide[kStrings][kStringChars];
  char narrow[kStrings][kStringChars * 3];
};

bool Locate(const std::string& name, std::string* path) {
  if (name.empty()) return false;
  // A module of the process by its name, else the file search of LoadLibrary.
  bool bare = name.find_first_of("\\/:") == std::string::npos;
  // A name with a separator or drive colon skips the loaded modules and goes straight to the file
  // search.
  if (bare) {
    if (void* base = LoadedModuleByName(name)) {
      *path = ModulePath(static_cast<HMODULE>(base));
      if (!path->empty()) return true;
    }
  }
  // Candidates are tried in the order given, and the first regular file wins; directories and
  // missing files are passed over.
  for (const std::string& file : modules::CandidateFiles(name, {})) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      *path = file;
      return true;
    }
  }
  return false;
}

// With a null block this only tests whether the record can be read, setting the same errors as a
// real fill. The block is first written after the record was read, so a failed call leaves the
// caller's buffer as it was.
bool Fill(const std::string& name, VersionBlock* block) {
  std::string path;
  if (!Locate(name, &path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  tarn_version_record_v1 rec;
  switch (ReadVersionRecord(path, &rec)) {
    case VersionReadResult::Ok: break;
    case VersionReadResult::NoFile: SetLastError(ERROR_FILE_NOT_FOUND); return false;
    case VersionReadResult::NotElf: SetLastError(ERROR_BAD_FORMAT); return false;
    case VersionReadResult::NoRecord: SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND); return false;
  }
  if (!block) return true;
  // Zeroing supplies the terminators: the copies below stop at least one element short of each
  // row's end.
  memset(block, 0, sizeof *block);
  memcpy(block->magic, kBlockMagic, 4);
  block->size = sizeof *block;
  VS_FIXEDFILEINFO& f = block->fixed;
  f.dwSignature = VS_FFI_SIGNATURE;
  f.dwStrucVersion = VS_FFI_STRUCVERSION;
  f.dwFileVersionMS = (DWORD(rec.file_version[0]) << 16) | rec.file_version[1];
  f.dwFileVersionLS = (DWORD(rec.file_version[2]) << 16) | rec.file_version[3];
  f.dwProductVersionMS = (DWORD(rec.product_version[0]) << 16) | rec.product_version[1];
  f.dwProductVersionLS = (DWORD(rec.product_version[2]) << 16) | rec.product_version[3];
  f.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  f.dwFileOS = VOS_NT_WINDOWS32;
  std::string orig = rec.original_filename;
  // The type follows the recorded original file name, not the path found. The name needs at least
  // one character before ".exe"; anything else counts as a DLL.
  f.dwFileType = orig.size() > 4 && EqualsNoCase(orig.substr(orig.size() - 4), ".exe") ? VFT_APP : VFT_DLL;
  block->translation = DWORD(rec.language) | (DWORD(rec.code_page) << 16);
  char file_version[48], product_version[48];
  snprintf(file_version, sizeof file_version, "%u.%u.%u.%u", rec.file_version[0], rec.file_version[1],
           rec.file_version[2], rec.file_version[3]);
  snprintf(product_version, sizeof product_version, "%u.%u.%u.%u", rec.product_version[0], rec.product_version[1],
           rec.product_version[2], rec.product_version[3]);
  const char* values[kStrings] = {file_version,          product_version,       rec.file_description,
                                  rec.product_name,      rec.company_name,      rec.legal_copyright,
                                  rec.original_filename, rec.module_name};
  for (int i = 0; i < kStrings; ++i) {
    std::string n = values[i];
    std::u16string w = Widen(n);
    // Cuts to 159 units so that the last one stays zero.
    if (w.size() >= kStringChars) w.resize(kStringChars - 1);
    std::copy(w.begin(), w.end(), block->wide[i]);
    // The narrow text is made from the cut wide text, so both widths carry the same string.
    std::string back = Narrow(w);
    memcpy(block->narrow[i], back.data(), std::min(back.size(), sizeof block->narrow[i] - 1));
  }
  return true;
}

// Resolves a sub-block path; `index` -1 for the fixed record, -2 for the
// translation, else the string index.
bool Resolve(const VersionBlock* block, const std::string& sub, int* index) {
  if (sub == "\\" || sub.empty()) {
    *index = -1;
    return true;
  }
  if (EqualsNoCase(sub, "\\VarFileInfo\\Translation")) {
    *index = -2;
    return true;
  }
  static const char kPrefix[] = "\\StringFileInfo\\";
  // The prefix is 16 characters, followed by 8 hex digits and a separator, so at least 25 are
  // needed. This length test also makes the fixed indexing below valid.
  if (sub.size() < sizeof kPrefix - 1 + 9 || !EqualsNoCase(sub.substr(0, sizeof kPrefix - 1), kPrefix)) return false;
  std::string lang = sub.substr(sizeof kPrefix - 1, 8);
  if (sub[sizeof kPrefix - 1 + 8] != '\\') return false;
  char expect[9];
  // Language comes first, then code page: 0x0409 with 0x04B0 is stored as 0x04B00409 and expected
  // as "040904b0". Other translations are refused, as the block holds just one.
  snprintf(expect, sizeof expect, "%04x%04x", unsigned(block->translation & 0xFFFF), unsigned(block->translation >> 16));
  if (!EqualsNoCase(lang, expect)) return false;
  std::string name = sub.substr(sizeof kPrefix - 1 + 9);
  for (int i = 0; i < kStrings; ++i) {
    if (EqualsNoCase(name, kStringNames[i])) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Accepts only a buffer that carries the magic and the exact size Fill writes; null or a zeroed
// buffer gives nullptr.
const VersionBlock* CheckBlock(LPCVOID block) {
  auto* b = static_cast<const VersionBlock*>(block);
  if (!b || memcmp(b->magic, kBlockMagic, 4) != 0 || b->size != sizeof(VersionBlock)) return nullptr;
  return b;
}

// The size is the same for each module, but the record is still read so that a file without one
// yields 0 and an error code. The handle carries nothing and is set to zero.
DWORD SizeCore(const std::string& name, LPDWORD handle) {
  if (handle) *handle = 0;
  if (!Fill(name, nullptr)) return 0;
  return sizeof(VersionBlock);
}

BOOL InfoCore(const std::string& name, DWORD len, LPVOID data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Fill writes the whole block, so a shorter buffer is refused before the file is touched; there
  // is no partial result.
  if (len < sizeof(VersionBlock)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return Fill(name, static_cast<VersionBlock*>(data)) ? TRUE : FALSE;
}

}  // namespace
}  // namespace tarn::win32

using namespace tarn::win32;

// A null name becomes an empty one, which Locate refuses, so the caller sees ERROR_FILE_NOT_FOUND.
DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR name, LPDWORD handle) { return SizeCore(name ? name : "", handle); }
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR name, LPDWORD handle) {
  return SizeCore(name ? Narrow(name) : std::string(), handle);
}
BOOL WINAPI GetFileVersionInfoA(LPCSTR name, DWORD, DWORD len, LPVOID data) {
  return InfoCore(name ? name : "", len, data);
}
BOOL WINAPI GetFileVersionInfoW(LPCWSTR name, DWORD, DWORD len, LPVOID data) {
  return InfoCore(name ? Narrow(name) : std::string(), len, data);
}

BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR sub, LPVOID* buffer, PUINT len) {
  const VersionBlock* b = CheckBlock(block);
  int index;
  // The null tests must precede Resolve, which reads both arguments. On failure the length is
  // zeroed and the buffer pointer is left alone.
  if (!b || !sub || !buffer || !Resolve(b, sub, &index)) {
    if (len) *len = 0;
    return FALSE;
  }
  if (index == -1) {
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
    if (len) *len = sizeof(VS_FIXEDFILEINFO);
  } else if (index == -2) {
    *buffer = const_cast<uint32_t*>(&b->translation);
    if (len) *len = 4;
  } else {
    *buffer = const_cast<char*>(b->narrow[index]);
    // Counts bytes including the terminator.
    if (len) *len = UINT(strlen(b->narrow[index]) + 1);
  }
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub, LPVOID* buffer, PUINT len) {
  const VersionBlock* b = CheckBlock(block);
  int index;
  if (!b || !sub || !buffer || !Resolve(b, Narrow(sub), &index)) {
    if (len) *len = 0;
    return FALSE;
  }
  // The fixed record and the translation are binary and the same in both widths, so the narrow
  // call answers for them with lengths in bytes.
  if (index < 0) return VerQueryValueA(block, index == -1 ? "\\" : "\\VarFileInfo\\Translation", buffer, len);
  *buffer = const_cast<WCHAR*>(b->wide[index]);
  if (len) *len = UINT(std::u16string_view(b->wide[index]).size() + 1);
  return TRUE;
}
