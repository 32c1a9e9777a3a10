// The module's record, kept by the host in a handle between calls.
#pragma once

#include <photoshop/export.h>

namespace tfexport {

struct ExportGlobals {
  int16_t* result;       // the host's result word for this call
  ExportRecord* record;  // the host's export record
  Handle fileAlias;      // read from the scripting parameters, written back at finish
};

// The result word takes an error only while it holds none.
inline void SetResultOnce(ExportGlobals* g, OSErr err) {
  if (*g->result == noErr) *g->result = err;
}

// Scripting parameters: the alias under "In  ".
void ReadScriptParameters(ExportGlobals* g);
void WriteScriptParameters(ExportGlobals* g);

// Copies the image the host delivers into a frame of width x height 4-byte
// pixels (already cleared), band by band, testing for a cancel before each
// band and each row.
void CopyImageIntoFrame(ExportGlobals* g, uint8_t* frame, int width, int height);

// Start: puts the open image on the card's output; the result word says how
// it went.
void SendImageToCard(ExportGlobals* g);

}  // namespace tfexport
