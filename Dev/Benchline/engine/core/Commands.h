// The named commands scripts can give, queued commands with their
// parameters, and the translation of a command script into queued commands.
#pragma once

#include <windows.h>

#include <list>
#include <map>
#include <string>

#include "DataContainer.h"

enum CommandFlags : DWORD {
  CMD_FLAG_WINDOW_COMMAND = 1,  // carried out by posting its WM_COMMAND id
  CMD_FLAG_PARAMETERS = 2,      // takes parameters from its script element
  CMD_FLAG_LONG = 4,            // starts a deck process
  CMD_FLAG_COMPOSITE = 8,       // stands for a fixed list of other commands
};

struct CommandInfo {
  UINT32 number = 0;
  std::string name;
  DWORD flags = 0;
  UINT32 windowCommand = 0;  // 0: none
};

// One queued command.
class ArvCommand {
 public:
  explicit ArvCommand(CommandInfo* info) : info(info), number(info ? info->number : 0) {}
  ArvCommand(const ArvCommand&) = delete;
  ArvCommand& operator=(const ArvCommand&) = delete;
  virtual ~ArvCommand();

  DataContainer* parameters = nullptr;  // owned, may be null
  CommandInfo* info;                    // not owned
  UINT32 number;
  std::list<std::string> results;
};

class CommandTable {
 public:
  static CommandTable& instance();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;
  ~CommandTable();

  // Numbers the definition, enters it and logs it; the number goes to the
  // place given too.
  bool add(CommandInfo* info, UINT32* place = nullptr);
  CommandInfo* find(const std::string& name) const;
  UINT32 numberOf(const std::string& name) const;

  UINT32 importMedia = 0;
  UINT32 batchCaptureAll = 0;
  UINT32 printClipsAll = 0;
  UINT32 setProject = 0;

 private:
  CommandTable();
  UINT32 nextNumber();

  UINT32 m_counter = 0;
  std::map<UINT32, CommandInfo*> m_byNumber;  // owned
  std::map<std::string, CommandInfo*> m_byName;
};

// Appends the commands a composite stands for (nothing for other commands).
void expandCommand(const ArvCommand& composite, std::list<ArvCommand*>& out);

// Reads a command script and appends its commands, each composite followed
// by its expansion. A path beginning with a dot is read from the program
// folder (which ends with a separator). False, with a command-log line, when
// the file cannot be read or is not well-formed XML; commands appended before
// that stay. The caller's thread has COM initialised.
bool translateScript(const std::string& path, const std::string& programFolder, std::list<ArvCommand*>& out);
