// The library's table of formats, the preset table, and the path rules that
// pick a format and name image sequences.
#pragma once

#include <string>

#include "TFFileAdapters.h"

namespace tffa {

typedef CTarnFormatAdapter* (*AdapterFactory)();
typedef Preset* (*PresetFactory)();

struct AdapterFormat {
  char name[20];
  WCHAR wideName[40];
  INT32 type;
  BYTE flag1;  // read by no operation
  BYTE flag2;  // read by no operation
  AdapterFactory factory;
};

constexpr int kFormatRows = 11;
extern const AdapterFormat AdapterFormatTable[kFormatRows];

// The factory in effect for a row: the table's own unless a test put another
// in its place. replaceFactoryForTesting answers the one it replaces; null
// gives the row its own back.
AdapterFactory factoryOf(int row);
AdapterFactory replaceFactoryForTesting(int row, AdapterFactory factory);

struct PresetFormat {
  char name[32];
  INT32 type;
  PresetFactory factory;
};

constexpr int kPresetRows = 3;
extern const PresetFormat PresetTable[kPresetRows];

// Format-table type of a path's extension (the text after the last '.',
// compared without case): mov 2, avi 6, cin 5, dpx 4, tga 7, wav 3, and for
// the wide forms also arv 10. 0 when none applies.
int typeFromPath(const char* path);
int typeFromPathW(const WCHAR* path);

bool isSequenceType(int type);

// Narrow sequence mask: the run of digits before the extension becomes '?'.
std::string makeSequenceMask(const std::string& path);
// Wide sequence path: for reading a run of at least 7 digits before the
// extension becomes '?'; the extension becomes the type's own in lower case.
std::u16string makeSequencePathW(const std::u16string& path, int type, bool forWriting);

// A fresh description record of the kind a format type reads and writes.
TFFA_FileInfo* newRecordForType(int type);

}  // namespace tffa
