/*
 * Turns the element names of an XML script into queued commands. CommandTable is filled from fixed
 * rows on first use and gives each definition a number; translateScript looks up the root's child
 * elements there and appends an ArvCommand for each match, with expandCommand adding the parts of
 * a composite. The caller owns the queued commands, and each of those owns its parameters, but the
 * definitions belong to the table and must not be deleted through a command.
 */
#include "Commands.h"

#include <msxml2.h>
#include <ole2.h>

#include "AppLog.h"
#include "DataContainer.h"
#include "XMLContainer.h"

ArvCommand::~ArvCommand() { delete parameters; }

CommandTable& CommandTable::instance() {
  static CommandTable table;
  return table;
}

// Flags are sums of CommandFlags: 5 is a window command that starts a deck process. The last
// column names a member that receives the command's number, so code such as expandCommand can
// compare numbers and not names.
CommandTable::CommandTable() {
  struct Row {
    const char* name;
    DWORD flags;
    UINT32 windowCommand;
    UINT32* place;
  } rows[] = {
      {"SelectAll", 1, 33304, nullptr},
      {"SelectOffline", 1, 33305, nullptr},
      {"ActivateBin", 1, 34049, nullptr},
      {"ActivatePlaylist", 1, 34050, nullptr},
      {"PlaybackMode", 1, 32864, nullptr},
      {"CaptureMode", 1, 32865, nullptr},
      {"SortByName", 1, 33297, nullptr},
      {"SortByReel", 1, 33298, nullptr},
      {"SortByTC", 1, 33299, nullptr},
      {"BatchCapture", 5, 32918, nullptr},
      {"CaptureClip", 5, 32912, nullptr},
      {"PrintClips", 5, 32913, nullptr},
      {"PlayActiveClip", 1, 32818, nullptr},
      {"ClearSelection", 0, 0, nullptr},
      {"OpenClipUI", 2, 0, nullptr},
      {"Exit", 1, 32777, nullptr},
      {"ImportMedia", 2, 0, &importMedia},
      {"BatchCaptureAll", 8, 0, &batchCaptureAll},
      {"PrintClipsAll", 8, 0, &printClipsAll},
      {"SetProject", 2, 0, &setProject},
      {"SaveProject", 2, 0, nullptr},
      {"ActivateClip", 2, 0, nullptr},
      {"SelectClip", 2, 0, nullptr},
      {"CreateClip", 2, 0, nullptr},
      {"SetPlayFrame", 2, 0, nullptr},
      {"Settings", 2, 0, nullptr},
      {"RunScript", 2, 0, nullptr},
      {"MessageBox", 2, 0, nullptr},
  };
  for (const Row& r : rows) {
    auto* info = new CommandInfo;
    info->name = r.name;
    info->flags = r.flags;
    info->windowCommand = r.windowCommand;
    add(info, r.place);
  }
  cmdLogPrint("Finish init\n\n");
}

CommandTable::~CommandTable() {
  // Both maps hold the same pointers, so the definitions are deleted through this one only.
  for (auto& [number, info] : m_byNumber) delete info;
}

UINT32 CommandTable::nextNumber() {
  do {
    // Numbers start at 1 and wrap from 0xFFFFFFFF back to 1, so 0 is never given out and numberOf
    // can use it for "unknown". In table order SelectAll gets 1 and BatchCaptureAll 18.
    m_counter = m_counter == 0xFFFFFFFFu ? 1 : m_counter + 1;
  } while (m_byNumber.count(m_counter) != 0);
  return m_counter;
}

bool CommandTable::add(CommandInfo* info, UINT32* place) {
  info->number = nextNumber();
  m_byNumber[info->number] = info;
  // A second definition with the same name takes over the name here, while the earlier one stays
  // reachable, and owned, under its number.
  m_byName[info->name] = info;
  cmdLogPrint("init command %s, id %u flags %X\n", info->name.c_str(), info->number, unsigned(info->flags));
  if (place != nullptr) *place = info->number;
  return true;
}

CommandInfo* CommandTable::find(const std::string& name) const {
  auto it = m_byName.find(name);
  return it == m_byName.end() ? nullptr : it->second;
}

