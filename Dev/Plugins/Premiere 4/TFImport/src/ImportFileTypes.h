// The file types the importer declares to the host, index = position.
#pragma once

#include <premiere/host.h>

struct ImportFileType {
  uint32_t fileType;
  const char* formatName;
  const char* shortName;
  const char* extension;
};

// Only fileType tells the rows apart: "mov", "cin" and "dpx" each stand in two of them. The host
// asks by index, so a row that moves changes what an index means; add new ones at the end.
inline constexpr ImportFileType kImportFileTypes[] = {
    {PrFourCC("MooV"), "Tarnfell Quicktime V210", "TFX V210 File", "mov"},
    {PrFourCC("QT2V"), "Tarnfell Quicktime 2VUY", "TFX 2VUY File", "mov"},
    {PrFourCC("CINE"), "Tarnfell Cineon RGB 10 bit", "TFX Cineon", "cin"},
    {PrFourCC("CINR"), "Tarnfell Cineon RGB 10 bit Rev", "TFX Cineon Rev", "cin"},
    {PrFourCC("DPX_"), "Tarnfell DPX RGB 10 bit", "TFX DPX", "dpx"},
    {PrFourCC("DPXR"), "Tarnfell DPX RGB 10 bit Rev", "TFX DPX Rev", "dpx"},
    {PrFourCC("AVIY"), "Tarnfell AVI YUV 8 bit", "TFX AVI File", "avi"},
    {PrFourCC("TARV"), "Tarnfell Sequential Files", "TFX ARV Files", "arv"},
};
// Follows the table's length, 8 at present, so the valid indexes are 0 to 7.
inline constexpr int kImportFileTypeCount = int(sizeof(kImportFileTypes) / sizeof(kImportFileTypes[0]));
