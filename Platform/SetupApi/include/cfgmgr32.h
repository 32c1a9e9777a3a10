// The configuration manager's device-id call.
#pragma once

#include "win32/types.h"

typedef DWORD CONFIGRET;
// The same DWORD typedef appears in setupapi.h; C++ allows the repetition because both name one
// type, so the two headers can be included together.
typedef DWORD DEVINST;
typedef HANDLE HMACHINE;

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_DEVNODE 0x00000005
#define CR_BUFFER_SMALL 0x0000001A
#define MAX_DEVICE_ID_LEN 200

extern "C" CONFIGRET WINAPI CM_Get_Device_ID_ExA(DEVINST dnDevInst, PCHAR Buffer, ULONG BufferLen, ULONG ulFlags,
                                                 HMACHINE hMachine);
