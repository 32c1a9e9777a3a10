// A command script's bytes translated into queued commands, then each
// command's parameters read as the commands read them: the texts and numbers
// by name, and a Settings command's record with each value's domain check.
#include <ole2.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>

#include "Commands.h"
#include "DataContainer.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (!com) __builtin_trap();
  // Scripts are read by their path.
  static const std::string path = "script_" + std::to_string(getpid()) + ".ssc";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  fwrite(data, 1, size, f);
  fclose(f);
  std::list<ArvCommand*> commands;
  translateScript(path, "", commands);
  static const char* const kTexts[] = {"FileName", "InitialDir", "Message", "AudioName", "ClipName", "Error",
                                       "Output", "VideoName", "audio", "name", "video", "FullProjectName",
                                       "ProjectFolder", "ProjectName"};
  static const char* const kNumbers[] = {"Id", "Number", "TypeMask"};
  for (ArvCommand* command : commands) {
    if (DataContainer* p = command->parameters) {
      p->count();
      DataText text;
      for (const char* name : kTexts) p->getString(DataText(name), text);
      int number = 0;
      for (const char* name : kNumbers) p->getInt(DataText(name), number);
      if (command->info != nullptr && command->info->name == "Settings") {
        Settings settings;
        settings.load(*p, SettingsGroupProject);
      }
    }
    delete command;
  }
  return 0;
}
