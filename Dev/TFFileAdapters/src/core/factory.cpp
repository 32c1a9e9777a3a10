// The factory exports: adapters and presets by type, name and path.
#include <cstring>
#include <memory>
#include <string>

#include "TFFileAdapters.h"
#include "adapter_helpers.h"
#include "clip_path_adapter.h"
#include "format_table.h"
#include "library_state.h"
#include "text_convert.h"

using namespace tffa;

namespace {

// Names an adapter from a wide path: the clip-description adapter through its
// own operation, every other through SetFileNameW.
bool nameAdapterW(CTarnFormatAdapter* adapter, int type, const WCHAR* path) {
  // The ARV type calls for a ClipPathAdapter; if the adapter is of another class the cast gives
  // null and naming fails, and the callers then delete the adapter.
  if (type == TFFA_TYPE_ARV) {
    auto* clip = dynamic_cast<ClipPathAdapter*>(adapter);
    return clip != nullptr && clip->SetClipPath(path);
  }
  return adapter->SetFileNameW(path) != 0;
}

std::u16string wideFileName(const WCHAR* path, int type, bool forWriting) {
  std::u16string name(path);
  if (isSequenceType(type)) name = makeSequencePathW(name, type, forWriting);
  return name;
}

}  // namespace

// Scans the table backwards, so of several rows with one type the later is tried first:
// TFFA_TYPE_RAW stands in rows 0 and 3, and row 3 (RDV) comes first. A factory that returns null
// lets the scan go on to earlier rows, and the built-in external libraries are asked last. The
// caller owns the result and frees it with DeleteFormatAdapter.
CTarnFormatAdapter* CreateFormatAdapter(int type) {
  CTarnFormatAdapter* adapter = nullptr;
  // The last row of the type with a factory makes it.
  for (int i = kFormatRows - 1; i >= 0 && adapter == nullptr; --i) {
    const AdapterFormat& row = AdapterFormatTable[i];
    if (row.type == type && factoryOf(i) != nullptr) adapter = factoryOf(i)();
  }
  if (adapter == nullptr) adapter = builtInAdapters().CreateAdapter(type);
  return adapter;
}

// The name, compared with case, just selects a type, and the type overload picks the factory. "TF
// Raw File" and "RDV" therefore lead to the same adapter.
CTarnFormatAdapter* CreateFormatAdapter(const char* name) {
  if (name == nullptr) return nullptr;
  for (const AdapterFormat& row : AdapterFormatTable)
    if (std::strcmp(row.name, name) == 0) return CreateFormatAdapter(row.type);
  return nullptr;
}

CTarnFormatAdapter* CreateFormatAdapterW(const WCHAR* name) {
  if (name == nullptr) return nullptr;
  // Plugins come before the table, so a plugin that carries a table row's name takes its place
  // here, though not in the narrow overload.
  if (CTarnFormatAdapter* adapter = pluginAdapters().CreateAdapterByName(name)) return adapter;
  const std::u16string wanted(name);
  for (const AdapterFormat& row : AdapterFormatTable)
    if (wanted == row.wideName) return CreateFormatAdapter(row.type);
  return nullptr;
}

