// Shell services: the command-line splitter.
#pragma once

#include "windows.h"

// The arguments of a command line by the C runtime's rules (blanks separate,
// quotes group, backslashes escape a quote only); the first is the program
// name, taken up to the next blank or closing quote. One block for
// LocalFree; null (ERROR_INVALID_PARAMETER) for a null line or count.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
