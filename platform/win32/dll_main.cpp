// The DLL's entry callback: loading and unloading do no work.
#include "port/win_types.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
