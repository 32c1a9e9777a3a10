// The device installation calls (SetupAPI) the system makes: the set of
// present devices of all classes, their registry properties and install
// parameters, and their compatible drivers from the INF files of the driver
// store ("\SystemRoot\INF"), or from the one INF named by the install
// parameters' DriverPath with DI_ENUMSINGLEINF (then the whole package is
// checked: a package that does not check out fails the build with its
// SetupAPI error). Present devices are the kernel layer's PCI bus.
#pragma once

#include "tarn/inf_file.h"
#include "win32/types.h"

// An opaque handle to a device set. A failed SetupDiGetClassDevsExA returns
// INVALID_HANDLE_VALUE_DEVINFO, so a null test does not detect the failure.
typedef void* HDEVINFO;
typedef DWORD DEVINST;

#define DIGCF_DEFAULT 0x00000001
// The DIGCF values are separate bits and can be combined, as in DIGCF_PRESENT | DIGCF_ALLCLASSES =
// 0x6.
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// Unlike the flags above, these are plain property numbers: one is passed per call and they must
// not be combined.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_DRIVER 0x00000009

#define SPDIT_NODRIVER 0x00000000
#define SPDIT_CLASSDRIVER 0x00000001
#define SPDIT_COMPATDRIVER 0x00000002

// This bit belongs in the install parameters' Flags, the next one in FlagsEx; they are not
// interchangeable.
#define DI_ENUMSINGLEINF 0x00010000
#define DI_FLAGSEX_ALLOWEXCLUDEDDRVS 0x00000800

#define LINE_LEN 256
#define MAX_INF_STRING_LENGTH 4096
#define SP_MAX_MACHINENAME_LENGTH (MAX_PATH + 3)


// The caller sets cbSize to sizeof the structure before passing it in, as with the other
// structures here that begin with it. DevInst is the value CM_Get_Device_ID_ExA takes to name the
// device.
typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVINFO_LIST_DETAIL_DATA_A {
  DWORD cbSize;
  GUID ClassGuid;
  HANDLE RemoteMachineHandle;
  CHAR RemoteMachineName[SP_MAX_MACHINENAME_LENGTH];
} SP_DEVINFO_LIST_DETAIL_DATA_A, *PSP_DEVINFO_LIST_DETAIL_DATA_A;

typedef UINT (*PSP_FILE_CALLBACK_A)(PVOID, UINT, UINT_PTR, UINT_PTR);
// To change one setting, read the current parameters, alter the fields and write them back, so the
// others keep their values. DriverPath and DI_ENUMSINGLEINF have to be set before the driver list
// is built.
typedef struct _SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PSP_FILE_CALLBACK_A InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

typedef struct _SP_DRVINFO_DATA_V2_A {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  CHAR Description[LINE_LEN];
  CHAR MfgName[LINE_LEN];
  CHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
} SP_DRVINFO_DATA_A, *PSP_DRVINFO_DATA_A;

// A variable-length record: the caller allocates more than sizeof to make room for the ids after
// HardwareID. cbSize still holds the fixed structure size, while the whole buffer's size goes in
// the call's separate argument.
typedef struct _SP_DRVINFO_DETAIL_DATA_A {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  CHAR SectionName[LINE_LEN];
  CHAR InfFileName[MAX_PATH];
  CHAR DrvDescription[LINE_LEN];
  CHAR HardwareID[1];  // multi-string, as long as the caller's buffer allows
} SP_DRVINFO_DETAIL_DATA_A, *PSP_DRVINFO_DETAIL_DATA_A;

typedef struct _SP_DRVINSTALL_PARAMS {
  DWORD cbSize;
  // A lower rank is a better match.
  DWORD Rank;
  DWORD Flags;
  DWORD_PTR PrivateData;
  DWORD Reserved;
} SP_DRVINSTALL_PARAMS, *PSP_DRVINSTALL_PARAMS;

// Going through LONG_PTR widens -1 to pointer size, so all bits are set on 64-bit builds too.
#define INVALID_HANDLE_VALUE_DEVINFO ((HDEVINFO)(LONG_PTR)-1)

extern "C" {
HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags,
                                       HDEVINFO DeviceInfoSet, PCSTR MachineName, PVOID Reserved);
BOOL WINAPI SetupDiGetDeviceInfoListDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_LIST_DETAIL_DATA_A DeviceInfoSetDetailData);
// Enumeration starts at MemberIndex 0 and goes up by one until the call returns FALSE with
// ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
BOOL WINAPI SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
// Comes before SetupDiEnumDriverInfoA, which walks the list built here; the same DriverType is
// passed to both.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL WINAPI SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData);
BOOL WINAPI SetupDiGetDriverInfoDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSP_DRVINFO_DATA_A DriverInfoData,
                                        PSP_DRVINFO_DETAIL_DATA_A DriverInfoDetailData, DWORD DriverInfoDetailDataSize,
                                        PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDriverInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams);
BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
// Ends the use of the set, so it comes after the last call that takes the handle.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
}
