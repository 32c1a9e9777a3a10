// Resource ids of the firmware update program.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_AUREXFLASH_DIALOG 102
#define IDR_MAINFRAME 128
// The tests' image DLL carries its RT_RCDATA image under this id too, so both must change
// together.
#define IDR_QUILL_RBF 132
#define IDC_UPDATE 1002
#define IDC_PROGRESS 1003
#define IDC_PHASE 1004
#define IDC_UPDATE_TO 1005
#define IDC_CARD 1006
#define IDC_CURRENT_VERSION 1009
#define IDC_STATUS 1011
// Sent through WM_SYSCOMMAND, where Windows uses the low four bits itself, so they must stay zero.
#define IDM_ABOUTBOX 0x0010
#ifndef IDC_STATIC
#define IDC_STATIC -1
#endif
