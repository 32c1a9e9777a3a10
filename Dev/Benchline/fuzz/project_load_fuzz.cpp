// A project file's bytes read through the layers the project load walks: the
// XML document, the Version and Path of the head, the settings record with
// each value's domain check, the bin's clips (Id, Name, the clip record in
// either of its forms, export points), the play list's in point and its
// entries with their trims. No media is opened.
#include <msxml2.h>
#include <ole2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Clip.h"
#include "ClipList.h"
#include "DataContainer.h"
#include "Settings.h"
#include "XMLContainer.h"

namespace {

struct Project {
  std::vector<std::unique_ptr<Clip>> clips;  // outlive the lists' entries
  ClipList bin;
  ClipList playList;
  std::map<int, Clip*> byId;
  Settings settings;
};

void readClip(IXMLDOMNode* element, IXMLDOMDocument* document, int version, Project& p) {
  auto clip = std::make_unique<Clip>();
  int fileId = -1;
  bool inBin = false;
  IXMLDOMNodeListPtr fields = element->GetchildNodes();
  for (long k = 0; k < fields->Getlength(); ++k) {
    IXMLDOMNodePtr field = fields->Getitem(k);
    const std::string name = field->GetnodeName().narrow();
    if (name == "Id") {
      readTypedInt(field, fileId);
    } else if (name == "Name" && !inBin) {
      std::string path;
      readTypedString(field, path);
      clip->status |= Clip::STATUS_OFFLINE;
      clip->clipPath.set(path);
      p.bin.addClip(clip.get());
      inBin = true;
      if (fileId >= 0 && p.byId.count(fileId) == 0) p.byId[fileId] = clip.get();
    } else if (name == "clipinfo" && inBin) {
      bool read = false;
      if (version > 13328) {
        IXMLDOMElementPtr info(field);
        XMLContainer container(info, document);
        read = container.load() && clip->load(container, version);
      } else {
        std::string text;
        if (readTypedString(field, text)) {
          std::istringstream in(text);
          TextFileContainer container(in);
          read = container.load() && clip->load(container, version);
        }
      }
      if (read)
        if (ClipList::ClipInfo* entry = p.bin.findClip(clip.get())) entry->calcLength();
    } else if (name == "export_in" || name == "export_out") {
      int frames = 0;
      if (readTypedInt(field, frames))
        (name == "export_in" ? clip->exportIn : clip->exportOut).fromFrames(unsigned(frames), clip->timeCodeMode);
    }
  }
  if (!inBin) return;
  // As a clip whose media was found: the play list takes it.
  clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
  p.clips.push_back(std::move(clip));
}

void readEntry(IXMLDOMNode* element, int version, Project& p) {
  IXMLDOMNodeListPtr fields = element->GetchildNodes();
  ClipList::ClipInfo* entry = nullptr;
  Clip::TrimRange* trim = nullptr;
  for (long k = 0; k < fields->Getlength(); ++k) {
    IXMLDOMNodePtr field = fields->Getitem(k);
    const std::string name = field->GetnodeName().narrow();
    int value = 0;
    if (name == "Id" && entry == nullptr && readTypedInt(field, value)) {
      auto it = p.byId.find(value);
      if (it == p.byId.end()) continue;
      entry = p.playList.addClip(it->second);
    } else if (name == "trim_in" && entry != nullptr && readTypedInt(field, value)) {
      auto* trims = static_cast<Clip::TrimRangeSet*>(entry->clip->findAttrib(Clip::kTrimRangeSetId));
      if (trims == nullptr) {
        trims = new Clip::TrimRangeSet;
        entry->clip->addAttrib(trims);
      }
      trim = static_cast<Clip::TrimRange*>(trims->findAttrib(INT32(entry->trimId)));
      if (trim == nullptr) {
        trim = new Clip::TrimRange(INT32(entry->trimId));
        trims->addAttrib(trim);
      }
      trim->in = value;
    } else if (name == "trim_out" && trim != nullptr && readTypedInt(field, value)) {
      trim->out = version < 770 ? value + 1 : value;
      entry->calcLength();
    }
  }
}

void walk(IXMLDOMDocument2* document, Project& p) {
  IXMLDOMElementPtr root = document->GetdocumentElement();
  if (!root) return;
  IXMLDOMNodeListPtr children = root->GetchildNodes();
  const long count = children->Getlength();
  int version = 0;
  if (count < 1 || !readTypedInt(children->Getitem(0), version)) return;
  long idx = 1;
  if (version >= 770 && idx < count) {
    std::string stored;
    readTypedString(children->Getitem(idx++), stored);
  }
  if (idx < count && version >= 13312) {
    IXMLDOMNodePtr child = children->Getitem(idx++);
    if (child && child->GetnodeName().narrow() == "Settings") {
      IXMLDOMElementPtr element(child);
      XMLContainer container(element, document);
      if (container.load()) p.settings.load(container, SettingsGroupAll);
    }
  }
  if (idx < count && version >= 789) {
    IXMLDOMNodePtr child = children->Getitem(idx);
    int frames = 0;
    if (child && child->GetnodeName().narrow() == "PLInPoint" && readTypedInt(child, frames)) {
      p.playList.inPoint.fromFrames(unsigned(frames), p.settings.TimeCodeMode);
      ++idx;
    }
  }
  for (; idx < count; ++idx) {
    IXMLDOMNodePtr list = children->Getitem(idx);
    const std::string name = list->GetnodeName().narrow();
    if (name != "BinList" && name != "PlayList") continue;
    IXMLDOMNodeListPtr items = list->GetchildNodes();
    for (long i = 0; i < items->Getlength(); ++i) {
      IXMLDOMNodePtr element = items->Getitem(i);
      if (!element || element->GetnodeType() != NODE_ELEMENT) continue;
      if (name == "BinList")
        readClip(element, document, version, p);
      else
        readEntry(element, version, p);
    }
  }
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
    Project project;
    walk(document, project);
  } catch (const _com_error&) {
    // A DOM call refused: the loader names the file and stops.
  }
  return 0;
}
