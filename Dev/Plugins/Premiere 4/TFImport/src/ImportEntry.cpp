// TFImport.prm: the host's importer of the system's clip files.
#include <DebugLog.h>
#include <GlobalUtils.h>
#include <premiere/importer.h>

#include <cstdio>
#include <cstring>

#include "Import.h"
#include "ImportFileTypes.h"

namespace {

// The position in the table is the selector's number, so a name must stay in its place even when
// the selector is not handled. The names serve the log only.
const char* const kSelectorNames[] = {
    "imInit",              "imShutdown",          "imUnknowSelector2",   "imUnknowSelector3",
    "imUnknowSelector4",   "imImportImage",       "imUnknowSelector6",   "imUnknowSelector7",
    "imQuietFile",         "imCloseFile",         "imUnknowSelector10",  "imUnknowSelector11",
    "imAnalysis",          "imDataRateAnalysis",  "imGetIndFormat",      "imUnknowSelector15",
    "imUnknowSelector16",  "imUnknowSelector17",  "imUnknowSelector18",  "imUnknowSelector19",
    "imUnknowSelector20",  "imUnknowSelector21",  "imUnknowSelector22",  "imGetMetaData",
    "imSetMetaData",       "imImportAudio7",      "imUnknowSelector26",  "imGetIndPixelFormat",
    "imGetSupports7",      "imResetSequentialAudio", "imGetSequentialAudio", "imUnknowSelector31",
    "imGetRollCrawlInfo",  "imRollCrawlRenderPage", "imUnknowSelector34", "imUnknowSelector35",
    "imGetSupports8",      "imGetInfo8",          "imGetPrefs8",         "imOpenFile8",
    "imSaveFile8",         "imDeleteFile8",       "imCalcSize8",         "imCheckTrim8",
    "imTrimFile8",         "imGetPreferredFrameSize", "imCreateAsyncImporter", "imGetSourceVideo",
    "imDeferredProcessing", "imGetPeakAudio",     "imRetargetAccelerator", "imCopyFile",
    "imGetTimeInfo8",      "imSetTimeInfo8",      "imGetSubTypeNames",   "imGetFileAttributes"};
// The same 56 bounds the lookup in xImportEntry, so the two must change together.
static_assert(sizeof(kSelectorNames) / sizeof(kSelectorNames[0]) == 56);

// A null at any step of the chain gives null, and the Import object then keeps the suite it
// already has.
PrBasicSuite* basicSuite(PrStandardParms* stdParms) {
  if (stdParms == nullptr || stdParms->funcs == nullptr || stdParms->funcs->utility == nullptr ||
      stdParms->funcs->utility->getBasicSuite == nullptr)
    return nullptr;
  return stdParms->funcs->utility->getBasicSuite();
}

// Text that is too long is cut and still terminated: a capacity of 8 keeps 7 characters.
void copyText(char* to, size_t capacity, const char* text) {
  if (capacity == 0) return;
  std::snprintf(to, capacity, "%s", text);
}

// Sets up the shared utilities, opens a log on request and tells the host what the importer can
// do. A null info record is passed over, and the call still succeeds.
PrResult startup(PrStandardParms* stdParms, PrImporterInfo* info) {
  (void)stdParms;
  GlobalUtils::init();
  char flag[2] = {};
  // Two bytes are enough because only the presence of a value matters: for a longer one the call
  // returns the size it needs, which is also above 0. A log that is already set is kept.
  if (moduleDebugLog() == nullptr && GetEnvironmentVariableA("TARNFELL_LOG", flag, sizeof flag) > 0) {
    if (DebugLog* log = DebugLog::create("c:\\TFCS4ImportLog.txt", 0, true)) {
      setModuleDebugLog(log);
      logModuleVersion("TFImport.prm");
      logSiblingModules();
    }
  }
  if (info != nullptr) {
    info->canOpen = 0;
    info->canSave = 0;
    info->canDelete = 0;
    info->canResize = 0;
    info->canDoContinuousTime = 0;
    info->noFile = 0;
    info->addToMenu = 0;
    info->hasSetup = 0;
    info->dontCache = 0;
    info->setupOnDblClk = 2;
    info->avoidAudioConform = 1;
    // This announces trimming, which imTrimFile8 carries out through Import::trimFile.
    info->canTrim = 1;
  }
  return imNoErr;
}

// The host counts the index up from 0, and imBadFormatIndex past the last entry of
// kImportFileTypes ends the listing.
PrResult indFormat(intptr_t index, PrImportFormatRecord* record) {
  if (record == nullptr) return imBadFormatIndex;
  record->flags = 0xE008;
  record->canWriteTimecode = 1;
  if (index < 0 || index >= kImportFileTypeCount) return imBadFormatIndex;
  const ImportFileType& type = kImportFileTypes[index];
  record->fileType = type.fileType;
  copyText(record->formatName, sizeof record->formatName, type.formatName);
  copyText(record->shortName, sizeof record->shortName, type.shortName);
  copyText(record->extensions, sizeof record->extensions, type.extension);
  return imNoErr;
}

// Neither way replaces an existing destination: MoveFileW fails on one, and the TRUE given to
// CopyFileW makes it fail too.
PrResult saveFile(const PrImportSaveRecord* record) {
  if (record == nullptr || record->sourcePath == nullptr || record->destinationPath == nullptr) return imSaveErr;
  const BOOL done = record->move ? MoveFileW(record->sourcePath, record->destinationPath)
                                 : CopyFileW(record->sourcePath, record->destinationPath, TRUE);
  return done ? imNoErr : imSaveErr;
}

// A failed deletion is reported with the same code as a failed save.
PrResult deleteFile(const PrImportDeleteRecord* record) {
  if (record == nullptr || record->path == nullptr) return imSaveErr;
  return DeleteFileW(record->path) ? imNoErr : imSaveErr;
}

}  // namespace

