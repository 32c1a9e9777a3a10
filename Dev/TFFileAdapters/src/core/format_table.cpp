// The format table. Adapters of further formats join by giving their row a
// factory; the row order and types are fixed.
#include "format_table.h"

#include <cctype>
#include <new>

#include "../null/RDVFileAdapter.h"
#include "../raw/RawFileAdapter.h"

// Each of these formats lives in its own folder (src/<format>/) and defines its
// factory there; a row whose folder defines none stays without a factory.
CTarnFormatAdapter* newQuickTimeFileAdapter() __attribute__((weak));
// A weak function with no definition has a null address, so the program still links and the table
// row below holds null.
CTarnFormatAdapter* newWaveFileAdapter() __attribute__((weak));
CTarnFormatAdapter* newCineonFileAdapter() __attribute__((weak));
CTarnFormatAdapter* newDPXFileAdapter() __attribute__((weak));
CTarnFormatAdapter* newAVIFileAdapter() __attribute__((weak));
CTarnFormatAdapter* newTGAFileAdapter() __attribute__((weak));
CTarnFormatAdapter* newARVFileAdapter() __attribute__((weak));

namespace tffa {

// clang-format off
const AdapterFormat AdapterFormatTable[kFormatRows] = {
  {"TF Raw File", u"TF Raw File", TFFA_TYPE_RAW,       0, 1, newRawFileAdapter},
  {"QuickTime",   u"QuickTime",   TFFA_TYPE_QUICKTIME, 0, 1, newQuickTimeFileAdapter},
  {"Wave",        u"Wave",        TFFA_TYPE_WAVE,      1, 0, newWaveFileAdapter},
  {"RDV",         u"RDV",         TFFA_TYPE_RAW,       1, 0, newRDVFileAdapter},
  {"Cineon",      u"Cineon",      TFFA_TYPE_CINEON,    0, 1, newCineonFileAdapter},
  {"DPX",         u"DPX",         TFFA_TYPE_DPX,       0, 1, newDPXFileAdapter},
  {"AVI",         u"AVI",         TFFA_TYPE_AVI,       1, 1, newAVIFileAdapter},
  {"TGA",         u"TGA",         TFFA_TYPE_TGA,       1, 1, newTGAFileAdapter},
  {"MC",          u"MC",          TFFA_TYPE_MC,        1, 1, nullptr},  // external (MPEG-2)
  {"MCH264",      u"MCH264",      TFFA_TYPE_MCH264,    1, 1, nullptr},  // external (H.264)
  {"ARV",         u"ARV",         TFFA_TYPE_ARV,       1, 1, newARVFileAdapter},
};

// Presets all come from the external adapter libraries.
const PresetFormat PresetTable[kPresetRows] = {
  {"Empty factory", 0,                nullptr},
  {"MCPreset",      TFFA_TYPE_MC,     nullptr},
  {"MCH264Preset",  TFFA_TYPE_MCH264, nullptr},
};
// clang-format on

namespace {

// Runs parallel to AdapterFormatTable, which is const; a null entry means the row's own factory
// applies.
AdapterFactory g_replaced[kFormatRows] = {};

}  // namespace

AdapterFactory factoryOf(int row) {
  if (row < 0 || row >= kFormatRows) return nullptr;
  return g_replaced[row] != nullptr ? g_replaced[row] : AdapterFormatTable[row].factory;
}

AdapterFactory replaceFactoryForTesting(int row, AdapterFactory factory) {
  if (row < 0 || row >= kFormatRows) return nullptr;
  // Taken through factoryOf before the store, so it is the factory in effect, whether replaced or
  // the table's own. Passing it back later restores the earlier behaviour.
  const AdapterFactory previous = factoryOf(row);
  g_replaced[row] = factory;
  return previous;
}

namespace {

bool isSeparator(int c) { return c == '\\' || c == '/'; }

// One body serves both character widths; a narrow .arv path has no type, so CreateFileAdapter
// refuses it. The last dot is sought in the whole path, folders included: C:\a.b\clip yields the
// tail b\clip, which matches nothing.
template <typename Char>
int typeFromExtension(const Char* path, bool wide) {
  if (path == nullptr) return 0;
  const Char* dot = nullptr;
  for (const Char* p = path; *p != 0; ++p)
    if (*p == '.') dot = p;
  if (dot == nullptr) return 0;
  std::string ext;
  for (const Char* p = dot + 1; *p != 0; ++p) {
    // Five characters may be gathered and a sixth ends the test with 0, so a long tail is not
    // copied in full.
    if (*p > 0x7F || ext.size() > 4) return 0;
    ext += char(std::tolower(int(*p)));
  }
  if (ext == "mov") return TFFA_TYPE_QUICKTIME;
  if (ext == "avi") return TFFA_TYPE_AVI;
  if (ext == "cin") return TFFA_TYPE_CINEON;
  if (ext == "dpx") return TFFA_TYPE_DPX;
  if (ext == "tga") return TFFA_TYPE_TGA;
  if (ext == "wav") return TFFA_TYPE_WAVE;
  if (wide && ext == "arv") return TFFA_TYPE_ARV;
  return 0;
}

}  // namespace

int typeFromPath(const char* path) { return typeFromExtension(path, false); }
int typeFromPathW(const WCHAR* path) { return typeFromExtension(path, true); }

// For these types the factory functions rewrite the path as a sequence path before they name the
// adapter.
bool isSequenceType(int type) {
  return type == TFFA_TYPE_DPX || type == TFFA_TYPE_CINEON || type == TFFA_TYPE_TGA;
}

std::string makeSequenceMask(const std::string& path) {
  std::string out = path;
  if (out.find('?') != std::string::npos) return out;
  const size_t dot = out.rfind('.');
  if (dot == std::string::npos) return out;
  size_t i = dot;
  while (i > 0 && !std::isdigit((unsigned char)out[i - 1]) && !isSeparator(out[i - 1])) --i;
  if (i == 0 || isSeparator(out[i - 1])) return out;
  while (i > 0 && std::isdigit((unsigned char)out[i - 1])) out[--i] = '?';
  return out;
}

std::u16string makeSequencePathW(const std::u16string& path, int type, bool forWriting) {
  size_t slash = std::u16string::npos;
  for (size_t i = path.size(); i > 0; --i)
    if (isSeparator(path[i - 1])) {
      slash = i - 1;
      break;
    }
  const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind(u'.');
  // A dot before nameStart belongs to a folder, so the file has no extension and the path is
  // returned unchanged.
  if (dot == std::u16string::npos || dot < nameStart) return path;
  const std::u16string folder = path.substr(0, nameStart);
  std::u16string base = path.substr(nameStart, dot - nameStart);
  if (!forWriting) {
    size_t end = base.size();
    while (end > 0 && !(base[end - 1] >= u'0' && base[end - 1] <= u'9')) --end;
    size_t begin = end;
    while (begin > 0 && base[begin - 1] >= u'0' && base[begin - 1] <= u'9') --begin;
    if (end - begin >= 7)
      for (size_t i = begin; i < end; ++i) base[i] = u'?';
  }
  // The last case takes in all remaining types, so callers must pass a sequence type, as
  // wideFileName does after asking isSequenceType.
  const char16_t* ext = type == TFFA_TYPE_DPX ? u".dpx" : type == TFFA_TYPE_CINEON ? u".cin" : u".tga";
  return folder + base + ext;
}

// The caller owns the record, and null means out of memory. Raw, ARV, MC and MCH264 have no case
// of their own and get the base record. A format that needs more fields must have a case here,
// since the factory's read functions pass this record to the adapter.
TFFA_FileInfo* newRecordForType(int type) {
  switch (type) {
    case TFFA_TYPE_QUICKTIME:
      return new (std::nothrow) TFFA_QuickTimeInfo();
    case TFFA_TYPE_WAVE:
      return new (std::nothrow) TFFA_WaveFileInfo();
    case TFFA_TYPE_DPX:
      return new (std::nothrow) TFFA_DPXFileInfo();
    case TFFA_TYPE_CINEON:
      return new (std::nothrow) TFFA_CineonFileInfo();
    case TFFA_TYPE_AVI:
      return new (std::nothrow) TFFA_AVIFileInfo();
    case TFFA_TYPE_TGA:
      return new (std::nothrow) TFFA_TGAFileInfo();
    default:
      return new (std::nothrow) TFFA_FileInfo();
  }
}

}  // namespace tffa
