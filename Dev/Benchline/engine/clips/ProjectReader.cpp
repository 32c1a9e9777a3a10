/*
 * Walks the root's children in file order with one running index, and the version number decides
 * which optional children are expected before the two lists. Bin clips are read first and fill the
 * map from file ids to clips; play list entries then find their clips through that map. A
 * structural mismatch turns the result false and stops later sections, but undoes nothing already
 * read.
 */
#include "ProjectReader.h"

#include <ole2.h>

#include <memory>
#include <sstream>

#include "Clip.h"
#include "ClipList.h"
#include "DataContainer.h"
#include "ErrorLog.h"
#include "FileUtils.h"
#include "Settings.h"
#include "XMLContainer.h"

namespace {

// The roots are used only while on is set, which takes a stored folder that differs from the
// current one and a hook that accepts the move.
struct PathMap {
  bool on = false;
  std::string oldRoot;
  std::string newRoot;
};

// One Clip element of the BinList: its first Name makes the clip and puts it
// in the bin (a Clip element without a Name adds nothing); a record is read
// only for a clip whose media was not found.
void readBinClip(IXMLDOMNode* element, IXMLDOMDocument2* document, int version, const PathMap& paths,
                 const ProjectReadHooks& hooks, ClipList& bin, ProjectClipMap& clipMap) {
  // Owned here until the bin takes it: a DOM call that raises before then
  // loses nothing.
  auto owned = std::make_unique<Clip>();
  // Stays usable after the bin takes ownership below, so later fields of the element can still
  // reach the clip.
  Clip* clip = owned.get();
  int fileId = -1;
  bool missing = false;
  bool inBin = false;
  IXMLDOMNodeListPtr fields = element->GetchildNodes();
  for (long k = 0; k < fields->Getlength(); ++k) {
    IXMLDOMNodePtr field = fields->Getitem(k);
    const std::string fieldName = field->GetnodeName().narrow();
    if (fieldName == "Id") {
      readTypedInt(field, fileId);
    } else if (fieldName == "Name" && !inBin) {
      std::string path;
      readTypedString(field, path);
      if (paths.on && path.compare(0, paths.oldRoot.size(), paths.oldRoot) == 0)
        path = paths.newRoot + path.substr(paths.oldRoot.size());
      if (!hooks.openMedia || !hooks.openMedia(path, clip)) {
        clip->status |= Clip::STATUS_OFFLINE;
        clip->clipPath.set(path);
        missing = true;
      }
      bin.addClip(owned.release());
      inBin = true;
      // The id is registered when Name is met, so Id has to come before it in the element. The
      // first clip with an id keeps it; a duplicate still enters the bin but not the map.
      if (fileId >= 0 && clipMap.count(UINT32(fileId)) == 0) clipMap[UINT32(fileId)] = {clip->id, clip};
    } else if (fieldName == "clipinfo" && missing && inBin) {
      bool read = false;
      // Later versions store the record as child elements, version 13328 and earlier as text
      // inside the element.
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
      // The bin entry was made before the record was read, so its length is worked out again.
      if (read)
        if (ClipList::ClipInfo* entry = bin.findClip(clip)) entry->calcLength();
      if (hooks.recordRead) hooks.recordRead(clip, read);
    } else if (fieldName == "export_in" || fieldName == "export_out") {
      int frames = 0;
      // Converted with the time code mode the clip has at this point; a mode set by a later field
      // does not reach it.
      if (readTypedInt(field, frames))
        (fieldName == "export_in" ? clip->exportIn : clip->exportOut).fromFrames(unsigned(frames), clip->timeCodeMode);
    }
  }
}

// One ClipEntry of the PlayList: the clip its Id names (unless offline) and
// the entry's trim.
void readPlayEntry(IXMLDOMNode* element, int version, PlayList& playList, const ProjectClipMap& clipMap) {
  IXMLDOMNodeListPtr fields = element->GetchildNodes();
  ClipList::ClipInfo* entry = nullptr;
  Clip::TrimRange* trim = nullptr;
  for (long k = 0; k < fields->Getlength(); ++k) {
    IXMLDOMNodePtr field = fields->Getitem(k);
    const std::string fieldName = field->GetnodeName().narrow();
    int value = 0;
    if (fieldName == "Id" && entry == nullptr && readTypedInt(field, value)) {
      auto it = clipMap.find(UINT32(value));
      // The entry stays null here and for an offline clip, so the trim fields that follow are
      // skipped.
      if (it == clipMap.end()) continue;
      Clip* clip = it->second.second;
      if (clip->isOffline()) {
        ErrorLog::instance().add("Offline clip: " + clip->clipPath.full() + " removed from play list");
        continue;
      }
      entry = playList.addClip(clip);
    } else if (fieldName == "trim_in" && entry != nullptr && readTypedInt(field, value)) {
      auto* trims = static_cast<Clip::TrimRangeSet*>(entry->clip->findAttrib(Clip::kTrimRangeSetId));
      // Trims hang on the clip but are keyed by the entry's trimId, so entries of one clip with
      // different trimIds keep separate ranges. The set and the range are made on first use.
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
    } else if (fieldName == "trim_out" && trim != nullptr && readTypedInt(field, value)) {
      // Before version 770 the stored value is one lower than the one used here: 99 is read as
      // 100. A trim_out counts only after a trim_in, which sets trim.
      trim->out = version < 770 ? value + 1 : value;
      entry->calcLength();
    }
  }
  if (fields->Getlength() > 0) playList.notifyChanged();
}

}  // namespace

