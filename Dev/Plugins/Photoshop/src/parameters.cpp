// The export event's one optional parameter: a file path alias under "In  ".
#include "export_globals.h"

namespace tfexport {

namespace {
constexpr DescriptorKeyID kKeyIn = ('I' << 24) | ('n' << 16) | (' ' << 8) | ' ';
}

// Missing callbacks end the read quietly, with the result word unchanged, since the parameter is
// optional.
void ReadScriptParameters(ExportGlobals* g) {
  PIDescriptorParameters* dp = g->record->descriptorParameters;
  if (!dp || !dp->readDescriptorProcs) return;
  ReadDescriptorProcs* r = dp->readDescriptorProcs;
  if (!r->openReadDescriptorProc || !r->closeReadDescriptorProc || !r->getKeyProc || !r->getAliasProc) return;
  // The zero ends the key list.
  DescriptorKeyID keys[] = {kKeyIn, 0};
  PIReadDescriptor token = r->openReadDescriptorProc(dp->descriptor, keys);
  if (!token) return;
  DescriptorKeyID key = 0;
  DescriptorTypeID type = 0;
  int32_t flags = 0;
  while (r->getKeyProc(token, &key, &type, &flags)) {
    if (key != kKeyIn) continue;
    // A second alias under the key replaces the first.
    if (g->fileAlias && g->record->handleProcs) g->record->handleProcs->disposeProc(g->fileAlias);
    // Cleared first, so that a failed read leaves null and not the handle just disposed of.
    g->fileAlias = nullptr;
    r->getAliasProc(token, &g->fileAlias);
  }
  const OSErr err = r->closeReadDescriptorProc(token);
  // A missing parameter is no failure, and SetResultOnce keeps an error that is already recorded.
  if (err != noErr && err != errMissingParameter) SetResultOnce(g, err);
}

void WriteScriptParameters(ExportGlobals* g) {
  PIDescriptorParameters* dp = g->record->descriptorParameters;
  if (!dp || !dp->writeDescriptorProcs) return;
  WriteDescriptorProcs* w = dp->writeDescriptorProcs;
  if (!w->openWriteDescriptorProc || !w->closeWriteDescriptorProc || !w->putAliasProc) return;
  PIWriteDescriptor token = w->openWriteDescriptorProc();
  if (!token) return;
  // Without an alias the descriptor is still opened and closed, only with no key in it. Nulling
  // the field after disposal keeps the next start from disposing of the same handle again.
  if (g->fileAlias) {
    w->putAliasProc(token, kKeyIn, g->fileAlias);
    g->record->handleProcs->disposeProc(g->fileAlias);
    g->fileAlias = nullptr;
  }
  // Closing stores the finished descriptor in the host's parameter block.
  w->closeWriteDescriptorProc(token, &dp->descriptor);
}

}  // namespace tfexport