CTarnFormatAdapter* CreateFileAdapter(const char* path, bool forWriting, bool shared) {
  const int type = typeFromPath(path);
  if (type == 0) return nullptr;
  std::unique_ptr<TFFA_FileInfo> record(newRecordForType(type));
  CTarnFormatAdapter* adapter = CreateFormatAdapter(type);
  if (record == nullptr || adapter == nullptr) {
    // One of the two may exist without the other; deleting a null adapter does nothing, and the
    // record frees itself.
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  const std::string name = isSequenceType(type) ? makeSequenceMask(path) : std::string(path);
  bool ok = adapter->SetFileName(name.c_str()) != 0;
  if (ok && forWriting) {
    ok = adapter->OpenWrite(0) != 0;
  } else if (ok) {
    record->sharedRead = shared ? 1 : 0;
    // The comma discards what GetFileInfo returns, so the choice rests on the record's flags;
    // CreateReadFileAdapterW also requires a nonzero return. A file with neither video nor audio
    // is refused.
    ok = adapter->OpenReadWithInfo(record.get()) != 0 && (adapter->GetFileInfo(*record), true) &&
         (record->hasVideo || record->hasAudio);
  }
  if (!ok) {
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  return adapter;
}

CTarnFormatAdapter* CreateReadFileAdapterW(const WCHAR* path, bool shared) {
  const int type = typeFromPathW(path);
  if (type == 0) return nullptr;
  std::unique_ptr<TFFA_FileInfo> record(newRecordForType(type));
  CTarnFormatAdapter* adapter = CreateFormatAdapter(type);
  if (record == nullptr || adapter == nullptr) {
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  const std::u16string name = wideFileName(path, type, false);
  record->sharedRead = shared ? 1 : 0;
  const bool ok = nameAdapterW(adapter, type, name.c_str()) && adapter->OpenReadWithInfo(record.get()) != 0 &&
                  adapter->GetFileInfo(*record) != 0 && (record->hasVideo || record->hasAudio);
  if (!ok) {
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  return adapter;
}

// Names an adapter, hands it a private record filled from info and opens it for writing. When info
// has neither video nor audio, the adapter comes back named, but SetFileInfo and OpenWrite have
// not been called.
CTarnFormatAdapter* CreateWriteFileAdapterW(const WCHAR* path, Info& info) {
  const int type = typeFromPathW(path);
  // The kind test must come before the downcast below, which has no check of its own.
  if (type == 0 || !isFileInfoKind(info.kind)) return nullptr;
  auto& given = static_cast<TFFA_FileInfo&>(info);
  CTarnFormatAdapter* adapter = CreateFormatAdapter(type);
  if (adapter == nullptr) return nullptr;
  const std::u16string name = wideFileName(path, type, true);
  if (!nameAdapterW(adapter, type, name.c_str())) {
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  if (!given.hasVideo && !given.hasAudio) return adapter;

  std::unique_ptr<TFFA_FileInfo> record;
  if (type == TFFA_TYPE_QUICKTIME) {
    auto* qt = new (std::nothrow) TFFA_QuickTimeInfo();
    // The given mode goes into the timecode track; the copy below leaves out the record's own
    // timeCodeMode.
    if (qt != nullptr && given.timeCodeMode != 0) {
      qt->timeCode.hasTimeCodeTrack = 1;
      qt->timeCode.start.mode = given.timeCodeMode;
    }
    record.reset(qt);
  } else if (type == TFFA_TYPE_WAVE || type == TFFA_TYPE_ARV) {
    record.reset(new (std::nothrow) TFFA_FileInfo());
  } else {
    record.reset(newRecordForType(type));  // expected frames 0, no observer
  }
  if (record == nullptr) {
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  TFFA_FileInfo& r = *record;
  // Copied field by field, as given may be of another record class than r. timeCodeMode,
  // quickTimeMarker, sampleCount, expectedFrames and startTimeCode keep the new record's values,
  // and a field added to TFFA_FileInfo needs a line here to reach the adapter.
  r.hasVideo = given.hasVideo;
  r.frame_width = given.frame_width;
  r.frame_height = given.frame_height;
  r.frameDuration = given.frameDuration;
  r.timeScale = given.timeScale;
  r.frameHeaderRoom = given.frameHeaderRoom;
  r.decodedFrameBytes = given.decodedFrameBytes;
  r.video_mode = given.video_mode;
  r.memory_format = given.memory_format;
  r.frameBytes = given.frameBytes;
  r.file_format = given.file_format;
  r.scaling = given.scaling;
  r.flip = given.flip;
  r.sharedRead = given.sharedRead;
  r.start_frame_index = given.start_frame_index;
  r.hasAudio = given.hasAudio;
  r.bitsPerSample = given.bitsPerSample;
  r.sampleRate = given.sampleRate;
  r.channels = given.channels;
  r.samplesPerChunk = given.samplesPerChunk;

  const bool set = adapter->SetFileInfo(r) != 0;
  // Read back after SetFileInfo so that a value changed there reaches the caller, even when the
  // call failed.
  given.frameHeaderRoom = r.frameHeaderRoom;
  // An ARV adapter counts as ready once SetFileInfo succeeds; OpenWrite is not called for it here.
  const bool ok = set && (type == TFFA_TYPE_ARV || adapter->OpenWrite(0) != 0);
  if (!ok) {
    DeleteFormatAdapter(adapter);
    return nullptr;
  }
  return adapter;
}

void DeleteFormatAdapter(CTarnFormatAdapter* adapter) { delete adapter; }

Preset* CreateFormatAdapterPreset(int type) {
  for (const PresetFormat& row : PresetTable)
    if (row.type == type && row.factory != nullptr) return row.factory();
  return builtInAdapters().CreatePreset(type);
}

Preset* CreateFormatAdapterPreset(const char* name) {
  // -1 matches no table row, so a null or unknown name still reaches the external libraries, as
  // type -1.
  int type = -1;
  if (name != nullptr) {
    for (const PresetFormat& row : PresetTable)
      if (std::strcmp(row.name, name) == 0) {
        type = row.type;
        break;
      }
  }
  return CreateFormatAdapterPreset(type);
}

void DeleteFormatAdapterPreset(Preset* preset) { delete preset; }

// Counts rows without a factory too, so the name lookups below can return null inside this range,
// and a caller listing formats has to skip null instead of stopping there. With 11 rows, index 12
// is plugin 1, which the wide lookup can name and the narrow one cannot.
int GetNoSupportedFileType() { return kFormatRows + pluginAdapters().GetCount(); }

const char* GetSupportedFileType(int index, bool, bool) {
  if (index < 0 || index >= kFormatRows) return nullptr;
  return factoryOf(index) != nullptr ? AdapterFormatTable[index].name : nullptr;
}

const WCHAR* GetSupportedFileTypeW(int index, bool, bool) {
  if (index < 0) return nullptr;
  if (index >= kFormatRows) return pluginAdapters().GetName(index - kFormatRows);
  return factoryOf(index) != nullptr ? AdapterFormatTable[index].wideName : nullptr;
}

void InitExternalAdapters() {
  builtInAdapters().LoadAll();
  pluginAdapters().LoadAll();
}