// The meaning of first and second changes with the selector, so each case casts them for itself.
// An Import object is made by imOpenFile8 or imGetInfo8, travels in the host's privateData between
// calls, and ends at imCloseFile.
PR_PLUGIN_EXPORT PrResult xImportEntry(int32_t selector, PrStandardParms* stdParms, intptr_t first,
                                       intptr_t second) {
  if (selector >= 0 && selector < 56)
    logPrint("Selector: %s \n", kSelectorNames[selector]);
  else
    logPrint("Selector: %s \n", "ERROR: selector=%d out of name limits ");

  switch (selector) {
    case imInit:
      return startup(stdParms, reinterpret_cast<PrImporterInfo*>(first));
    case imShutdown:
      return imNoErr;
    case imQuietFile:
    case imCloseFile: {
      // For these two selectors second is the object itself, not a record that holds it.
      auto* import = reinterpret_cast<Import*>(second);
      if (import == nullptr) return imNoErr;
      auto* file = reinterpret_cast<PrImportFileRecord*>(first);
      // Quieting keeps the object so that later requests can reopen the file; closing lets go of
      // the same things and then deletes it.
      if (selector == imQuietFile) return import->quiet(file);
      import->close(file);
      delete import;
      return imNoErr;
    }
    case imAnalysis: {
      auto* record = reinterpret_cast<PrImportAnalysisRecord*>(second);
      // The size is tested as a signed number first, because a negative one would become huge in
      // the cast to size_t.
      if (record != nullptr && record->buffer != nullptr && record->bufferSize > 0)
        copyText(record->buffer, size_t(record->bufferSize), "Tarnfell analysis");
      return imNoErr;
    }
    case imDataRateAnalysis:
      return imNoErr;
    case imGetIndFormat:
      return indFormat(first, reinterpret_cast<PrImportFormatRecord*>(second));
    case imImportAudio7: {
      auto* record = reinterpret_cast<PrImportAudioRecord*>(second);
      if (record == nullptr || record->privateData == nullptr) return imOtherErr;
      return static_cast<Import*>(record->privateData)->importAudio7(record);
    }
    case imGetIndPixelFormat: {
      auto* record = reinterpret_cast<PrImportPixelFormatRecord*>(second);
      // Two formats are listed, bgra at index 0 and v210 at index 1; index 2 ends the listing.
      if (record == nullptr || (first != 0 && first != 1)) return imBadFormatIndex;
      record->pixelFormat = first == 0 ? PrPixelFormat("bgra") : PrPixelFormat("v210");
      return imNoErr;
    }
    case imGetSupports8:
      return imSupports8;
    case imGetInfo8: {
      auto* access = reinterpret_cast<PrImportFileRecord*>(first);
      auto* info = reinterpret_cast<PrImportFileInfo*>(second);
      if (access == nullptr || info == nullptr) return imBadFile;
      auto* import = static_cast<Import*>(info->privateData);
      // Information may be asked for before an object exists. The one made here stays in
      // privateData even if getInfo fails, and a later imCloseFile deletes it.
      if (import == nullptr) {
        import = new Import();
        info->privateData = import;
      }
      return import->getInfo(access, info, basicSuite(stdParms));
    }
    // Opening takes two steps: probeImportFile tests the file and opens the host's handle, then
    // openSource makes the adapter that stays. made tells whether the object is new, since an
    // older one must survive a failure here.
    case imOpenFile8: {
      auto* result = reinterpret_cast<PrImportFileRecord*>(first);
      auto* open = reinterpret_cast<PrImportFileRecord*>(second);
      Import* made = nullptr;
      PrResult r = Import::probeImportFile(result, open, basicSuite(stdParms), &made);
      if (r != imNoErr) {
        // An object made for a file that did not open is never closed by the host.
        if (made) {
          delete made;
          open->privateData = nullptr;
        }
        return imBadFile;
      }
      auto* import = static_cast<Import*>(open->privateData);
      if (import == nullptr) return imNoErr;
      if (!import->openSource(open->path)) {
        // fileRef and openedFile hold the same handle, so it is closed once and both are cleared;
        // otherwise a later quiet would close it again.
        if (result->fileRef) {
          CloseHandle(result->fileRef);
          result->fileRef = nullptr;
          open->openedFile = nullptr;
        }
        if (made) {
          delete made;
          open->privateData = nullptr;
        }
        return imOtherErr;
      }
      return imNoErr;
    }
    case imSaveFile8:
      return saveFile(reinterpret_cast<PrImportSaveRecord*>(first));
    case imDeleteFile8:
      return deleteFile(reinterpret_cast<PrImportDeleteRecord*>(first));
    // There is nothing to work out for these two, so the host gets plain success and the records
    // stay as they are.
    case imCalcSize8:
    case imCheckTrim8:
      return imNoErr;
    case imTrimFile8: {
      auto* source = reinterpret_cast<PrImportFileRecord*>(first);
      // A missing source record becomes a null path, which trimFile answers with imTrimErr.
      return Import::trimFile(source ? source->path : nullptr, reinterpret_cast<PrImportTrimRecord*>(second));
    }
    case imGetPreferredFrameSize: {
      // The order is turned round here: second leads to the object, and first is the size record
      // to fill.
      auto* record = reinterpret_cast<PrImportPrivateRecord*>(second);
      if (record == nullptr || record->privateData == nullptr) return imUnsupported;
      return static_cast<Import*>(record->privateData)
          ->getPreferredFrameSize(reinterpret_cast<PrImportFrameSizeRecord*>(first));
    }
    case imGetSourceVideo: {
      // The request record carries the object in its own privateData, so it serves both to find
      // the object and to take the picture.
      auto* record = reinterpret_cast<PrImportSourceVideo*>(second);
      if (record == nullptr || record->privateData == nullptr) return imOtherErr;
      return static_cast<Import*>(record->privateData)->getSourceVideo(record);
    }
    default:
      // Selectors that have a name in the table but no case above also end here.
      return imUnsupported;
  }
}
