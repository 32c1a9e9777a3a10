// The second process of the named-object tests. Usage:
//   win32_named_peer ping <name>        wait for event <name>.ping, set <name>.pong
//   win32_named_peer hold <name>        take mutex <name>, set <name>.held, exit without releasing
//   win32_named_peer release <name> <n> release semaphore <name> by n
//   win32_named_peer try-mutex <name>   take mutex <name> without waiting: 0 taken, 1 busy
//   win32_named_peer open-mutex <name>  open mutex <name> (exists machine-wide?)
//   win32_named_peer open-mapping <name> open file mapping <name>
//   win32_named_peer create-set <name>  create event <name> set, exit without closing it
//   win32_named_peer wait-all <name>    wait-all on <name>.a (event) and <name>.s (semaphore), set
//   <name>.pong
// Exit code 0 on success.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "windows.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1], name = argv[2];
  if (cmd == "ping") {
    HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, (name + ".ping").c_str());
    HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + ".pong").c_str());
    if (!ping || !pong) return 3;
    if (WaitForSingleObject(ping, 20000) != WAIT_OBJECT_0) return 4;
    return SetEvent(pong) ? 0 : 5;
  }
  if (cmd == "hold") {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + ".held").c_str());
    if (!m || !held) return 3;
    if (WaitForSingleObject(m, 20000) != WAIT_OBJECT_0) return 4;
    SetEvent(held);
    _exit(0);  // the process ends owning the mutex
  }
  if (cmd == "release" && argc > 3) {
    HANDLE s = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    if (!s) return 3;
    return ReleaseSemaphore(s, atoi(argv[3]), nullptr) ? 0 : 4;
  }
  if (cmd == "try-mutex") {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (!m) return 3;
    DWORD r = WaitForSingleObject(m, 0);
    if (r == WAIT_TIMEOUT) return 1;
    return r == WAIT_OBJECT_0 && ReleaseMutex(m) ? 0 : 4;
  }
  if (cmd == "open-mutex") {
    return OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()) ? 0 : 3;
  }
  if (cmd == "open-mapping") {
    return OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()) ? 0 : 3;
  }
  if (cmd == "create-set") {
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, name.c_str());
    if (!e || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
    _exit(0);
  }
  if (cmd == "wait-all") {
    HANDLE set[] = {OpenEventA(SYNCHRONIZE, FALSE, (name + ".a").c_str()),
                    OpenSemaphoreA(SYNCHRONIZE, FALSE, (name + ".s").c_str())};
    HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + ".pong").c_str());
    if (!set[0] || !set[1] || !pong) return 3;
    if (WaitForMultipleObjects(2, set, TRUE, 20000) != WAIT_OBJECT_0) return 4;
    return SetEvent(pong) ? 0 : 5;
  }
  return 2;
}