bool readProject(IXMLDOMDocument2* document, const std::string& folder, const ProjectReadHooks& hooks,
                 Settings& settings, ClipList& bin, PlayList& playList, ProjectClipMap& clipMap) {
  IXMLDOMElementPtr root = document->GetdocumentElement();
  if (!root) _com_issue_error(E_FAIL);
  IXMLDOMNodeListPtr children = root->GetchildNodes();
  const long count = children->Getlength();
  int version = 0;
  // The count is tested before any child is fetched, and Version has to be the first child.
  bool ok = root->GetnodeName().narrow() == "ArvennaProject" && count >= 3 &&
            children->Getitem(0)->GetnodeName().narrow() == "Version" && readTypedInt(children->Getitem(0), version);
  // Index of the next unread child. A version 780 file has Path at 1, then BinList at 2 and
  // PlayList at 3, as Settings and PLInPoint are not looked for.
  long idx = 1;
  PathMap paths;
  if (ok && version >= 770) {
    IXMLDOMNodePtr child = children->Getitem(idx++);
    std::string stored;
    if (child && child->GetnodeName().narrow() == "Path" && readTypedString(child, stored) &&
        !isSamePath(stored, folder) && hooks.mapMovedProject)
      paths.on = hooks.mapMovedProject(stored, paths.oldRoot, paths.newRoot);
  }
  if (ok && idx < count && version >= 13312) {
    IXMLDOMNodePtr child = children->Getitem(idx++);
    if (child && child->GetnodeName().narrow() == "Settings") {
      IXMLDOMElementPtr element(child);
      XMLContainer container(element, document);
      if (container.load()) settings.load(container, SettingsGroupAll);
      if (hooks.settingsRead) hooks.settingsRead();
    }
  }
  if (ok && idx < count && version >= 789) {
    // Unlike Path and Settings, this child is optional: the index moves on only when it is read,
    // so otherwise BinList is looked for in the same place.
    IXMLDOMNodePtr child = children->Getitem(idx);
    if (child && child->GetnodeName().narrow() == "PLInPoint") {
      int frames = 0;
      if (readTypedInt(child, frames)) {
        playList.inPoint.fromFrames(unsigned(frames), settings.TimeCodeMode);
        ++idx;
      } else {
        ok = false;
      }
    }
  }
  // The next child, when it is the list named: each of its elements read.
  auto readList = [&](const char* listName, const std::function<void(IXMLDOMNode*)>& read) {
    // Once ok is false, this and later calls read nothing.
    IXMLDOMNodePtr list = ok && idx < count ? children->Getitem(idx++) : nullptr;
    if (ok && (!list || list->GetnodeName().narrow() != listName)) ok = false;
    if (!ok) return;
    IXMLDOMNodeListPtr items = list->GetchildNodes();
    for (long i = 0; i < items->Getlength(); ++i) {
      IXMLDOMNodePtr element = items->Getitem(i);
      if (element && element->GetnodeType() == NODE_ELEMENT) read(element);
    }
  };
  // Has to run before the play list, whose entries look up their clips in the map filled here.
  readList("BinList", [&](IXMLDOMNode* element) {
    readBinClip(element, document, version, paths, hooks, bin, clipMap);
  });
  readList("PlayList", [&](IXMLDOMNode* element) { readPlayEntry(element, version, playList, clipMap); });
  return ok;
}
