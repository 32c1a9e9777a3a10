// regtool set <key> <name> <text>      writes HKCU\<key> <name> = <text>
// regtool get <key> <name>             prints the value; exit 2 when missing
// regtool crash <key> <name> <text>    dies after writing the hive, before publishing it
// regtool loop <key> <count>           writes v0..v<count-1> one by one
// regtool mapget <name> <count>        prints the first <count> bytes of a named mapping
// regtool mapset <name> <text>         writes <text> at the start of a named mapping
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarn/registry_store.h"
#include "windows.h"

static int Set(const char* key, const char* name, const char* text) {
  HKEY k;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  LONG rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(strlen(text)));
  RegCloseKey(k);
  return rc ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  std::string cmd = argv[1];
  if (cmd == "set" && argc == 5) return Set(argv[2], argv[3], argv[4]);
  if (cmd == "crash" && argc == 5) {
    tarn::registry::SetBeforeCommitHook([] { _exit(3); });
    Set(argv[2], argv[3], argv[4]);
    return 1;  // not reached
  }
  if (cmd == "loop" && argc == 4) {
    int count = atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      std::string name = "v" + std::to_string(i);
      if (Set(argv[2], name.c_str(), std::to_string(i).c_str())) return 1;
    }
    return 0;
  }
  if ((cmd == "mapget" || cmd == "mapset") && argc == 4) {
    HANDLE m = OpenFileMappingA(cmd == "mapget" ? FILE_MAP_READ : FILE_MAP_WRITE, FALSE, argv[2]);
    if (!m) return 2;
    char* view = static_cast<char*>(MapViewOfFile(m, cmd == "mapget" ? FILE_MAP_READ : FILE_MAP_WRITE, 0, 0, 0));
    if (!view) return 3;
    if (cmd == "mapget") {
      fwrite(view, 1, size_t(atoi(argv[3])), stdout);
    } else {
      memcpy(view, argv[3], strlen(argv[3]));
    }
    UnmapViewOfFile(view);
    CloseHandle(m);
    return 0;
  }
  if (cmd == "get" && argc == 4) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, argv[2], 0, KEY_READ, &k)) return 2;
    char buf[4096];
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = RegQueryValueExA(k, argv[3], nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc) return 2;
    buf[size] = 0;
    fputs(buf, stdout);
    return 0;
  }
  return 64;
}
