// A project file's bytes read through the application's project loader: the
// XML document, the Version and Path of the head, the settings record with
// each value's domain check, the bin's clips (Id, Name, the clip record in
// either of its forms, export points), the play list's in point and its
// entries with their trims. No media is opened.
#include <msxml2.h>
#include <ole2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "Clip.h"
#include "ClipList.h"
#include "ErrorLog.h"
#include "ProjectReader.h"
#include "Settings.h"

namespace {

// The application's loader with no media: every clip is offline until its
// record is read, then taken as a clip whose media was found, so that the
// play list's entries and trims are read as well.
void load(IXMLDOMDocument2* document) {
  Settings settings;
  ClipList bin;
  PlayList playList;
  ProjectClipMap clipMap;
  ProjectReadHooks hooks;
  hooks.recordRead = [](Clip* clip, bool) { clip->status &= ~DWORD(Clip::STATUS_OFFLINE); };
  struct Owner {
    ClipList& bin;
    PlayList& playList;
    ~Owner() {
      std::vector<Clip*> clips;
      for (size_t i = 0; i < bin.count(); ++i) clips.push_back(bin.at(i)->clip);
      playList.clear();
      bin.clear();
      for (Clip* clip : clips) delete clip;
    }
  } owner{bin, playList};
  readProject(document, "C:\\projects\\", hooks, settings, bin, playList, clipMap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (!com) __builtin_trap();
  // The loader reads the file by its path, as the document reads any file.
  static const std::string path = "project_" + std::to_string(getpid()) + ".xml";
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  } else {
    __builtin_trap();
  }
  try {
    IXMLDOMDocument2Ptr document;
    if (FAILED(document.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER))) __builtin_trap();
    document->Putasync(VARIANT_FALSE);
    if (document->load(_variant_t(_bstr_t(path.c_str()))) != VARIANT_TRUE) return 0;
    load(document);
  } catch (const _com_error&) {
    // A DOM call refused: the loader names the file and stops.
  }
  // The dropped play-list entries are logged; the log must not grow run
  // after run.
  ErrorLog::instance().clear();
  return 0;
}