UINT32 CommandTable::numberOf(const std::string& name) const {
  const CommandInfo* info = find(name);
  return info ? info->number : 0;
}

void expandCommand(const ArvCommand& composite, std::list<ArvCommand*>& out) {
  CommandTable& table = CommandTable::instance();
  cmdLogPrint("expand command %s into: ", composite.info ? composite.info->name.c_str() : "");
  // Stays null for a command that is not one of the two composites, and the loop below then adds
  // nothing. The lists end with a null entry, and their names have to exist in the table, or the
  // queued command would have no definition.
  const char* const* names = nullptr;
  static const char* const kCapture[] = {"CaptureMode", "ActivateBin", "SelectAll", "BatchCapture", nullptr};
  static const char* const kPrint[] = {"PlaybackMode", "ActivateBin", "SelectAll", "PrintClips", nullptr};
  if (composite.number == table.batchCaptureAll) names = kCapture;
  if (composite.number == table.printClipsAll) names = kPrint;
  for (; names != nullptr && *names != nullptr; ++names) {
    out.push_back(new ArvCommand(table.find(*names)));
    cmdLogPrint("%s ", *names);
  }
  cmdLogPrint("\n");
}

bool translateScript(const std::string& path, const std::string& programFolder, std::list<ArvCommand*>& out) {
  cmdLogPrint("Translating script %s...\n", path.c_str());
  CommandTable& table = CommandTable::instance();
  // With the program folder "C:\App\", the path ".\a.xml" becomes "C:\App\.\a.xml"; other paths
  // are used unchanged.
  const std::string fullPath = !path.empty() && path[0] == '.' ? programFolder + path : path;
  IXMLDOMDocument2* raw = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&raw))) ||
      raw == nullptr) {
    cmdLogPrint("Failed to translate script %s\n", path.c_str());
    return false;
  }
  IXMLDOMDocument2Ptr document;
  // Attach takes over the reference from CoCreateInstance without adding one, so the smart
  // pointer's release is the only one needed.
  document.Attach(raw);
  try {
    _com_util_check(OleRun(document));
    document->Putasync(VARIANT_FALSE);  // the whole document before the walk
    document->load(_variant_t(_bstr_t(fullPath.c_str())));
    IXMLDOMElementPtr root = document->GetdocumentElement();
    // The result of load is not looked at; a missing root element is the sign of failure, raised
    // as a COM error so that the catch below handles it like the others.
    if (!root) _com_issue_error(E_FAIL);  // not read, or not well-formed
    IXMLDOMNodeListPtr children = root->GetchildNodes();
    const long length = children->Getlength();
    for (long i = 0; i < length; ++i) {
      IXMLDOMNodePtr node = children->Getitem(i);
      // Comments and text between the elements are nodes too and are passed over.
      if (!node || node->GetnodeType() != NODE_ELEMENT) continue;
      const std::string name = node->GetnodeName().narrow();
      CommandInfo* info = table.find(name);
      if (info == nullptr) {
        // Skipped, as any element that names no command, but not unseen: a
        // misspelt command would otherwise leave no trace.
        cmdLogPrint("skipping element %s: not a command\n", name.c_str());
        continue;
      }
      auto* command = new ArvCommand(info);
      if (info->flags & CMD_FLAG_PARAMETERS) {
        IXMLDOMElementPtr element(node);
        auto* parameters = new XMLContainer(element, document);
        if (parameters->load()) {
          command->parameters = parameters;
        } else {
          // The command is still queued, with null parameters, so whoever carries it out has to
          // allow for that.
          delete parameters;
        }
      }
      // The composite goes in ahead of its parts, so BatchCaptureAll adds five entries: itself,
      // CaptureMode, ActivateBin, SelectAll and BatchCapture.
      out.push_back(command);
      if (info->flags & CMD_FLAG_COMPOSITE) expandCommand(*command, out);
    }
  } catch (const _com_error&) {
    cmdLogPrint("Failed to translate script %s\n", path.c_str());
    return false;
  }
  return true;
}
